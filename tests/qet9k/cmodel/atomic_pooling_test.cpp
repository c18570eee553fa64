// The pooling/depthwise dispatch and the pooling model on the tensor-engine
// thread: commands built field by field, completed with tpu_poll, results read
// back from local memory and compared with plain loops written here. Float
// loops follow the cores' orders, so every comparison is bit for bit.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>
#include <xmmintrin.h>

#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "atomic_models.h"
#include "base_def.h"
#include "cmodel_memory.h"
#include "cmodel_runtime.h"
#include "atomic_conv.h"
#include "common/death_helpers.h"
#include "qet9k/cmodel/conv_test_util.h"
#include "qet9k/cmodel/pool_test_util.h"
#include "tpu_kernel.h"

namespace qet9k_cmodel_atomic_pooling_test {

namespace {

using namespace conv_test;
using namespace pool_test;
using model_test::lines_of;

constexpr const char *kModel = "qet9k/cmodel/src/atomic_pooling";
constexpr uint32_t kIn = 0x0000, kPad = 0x21000, kOut = 0x28000;

using PoolModel = PdModelTest;

// ---------------------------------------------------------------------------
// Dispatch.

TEST_F(PoolModel, DispatchRefusesTheCodesOutsideTheTable) {
    for (int eu : {3, 8, 17, 31}) {
        RawPd c(eu);
        EXPECT_EXIT(QK_DEATH(run_raw(c)), ::testing::ExitedWithCode(255),
                    qk_test::assert_re("qet9k/cmodel/src/atomic_pooling_depthwise",
                                       "atomic_pooling_depthwise", "[0-9]+", "0", "none."))
            << eu;
    }
}

TEST_F(PoolModel, DispatchChoosesTheModelByEuType) {
    // An INT16 input is refused by every model of the family, each under its
    // own path: the refusal names the model the command reached.
    struct Case {
        int eu;
        const char *path, *func, *line;
    } cases[] = {
        {0, "qet9k/cmodel/src/atomic_depthwise", "atomic_depthwise", "561"},
        {2, "qet9k/cmodel/src/atomic_depthwise", "atomic_depthwise", "561"},
        {1, "qet9k/cmodel/src/atomic_pooling", "atomic_pooling", "[0-9]+"},
        {4, "qet9k/cmodel/src/atomic_pooling", "atomic_pooling", "[0-9]+"},
        {5, "qet9k/cmodel/src/atomic_roi_depthwise", "atomic_roi_depthwise", "[0-9]+"},
        {6, "qet9k/cmodel/src/atomic_roi_pooling", "atomic_roi_pooling", "[0-9]+"},
        {7, "qet9k/cmodel/src/atomic_roi_pooling", "atomic_roi_pooling", "[0-9]+"},
    };
    for (const Case &k : cases) {
        RawPd c(k.eu);
        c.set(POOL_INPUT_PREC, INT16);
        EXPECT_EXIT(QK_DEATH(run_raw(c)), ::testing::ExitedWithCode(255),
                    qk_test::assert_re(k.path, k.func, k.line, "0", "none."))
            << k.eu;
    }
}

// ---------------------------------------------------------------------------
// INT8 pooling cases.

TEST_F(PoolModel, Int8AverageRoundsHalfUp) {
    struct Case {
        int8_t x[4];
        int want;
    } cases[] = {
        {{10, 20, 30, 41}, 25},     // 101 x 64 / 256 = 25.25
        {{10, 20, 30, 42}, 26},     // 25.5
        {{-10, -20, -30, -42}, -25} // -25.5
    };
    Geometry g;
    g.ih = 2, g.iw = 2, g.kh = 2, g.kw = 2;
    Tensor in{kIn, 1, 1, 2, 2, 1}, out{kOut, 1, 1, 1, 1, 1};
    for (const Case &k : cases) {
        for (int i = 0; i < 4; i++) in.set<int8_t>(0, 0, i / 2, i % 2, k.x[i]);
        RawPd c(PD_AVG);
        c.window(g, kIn, kOut, INT8);
        c.set(POOL_INPUT_SIGN, 1);
        c.set(POOL_KERNEL_IS_CONST, 1);
        c.set(POOL_KERNEL_CONST_VAL, 64);
        c.set(POOL_RSHIFT_NUM, 8);
        c.set(POOL_ROUND_MODE, ROUND_HALF_EVEN);  // not read: the model rounds half up
        run_raw(c);
        EXPECT_EQ(out.get<int8_t>(0, 0, 0, 0), k.want) << (int)k.x[3];
    }
}

TEST_F(PoolModel, Int8MaxReadsBytesBySign) {
    struct Case {
        const char *name;
        int sign, out_prec;
        int64_t want;
    } cases[] = {
        {"unsigned into INT8", 0, INT8, 255},
        {"signed into INT8", 1, INT8, 1},
        {"unsigned into INT16", 0, INT16, 255},
        {"signed into INT16", 1, INT16, 1},
    };
    Geometry g;
    g.iw = 2, g.kw = 2;
    Tensor in{kIn, 1, 1, 1, 2, 1};
    in.set<uint8_t>(0, 0, 0, 0, 0xff);
    in.set<uint8_t>(0, 0, 0, 1, 0x01);
    for (const Case &k : cases) {
        RawPd c(PD_MAX);
        c.window(g, kIn, kOut, INT8);
        c.set(POOL_INPUT_SIGN, k.sign);
        c.set(POOL_OUTPUT_PREC, k.out_prec);
        run_raw(c);
        Tensor out{kOut, 1, 1, 1, 1, k.out_prec == INT8 ? 1 : 2};
        const int64_t got = k.out_prec == INT8 ? (int64_t)out.get<uint8_t>(0, 0, 0, 0)
                                               : (int64_t)out.get<int16_t>(0, 0, 0, 0);
        EXPECT_EQ(got, k.want) << k.name;
    }
}

TEST_F(PoolModel, ConstantPad0x80CountsAsMinus128) {
    // A 3 x 3 window around one element of -100: the eight pads are 0x80.
    Geometry g;
    g.kh = 3, g.kw = 3, g.pt = g.pb = g.pl = g.pr = 1;
    Tensor in{kIn, 1, 1, 1, 1, 1}, out{kOut, 1, 1, 1, 1, 2};
    in.set<int8_t>(0, 0, 0, 0, -100);
    for (int sign : {1, 0}) {
        RawPd c(PD_MAX);
        c.window(g, kIn, kOut, INT8);
        c.set(POOL_OUTPUT_PREC, INT16);
        c.set(POOL_INPUT_SIGN, sign);
        c.set(POOL_PAD_INS_IS_CONST, 1);
        c.set(POOL_PAD_INS_ADDR, 0x80);
        run_raw(c);
        // Signed: max(-100, -128) = -100. Unsigned: max(156, 128) = 156.
        EXPECT_EQ(out.get<int16_t>(0, 0, 0, 0), sign ? -100 : 156);
    }
}

// ---------------------------------------------------------------------------
// Whole commands against plain loops.

// Two batch items of three channels: six images, the pad/insert pair of
// channel c serving both items; an insert column, stride and dilation.
TEST_F(PoolModel, SixImagesShareTheirChannelsPads) {
    Geometry g;
    g.n = 2, g.ic = 3, g.ih = 4, g.iw = 5, g.kh = 3, g.kw = 2;
    g.sh = 2, g.ins_w = 1, g.dw = 2, g.pt = 1, g.pb = 2, g.pl = 1, g.pr = 1;
    const int oh = g.oh(), ow = g.ow();
    Tensor in{kIn, g.n, g.ic, g.ih, g.iw, 1}, out{kOut, g.n, g.ic, oh, ow, 2};
    const Tensor pi = compact_tensor(kPad, g.ic, 1, 2, 1);
    std::vector<int8_t> x(g.n * g.ic * g.ih * g.iw);
    for (size_t i = 0; i < x.size(); i++) {
        x[i] = (int8_t)rng()();
        in.set<int8_t>((int)i / (g.ic * g.ih * g.iw), (int)i / (g.ih * g.iw) % g.ic,
                       (int)i / g.iw % g.ih, (int)i % g.iw, x[i]);
    }
    const int8_t pad[3] = {-7, 90, -128}, ins[3] = {5, -60, 127};
    for (int c = 0; c < 3; c++) {
        pi.set<int8_t>(0, c, 0, 0, pad[c]);
        pi.set<int8_t>(0, c, 0, 1, ins[c]);
    }
    for (int eu : {PD_AVG, PD_MAX}) {
        RawPd cmd(eu);
        cmd.window(g, kIn, kOut, INT8);
        cmd.set(POOL_OUTPUT_PREC, INT16);
        cmd.set(POOL_INPUT_SIGN, 1);
        cmd.set(POOL_PAD_INS_ADDR, kPad);
        cmd.set(POOL_KERNEL_CONST_VAL, 0x103);  // the low byte: 3
        cmd.set(POOL_RSHIFT_NUM, 2);
        run_raw(cmd);
        for (int b = 0; b < g.n; b++)
            for (int c = 0; c < g.ic; c++)
                for (int y = 0; y < oh; y++)
                    for (int s = 0; s < ow; s++) {
                        int sum = 0, mx = INT32_MIN;
                        for (int ky = 0; ky < g.kh; ky++)
                            for (int kx = 0; kx < g.kw; kx++) {
                                const int v =
                                    value_under_tap(g, x.data(), &pad[0], &ins[0], b, c, y, s, ky, kx);
                                sum += v * 3;
                                mx = std::max(mx, v);
                            }
                        // Halves up: floor((sum + 2) / 4).
                        const int want = eu == PD_AVG ? (int)std::floor((sum + 2) / 4.0) : mx;
                        ASSERT_EQ(out.get<int16_t>(b, c, y, s), want)
                            << eu << " " << b << " " << c << " " << y << " " << s;
                    }
    }
}

TEST_F(PoolModel, MaskedOffLaneKeepsItsContents) {
    Geometry g;
    g.ic = 5;
    Tensor in{kIn, 1, 5, 1, 1, 1}, out{kOut, 1, 5, 1, 1, 1};
    for (int c = 0; c < 5; c++) {
        in.set<int8_t>(0, c, 0, 0, (int8_t)(c + 10));
        out.set<uint8_t>(0, c, 0, 0, 0x5a);
    }
    RawPd cmd(PD_MAX);
    cmd.window(g, kIn, kOut, INT8);
    cmd.set(BD_LANE_MASK, ~(1ull << 3));
    run_raw(cmd);
    for (int c = 0; c < 5; c++) EXPECT_EQ(out.get<uint8_t>(0, c, 0, 0), c == 3 ? 0x5a : c + 10) << c;
}

// A plane of 200 x 300 with a 2 x 2 window: several blocks of rows, long
// rows, unsigned average and signed max.
TEST_F(PoolModel, LargePlaneMatchesThePlainLoop) {
    Geometry g;
    g.ih = 200, g.iw = 300, g.kh = 2, g.kw = 2;
    const int oh = g.oh(), ow = g.ow();
    Tensor in{kIn, 1, 1, g.ih, g.iw, 1}, out{0x10000, 1, 1, oh, ow, 2};
    std::vector<uint8_t> x(g.ih * g.iw);
    for (size_t i = 0; i < x.size(); i++) {
        x[i] = (uint8_t)rng()();
        in.set<uint8_t>(0, 0, (int)i / g.iw, (int)i % g.iw, x[i]);
    }
    for (int eu : {PD_AVG, PD_MAX}) {
        RawPd cmd(eu);
        cmd.window(g, kIn, 0x10000, INT8);
        cmd.set(POOL_OUTPUT_PREC, INT16);
        cmd.set(POOL_INPUT_SIGN, eu == PD_MAX);
        cmd.set(POOL_KERNEL_CONST_VAL, 200);
        cmd.set(POOL_RSHIFT_NUM, 1);
        run_raw(cmd);
        for (int y = 0; y < oh; y++)
            for (int s = 0; s < ow; s++) {
                const uint8_t v[4] = {x[y * g.iw + s], x[y * g.iw + s + 1], x[(y + 1) * g.iw + s],
                                      x[(y + 1) * g.iw + s + 1]};
                int want;
                if (eu == PD_AVG) {
                    want = std::min(((v[0] + v[1] + v[2] + v[3]) * 200 + 1) / 2, 65535);
                } else {
                    want = -128;
                    for (uint8_t b : v) want = std::max(want, (int)(int8_t)b);
                }
                ASSERT_EQ(out.get<int16_t>(0, 0, y, s), (int16_t)want) << eu << " " << y << "," << s;
            }
    }
}

// The 3 x 3 FP32 max pooling of 64 channels of 64 x 64, one lane each.
TEST_F(PoolModel, Fp32MaxOverSixtyFourChannels) {
    Geometry g;
    g.ic = 64, g.ih = 64, g.iw = 64, g.kh = 3, g.kw = 3, g.pt = g.pb = g.pl = g.pr = 1;
    Tensor in{kIn, 1, 64, 64, 64, 4}, out{0x20000, 1, 64, 64, 64, 4};
    std::vector<float> x(64 * 64 * 64);
    for (size_t i = 0; i < x.size(); i++) {
        x[i] = rand_float(-8, 8);
        in.set<float>(0, (int)i / 4096, (int)i / 64 % 64, (int)i % 64, x[i]);
    }
    RawPd cmd(PD_MAX);
    cmd.window(g, kIn, 0x20000, FP32);
    cmd.set(POOL_PAD_INS_IS_CONST, 1);
    cmd.set(POOL_PAD_INS_ADDR, fbits(-1e30f));
    run_raw(cmd);
    for (int c = 0; c < 64; c++)
        for (int y = 0; y < 64; y++)
            for (int s = 0; s < 64; s++) {
                float m = -3.4028235e38f;
                for (int ky = -1; ky <= 1; ky++)
                    for (int kx = -1; kx <= 1; kx++) {
                        const int r = y + ky, q = s + kx;
                        const float v = r < 0 || r >= 64 || q < 0 || q >= 64 ? -1e30f : x[(c * 64 + r) * 64 + q];
                        if (!(m > v)) m = v;
                    }
                ASSERT_EQ(fbits(out.get<float>(0, c, y, s)), fbits(m)) << c << " " << y << "," << s;
            }
}

// Float pooling: the two parity sums of the average and the max, every pad
// mode, per channel pad/insert pairs.
struct FloatCase {
    int prec, mode;
};

TEST_F(PoolModel, FloatPoolingMatchesThePlainLoop) {
    const FloatCase cases[] = {{FP32, 0}, {FP32, 1}, {FP32, 3}, {FP16, 0}, {FP16, 2}, {BFP16, 0}, {BFP16, 1}};
    for (const FloatCase &fc : cases) {
        Geometry g;
        g.n = 2, g.ic = 3, g.ih = 5, g.iw = 6, g.kh = 3, g.kw = 3, g.mode = fc.mode;
        g.sh = 1, g.sw = 2, g.pt = 1, g.pb = 1, g.pl = 2, g.pr = 1, g.ins_h = fc.mode == 0 ? 1 : 0;
        const int oh = g.oh(), ow = g.ow(), es = fc.prec == FP32 ? 4 : 2;
        const bool f32 = fc.prec == FP32, h16 = fc.prec == FP16;
        // Values as floats exactly representable in the format.
        auto fmt = [&](float f) { return f32 ? f : h16 ? f16_to(f16_of(f)) : bf_to(bf_round(f)); };
        // The arithmetic of the format: fp32, or the result rounded back.
        auto rnd = [&](float f) { return fmt(f); };
        auto put = [&](const Tensor &t, int b, int c, int y, int s, float v) {
            if (f32) t.set<float>(b, c, y, s, v);
            else t.set<uint16_t>(b, c, y, s, h16 ? f16_of(v) : bf_round(v));
        };
        auto bits = [&](float v) -> uint32_t { return f32 ? fbits(v) : h16 ? f16_of(v) : bf_round(v); };
        Tensor in{kIn, g.n, g.ic, g.ih, g.iw, es}, out{kOut, g.n, g.ic, oh, ow, es};
        const Tensor pi = compact_tensor(kPad, g.ic, 1, 2, es);
        std::vector<float> x(g.n * g.ic * g.ih * g.iw), pad(3), ins(3);
        for (size_t i = 0; i < x.size(); i++) {
            x[i] = fmt(rand_float(-4, 4));
            put(in, (int)i / (g.ic * g.ih * g.iw), (int)i / (g.ih * g.iw) % g.ic,
                (int)i / g.iw % g.ih, (int)i % g.iw, x[i]);
        }
        for (int c = 0; c < 3; c++) {
            pad[c] = fmt(rand_float(-2, 2)), ins[c] = fmt(rand_float(-2, 2));
            put(pi, 0, c, 0, 0, pad[c]);
            put(pi, 0, c, 0, 1, ins[c]);
        }
        const float scale = fmt(rand_float(-3, 0));
        const uint32_t scale_bits = bits(scale);
        for (int eu : {PD_AVG, PD_MAX}) {
            RawPd cmd(eu);
            cmd.window(g, kIn, kOut, fc.prec);
            cmd.set(POOL_PAD_INS_ADDR, kPad);
            cmd.set(POOL_KERNEL_CONST_VAL, scale_bits);
            run_raw(cmd);
            for (int b = 0; b < g.n; b++)
                for (int c = 0; c < g.ic; c++)
                    for (int y = 0; y < oh; y++)
                        for (int s = 0; s < ow; s++) {
                            float even = -0.0f, odd = -0.0f;
                            float mx = f32 ? -3.4028235e38f : h16 ? -65504.0f : bf_to(0xff7f);
                            int k = 0;
                            for (int ky = 0; ky < g.kh; ky++)
                                for (int kx = 0; kx < g.kw; kx++, k++) {
                                    const float v =
                                        value_under_tap(g, x.data(), &pad[0], &ins[0], b, c, y, s, ky, kx);
                                    float &acc = k % 2 ? odd : even;
                                    acc = rnd(acc + rnd(v * scale));
                                    if (!(mx > v)) mx = v;
                                }
                            const float want = eu == PD_AVG ? rnd(odd + even) : mx;
                            const uint32_t got = f32 ? fbits(out.get<float>(b, c, y, s)) : out.get<uint16_t>(b, c, y, s);
                            ASSERT_EQ(got, bits(want)) << fc.prec << " mode " << fc.mode << " eu " << eu << " at "
                                                       << b << c << y << s;
                        }
        }
    }
}

// A denormal as a comparison reads it with denormals read as zero: the zero
// of its sign. Written on the bits, so that the reference does not depend
// on the mode of the thread that runs it.
float denormal_as_zero(float v) {
    const uint32_t u = fbits(v);
    return (u & 0x7f800000u) == 0 ? bitsf(u & 0x80000000u) : v;
}

// One tap of the maximum: the running value stays if it is greater than the
// tap (both compared with denormals read as zero), otherwise the tap's own
// bits replace it, a denormal's included; a NaN on either side lets the tap
// in.
float max_tap(float running, float tap) {
    return denormal_as_zero(running) > denormal_as_zero(tap) ? running : tap;
}

// Whole-row reductions (one output per row, windows that are contiguous runs
// one step apart across rows and images: the rows of a normalisation or a
// reduction): every image and row at once. Random values mixed with NaNs,
// infinities, denormals and the largest finite values; the plain loop runs
// with denormals read and written as zero, as the engine threads compute,
// and the maximum compares each tap as that mode reads it and keeps the
// chosen tap's bits.
TEST_F(PoolModel, WholeRowReductionsMatchThePlainLoop) {
    struct RowCase {
        int n, c, h, w, kh, kw, sh;
        uint32_t in;  // input address: lane << 18 | offset
    } cases[] = {
        {1, 70, 37, 1, 37, 1, 1, kIn},              // rows down H, more channels than lanes
        {2, 5, 16, 21, 1, 21, 1, kIn},              // one output per row of W
        {3, 4, 6, 5, 6, 5, 1, kIn},                 // whole images
        {1, 9, 8, 4, 2, 4, 2, kIn},                 // two rows per window, rows two apart
        {2, 66, 3, 24, 1, 24, 1, (61u << 18) | 0x40},  // from lane 61, over the last lane
        {1, 3, 7, 4, 3, 4, 1, kIn},                 // overlapping windows
    };
    const uint32_t edges[] = {0x7fc00000u, 0xffc00001u, 0x7f800000u, 0xff800000u, 0x00000001u,
                              0x807fffffu, 0x7f7fffffu, 0xff7fffffu, 0x80000000u};
    for (const RowCase &rc : cases) {
        Geometry g;
        g.n = rc.n, g.ic = rc.c, g.ih = rc.h, g.iw = rc.w, g.kh = rc.kh, g.kw = rc.kw, g.sh = rc.sh;
        const int oh = g.oh();
        ASSERT_EQ(g.ow(), 1);
        Tensor in{rc.in, g.n, g.ic, g.ih, g.iw, 4}, out{0x30000, g.n, g.ic, oh, 1, 4};
        std::vector<float> x((size_t)g.n * g.ic * g.ih * g.iw);
        for (size_t i = 0; i < x.size(); i++) {
            const uint32_t u = (uint32_t)rng()();
            x[i] = u % 11 == 0 ? bitsf(edges[(u >> 8) % 9]) : rand_float(-6, 6);
            in.set<float>((int)i / (g.ic * g.ih * g.iw), (int)i / (g.ih * g.iw) % g.ic,
                          (int)i / g.iw % g.ih, (int)i % g.iw, x[i]);
        }
        for (const float scale : {1.0f / 37.0f, 1.0f}) {
            for (int eu : {PD_AVG, PD_MAX}) {
                RawPd cmd(eu);
                cmd.window(g, rc.in, 0x30000, FP32);
                cmd.set(POOL_KERNEL_CONST_VAL, fbits(scale));
                run_raw(cmd);
                const unsigned saved = _mm_getcsr();
                _mm_setcsr(saved | 0x8040);
                for (int b = 0; b < g.n; b++)
                    for (int c = 0; c < g.ic; c++)
                        for (int y = 0; y < oh; y++) {
                            float even = -0.0f, odd = -0.0f, mx = -3.4028235e38f;
                            int k = 0;
                            for (int ky = 0; ky < g.kh; ky++)
                                for (int kx = 0; kx < g.kw; kx++, k++) {
                                    const float v =
                                        x[(((size_t)b * g.ic + c) * g.ih + y * g.sh + ky) * g.iw + kx];
                                    float &acc = k % 2 ? odd : even;
                                    acc = acc + v * scale;
                                    mx = max_tap(mx, v);
                                }
                            const float want = eu == PD_AVG ? odd + even : mx;
                            const float got = out.get<float>(b, c, y, 0);
                            if (std::isnan(want))
                                ASSERT_TRUE(std::isnan(got)) << eu << " at " << b << "," << c << "," << y;
                            else
                                ASSERT_EQ(fbits(got), fbits(want)) << eu << " at " << b << "," << c << "," << y;
                        }
                _mm_setcsr(saved);
            }
        }
    }
}

// One row of w words per channel, many channels to a lane, one result per
// channel (the sums of a descriptor search): a window of the whole row,
// results a channel group apart in each lane. Windows of one word and of
// several, one channel, a start lane other than 0, lanes masked off (their
// results keep what was there), a batch of two, results on the inputs
// themselves and on the inputs of the next channel group (every result then
// comes from the inputs as they were). Random values mixed with NaNs,
// infinities, denormals, -0 and the largest finite values; the plain loop
// runs as the engine threads compute (denormals read and written as zero).
TEST_F(PoolModel, OneRowPerChannelMatchesThePlainLoop) {
    struct RowCase {
        int n, c, w;
        uint32_t in, out;
        uint64_t mask;
    } cases[] = {
        {1, 1, 1, kIn, 0x30000, ~0ull},                       // one element
        {1, 1300, 1, kIn, 0x30000, ~0ull},                    // one word, 21 channel groups
        {1, 200, 8, kIn, 0x30000, ~0ull},                     // eight words
        {1, 130, 3, kIn, 0x30000, 0x00f000000000ff0full},     // three words, lanes masked off
        {2, 70, 9, (61u << 18) | 0x40, 0x30000, ~0ull},       // from lane 61, two batches
        {1, 129, 17, kIn, 0x30000, ~0ull},                    // two lines a channel
        {1, 150, 16, kIn, 0x30000, 0},                        // every lane masked off
        {1, 300, 1, kIn, kIn, ~0ull},                         // results on the inputs
        {1, 1300, 4, kIn, kIn + 0x40, 0xfffffffffffffffeull},  // on the next group's inputs
    };
    const uint32_t edges[] = {0x7fc00000u, 0xffc00001u, 0x7f800000u, 0xff800000u, 0x00000001u,
                              0x807fffffu, 0x7f7fffffu, 0xff7fffffu, 0x80000000u};
    constexpr uint32_t kKept = 0x5a5a5a5au;
    for (const RowCase &rc : cases) {
        Geometry g;
        g.n = rc.n, g.ic = rc.c, g.ih = 1, g.iw = rc.w, g.kh = 1, g.kw = rc.w;
        Tensor in{rc.in, g.n, g.ic, 1, g.iw, 4}, out{rc.out, g.n, g.ic, 1, 1, 4};
        for (const float scale : {1.0f, 1.0f / 3.0f}) {
            for (int eu : {PD_AVG, PD_MAX}) {
                // Results first, so that inputs they share bytes with are the
                // inputs' own.
                for (int b = 0; b < g.n; b++)
                    for (int c = 0; c < g.ic; c++) out.set<uint32_t>(b, c, 0, 0, kKept);
                std::vector<float> x((size_t)g.n * g.ic * g.iw);
                for (size_t i = 0; i < x.size(); i++) {
                    const uint32_t u = (uint32_t)rng()();
                    x[i] = u % 7 == 0 ? bitsf(edges[(u >> 8) % 9]) : rand_float(-6, 6);
                    in.set<float>((int)(i / ((size_t)g.ic * g.iw)), (int)(i / g.iw % g.ic), 0,
                                  (int)(i % g.iw), x[i]);
                }
                // What each result's place holds before the command.
                std::vector<uint32_t> before((size_t)g.n * g.ic);
                for (int b = 0; b < g.n; b++)
                    for (int c = 0; c < g.ic; c++)
                        before[(size_t)b * g.ic + c] = out.get<uint32_t>(b, c, 0, 0);
                RawPd cmd(eu);
                cmd.window(g, rc.in, rc.out, FP32);
                cmd.set(POOL_KERNEL_CONST_VAL, fbits(scale));
                cmd.set(BD_LANE_MASK, rc.mask);
                run_raw(cmd);
                const unsigned saved = _mm_getcsr();
                _mm_setcsr(saved | 0x8040);
                for (int b = 0; b < g.n; b++)
                    for (int c = 0; c < g.ic; c++) {
                        const int lane = (int)(((rc.out >> 18) + c) % 64);
                        const uint32_t got = out.get<uint32_t>(b, c, 0, 0);
                        const std::string where = std::to_string(rc.c) + "x" +
                                                  std::to_string(rc.w) + " eu " +
                                                  std::to_string(eu) + " at " +
                                                  std::to_string(b) + "," + std::to_string(c);
                        if (!((rc.mask >> lane) & 1)) {
                            ASSERT_EQ(got, before[(size_t)b * g.ic + c]) << where;
                            continue;
                        }
                        float even = -0.0f, odd = -0.0f, mx = -3.4028235e38f;
                        for (int k = 0; k < g.iw; k++) {
                            const float v = x[((size_t)b * g.ic + c) * g.iw + k];
                            float &acc = k % 2 ? odd : even;
                            acc = acc + v * scale;
                            mx = max_tap(mx, v);
                        }
                        const float want = eu == PD_AVG ? odd + even : mx;
                        if (std::isnan(want))
                            ASSERT_TRUE(std::isnan(bitsf(got))) << where;
                        else
                            ASSERT_EQ(got, fbits(want)) << where;
                    }
                _mm_setcsr(saved);
            }
        }
    }
}

// Unpadded FP32 windows of several outputs per row over more channels than
// lanes, images of several batches and a start lane other than 0: every
// image read in place in its lane, its results at their own place. Random
// values mixed with NaNs, infinities, denormals and the largest finite
// values; the plain loop runs as the engine threads compute (denormals read
// and written as zero).
TEST_F(PoolModel, UnpaddedPlanesOfManyChannelsMatchThePlainLoop) {
    struct PlaneCase {
        int n, c, h, w, kh, kw;
        uint32_t in;  // input address: lane << 18 | offset
    } cases[] = {
        {2, 150, 16, 16, 16, 1, kIn},             // sums down the columns of 16 x 16 images
        {1, 200, 4, 24, 2, 3, kIn},               // windows of two rows and three columns
        {2, 70, 6, 8, 3, 1, (61u << 18) | 0x40},  // from lane 61, over the last lane
        {1, 130, 5, 9, 2, 2, kIn},                // rows of eight outputs
    };
    // Every edge value for both reductions: a denormal tap's maximum is the
    // same whatever the output's place in its row (the vector groups, the
    // last group of a row and the plain loops all keep its bits).
    const uint32_t edges[] = {0x7fc00000u, 0xffc00001u, 0x7f800000u, 0xff800000u, 0x7f7fffffu,
                              0xff7fffffu, 0x80000000u, 0x00000001u, 0x807fffffu};
    for (const PlaneCase &pc : cases) {
        SCOPED_TRACE(testing::Message() << "case " << &pc - cases);
        Geometry g;
        g.n = pc.n, g.ic = pc.c, g.ih = pc.h, g.iw = pc.w, g.kh = pc.kh, g.kw = pc.kw;
        const int oh = g.oh(), ow = g.ow();
        Tensor in{pc.in, g.n, g.ic, g.ih, g.iw, 4}, out{0x30000, g.n, g.ic, oh, ow, 4};
        const float scale = 1.0f / 3.0f;
        for (int eu : {PD_AVG, PD_MAX}) {
            std::vector<float> x((size_t)g.n * g.ic * g.ih * g.iw);
            for (size_t i = 0; i < x.size(); i++) {
                const uint32_t u = (uint32_t)rng()();
                x[i] = u % 13 == 0 ? bitsf(edges[(u >> 8) % 9]) : rand_float(-6, 6);
                in.set<float>((int)i / (g.ic * g.ih * g.iw), (int)i / (g.ih * g.iw) % g.ic,
                              (int)i / g.iw % g.ih, (int)i % g.iw, x[i]);
            }
            RawPd cmd(eu);
            cmd.window(g, pc.in, 0x30000, FP32);
            cmd.set(POOL_KERNEL_CONST_VAL, fbits(scale));
            run_raw(cmd);
            const unsigned saved = _mm_getcsr();
            _mm_setcsr(saved | 0x8040);
            for (int b = 0; b < g.n; b++)
                for (int c = 0; c < g.ic; c++)
                    for (int y = 0; y < oh; y++)
                        for (int s = 0; s < ow; s++) {
                            float even = -0.0f, odd = -0.0f, mx = -3.4028235e38f;
                            int k = 0;
                            for (int ky = 0; ky < g.kh; ky++)
                                for (int kx = 0; kx < g.kw; kx++, k++) {
                                    const float v =
                                        x[(((size_t)b * g.ic + c) * g.ih + y + ky) * g.iw + s + kx];
                                    float &acc = k % 2 ? odd : even;
                                    acc = acc + v * scale;
                                    mx = max_tap(mx, v);
                                }
                            const float want = eu == PD_AVG ? odd + even : mx;
                            const float got = out.get<float>(b, c, y, s);
                            if (std::isnan(want))
                                ASSERT_TRUE(std::isnan(got)) << eu << " at " << b << "," << c << "," << y << "," << s;
                            else
                                ASSERT_EQ(fbits(got), fbits(want))
                                    << eu << " at " << b << "," << c << "," << y << "," << s;
                        }
            _mm_setcsr(saved);
        }
    }
}

// The 16-bit formats on the whole-row road: every product and sum rounded
// to the format.
TEST_F(PoolModel, SixteenBitWholeRowsMatchThePlainLoop) {
    for (const int prec : {FP16, BFP16}) {
        Geometry g;
        g.n = 2, g.ic = 67, g.ih = 3, g.iw = 19, g.kh = 1, g.kw = 19;
        const bool h16 = prec == FP16;
        auto fmt = [&](float f) { return h16 ? f16_to(f16_of(f)) : bf_to(bf_round(f)); };
        auto bits = [&](float v) -> uint16_t { return h16 ? f16_of(v) : bf_round(v); };
        Tensor in{kIn, g.n, g.ic, g.ih, g.iw, 2}, out{0x30000, g.n, g.ic, g.ih, 1, 2};
        std::vector<float> x((size_t)g.n * g.ic * g.ih * g.iw);
        for (size_t i = 0; i < x.size(); i++) {
            x[i] = fmt(rand_float(-4, 4));
            in.set<uint16_t>((int)i / (g.ic * g.ih * g.iw), (int)i / (g.ih * g.iw) % g.ic,
                             (int)i / g.iw % g.ih, (int)i % g.iw, bits(x[i]));
        }
        const float scale = fmt(1.0f / 19.0f);
        for (int eu : {PD_AVG, PD_MAX}) {
            RawPd cmd(eu);
            cmd.window(g, kIn, 0x30000, prec);
            cmd.set(POOL_KERNEL_CONST_VAL, bits(scale));
            run_raw(cmd);
            for (int b = 0; b < g.n; b++)
                for (int c = 0; c < g.ic; c++)
                    for (int y = 0; y < g.ih; y++) {
                        float even = -0.0f, odd = -0.0f, mx = h16 ? -65504.0f : bf_to(0xff7f);
                        for (int k = 0; k < g.kw; k++) {
                            const float v = x[(((size_t)b * g.ic + c) * g.ih + y) * g.iw + k];
                            float &acc = k % 2 ? odd : even;
                            acc = fmt(acc + fmt(v * scale));
                            if (!(mx > v)) mx = v;
                        }
                        const float want = eu == PD_AVG ? fmt(odd + even) : mx;
                        ASSERT_EQ(out.get<uint16_t>(b, c, y, 0), bits(want))
                            << prec << " eu " << eu << " at " << b << "," << c << "," << y;
                    }
        }
    }
}

// ---------------------------------------------------------------------------
// Refusals: before any buffer, unconditional form, exit -1.

TEST_F(PoolModel, RefusedCommands) {
    struct Case {
        const char *name;
        std::function<void(RawPd &)> edit;
        const char *func;
        const char *expr;
    } cases[] = {
        {"zero stride", [](RawPd &c) { c.set(POOL_STRIDE_H, 0); }, "atomic_pooling_binary8",
         "param.stride_h > 0 && param.stride_w > 0"},
        {"output width one more", [](RawPd &c) { c.set(POOL_OUTPUT_W, 3); }, "atomic_pooling_binary8",
         "param.output_h == output_h && param.output_w == output_w"},
        {"reflect pad of the image height", [](RawPd &c) {
             c.set(POOL_PAD_H_T, 3), c.set(POOL_OUTPUT_H, 5), c.set(POOL_PAD_MODE, PAD_REFLECT);
         },
         "atomic_pooling_binary8", "taps_inside(param.pad_mode, ih_ins, r_first, r_last)"},
        {"circular window past the image", [](RawPd &c) {
             c.set(POOL_KW, 3), c.set(POOL_STRIDE_W, 3), c.set(POOL_INPUT_W, 1);
             c.set(POOL_OUTPUT_W, 1), c.set(POOL_PAD_MODE, PAD_CIRCULAR);
         },
         "atomic_pooling_binary8", "taps_inside(param.pad_mode, iw_ins, s_first, s_last)"},
        {"fp16 into fp32", [](RawPd &c) {
             c.set(POOL_INPUT_PREC, FP16), c.set(POOL_OUTPUT_PREC, FP32);
         },
         "atomic_pooling_binary16", "param.output_prec == param.input_prec"},
        {"fp32 into bf16", [](RawPd &c) {
             c.set(POOL_INPUT_PREC, FP32), c.set(POOL_OUTPUT_PREC, BFP16);
         },
         "atomic_pooling_binary32", "param.output_prec == param.input_prec"},
        {"input over a lane", [](RawPd &c) {
             c.set(POOL_INPUT_N, 2), c.set(POOL_INPUT_H, 512), c.set(POOL_INPUT_W, 257);
             c.set(POOL_OUTPUT_H, 511), c.set(POOL_OUTPUT_W, 256);
         },
         "atomic_pooling_binary8", "input_lane_bytes <= 0x40000"},
        {"result over a lane", [](RawPd &c) {
             c.set(POOL_INPUT_H, 256), c.set(POOL_INPUT_W, 257), c.set(POOL_KH, 1), c.set(POOL_KW, 1);
             c.set(POOL_OUTPUT_H, 256), c.set(POOL_OUTPUT_W, 257), c.set(POOL_OUTPUT_PREC, INT32);
         },
         "atomic_pooling_binary8", "output_lane_bytes <= 0x40000"},
        {"input precision INT32", [](RawPd &c) { c.set(POOL_INPUT_PREC, INT32); }, "atomic_pooling", "0"},
    };
    for (const Case &k : cases) {
        Geometry g;
        g.ih = 3, g.iw = 3, g.kh = 2, g.kw = 2;
        RawPd c(PD_MAX);
        c.window(g, kIn, kOut, INT8);
        k.edit(c);
        EXPECT_EXIT(QK_DEATH(run_raw(c)), ::testing::ExitedWithCode(255),
                    qk_test::assert_re(kModel, k.func, "[0-9]+", k.expr, "none."))
            << k.name;
    }
}

TEST_F(PoolModel, RefusalsOfTheReaderTheCoreAndTheViews) {
    Geometry g;
    RawPd depthwise(PD_DEPTHWISE);
    depthwise.window(g, kIn, kOut, INT8);
    EXPECT_EXIT(QK_DEATH(atomic_pooling(0, depthwise.w)), ::testing::ExitedWithCode(255),
                qk_test::assert_re(kModel, "read_pool_reg", "[0-9]+",
                                   "eu_type == PD_AVG || eu_type == PD_MAX", "none."));
    RawPd fp16_out(PD_AVG);
    fp16_out.window(g, kIn, kOut, INT8);
    fp16_out.set(POOL_OUTPUT_PREC, FP16);
    EXPECT_EXIT(QK_DEATH(run_raw(fp16_out)), ::testing::ExitedWithCode(255),
                qk_test::assert_re("qet9k/cmodel/src/atomic_pooling_depthwise_core",
                                   "pooling_core_quant", "[0-9]+", "0", "none."));
    RawPd past(PD_MAX);
    g.iw = 64;
    past.window(g, kIn, 0x3ffe0, INT8);
    EXPECT_EXIT(QK_DEATH(run_raw(past)), ::testing::ExitedWithCode(255),
                qk_test::assert_re("qet9k/cmodel/src/cmodel_common", "scatter_data", "[0-9]+",
                                   "src_offset < (1<<18)", "none."));
}

// ---------------------------------------------------------------------------
// Instruction dump files.

TEST_F(PoolModel, DumpFilesWhenTheSwitchWasSetAtNodeStart) {
    Geometry g;
    g.iw = 4, g.kw = 2, g.sw = 2;
    Tensor in{kIn, 1, 1, 1, 4, 1};
    const int8_t x[4] = {-1, 2, -3, 4};
    for (int i = 0; i < 4; i++) in.set<int8_t>(0, 0, 0, i, x[i]);
    auto pool = [&] {
        RawPd c(PD_MAX);
        c.window(g, kIn, kOut, INT8);
        c.set(POOL_INPUT_SIGN, 1);
        run_raw(c);
    };
    auto remove_dumps = [] {
        for (int id = 1; id <= 3; id++)
            for (const char *end : {"_POOL8_i", "_POOL8_o"})
                unlink(("BD_" + std::to_string(id) + end).c_str());
    };
    remove_dumps();
    unsetenv("QECOMPILER_SAVE_ATOMIC_IO");
    qk::conv_pool_io_dump_node_start(0);
    setenv("QECOMPILER_SAVE_ATOMIC_IO", "1", 1);
    pool();
    EXPECT_NE(access("BD_1_POOL8_i", F_OK), 0);
    // Read at node start: the command with id 3 writes its input and result.
    tpu_initialize();
    qk::conv_pool_io_dump_node_start(0);
    unsetenv("QECOMPILER_SAVE_ATOMIC_IO");
    for (int i = 0; i < 3; i++) pool();
    qk::conv_pool_io_dump_node_start(0);
    EXPECT_EQ(lines_of("BD_3_POOL8_i"), (std::vector<std::string>{"-1", "2", "-3", "4"}));
    EXPECT_EQ(lines_of("BD_3_POOL8_o"), (std::vector<std::string>{"2", "4"}));
    remove_dumps();
    // FP32 and 16-bit commands name their files by their width.
    setenv("QECOMPILER_SAVE_ATOMIC_IO", "1", 1);
    tpu_initialize();
    qk::conv_pool_io_dump_node_start(0);
    unsetenv("QECOMPILER_SAVE_ATOMIC_IO");
    Tensor in32{kIn, 1, 1, 1, 2, 4};
    in32.set<float>(0, 0, 0, 0, -1.5f);
    in32.set<float>(0, 0, 0, 1, 2.5f);
    g.iw = 2, g.sw = 1;
    RawPd f32(PD_MAX);
    f32.window(g, kIn, kOut, FP32);
    run_raw(f32);
    RawPd f16(PD_MAX);
    f16.window(g, kIn, kOut, FP16);
    run_raw(f16);
    qk::conv_pool_io_dump_node_start(0);
    EXPECT_EQ(lines_of("BD_1_POOL32_i"), (std::vector<std::string>{"-1.500000", "2.500000"}));
    EXPECT_EQ(lines_of("BD_1_POOL32_o"), (std::vector<std::string>{"2.500000"}));
    EXPECT_EQ(lines_of("BD_2_POOL16_i").size(), 2u);
    EXPECT_EQ(lines_of("BD_2_POOL16_o").size(), 1u);
    for (const char *f : {"BD_1_POOL32_i", "BD_1_POOL32_o", "BD_2_POOL16_i", "BD_2_POOL16_o"}) unlink(f);
}

}  // namespace

}  // namespace qet9k_cmodel_atomic_pooling_test
