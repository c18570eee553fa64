// Matrix multiplies end to end: a stream recorded with the model off (DMA
// loads, one FP32 matrix multiply, one INT8 zero-point matrix multiply, DMA
// stores) runs through the host runtime as a prebuilt-stream message; the
// firmware feeds it to the engine threads and the host reads both results
// back from global memory and compares them with plain references. Streams
// whose matrix multiply commands no encoder builds end with the model's
// refusal.
// labels: memory threads
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "base_def.h"
#include "cmodel_common.h"
#include "common/death_helpers.h"
#include "mm_fields.h"
#include "nodechip_multi_fullnet.h"
#include "host/fullnet_test_util.h"
#include "qet9k/firmware_base/recorder_helpers.h"
#include "qk_api_id.h"
#include "qk_host.h"
#include "store_cmd.h"
#include "tpu_bdc_mm.h"
#include "tpu_gdma.h"
#include "tpu_kernel.h"

namespace host_mm_end_to_end_test {

namespace {

constexpr uint64_t kMem = 16ull << 20;
constexpr uint64_t G = GLOBAL_MEM_START_ADDR;
constexpr uint64_t kBdBase = G + 0x400000, kGdmaBase = G + 0x410000;

constexpr local_addr_t LA(uint32_t lane, uint32_t off) { return lane << 18 | off; }

uint32_t fbits(float f) {
    uint32_t u;
    memcpy(&u, &f, 4);
    return u;
}

// The FP32 product: L 4 x 40 (16 columns per lane), R 40 x 24 (8 per lane),
// bias row; the INT8 product: L 5 x 70 times (R 70 x 9 minus zero point 3).
constexpr int M = 4, K = 40, N = 24, WL = 16, WR = 8;
constexpr int M2 = 5, K2 = 70, N2 = 9;
constexpr uint8_t kZp = 3;

// Caller's buffers, the network's inputs and outputs in global memory.
struct places {
    uint64_t L = G + 0x1000, R = G + 0x2000, B = G + 0x4000, L2 = G + 0x5000, R2 = G + 0x6000;
    uint64_t nL = G + 0x101000, nR = G + 0x102000, nB = G + 0x104000, nL2 = G + 0x105000,
             nR2 = G + 0x106000;
    uint64_t nY = G + 0x201000, nY2 = G + 0x202000;
    uint64_t Y = G + 0x301000, Y2 = G + 0x302000;
};

using streams = qk_test::recorded_streams;
using qk_test::put;
using qk_test::read_back;
using qk_test::record_kernel_streams;

void network(const places &p) {
    const local_addr_t L = LA(0, 0), R = LA(8, 0x1000), B = LA(8, 0x8000), Y = LA(8, 0x9000);
    const local_addr_t L2 = 0x10000, R2 = 0x11000, Y2 = 0x12000;
    tpu_gdma_matrix_S2L(L, p.nL, M, K, WL, K, DT_FP32);
    tpu_gdma_matrix_S2L(R, p.nR, K, N, WR, N, DT_FP32);
    tpu_gdma_matrix_S2L(B, p.nB, 1, N, WR, N, DT_FP32);
    const dim4 ls = {1, M2, 1, K2}, rs = {1, K2, 1, N2}, ys = {1, M2, 1, N2};
    tpu_gdma_cpy_S2L(L2, p.nL2, &ls, nullptr, nullptr, DT_INT8);
    tpu_gdma_cpy_S2L(R2, p.nR2, &rs, nullptr, nullptr, DT_UINT8);
    tpu_bdc_fp32_mm(Y, L, R, B, M, K, N, WL, WR, true, false);
    scalar_t zp;
    zp.u32 = kZp;
    tpu_bdc_int8_zp_mm(Y2, L2, R2, zp, M2, K2, N2, DT_INT8, DT_UINT8, false);
    tpu_gdma_matrix_L2S(p.nY, Y, M, N, WR, N, DT_FP32);
    tpu_gdma_cpy_L2S(p.nY2, Y2, &ys, nullptr, nullptr, DT_INT32);
}

int32_t run(const streams &s, const std::vector<qk_api_multi_fullnet_input_t> &in,
            const std::vector<qk_api_multi_fullnet_output_t> &out) {
    return qk_test::run_fullnet(s, in, out, kBdBase, kGdmaBase);
}

class MmEndToEnd : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(qk_host_open(0, kMem), 0); }
    void TearDown() override { EXPECT_EQ(qk_host_close(0), 0); }
};

