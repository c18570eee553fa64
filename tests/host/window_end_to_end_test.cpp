// Window operations end to end: a stream recorded with the model off (DMA
// loads, one int8 depthwise convolution, one FP32 max pooling, DMA stores,
// closed by the end commands) runs through the host runtime as a
// prebuilt-stream message; the firmware feeds it to the engine threads and
// the host reads both results back from global memory and compares them with
// plain references. A prebuilt FP16 average pooling whose result precision
// says FP32 ends with the model's refusal; and the instruction dump of an
// int8 pooling appears when its switch was set before the node started.
// labels: memory threads
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "base_def.h"
#include "cmodel_common.h"
#include "common/death_helpers.h"
#include "nodechip_multi_fullnet.h"
#include "pool_fields.h"
#include "qet9k/cmodel/model_test_util.h"
#include "host/fullnet_test_util.h"
#include "qet9k/firmware_base/recorder_helpers.h"
#include "qk_api_id.h"
#include "qk_host.h"
#include "store_cmd.h"
#include "tpu_bdc_pool.h"
#include "tpu_gdma.h"
#include "tpu_kernel.h"

namespace host_window_end_to_end_test {

namespace {

constexpr uint64_t kMem = 16ull << 20;
constexpr uint64_t G = GLOBAL_MEM_START_ADDR;
constexpr uint64_t kBdBase = G + 0x400000, kGdmaBase = G + 0x410000;

// Int8 depthwise: 1 x C x H x W, 3 x 3 kernels, pads 1, INT32 bias, pad
// value -5, shift 3 rounded half up, INT8 result.
// FP32 max pooling: 1 x C x H x W, 2 x 3 window, stride (2, 1), pads
// (1, 0, 1, 1), pad value -inf.
constexpr int C = 8, H = 6, W = 7, K = 3, SHIFT = 3, PAD_VAL = -5;
constexpr int MKH = 2, MKW = 3, MSH = 2, MSW = 1, MPT = 1, MPB = 0, MPL = 1, MPR = 1;
constexpr int MOH = (MPT + H - 1 + MPB - (MKH - 1)) / MSH + 1;
constexpr int MOW = (MPL + W - 1 + MPR - (MKW - 1)) / MSW + 1;

constexpr local_addr_t kDwIn = 0x0, kDwW = 0x1000, kDwB = 0x2000, kDwOut = 0x3000;
constexpr local_addr_t kMaxIn = 0x4000, kMaxOut = 0x8000;

struct copy {
    uint64_t caller, net;
    uint32_t bytes;
};

// The caller's buffers and the network's inputs and outputs in global memory.
struct places {
    copy x{G + 0x1000, G + 0x101000, C * H * W};
    copy w{G + 0x2000, G + 0x102000, C * K * K};
    copy b{G + 0x3000, G + 0x103000, C * 4};
    copy m{G + 0x4000, G + 0x104000, C * H * W * 4};
    copy y{G + 0x301000, G + 0x201000, C * H * W};
    copy z{G + 0x302000, G + 0x202000, C * MOH * MOW * 4};
};

void network(const places &p) {
    const dim4 xs = {1, C, H, W}, ws = {1, C, K, K}, bs = {1, C, 1, 1};
    const dim4 zs = {1, C, MOH, MOW};
    tpu_gdma_cpy_S2L(kDwIn, p.x.net, &xs, nullptr, nullptr, DT_INT8);
    tpu_gdma_cpy_S2L(kDwW, p.w.net, &ws, nullptr, nullptr, DT_INT8);
    tpu_gdma_cpy_S2L(kDwB, p.b.net, &bs, nullptr, nullptr, DT_INT32);
    tpu_gdma_cpy_S2L(kMaxIn, p.m.net, &xs, nullptr, nullptr, DT_FP32);
    const dim2 k = {K, K}, one = {1, 1};
    const padding_t pad = {1, 1, 1, 1};
    scalar_t pv;
    pv.u32 = (uint32_t)(uint8_t)(int8_t)PAD_VAL;
    tpu_bdc_int8_depthwise2d(kDwOut, kDwIn, kDwW, kDwB, pv, &xs, &k, &pad, &one, &one, DT_INT8,
                             DT_INT8, DT_INT8, DT_INT32, SHIFT, true, false, RM_HALF_UP);
    const dim2 mk = {MKH, MKW}, ms = {MSH, MSW};
    const padding_t mpad = {MPT, MPB, MPL, MPR};
    scalar_t ninf;
    const float f = -std::numeric_limits<float>::infinity();
    memcpy(&ninf.u32, &f, 4);
    tpu_bdc_fp_max_pool2d(kMaxOut, kMaxIn, &xs, &mk, &mpad, &ms, &one, DT_FP32, ninf);
    tpu_gdma_cpy_L2S(p.y.net, kDwOut, &xs, nullptr, nullptr, DT_INT8);
    tpu_gdma_cpy_L2S(p.z.net, kMaxOut, &zs, nullptr, nullptr, DT_FP32);
}

using streams = qk_test::recorded_streams;
using qk_test::put;
using qk_test::read_back;

// Records what net issues with the kernel interface's ids, the model off,
// and closes the group with the end commands.
streams record(const std::function<void()> &net) { return qk_test::record_kernel_streams(net); }

// The multi-fullnet message: the input copies, one stage, the output copies.
int32_t run(const streams &s, const std::vector<copy> &ins, const std::vector<copy> &outs) {
    std::vector<qk_api_multi_fullnet_input_t> in;
    std::vector<qk_api_multi_fullnet_output_t> out;
    for (const copy &c : ins) in.push_back({c.caller, c.net, c.bytes});
    for (const copy &c : outs) out.push_back({c.caller, c.net, c.bytes});
    return qk_test::run_fullnet(s, in, out, kBdBase, kGdmaBase);
}

class WindowEndToEnd : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(qk_host_open(0, kMem), 0); }
    void TearDown() override { EXPECT_EQ(qk_host_close(0), 0); }
};

