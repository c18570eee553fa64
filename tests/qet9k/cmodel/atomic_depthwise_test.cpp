// The depthwise model on the tensor-engine thread: commands built field by
// field, completed with tpu_poll, results read back from local memory and
// compared with plain loops written here. Float loops follow the cores'
// orders (two partial sums), so every comparison is bit for bit.
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <vector>

#include "atomic_models.h"
#include "base_def.h"
#include "cmodel_memory.h"
#include "cmodel_runtime.h"
#include "common/death_helpers.h"
#include "qet9k/cmodel/conv_test_util.h"
#include "qet9k/cmodel/pool_test_util.h"
#include "tpu_kernel.h"

namespace qet9k_cmodel_atomic_depthwise_test {

namespace {

using namespace conv_test;
using namespace pool_test;

constexpr const char *kModel = "qet9k/cmodel/src/atomic_depthwise";
constexpr uint32_t kIn = 0x0000, kW = 0x10000, kBias = 0x20000, kPad = 0x21000, kOut = 0x28000;

using DepthwiseModel = PdModelTest;

// A depthwise command over the window: tensors for kernels and biases, the
// pad/insert values constant 0 unless set again.
RawPd depthwise(const Geometry &g, int prec, int eu = PD_DEPTHWISE) {
    RawPd c(eu);
    c.window(g, kIn, kOut, prec);
    c.set(POOL_WEIGHT_ADDR, kW);
    c.set(POOL_BIAS_ADDR, kBias);
    c.set(POOL_PAD_INS_IS_CONST, 1);
    c.set(POOL_PAD_INS_ADDR, 0);
    return c;
}

// ---------------------------------------------------------------------------
// The cases the instruction is known by.

TEST_F(DepthwiseModel, OnesOverOnesWithPadsPerChannel) {
    // Channel 0: kernel of ones, bias 100; channel 1: kernel of twos, bias -3.
    Geometry g;
    g.ic = 2, g.ih = 3, g.iw = 3, g.kh = 3, g.kw = 3, g.pt = g.pb = g.pl = g.pr = 1;
    Tensor in{kIn, 1, 2, 3, 3, 1}, out{kOut, 1, 2, 3, 3, 2};
    const Tensor w = compact_tensor(kW, 2, 3, 3, 1), bias = compact_tensor(kBias, 2, 1, 1, 4);
    for (int c = 0; c < 2; c++)
        for (int i = 0; i < 9; i++) {
            in.set<int8_t>(0, c, i / 3, i % 3, 1);
            w.set<int8_t>(0, c, i / 3, i % 3, (int8_t)(c + 1));
        }
    bias.set<int32_t>(0, 0, 0, 0, 100);
    bias.set<int32_t>(0, 1, 0, 0, -3);
    RawPd cmd = depthwise(g, INT8);
    cmd.set(POOL_OUTPUT_PREC, INT16);
    cmd.set(POOL_INPUT_SIGN, 1), cmd.set(POOL_WEIGHT_SIGN, 1), cmd.set(POOL_BIAS_SIGN, 1);
    run_raw(cmd);
    const int window[3][3] = {{4, 6, 4}, {6, 9, 6}, {4, 6, 4}};
    for (int y = 0; y < 3; y++)
        for (int x = 0; x < 3; x++) {
            EXPECT_EQ(out.get<int16_t>(0, 0, y, x), window[y][x] + 100) << y << x;
            EXPECT_EQ(out.get<int16_t>(0, 1, y, x), 2 * window[y][x] - 3) << y << x;
        }
}

TEST_F(DepthwiseModel, RightShiftUsesTheRoundMode) {
    struct Case {
        int sum, mode, want;
    } cases[] = {{5, ROUND_HALF_EVEN, 2}, {7, ROUND_HALF_EVEN, 4}, {5, ROUND_HALF_UP, 3},
                 {-5, ROUND_HALF_UP, -2}, {-5, ROUND_HALF_AWAY_FROM_ZERO, -3}};
    Geometry g;
    Tensor in{kIn, 1, 1, 1, 1, 1}, out{kOut, 1, 1, 1, 1, 1};
    for (const Case &k : cases) {
        in.set<int8_t>(0, 0, 0, 0, (int8_t)k.sum);
        RawPd cmd = depthwise(g, INT8);
        cmd.set(POOL_INPUT_SIGN, 1);
        cmd.set(POOL_KERNEL_IS_CONST, 1), cmd.set(POOL_WEIGHT_ADDR, 1);
        cmd.set(POOL_BIAS_IS_CONST, 1), cmd.set(POOL_BIAS_ADDR, 0);
        cmd.set(POOL_DW_RSHIFT_NUM, 1);
        cmd.set(POOL_DW_ROUND_MODE, k.mode);
        run_raw(cmd);
        EXPECT_EQ(out.get<int8_t>(0, 0, 0, 0), k.want) << k.sum << " mode " << k.mode;
    }
}

TEST_F(DepthwiseModel, ReluSaturationAndOverflow) {
    Geometry g;
    g.iw = 2, g.kw = 2;
    Tensor in{kIn, 1, 1, 1, 2, 1};
    // Relu with a signed input: -3 x 1 + -4 x 1 stores 0.
    in.set<int8_t>(0, 0, 0, 0, -3);
    in.set<int8_t>(0, 0, 0, 1, -4);
    RawPd relu = depthwise(g, INT8, PD_DEPTHWISE_RELU);
    relu.set(POOL_INPUT_SIGN, 1);
    relu.set(POOL_KERNEL_IS_CONST, 1), relu.set(POOL_WEIGHT_ADDR, 1);
    relu.set(POOL_BIAS_IS_CONST, 1), relu.set(POOL_BIAS_ADDR, 0);
    Tensor out8{kOut, 1, 1, 1, 1, 1};
    out8.set<uint8_t>(0, 0, 0, 0, 0x5a);
    run_raw(relu);
    EXPECT_EQ(out8.get<uint8_t>(0, 0, 0, 0), 0);
    // Unsigned: 255 x 255 twice, 130050, stores 65535 as INT16.
    in.set<uint8_t>(0, 0, 0, 0, 255);
    in.set<uint8_t>(0, 0, 0, 1, 255);
    RawPd sat = depthwise(g, INT8);
    sat.set(POOL_OUTPUT_PREC, INT16);
    sat.set(POOL_KERNEL_IS_CONST, 1), sat.set(POOL_WEIGHT_ADDR, 0x3ff);  // the low byte, 255
    sat.set(POOL_BIAS_IS_CONST, 1), sat.set(POOL_BIAS_ADDR, 0);
    run_raw(sat);
    Tensor out16{kOut, 1, 1, 1, 1, 2};
    EXPECT_EQ(out16.get<uint16_t>(0, 0, 0, 0), 65535);
    // The same constant kernel with the weight sign is -1: -255 - 255 into INT32.
    sat.set(POOL_WEIGHT_SIGN, 1);
    sat.set(POOL_OUTPUT_PREC, INT32);
    run_raw(sat);
    Tensor out32{kOut, 1, 1, 1, 1, 4};
    EXPECT_EQ(out32.get<int32_t>(0, 0, 0, 0), -510);
    // FP16: 300 x 300 overflows to infinity.
    Tensor in16{kIn, 1, 1, 1, 2, 2};
    in16.set<uint16_t>(0, 0, 0, 0, f16_of(300.0f));
    in16.set<uint16_t>(0, 0, 0, 1, f16_of(1.0f));
    RawPd f16 = depthwise(g, FP16);
    f16.set(POOL_KERNEL_IS_CONST, 1), f16.set(POOL_WEIGHT_ADDR, f16_of(300.0f));
    f16.set(POOL_BIAS_IS_CONST, 1), f16.set(POOL_BIAS_ADDR, 0);
    run_raw(f16);
    EXPECT_EQ(out16.get<uint16_t>(0, 0, 0, 0), 0x7c00);
}

TEST_F(DepthwiseModel, Fp16TwoTapsWithBias) {
    // B = 0 + 2048, A = 1 + 1, B + A = 2050; any single running sum gives 2048.
    Geometry g;
    g.iw = 2, g.kw = 2;
    Tensor in{kIn, 1, 1, 1, 2, 2}, out{kOut, 1, 1, 1, 1, 2};
    in.set<uint16_t>(0, 0, 0, 0, f16_of(2048.0f));
    in.set<uint16_t>(0, 0, 0, 1, f16_of(1.0f));
    RawPd cmd = depthwise(g, FP16);
    cmd.set(POOL_KERNEL_IS_CONST, 1), cmd.set(POOL_WEIGHT_ADDR, 0xabcd0000u | f16_of(1.0f));
    cmd.set(POOL_BIAS_IS_CONST, 1), cmd.set(POOL_BIAS_ADDR, f16_of(1.0f));
    run_raw(cmd);
    EXPECT_EQ(out.get<uint16_t>(0, 0, 0, 0), f16_of(2050.0f));
}

TEST_F(DepthwiseModel, MaskedOffLaneKeepsItsContents) {
    Geometry g;
    g.ic = 6;
    Tensor in{kIn, 1, 6, 1, 1, 1}, out{kOut, 1, 6, 1, 1, 1};
    for (int c = 0; c < 6; c++) {
        in.set<int8_t>(0, c, 0, 0, (int8_t)c);
        out.set<uint8_t>(0, c, 0, 0, 0x5a);
    }
    RawPd cmd = depthwise(g, INT8);
    cmd.set(POOL_KERNEL_IS_CONST, 1), cmd.set(POOL_WEIGHT_ADDR, 3);
    cmd.set(POOL_BIAS_IS_CONST, 1), cmd.set(POOL_BIAS_ADDR, 1);
    cmd.set(BD_LANE_MASK, ~(1ull << 4));
    run_raw(cmd);
    for (int c = 0; c < 6; c++) EXPECT_EQ(out.get<uint8_t>(0, c, 0, 0), c == 4 ? 0x5a : 3 * c + 1) << c;
}

// ---------------------------------------------------------------------------
// Whole commands against plain loops.

// INT8: two batch items of three channels, rotated kernels, a dilation, an
// inserted row, per-channel pad/insert pairs, INT32 biases and a shift.
TEST_F(DepthwiseModel, Int8MatchesThePlainLoop) {
    Geometry g;
    g.n = 2, g.ic = 3, g.ih = 5, g.iw = 6, g.kh = 3, g.kw = 2;
    g.sw = 2, g.ins_h = 1, g.dh = 2, g.pt = 2, g.pb = 1, g.pl = 1, g.pr = 1;
    const int oh = g.oh(), ow = g.ow(), taps = g.kh * g.kw, shift = 3;
    Tensor in{kIn, g.n, g.ic, g.ih, g.iw, 1}, out{kOut, g.n, g.ic, oh, ow, 2};
    const Tensor w = compact_tensor(kW, g.ic, g.kh, g.kw, 1);
    const Tensor bias = compact_tensor(kBias, g.ic, 1, 1, 4), pi = compact_tensor(kPad, g.ic, 1, 2, 1);
    std::vector<int8_t> x(g.n * g.ic * g.ih * g.iw), wt(g.ic * taps);
    for (size_t i = 0; i < x.size(); i++) {
        x[i] = (int8_t)rng()();
        in.set<int8_t>((int)i / (g.ic * g.ih * g.iw), (int)i / (g.ih * g.iw) % g.ic,
                       (int)i / g.iw % g.ih, (int)i % g.iw, x[i]);
    }
    const int32_t bs[3] = {1000, -77777, 5};
    const int8_t pad[3] = {9, -100, 0}, ins[3] = {-2, 50, 127};
    for (int c = 0; c < g.ic; c++) {
        for (int t = 0; t < taps; t++) {
            wt[c * taps + t] = (int8_t)rng()();
            w.set<int8_t>(0, c, t / g.kw, t % g.kw, wt[c * taps + t]);
        }
        bias.set<int32_t>(0, c, 0, 0, bs[c]);
        pi.set<int8_t>(0, c, 0, 0, pad[c]);
        pi.set<int8_t>(0, c, 0, 1, ins[c]);
    }
    RawPd cmd = depthwise(g, INT8);
    cmd.set(POOL_OUTPUT_PREC, INT16);
    cmd.set(POOL_INPUT_SIGN, 1), cmd.set(POOL_WEIGHT_SIGN, 1), cmd.set(POOL_BIAS_SIGN, 1);
    cmd.set(POOL_PAD_INS_IS_CONST, 0), cmd.set(POOL_PAD_INS_ADDR, kPad);
    cmd.set(POOL_KERNEL_ROTATE, 1);
    cmd.set(POOL_DW_RSHIFT_NUM, shift);
    cmd.set(POOL_DW_ROUND_MODE, ROUND_DOWN);
    run_raw(cmd);
    for (int b = 0; b < g.n; b++)
        for (int c = 0; c < g.ic; c++)
            for (int y = 0; y < oh; y++)
                for (int s = 0; s < ow; s++) {
                    int64_t sum = bs[c];
                    for (int ky = 0; ky < g.kh; ky++)
                        for (int kx = 0; kx < g.kw; kx++) {
                            const int v =
                                value_under_tap(g, x.data(), &pad[0], &ins[0], b, c, y, s, ky, kx);
                            // Rotated: tap (ky, kx) takes kernel (kh-1-ky, kw-1-kx).
                            sum += v * wt[c * taps + (g.kh - 1 - ky) * g.kw + (g.kw - 1 - kx)];
                        }
                    const int64_t shifted = (int64_t)std::floor((double)sum / (1 << shift));
                    const int want = (int)std::min<int64_t>(32767, std::max<int64_t>(-32768, shifted));
                    ASSERT_EQ(out.get<int16_t>(b, c, y, s), want) << b << c << y << s;
                }
}

struct FloatCase {
    int prec, mode, rotate;
};

TEST_F(DepthwiseModel, FloatMatchesThePlainLoop) {
    const FloatCase cases[] = {{FP32, 0, 0}, {FP32, 1, 1}, {FP16, 0, 1}, {FP16, 2, 0}, {BFP16, 3, 1}};
    for (const FloatCase &fc : cases) {
        Geometry g;
        g.n = 2, g.ic = 3, g.ih = 6, g.iw = 7, g.kh = 3, g.kw = 3, g.mode = fc.mode;
        g.sh = 2, g.pt = 1, g.pb = 1, g.pl = 1, g.pr = 2, g.dw = fc.mode == 0 ? 2 : 1;
        g.ins_w = fc.mode == 0 ? 1 : 0;
        const int oh = g.oh(), ow = g.ow(), taps = g.kh * g.kw, es = fc.prec == FP32 ? 4 : 2;
        const bool f32 = fc.prec == FP32, h16 = fc.prec == FP16;
        auto rnd = [&](float f) { return f32 ? f : h16 ? f16_to(f16_of(f)) : bf_to(bf_round(f)); };
        auto bits = [&](float v) -> uint32_t { return f32 ? fbits(v) : h16 ? f16_of(v) : bf_round(v); };
        auto put = [&](const Tensor &t, int b, int c, int y, int s, float v) {
            if (f32) t.set<float>(b, c, y, s, v);
            else t.set<uint16_t>(b, c, y, s, (uint16_t)bits(v));
        };
        Tensor in{kIn, g.n, g.ic, g.ih, g.iw, es}, out{kOut, g.n, g.ic, oh, ow, es};
        const Tensor w = compact_tensor(kW, g.ic, g.kh, g.kw, es);
        const Tensor bias = compact_tensor(kBias, g.ic, 1, 1, es);
        const Tensor pi = compact_tensor(kPad, g.ic, 1, 2, es);
        std::vector<float> x(g.n * g.ic * g.ih * g.iw), wt(g.ic * taps), bs(3), pad(3), ins(3);
        for (size_t i = 0; i < x.size(); i++) {
            x[i] = rnd(rand_float(-4, 4));
            put(in, (int)i / (g.ic * g.ih * g.iw), (int)i / (g.ih * g.iw) % g.ic,
                (int)i / g.iw % g.ih, (int)i % g.iw, x[i]);
        }
        for (int c = 0; c < g.ic; c++) {
            for (int t = 0; t < taps; t++) {
                wt[c * taps + t] = rnd(rand_float(-3, 1));
                put(w, 0, c, t / g.kw, t % g.kw, wt[c * taps + t]);
            }
            bs[c] = rnd(rand_float(-2, 2)), pad[c] = rnd(rand_float(-2, 2)), ins[c] = rnd(rand_float(-2, 2));
            put(bias, 0, c, 0, 0, bs[c]);
            put(pi, 0, c, 0, 0, pad[c]);
            put(pi, 0, c, 0, 1, ins[c]);
        }
        RawPd cmd = depthwise(g, fc.prec);
        cmd.set(POOL_PAD_INS_IS_CONST, 0), cmd.set(POOL_PAD_INS_ADDR, kPad);
        cmd.set(POOL_KERNEL_ROTATE, fc.rotate);
        run_raw(cmd);
        for (int b = 0; b < g.n; b++)
            for (int c = 0; c < g.ic; c++)
                for (int y = 0; y < oh; y++)
                    for (int s = 0; s < ow; s++) {
                        float A = bs[c], B = 0.0f;
                        int k = 0;
                        for (int ky = 0; ky < g.kh; ky++)
                            for (int kx = 0; kx < g.kw; kx++, k++) {
                                const float v =
                                    value_under_tap(g, x.data(), &pad[0], &ins[0], b, c, y, s, ky, kx);
                                const int t = fc.rotate ? taps - 1 - k : k;
                                float &acc = k % 2 == 0 ? B : A;  // the first product to B
                                acc = rnd(acc + rnd(v * wt[c * taps + t]));
                            }
                        const uint32_t got = f32 ? fbits(out.get<float>(b, c, y, s)) : out.get<uint16_t>(b, c, y, s);
                        ASSERT_EQ(got, bits(rnd(B + A))) << fc.prec << " mode " << fc.mode << " at " << b << c << y << s;
                    }
    }
}

// The 3 x 3, stride 1, pad 1 FP32 depthwise of 64 channels of 64 x 64.
TEST_F(DepthwiseModel, Fp32SixtyFourChannelsMatchThePlainLoop) {
    Geometry g;
    g.ic = 64, g.ih = 64, g.iw = 64, g.kh = 3, g.kw = 3, g.pt = g.pb = g.pl = g.pr = 1;
    Tensor in{kIn, 1, 64, 64, 64, 4}, out{0x20000, 1, 64, 64, 64, 4};
    const Tensor w = compact_tensor(0x10000, 64, 3, 3, 4), bias = compact_tensor(0x11000, 64, 1, 1, 4);
    std::vector<float> x(64 * 64 * 64), wt(64 * 9), bs(64);
    for (size_t i = 0; i < x.size(); i++) {
        x[i] = rand_float(-4, 4);
        in.set<float>(0, (int)i / 4096, (int)i / 64 % 64, (int)i % 64, x[i]);
    }
    for (int c = 0; c < 64; c++) {
        for (int t = 0; t < 9; t++) {
            wt[c * 9 + t] = rand_float(-3, 1);
            w.set<float>(0, c, t / 3, t % 3, wt[c * 9 + t]);
        }
        bs[c] = rand_float(-2, 2);
        bias.set<float>(0, c, 0, 0, bs[c]);
    }
    RawPd cmd = depthwise(g, FP32);
    cmd.set(POOL_WEIGHT_ADDR, 0x10000), cmd.set(POOL_BIAS_ADDR, 0x11000);
    cmd.set(POOL_OUTPUT_ADDR, 0x20000);
    run_raw(cmd);
    for (int c = 0; c < 64; c++)
        for (int y = 0; y < 64; y++)
            for (int s = 0; s < 64; s++) {
                float A = bs[c], B = 0.0f;
                for (int k = 0; k < 9; k++) {
                    const int r = y + k / 3 - 1, q = s + k % 3 - 1;
                    const float v = r < 0 || r >= 64 || q < 0 || q >= 64 ? 0.0f : x[(c * 64 + r) * 64 + q];
                    float &acc = k % 2 == 0 ? B : A;
                    acc = acc + v * wt[c * 9 + k];
                }
                ASSERT_EQ(fbits(out.get<float>(0, c, y, s)), fbits(B + A)) << c << " " << y << "," << s;
            }
}

// ---------------------------------------------------------------------------
// Refusals: before any buffer, unconditional form, exit -1.

TEST_F(DepthwiseModel, RefusedCommands) {
    struct Case {
        const char *name;
        std::function<void(RawPd &)> edit;
        const char *func, *line, *expr;
    } cases[] = {
        {"zero stride", [](RawPd &c) { c.set(POOL_STRIDE_W, 0); }, "atomic_depthwise_binary8",
         "[0-9]+", "param.stride_h > 0 && param.stride_w > 0"},
        {"output height one more", [](RawPd &c) { c.set(POOL_OUTPUT_H, 2); }, "atomic_depthwise_binary8",
         "[0-9]+", "param.output_h == output_h && param.output_w == output_w"},
        {"reflect pad of the image width", [](RawPd &c) {
             c.set(POOL_PAD_W_L, 3), c.set(POOL_OUTPUT_W, 4), c.set(POOL_PAD_MODE, PAD_REFLECT);
         },
         "atomic_depthwise_binary8", "[0-9]+", "taps_inside(param.pad_mode, iw_ins, s_first, s_last)"},
        {"fp16 into fp32", [](RawPd &c) { c.set(POOL_INPUT_PREC, FP16), c.set(POOL_OUTPUT_PREC, FP32); },
         "atomic_depthwise_binary16", "[0-9]+", "param.output_prec == param.input_prec"},
        {"fp32 into fp16", [](RawPd &c) { c.set(POOL_INPUT_PREC, FP32), c.set(POOL_OUTPUT_PREC, FP16); },
         "atomic_depthwise_binary32", "[0-9]+", "param.output_prec == param.input_prec"},
        {"kernel over a lane", [](RawPd &c) {
             // 129 x 513 with one inserted row and column: 257 x 1025 positions.
             c.set(POOL_KH, 256), c.set(POOL_KW, 1025), c.set(POOL_INPUT_H, 129), c.set(POOL_INPUT_W, 513);
             c.set(POOL_INS_H, 1), c.set(POOL_INS_W, 1), c.set(POOL_OUTPUT_H, 2), c.set(POOL_OUTPUT_W, 1);
         },
         "atomic_depthwise_binary8", "[0-9]+", "kernel_lane_bytes <= 0x40000"},
        {"input over a lane", [](RawPd &c) {
             c.set(POOL_INPUT_H, 513), c.set(POOL_INPUT_W, 512), c.set(POOL_OUTPUT_H, 511), c.set(POOL_OUTPUT_W, 510);
         },
         "atomic_depthwise_binary8", "[0-9]+", "input_lane_bytes <= 0x40000"},
        {"input precision INT32", [](RawPd &c) { c.set(POOL_INPUT_PREC, INT32); }, "atomic_depthwise",
         "561", "0"},
    };
    for (const Case &k : cases) {
        Geometry g;
        g.ih = 3, g.iw = 3, g.kh = 3, g.kw = 3;
        RawPd c = depthwise(g, INT8);
        k.edit(c);
        EXPECT_EXIT(QK_DEATH(run_raw(c)), ::testing::ExitedWithCode(255),
                    qk_test::assert_re(kModel, k.func, k.line, k.expr, "none."))
            << k.name;
    }
}

TEST_F(DepthwiseModel, RefusalsOfTheReaderAndTheCore) {
    Geometry g;
    RawPd avg = depthwise(g, INT8, PD_AVG);
    EXPECT_EXIT(QK_DEATH(atomic_depthwise(0, avg.w)), ::testing::ExitedWithCode(255),
                qk_test::assert_re(kModel, "read_depthwise_reg", "99",
                                   "eu_type == PD_DEPTHWISE || eu_type == PD_DEPTHWISE_RELU", "none."));
    RawPd bf16_out = depthwise(g, INT8);
    bf16_out.set(POOL_OUTPUT_PREC, BFP16);
    EXPECT_EXIT(QK_DEATH(run_raw(bf16_out)), ::testing::ExitedWithCode(255),
                qk_test::assert_re("qet9k/cmodel/src/atomic_pooling_depthwise_core",
                                   "depthwise_core_quant", "376", "0", "none."));
}

}  // namespace

}  // namespace qet9k_cmodel_atomic_depthwise_test
