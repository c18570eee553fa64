#ifndef QK_INT_BLOCK_DOT_H
#define QK_INT_BLOCK_DOT_H

// The integer form of the engine's block adder (float_addtree) for blocks
// of operands with short significands (as FP16 and BF16 values widen to),
// across the 16 lanes of a vector.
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
// with unit 2^(E - 151) and drops the bits below it. The block's largest
// integer product P_max < 2^30 has its top bit at t = E - 127 - L, so the
// unit is 2^(L + sh), sh = t - 24 <= 5. When hi_x + hi_z + 23 <= lo_x + lo_z
// (the largest possible E then gives sh <= 0) and hi_x + hi_z <= 380 (no
// product overflows), nothing is shifted out: float_addtree gives the exact
// sum rounded once, and the integer products (below 2^25) sum exactly in 32
// bits through 16-bit multiply-adds; the sum converts to FP32 (rounding to
// nearest even) and is scaled by 2^L (exact: a nonzero sum is at least 2^L
// >= 2^-126, and scaling a rounded value by a power of two rounds the same
// way, also to infinity). Otherwise t comes from the high halves of the 16-bit
// magnitude products (all below 2^16: sh <= 0), and a lane with sh > 0
// takes sum_c trunc(P_c / 2^sh) from the FP32 products scaled by
// 2^-(L + sh), exactly (int_trunc16). The aligned sum stays below 2^30 and goes back as
// above with 2^(L + sh) (E from 26 to 254: the result is 0, at least
// 2^-125, or an infinity from rounding, as float_addtree gives).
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
// 2^(lo - 150) of their lanes (the scaling is exact and gives an integer
// for a lane that fits): val signed, mag its magnitude. Lanes that do not
// fit give values of no use.
[[gnu::always_inline]] __attribute__((target(QK_MM_AVX512_VNNI))) inline void int_values16(
    const float *p, int n, __m512i lo, __m512i *val, __m512i *mag) {
    const __mmask16 take = n >= 16 ? (__mmask16)0xffff : (__mmask16)((1u << n) - 1);
    const __mmask16 all = 0xffff;
    const int rne = _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC;
    const __m512 v = _mm512_maskz_loadu_ps(take, p);
    const __m512 by = _mm512_maskz_cvt_roundepi32_ps(all, (__m512i)(150 - (i32x16)lo), rne);
    *val = _mm512_maskz_cvt_roundps_epi32(all, _mm512_maskz_scalef_round_ps(all, v, by, rne), rne);
    *mag = _mm512_maskz_abs_epi32(all, *val);
}

// Two lanes' worth of 32-bit values as one pair word: lo in the low half.
[[gnu::always_inline]] __attribute__((target(QK_MM_AVX512_VNNI))) inline __m512i int_pair16(
    __m512i lo, __m512i hi) {
    return (__m512i)(((u32x16)lo & 0xffffu) | ((u32x16)hi << 16));
}

