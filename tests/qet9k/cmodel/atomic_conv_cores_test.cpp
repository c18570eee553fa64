// Window unfolding and the convolution arithmetic cores, called directly on
// a thread that computes with flush-to-zero and denormals-are-zero, as the
// engine threads do. References are plain loops in the cores' orders.
#include <gtest/gtest.h>
#include <xmmintrin.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "atomic_utils.h"
#include "base_def.h"
#include "common/death_helpers.h"
#include "qet9k/cmodel/conv_test_util.h"
#include "qet9k/cmodel/model_test_util.h"

namespace qet9k_cmodel_atomic_conv_cores_test {

namespace {

using namespace qk::model;
using namespace conv_test;

fp32 f32(float f) {
    fp32 r;
    r.fval = f;
    return r;
}
fp32 f32b(uint32_t b) {
    fp32 r;
    r.bits = b;
    return r;
}

using FtzTest = model_test::EngineFpModeTest;

// ---------------------------------------------------------------------------
// img2col

struct Window {
    int c, h, w;
    int pt = 0, pb = 0, pl = 0, pr = 0, ins_h = 0, ins_w = 0;
    int sh = 1, sw = 1, dh = 1, dw = 1, kh = 1, kw = 1, mode = 0;
};

template <typename T>
std::vector<T> unfold(const Window &g, const std::vector<T> &src, const std::vector<T> &pad_ins,
                      size_t dst_count) {
    std::vector<T> dst(dst_count, (T)99);
    img2col<T>(src.data(), g.c, g.h, g.w, g.pt, g.pb, g.pl, g.pr, g.ins_h, g.ins_w,
               pad_ins.data(), g.sh, g.sw, g.dh, g.dw, g.kh, g.kw, g.mode, dst.data());
    return dst;
}

TEST(Img2col, Int8Cases) {
    const int8_t P = -7, I = 5;  // pad and insert values
    struct Case {
        const char *name;
        Window g;
        std::vector<int8_t> src;
        std::vector<int8_t> want;
    } cases[] = {
        {"2x2 windows of a 3x3 image", {.c = 1, .h = 3, .w = 3, .kh = 2, .kw = 2},
         {1, 2, 3, 4, 5, 6, 7, 8, 9},
         {1, 2, 4, 5, 2, 3, 5, 6, 4, 5, 7, 8, 5, 6, 8, 9}},
        // Wins 5: columns 1 and 3 inserted; the column left of the image is
        // constant padding.
        {"inserted columns and a pad column", {.c = 1, .h = 1, .w = 3, .pl = 1, .ins_w = 1},
         {1, 2, 3},
         {P, 1, I, 2, I, 3}},
        {"reflect at s = -1", {.c = 1, .h = 1, .w = 4, .pl = 1, .mode = 1}, {1, 2, 3, 4}, {2, 1, 2, 3, 4}},
        {"replicate at s = -1", {.c = 1, .h = 1, .w = 4, .pl = 1, .mode = 2}, {1, 2, 3, 4}, {1, 1, 2, 3, 4}},
        {"circular at s = -1", {.c = 1, .h = 1, .w = 4, .pl = 1, .mode = 3}, {1, 2, 3, 4}, {4, 1, 2, 3, 4}},
        // Reflect maps s = -1 onto inserted column 1.
        {"reflected tap on an inserted column", {.c = 1, .h = 1, .w = 3, .pl = 1, .ins_w = 1, .mode = 1},
         {1, 2, 3},
         {I, 1, I, 2, I, 3}},
        // Rows too: a row of padding above, reflected onto the inserted row 1.
        {"reflected row on an inserted row", {.c = 1, .h = 2, .w = 1, .pt = 1, .ins_h = 1, .mode = 1},
         {1, 2},
         {I, 1, I, 2}},
        {"two channels, 1x1 kernel", {.c = 2, .h = 1, .w = 2}, {1, 2, 3, 4}, {1, 3, 2, 4}},
        // Stride 2 and dilation 2 over a 1x5 row: taps (0, 2), (2, 4).
        {"stride and dilation", {.c = 1, .h = 1, .w = 5, .sw = 2, .dw = 2, .kw = 2}, {1, 2, 3, 4, 5}, {1, 3, 3, 5}},
        // Replicate in both directions at a corner.
        {"replicated corner", {.c = 1, .h = 2, .w = 2, .pt = 1, .pl = 1, .mode = 2},
         {1, 2, 3, 4},
         {1, 1, 2, 1, 1, 2, 3, 3, 4}},
        // Circular with a pad of the whole width wraps onto the image.
        {"circular pad of the image width", {.c = 1, .h = 1, .w = 2, .pl = 2, .mode = 3}, {1, 2}, {1, 2, 1, 2}},
    };
    for (const Case &c : cases) {
        std::vector<int8_t> pad_ins;
        for (int j = 0; j < c.g.c; j++) {
            pad_ins.push_back(P);
            pad_ins.push_back(I);
        }
        EXPECT_EQ(unfold<int8_t>(c.g, c.src, pad_ins, c.want.size()), c.want) << c.name;
    }
}

TEST(Img2col, FloatPerChannelPadAndInsertValues) {
    // Two channels of 1x2 with their own pad/insert pairs: pad 1 on both
    // sides, one inserted column, a 1x2 kernel with stride 2.
    Window g{.c = 2, .h = 1, .w = 2, .pl = 1, .pr = 1, .ins_w = 1, .sw = 2, .kw = 2};
    const std::vector<float> src = {1.5f, 2.5f, -3.0f, -4.0f};
    const std::vector<float> pad_ins = {0.25f, 0.5f, 8.0f, 16.0f};
    // Padded rows: [P a I b P]; windows at s = -1 and 1: (P, a), (I, b).
    const std::vector<float> want = {0.25f, 1.5f, 8.0f, -3.0f, 0.5f, 2.5f, 16.0f, -4.0f};
    EXPECT_EQ(unfold<float>(g, src, pad_ins, want.size()), want);
}

TEST(Img2col, BlockOfPositionsTransposed) {
    // Positions 1 .. 2 of the 2x2 windows of a 3x3 image, tap k at k x 4 + q.
    const std::vector<uint16_t> src = {1, 2, 3, 4, 5, 6, 7, 8, 9}, pad_ins = {0, 0};
    std::vector<uint16_t> dst(16, 0);
    img2col_block<uint16_t>(src.data(), 1, 3, 3, 0, 0, 0, 0, 0, 0, pad_ins.data(), 1, 1, 1, 1, 2,
                            2, 0, 1, 3, dst.data(), 1, 4);
    EXPECT_EQ(dst, (std::vector<uint16_t>{2, 4, 0, 0, 3, 5, 0, 0, 5, 7, 0, 0, 6, 8, 0, 0}));
}

TEST(Img2colDeathTest, PadModeOutsideFourAtAPaddedTap) {
    const std::vector<int8_t> src = {1, 2}, pad_ins = {0, 0};
    Window inside{.c = 1, .h = 1, .w = 2, .mode = 4};
    // No padded tap: the mode is never consulted.
    EXPECT_EQ(unfold<int8_t>(inside, src, pad_ins, 2), (std::vector<int8_t>{1, 2}));
    Window padded{.c = 1, .h = 1, .w = 2, .pl = 1, .mode = 4};
    EXPECT_EXIT(QK_DEATH(unfold<int8_t>(padded, src, pad_ins, 3)), ::testing::ExitedWithCode(255),
                qk_test::assert_re("qet9k/cmodel/include/atomic_utils", "img2col", "235", "0",
                                   "none."));
}

// ---------------------------------------------------------------------------
// float_addtree

TEST_F(FtzTest, FloatAddtree) {
    const float m24 = std::ldexp(1.0f, -24), m25 = std::ldexp(1.0f, -25);
    const float big = std::ldexp(1.5f, 127);
    struct Case {
        const char *name;
        std::vector<fp32> in;
        uint32_t want;
    } cases[] = {
        {"1 + 2^-25", {f32(1.0f), f32(m25)}, fbits(1.0f)},
        {"1 + 2^-24 + 2^-24", {f32(1.0f), f32(m24), f32(m24)}, fbits(1.0f + 2 * m24)},
        {"1 + 2^-24: a tie, kept even", {f32(1.0f), f32(m24)}, fbits(1.0f)},
        {"1 + 1.5 x 2^-24: the half bit dropped", {f32(1.0f), f32(1.5f * m24)}, fbits(1.0f)},
        {"1 - 1", {f32(1.0f), f32(-1.0f)}, 0u},
        {"-1 + 0.5", {f32(-1.0f), f32(0.5f)}, fbits(-0.5f)},
        {"a denormal alone", {f32b(0x00000001)}, 0u},
        {"a negative denormal and a zero", {f32b(0x80400000), f32b(0x80000000)}, 0u},
        {"+inf and NaN", {f32b(0x7f800000), f32b(0x7fc00001)}, 0x7f800000u},
        {"-inf and 1", {f32b(0xff800000), f32(1.0f)}, 0xff800000u},
        {"+inf and -inf", {f32b(0x7f800000), f32b(0xff800000)}, 0xffc00000u},
        {"NaN alone", {f32b(0x7f800001)}, 0xffc00000u},
        {"overflow", {f32(big), f32(big)}, 0x7f800000u},
        {"negative overflow", {f32(-big), f32(-big)}, 0xff800000u},
        // 1.5 x 2^-126 - 2^-126 = 2^-127: exponent 0, a zero.
        {"underflow", {f32(std::ldexp(1.5f, -126)), f32(-std::ldexp(1.0f, -126))}, 0u},
        {"nothing", {}, 0u},
        // 32 values of 1 + 2^-23: exactly 32 + 2^-18.
        {"32 values", std::vector<fp32>(32, f32(1.0f + 2 * m24)), fbits(32.0f + std::ldexp(1.0f, -18))},
    };
    for (const Case &c : cases)
        EXPECT_EQ(float_addtree(c.in.data(), (int)c.in.size()).bits, c.want) << c.name;
}

TEST(FloatAddtreeDeathTest, MoreThan32Values) {
    std::vector<fp32> v(33, f32(1.0f));
    EXPECT_EXIT(QK_DEATH(float_addtree(v.data(), 33)), ::testing::ExitedWithCode(255),
                qk_test::assert_re("qet9k/cmodel/src/atomic_utils", "float_addtree", "[0-9]+",
                                   "count <= 32", "none."));
}

// ---------------------------------------------------------------------------
// conv_core_float

uint16_t bf_of(float f) { return (uint16_t)(fbits(f) >> 16); }

TEST_F(FtzTest, Fp32OrderOfTheTwoSums) {
    // K = 3, products p0 = 2^24, p1 = 1, p2 = -2^24, bias 1: (b + p1) + ((0 + p0) + p2) = 2,
    // where a single running sum would give 0.
    const float col[3] = {4096.0f, 1.0f, -4096.0f}, w[3] = {4096.0f, 1.0f, 4096.0f};
    const float bias = 1.0f;
    float out = -1.0f;
    conv_core_float(col, w, &out, &bias, 3, 1, 1, 1, 1, 1, 0, FP32, FP32, nullptr);
    const float p0 = col[0] * w[0], p1 = col[1] * w[1], p2 = col[2] * w[2];
    const float s1 = bias + p1;
    float s0 = 0.0f + p0;
    s0 = s0 + p2;
    EXPECT_EQ(fbits(out), fbits(s1 + s0));
    EXPECT_EQ(out, 2.0f);
    // With result_add the first product goes to the bias side: S1 = (b + p0)
    // + p2, S0 = old + p1.
    float acc = 3.0f;
    conv_core_float(col, w, &acc, &bias, 3, 1, 1, 1, 1, 1, 1, FP32, FP32, nullptr);
    float a1 = bias + p0;
    a1 = a1 + p2;
    const float a0 = 3.0f + p1;
    EXPECT_EQ(fbits(acc), fbits(a1 + a0));
}

TEST_F(FtzTest, Fp32MatchesThePlainLoop) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> u(-2.0f, 2.0f);
    const int ic = 5, oc = 7, kh = 3, kw = 2, oh = 5, ow = 7, K = ic * kh * kw, P = oh * ow;
    std::vector<float> col((size_t)P * K), w((size_t)oc * K), bias(oc), out((size_t)oc * P);
    for (float &x : col) x = u(rng) * std::ldexp(1.0f, (int)(rng() % 20) - 10);
    for (float &x : w) x = u(rng);
    for (float &x : bias) x = u(rng);
    for (int ra = 0; ra < 2; ra++) {
        std::vector<float> old((size_t)oc * P);
        for (float &x : old) x = u(rng);
        out = old;
        conv_core_float(col.data(), w.data(), out.data(), bias.data(), ic, oc, oh, ow, kh, kw, ra,
                        FP32, FP32, nullptr);
        for (int o = 0; o < oc; o++)
            for (int p = 0; p < P; p++) {
                float s0 = ra ? old[o * P + p] : 0.0f, s1 = bias[o];
                for (int k = 0; k < K; k++) {
                    const float prod = col[(size_t)p * K + k] * w[(size_t)o * K + k];
                    if ((k % 2 == 0) == (ra == 1))
                        s1 = s1 + prod;
                    else
                        s0 = s0 + prod;
                }
                ASSERT_EQ(fbits(out[o * P + p]), fbits(s1 + s0)) << "ra " << ra << " o " << o << " p " << p;
            }
    }
}

// 16-bit weights in groups of 32 channels: (o, c, i, j) at
// o x ic32 x kh x kw + ((c / 32) x kh + i) x kw x 32 + j x 32 + c % 32.
size_t w16_index(int o, int c, int i, int j, int ic, int kh, int kw) {
    const int ic32 = (ic + 31) / 32 * 32;
    return (size_t)o * ic32 * kh * kw + ((size_t)(c / 32) * kh + i) * kw * 32 + (size_t)j * 32 + c % 32;
}

TEST_F(FtzTest, Fp16GroupsOf32Channels) {
    // 33 channels: products 1, 31 zeros, then 1.5 x 2^-24 in the second
    // group. Two trees give 1 + 2^-23; one tree of 33 would drop the half.
    const int ic = 33;
    std::vector<uint16_t> col(ic, f16_of(0.0f)), w(64, f16_of(0.0f));
    col[0] = f16_of(1.0f);
    w[0] = f16_of(1.0f);
    col[32] = f16_of(std::ldexp(1.0f, -12));
    w[32] = f16_of(std::ldexp(1.5f, -12));
    const float bias = 0.0f;
    float out = 0.0f;
    conv_core_float(col.data(), w.data(), &out, &bias, ic, 1, 1, 1, 1, 1, 0, FP16, FP32, nullptr);
    EXPECT_EQ(fbits(out), fbits(1.0f + std::ldexp(1.0f, -23)));
    uint16_t out16 = 0;
    conv_core_float(col.data(), w.data(), &out16, &bias, ic, 1, 1, 1, 1, 1, 0, FP16, FP16, nullptr);
    EXPECT_EQ(out16, f16_of(1.0f));  // 1 + 2^-23 rounds to 1 in fp16
}

TEST_F(FtzTest, Bf16SumJustBelowTheSmallestNormalStoresASignedZero) {
    // S = -2^-125 + 1.5 x 2^-126 = -2^-127: a zero of its sign, not the
    // smallest normal.
    const uint16_t col = bf_of(std::ldexp(1.5f, -63)), w[32] = {bf_of(std::ldexp(1.0f, -63))};
    const float bias = -std::ldexp(1.0f, -125);
    uint16_t out = 0x1234;
    conv_core_float(&col, w, &out, &bias, 1, 1, 1, 1, 1, 1, 0, BFP16, BFP16, nullptr);
    EXPECT_EQ(out, 0x8000);
    const float pos_bias = std::ldexp(1.0f, -125);
    const uint16_t neg_col = bf_of(-std::ldexp(1.5f, -63));
    conv_core_float(&neg_col, w, &out, &pos_bias, 1, 1, 1, 1, 1, 1, 0, BFP16, BFP16, nullptr);
    EXPECT_EQ(out, 0x0000);
    // A normal sum rounds to nearest even at 7 fraction bits: 1 + 3 x 2^-9
    // -> 1 + 2^-7 (0x3f81); NaN products store 0x7fff.
    const uint16_t one = bf_of(1.0f), w2[32] = {bf_of(1.0f), bf_of(std::ldexp(3.0f, -9))};
    const uint16_t col2[2] = {one, one};
    const float zero = 0.0f;
    conv_core_float(col2, w2, &out, &zero, 2, 1, 1, 1, 1, 1, 0, BFP16, BFP16, nullptr);
    EXPECT_EQ(out, 0x3f81);
    const uint16_t nan_col[2] = {0x7fc1, one};
    conv_core_float(nan_col, w2, &out, &zero, 2, 1, 1, 1, 1, 1, 0, BFP16, BFP16, nullptr);
    EXPECT_EQ(out, 0x7fff);
}

TEST_F(FtzTest, SixteenBitMatchesThePlainLoop) {
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    const int ic = 40, oc = 5, kh = 2, kw = 3, oh = 3, ow = 7, K = ic * kh * kw, P = oh * ow;
    const int ic32 = 64;
    for (int prec : {FP16, BFP16}) {
        auto enc = [prec](float f) { return prec == FP16 ? f16_of(f) : bf_of(f); };
        auto dec = [prec](uint16_t h) { return prec == FP16 ? f16_to(h) : bf_to(h); };
        std::vector<uint16_t> col((size_t)P * K), w((size_t)oc * ic32 * kh * kw);
        for (auto &x : col) x = enc(u(rng) * std::ldexp(1.0f, (int)(rng() % 12) - 6));
        for (auto &x : w) x = enc(u(rng));
        std::vector<float> bias(oc), old((size_t)oc * P);
        for (float &x : bias) x = u(rng);
        for (float &x : old) x = u(rng);
        for (int ra = 0; ra < 2; ra++) {
            std::vector<float> out = old;
            conv_core_float(col.data(), w.data(), out.data(), bias.data(), ic, oc, oh, ow, kh, kw,
                            ra, prec, FP32, nullptr);
            std::vector<uint16_t> out16((size_t)oc * P);
            conv_core_float(col.data(), w.data(), out16.data(), bias.data(), ic, oc, oh, ow, kh,
                            kw, 0, prec, prec, nullptr);
            for (int o = 0; o < oc; o++)
                for (int p = 0; p < P; p++) {
                    float s = bias[o] + (ra ? old[o * P + p] : 0.0f);
                    for (int g = 0; g < ic32 / 32; g++)
                        for (int i = 0; i < kh; i++)
                            for (int j = 0; j < kw; j++) {
                                std::vector<float> prods;
                                for (int c = 32 * g; c < std::min(ic, 32 * g + 32); c++)
                                    prods.push_back(dec(col[(size_t)p * K + (c * kh + i) * kw + j]) *
                                                    dec(w[w16_index(o, c, i, j, ic, kh, kw)]));
                                s = s + ref_tree(prods);
                            }
                    ASSERT_EQ(fbits(out[o * P + p]), fbits(s)) << prec << " o " << o << " p " << p;
                    if (ra) continue;
                    const uint16_t want = prec == FP16 ? f16_of(s)
                                                       : (uint16_t)((fbits(s) + 0x7fff + ((fbits(s) >> 16) & 1)) >> 16);
                    ASSERT_EQ(out16[o * P + p], want) << prec << " o " << o << " p " << p;
                }
        }
    }
}

// The block engines at four and at eight lanes: the same bits, infinities
// and NaNs among the products included.
TEST_F(FtzTest, BothVectorWidthsGiveTheSameBits) {
    std::mt19937 rng(11);
    const int ic = 37, oc = 6, kh = 2, kw = 2, K = ic * kh * kw, count = 13;
    const int wrows = oc * 64 * kh * kw;  // 16-bit layout, room for FP32 too
    for (int prec : {FP32, FP16, BFP16}) {
        const int es = prec == FP32 ? 4 : 2;
        std::vector<uint8_t> blk((size_t)K * kConvBlock * es, 0), w((size_t)wrows * 4);
        for (int k = 0; k < K; k++)
            for (int q = 0; q < count; q++) {
                const uint32_t r = (uint32_t)rng();
                const float f = std::ldexp((float)(int)(r % 2001 - 1000), (int)(r >> 20) % 16 - 12);
                uint32_t v = prec == FP32 ? fbits(f) : prec == FP16 ? f16_of(f) : bf_of(f);
                if (r % 97 == 0) v = prec == FP32 ? 0x7f800000u : prec == FP16 ? 0xfc00 : 0xff80;
                if (r % 89 == 0) v = prec == FP32 ? 0x7fc00000u : 0x7e00;
                memcpy(&blk[((size_t)k * kConvBlock + q) * es], &v, (size_t)es);
            }
        for (size_t i = 0; i < w.size() / es; i++) {
            const float f = std::ldexp((float)(int)(rng() % 201 - 100), -5);
            const uint32_t v = prec == FP32 ? fbits(f) : prec == FP16 ? f16_of(f) : bf_of(f);
            memcpy(&w[i * es], &v, (size_t)es);
        }
        std::vector<float> bias(oc, 0.5f);
        std::vector<uint32_t> narrow((size_t)oc * 20, 1), wide = narrow;
        conv_float_engine a(w.data(), bias.data(), ic, oc, kh, kw, 1, prec, FP32, CONV_ISA_SSE2);
        conv_float_engine b(w.data(), bias.data(), ic, oc, kh, kw, 1, prec, FP32, CONV_ISA_AVX2);
        a.run(blk.data(), 3, count, narrow.data(), 20);
        b.run(blk.data(), 3, count, wide.data(), 20);
        EXPECT_EQ(narrow, wide) << prec;
    }
    std::vector<uint8_t> blk((size_t)K * kConvBlock);
    for (auto &x : blk) x = (uint8_t)rng();
    std::vector<int32_t> w((size_t)oc * K);
    for (auto &x : w) x = (int32_t)(rng() % 767) - 383;
    std::vector<uint16_t> bias(oc, 7);
    std::vector<int32_t> narrow((size_t)oc * 20, 0), wide = narrow;
    conv_quant_engine a(w.data(), bias.data(), INT32, ic, oc, kh, kw, 1, 0, 0, 0, 1, 1, 1,
                        CONV_ISA_SSE2);
    conv_quant_engine b(w.data(), bias.data(), INT32, ic, oc, kh, kw, 1, 0, 0, 0, 1, 1, 1,
                        CONV_ISA_AVX2);
    a.run(blk.data(), 2, count, narrow.data(), 20);
    b.run(blk.data(), 2, count, wide.data(), 20);
    EXPECT_EQ(narrow, wide);
}

// The float engine of prec input over count positions of blk, from the same
// starting outputs at four lanes and at the eight- and sixteen-lane
// requests (a request the processor lacks runs the next narrower form):
// the same bits.
void expect_wide_engines_agree(const void *w, const float *bias, int ic, int oc, int kh, int kw,
                               int ra, int prec, const void *blk, int count,
                               const std::vector<uint32_t> &start, const std::string &where) {
    std::vector<uint32_t> plain = start;
    conv_float_engine a(w, bias, ic, oc, kh, kw, ra, prec, FP32, CONV_ISA_SSE2);
    a.run(blk, 4, count, plain.data(), 20);
    for (conv_isa isa : {CONV_ISA_AVX2, CONV_ISA_AVX512}) {
        std::vector<uint32_t> got = start;
        conv_float_engine b(w, bias, ic, oc, kh, kw, ra, prec, FP32, isa);
        b.run(blk, 4, count, got.data(), 20);
        ASSERT_EQ(plain, got) << where << " isa " << isa;
    }
}

// The FP32 engine at eight and at sixteen lanes runs groups of three and of
// twelve output channels at once: channel counts around the group sizes,
// odd and even K, both sum orders (result_add), infinities and NaNs among
// the products, against the four-lane form. (Sixteen lanes asked for on a
// processor without them run the eight-lane form.)
TEST_F(FtzTest, Fp32ChannelGroupsGiveTheSameBits) {
    std::mt19937 rng(13);
    const int kh = 3, kw = 1, count = 11;
    for (int oc : {1, 2, 3, 5, 11, 12, 13, 24, 29})
        for (int ic : {3, 4})
            for (int ra = 0; ra < 2; ra++) {
                const int K = ic * kh * kw;
                std::vector<float> blk((size_t)K * kConvBlock, 0.0f), w((size_t)oc * K), bias(oc);
                for (int k = 0; k < K; k++)
                    for (int q = 0; q < count; q++) {
                        const uint32_t r = (uint32_t)rng();
                        float f = std::ldexp((float)(int)(r % 2001 - 1000), (int)(r >> 20) % 40 - 20);
                        if (r % 97 == 0) f = INFINITY;
                        if (r % 89 == 0) f = NAN;
                        blk[(size_t)k * kConvBlock + q] = f;
                    }
                for (float &x : w) x = std::ldexp((float)(int)(rng() % 201 - 100), (int)(rng() % 30) - 15);
                for (float &x : bias) x = std::ldexp((float)(int)(rng() % 201 - 100), -3);
                std::vector<uint32_t> start((size_t)oc * 20);
                for (auto &x : start) x = fbits((float)(int)(rng() % 100));
                ASSERT_NO_FATAL_FAILURE(expect_wide_engines_agree(
                    w.data(), bias.data(), ic, oc, kh, kw, ra, FP32, blk.data(), count, start,
                    "oc " + std::to_string(oc) + " ic " + std::to_string(ic) + " ra " +
                        std::to_string(ra)));
            }
}

// The FP32 engine given its block as rows (run_rows), each row anywhere in
// memory: the eight-lane form reads the rows where they are, the four- and
// sixteen-lane forms copy them into a block. Rows out of order in memory,
// some shared by two taps; channel counts around the groups of three, odd
// and even K, both sum orders, infinities and NaNs: the bits of run on the
// block the rows make, at every width asked for.
TEST_F(FtzTest, Fp32RowsGiveTheBlocksBits) {
    std::mt19937 rng(29);
    const int kh = 1, kw = 3, count = 16;
    for (int oc : {1, 2, 4, 7, 13})
        for (int ic : {3, 4})
            for (int ra = 0; ra < 2; ra++) {
                const int K = ic * kh * kw;
                // Row k of the block is row (K - 1 - k) / 2 x 2 of store, so
                // taps 2m and 2m + 1 (K even) share one stored row.
                std::vector<float> store((size_t)K * kConvBlock + 3), blk((size_t)K * kConvBlock);
                for (float &f : store) {
                    const uint32_t r = (uint32_t)rng();
                    f = std::ldexp((float)(int)(r % 2001 - 1000), (int)(r >> 20) % 40 - 20);
                    if (r % 97 == 0) f = INFINITY;
                    if (r % 89 == 0) f = NAN;
                }
                std::vector<const float *> rows(K);
                for (int k = 0; k < K; k++) {
                    rows[k] = store.data() + 3 + (size_t)((K - 1 - k) / 2 * 2) * kConvBlock;
                    memcpy(&blk[(size_t)k * kConvBlock], rows[k], kConvBlock * sizeof(float));
                }
                std::vector<float> w((size_t)oc * K), bias(oc);
                for (float &x : w) x = std::ldexp((float)(int)(rng() % 201 - 100), (int)(rng() % 30) - 15);
                for (float &x : bias) x = std::ldexp((float)(int)(rng() % 201 - 100), -3);
                std::vector<uint32_t> start((size_t)oc * 20);
                for (auto &x : start) x = fbits((float)(int)(rng() % 100));
                for (conv_isa isa : {CONV_ISA_SSE2, CONV_ISA_AVX2, CONV_ISA_AVX512}) {
                    std::vector<uint32_t> want = start, got = start;
                    conv_float_engine e(w.data(), bias.data(), ic, oc, kh, kw, ra, FP32, FP32, isa);
                    e.run(blk.data(), 4, count, want.data(), 20);
                    e.run_rows(rows.data(), 4, count, got.data(), 20);
                    ASSERT_EQ(want, got) << "oc " << oc << " ic " << ic << " ra " << ra << " isa "
                                         << isa;
                }
            }
}

// The 16-bit engine at eight and at sixteen lanes runs several output
// channels at once: channel counts around those groups, one and two groups
// of 32 input channels, both result_add settings, FP16 and BF16, with
// infinities and NaNs on both sides and BF16 products tiny enough for the
// adder's own path, against the four-lane form.
TEST_F(FtzTest, SixteenBitChannelGroupsGiveTheSameBits) {
    std::mt19937 rng(17);
    const int kh = 1, kw = 2, count = 13;
    for (int prec : {FP16, BFP16})
        for (int oc : {1, 2, 3, 4, 5, 7, 9})
            for (int ic : {21, 40})
                for (int ra = 0; ra < 2; ra++) {
                    const int K = ic * kh * kw, ic32 = (ic + 31) / 32 * 32;
                    auto value = [&](int lo, int span) -> uint16_t {
                        const uint32_t r = (uint32_t)rng();
                        if (r % 131 == 0) return prec == FP16 ? 0xfc00 : 0xff80;
                        if (r % 137 == 0) return 0x7e00;
                        const float f = std::ldexp((float)(int)(r % 2001 - 1000),
                                                   lo + (int)((r >> 20) % (uint32_t)span));
                        return prec == FP16 ? f16_of(f) : bf_of(f);
                    };
                    std::vector<uint16_t> blk((size_t)K * kConvBlock, 0),
                        w((size_t)oc * ic32 * kh * kw);
                    for (int k = 0; k < K; k++)
                        for (int q = 0; q < count; q++)
                            blk[(size_t)k * kConvBlock + q] =
                                prec == FP16 ? value(-16, 14) : value(-70, 60);
                    for (auto &x : w) x = prec == FP16 ? value(-12, 10) : value(-70, 50);
                    std::vector<float> bias(oc);
                    for (float &x : bias) x = std::ldexp((float)(int)(rng() % 201 - 100), -3);
                    std::vector<uint32_t> start((size_t)oc * 20);
                    for (auto &x : start) x = fbits((float)(int)(rng() % 100));
                    ASSERT_NO_FATAL_FAILURE(expect_wide_engines_agree(
                        w.data(), bias.data(), ic, oc, kh, kw, ra, prec, blk.data(), count,
                        start,
                        "prec " + std::to_string(prec) + " oc " + std::to_string(oc) + " ic " +
                            std::to_string(ic) + " ra " + std::to_string(ra)));
                }
}

// ---------------------------------------------------------------------------
// conv_core_quant

struct QuantCase {
    const char *name;
    std::vector<uint8_t> col;  // one position
    std::vector<int32_t> w;    // one output channel
    uint16_t bias;
    int prec, bias_en, result_add, clamp, rshift, in_signed, bias_signed, res_signed;
    uint32_t old;
    uint32_t want;  // the stored element, zero-extended
};

TEST(ConvCoreQuant, RoundingSaturationAndSigns) {
    const std::vector<uint8_t> ones = {1, 1, 1};
    const std::vector<int32_t> plus = {1, 1, 1}, minus = {-1, -1, -1};
    const QuantCase cases[] = {
        {"3 >> 1 signed", ones, plus, 0, INT8, 0, 0, 0, 1, 1, 0, 1, 0, 2},
        {"-3 >> 1 signed", ones, minus, 0, INT8, 0, 0, 0, 1, 1, 0, 1, 0, 0xff},
        {"-1 unsigned r 0", {1}, {-1}, 0, INT8, 0, 0, 0, 0, 0, 0, 0, 0, 255},
        {"relu of a negative sum", ones, minus, 0, INT8, 0, 0, 1, 1, 1, 0, 1, 0, 0},
        {"relu keeps a positive sum", ones, plus, 0, INT8, 0, 0, 1, 0, 1, 0, 1, 0, 3},
        {"signed int8 saturates", {100, 100}, {1, 1}, 0, INT8, 0, 0, 0, 0, 1, 0, 1, 0, 127},
        {"signed int8 saturates low", {0x9c, 0x9c}, {1, 1}, 0, INT8, 0, 0, 0, 0, 1, 0, 1, 0, 0x80},
        {"unsigned input 200", {200}, {2}, 0, INT16, 0, 0, 0, 0, 0, 0, 1, 0, 400},
        {"signed input -56", {200}, {2}, 0, INT16, 0, 0, 0, 0, 1, 0, 1, 0, (uint16_t)-112},
        {"signed bias", {1}, {1}, 0xfffe, INT16, 1, 0, 0, 0, 0, 1, 1, 0, 0xffff},
        {"unsigned bias", {1}, {1}, 0xfffe, INT32, 1, 0, 0, 0, 0, 0, 0, 0, 0xffff},
        {"unsigned int16 saturates", {255, 255}, {255, 255}, 0, INT16, 0, 0, 0, 0, 0, 0, 0, 0, 65535},
        {"shift 32 of a large unsigned sum", {1}, {-1}, 0, INT16, 0, 0, 0, 32, 0, 0, 0, 0, 1},
        {"shift 32 signed", {1}, {-1}, 0, INT16, 0, 0, 0, 32, 0, 0, 1, 0, 0},
        {"int32 accumulation wraps", {1}, {1}, 0, INT32, 0, 1, 0, 0, 0, 0, 1, 0x7fffffff, 0x80000000},
        {"int32 without accumulation", {1}, {1}, 0, INT32, 0, 0, 0, 0, 0, 0, 1, 0x7fffffff, 1},
        {"int16 ignores the old value", {1}, {1}, 0, INT16, 0, 1, 0, 0, 0, 0, 1, 0x1234, 1},
        {"weights beyond 16 bits", {2, 1}, {0x40000000, 0x7fffffff}, 0, INT32, 0, 0, 0, 0, 0, 0, 1, 0, 0xffffffffu},
    };
    for (const QuantCase &c : cases) {
        uint8_t out[4];
        memcpy(out, &c.old, 4);
        conv_core_quant(c.col.data(), c.w.data(), out, &c.bias, c.prec, (int)c.col.size(), 1, 1,
                        1, 1, 1, c.bias_en, c.result_add, c.clamp, c.rshift, c.in_signed,
                        c.bias_signed, c.res_signed);
        uint32_t got = 0;
        memcpy(&got, out, c.prec == INT8 ? 1 : c.prec == INT16 ? 2 : 4);
        EXPECT_EQ(got, c.want) << c.name;
    }
}

TEST(ConvCoreQuant, MatchesThePlainLoop) {
    std::mt19937 rng(5);
    const int ic = 9, oc = 11, kh = 3, kw = 3, oh = 4, ow = 9, K = ic * kh * kw, P = oh * ow;
    std::vector<uint8_t> col((size_t)P * K);
    for (auto &x : col) x = (uint8_t)rng();
    std::vector<uint16_t> bias(oc);
    for (auto &x : bias) x = (uint16_t)rng();
    for (int big = 0; big < 2; big++) {
        std::vector<int32_t> w((size_t)oc * K);
        for (auto &x : w) x = big ? (int32_t)rng() : (int32_t)(rng() % 767) - 383;
        for (int s = 0; s < 2; s++) {
            std::vector<int32_t> out((size_t)oc * P, 0);
            conv_core_quant(col.data(), w.data(), out.data(), bias.data(), INT32, ic, oc, oh, ow,
                            kh, kw, 1, 0, 0, 0, s, s, 1);
            for (int o = 0; o < oc; o++)
                for (int p = 0; p < P; p++) {
                    uint32_t sum = 0;
                    for (int k = 0; k < K; k++) {
                        const uint8_t b = col[(size_t)p * K + k];
                        const int32_t x = s ? (int8_t)b : b;
                        sum += (uint32_t)x * (uint32_t)w[(size_t)o * K + k];
                    }
                    sum += s ? (uint32_t)(int16_t)bias[o] : (uint32_t)bias[o];
                    ASSERT_EQ((uint32_t)out[o * P + p], sum) << "big " << big << " signed " << s;
                }
        }
    }
}

TEST(ConvCoreQuantDeathTest, OutputPrecisionFive) {
    const uint8_t col = 1;
    const int32_t w = 1;
    const uint16_t bias = 0;
    uint32_t out = 0;
    EXPECT_EXIT(QK_DEATH(conv_core_quant(&col, &w, &out, &bias, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0,
                                         0, 0, 0)),
                ::testing::ExitedWithCode(255),
                qk_test::assert_re("qet9k/cmodel/src/atomic_utils", "conv_core_quant", "267", "0",
                                   "none."));
}

}  // namespace

}  // namespace qet9k_cmodel_atomic_conv_cores_test
