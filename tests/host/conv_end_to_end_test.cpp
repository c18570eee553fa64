// A convolution end to end: a stream recorded with the model off (DMA loads
// of input, weights and bias, one symmetric int8 convolution, a DMA store,
// closed by the end commands) runs through the host runtime as a
// prebuilt-stream message; the firmware feeds it to the engine threads and
// the host reads the result back from global memory and compares it with a
// plain reference. The same stream with the convolution's output height
// raised by one ends with the model's refusal.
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
#include "conv_fields.h"
#include "nodechip_multi_fullnet.h"
#include "host/fullnet_test_util.h"
#include "qet9k/firmware_base/recorder_helpers.h"
#include "qk_api_id.h"
#include "qk_host.h"
#include "store_cmd.h"
#include "tpu_bdc_conv.h"
#include "tpu_gdma.h"
#include "tpu_kernel.h"

namespace host_conv_end_to_end_test {

namespace {

constexpr uint64_t kMem = 16ull << 20;
constexpr uint64_t G = GLOBAL_MEM_START_ADDR;
constexpr uint64_t kBdBase = G + 0x400000, kGdmaBase = G + 0x410000;

// 1 x 20 x 6 x 6 INT8 input, 3 x 3 kernel, pads 1, 6 output channels, INT16
// bias, shift 2, INT16 result.
constexpr int IC = 20, H = 6, W = 6, OC = 6, KH = 3, KW = 3, SHIFT = 2;
constexpr int ROWS = (IC + 63) / 64 * KH * KW;  // weight rows of 64 bytes per output channel

// Caller's buffers, the network's inputs and output in global memory.
struct places {
    uint64_t x = G + 0x1000, w = G + 0x2000, b = G + 0x4000;
    uint64_t nx = G + 0x101000, nw = G + 0x102000, nb = G + 0x104000;
    uint64_t ny = G + 0x201000, y = G + 0x301000;
};

constexpr local_addr_t kIn = 0x0, kW = 0x10000, kBias = 0x20000, kOut = 0x28000;

void network(const places &p) {
    const dim4 xs = {1, IC, H, W}, ws = {1, OC, ROWS, 64}, bs = {1, OC, 1, 1}, ys = {1, OC, H, W};
    tpu_gdma_cpy_S2L(kIn, p.nx, &xs, nullptr, nullptr, DT_INT8);
    tpu_gdma_cpy_S2L(kW, p.nw, &ws, nullptr, nullptr, DT_INT8);
    tpu_gdma_cpy_S2L(kBias, p.nb, &bs, nullptr, nullptr, DT_INT16);
    const dim2 k = {KH, KW}, one = {1, 1};
    const padding_t pad = {1, 1, 1, 1};
    tpu_bdc_int8_sym_quant_conv2d(kOut, kIn, kW, kBias, &xs, nullptr, OC, &k, &pad, &one, &one,
                                  DT_INT16, DT_INT8, DT_INT8, DT_INT16, SHIFT, true, false);
    tpu_gdma_cpy_L2S(p.ny, kOut, &ys, nullptr, nullptr, DT_INT16);
}

using streams = qk_test::recorded_streams;
using qk_test::put;
using qk_test::read_back;

// The network recorded with the kernel interface's ids, the model off.
streams record(const places &p) {
    return qk_test::record_kernel_streams([&] { network(p); });
}

// The message: three input copies, one stage, one output copy.
int32_t run(const streams &s, const places &p) {
    return qk_test::run_fullnet(s,
                                {{p.x, p.nx, IC * H * W},
                                 {p.w, p.nw, OC * ROWS * 64},
                                 {p.b, p.nb, OC * 2}},
                                {{p.y, p.ny, OC * H * W * 2}}, kBdBase, kGdmaBase);
}

class ConvEndToEnd : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(qk_host_open(0, kMem), 0); }
    void TearDown() override { EXPECT_EQ(qk_host_close(0), 0); }
};

TEST_F(ConvEndToEnd, RecordedStreamLeavesTheConvolution) {
    const places p;
    const streams s = record(p);
    ASSERT_EQ(s.bd_id, 2u);  // the convolution, then the end command
    ASSERT_EQ(s.gdma_id, 5u);

    std::mt19937 g(17);
    std::vector<int8_t> x(IC * H * W), w(OC * ROWS * 64, 0);
    std::vector<int16_t> bias(OC);
    for (int8_t &v : x) v = (int8_t)g();
    // Weight (o, i, ky, kx) at row (i / 64 x KH + ky) x KW + kx, column i % 64.
    for (int o = 0; o < OC; o++)
        for (int i = 0; i < IC; i++)
            for (int t = 0; t < KH * KW; t++) w[(o * ROWS + t) * 64 + i] = (int8_t)g();
    for (int16_t &v : bias) v = (int16_t)(g() % 2001 - 1000);
    put(p.x, x);
    put(p.w, w);
    put(p.b, bias);
    ASSERT_EQ(run(s, p), 0);

    const std::vector<int16_t> y = read_back<int16_t>(p.y, OC * H * W);
    for (int o = 0; o < OC; o++)
        for (int r = 0; r < H; r++)
            for (int c = 0; c < W; c++) {
                int64_t sum = bias[o];
                for (int i = 0; i < IC; i++)
                    for (int ky = 0; ky < KH; ky++)
                        for (int kx = 0; kx < KW; kx++) {
                            const int yy = r - 1 + ky, xx = c - 1 + kx;
                            if (yy < 0 || yy >= H || xx < 0 || xx >= W) continue;
                            sum += x[(i * H + yy) * W + xx] * w[(o * ROWS + ky * KW + kx) * 64 + i];
                        }
                sum = ((sum >> (SHIFT - 1)) + 1) >> 1;
                sum = std::min<int64_t>(32767, std::max<int64_t>(-32768, sum));
                EXPECT_EQ(y[(o * H + r) * W + c], sum) << o << " " << r << " " << c;
            }
}

TEST_F(ConvEndToEnd, OutputHeightRaisedByOneIsRefused) {
    const places p;
    streams s = record(p);
    ASSERT_EQ(get_reg_id_val(s.bd.data(), BD_FUNC_F), (uint64_t)BD_CONV);
    set_reg_id_val(s.bd.data(), CONV_OUTPUT_H, get_reg_id_val(s.bd.data(), CONV_OUTPUT_H) + 1);
    // The refusal's lines follow what the router printed for the message.
    EXPECT_EXIT(QK_DEATH(run(s, p)), testing::ExitedWithCode(255),
                qk_test::assert_re("qet9k/cmodel/src/atomic_conv", "atomic_conv_binary8", "[0-9]+",
                                   "param.output_h == output_h && param.output_w == output_w",
                                   "none.")
                    .substr(1));
}

}  // namespace

}  // namespace host_conv_end_to_end_test