// The integer block sums of R rows against one panel of 16 lanes: with
// kSum, acc[r] lane l is the sum over pairs p of the pair products xi[r][p]
// . zi[p x 16 + l]. With kHigh, hmax[r] takes the high halves of the
// magnitude products xa[r][p] x za[p x 16 + l] or-ed together (per half of
// the lane, then of the lane): its top bit is the top bit of the largest,
// and it is 0 when they all are, which is all int_block_shift reads.
template <int R, bool kHigh, bool kSum = true>
[[gnu::always_inline]] __attribute__((target(QK_MM_AVX512_VNNI))) inline void int_dot16(
    const uint32_t *const *xi, const uint32_t *const *xa, const uint32_t *zi,
    const uint32_t *za, int pairs, __m512i *acc, __m512i *hmax) {
    // Two independent chains of sums, for even and odd pairs; the high
    // halves of a pair of pairs go in with one three-way or.
    __m512i odd[R];
    for (int r = 0; r < R; r++) {
        acc[r] = _mm512_setzero_si512();
        odd[r] = _mm512_setzero_si512();
        hmax[r] = _mm512_setzero_si512();
    }
    int p = 0;
    for (; p + 2 <= pairs; p += 2) {
        if (kSum) {
            const __m512i z0 = _mm512_loadu_si512(zi + p * 16);
            const __m512i z1 = _mm512_loadu_si512(zi + p * 16 + 16);
            for (int r = 0; r < R; r++) {
                acc[r] = _mm512_dpwssd_epi32(acc[r], z0, _mm512_set1_epi32((int)xi[r][p]));
                odd[r] = _mm512_dpwssd_epi32(odd[r], z1, _mm512_set1_epi32((int)xi[r][p + 1]));
            }
        }
        if (kHigh) {
            const __m512i a0 = _mm512_loadu_si512(za + p * 16);
            const __m512i a1 = _mm512_loadu_si512(za + p * 16 + 16);
            for (int r = 0; r < R; r++)
                hmax[r] = _mm512_ternarylogic_epi32(
                    hmax[r], _mm512_mulhi_epu16(a0, _mm512_set1_epi32((int)xa[r][p])),
                    _mm512_mulhi_epu16(a1, _mm512_set1_epi32((int)xa[r][p + 1])), 0xfe);
        }
    }
    if (p < pairs) {
        const __m512i z0 = kSum ? _mm512_loadu_si512(zi + p * 16) : _mm512_setzero_si512();
        const __m512i a0 = kHigh ? _mm512_loadu_si512(za + p * 16) : _mm512_setzero_si512();
        for (int r = 0; r < R; r++) {
            if (kSum) acc[r] = _mm512_dpwssd_epi32(acc[r], z0, _mm512_set1_epi32((int)xi[r][p]));
            if (kHigh)
                hmax[r] = _mm512_or_si512(
                    hmax[r], _mm512_mulhi_epu16(a0, _mm512_set1_epi32((int)xa[r][p])));
        }
    }
    for (int r = 0; r < R; r++) {
        if (kSum) acc[r] = _mm512_add_epi32(acc[r], odd[r]);
        if (kHigh) {
            const u32x16 h = (u32x16)hmax[r];
            hmax[r] = (__m512i)((h & 0xffffu) | (h >> 16));
        }
    }
}

// int_dot16 for two panels of 16 lanes at once (zi[h], za[h]: panel h),
// each broadcast of a row's pair feeding both: acc[r][h], hmax[r][h] as
// int_dot16 gives them for panel h. One chain of sums per row and panel.
template <int R, bool kHigh>
[[gnu::always_inline]] __attribute__((target(QK_MM_AVX512_VNNI))) inline void int_dot16x2(
    const uint32_t *const *xi, const uint32_t *const *xa, const uint32_t *const *zi,
    const uint32_t *const *za, int pairs, __m512i (*acc)[2], __m512i (*hmax)[2]) {
    // The sums and high halves in locals, so that they stay in registers.
    __m512i s0[R], s1[R];
    for (int r = 0; r < R; r++) s0[r] = s1[r] = _mm512_setzero_si512();
    if (!kHigh) {
        for (int p = 0; p < pairs; p++) {
            const __m512i z0 = _mm512_loadu_si512(zi[0] + p * 16);
            const __m512i z1 = _mm512_loadu_si512(zi[1] + p * 16);
            for (int r = 0; r < R; r++) {
                const __m512i x = _mm512_set1_epi32((int)xi[r][p]);
                s0[r] = _mm512_dpwssd_epi32(s0[r], z0, x);
                s1[r] = _mm512_dpwssd_epi32(s1[r], z1, x);
            }
        }
        for (int r = 0; r < R; r++) {
            acc[r][0] = s0[r];
            acc[r][1] = s1[r];
            hmax[r][0] = hmax[r][1] = _mm512_setzero_si512();
        }
        return;
    }
    int p = 0;
    for (; p + 2 <= pairs; p += 2) {
        const __m512i a00 = _mm512_loadu_si512(za[0] + p * 16);
        const __m512i a01 = _mm512_loadu_si512(za[0] + p * 16 + 16);
        const __m512i a10 = _mm512_loadu_si512(za[1] + p * 16);
        const __m512i a11 = _mm512_loadu_si512(za[1] + p * 16 + 16);
        for (int r = 0; r < R; r++) {
            const __m512i x0 = _mm512_set1_epi32((int)xa[r][p]);
            const __m512i x1 = _mm512_set1_epi32((int)xa[r][p + 1]);
            s0[r] = _mm512_ternarylogic_epi32(s0[r], _mm512_mulhi_epu16(a00, x0),
                                              _mm512_mulhi_epu16(a01, x1), 0xfe);
            s1[r] = _mm512_ternarylogic_epi32(s1[r], _mm512_mulhi_epu16(a10, x0),
                                              _mm512_mulhi_epu16(a11, x1), 0xfe);
        }
    }
    if (p < pairs) {
        const __m512i a0 = _mm512_loadu_si512(za[0] + p * 16);
        const __m512i a1 = _mm512_loadu_si512(za[1] + p * 16);
        for (int r = 0; r < R; r++) {
            const __m512i x = _mm512_set1_epi32((int)xa[r][p]);
            s0[r] = _mm512_or_si512(s0[r], _mm512_mulhi_epu16(a0, x));
            s1[r] = _mm512_or_si512(s1[r], _mm512_mulhi_epu16(a1, x));
        }
    }
    for (int r = 0; r < R; r++) {
        const u32x16 v0 = (u32x16)s0[r], v1 = (u32x16)s1[r];
        hmax[r][0] = (__m512i)((v0 & 0xffffu) | (v0 >> 16));
        hmax[r][1] = (__m512i)((v1 & 0xffffu) | (v1 >> 16));
        acc[r][0] = acc[r][1] = _mm512_setzero_si512();
    }
}

