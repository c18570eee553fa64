#ifndef QK_INT_BLOCK_DOT_H
#define QK_INT_BLOCK_DOT_H

// The integer form of the engine's block adder (float_addtree) for blocks
// that lose nothing to its alignment, across the 16 lanes of a vector.
//
// Every nonzero operand of a run (one side of a block: up to 32 values of a
// row of X, or of one lane's column of Z) is a multiple of 2^(lo - 150),
// where lo is the run's smallest biased exponent plus trailing zero bits of
// the 24-bit significand, and is below 2^(hi - 126), hi its largest biased
// exponent. As an integer in units of 2^(lo - 150) it is below 2^(24 + hi -
// lo), so it fits 16 signed bits when hi - lo <= -9. A product of two such
// integers is the FP32 product in units of 2^L, L = lo_x + lo_z - 300, and
// that product is exact in FP32 when the two operands' significant widths
// (24 minus trailing zeros) add up to at most 24, and normal when L >= -126.
//
// The adder aligns a block to the biased exponent E of its largest product
// with unit 2^(E - 151). With s the largest sum of biased exponents ex + ez
// of a block's operand pairs, E <= s - 126; when s + 23 <= lo_x + lo_z
// (2^(E - 151) <= 2^L) every product is a multiple of the unit, nothing is
// shifted out, and float_addtree gives the exact sum rounded once to nearest
// even. With s <= 380 no product overflows. The integer products then stay
// below 2^25 and the block's sum below 2^30: an exact 32-bit sum of 16-bit
// multiply-adds, converted to FP32 (rounding to nearest even) and scaled by
// 2^L (exact: a nonzero sum is at least 2^L >= 2^-126 and the scaling of a
// rounded value by a power of two rounds the same way, also to infinity).
// s comes from hi_x + hi_z when that bound already passes, else from the
// pairs themselves (16-bit exponent sums, 32 per vector).
//
// Operands are kept as pairs along k (k even in the low half of a 32-bit
// word, k + 1 in the high half), the form of the 16-bit multiply-add.

#include <immintrin.h>
#include <stdint.h>

#include "atomic_mm.h"
#include "float_block_sum.h"

#define QK_MM_AVX512_VNNI QK_MM_AVX512 ",avx512vnni"