TEST_F(WindowEndToEnd, RecordedStreamLeavesBothResults) {
    const places p;
    const streams s = record([&] { network(p); });
    ASSERT_EQ(s.bd_id, 3u);  // depthwise, max pooling, end
    ASSERT_EQ(s.gdma_id, 7u);  // four loads, two stores, end

    std::mt19937 g(29);
    std::vector<int8_t> x(C * H * W), w(C * K * K);
    std::vector<int32_t> bias(C);
    std::vector<float> m(C * H * W);
    for (int8_t &v : x) v = (int8_t)g();
    for (int8_t &v : w) v = (int8_t)g();
    for (int32_t &v : bias) v = (int32_t)(g() % 4001) - 2000;
    std::uniform_real_distribution<float> u(-100.0f, 100.0f);
    for (float &v : m) v = u(g);
    put(p.x.caller, x);
    put(p.w.caller, w);
    put(p.b.caller, bias);
    put(p.m.caller, m);
    ASSERT_EQ(run(s, {p.x, p.w, p.b, p.m}, {p.y, p.z}), 0);

    // Depthwise: per channel, window sum (pad -5) plus bias, shifted right by
    // 3 with halves up, saturated to INT8.
    const std::vector<int8_t> y = read_back<int8_t>(p.y.caller, C * H * W);
    for (int c = 0; c < C; c++)
        for (int r = 0; r < H; r++)
            for (int q = 0; q < W; q++) {
                int64_t sum = 0;
                for (int ky = 0; ky < K; ky++)
                    for (int kx = 0; kx < K; kx++) {
                        const int yy = r - 1 + ky, xx = q - 1 + kx;
                        const bool in = yy >= 0 && yy < H && xx >= 0 && xx < W;
                        const int v = in ? x[(c * H + yy) * W + xx] : PAD_VAL;
                        sum += (int64_t)v * w[(c * K + ky) * K + kx];
                    }
                sum += bias[c];
                int64_t r8 = (sum + (1 << (SHIFT - 1))) >> SHIFT;
                r8 = std::min<int64_t>(127, std::max<int64_t>(-128, r8));
                EXPECT_EQ(y[(c * H + r) * W + q], r8) << c << " " << r << " " << q;
            }

    // Max pooling: the largest input under each window.
    const std::vector<float> z = read_back<float>(p.z.caller, C * MOH * MOW);
    for (int c = 0; c < C; c++)
        for (int r = 0; r < MOH; r++)
            for (int q = 0; q < MOW; q++) {
                float best = -std::numeric_limits<float>::infinity();
                for (int ky = 0; ky < MKH; ky++)
                    for (int kx = 0; kx < MKW; kx++) {
                        const int yy = r * MSH - MPT + ky, xx = q * MSW - MPL + kx;
                        if (yy < 0 || yy >= H || xx < 0 || xx >= W) continue;
                        best = std::max(best, m[(c * H + yy) * W + xx]);
                    }
                EXPECT_EQ(z[(c * MOH + r) * MOW + q], best) << c << " " << r << " " << q;
            }
}

