// The dynamic eltwise adaptor through a named kernel that calls it between
// tpu_initialize and tpu_poll; results read back and compared with plain
// loops written here.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "base_def.h"
#include "common/death_helpers.h"
#include "firmware_runtime.h"
#include "global_binary_test_util.h"
#include "layer_test_util.h"
#include "nodechip_eltwise.h"
#include "qk_api_id.h"
#include "qk_fatal.h"
#include "qk_host.h"
#include "tpu_kernel.h"
#include "zelk_test_util.h"

namespace host_eltwise_global_adaptor_test {

namespace {

// Runs the eltwise adaptor inside a kernel registered by name and checks its output in global
// memory. A test fills an argument block, which is packed with the kernel name and posted; the
// kernel unpacks it on the device side and calls the adaptor. The kernel must therefore be
// registered, and the device open, before anything is posted. The fixture does both for the
// ordinary tests, while the death tests do it in the child process.
constexpr uint64_t kMem = 16ull << 20;
constexpr uint64_t G = GLOBAL_MEM_START_ADDR;
constexpr uint64_t kR = G + (8u << 20), kMask = G + (12u << 20);
constexpr const char *kKernel = "eltwise_global_adaptor";
constexpr const char *kPath = "firmware_core/src/global_layer/api_eltwise_global";
constexpr int kCount = 2 * 3 * 5 * 7;

// Inputs lie 1 MiB apart. Eight of them fill the space up to kR exactly, so index 8 would already
// be the result region.
uint64_t input_addr(int i) { return G + (uint64_t)i * (1u << 20); }

// Travels as raw bytes from the host to the kernel, so it must stay copyable with memcpy. The
// adaptor gets pointers into the kernel's own copy.
struct adaptor_args {
    tensor_spec_t in[8];
    tensor_spec_t out[1];
    eltwise_global_spec_t param;
};

void adaptor_kernel(const void *record) {
    adaptor_args a;
    memcpy(&a, record, sizeof(a));
    tpu_initialize();
    api_eltwise_global(a.in, a.out, &a.param);
    tpu_poll();
}

// x / 2^s rounded to nearest, ties to even.
int64_t shift_to_even(int64_t x, int s) {
    // Needs s of at least 1. The shift rounds down, so r is never negative, and a tie moves up
    // only from an odd q: 5 with s = 1 stays at 2, while -5 has q = -3 and becomes -2.
    const int64_t q = x >> s, r = x - (q << s), half = 1ll << (s - 1);
    return r > half || (r == half && (q & 1)) ? q + 1 : q;
}

adaptor_args args(int count, int op, int32_t dtype) {
    adaptor_args a = {};
    // All eight slots are filled whatever count says; count only goes into input_num. This lets a
    // test ask for more inputs than there are slots.
    for (int i = 0; i < 8; i++) a.in[i] = {input_addr(i), dtype, 4, {2, 3, 5, 7}, 0, nullptr, 0};
    a.out[0] = {kR, dtype, 4, {2, 3, 5, 7}, 0, nullptr, 0};
    a.param.op = op;
    a.param.input_num = count;
    a.param.mask_global_addr = kMask;
    for (int i = 0; i < 8; i++) a.param.coeff[i] = 1.0f;
    return a;
}

int32_t post(const adaptor_args &a) {
    const std::vector<uint8_t> p = qk_test::zelk_payload(kKernel, a);
    return qk_host_request(0, QK_API_ZELK, p.data(), (uint32_t)p.size());
}

class EltwiseGlobalAdaptor : public ::testing::Test {
protected:
    // Registration happens once for the suite, before the first device is opened.
    static void SetUpTestSuite() { tpu_register_kernel_func(kKernel, adaptor_kernel); }
    void SetUp() override {
        ASSERT_EQ(qk_host_open(0, kMem), 0);
        for (int i = 0; i < 3; i++) {
            x[i] = qk_test::uniform_floats(kCount, -4.0f, 4.0f, 20 + i);
            qk_test::put_vec(input_addr(i), x[i]);
        }
    }
    void TearDown() override { EXPECT_EQ(qk_host_close(0), 0); }
    std::vector<float> x[3];
};

TEST_F(EltwiseGlobalAdaptor, WeightedSumOfThreeInputsBitForBit) {
    for (int relu = 0; relu < 2; relu++) {
        adaptor_args a = args(3, 1, QK_DTYPE_FP32);
        a.param.if_relu = relu;
        a.param.coeff[0] = 2.0f;
        a.param.coeff[1] = 3.0f;
        a.param.coeff[2] = 4.0f;
        qk_test::guard_bytes(kR, kCount * 4 + 64);
        ASSERT_EQ(post(a), 0);
        const std::vector<float> got = qk_test::read_back<float>(kR, kCount);
        for (int e = 0; e < kCount; e++) {
            // The volatile variables force each product to be rounded to float before it is added.
            // A fused multiply-add would skip that rounding and could change the last bit.
            volatile float s = 2.0f * x[0][e];
            volatile float t = 3.0f * x[1][e];
            float r = s + t;
            // Relu applies to the running sum after the second input and again after the third.
            // With a partial sum of -3 and a last term of 2 the result is 2, whereas one clamp at
            // the end would give 0.
            if (relu) r = std::max(r, 0.0f);
            volatile float u = 4.0f * x[2][e];
            r = r + u;
            if (relu) r = std::max(r, 0.0f);
            ASSERT_EQ(qk_test::float_bits(got[e]), qk_test::float_bits(r)) << relu << " " << e;
        }
        EXPECT_TRUE(qk_test::guarded_bytes(kR + kCount * 4, 64));
    }
}

TEST_F(EltwiseGlobalAdaptor, SingleInput) {
    // With one input, ops 0 and 1 succeed but leave the result region untouched; op 2, below,
    // copies the input.
    for (int op = 0; op < 2; op++) {
        qk_test::guard_bytes(kR, kCount * 4);
        ASSERT_EQ(post(args(1, op, QK_DTYPE_FP32)), 0);
        EXPECT_TRUE(qk_test::guarded_bytes(kR, kCount * 4)) << op;
    }
    ASSERT_EQ(post(args(1, 2, QK_DTYPE_FP32)), 0);
    EXPECT_EQ(qk_test::read_back<float>(kR, kCount), x[0]);
}

TEST_F(EltwiseGlobalAdaptor, Int8InputsRunTheIntegerLayer) {
    std::vector<int8_t> a(kCount), b(kCount);
    for (int e = 0; e < kCount; e++) {
        a[e] = (int8_t)(e * 7 - 100);
        b[e] = (int8_t)(50 - e * 3);
    }
    qk_test::put_vec(input_addr(0), a);
    qk_test::put_vec(input_addr(1), b);
    adaptor_args g = args(2, 1, QK_DTYPE_INT8);
    const int32_t sa = 3, sb = 5;
    // For int8 the coefficient slots hold integer bits. Assigning 3 to the float would store the
    // bits of 3.0f instead.
    memcpy(&g.param.coeff[0], &sa, 4);
    memcpy(&g.param.coeff[1], &sb, 4);
    g.param.rshift_A = 1;
    g.param.rshift_B = 2;
    // Must match shift_to_even, which the reference uses.
    g.param.round_mode = QK_RM_HALF_TO_EVEN;
    ASSERT_EQ(post(g), 0);
    const std::vector<int8_t> got = qk_test::read_back<int8_t>(kR, kCount);
    for (int e = 0; e < kCount; e++) {
        // For e = 0, -300 >> 1 is -150 and 250 >> 2 is a tie at 62.5 that goes to the even 62,
        // giving -88. Halves away from zero would give -87.
        const int64_t v = shift_to_even(a[e] * 3, 1) + shift_to_even(b[e] * 5, 2);
        ASSERT_EQ(got[e], (int8_t)std::min<int64_t>(std::max<int64_t>(v, -128), 127)) << e;
    }
}

// The death tests have no fixture, so the child does its own setup. Status values are ignored
// because the child is expected to exit during the post.
void post_in_child(const adaptor_args &a) {
    tpu_register_kernel_func(kKernel, adaptor_kernel);
    qk_host_open(0, kMem);
    post(a);
}

TEST(EltwiseGlobalAdaptorDeathTest, Refusals) {
    EXPECT_EXIT(QK_DEATH(post_in_child(args(2, 1, QK_DTYPE_INT16))),
                testing::ExitedWithCode(255),
                qk_test::assert_re(kPath, "api_eltwise_global", "[0-9]+", "false",
                                   "need to do!\n")
                    .substr(1));
    // Nine is one more than the slots in the argument block, so the count has to be refused before
    // a ninth input is read.
    EXPECT_EXIT(QK_DEATH(post_in_child(args(9, 1, QK_DTYPE_FP32))), testing::ExitedWithCode(255),
                qk_test::assert_re(kPath, "api_eltwise_global", "[0-9]+",
                                   "count > 0 && count <= 8", "none.")
                    .substr(1));
}

}  // namespace

}  // namespace host_eltwise_global_adaptor_test