TEST_F(MmEndToEnd, RecordedStreamLeavesBothProducts) {
    const places p;
    const streams s = record_kernel_streams([&] { network(p); });
    // Two tensor-engine commands and seven DMA commands, each group closed.
    ASSERT_EQ(s.bd_id, 3u);
    ASSERT_EQ(s.gdma_id, 8u);

    std::mt19937 g(7);
    std::uniform_real_distribution<float> u(-2.0f, 2.0f);
    std::uniform_int_distribution<int> byte(0, 255);
    std::vector<float> L(M * K), R(K * N), B(N);
    for (float &x : L) x = u(g);
    for (float &x : R) x = u(g) * 100.0f;
    for (float &x : B) x = u(g) * 1000.0f;
    std::vector<int8_t> L2(M2 * K2);
    std::vector<uint8_t> R2(K2 * N2);
    for (int8_t &x : L2) x = (int8_t)byte(g);
    for (uint8_t &x : R2) x = (uint8_t)byte(g);
    put(p.L, L);
    put(p.R, R);
    put(p.B, B);
    put(p.L2, L2);
    put(p.R2, R2);

    const std::vector<qk_api_multi_fullnet_input_t> in = {
        {p.L, p.nL, (uint32_t)L.size() * 4},   {p.R, p.nR, (uint32_t)R.size() * 4},
        {p.B, p.nB, (uint32_t)B.size() * 4},   {p.L2, p.nL2, (uint32_t)L2.size()},
        {p.R2, p.nR2, (uint32_t)R2.size()},
    };
    const std::vector<qk_api_multi_fullnet_output_t> out = {
        {p.Y, p.nY, M * N * 4},
        {p.Y2, p.nY2, M2 * N2 * 4},
    };
    ASSERT_EQ(run(s, in, out), 0);

    // FP32: a bias sum and a second sum, the products alternating from the
    // second sum (no accumulation).
    const std::vector<float> y = read_back<float>(p.Y, M * N);
    for (int i = 0; i < M; i++)
        for (int j = 0; j < N; j++) {
            float bias_sum = B[j], second = 0.0f;
            for (int k = 0; k < K; k++) {
                const float prod = L[i * K + k] * R[k * N + j];
                if (k % 2 == 0)
                    second = second + prod;
                else
                    bias_sum = bias_sum + prod;
            }
            EXPECT_EQ(fbits(y[i * N + j]), fbits(bias_sum + second)) << i << "," << j;
        }
    // INT8: L x (R - zero point), 32-bit.
    const std::vector<int32_t> y2 = read_back<int32_t>(p.Y2, M2 * N2);
    for (int i = 0; i < M2; i++)
        for (int j = 0; j < N2; j++) {
            int32_t acc = 0;
            for (int k = 0; k < K2; k++) acc += L2[i * K2 + k] * ((int32_t)R2[k * N2 + j] - kZp);
            EXPECT_EQ(y2[i * N2 + j], acc) << i << "," << j;
        }
}

// A stream with one matrix multiply command, edited after recording the way
// a prebuilt stream may bring it.
streams edited(const std::function<void()> &issue, uint32_t field, uint32_t value) {
    streams s = record_kernel_streams(issue);
    set_reg_id_val(s.bd.data(), field, value);
    s.gdma.clear();  // no DMA stream: the stage feeds the tensor engine only
    return s;
}

// The refusal's lines follow what the router printed for the message.
std::string refusal_re(const std::string &path, const std::string &func,
                       const std::string &expr) {
    return qk_test::assert_re(path, func, "[0-9]+", expr, "none.").substr(1);
}

TEST_F(MmEndToEnd, PrebuiltCommandsOutsideTheContractAreRefused) {
    // INT8 operands, sub-type 1, Y_prec INT8.
    const streams mm = edited(
        [] {
            tpu_bdc_int_mm(LA(3, 0x100), 0, LA(3, 0), 1, 1, 1, 64, 64, DT_INT8, DT_INT8, 0,
                           RM_DOWN);
        },
        MM_Y_PREC, INT8);
    EXPECT_EXIT(QK_DEATH(run(mm, {}, {})), testing::ExitedWithCode(255),
                refusal_re("qet9k/cmodel/src/atomic_mm", "atomic_mm", "p_param->Y_prec == INT32"));
    // The second form with FP32 operands.
    const streams mm2 = edited(
        [] { tpu_bdc_fp_mm(0x100, 0, 0x200, 1, 1, 1, DT_FP32, DT_FP16, false); }, MM_LR_PREC,
        FP32);
    EXPECT_EXIT(QK_DEATH(run(mm2, {}, {})), testing::ExitedWithCode(255),
                refusal_re("qet9k/cmodel/src/atomic_mm2", "atomic_mm2",
                           "p_param->LR_prec == INT8 || p_param->LR_prec == FP16 || "
                           "p_param->LR_prec == BFP16"));
}

}  // namespace

}  // namespace host_mm_end_to_end_test