TEST_F(WindowEndToEnd, Fp16AverageWithAnFp32ResultIsRefused) {
    const places p;
    const dim4 xs = {1, C, H, W};
    streams s = record([&] {
        tpu_gdma_cpy_S2L(kMaxIn, p.m.net, &xs, nullptr, nullptr, DT_FP16);
        const dim2 k = {2, 2}, one = {1, 1};
        const padding_t pad = {0, 0, 0, 0};
        scalar_t quarter;
        quarter.u32 = 0x3400;
        tpu_bdc_fp_avg_pool2d(kMaxOut, kMaxIn, &xs, &k, &pad, &one, &one, DT_FP16, quarter);
        const dim4 ys = {1, C, H - 1, W - 1};
        tpu_gdma_cpy_L2S(p.z.net, kMaxOut, &ys, nullptr, nullptr, DT_FP16);
    });
    ASSERT_EQ(s.bd.size(), 64u);  // the average, the end command
    ASSERT_EQ(get_reg_id_val(s.bd.data(), BD_EU_TYPE), (uint64_t)PD_AVG);
    ASSERT_EQ(get_reg_id_val(s.bd.data(), POOL_OUTPUT_PREC), (uint64_t)FP16);
    set_reg_id_val(s.bd.data(), POOL_OUTPUT_PREC, FP32);
    // The refusal's lines follow what the router printed for the message.
    EXPECT_EXIT(QK_DEATH(run(s, {p.m}, {p.z})), testing::ExitedWithCode(255),
                qk_test::assert_re("qet9k/cmodel/src/atomic_pooling", "atomic_pooling_binary16",
                                   "[0-9]+", "param.output_prec == param.input_prec", "none.")
                    .substr(1));
}

// ---- the instruction dump ---------------------------------------------------------------

using model_test::lines_of;

void remove_dumps() {
    for (const char *name : {"BD_1_POOL8_i", "BD_1_POOL8_o"}) unlink(name);
}

// One int8 max pooling (command 1) over a 1 x 2 x 2 x 2 input.
int32_t run_int8_pool(const places &p, const std::vector<int8_t> &x) {
    const dim4 xs = {1, 2, 2, 2}, ys = {1, 2, 1, 1};
    const streams s = record([&] {
        tpu_gdma_cpy_S2L(kDwIn, p.x.net, &xs, nullptr, nullptr, DT_INT8);
        const dim2 k = {2, 2}, one = {1, 1};
        const padding_t pad = {0, 0, 0, 0};
        scalar_t pv;
        pv.u32 = 0x80;
        tpu_bdc_int8_max_pool2d(kDwOut, kDwIn, &xs, &k, &pad, &one, &one, DT_INT8, pv);
        tpu_gdma_cpy_L2S(p.y.net, kDwOut, &ys, nullptr, nullptr, DT_INT8);
    });
    EXPECT_EQ(get_reg_id_val(s.bd.data(), BD_CMD_ID), 1u);
    put(p.x.caller, x);
    return run(s, {{p.x.caller, p.x.net, 8}}, {{p.y.caller, p.y.net, 2}});
}

TEST(WindowDump, Int8PoolingWritesItsInputAndResultWhenTheSwitchPrecedesTheNode) {
    const places p;
    const std::vector<int8_t> x = {-1, 2, -3, 4, 5, -6, 7, -8};
    remove_dumps();

    // Set after the node started: no files.
    unsetenv("QECOMPILER_SAVE_ATOMIC_IO");
    ASSERT_EQ(qk_host_open(0, kMem), 0);
    setenv("QECOMPILER_SAVE_ATOMIC_IO", "1", 1);
    EXPECT_EQ(run_int8_pool(p, x), 0);
    EXPECT_EQ(qk_host_close(0), 0);
    EXPECT_NE(access("BD_1_POOL8_i", F_OK), 0);
    EXPECT_NE(access("BD_1_POOL8_o", F_OK), 0);

    // Set before the node starts: command 1 writes its input and its result.
    ASSERT_EQ(qk_host_open(0, kMem), 0);
    unsetenv("QECOMPILER_SAVE_ATOMIC_IO");
    EXPECT_EQ(run_int8_pool(p, x), 0);
    EXPECT_EQ(read_back<int8_t>(p.y.caller, 2), (std::vector<int8_t>{4, 7}));
    EXPECT_EQ(qk_host_close(0), 0);
    EXPECT_EQ(lines_of("BD_1_POOL8_i"),
              (std::vector<std::string>{"-1", "2", "-3", "4", "5", "-6", "7", "-8"}));
    EXPECT_EQ(lines_of("BD_1_POOL8_o"), (std::vector<std::string>{"4", "7"}));
    remove_dumps();
}

}  // namespace

}  // namespace host_window_end_to_end_test
