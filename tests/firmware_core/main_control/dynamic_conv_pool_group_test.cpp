// Convolution and pooling in local groups, end to end on the test thread:
// coefficient loads, a neuron load, the layer and a store, with and without
// h split, against plain references (float data of small whole numbers, so
// every sum is exact; a symmetric INT8 layer with its rounding shift).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "api_conv_local.h"
#include "api_local_pool.h"
#include "cmodel_common.h"
#include "cmodel_memory.h"
#include "common/kernel_node.h"
#include "dynamic_context.h"
#include "dynamic_tensor_gdma_control.h"
#include "firmware_core/main_control/dynamic_conv_group_util.h"
#include "firmware_core/main_control/dynamic_stream_writer.h"
#include "nodechip_dynamic_fullnet.h"
#include "qk_fatal.h"
#include "tpu_kernel.h"

namespace firmware_core_main_control_dynamic_conv_pool_group_test {

namespace {

using qk_test::DynamicStreamWriter;
using qk_test::GroupHeader;
using qk_test::LocalInput;
using qk_test::LocalOutput;
using qk_test::WideInput;
using qk_test::coeff_once_step;
using qk_test::record_bytes;
using qk_test::small_int_floats;
using Staged = DynamicStreamWriter::Staged;

constexpr uint64_t G = 0x100000000ull;
constexpr uint64_t kStream = G + 0x1000;
constexpr uint64_t kNeuronBase = G + 0x400000;
constexpr uint64_t kCoeff = G + 0x600000;
constexpr uint64_t kIn = G + 0x100000, kOut = G + 0x200000;
constexpr uint32_t kInId = 7, kOutId = 9, kLoadId = 8;
constexpr uint32_t kInL = 0x0, kWL = 0x8000, kBiasL = 0x9000, kOutL = 0x10000, kBufL = 0x20000;
constexpr uint32_t FP32 = 0;

std::vector<uint8_t> load_step(uint32_t dtype) {
    fw_gdma_ld_in_neuron_t r{};
    r.local_addr = kInL;
    r.local_id = kLoadId;
    r.src_id_pos = kInId;
    r.dtype = dtype;
    r.use_count = 1;
    return DynamicStreamWriter::gdma_step(0, record_bytes(r));
}

std::vector<uint8_t> store_step(uint32_t dtype) {
    fw_gdma_st_out_neuron_t r{};
    r.local_addr = kOutL;
    r.local_id = kOutId;
    r.dtype = dtype;
    return DynamicStreamWriter::gdma_step(1, record_bytes(r));
}

struct Split {
    bool on = false;
    WideInput in{};
};

// One group: timestep 0 loads, timestep 1 runs the layer, timestep 2 stores
// (a timestep's layers and steps overlap, so each waits for the one before).
std::vector<uint8_t> stream_of(const Split &split, std::vector<uint8_t> layer,
                               std::vector<std::vector<uint8_t>> loads, uint32_t dtype = FP32) {
    DynamicStreamWriter w;
    w.ids({kInId}).ids({kOutId}).group_count(1);
    GroupHeader h;
    h.timesteps = 3;
    h.n_slice = 1;
    h.in_num = 1;
    h.wide_inputs = split.on;
    w.group_header(h);
    if (split.on) w.wide_inputs({split.in});
    else w.ids({kInId});
    std::vector<Staged> first;
    for (auto &l : loads) first.push_back({l, 0});
    first.push_back({load_step(dtype), 0});
    w.timestep({}, first);
    w.timestep({{layer, 0}}, {});
    w.timestep({}, {{store_step(dtype), 0}});
    return w.bytes;
}

class DynamicConvPoolGroup : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(qk_test::open_kernel_node(16ull << 20), 0); }
    void TearDown() override {
        allow_atomic_cmodel_assert();
        tpu_initialize();
        cmodel_deinit(0);
    }

    static void put(uint64_t addr, const void *p, size_t n) {
        host_dma_copy_s2d_cmodel(addr, p, n, 0);
    }

