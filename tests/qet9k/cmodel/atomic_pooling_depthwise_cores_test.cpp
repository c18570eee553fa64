// The pooling and depthwise cores, called directly on a thread that computes
// with flush-to-zero and denormals-are-zero, as the engine threads do.
// References are written out by hand or as plain loops in the cores' orders.
#include <gtest/gtest.h>
#include <xmmintrin.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "atomic_pooling_depthwise_core.h"
#include "base_def.h"
#include "common/death_helpers.h"
#include "qet9k/cmodel/conv_test_util.h"
#include "qet9k/cmodel/model_test_util.h"

namespace qet9k_cmodel_atomic_pooling_depthwise_cores_test {

namespace {

using namespace qk::model;
using namespace conv_test;

constexpr const char *kCore = "qet9k/cmodel/src/atomic_pooling_depthwise_core";

using PdCores = model_test::EngineFpModeTest;

DataUnion du(uint32_t bits) {
    DataUnion d;
    d.u32 = bits;
    return d;
}

// One window of n values, one result.
uint32_t pool_f32(const std::vector<float> &win, float scale, bool average) {
    float out = 0;
    pooling_core_float(win.data(), &out, du(fbits(scale)), 1, 1, 1, (int)win.size(), FP32, average);
    return fbits(out);
}

uint16_t pool_16(const std::vector<uint16_t> &win, uint16_t scale, int prec, bool average) {
    uint16_t out = 0;
    pooling_core_float(win.data(), &out, du(scale), 1, 1, 1, (int)win.size(), prec, average);
    return out;
}

// ---------------------------------------------------------------------------
// Float pooling.

TEST_F(PdCores, Fp32AverageSumsEvenAndOddPositionsApart) {
    // Even 1e8 + -1e8 = 0, odd 1 + 1 = 2; one running sum would give 1.
    EXPECT_EQ(bitsf(pool_f32({1e8f, 1.0f, -1e8f, 1.0f}, 1.0f, true)), 2.0f);
    // Both sums start at -0: a window of -0 values stays -0.
    EXPECT_EQ(pool_f32({-0.0f, -0.0f, -0.0f}, 1.0f, true), 0x80000000u);
    // Products rounded to fp32 before the sum: 3 x (1/3) is 1.0f.
    EXPECT_EQ(bitsf(pool_f32({3.0f}, 1.0f / 3.0f, true)), 3.0f * (1.0f / 3.0f));
}

TEST_F(PdCores, Fp32MaxFollowsTheNanReplacementRule) {
    const float nan = std::nanf("");
    struct Case {
        std::vector<float> win;
        uint32_t want;
    } cases[] = {
        {{nan, 3.0f, 2.0f}, fbits(3.0f)},
        {{2.0f, -7.0f}, fbits(2.0f)},
        {{-INFINITY}, 0xff7fffffu},  // below the start
        {{-3.0e38f, -INFINITY, -3.0e38f}, fbits(-3.0e38f)},
    };
    for (const Case &c : cases) EXPECT_EQ(pool_f32(c.win, 1.0f, false), c.want);
    EXPECT_TRUE(std::isnan(bitsf(pool_f32({3.0f, nan}, 1.0f, false))));
    // An empty window keeps the start, the most negative finite value.
    float out = 0;
    pooling_core_float(nullptr, &out, du(0), 1, 1, 0, 0, FP32, 0);
    EXPECT_EQ(fbits(out), 0xff7fffffu);
}

TEST_F(PdCores, Fp16AverageRoundsEveryProductFirst) {
    const uint16_t tenth = f16_of(0.1f), quarter = f16_of(0.25f);
    // The plain loop: each product rounded to fp16, each sum too.
    const uint16_t p = f16_of(f16_to(tenth) * f16_to(quarter));
    const uint16_t even = f16_of(f16_to(f16_of(-0.0f + f16_to(p))) + f16_to(p));
    const uint16_t odd = f16_of(f16_to(f16_of(-0.0f + f16_to(p))) + f16_to(p));
    const uint16_t want = f16_of(f16_to(odd) + f16_to(even));
    EXPECT_EQ(pool_16({tenth, tenth, tenth, tenth}, quarter, FP16, true), want);
    // A product that fp16 cannot hold is rounded before it is added: 0.1 x
    // 0.3 three times over.
    const uint16_t third = f16_of(0.3f);
    const uint16_t q = f16_of(f16_to(tenth) * f16_to(third));
    const uint16_t e2 = f16_of(f16_to(f16_of(-0.0f + f16_to(q))) + f16_to(q));
    const uint16_t o1 = f16_of(-0.0f + f16_to(q));
    EXPECT_EQ(pool_16({tenth, tenth, tenth}, third, FP16, true), f16_of(f16_to(o1) + f16_to(e2)));
}

TEST_F(PdCores, SixteenBitMaxStartsAtTheMostNegativeFiniteValue) {
    EXPECT_EQ(pool_16({0xfc00}, 0, FP16, false), 0xfbff);          // -inf stays below the start
    EXPECT_EQ(pool_16({0xc000, 0x3c00, 0xbc00}, 0, FP16, false), 0x3c00);
    EXPECT_EQ(pool_16({0xff80}, 0, BFP16, false), 0xff7f);
    EXPECT_EQ(pool_16({0xc000, 0x4040, 0x3f80}, 0, BFP16, false), 0x4040);
}

TEST_F(PdCores, Bf16ProductJustBelowTheSmallestNormal) {
    // 1.0078125 x 2^-63 times 1.984375 x 2^-64: exactly 1.99987793 x 2^-127,
    // in [2^-126 x (1 - 2^-9), 2^-126).
    EXPECT_EQ(pool_16({0x2001}, 0x1ffe, BFP16, true), 0x0080);
    EXPECT_EQ(pool_16({0xa001}, 0x1ffe, BFP16, true), 0x8080);
    // 1.0078125 x 2^-127: a smaller subnormal product is zero.
    EXPECT_EQ(pool_16({0x2001}, 0x1f80, BFP16, true), 0x0000);
}

// ---------------------------------------------------------------------------
// Integer pooling.

struct QuantPoolCase {
    const char *name;
    std::vector<int8_t> win;
    uint8_t factor;
    int factor_signed, input_signed, prec, rshift, mode, average, keep16;
    int64_t want;
};

TEST_F(PdCores, QuantPoolingTable) {
    const QuantPoolCase cases[] = {
        {"-1 x 255 into INT8", {-1}, 255, 0, 1, INT8, 0, ROUND_HALF_UP, 1, 0, -128},
        {"-1 x 255 into INT16", {-1}, 255, 0, 1, INT16, 0, ROUND_HALF_UP, 1, 0, -255},
        {"-1 x 255 into INT32", {-1}, 255, 0, 1, INT32, 0, ROUND_HALF_UP, 1, 0, -255},
        {"max ignores the shift", {5, 100, -7}, 1, 0, 1, INT16, 3, ROUND_HALF_UP, 0, 0, 100},
        {"101 x 64 >> 8", {10, 20, 30, 41}, 64, 0, 1, INT8, 8, ROUND_HALF_UP, 1, 0, 25},
        {"102 x 64 >> 8 rounds up", {10, 20, 30, 42}, 64, 0, 1, INT8, 8, ROUND_HALF_UP, 1, 0, 26},
        {"-102 x 64 >> 8 rounds up", {-10, -20, -30, -42}, 64, 0, 1, INT8, 8, ROUND_HALF_UP, 1, 0, -25},
        {"half to even", {10, 20, 30, 42}, 64, 0, 1, INT8, 8, ROUND_HALF_EVEN, 1, 0, 26},
        {"towards zero", {-10, -20, -30, -42}, 64, 0, 1, INT8, 8, ROUND_TOWARDS_ZERO, 1, 0, -25},
        {"unsigned 0xff max", {-1, 1}, 1, 0, 0, INT16, 0, ROUND_HALF_UP, 0, 0, 255},
        {"signed 0xff max", {-1, 1}, 1, 0, 1, INT16, 0, ROUND_HALF_UP, 0, 0, 1},
        {"unsigned sum saturates", {-1, -1}, 255, 0, 0, INT8, 0, ROUND_HALF_UP, 1, 0, 255},
        {"signed factor", {3}, 0xfe, 1, 0, INT16, 0, ROUND_HALF_UP, 1, 0, -6},
        {"INT16 kept unsaturated", {100, 100, 100, 100}, 100, 0, 0, INT16, 0, ROUND_HALF_UP, 1, 1,
         (int16_t)40000},
        {"INT16 saturated", {100, 100, 100, 100}, 200, 0, 0, INT16, 0, ROUND_HALF_UP, 1, 0, 65535},
    };
    for (const QuantPoolCase &c : cases) {
        int32_t out = 0x55555555;
        pooling_core_quant(c.win.data(), &out, du(c.factor), c.prec, 1, 1, 1, (int)c.win.size(),
                           c.rshift, c.input_signed, c.factor_signed, c.mode, c.average, c.keep16);
        int64_t got;
        if (c.prec == INT8) got = c.input_signed || c.factor_signed ? (int8_t)out : (uint8_t)out;
        else if (c.prec == INT16) got = c.input_signed || c.factor_signed || c.keep16 ? (int16_t)out : (uint16_t)out;
        else got = out;
        EXPECT_EQ(got, c.want) << c.name;
    }
}

TEST_F(PdCores, WindowsFollowEachOtherInRasterOrder) {
    // Two rows of three windows of 2 x 2.
    std::vector<int8_t> win(6 * 4);
    for (size_t i = 0; i < win.size(); i++) win[i] = (int8_t)(i * 5 - 40);
    int16_t out[6];
    pooling_core_quant(win.data(), out, du(1), INT16, 2, 3, 2, 2, 0, 1, 0, ROUND_HALF_UP, 1, 0);
    for (int j = 0; j < 6; j++) {
        int sum = 0;
        for (int k = 0; k < 4; k++) sum += win[j * 4 + k];
        EXPECT_EQ(out[j], sum) << j;
    }
}

// ---------------------------------------------------------------------------
// Depthwise cores.

struct QuantDwCase {
    const char *name;
    std::vector<int8_t> win;
    std::vector<int32_t> kernel;
    int bias_en;
    int32_t bias;
    int rshift, mode, prec, input_sign, weight_sign, bias_sign, relu, keep16;
    int64_t want;
};

TEST_F(PdCores, QuantDepthwiseTable) {
    const QuantDwCase cases[] = {
        {"5 >> 1 half even", {5}, {1}, 0, 0, 1, ROUND_HALF_EVEN, INT8, 1, 1, 0, 0, 0, 2},
        {"7 >> 1 half even", {7}, {1}, 0, 0, 1, ROUND_HALF_EVEN, INT8, 1, 1, 0, 0, 0, 4},
        {"5 >> 1 half up", {5}, {1}, 0, 0, 1, ROUND_HALF_UP, INT8, 1, 1, 0, 0, 0, 3},
        {"-5 >> 1 half up", {-5}, {1}, 0, 0, 1, ROUND_HALF_UP, INT8, 1, 1, 0, 0, 0, -2},
        {"bias added", {2, 3}, {4, 5}, 1, -30, 0, 0, INT16, 1, 1, 1, 0, 0, -7},
        {"relu clears a negative sum", {-3}, {2}, 1, 1, 0, 0, INT8, 1, 0, 0, 1, 0, 0},
        {"relu result unsigned", {100, 100}, {1, 1}, 0, 0, 0, 0, INT8, 1, 0, 0, 1, 0, 200},
        {"unsigned INT16 saturates", {-1, -1}, {255, 255}, 0, 0, 0, 0, INT16, 0, 0, 0, 0, 0, 65535},
        {"signed INT8 clamps", {100, 100}, {1, 1}, 0, 0, 0, 0, INT8, 1, 0, 0, 0, 0, 127},
        {"bias sign without bias", {-1}, {255}, 0, 7, 0, 0, INT16, 0, 0, 1, 0, 0, 65025},
        {"INT16 kept unsaturated", {100, 100}, {100, 100}, 1, 20000, 0, 0, INT16, 0, 0, 0, 0, 1,
         (int16_t)40000},
        {"INT32 wraps", {127}, {0x7fffffff}, 0, 0, 0, 0, INT32, 1, 1, 0, 0, 0, (int32_t)0x7fffff81},
    };
    for (const QuantDwCase &c : cases) {
        int32_t out = 0x55555555;
        depthwise_core_quant(c.win.data(), c.kernel.data(), &out, c.bias_en, c.bias, 1, 1, 1,
                             (int)c.win.size(), c.rshift, c.mode, c.prec, c.input_sign,
                             c.weight_sign, c.bias_sign, c.relu, c.keep16);
        const bool s = (c.input_sign || c.weight_sign || (c.bias_sign && c.bias_en)) && !c.relu;
        int64_t got;
        if (c.prec == INT8) got = s ? (int8_t)out : (uint8_t)out;
        else if (c.prec == INT16) got = s || c.keep16 ? (int16_t)out : (uint16_t)out;
        else got = out;
        EXPECT_EQ(got, c.want) << c.name;
    }
}

uint16_t dw_16(const std::vector<uint16_t> &win, const std::vector<uint16_t> &kernel, int bias_en,
               uint16_t bias, int prec) {
    uint16_t out = 0;
    depthwise_core_float(win.data(), kernel.data(), &out, bias_en, &bias, 1, 1, 1, (int)win.size(),
                         prec);
    return out;
}

TEST_F(PdCores, Fp16DepthwiseAddsTheFirstProductToTheZeroSum) {
    const uint16_t one = f16_of(1.0f), big = f16_of(2048.0f);
    // With the bias: B = 0 + 2048, A = 1 + 1 = 2, B + A = 2050. Any other
    // pairing rounds 2049 to 2048.
    EXPECT_EQ(dw_16({big, one}, {one, one}, 1, one, FP16), f16_of(2050.0f));
    // Without it the taps still alternate: 1 + 1 and 2048 give 2050, where
    // one running sum would round 2049 down twice.
    EXPECT_EQ(dw_16({one, big, one}, {one, one, one}, 0, 0, FP16), f16_of(2050.0f));
    EXPECT_EQ(dw_16({big, one}, {one, one}, 0, 0, FP16), f16_of(2048.0f));
}

TEST_F(PdCores, Fp16DepthwiseOverflowAndNan) {
    const uint16_t k300 = f16_of(300.0f), one = f16_of(1.0f);
    EXPECT_EQ(dw_16({k300, one}, {k300, one}, 0, 0, FP16), 0x7c00);  // 90000 overflows
    EXPECT_EQ(dw_16({k300, one}, {(uint16_t)(k300 | 0x8000), one}, 1, one, FP16), 0xfc00);
    // inf + -inf.
    EXPECT_EQ(dw_16({k300, k300}, {k300, (uint16_t)(k300 | 0x8000)}, 0, 0, FP16), 0x7fff);
}

TEST_F(PdCores, Bf16DepthwiseSmallestNormal) {
    EXPECT_EQ(dw_16({0x2001}, {0x1ffe}, 0, 0, BFP16), 0x0080);
    EXPECT_EQ(dw_16({0x2001}, {0x1f80}, 0, 0, BFP16), 0x0000);
}

TEST_F(PdCores, Fp32DepthwiseAlternatesTwoSums) {
    // Taps in order 1e8, 1, -1e8, 1 (kernel of ones), bias 0.5.
    const std::vector<float> win = {1e8f, 1.0f, -1e8f, 1.0f}, ones = {1, 1, 1, 1};
    float bias = 0.5f, out = 0;
    depthwise_core_float(win.data(), ones.data(), &out, 1, &bias, 1, 1, 1, 4, FP32);
    // With the bias: B = 1e8 + -1e8 = 0, A = 0.5 + 1 + 1 = 2.5.
    EXPECT_EQ(out, 2.5f);
    depthwise_core_float(win.data(), ones.data(), &out, 0, nullptr, 1, 1, 1, 4, FP32);
    EXPECT_EQ(out, 2.0f);
}

// ---------------------------------------------------------------------------
// Refusals.

// ---------------------------------------------------------------------------
// Whole-row reductions (column form): the vector path, the plain path and a
// loop written here in the cores' order agree bit for bit on random values
// mixed with NaNs of both signs and several payloads, infinities, denormals,
// signed zeros and the largest finite values; every output count from 1 to
// past a group of eight, so partial groups too.

float column_value(std::mt19937 &r) {
    static const uint32_t edges[] = {0x7fc00000u, 0xffc00001u, 0x7f800001u, 0x7fa5a5a5u,
                                     0x7f800000u, 0xff800000u, 0x00000001u, 0x807fffffu,
                                     0x00400000u, 0x7f7fffffu, 0xff7fffffu, 0x00000000u,
                                     0x80000000u, 0x00800000u, 0x7f7ffffeu};
    const uint32_t u = (uint32_t)r();
    if (u % 5 == 0) return bitsf(edges[(u >> 8) % (sizeof(edges) / sizeof(edges[0]))]);
    if (u % 5 == 1) return bitsf((uint32_t)r());  // any bits at all
    return std::ldexp(1.0f + (float)((u >> 8) & 0xffff) / 65536.0f, (int)((u >> 24) % 41) - 20) *
           (u & 0x80 ? -1.0f : 1.0f);
}

// A window of taps floats reduced in the cores' order: for the average,
// each tap times the scale sb, the even and the odd taps summed apart and
// the two sums added; for the maximum, the largest.
uint32_t plain_column(const float *win, int64_t taps, uint32_t sb, int average) {
    float even = -0.0f, odd = -0.0f, m = -3.4028235e38f;
    for (int64_t k = 0; k < taps; k++) {
        float &acc = k % 2 ? odd : even;
        acc = acc + win[k] * bitsf(sb);
        m = m > win[k] ? m : win[k];
    }
    return fbits(average ? odd + even : m);
}

// Two choices are the compiler's in the plain loops: which payload survives
// where two NaNs meet, and whether a max returns a chosen denormal as such
// or as the zero it reads as (MAXSS). The vector path fixes both as the
// release build's plain loops take them; here a NaN is checked as a NaN and
// a zero-exponent maximum by its sign, any other result bit for bit.
void expect_column_bits(uint32_t got, uint32_t want, int average, const std::string &where) {
    if (std::isnan(bitsf(want)))
        ASSERT_TRUE(std::isnan(bitsf(got))) << where;
    else if (!average && (want & 0x7f800000u) == 0)
        ASSERT_EQ(got & 0xff800000u, want & 0xff800000u) << where;
    else
        ASSERT_EQ(got, want) << where;
}

TEST_F(PdCores, Fp32ColumnsAgreeOnEveryPath) {
    struct Case {
        int64_t count, taps, step;
    } cases[] = {
        {1, 1, 1},   {8, 8, 8},     {7, 3, 5},   {9, 13, 13},  {16, 16, 20},
        {24, 5, 7},  {17, 1024, 1024}, {33, 61, 64}, {40, 2, 2}, {64, 49, 49},
    };
    const uint32_t scales[] = {0x3f800000u, 0x3a800000u, 0x7f7fffffu, 0xbf000000u, 0x00000010u,
                               0x7fc00000u};
    std::mt19937 r(1234);
    for (const Case &c : cases) {
        std::vector<float> data((size_t)((c.count - 1) * c.step + c.taps));
        for (float &v : data) v = column_value(r);
        std::vector<const void *> windows((size_t)c.count);
        for (int64_t o = 0; o < c.count; o++) windows[(size_t)o] = &data[(size_t)(o * c.step)];
        const pd_column col{windows.data(), c.count, c.taps};
        for (uint32_t sb : scales) {
            for (int average : {1, 0}) {
                std::vector<float> fast((size_t)c.count), plain((size_t)c.count);
                pooling_column_float(col, fast.data(), du(sb), FP32, average, true);
                pooling_column_float(col, plain.data(), du(sb), FP32, average, false);
                for (int64_t o = 0; o < c.count; o++) {
                    const uint32_t want =
                        plain_column(&data[(size_t)(o * c.step)], c.taps, sb, average);
                    const std::string where =
                        std::to_string(c.count) + "x" + std::to_string(c.taps) + " step " +
                        std::to_string(c.step) + " scale " + std::to_string(sb) + " avg " +
                        std::to_string(average) + " output " + std::to_string(o);
                    for (const float got : {fast[(size_t)o], plain[(size_t)o]})
                        ASSERT_NO_FATAL_FAILURE(
                            expect_column_bits(fbits(got), want, average, where));
                }
            }
        }
    }
}

// Windows lying a fixed step apart with their results a fixed step apart
// (the whole-row reductions of images one channel group apart in a lane):
// on both paths, every result has the bits of the listed form on the same
// windows, a NaN's payload included, and of a loop written here in the
// cores' order (a NaN as a NaN, a zero-exponent maximum by its sign, as in
// the tests above); the elements between results keep their bits. No
// window, one, partial and whole groups of eight; windows of one tap (one
// after another too), of several, of eight and more; FP32, FP16 and BF16
// (the last two checked against the listed form, tested on its own above).
TEST_F(PdCores, StridedColumnsMatchTheListedWindows) {
    struct Case {
        int64_t count, taps, in_step, out_step;
    } cases[] = {
        {0, 1, 16, 16}, {1, 1, 16, 16}, {7, 1, 16, 16},  {8, 3, 16, 16},  {9, 8, 16, 16},
        {20, 9, 16, 16}, {40, 16, 16, 3}, {17, 17, 32, 1}, {320, 1, 16, 16}, {5, 33, 48, 2},
        // Windows of one tap one after another, their results too.
        {1, 1, 1, 1}, {7, 1, 1, 1}, {8, 1, 1, 1}, {23, 1, 1, 1}, {320, 1, 1, 1}, {9, 1, 1, 2},
    };
    const uint32_t scales[] = {0x3f800000u, 0x3a800000u, 0x7f7fffffu, 0x00000010u, 0x7fc00000u};
    constexpr uint32_t kGap = 0xdeadbeefu;
    std::mt19937 r(4321);
    for (const Case &c : cases) {
        const size_t in_len = (size_t)(c.count > 0 ? (c.count - 1) * c.in_step + c.taps : 1);
        const size_t out_len = (size_t)(c.count > 0 ? (c.count - 1) * c.out_step + 1 : 1);
        std::vector<float> data(in_len);
        for (float &v : data) v = column_value(r);
        std::vector<const void *> windows((size_t)c.count + 1);
        for (int64_t o = 0; o < c.count; o++) windows[(size_t)o] = &data[(size_t)(o * c.in_step)];
        const pd_column col{windows.data(), c.count, c.taps};
        for (uint32_t sb : scales)
            for (int average : {1, 0})
                for (bool vector_ok : {true, false}) {
                    std::vector<uint32_t> listed((size_t)c.count + 1), out(out_len, kGap);
                    pooling_column_float(col, listed.data(), du(sb), FP32, average, vector_ok);
                    pooling_column_float_strided(data.data(), c.in_step, out.data(), c.out_step,
                                                 c.count, c.taps, du(sb), FP32, average,
                                                 vector_ok);
                    const std::string where = std::to_string(c.count) + "x" +
                                              std::to_string(c.taps) + " scale " +
                                              std::to_string(sb) + " avg " +
                                              std::to_string(average) + " vector " +
                                              std::to_string(vector_ok);
                    for (size_t i = 0; i < out_len; i++) {
                        if (c.count == 0 || i % (size_t)c.out_step != 0) {
                            ASSERT_EQ(out[i], kGap) << where << " gap " << i;
                            continue;
                        }
                        const int64_t o = (int64_t)(i / (size_t)c.out_step);
                        ASSERT_EQ(out[i], listed[(size_t)o]) << where << " output " << o;
                        const uint32_t want =
                            plain_column(&data[(size_t)(o * c.in_step)], c.taps, sb, average);
                        ASSERT_NO_FATAL_FAILURE(expect_column_bits(
                            out[i], want, average, where + " output " + std::to_string(o)));
                    }
                }
        // Sixteen-bit windows: the same walk against the listed form.
        std::vector<uint16_t> half(in_len);
        for (uint16_t &v : half) v = (uint16_t)r();
        for (size_t i = 0; i < half.size(); i += 7) half[i] = i % 2 ? 0x7e00 : 0x0001;
        std::vector<const void *> half_windows((size_t)c.count + 1);
        for (int64_t o = 0; o < c.count; o++)
            half_windows[(size_t)o] = &half[(size_t)(o * c.in_step)];
        const pd_column half_col{half_windows.data(), c.count, c.taps};
        for (int prec : {FP16, BFP16})
            for (int average : {1, 0}) {
                std::vector<uint16_t> listed((size_t)c.count + 1), out(out_len, 0xbeef);
                pooling_column_float(half_col, listed.data(), du(0x3c00), prec, average, true);
                pooling_column_float_strided(half.data(), c.in_step, out.data(), c.out_step,
                                             c.count, c.taps, du(0x3c00), prec, average, true);
                for (size_t i = 0; i < out_len; i++) {
                    const bool result = c.count > 0 && i % (size_t)c.out_step == 0;
                    ASSERT_EQ(out[i], result ? listed[i / (size_t)c.out_step] : 0xbeef)
                        << prec << " avg " << average << " at " << i;
                }
            }
    }
}

// Maxima of windows of eight taps or more, which the vector path reads
// along each window where that gives the window order's bits: windows of
// ordinary numbers (read along), and windows that must be taken in order
// (a NaN anywhere, a maximum that is a zero or a denormal, ties of zeros of
// both signs), with the infinities, the largest finite values and the start
// value among them. Both paths give the bits of a plain loop in window order
// (m > x ? m : x from the most negative finite value), on a thread with the
// engines' denormal flags.
TEST_F(PdCores, Fp32ColumnMaximaAgreeOnEveryPath) {
    const uint32_t kNan = 0x7fc00000u, kNegNan = 0xffc00001u, kInf = 0x7f800000u,
                   kNegInf = 0xff800000u, kMax = 0x7f7fffffu, kLowest = 0xff7fffffu,
                   kDenorm = 0x00000001u, kNegDenorm = 0x807fffffu, kZero = 0u,
                   kNegZero = 0x80000000u;
    // A window: taps of random ordinary numbers (below zero when negative),
    // then the listed values at the listed taps (from the end when < 0).
    struct Case {
        int taps;
        bool negative;
        std::vector<std::pair<int, uint32_t>> put;
    } cases[] = {
        {8, false, {}},
        {9, false, {}},
        {16, true, {}},
        {23, false, {}},
        {64, false, {}},
        {67, true, {}},
        {64, false, {{17, kMax}}},
        {64, false, {{-1, kInf}}},
        {33, true, {{0, kLowest}}},
        {8, true, {{0, kNegInf}, {3, kNegInf}}},
        {64, false, {{5, kNan}}},
        {64, true, {{-1, kNegNan}}},
        {17, false, {{16, kNan}, {3, kInf}}},
        {24, true, {{12, kNan}}},
        {64, true, {{10, kZero}, {40, kNegZero}}},
        {16, true, {{3, kNegZero}, {9, kZero}, {15, kNegZero}}},
        {64, true, {{7, kDenorm}}},
        {40, true, {{2, kDenorm}, {30, kNegDenorm}, {31, kNegZero}}},
        {9, true, {{8, kNegDenorm}}},
    };
    std::mt19937 r(99);
    auto ordinary = [&](bool negative) {
        const uint32_t u = (uint32_t)r();
        const float v = std::ldexp(1.0f + (float)(u & 0xffff) / 65536.0f, (int)((u >> 16) % 61) - 30);
        return negative ? -v : (u >> 31 ? -v : v);
    };
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
        const Case &c = cases[i];
        // Eight windows of the case one after the other, so that the column
        // holds several of them.
        const int count = 8;
        std::vector<float> data((size_t)count * c.taps);
        std::vector<const void *> windows(count);
        for (int o = 0; o < count; o++) {
            float *win = &data[(size_t)o * c.taps];
            for (int k = 0; k < c.taps; k++) win[k] = ordinary(c.negative);
            for (const auto &[at, bits] : c.put) win[at < 0 ? c.taps + at : at] = bitsf(bits);
            windows[(size_t)o] = win;
        }
        const pd_column col{windows.data(), count, c.taps};
        std::vector<float> fast(count), plain(count);
        pooling_column_float(col, fast.data(), du(0x3f800000u), FP32, 0, true);
        pooling_column_float(col, plain.data(), du(0x3f800000u), FP32, 0, false);
        for (int o = 0; o < count; o++) {
            const float *win = &data[(size_t)o * c.taps];
            float m = -3.4028235e38f;
            for (int k = 0; k < c.taps; k++) m = m > win[k] ? m : win[k];
            const uint32_t want = fbits(m);
            ASSERT_EQ(fbits(fast[(size_t)o]), fbits(plain[(size_t)o])) << "case " << i << " output " << o;
            // As in the test above: a NaN as a NaN, a zero-exponent result
            // by its sign (the plain loop's compiler may store a chosen
            // denormal as the zero it reads).
            const uint32_t g = fbits(fast[(size_t)o]);
            if (std::isnan(m))
                ASSERT_TRUE(std::isnan(bitsf(g))) << "case " << i << " output " << o;
            else if ((want & 0x7f800000u) == 0)
                ASSERT_EQ(g & 0xff800000u, want & 0xff800000u) << "case " << i << " output " << o;
            else
                ASSERT_EQ(g, want) << "case " << i << " output " << o;
        }
    }
}

// Planes whose taps step by one element along the row (rows of a multiple
// of four outputs): the vector path gives the plain path's bits, NaN payloads
// and denormals included, on the same values as the columns above, with the
// processor's denormal flags cleared and set; windows along h, along w and
// both, with strides and dilations between rows.
TEST_F(PdCores, Fp32UnitStridePlanesGiveThePlainBits) {
    struct Case {
        int64_t rows, ow, row_step, kh, kw, tap_row, tap_col;
    } cases[] = {
        {1, 16, 256, 16, 1, 16, 1},  {3, 4, 12, 1, 9, 12, 1},   {2, 8, 30, 3, 3, 10, 1},
        {4, 24, 50, 2, 2, 60, 2},    {1, 256, 0, 1, 1, 0, 1},   {5, 12, 14, 4, 3, 14, 1},
        // Four groups of eight side by side, then one more group or a half one.
        {2, 40, 45, 2, 1, 45, 1},    {3, 36, 40, 1, 3, 40, 1},
    };
    const uint32_t scales[] = {0x3f800000u, 0x3a800000u, 0x7f7fffffu, 0xbf000000u, 0x00000010u,
                               0x7fc00000u};
    std::mt19937 r(4321);
    for (bool engine : {false, true}) {
        const model_test::FpModeScope flags(engine);
        for (const Case &c : cases) {
            const int64_t span = (c.rows - 1) * c.row_step + (c.kh - 1) * c.tap_row +
                                 (c.kw - 1) * c.tap_col + c.ow;
            // The values as they come, and without NaNs and infinities (so
            // that no group is handed back to the plain loops).
            std::vector<float> data((size_t)span), finite((size_t)span);
            for (size_t i = 0; i < data.size(); i++) {
                data[i] = column_value(r);
                finite[i] = std::isfinite(data[i]) ? data[i] : -0.75f * (float)(i % 7);
            }
            for (const std::vector<float> *values : {&data, &finite})
            for (uint32_t sb : scales)
                for (int average : {1, 0}) {
                    const pd_plane plane{values->data(), c.rows, c.ow, c.row_step, 1,
                                         c.kh,           c.kw,   c.tap_row, c.tap_col};
                    const size_t count = (size_t)(c.rows * c.ow);
                    std::vector<float> fast(count), plain(count);
                    pooling_plane_float(plane, fast.data(), du(sb), FP32, average, true);
                    pooling_plane_float(plane, plain.data(), du(sb), FP32, average, false);
                    for (size_t o = 0; o < count; o++)
                        ASSERT_EQ(fbits(fast[o]), fbits(plain[o]))
                            << c.rows << "x" << c.ow << " taps " << c.kh << "x" << c.kw
                            << " scale " << sb << " avg " << average << " engine " << engine
                            << " output " << o;
                }
        }
    }
}

// Which windows read as columns, and where their windows lie.
TEST_F(PdCores, ColumnFormOfAWindow) {
    auto win = [](uint32_t n, uint32_t c, uint32_t ih, uint32_t iw, uint32_t kh, uint32_t kw) {
        pd_window w = {};
        w.input_n = n, w.input_c = c, w.input_h = ih, w.input_w = iw, w.kh = kh, w.kw = kw;
        w.stride_h = w.stride_w = 1, w.dilation_h = w.dilation_w = 1;
        w.output_h = ih - kh + 1, w.output_w = iw - kw + 1;
        return w;
    };
    struct Case {
        pd_window w;
        bool column;
        int64_t per_image, row_step, taps;
    };
    pd_window strided = win(1, 2, 8, 4, 2, 4);
    strided.stride_h = 2, strided.output_h = 4;
    pd_window padded = win(1, 3, 16, 1, 16, 1);
    padded.pad_h_t = 1, padded.output_h = 2;
    pd_window inserted = win(1, 3, 16, 1, 16, 1);
    inserted.ins_w = 1;
    pd_window dilated = win(1, 3, 1, 16, 1, 8);
    dilated.dilation_w = 2, dilated.output_w = 1;
    pd_window tall = win(1, 3, 16, 2, 8, 1);  // rows of a window two apart
    tall.output_w = 1;
    const Case cases[] = {
        {win(2, 70, 37, 1, 37, 1), true, 1, 1, 37},   // rows down H
        {win(1, 5, 16, 21, 1, 21), true, 16, 21, 21},  // one output per row
        {win(3, 4, 6, 5, 6, 5), true, 1, 5, 30},       // whole image
        {strided, true, 4, 8, 8},
        {win(1, 2, 8, 4, 2, 4), true, 7, 4, 8},        // overlapping windows
        {win(1, 2, 4, 8, 4, 4), false, 0, 0, 0},       // five outputs per row
        {padded, false, 0, 0, 0},
        {inserted, false, 0, 0, 0},
        {dilated, false, 0, 0, 0},
        {tall, false, 0, 0, 0},
    };
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
        pd_column_shape cs{};
        ASSERT_EQ(pd_column_of(cases[i].w, &cs), cases[i].column) << i;
        if (!cases[i].column) continue;
        EXPECT_EQ(cs.per_image, cases[i].per_image) << i;
        EXPECT_EQ(cs.row_step, cases[i].row_step) << i;
        EXPECT_EQ(cs.taps, cases[i].taps) << i;
    }
}