// The truncated sum of the products x[c] x z[c x z_step + l] scaled by the
// power of two whose exponent field is scale: added to the products' fields
// with kByExponent, by a multiplication by that float otherwise.
template <bool kByExponent>
[[gnu::always_inline]] __attribute__((target(QK_MM_AVX512_VNNI))) inline __m512i
int_trunc_sum16(const float *x, const float *z, int64_t z_step, int cnt, __m512i scale) {
    const auto scaled = [&](int c) __attribute__((target(QK_MM_AVX512_VNNI))) {
        const __m512 p = _mm512_mul_ps(_mm512_set1_ps(x[c]), _mm512_loadu_ps(z + c * z_step));
        const __m512 s = kByExponent
                             ? _mm512_castsi512_ps(_mm512_add_epi32(_mm512_castps_si512(p), scale))
                             : _mm512_mul_ps(p, _mm512_castsi512_ps(scale));
        return __builtin_convertvector((f32x16)s, i32x16);
    };
    i32x16 t0 = i32x16{}, t1 = i32x16{};
    int c = 0;
    for (; c + 2 <= cnt; c += 2) {
        t0 += scaled(c);
        t1 += scaled(c + 1);
    }
    if (c < cnt) t0 += scaled(c);
    return (__m512i)(t0 + t1);
}

// int_trunc16: one row's aligned sum where the lanes shift by sh (0 to 5): the exact
// FP32 products x[c] x z[c x z_step + l] scaled by 2^-(L + sh), exact too,
// and truncated. For a row that int_block_shift let through, a lane with
// sh = 0 gets the exact integer sum (its scaled products are integers below
// 2^25), as int_dot16 gives it; 2^-(L + sh) is a normal number there.
//
// The scaling is a power of two 2^k, k = 300 - x_lo - z_lo - sh, which the
// rows that reach here (every product normal: x_lo + z_lo >= 174) hold at
// most 126. When every lane's k is at least 1 it goes in as an integer
// addition of k to the products' exponent fields instead of a second
// multiplication: a nonzero product is normal and its scaled value below
// 2^31, so the exponent stays in range and the value is the one the
// multiplication gives; a zero product becomes +-2^(k - 127), below 1, which
// truncates to 0 as the zero does. A lane of zeros only (z_lo = -kSpanNone)
// takes k = 1.
//
// int_trunc_scale16 gives the scale as int_trunc_sum16 takes it, and
// whether it goes through the exponent fields.
[[gnu::always_inline]] __attribute__((target(QK_MM_AVX512_VNNI))) inline bool int_trunc_scale16(
    int32_t x_lo, __m512i z_lo, __m512i sh, __m512i *scale) {
    const i32x16 biased = 427 - x_lo - (i32x16)z_lo - (i32x16)sh;
    const i32x16 k = (i32x16)z_lo >= -kSpanNone ? 1 : biased - 127;
    const bool by_exponent =
        x_lo < -kSpanNone && _mm512_cmplt_epi32_mask((__m512i)k, _mm512_set1_epi32(1)) == 0 &&
        _mm512_cmpgt_epi32_mask((__m512i)k, _mm512_set1_epi32(126)) == 0;
    const i32x16 clamped = biased < 1 ? 1 : (biased > 254 ? 254 : biased);
    *scale = (__m512i)((by_exponent ? k : clamped) << 23);
    return by_exponent;
}

