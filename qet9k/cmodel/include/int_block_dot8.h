#ifndef QK_INT_BLOCK_DOT8_H
#define QK_INT_BLOCK_DOT8_H

// The integer form of the engine's block adder (int_block_dot.h) across the
// 8 lanes of a 256-bit vector, for processors without the 16-lane
// instructions: the same bounds, tests and sums, with 16-bit multiply-adds
// (vpmaddwd) added into 32-bit sums in place of the fused integer dot
// product. Both give the exact sum of the pair products: every integer is
// below 2^15 in magnitude, so a pair's two products and their sum fit 32
// bits, and the block's sums stay below 2^30.
//
// Where the 16-lane form converts and scales with its own rounding, this one
// rounds as the floating-point mode says, as the engine's 8-lane adder form
// (block_sum_from_max) does; the engine threads run to nearest even. Every
// value scaled here is a normal number or an integer, so flushing
// denormals changes nothing.

#include <immintrin.h>
#include <stdint.h>

#include "float_block_sum.h"

#define QK_MM_AVX2_INT "avx2"

namespace qk::model {

// The bounds of runs of values, per lane (as int_span16): hi, lo
// (kSpanNone, -kSpanNone for a run of zeros), w the largest significant
// width, unfit the lanes (all bits set) with a subnormal, an infinity or a
// NaN.
struct int_span8 {
    __m256i hi, lo, w, unfit;
};

// What a run's bounds are gathered from, per lane, so that a value costs
// few operations: the largest magnitude bits amax (its exponent is hi; an
// infinity or a NaN is at least 0x7f800000), the smallest magnitude bits
// less one amin1 (unsigned: a zero wraps to the largest, a subnormal lies
// below 0x7fffff), and over the nonzero values the smallest e + tz + 127
// (lotz: a zero leaves it as it is) and tz + 127 (tzm), tz the trailing
// zeros of the 24-bit significand (a zero counts 23, the most any value
// has, so it never lowers tzm).
struct int_span_acc8 {
    __m256i amax, amin1, lotz, tzm;
};

[[gnu::always_inline]] __attribute__((target(QK_MM_AVX2_INT))) inline int_span_acc8
int_span_start8() {
    const __m256i ones = _mm256_set1_epi32(-1);
    return {_mm256_setzero_si256(), ones, ones, ones};
}

// Folds the 8 values v (FP32 bits) into the lanes' bounds.
[[gnu::always_inline]] __attribute__((target(QK_MM_AVX2_INT))) inline void int_span_add8(
    __m256i v, int_span_acc8 *s) {
    const __m256i a = _mm256_and_si256(v, _mm256_set1_epi32(0x7fffffff));
    s->amax = _mm256_max_epi32(s->amax, a);
    s->amin1 = _mm256_min_epu32(s->amin1, _mm256_sub_epi32(a, _mm256_set1_epi32(1)));
    // Trailing zeros of the significand: the exponent field of its lowest
    // set bit, converted.
    const __m256i m = _mm256_or_si256(_mm256_and_si256(a, _mm256_set1_epi32(0x7fffff)),
                                      _mm256_set1_epi32(0x800000));
    const __m256i low = _mm256_and_si256(m, _mm256_sub_epi32(_mm256_setzero_si256(), m));
    const __m256i tzb = _mm256_srli_epi32(_mm256_castps_si256(_mm256_cvtepi32_ps(low)), 23);
    const __m256i zero = _mm256_cmpeq_epi32(a, _mm256_setzero_si256());
    const __m256i lotz = _mm256_add_epi32(_mm256_srli_epi32(a, 23), tzb);
    s->lotz = _mm256_min_epu32(s->lotz, _mm256_or_si256(lotz, zero));
    s->tzm = _mm256_min_epu32(s->tzm, tzb);
}

// The bounds of the values folded into s.
[[gnu::always_inline]] __attribute__((target(QK_MM_AVX2_INT))) inline int_span8 int_span_finish8(
    const int_span_acc8 &s) {
    const __m256i none = _mm256_cmpeq_epi32(s.amax, _mm256_setzero_si256());  // zeros only
    const __m256i hi = _mm256_srli_epi32(s.amax, 23);
    const __m256i lo = _mm256_sub_epi32(s.lotz, _mm256_set1_epi32(127));
    const __m256i w = _mm256_sub_epi32(_mm256_set1_epi32(151), s.tzm);
    // amax >= 0x7f800000 (a signed compare: amax is below 2^31), or
    // amin1 < 0x7fffff unsigned.
    const __m256i special = _mm256_cmpgt_epi32(s.amax, _mm256_set1_epi32(0x7f7fffff));
    const __m256i denormal = _mm256_xor_si256(
        _mm256_cmpeq_epi32(_mm256_max_epu32(s.amin1, _mm256_set1_epi32(0x7fffff)), s.amin1),
        _mm256_set1_epi32(-1));
    return {_mm256_blendv_epi8(hi, _mm256_set1_epi32(kSpanNone), none),
            _mm256_blendv_epi8(lo, _mm256_set1_epi32(-kSpanNone), none),
            _mm256_andnot_si256(none, w), _mm256_or_si256(special, denormal)};
}

// The 8 values v (FP32 bits) as integers in units of 2^(lo - 150) of their
// lanes: val signed, mag its magnitude. A lane whose run fits has lo at
// least 9 above every exponent and at most its exponent plus the trailing
// zeros of its significand, so the significand shifts right exactly; lanes
// that do not fit give values of no use.
[[gnu::always_inline]] __attribute__((target(QK_MM_AVX2_INT))) inline void int_values8(
    __m256i v, __m256i lo, __m256i *val, __m256i *mag) {
    const __m256i a = _mm256_and_si256(v, _mm256_set1_epi32(0x7fffffff));
    const __m256i e = _mm256_srli_epi32(a, 23);
    const __m256i m = _mm256_or_si256(_mm256_and_si256(a, _mm256_set1_epi32(0x7fffff)),
                                      _mm256_set1_epi32(0x800000));
    // A count of 32 or more (or a negative one) gives 0.
    const __m256i shifted = _mm256_srlv_epi32(m, _mm256_sub_epi32(lo, e));
    *mag = _mm256_andnot_si256(_mm256_cmpeq_epi32(a, _mm256_setzero_si256()), shifted);
    // The sign of v onto the magnitude (0 where it is 0).
    *val = _mm256_sign_epi32(*mag, _mm256_or_si256(v, _mm256_set1_epi32(1)));
}

// Two values' worth of 32-bit integers as one pair word: lo in the low half.
[[gnu::always_inline]] __attribute__((target(QK_MM_AVX2_INT))) inline __m256i int_pair8(
    __m256i lo, __m256i hi) {
    return _mm256_or_si256(_mm256_and_si256(lo, _mm256_set1_epi32(0xffff)),
                           _mm256_slli_epi32(hi, 16));
}

// The integer block sums of R rows against NP panels of 8 lanes (zi[h],
// za[h]: panel h, pairs x 8 words), each broadcast of a row's pair feeding
// every panel: without kHigh, acc[r][h] lane l is the sum over pairs p of
// the pair products xi[r][p] . zi[h][p x 8 + l]; with kHigh, hmax[r][h]
// takes the high halves of the magnitude products xa[r][p] x za[h][p x 8 +
// l] or-ed together (per half of the lane, then of the lane): its top bit
// is the top bit of the largest, and it is 0 when they all are, which is all
// int_block_shift8 reads.
template <int R, int NP, bool kHigh>
[[gnu::always_inline]] __attribute__((target(QK_MM_AVX2_INT))) inline void int_dot8(
    const uint32_t *const *xi, const uint32_t *const *xa, const uint32_t *const *zi,
    const uint32_t *const *za, int pairs, __m256i (*out)[2]) {
    // The sums (or high halves) in locals, so that they stay in registers.
    __m256i s[R][NP];
    for (int r = 0; r < R; r++)
        for (int h = 0; h < NP; h++) s[r][h] = _mm256_setzero_si256();
    const uint32_t *const *x = kHigh ? xa : xi;
    const uint32_t *const *z = kHigh ? za : zi;
    for (int p = 0; p < pairs; p++) {
        __m256i zv[NP];
        for (int h = 0; h < NP; h++) zv[h] = _mm256_loadu_si256((const __m256i *)(z[h] + p * 8));
        for (int r = 0; r < R; r++) {
            const __m256i xb = _mm256_set1_epi32((int)x[r][p]);
            for (int h = 0; h < NP; h++)
                s[r][h] = kHigh ? _mm256_or_si256(s[r][h], _mm256_mulhi_epu16(zv[h], xb))
                                : _mm256_add_epi32(s[r][h], _mm256_madd_epi16(zv[h], xb));
        }
    }
    for (int r = 0; r < R; r++)
        for (int h = 0; h < NP; h++) {
            if (kHigh)
                s[r][h] = _mm256_or_si256(_mm256_and_si256(s[r][h], _mm256_set1_epi32(0xffff)),
                                          _mm256_srli_epi32(s[r][h], 16));
            out[r][h] = s[r][h];
        }
}

// From the high halves h of a row's magnitude products, or-ed together (the
// top bit of the largest): sh of each lane (0 where nothing is shifted out),
// and whether every lane may take the integer form (no product overflows),
// as int_block_shift.
[[gnu::always_inline]] __attribute__((target(QK_MM_AVX2_INT))) inline bool int_block_shift8(
    int32_t x_lo, __m256i z_lo, __m256i h, __m256i *sh) {
    // The top bit t of the largest product, at least 15 (which bounds it
    // when h = 0), from the exponent field f of h as FP32 (h is below 2^16,
    // so its conversion is exact): t = max(f, 126) - 111, as a nonzero h
    // gives f of 127 or more and 0 converts to +0, whose field is 0.
    // sh = max(t - 24, 0) = max(f - 135, 0): a saturating subtraction in the
    // low half of each lane (f is at most 143, the high half 0).
    const __m256i f = _mm256_srli_epi32(_mm256_castps_si256(_mm256_cvtepi32_ps(h)), 23);
    *sh = _mm256_subs_epu16(f, _mm256_set1_epi32(135));
    // E = t + 127 + L <= 254, L = x_lo + z_lo - 300: t + 111 + z_lo <= 538 - x_lo.
    const __m256i t111 = _mm256_max_epi32(f, _mm256_set1_epi32(126));
    const __m256i over =
        _mm256_cmpgt_epi32(_mm256_add_epi32(t111, z_lo), _mm256_set1_epi32(538 - x_lo));
    return _mm256_testz_si256(over, over);
}

// The block sums from the aligned integer sums t: t x 2^(L + sh), rounded
// once (as int_block_finish).
[[gnu::always_inline]] __attribute__((target(QK_MM_AVX2_INT))) inline __m256 int_block_finish8(
    int32_t x_lo, __m256i z_lo, __m256i t, __m256i sh) {
    // 2^(L + sh) as FP32: a run of zeros gives a huge L, which only ever
    // scales 0.
    const __m256i biased =
        _mm256_add_epi32(_mm256_add_epi32(z_lo, _mm256_set1_epi32(x_lo - 173)), sh);
    const __m256 scale = _mm256_castsi256_ps(
        _mm256_slli_epi32(_mm256_min_epi32(biased, _mm256_set1_epi32(254)), 23));
    return _mm256_mul_ps(_mm256_cvtepi32_ps(t), scale);
}

// The scale of the truncated sums (as int_trunc_scale16): the products
// scaled by 2^k, k = 300 - x_lo - z_lo - sh, through their exponent fields
// when every lane's k lies from 1 to 126 (the result), else by
// multiplication.
[[gnu::always_inline]] __attribute__((target(QK_MM_AVX2_INT))) inline bool int_trunc_scale8(
    int32_t x_lo, __m256i z_lo, __m256i sh, __m256i *scale) {
    const __m256i biased =
        _mm256_sub_epi32(_mm256_sub_epi32(_mm256_set1_epi32(427 - x_lo), z_lo), sh);
    // A lane of zeros only (z_lo = -kSpanNone) takes k = 1.
    const __m256i zeros = _mm256_cmpgt_epi32(z_lo, _mm256_set1_epi32(-kSpanNone - 1));
    const __m256i k = _mm256_blendv_epi8(_mm256_sub_epi32(biased, _mm256_set1_epi32(127)),
                                         _mm256_set1_epi32(1), zeros);
    const __m256i out = _mm256_or_si256(_mm256_cmpgt_epi32(_mm256_set1_epi32(1), k),
                                        _mm256_cmpgt_epi32(k, _mm256_set1_epi32(126)));
    const bool by_exponent = x_lo < -kSpanNone && _mm256_testz_si256(out, out);
    const __m256i clamped = _mm256_min_epi32(_mm256_max_epi32(biased, _mm256_set1_epi32(1)),
                                             _mm256_set1_epi32(254));
    *scale = _mm256_slli_epi32(by_exponent ? k : clamped, 23);
    return by_exponent;
}

// The truncated sums of NP panels: t[h] lane l is the sum over c < cnt of
// the FP32 products x[c] x z[h][c x z_step + l] scaled by the power of two
// scale[h] gives (added to the products' exponent fields with kByExponent,
// multiplied otherwise) and truncated: exact, as int_trunc16 explains.
template <int NP, bool kByExponent>
[[gnu::always_inline]] __attribute__((target(QK_MM_AVX2_INT))) inline void int_trunc8(
    const float *x, const float *const *z, int64_t z_step, int cnt, const __m256i *scale,
    __m256i *t) {
    const auto scaled = [&](__m256 xb, const float *zc, __m256i sc)
                            __attribute__((target(QK_MM_AVX2_INT))) {
        const __m256 p = _mm256_mul_ps(xb, _mm256_loadu_ps(zc));
        const __m256 s =
            kByExponent ? _mm256_castsi256_ps(_mm256_add_epi32(_mm256_castps_si256(p), sc))
                        : _mm256_mul_ps(p, _mm256_castsi256_ps(sc));
        return _mm256_cvttps_epi32(s);
    };
    // Two sums per panel (even and odd c), each its own variable added to
    // as a vector of the compiler's (wrapping, as the integer additions do),
    // so that they stay in registers without copies.
    typedef uint32_t sum8 __attribute__((vector_size(32)));
    const __m256i sc0 = scale[0], sc1 = NP > 1 ? scale[1] : scale[0];
    const float *z0 = z[0], *z1 = NP > 1 ? z[1] : z[0];
    sum8 e0 = sum8{}, o0 = e0, e1 = e0, o1 = e0;
    int c = 0;
    for (; c + 2 <= cnt; c += 2) {
        const __m256 xe = _mm256_set1_ps(x[c]), xo = _mm256_set1_ps(x[c + 1]);
        e0 += (sum8)scaled(xe, z0 + c * z_step, sc0);
        o0 += (sum8)scaled(xo, z0 + (c + 1) * z_step, sc0);
        if (NP > 1) {
            e1 += (sum8)scaled(xe, z1 + c * z_step, sc1);
            o1 += (sum8)scaled(xo, z1 + (c + 1) * z_step, sc1);
        }
    }
    if (c < cnt) {
        const __m256 xe = _mm256_set1_ps(x[c]);
        e0 += (sum8)scaled(xe, z0 + c * z_step, sc0);
        if (NP > 1) e1 += (sum8)scaled(xe, z1 + c * z_step, sc1);
    }
    t[0] = (__m256i)(e0 + o0);
    if (NP > 1) t[1] = (__m256i)(e1 + o1);
}

}  // namespace qk::model

#endif