TEST_F(PdCores, ImpossiblePrecisionsAreFatal) {
    int8_t win[1] = {1};
    int32_t k[1] = {1}, out[1];
    EXPECT_EXIT(QK_DEATH(pooling_core_quant(win, out, du(1), FP16, 1, 1, 1, 1, 0, 0, 0, 0, 1, 0)),
                ::testing::ExitedWithCode(255),
                qk_test::assert_re(kCore, "pooling_core_quant", "[0-9]+", "0", "none."));
    EXPECT_EXIT(QK_DEATH(pooling_core_float(win, out, du(1), 1, 1, 1, 1, INT8, 1)),
                ::testing::ExitedWithCode(255),
                qk_test::assert_re(kCore, "pooling_core_float", "[0-9]+", "0", "none."));
    EXPECT_EXIT(QK_DEATH(depthwise_core_quant(win, k, out, 0, 0, 1, 1, 1, 1, 0, 0, BFP16, 0, 0,
                                              0, 0, 0)),
                ::testing::ExitedWithCode(255),
                qk_test::assert_re(kCore, "depthwise_core_quant", "376", "0", "none."));
    EXPECT_EXIT(QK_DEATH(depthwise_core_float(win, k, out, 0, nullptr, 1, 1, 1, 1, INT32)),
                ::testing::ExitedWithCode(255),
                qk_test::assert_re(kCore, "depthwise_core_float", "413", "0", "none."));
}

}  // namespace

}  // namespace qet9k_cmodel_atomic_pooling_depthwise_cores_test