[[gnu::always_inline]] __attribute__((target(QK_MM_AVX512_VNNI))) inline __m512i int_trunc16(
    const float *x, const float *z, int64_t z_step, int cnt, int32_t x_lo, __m512i z_lo,
    __m512i sh) {
    __m512i scale;
    if (int_trunc_scale16(x_lo, z_lo, sh, &scale))
        return int_trunc_sum16<true>(x, z, z_step, cnt, scale);
    return int_trunc_sum16<false>(x, z, z_step, cnt, scale);
}

// int_trunc16 for two panels of 16 lanes (z[0], z[1], the same step) whose
// scalings both go through the exponent fields (scale[h] as
// int_trunc_scale16 gives it), each broadcast of x feeding both: t[h].
[[gnu::always_inline]] __attribute__((target(QK_MM_AVX512_VNNI))) inline void int_trunc16x2(
    const float *x, const float *const *z, int64_t z_step, int cnt, const __m512i *scale,
    __m512i *t) {
    const auto scaled = [&](__m512 xb, int c, int h) __attribute__((target(QK_MM_AVX512_VNNI))) {
        const __m512 p = _mm512_mul_ps(xb, _mm512_loadu_ps(z[h] + c * z_step));
        const __m512 s = _mm512_castsi512_ps(_mm512_add_epi32(_mm512_castps_si512(p), scale[h]));
        return __builtin_convertvector((f32x16)s, i32x16);
    };
    i32x16 t0 = i32x16{}, t1 = i32x16{}, u0 = i32x16{}, u1 = i32x16{};
    int c = 0;
    for (; c + 2 <= cnt; c += 2) {
        const __m512 x0 = _mm512_set1_ps(x[c]), x1 = _mm512_set1_ps(x[c + 1]);
        t0 += scaled(x0, c, 0);
        u0 += scaled(x0, c, 1);
        t1 += scaled(x1, c + 1, 0);
        u1 += scaled(x1, c + 1, 1);
    }
    if (c < cnt) {
        const __m512 x0 = _mm512_set1_ps(x[c]);
        t0 += scaled(x0, c, 0);
        u0 += scaled(x0, c, 1);
    }
    t[0] = (__m512i)(t0 + t1);
    t[1] = (__m512i)(u0 + u1);
}

// int_cut_sum16: the same aligned sums from the integer operands alone, for
// a row whose values in the block are all >= 0 (a row of values all <= 0
// takes its magnitudes and negates the sums: truncation towards zero is odd).
// Each product goes through one 16-bit multiply-add of the word pair
// (z, -1 when z < 0 else 0), which is z as a 32-bit integer (zv), with the
// pair (|x|, 1) (xw): x z - [z < 0]. For z >= 0 that is the product P, and
// P >> sh (arithmetic) is its truncation; for z < 0 it is ~|P| (or -1 when
// x = 0), and ~|P| >> sh = ~(|P| >> sh) = -(|P| >> sh) - 1, so that adding
// the lane's count of negative values of z in the block (zneg) makes every
// such term the truncation of P. The products are below 2^30 and the sums
// below 2^30 (as for int_trunc16), so nothing wraps. The shift is per lane
// and needs no scaling, whatever the lanes' units.
//
// xw[r]: cnt words of row r; zv[h]: cnt rows of 16 lanes of panel h;
// t[r][h]: the aligned sums of row r and panel h, shifted by sh[r][h]. The
// NR rows pass the panels together, so that each vector of Z serves them
// all (the sums are bound by the loads otherwise).
template <int NR, int NP>
[[gnu::always_inline]] __attribute__((target(QK_MM_AVX512_VNNI))) inline void int_cut_sum16(
    const uint32_t *const *xw, const int32_t *const *zv, int cnt, const __m512i (*sh)[NP],
    const __m512i *zneg, __m512i (*t)[NP]) {
    // One chain per row and panel, two (even and odd c) for a single one.
    constexpr int kChains = NR * NP >= 4 ? 1 : 2;
    __m512i s[kChains][NR][NP];
    for (int r = 0; r < NR; r++)
        for (int h = 0; h < NP; h++) {
            s[0][r][h] = zneg[h];
            if (kChains > 1) s[kChains - 1][r][h] = _mm512_setzero_si512();
        }
    const auto step = [&](int c, int chain) __attribute__((target(QK_MM_AVX512_VNNI))) {
        __m512i z[NP];
        for (int h = 0; h < NP; h++) z[h] = _mm512_loadu_si512(zv[h] + c * 16);
        for (int r = 0; r < NR; r++) {
            const __m512i x = _mm512_set1_epi32((int)xw[r][c]);
            for (int h = 0; h < NP; h++) {
                const __m512i p = _mm512_madd_epi16(z[h], x);
                s[chain][r][h] = _mm512_add_epi32(
                    s[chain][r][h], _mm512_maskz_srav_epi32((__mmask16)0xffff, p, sh[r][h]));
            }
        }
    };
    int c = 0;
    for (; c + 2 <= cnt; c += 2) {
        step(c, 0);
        step(c + 1, kChains - 1);
    }
    if (c < cnt) step(c, 0);
    for (int r = 0; r < NR; r++)
        for (int h = 0; h < NP; h++)
            t[r][h] = kChains > 1 ? _mm512_add_epi32(s[0][r][h], s[kChains - 1][r][h])
                                  : s[0][r][h];
}