    // Runs the stream for an FP32 input (n, c, h, w); returns out_count
    // output elements read back and the output record.
    std::vector<float> run(const std::vector<uint8_t> &bytes, const std::vector<int32_t> &shape,
                           size_t out_count, dynamic_io_tensor_t *out_rec) {
        const std::vector<uint8_t> b = run_bytes(bytes, shape, FP32, out_count * 4, out_rec);
        std::vector<float> out(out_count);
        memcpy(out.data(), b.data(), b.size());
        return out;
    }

    // The same for an input of any type; returns out_size output bytes.
    std::vector<uint8_t> run_bytes(const std::vector<uint8_t> &bytes,
                                   const std::vector<int32_t> &shape, uint32_t dtype,
                                   size_t out_size, dynamic_io_tensor_t *out_rec) {
        put(kStream, bytes.data(), bytes.size());
        std::vector<uint8_t> junk(out_size, 0xa5);
        put(kOut, junk.data(), junk.size());
        dynamic_io_tensor_t in{};
        in.addr = kIn;
        in.dims = 4;
        for (int i = 0; i < 8; i++) in.shape[i] = i < 4 ? shape[i] : 1;
        in.dtype = (int32_t)dtype;
        *out_rec = {};
        out_rec->addr = kOut;
        const uint64_t bounds[1] = {kNeuronBase + 0x1000}, offsets[1] = {0};
        cmd_id_node ids{};
        tpu_initialize();
        testing::internal::CaptureStdout();
        nodechip_dynamic_fullnet_compile(get_global_memaddr(0) + (kStream - G), kNeuronBase, 1,
                                         bounds, offsets, kCoeff, 1, &in, 1, out_rec, &ids, 0, 0);
        tpu_poll();
        log = testing::internal::GetCapturedStdout();
        std::vector<uint8_t> out(out_size);
        host_dma_copy_d2s_cmodel(out.data(), kOut, out.size(), 0);
        return out;
    }

    std::string log;
};

// ---- convolution ---------------------------------------------------------------------------

constexpr int kC = 16, kH = 32, kW = 32;

TEST_F(DynamicConvPoolGroup, FloatConvolutionWithAndWithoutHSplit) {
    const std::vector<float> x = small_int_floats((size_t)kC * kH * kW, 1, -3, 3);
    const std::vector<float> w = small_int_floats((size_t)kC * kC * 9, 2, -2, 2);
    const std::vector<float> b = small_int_floats(kC, 3, -8, 8);
    put(kIn, x.data(), x.size() * 4);
    put(kCoeff, w.data(), w.size() * 4);
    put(kCoeff + 0x10000, b.data(), b.size() * 4);
    const std::vector<float> want = qk_test::conv3x3_pad1(x, w, b, kC, kC, kH, kW);

    conv_local_param_t p = qk_test::conv3x3_pad1_record(kC, kC, kBufL, kOutId);
    p.has_bias = 1;
    const std::vector<uint8_t> layer = DynamicStreamWriter::local_layer(
        0,
        {{0, kLoadId, kInL, 0, {}},
         {1, 100, kWL, FP32, {1, kC, 1, kC * 9}},
         {1, 101, kBiasL, FP32, {1, kC, 1, 1}}},
        {{0, kOutId, kOutL, FP32, 1}}, record_bytes(p));
    const std::vector<std::vector<uint8_t>> loads = {coeff_once_step(0, kWL, kC, kC * 9),
                                                     coeff_once_step(0x10000, kBiasL, kC, 1)};
    for (bool split : {false, true}) {
        SCOPED_TRACE(split ? "h split" : "whole");
        Split s;
        s.on = split;
        s.in = {.h_slice = 10, .tensor_id = (uint16_t)kInId, .h_window = 3, .h_stride = 1,
                .h_pad_down = 1, .h_pad_up = 1, .h_tail = 0};
        dynamic_io_tensor_t rec;
        const std::vector<float> got = run(stream_of(s, layer, loads), {1, kC, kH, kW},
                                           want.size(), &rec);
        size_t bad = 0;
        for (size_t i = 0; i < want.size(); i++)
            if (got[i] != want[i] && bad++ < 4)
                ADD_FAILURE() << "element " << i << " is " << got[i] << ", want " << want[i];
        EXPECT_EQ(bad, 0u);
        EXPECT_EQ(rec.dims, 4);
        EXPECT_EQ(std::vector<int32_t>(rec.shape, rec.shape + 4),
                  (std::vector<int32_t>{1, kC, kH, kW}));
    }
}