namespace qk::model {

// The bounds of runs of values, per lane: hi, lo (kSpanNone, -kSpanNone for
// a run of zeros), w the largest significant width, unfit the lanes with a
// subnormal, an infinity or a NaN, special those with an infinity or a NaN.
struct int_span16 {
    __m512i hi, lo, w;
    __mmask16 unfit, special;
};

[[gnu::always_inline]] __attribute__((target(QK_MM_AVX512_VNNI))) inline int_span16
int_span_none16() {
    return {_mm512_set1_epi32(kSpanNone), _mm512_set1_epi32(-kSpanNone), _mm512_setzero_si512(),
            0, 0};
}

// Folds the 16 values at p (the first n when n < 16) into the lanes' bounds.
[[gnu::always_inline]] __attribute__((target(QK_MM_AVX512_VNNI))) inline void int_span_add16(
    const float *p, int n, int_span16 *s) {
    const __mmask16 take = n >= 16 ? (__mmask16)0xffff : (__mmask16)((1u << n) - 1);
    const u32x16 a = (u32x16)_mm512_maskz_loadu_epi32(take, p) & 0x7fffffffu;
    const u32x16 e = a >> 23;
    const __mmask16 nonzero = _mm512_test_epi32_mask((__m512i)a, (__m512i)a);
    const __mmask16 special = _mm512_cmpge_epu32_mask((__m512i)a, _mm512_set1_epi32(0x7f800000));
    s->special |= special;
    s->unfit |= special | (nonzero & _mm512_cmpeq_epi32_mask((__m512i)e, _mm512_setzero_si512()));
    // Trailing zeros of the significand: the exponent of its lowest set bit.
    const u32x16 m = (a & 0x7fffffu) | 0x800000u;
    const u32x16 low = m & -m;
    const i32x16 tz = (i32x16)((u32x16)__builtin_convertvector((i32x16)low, f32x16) >> 23) - 127;
    s->hi = _mm512_mask_max_epi32(s->hi, nonzero, s->hi, (__m512i)e);
    s->lo = _mm512_mask_min_epi32(s->lo, nonzero, s->lo, (__m512i)((i32x16)e + tz));
    s->w = _mm512_mask_max_epi32(s->w, nonzero, s->w, (__m512i)(24 - tz));
}

// The lanes whose runs fit 16-bit integers.
[[gnu::always_inline]] __attribute__((target(QK_MM_AVX512_VNNI))) inline __mmask16 int_span_fit16(
    const int_span16 &s) {
    return (__mmask16)(~s.unfit & _mm512_cmple_epi32_mask(_mm512_sub_epi32(s.hi, s.lo),
                                                         _mm512_set1_epi32(-9)));
}

// The 16 values at p (the first n, the others 0) as integers in units of
// 2^(lo - 150) of their lanes, and their biased exponents (0 for zeros).
// Lanes that do not fit give values of no use.
[[gnu::always_inline]] __attribute__((target(QK_MM_AVX512_VNNI))) inline void int_values16(
    const float *p, int n, __m512i lo, __m512i *val, __m512i *exp) {
    const __mmask16 take = n >= 16 ? (__mmask16)0xffff : (__mmask16)((1u << n) - 1);
    const __m512i bits = _mm512_maskz_loadu_epi32(take, p);
    const u32x16 a = (u32x16)bits & 0x7fffffffu;
    const u32x16 e = a >> 23;
    const u32x16 m = (a & 0x7fffffu) | 0x800000u;
    const i32x16 sh = (i32x16)e - (i32x16)lo;
    const __m512i zero = _mm512_setzero_si512();
    const __mmask16 all = 0xffff;
    __m512i v = _mm512_maskz_sllv_epi32(all, (__m512i)m, (__m512i)(sh > 0 ? sh : 0));
    v = _mm512_maskz_srlv_epi32(all, v, (__m512i)(sh < 0 ? -sh : 0));
    const __mmask16 nonzero = _mm512_test_epi32_mask((__m512i)a, (__m512i)a);
    const __mmask16 neg = _mm512_movepi32_mask(bits);
    v = _mm512_maskz_mov_epi32(nonzero, v);
    *val = _mm512_mask_sub_epi32(v, neg, zero, v);
    *exp = (__m512i)e;
}

// Two lanes' worth of 32-bit values as one pair word: lo in the low half.
[[gnu::always_inline]] __attribute__((target(QK_MM_AVX512_VNNI))) inline __m512i int_pair16(
    __m512i lo, __m512i hi) {
    return (__m512i)(((u32x16)lo & 0xffffu) | ((u32x16)hi << 16));
}

// The integer block sums of R rows against one panel of 16 lanes: acc[r]
// lane l is the sum over pairs p of the pair products xi[r][p] . zi[p x 16 +
// l]. With kExp, emax[r] also takes the largest 16-bit exponent sums
// xe[r][p] + ze[p x 16 + l] (per half of the lane).
template <int R, bool kExp>
[[gnu::always_inline]] __attribute__((target(QK_MM_AVX512_VNNI))) inline void int_dot16(
    const uint32_t *const *xi, const uint32_t *const *xe, const uint32_t *zi,
    const uint32_t *ze, int pairs, __m512i *acc, __m512i *emax) {
    __m512i odd[R];
    for (int r = 0; r < R; r++) {
        acc[r] = _mm512_setzero_si512();
        odd[r] = _mm512_setzero_si512();
        emax[r] = _mm512_setzero_si512();
    }
    int p = 0;
    for (; p + 2 <= pairs; p += 2) {
        const __m512i z0 = _mm512_loadu_si512(zi + p * 16);
        const __m512i z1 = _mm512_loadu_si512(zi + p * 16 + 16);
        for (int r = 0; r < R; r++) {
            acc[r] = _mm512_dpwssd_epi32(acc[r], z0, _mm512_set1_epi32((int)xi[r][p]));
            odd[r] = _mm512_dpwssd_epi32(odd[r], z1, _mm512_set1_epi32((int)xi[r][p + 1]));
        }
        if (kExp) {
            const __m512i e0 = _mm512_loadu_si512(ze + p * 16);
            const __m512i e1 = _mm512_loadu_si512(ze + p * 16 + 16);
            for (int r = 0; r < R; r++) {
                emax[r] = _mm512_max_epu16(
                    emax[r], _mm512_add_epi16(e0, _mm512_set1_epi32((int)xe[r][p])));
                emax[r] = _mm512_max_epu16(
                    emax[r], _mm512_add_epi16(e1, _mm512_set1_epi32((int)xe[r][p + 1])));
            }
        }
    }
    if (p < pairs) {
        const __m512i z0 = _mm512_loadu_si512(zi + p * 16);
        const __m512i e0 = kExp ? _mm512_loadu_si512(ze + p * 16) : _mm512_setzero_si512();
        for (int r = 0; r < R; r++) {
            acc[r] = _mm512_dpwssd_epi32(acc[r], z0, _mm512_set1_epi32((int)xi[r][p]));
            if (kExp)
                emax[r] = _mm512_max_epu16(
                    emax[r], _mm512_add_epi16(e0, _mm512_set1_epi32((int)xe[r][p])));
        }
    }
    for (int r = 0; r < R; r++) {
        acc[r] = _mm512_add_epi32(acc[r], odd[r]);
        if (kExp) {
            const u32x16 lo = (u32x16)emax[r] & 0xffffu, hi = (u32x16)emax[r] >> 16;
            emax[r] = (__m512i)(lo > hi ? lo : hi);
        }
    }
}

// The bounds one block's test takes from a side: per lane for Z, the same in
// every lane for a row of X.
struct int_side16 {
    __m512i_u hi, lo, w;  // kept in unaligned buffers
    __mmask16 fit;
};

// The lanes of a block that the integer form may take without the exponent
// pass (side) and with it (fit), from the two sides' bounds.
[[gnu::always_inline]] __attribute__((target(QK_MM_AVX512_VNNI))) inline void int_block_lanes(
    const int_side16 &x, const int_side16 &z, __mmask16 *fit, __mmask16 *side) {
    const __m512i lo = _mm512_add_epi32(x.lo, z.lo), hi = _mm512_add_epi32(x.hi, z.hi);
    *fit = x.fit & z.fit &
           _mm512_cmple_epi32_mask(_mm512_add_epi32(x.w, z.w), _mm512_set1_epi32(24)) &
           _mm512_cmpge_epi32_mask(lo, _mm512_set1_epi32(174));
    *side = _mm512_cmple_epi32_mask(_mm512_add_epi32(hi, _mm512_set1_epi32(23)), lo) &
            _mm512_cmple_epi32_mask(hi, _mm512_set1_epi32(380));
}

// The lanes that pass the test with s the pairs' largest exponent sums.
[[gnu::always_inline]] __attribute__((target(QK_MM_AVX512_VNNI))) inline __mmask16 int_block_exp(
    const int_side16 &x, const int_side16 &z, __m512i s) {
    const __m512i lo = _mm512_add_epi32(x.lo, z.lo);
    return _mm512_cmple_epi32_mask(_mm512_add_epi32(s, _mm512_set1_epi32(23)), lo) &
           _mm512_cmple_epi32_mask(s, _mm512_set1_epi32(380));
}

// The block sums from the integer sums: acc x 2^L, rounded once.
[[gnu::always_inline]] __attribute__((target(QK_MM_AVX512_VNNI))) inline __m512 int_block_finish(
    const int_side16 &x, const int_side16 &z, __m512i acc) {
    const int rne = _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC;
    // 2^L as FP32: a run of zeros gives a huge L, which only ever scales 0.
    const i32x16 biased = (i32x16)x.lo + (i32x16)z.lo - 173;
    const __m512 scale = (__m512)((biased < 254 ? biased : 254) << 23);
    const __m512 f = _mm512_maskz_cvt_roundepi32_ps((__mmask16)0xffff, acc, rne);
    return _mm512_maskz_mul_round_ps((__mmask16)0xffff, f, scale, rne);
}

}  // namespace qk::model

#endif