// The bounds of a side of a block as its test takes them: for a row of X
// over the whole run; for Z over its 16 lanes (hi the largest, lo the
// smallest, w the largest, d the largest hi - lo of a lane; fit: every lane
// fits).
struct int_bounds {
    int32_t hi, lo, w, d;
    bool fit;
};

// Whether every lane of a block may take the integer form (fit: the
// widths add up to at most 24, every product is normal), and whether it may
// without finding its largest products (side: nothing can be shifted out,
// no product overflows), for 16 rows of X at once against one side z of
// Z. The rows' bounds come as hi, lo, w and fit (nonzero: the row fits);
// the result masks hold the rows that fit and the rows that need no
// largest products.
[[gnu::always_inline]] __attribute__((target(QK_MM_AVX512_VNNI))) inline void int_block_bounds16(
    __m512i hi, __m512i lo, __m512i w, __m512i fit, const int_bounds &z, __mmask16 *fit_rows,
    __mmask16 *side_rows) {
    const i32x16 h = (i32x16)hi, l = (i32x16)lo;
    // x.w + z.w <= 24, x.lo + z.lo >= 174.
    const __mmask16 f = _mm512_test_epi32_mask(fit, fit) &
                        _mm512_cmple_epi32_mask(w, _mm512_set1_epi32(24 - z.w)) &
                        _mm512_cmpge_epi32_mask(lo, _mm512_set1_epi32(174 - z.lo));
    *fit_rows = z.fit ? f : (__mmask16)0;
    // z.d <= x.lo - x.hi - 23, x.hi + z.hi <= 380.
    *side_rows = _mm512_cmple_epi32_mask((__m512i)(h + (z.d + 23)), (__m512i)l) &
                 _mm512_cmple_epi32_mask(hi, _mm512_set1_epi32(380 - z.hi));
}

// From the high halves h of a row's magnitude products, or-ed together (the
// top bit of the largest): sh of each
// lane (0 where nothing is shifted out), and whether every lane may take
// the integer form (no product overflows).
[[gnu::always_inline]] __attribute__((target(QK_MM_AVX512_VNNI))) inline bool int_block_shift(
    int32_t x_lo, __m512i z_lo, __m512i h, __m512i *sh) {
    // The top bit of the largest product (15 bounds it when h = 0).
    const i32x16 top = (i32x16)((u32x16)__builtin_convertvector((i32x16)h, f32x16) >> 23) - 111;
    const i32x16 t = (i32x16)h == 0 ? 15 : top;
    const i32x16 s = t - 24;
    *sh = (__m512i)(s > 0 ? s : 0);
    // E = t + 127 + L <= 254, L = x_lo + z_lo - 300.
    return _mm512_cmpgt_epi32_mask((__m512i)(t + (i32x16)z_lo + (x_lo - 427)),
                                   _mm512_setzero_si512()) == 0;
}

// The block sums from the aligned integer sums t: t x 2^(L + sh), rounded
// once.
[[gnu::always_inline]] __attribute__((target(QK_MM_AVX512_VNNI))) inline __m512 int_block_finish(
    int32_t x_lo, __m512i z_lo, __m512i t, __m512i sh) {
    const int rne = _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC;
    // 2^(L + sh) as FP32: a run of zeros gives a huge L, which only ever
    // scales 0.
    const i32x16 biased = (i32x16)z_lo + (x_lo - 173) + (i32x16)sh;
    const __m512 scale = (__m512)((biased < 254 ? biased : 254) << 23);
    const __m512 f = _mm512_maskz_cvt_roundepi32_ps((__mmask16)0xffff, t, rne);
    return _mm512_maskz_mul_round_ps((__mmask16)0xffff, f, scale, rne);
}

}  // namespace qk::model

#endif