// A symmetric INT8 layer (8 -> 8 channels, INT16 bias, right shift 5,
// rounding half up, saturated to INT8) with and without h split.
TEST_F(DynamicConvPoolGroup, SymmetricInt8Convolution) {
    constexpr int C = 8, H = 12, W = 10;
    constexpr uint32_t INT8 = 2, INT16 = 4;
    const std::vector<float> xf = small_int_floats((size_t)C * H * W, 11, -6, 6);
    const std::vector<float> wf = small_int_floats((size_t)C * C * 9, 12, -6, 6);
    const std::vector<float> bf = small_int_floats(C, 13, -300, 300);
    std::vector<int8_t> x(xf.begin(), xf.end());
    std::vector<int16_t> bias(bf.begin(), bf.end());
    // Weights: per output channel 9 taps of 64 input channels.
    std::vector<int8_t> laid((size_t)C * 9 * 64, 0);
    for (int o = 0; o < C; o++)
        for (int i = 0; i < C; i++)
            for (int t = 0; t < 9; t++)
                laid[((size_t)o * 9 + t) * 64 + i] = (int8_t)wf[((size_t)o * C + i) * 9 + t];
    put(kIn, x.data(), x.size());
    put(kCoeff, laid.data(), laid.size());
    put(kCoeff + 0x10000, bias.data(), bias.size() * 2);
    std::vector<int8_t> want((size_t)C * H * W);
    for (int o = 0; o < C; o++)
        for (int r = 0; r < H; r++)
            for (int s = 0; s < W; s++) {
                int64_t acc = bias[o];
                for (int i = 0; i < C; i++)
                    for (int ky = 0; ky < 3; ky++)
                        for (int kx = 0; kx < 3; kx++) {
                            const int y = r + ky - 1, xx = s + kx - 1;
                            if (y < 0 || y >= H || xx < 0 || xx >= W) continue;
                            acc += (int64_t)x[((size_t)i * H + y) * W + xx] *
                                   (int64_t)wf[((size_t)o * C + i) * 9 + ky * 3 + kx];
                        }
                int64_t q = (acc + 16) >> 5;  // half up
                q = q < -128 ? -128 : q > 127 ? 127 : q;
                want[((size_t)o * H + r) * W + s] = (int8_t)q;
            }
    conv_local_param_t p = qk_test::conv3x3_pad1_record(C, C, kBufL, kOutId);
    p.has_bias = 1;
    p.rshift_num = 5;
    const std::vector<uint8_t> layer = DynamicStreamWriter::local_layer(
        0,
        {{0, kLoadId, kInL, 0, {}},
         {1, 100, kWL, INT8, {1, C, 1, 9 * 64}},
         {1, 101, kBiasL, INT16, {1, C, 1, 1}}},
        {{0, kOutId, kOutL, INT8, 1}}, record_bytes(p));
    const std::vector<uint8_t> w_step = coeff_once_step(0, kWL, C, 9 * 64, INT8);
    const std::vector<uint8_t> b_step = coeff_once_step(0x10000, kBiasL, C, 1, INT16);
    for (bool split : {false, true}) {
        SCOPED_TRACE(split ? "h split" : "whole");
        Split sp;
        sp.on = split;
        sp.in = {.h_slice = 6, .tensor_id = (uint16_t)kInId, .h_window = 3, .h_stride = 1,
                 .h_pad_down = 1, .h_pad_up = 1, .h_tail = 0};
        dynamic_io_tensor_t rec;
        const std::vector<uint8_t> got = run_bytes(stream_of(sp, layer, {w_step, b_step}, INT8),
                                                   {1, C, H, W}, INT8, want.size(), &rec);
        ASSERT_EQ(got.size(), want.size());
        size_t bad = 0;
        for (size_t i = 0; i < want.size(); i++)
            if ((int8_t)got[i] != want[i] && bad++ < 4)
                ADD_FAILURE() << "element " << i << " is " << (int)(int8_t)got[i] << ", want "
                              << (int)want[i];
        EXPECT_EQ(bad, 0u);
        EXPECT_EQ(rec.dtype, (int32_t)INT8);
    }
}

