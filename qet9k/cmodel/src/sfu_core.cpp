// The special-function unit: Horner series rounded at every step (FP32,
// FP16, BF16), the exponent part with its one-third round-up, and the Newton
// reciprocal square root, as single-element micro-operations and as the row
// loops the instruction model runs. Products and sums are rounded separately
// (the tree builds without floating-point contraction).
#include "sfu_core.h"

#include <string.h>

#include "atomic_utils.h"
#include "base_def.h"
#include "qk_fatal.h"

// Computes polynomials, exponents and reciprocal square roots directly on raw bit patterns. Each
// function has one bit-level kernel, shared by a single-value micro-operation and a row loop; only
// FP32 polynomial rows add a blocked loop, which repeats the kernel's arithmetic. The polynomial
// and exponent micro-operations run their check first, while the row loops check nothing and treat
// a precision that is neither FP32 nor FP16 as BF16. No state is kept between calls.
static constexpr const char *QK_SRC_PATH = "qet9k/cmodel/src/sfu_core";

namespace qk::model {

namespace {

// One Horner step in each format: acc x + c with the product and the sum
// rounded separately.
struct step_fp32 {
    using T = uint32_t;
    static T step(T acc, T x, T c) {
        const float p = bits_f32(acc) * bits_f32(x);
        return f32_bits(p + bits_f32(c));
    }
};
struct step_fp16 {
    using T = uint16_t;
    static T step(T acc, T x, T c) {
        // Two 11-bit significands give a product of at most 22 bits, which fits FP32's 24, so the
        // narrowing is the product's one rounding. It must happen before the sum.
        const uint16_t p = f16_narrow_rne(f32_bits(bits_f32(f16_widen(acc)) * bits_f32(f16_widen(x))));
        return f16_narrow_rne(f32_bits(bits_f32(f16_widen(p)) + bits_f32(f16_widen(c))));
    }
};
struct step_bf16 {
    using T = uint16_t;
    static float wide(T v) { return bits_f32((uint32_t)v << 16); }
    static T step(T acc, T x, T c) {
        const float a = wide(acc), b = wide(x);
        // The lambda offers the same product in double precision, evaluated only if
        // bf16_narrow_rule calls it.
        const uint16_t p = bf16_narrow_rule(f32_bits(a * b), [&] { return (double)a * (double)b; });
        const float pw = wide(p), cw = wide(c);
        return bf16_narrow_rule(f32_bits(pw + cw), [&] { return (double)pw + (double)cw; });
    }
};

template <typename S>
inline typename S::T horner(typename S::T x, int n, const typename S::T *coef) {
    // coef[0] is the constant term and coef[n - 1] the highest, so n must be at least 1; n = 1
    // returns coef[0] whatever x is. For coefficients 1, 2, 3 and x = 2, acc goes 3, 3 * 2 + 2 =
    // 8, 8 * 2 + 1 = 17.
    typename S::T acc = coef[n - 1];
    for (int k = n - 2; k >= 0; k--) acc = S::step(acc, x, coef[k]);
    return acc;
}

template <typename S>
void series_row(const typename S::T *a, typename S::T *r, uint64_t cnt,
                const typename S::T *coef, int n) {
    for (uint64_t i = 0; i < cnt; i++) r[i] = horner<S>(a[i], n, coef);
}

// FP32 rows a block at a time: the coefficient loop outside, the elements
// inside, so the compiler evaluates the block's independent elements with
// vector instructions. Every element still sees, per coefficient, one
// product and one sum, each rounded to FP32, in the same order as horner().
constexpr int kBlock = 64;

void series_row_fp32(const uint32_t *a, uint32_t *r, uint64_t cnt, const uint32_t *coef,
                     int n) {
    const float top = bits_f32(coef[n - 1]);
    uint64_t i = 0;
    // Only full blocks run here. With cnt = 150 they start at 0 and 64, i ends at 128, and the
    // last 22 elements go through horner() below.
    for (; i + kBlock <= cnt; i += kBlock) {
        float x[kBlock], acc[kBlock];
        memcpy(x, a + i, sizeof(x));
        for (int j = 0; j < kBlock; j++) acc[j] = top;
        for (int k = n - 2; k >= 0; k--) {
            const float c = bits_f32(coef[k]);
            for (int j = 0; j < kBlock; j++) {
                // Fusing this product with the sum below would drop a rounding, and block elements
                // could then differ from tail elements in the last bit.
                const float p = acc[j] * x[j];
                acc[j] = p + c;
            }
        }
        memcpy(r + i, acc, sizeof(acc));
    }
    series_row<step_fp32>(a + i, r + i, cnt - i, coef, n);
}

// Exponent part of a pattern with kExpBits exponent bits and kFracBits
// fraction bits; the round-up threshold is kThr (fraction strictly above).
template <int kExpBits, int kFracBits, uint32_t kThr, bool kInt>
inline uint32_t normal_bits(uint32_t x) {
    constexpr int kW = 1 + kExpBits + kFracBits;
    constexpr uint32_t kFracMask = (1u << kFracBits) - 1, kExpMask = (1u << kExpBits) - 1;
    const uint32_t sign = (x >> (kW - 1)) & 1, e = (x >> kFracBits) & kExpMask;
    // kThr is a third of the fraction range rounded to an integer: 341 for 1024 / 3, 43 for 128 /
    // 3. FP32 1.5 has e = 127 and fraction 0x400000, above 0x2aaaab, so d = 1. A negative input
    // never rounds up, so -1.5 gives d = 0.
    const uint32_t d = (sign == 0 && (x & kFracMask) > kThr) ? 1u : 0u;
    // The integer form is the biased exponent without the sign: 128 for 1.5.
    if constexpr (kInt) return e + d;
    // The fraction is cleared, so 1.5 becomes 2.0 and -1.5 becomes -1.0. The mask stops a carry
    // out of the exponent field from reaching the sign bit.
    return sign << (kW - 1) | ((e + d) & kExpMask) << kFracBits;
}

template <typename T, uint32_t (*F)(uint32_t)>
void normal_row(const void *a, void *r, uint64_t cnt) {
    const T *src = (const T *)a;
    T *dst = (T *)r;
    for (uint64_t i = 0; i < cnt; i++) dst[i] = (T)F(src[i]);
}

inline uint32_t rsqrt_bits(uint32_t x, int iter) {
    const float xf = bits_f32(x);
    // The first guess comes from integer arithmetic on the pattern: for 4.0 it is 0x5f3759df -
    // 0x20400000 = 0x3ef759df, about 0.483. With iter = 0 this guess is the result.
    float y = bits_f32(0x5f3759dfu - (uint32_t)((int32_t)x >> 1));
    for (int i = 0; i < iter; i++) {
        const float hx = 0.5f * xf;
        // For x = 4 one step takes 0.483 to about 0.499. The grouping decides where each rounding
        // falls, so reordering the factors can change the result bits.
        const float t = (hx * y) * y;
        const float u = 1.5f - t;
        y = y * u;
    }
    return f32_bits(y);
}

uint32_t normal_value(uint32_t x, int in_prec, int out_prec) {
    const bool to_int = out_prec == INT16 || out_prec == INT32;
    if (in_prec == FP32)
        return to_int ? normal_bits<8, 23, 0x2aaaab, true>(x) : normal_bits<8, 23, 0x2aaaab, false>(x);
    if (in_prec == FP16)
        return to_int ? normal_bits<5, 10, 341, true>(x) : normal_bits<5, 10, 341, false>(x);
    return to_int ? normal_bits<8, 7, 43, true>(x) : normal_bits<8, 7, 43, false>(x);
}

}  // namespace

// Must pass before horner() runs, since that reads coef[n - 1] without a test of its own.
void sfu_check_tailor(int in_prec, int n, const void *coeff) {
    QK_ASSERT_AT(in_prec == FP16 || in_prec == BFP16 || in_prec == FP32, "microop_tailor", 9,
                 "in_prec == FP16 || in_prec == BFP16 || in_prec == FP32",
                 "prec type(0x%d) is not supported\n\n", in_prec);
    QK_ASSERT_AT(n >= 1, "microop_tailor", 10, "coeff_len >=1",
                 "coeff_len(0x%d) must be equal or greater than 1 \n\n", n);
    QK_ASSERT_AT(coeff != NULL, "microop_tailor", 11, "p_coeff != __null", "none.");
}

// An integer output must be as wide as the input, because results are stored at the input's
// element width. The unbraced chain relies on QK_ASSERT_AT expanding to a single statement.
void sfu_check_normal(int in_prec, int out_prec) {
    if (in_prec == FP16)
        QK_ASSERT_AT(out_prec == INT16 || out_prec == FP16, "microop_normal", 50,
                     "out_prec == INT16 || out_prec == FP16",
                     "output prec type(0x%d) is not supported\n\n", out_prec);
    else if (in_prec == BFP16)
        QK_ASSERT_AT(out_prec == INT16 || out_prec == BFP16, "microop_normal", 52,
                     "out_prec == INT16 || out_prec == BFP16",
                     "output prec type(0x%d) is not supported\n\n", out_prec);
    else if (in_prec == FP32)
        QK_ASSERT_AT(out_prec == INT32 || out_prec == FP32, "microop_normal", 54,
                     "out_prec == INT32 || out_prec == FP32",
                     "output prec type(0x%d) is not supported\n\n", out_prec);
    else
        QK_ASSERT_AT(false, "microop_normal", 55, "0",
                     "input prec type(0x%d) is not supported\n\n", in_prec);
}

void sfu_series_row(int in_prec, const void *a, void *r, uint64_t cnt, const void *coef, int n) {
    if (in_prec == FP32)
        series_row_fp32((const uint32_t *)a, (uint32_t *)r, cnt, (const uint32_t *)coef, n);
    else if (in_prec == FP16)
        series_row<step_fp16>((const uint16_t *)a, (uint16_t *)r, cnt, (const uint16_t *)coef, n);
    else
        series_row<step_bf16>((const uint16_t *)a, (uint16_t *)r, cnt, (const uint16_t *)coef, n);
}

void sfu_normal_row(int in_prec, int out_prec, const void *a, void *r, uint64_t cnt) {
    const bool to_int = out_prec == INT16 || out_prec == INT32;
    if (in_prec == FP32) {
        if (to_int) normal_row<uint32_t, normal_bits<8, 23, 0x2aaaab, true>>(a, r, cnt);
        else normal_row<uint32_t, normal_bits<8, 23, 0x2aaaab, false>>(a, r, cnt);
    } else if (in_prec == FP16) {
        if (to_int) normal_row<uint16_t, normal_bits<5, 10, 341, true>>(a, r, cnt);
        else normal_row<uint16_t, normal_bits<5, 10, 341, false>>(a, r, cnt);
    } else {
        if (to_int) normal_row<uint16_t, normal_bits<8, 7, 43, true>>(a, r, cnt);
        else normal_row<uint16_t, normal_bits<8, 7, 43, false>>(a, r, cnt);
    }
}

void sfu_rsqrt_row(const uint32_t *a, uint32_t *r, uint64_t cnt, int iter) {
    for (uint64_t i = 0; i < cnt; i++) r[i] = rsqrt_bits(a[i], iter);
}

DataUnion microop_tailor(DataUnion x, int in_prec, int n, const void *coeff) {
    sfu_check_tailor(in_prec, n, coeff);
    // Starting from x lets a 16-bit result replace u16 without leaving the rest of r
    // uninitialised.
    DataUnion r = x;
    if (in_prec == FP32)
        r.u32 = horner<step_fp32>(x.u32, n, (const uint32_t *)coeff);
    else if (in_prec == FP16)
        r.u16 = horner<step_fp16>(x.u16, n, (const uint16_t *)coeff);
    else
        r.u16 = horner<step_bf16>(x.u16, n, (const uint16_t *)coeff);
    return r;
}

DataUnion microop_normal(DataUnion x, int in_prec, int out_prec) {
    sfu_check_normal(in_prec, out_prec);
    DataUnion r = x;
    const uint32_t v = normal_value(in_prec == FP32 ? x.u32 : x.u16, in_prec, out_prec);
    if (in_prec == FP32)
        r.u32 = v;
    else
        r.u16 = (uint16_t)v;
    return r;
}

DataUnion microp_rsqrt(DataUnion x, int iter) {
    DataUnion r;
    r.u32 = rsqrt_bits(x.u32, iter);
    return r;
}

}  // namespace qk::model
