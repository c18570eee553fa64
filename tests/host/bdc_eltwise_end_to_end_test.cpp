// Tensor-engine operations end to end: the host runtime posts a named-kernel
// request, the kernel loads tensors with DMA, computes with tpu_bdc_*
// operations, stores the results and waits; the host reads global memory
// back and compares it with plain references.
// labels: memory threads
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base_def.h"
#include "firmware_runtime.h"
#include "qk_api_id.h"
#include "qk_host.h"
#include "zelk_test_util.h"
#include "tpu_bdc_cmp.h"
#include "tpu_bdc_eltwise.h"
#include "tpu_bdc_int.h"
#include "tpu_gdma.h"
#include "tpu_kernel.h"

namespace host_bdc_eltwise_end_to_end_test {

namespace {

// Runs one request through five tensor operations, twice: once with the loads issued in order and
// once with them inside a parallel section. The test body lays out eleven global buffers, fills
// six of them and passes the addresses by value in a record; the kernel copies that record, works
// at fixed local offsets and stores five results. Registration and the upload of the inputs must
// come before the request, the read-back after it. Floats are compared as bit patterns, so a
// result that is off by one rounding fails.
constexpr uint64_t kMem = 16ull << 20;
constexpr uint64_t kG = GLOBAL_MEM_START_ADDR;
constexpr int N = 1, C = 64, H = 4, W = 16, kCount = N * C * H * W;

struct bdc_e2e_args {
    uint64_t a, b, scale, bias, i0, i1;              // inputs
    uint64_t add, mul_c, scale_bias, select, iadd;   // outputs
    uint32_t parallel_loads;
    uint32_t pad;
};

// Offsets in every lane.
constexpr local_addr_t kA = 0x0000, kB = 0x1000, kScale = 0x2000, kBias = 0x2040;
// One FP32 channel takes 4 * 16 * 4 = 256 bytes, so steps of 0x1000 keep the results clear of the
// inputs and of one another.
constexpr local_addr_t kAdd = 0x3000, kMulC = 0x4000, kSB = 0x5000, kSel = 0x6000;
constexpr local_addr_t kI0 = 0x7000, kI1 = 0x7400, kIAdd = 0x7800;

void bdc_e2e_kernel(const void *record) {
    bdc_e2e_args a;
    // The record arrives as untyped bytes, so it is copied into a local struct instead of being
    // read through a cast pointer.
    memcpy(&a, record, sizeof(a));
    const dim4 shape = {N, C, H, W}, per_channel = {1, C, 1, 1};
    tpu_initialize();
    // The six loads read separate global buffers and write separate local ranges, so their order
    // does not matter. The section has to end before the first compute step, which reads kA and
    // kB.
    if (a.parallel_loads) tpu_parallel_start();
    tpu_gdma_cpy_S2L(kA, a.a, &shape, nullptr, nullptr, DT_FP32);
    tpu_gdma_cpy_S2L(kB, a.b, &shape, nullptr, nullptr, DT_FP32);
    tpu_gdma_compact_S2L(kScale, a.scale, &per_channel, DT_FP32);
    tpu_gdma_compact_S2L(kBias, a.bias, &per_channel, DT_FP32);
    tpu_gdma_cpy_S2L(kI0, a.i0, &shape, nullptr, nullptr, DT_INT8);
    tpu_gdma_cpy_S2L(kI1, a.i1, &shape, nullptr, nullptr, DT_INT8);
    if (a.parallel_loads) tpu_parallel_end();

    tpu_bdc_fp_add(kAdd, kA, kB, &shape, nullptr, nullptr, nullptr, DT_FP32);
    scalar_t two_and_half;
    two_and_half.f32 = 2.5f;
    tpu_bdc_fp_mul_C(kMulC, kA, two_and_half, &shape, nullptr, nullptr, DT_FP32);
    tpu_bdc_fp_scale_bias(kSB, kA, kScale, kBias, &shape, DT_FP32);
    scalar_t half, minus_one;
    half.f32 = 0.5f;
    minus_one.f32 = -1.0f;
    // The first field tells how the second is read: 0 for a local address, 1 for the bit pattern
    // of a constant. Together the four operands give a > 0.5 ? b : -1.
    const select_operand_t s0 = {0, kA}, s1 = {1, half.u32}, s2 = {0, kB}, s3 = {1, minus_one.u32};
    tpu_bdc_greater_select(kSel, &s0, &s1, &s2, &s3, &shape, DT_FP32, DT_FP32);
    // The shift of -1 halves the sum. Inputs stay within -60..60 and -58..58, so a sum is at most
    // 118 in size and its half fits INT8 without saturating.
    tpu_bdc_int_add(kIAdd, kI0, kI1, &shape, nullptr, nullptr, nullptr, DT_INT8, DT_INT8, DT_INT8,
                    -1, RM_HALF_TO_EVEN, false);

    tpu_gdma_cpy_L2S(a.add, kAdd, &shape, nullptr, nullptr, DT_FP32);
    tpu_gdma_cpy_L2S(a.mul_c, kMulC, &shape, nullptr, nullptr, DT_FP32);
    tpu_gdma_cpy_L2S(a.scale_bias, kSB, &shape, nullptr, nullptr, DT_FP32);
    tpu_gdma_cpy_L2S(a.select, kSel, &shape, nullptr, nullptr, DT_FP32);
    tpu_gdma_cpy_L2S(a.iadd, kIAdd, &shape, nullptr, nullptr, DT_INT8);
    tpu_poll();
}

using qk_test::read_back;
using qk_test::zelk_payload;

// Comparing the bits tells 0.0 from -0.0, which a float comparison would treat as equal.
uint32_t bits(float f) {
    uint32_t u;
    memcpy(&u, &f, 4);
    return u;
}

// (s) / 2 rounded half to even, written out.
int8_t half_even_div2(int s) {
    // Integer division truncates toward zero, so negative sums are floored by hand: -3 gives -((3
    // + 1) / 2) = -2, which leaves r = 1.
    const int q = s >= 0 ? s / 2 : -((-s + 1) / 2);  // floor
    const int r = s - 2 * q;                         // 0 or 1
    if (r == 0) return (int8_t)q;
    return (int8_t)((q & 1) ? q + 1 : q);  // exactly half: to even
}

class BdcEndToEnd : public ::testing::TestWithParam<bool> {};

TEST_P(BdcEndToEnd, NamedKernelComputesBitExactResults) {
    tpu_register_kernel_func("bdc_e2e", bdc_e2e_kernel);
    ASSERT_EQ(qk_host_open(0, kMem), 0);
    bdc_e2e_args args = {};
    uint64_t at = kG;
    // Hands out consecutive addresses and rounds each size up to 4096 bytes, so no two buffers
    // share a page: the 256 bytes of scale take up 0x1000.
    auto next = [&](uint64_t bytes) {
        const uint64_t r = at;
        at += (bytes + 0xfff) & ~0xfffull;
        return r;
    };
    args.a = next(kCount * 4);
    args.b = next(kCount * 4);
    args.scale = next(C * 4);
    args.bias = next(C * 4);
    args.i0 = next(kCount);
    args.i1 = next(kCount);
    args.add = next(kCount * 4);
    args.mul_c = next(kCount * 4);
    args.scale_bias = next(kCount * 4);
    args.select = next(kCount * 4);
    args.iadd = next(kCount);
    args.parallel_loads = GetParam() ? 1 : 0;

    std::vector<float> a(kCount), b(kCount), scale(C), bias(C);
    std::vector<int8_t> i0(kCount), i1(kCount);
    for (int i = 0; i < kCount; i++) {
        // The values run from -3.1 to about 5.04, so both branches of the selection against 0.5
        // are taken.
        a[i] = 0.37f * (float)((i * 7) % 23) - 3.1f;
        b[i] = 1.0f / (float)(i % 13 + 1) - 0.25f;
        i0[i] = (int8_t)((i * 5) % 121 - 60);
        i1[i] = (int8_t)((i * 11) % 117 - 58);
    }
    // The two cases every reader checks first.
    i0[0] = 3;
    i1[0] = 2;
    i0[1] = 1;
    i1[1] = 2;
    for (int k = 0; k < C; k++) {
        scale[k] = 0.125f * (float)(k - 20);
        bias[k] = 10.0f - 0.75f * (float)k;
    }
    ASSERT_EQ(qk_host_s2d(0, args.a, a.data(), kCount * 4), 0);
    ASSERT_EQ(qk_host_s2d(0, args.b, b.data(), kCount * 4), 0);
    ASSERT_EQ(qk_host_s2d(0, args.scale, scale.data(), C * 4), 0);
    ASSERT_EQ(qk_host_s2d(0, args.bias, bias.data(), C * 4), 0);
    ASSERT_EQ(qk_host_s2d(0, args.i0, i0.data(), kCount), 0);
    ASSERT_EQ(qk_host_s2d(0, args.i1, i1.data(), kCount), 0);

    const std::vector<uint8_t> p = zelk_payload("bdc_e2e", args);
    EXPECT_EQ(qk_host_request(0, QK_API_ZELK, p.data(), (uint32_t)p.size()), 0);

    const std::vector<float> add = read_back<float>(args.add, kCount);
    const std::vector<float> mul_c = read_back<float>(args.mul_c, kCount);
    const std::vector<float> sb = read_back<float>(args.scale_bias, kCount);
    const std::vector<float> sel = read_back<float>(args.select, kCount);
    const std::vector<int8_t> iadd = read_back<int8_t>(args.iadd, kCount);
    for (int i = 0; i < kCount; i++) {
        // N is 1, so dividing by the 64 elements of a plane gives the channel: element 130 belongs
        // to channel 2.
        const int k = i / (H * W);
        const float product = a[i] * scale[k];  // rounded before the sum
        ASSERT_EQ(bits(add[i]), bits(a[i] + b[i])) << i;
        ASSERT_EQ(bits(mul_c[i]), bits(a[i] * 2.5f)) << i;
        ASSERT_EQ(bits(sb[i]), bits(product + bias[k])) << i;
        ASSERT_EQ(bits(sel[i]), bits(a[i] > 0.5f ? b[i] : -1.0f)) << i;
        ASSERT_EQ(iadd[i], half_even_div2(i0[i] + i1[i])) << i;
    }
    // 3 + 2 halves to 2.5 and 1 + 2 to 1.5; both become 2. Rounding half up would give 3 for the
    // first, truncating would give 1 for the second.
    EXPECT_EQ(iadd[0], 2);
    EXPECT_EQ(iadd[1], 2);
    EXPECT_EQ(qk_host_close(0), 0);
}

INSTANTIATE_TEST_SUITE_P(Loads, BdcEndToEnd, ::testing::Values(false, true),
                         [](const auto &info) { return info.param ? "InOneSection" : "InOrder"; });

}  // namespace

}  // namespace host_bdc_eltwise_end_to_end_test