// ---- pooling -------------------------------------------------------------------------------

TEST_F(DynamicConvPoolGroup, FloatPoolingWithAndWithoutHSplit) {
    constexpr int C = 4, H = 16, W = 12, OH = 8, OW = 6;
    const std::vector<float> x = small_int_floats((size_t)C * H * W, 4, -20, 20);
    put(kIn, x.data(), x.size() * 4);
    for (bool avg : {false, true}) {
        std::vector<float> want((size_t)C * OH * OW);
        for (int c = 0; c < C; c++)
            for (int r = 0; r < OH; r++)
                for (int s = 0; s < OW; s++) {
                    float m = -1e30f, sum = 0;
                    for (int ky = 0; ky < 2; ky++)
                        for (int kx = 0; kx < 2; kx++) {
                            const float v = x[((size_t)c * H + 2 * r + ky) * W + 2 * s + kx];
                            m = v > m ? v : m;
                            sum += v;
                        }
                    want[((size_t)c * OH + r) * OW + s] = avg ? sum * 0.25f : m;
                }
        pooling_local_spec_t p{};
        p.kh = p.kw = 2;
        p.stride_h = p.stride_w = 2;
        p.dh = p.dw = 1;
        p.is_avg_pooling = avg;
        const std::vector<uint8_t> layer = DynamicStreamWriter::local_layer(
            1, {{0, kLoadId, kInL, 0, {}}}, {{0, kOutId, kOutL, FP32, 1}}, record_bytes(p));
        for (bool split : {false, true}) {
            SCOPED_TRACE(std::string(avg ? "average" : "max") + (split ? ", h split" : ""));
            Split s;
            s.on = split;
            s.in = {.h_slice = 8, .tensor_id = (uint16_t)kInId, .h_window = 2, .h_stride = 2,
                    .h_pad_down = 0, .h_pad_up = 0, .h_tail = 0};
            dynamic_io_tensor_t rec;
            const std::vector<float> got =
                run(stream_of(s, layer, {}), {1, C, H, W}, want.size(), &rec);
            EXPECT_EQ(got, want);
            EXPECT_EQ(std::vector<int32_t>(rec.shape, rec.shape + 4),
                      (std::vector<int32_t>{1, C, OH, OW}));
        }
    }
}

// Global average pooling whose window (7 x 6) is taller than the slice
// input (5 rows): the window is cut to the input, so the output is the mean
// of the 30 input values of each channel.
TEST_F(DynamicConvPoolGroup, GlobalPoolingWindowIsCutToTheInput) {
    constexpr int C = 4, H = 5, W = 6;
    const std::vector<float> x = small_int_floats((size_t)C * H * W, 6, -9, 9);
    put(kIn, x.data(), x.size() * 4);
    pooling_local_spec_t p{};
    p.kh = 7;
    p.kw = 6;
    p.stride_h = p.stride_w = 1;
    p.dh = p.dw = 1;
    p.is_global_pooling = 1;
    p.is_avg_pooling = 1;
    p.buffer_addr = kBufL;
    const std::vector<uint8_t> layer = DynamicStreamWriter::local_layer(
        1, {{0, kLoadId, kInL, 0, {}}}, {{0, kOutId, kOutL, FP32, 1}}, record_bytes(p));
    dynamic_io_tensor_t rec;
    const std::vector<float> got = run(stream_of(Split{}, layer, {}), {1, C, H, W}, C, &rec);
    for (int c = 0; c < C; c++) {
        double sum = 0;
        for (int i = 0; i < H * W; i++) sum += x[(size_t)c * H * W + i];
        EXPECT_NEAR(got[c], sum / (H * W), 1e-5) << c;
    }
    EXPECT_EQ(std::vector<int32_t>(rec.shape, rec.shape + 4), (std::vector<int32_t>{1, C, 1, 1}));
}

}  // namespace

}  // namespace firmware_core_main_control_dynamic_conv_pool_group_test
