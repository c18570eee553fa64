#ifndef QK_FLOAT_BLOCK_SUM_H
#define QK_FLOAT_BLOCK_SUM_H

// The engine's block adder (float_addtree) across the lanes of a vector:
// each lane is one output, and a block is up to 32 products of it. Used by
// the half-precision convolution and the second matrix multiply, in 4-, 8-
// and 16-lane instances that all give float_addtree's bits.
//
// float_addtree aligns every input to the block's largest exponent E as a
// 25-bit integer (the bits shifted out dropped) and rounds the exact integer
// sum to nearest even. For E from 26 to 254 that integer is the input scaled
// by 2^(151 - E) and truncated towards zero: the scaling is exact, inputs of
// exponent 0 or more than 25 binades below E land under one half and
// truncate to zero, and the integer sum of 32 inputs stays below 2^30. The
// integer sum converts back to FP32 with the same rounding and its exponent
// moves back by E - 151 (out of range: a zero or an infinity of its sign).
// E = 0 (zeros and denormals only) gives +0. A lane whose E lies from 1 to
// 25 (tiny values) or is 255 (infinities, NaNs) takes float_addtree itself.

#include <immintrin.h>
#include <stdint.h>
#include <string.h>

#include "atomic_mm.h"
#include "atomic_utils.h"

namespace qk::model {

inline constexpr int kBlockSumMax = 32;  // products per float_addtree

template <typename VI, typename VU>
[[gnu::always_inline]] inline void block_max_fold(VI *mx, const VU *prod_bits) {
    const VI ab = (VI)(*prod_bits & 0x7fffffffu);
#if defined(__clang__)
    *mx = __builtin_elementwise_max(ab, *mx);
#else
    *mx = ab > *mx ? ab : *mx;
#endif
}

// The block sums of the cnt products prod[0 .. cnt - 1] (FP32 bits, one
// output per lane) into sum_out, given *mx, their largest magnitude per
// lane as block_max_fold gathers it (the bits with the sign cleared, from
// zero).
template <typename V, typename VI, typename VU>
[[gnu::always_inline]] inline void block_sum_from_max(const VU *prod, int cnt, const VI *mx,
                                                      V *sum_out) {
    constexpr int kLanes = (int)(sizeof(V) / sizeof(float));
    const VI E = *mx >> 23;
    const VU scale_bits = (VU)(278 - E) << 23;  // 2^(151 - E)
    V scale;
    memcpy(&scale, &scale_bits, sizeof(V));
    // Wrapping sums (lanes left to float_addtree may hold anything), four
    // at a time: integer addition, so in any order.
    VU part[4] = {VU{}, VU{}, VU{}, VU{}};
    int c = 0;
    for (; c + 4 <= cnt; c += 4)
        for (int t = 0; t < 4; t++) {
            V x;
            memcpy(&x, &prod[c + t], sizeof(V));
            part[t] += (VU)__builtin_convertvector(x * scale, VI);
        }
    for (; c < cnt; c++) {
        V x;
        memcpy(&x, &prod[c], sizeof(V));
        part[0] += (VU)__builtin_convertvector(x * scale, VI);
    }
    const VI sum = (VI)((part[0] + part[1]) + (part[2] + part[3]));
    const V f = __builtin_convertvector(sum, V);
    VU fb;
    memcpy(&fb, &f, sizeof(V));
    const VU sign = fb & 0x80000000u;
    const VI ne = (VI)((fb >> 23) & 0xffu) + E - 151;
    VU res = (fb & 0x807fffffu) | ((VU)ne << 23);
    const VU under = (VU)(ne <= 0), over = (VU)(ne >= 255), zero = (VU)(sum == 0);
    res = (res & ~under) | (sign & under);
    res = (res & ~over) | ((sign | 0x7f800000u) & over);
    res &= ~zero & ~(VU)(E == 0);  // a block of zeros (and denormals) sums to +0
    // Non-zero for E from 1 to 25 or E = 255 (E is at most 255), by
    // arithmetic alone, which every instance keeps in vector registers.
    const VU other = (((VU)(E - 26) & ~(VU)(E - 1)) >> 31) | ((VU)(E + 1) >> 8);
    uint64_t words[sizeof(V) / 8];
    memcpy(words, &other, sizeof(V));
    uint64_t any = 0;
    for (int w = 0; w < (int)(sizeof(V) / 8); w++) any |= words[w];
    for (int l = 0; any != 0 && l < kLanes; l++) {
        if (!other[l]) continue;
        fp32 vals[kBlockSumMax];
        for (int c = 0; c < cnt; c++) vals[c].bits = prod[c][l];
        res[l] = float_addtree(vals, cnt).bits;
    }
    memcpy(sum_out, &res, sizeof(V));
}

// The block sums of the cnt products prod[0 .. cnt - 1] (FP32 bits, one
// output per lane) into sum_out.
template <typename V, typename VI, typename VU>
[[gnu::always_inline]] inline void block_sum(const VU *prod, int cnt, V *sum_out) {
    // The largest magnitude, in four independent chains.
    VI part[4] = {VI{}, VI{}, VI{}, VI{}};
    int c = 0;
    for (; c + 4 <= cnt; c += 4)
        for (int t = 0; t < 4; t++) block_max_fold(&part[t], &prod[c + t]);
    for (; c < cnt; c++) block_max_fold(&part[0], &prod[c]);
    VI mx = part[0];
    for (int t = 1; t < 4; t++) block_max_fold(&mx, (const VU *)&part[t]);
    block_sum_from_max<V, VI, VU>(prod, cnt, &mx, sum_out);
}


// The sixteen-lane form, which forms the products itself, for R output
// vectors at once that share their rows: lane l of out[r] is float_addtree
// over c < cnt of w[r][c] x row[c x step + l], every product one FP32
// multiply. It gives block_sum's bits with fewer vector operations per
// product: the largest magnitude is one max-absolute-value operation, the
// products are kept in prod for the scaled, truncated integer sum, and the
// integer sum goes back by one conversion and one multiplication by
// 2^(E - 151), which is exact (the rounded sum is an integer, so the result
// is 0 or at least 2^(E - 151) >= 2^-125, never subnormal) or overflows to
// the infinity float_addtree gives. The conversion and that multiplication
// round to nearest even whatever the rounding mode.

typedef float f32x16 __attribute__((vector_size(64)));
typedef int32_t i32x16 __attribute__((vector_size(64)));
typedef uint32_t u32x16 __attribute__((vector_size(64)));
typedef float f32x8 __attribute__((vector_size(32)));
typedef double f64x8 __attribute__((vector_size(64)));

// Lanes of the 16 floats at p (only the first n < 16 when n is smaller)
// that are infinities or NaNs.
[[gnu::always_inline]] __attribute__((target(QK_MM_AVX512))) inline __mmask16 special_lanes16(
    const float *p, int n = 16) {
    const __mmask16 take = n >= 16 ? (__mmask16)0xffff : (__mmask16)((1u << n) - 1);
    const __m512i b = _mm512_maskz_loadu_epi32(take, p);
    return _mm512_cmpge_epu32_mask(_mm512_and_si512(b, _mm512_set1_epi32(0x7fffffff)),
                                   _mm512_set1_epi32(0x7f800000));
}

// Whether any of the n (at most kBlockSumMax) floats at p is an infinity or
// a NaN.
[[gnu::always_inline]] __attribute__((target(QK_MM_AVX512))) inline bool special_any(
    const float *p, int n) {
    return (special_lanes16(p, n) | (n > 16 ? special_lanes16(p + 16, n - 16) : 0)) != 0;
}

// One output vector from its products and their largest magnitude m. The
// maximum passes over quiet NaNs, so the lanes that may hold a NaN product
// (an operand that is a NaN or an infinity) come in special, and go to
// float_addtree with the tiny and infinite ones.
[[gnu::always_inline]] __attribute__((target(QK_MM_AVX512))) inline __m512 block_dot16_finish(
    const __m512 *prod, int cnt, __m512 m, __mmask16 special) {
    // E, the biased exponent of the largest magnitude (255 for an infinity;
    // quiet NaNs do not reach the maximum).
    const u32x16 E = ((u32x16)m << 1) >> 24;
    const f32x16 scale = (f32x16)((278 - E) << 23);  // 2^(151 - E)
    i32x16 acc0 = i32x16{}, acc1 = i32x16{};
    int c = 0;
    for (; c + 2 <= cnt; c += 2) {
        acc0 += __builtin_convertvector((f32x16)prod[c] * scale, i32x16);
        acc1 += __builtin_convertvector((f32x16)prod[c + 1] * scale, i32x16);
    }
    if (c < cnt) acc0 += __builtin_convertvector((f32x16)prod[c] * scale, i32x16);
    const int rne = _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC;
    const __m512 f = _mm512_maskz_cvt_roundepi32_ps((__mmask16)0xffff, (__m512i)(acc0 + acc1), rne);
    const __m512 unscale = (__m512)((E - 24) << 23);  // 2^(E - 151)
    // E = 0 (zeros and denormals only) sums to +0.
    const __mmask16 nonzero = _mm512_test_epi32_mask((__m512i)E, (__m512i)E);
    __m512 res = _mm512_maskz_mul_round_ps(nonzero, f, unscale, rne);
    // E from 1 to 25 (tiny values) or 255 (a product that overflowed), and
    // the special lanes: float_addtree.
    const __mmask16 other = _mm512_cmplt_epu32_mask((__m512i)(E - 1), _mm512_set1_epi32(25)) |
                            _mm512_cmpeq_epi32_mask((__m512i)E, _mm512_set1_epi32(255)) |
                            special;
    if (other) {
        u32x16 out = (u32x16)res;
        for (int l = 0; l < 16; l++) {
            if (!((other >> l) & 1)) continue;
            fp32 vals[kBlockSumMax];
            for (int k = 0; k < cnt; k++) vals[k].bits = ((u32x16)prod[k])[l];
            out[l] = float_addtree(vals, cnt).bits;
        }
        res = (__m512)out;
    }
    return res;
}

// One c of block_dot16: the products w[r][c] x row[c x step + l] into prod,
// their magnitudes folded into m0 .. m(R - 1).
template <int R>
[[gnu::always_inline]] __attribute__((target(QK_MM_AVX512))) inline void block_dot16_step(
    const float *const *w, const float *row, int64_t step, int c, __m512 *prod, __m512 &m0,
    __m512 &m1, __m512 &m2, __m512 &m3) {
    const f32x16 z = (f32x16)_mm512_loadu_ps(row + c * step);
    __m512 *const m[4] = {&m0, &m1, &m2, &m3};
    for (int r = 0; r < R; r++) {
        const __m512 p = (__m512)(w[r][c] * z);
        prod[r * kBlockSumMax + c] = p;
        *m[r] = _mm512_range_ps(*m[r], p, 0x0b);
    }
}

// prod holds R x kBlockSumMax vectors (output r's at r x kBlockSumMax);
// special[r]: the lanes of output r with an infinite or NaN operand.
template <int R>
[[gnu::always_inline]] __attribute__((target(QK_MM_AVX512))) inline void block_dot16(
    const float *const *w, const float *row, int64_t step, int cnt, __m512 *prod,
    const __mmask16 *special, __m512 *out) {
    static_assert(R >= 1 && R <= 4, "one to four outputs");
    // The largest magnitudes (sign cleared), in two chains per output (even
    // and odd c), each its own variable so that they stay in registers.
    const __m512 zero = _mm512_setzero_ps();
    __m512 e0 = zero, e1 = zero, e2 = zero, e3 = zero, o0 = zero, o1 = zero, o2 = zero,
           o3 = zero;
    int c = 0;
    for (; c + 2 <= cnt; c += 2) {
        block_dot16_step<R>(w, row, step, c, prod, e0, e1, e2, e3);
        block_dot16_step<R>(w, row, step, c + 1, prod, o0, o1, o2, o3);
    }
    if (c < cnt) block_dot16_step<R>(w, row, step, c, prod, e0, e1, e2, e3);
    const __m512 m[4] = {_mm512_range_ps(e0, o0, 0x0b), _mm512_range_ps(e1, o1, 0x0b),
                         _mm512_range_ps(e2, o2, 0x0b), _mm512_range_ps(e3, o3, 0x0b)};
    for (int r = 0; r < R; r++)
        out[r] = block_dot16_finish(prod + r * kBlockSumMax, cnt, m[r], special[r]);
}

// ---------------------------------------------------------------------------
// The exact form. A block whose products are exact FP32 normal numbers
// that are all multiples of the adder's unit 2^(E - 151) loses nothing to
// the alignment, so its block sum is the exact sum of the products rounded
// once to nearest even; and those products and their sum are exact in
// double precision, in any order. Whether a block is such a block follows
// from bounds on its operands, kept per run of up to 32 values (one side of
// a block): hi, the largest biased exponent of a nonzero value, and lo, the
// smallest biased exponent plus trailing zero bits of the 24-bit
// significand, so that every nonzero value v has |v| < 2^(hi - 126) and is a
// multiple of 2^(lo - 150). Every product p then is a multiple of
// 2^(lo_x + lo_z - 300), its biased exponent is at most hi_x + hi_z - 126
// (so is E), and the block is exact when
//   (hi_x + hi_z) - (lo_x + lo_z) <= -24   (p a multiple of its own FP32
//                                           unit 2^(e_p - 150) even when it
//                                           carries, so exact, and of
//                                           2^(E - 151)),
//   hi_x + hi_z <= 380                      (E <= 254: no product overflows),
//   lo_x + lo_z >= 174                      (every nonzero product normal);
// the products then hold at most 24 bits above 2^(lo_x + lo_z - 300) and
// their sums at most 29. A run of zeros has hi = -4096, lo = 4096 (it never
// stands in the way); a run with a subnormal, an infinity or a NaN has
// hi = 4096, lo = -4096, which fails the first test whatever the other
// side holds.

inline constexpr int32_t kSpanNone = -4096;  // hi of a run of zeros (lo: -kSpanNone)
inline constexpr int32_t kSpanUnfit = 4096;  // hi of an unfit run (lo: -kSpanUnfit)

// Folds one FP32 value into the bounds of its run.
inline void exact_span_add(uint32_t bits, int32_t *hi, int32_t *lo) {
    const uint32_t a = bits & 0x7fffffffu;
    if (a == 0) return;
    const int32_t e = (int32_t)(a >> 23);
    if (e == 0 || e == 255) {
        *hi = kSpanUnfit;
        *lo = -kSpanUnfit;
        return;
    }
    const int32_t l = e + __builtin_ctz((a & 0x7fffffu) | 0x800000u);
    if (e > *hi) *hi = e;
    if (l < *lo) *lo = l;
}

// The same across 16 lanes: the values at p (the first n of them) fold into
// the lanes' hi and lo. Returns the lanes that hold an infinity or a NaN.
[[gnu::always_inline]] __attribute__((target(QK_MM_AVX512))) inline __mmask16 exact_span_add16(
    const float *p, int n, __m512i *hi, __m512i *lo) {
    const __mmask16 take = n >= 16 ? (__mmask16)0xffff : (__mmask16)((1u << n) - 1);
    const u32x16 a = (u32x16)_mm512_maskz_loadu_epi32(take, p) & 0x7fffffffu;
    const u32x16 e = a >> 23;
    const __mmask16 nonzero = _mm512_test_epi32_mask((__m512i)a, (__m512i)a);
    const __mmask16 special = _mm512_cmpge_epu32_mask((__m512i)a, _mm512_set1_epi32(0x7f800000));
    const __mmask16 unfit =
        special | (nonzero & _mm512_cmpeq_epi32_mask((__m512i)e, _mm512_setzero_si512()));
    // Trailing zeros of the significand: the exponent of its lowest set bit.
    const u32x16 m = (a & 0x7fffffu) | 0x800000u;
    const u32x16 low = m & -m;
    const u32x16 tz = ((u32x16)__builtin_convertvector((i32x16)low, f32x16) >> 23) - 127;
    const i32x16 el = (i32x16)(e + tz);
    *hi = _mm512_mask_max_epi32(*hi, nonzero, *hi, (__m512i)e);
    *lo = _mm512_mask_min_epi32(*lo, nonzero, *lo, (__m512i)el);
    *hi = _mm512_mask_mov_epi32(*hi, unfit, _mm512_set1_epi32(kSpanUnfit));
    *lo = _mm512_mask_mov_epi32(*lo, unfit, _mm512_set1_epi32(-kSpanUnfit));
    return special;
}

// The bounds of one side of a block as the test takes them: with several
// lanes, d is the largest hi - lo of a lane, hi the largest hi, lo the
// smallest lo, so that the test holds for every lane when it holds here.
struct exact_span {
    int32_t d, hi, lo;
};

inline exact_span exact_span_of(int32_t hi, int32_t lo) { return {hi - lo, hi, lo}; }

// The bounds of 16 lanes (lanes) or of the 16 values together (one run).
[[gnu::always_inline]] __attribute__((target(QK_MM_AVX512))) inline exact_span exact_span_of16(
    __m512i hi, __m512i lo, bool lanes) {
    const i32x16 h = (i32x16)hi, l = (i32x16)lo;
    exact_span s = {INT32_MIN, h[0], l[0]};
    for (int i = 0; i < 16; i++) {
        if (h[i] - l[i] > s.d) s.d = h[i] - l[i];
        if (h[i] > s.hi) s.hi = h[i];
        if (l[i] < s.lo) s.lo = l[i];
    }
    if (!lanes) s.d = s.hi - s.lo;
    return s;
}

// Whether the block of sides x and z is exact (for every lane).
inline bool exact_block(const exact_span &x, const exact_span &z) {
    return x.d + z.d <= -24 && x.hi + z.hi <= 380 && x.lo + z.lo >= 174;
}

// Block sums of exact blocks for R output vectors that share their rows:
// lane l of out[r] is the sum over c < cnt of x[r][c] x z[c x 16 + l], in
// double precision (exact for such blocks), rounded once to FP32.
template <int R>
[[gnu::always_inline]] __attribute__((target(QK_MM_AVX512))) inline void exact_dot16(
    const double *const *x, const double *z, int cnt, __m512 *out) {
    // Enough independent sums to cover the multiply-add's latency.
    constexpr int T = R >= 2 ? 2 : 4;
    __m512d acc[R][2][T];
    for (int r = 0; r < R; r++)
        for (int h = 0; h < 2; h++)
            for (int t = 0; t < T; t++) acc[r][h][t] = _mm512_setzero_pd();
    int c = 0;
    for (; c + T <= cnt; c += T)
        for (int t = 0; t < T; t++) {
            const __m512d z0 = _mm512_loadu_pd(z + (c + t) * 16);
            const __m512d z1 = _mm512_loadu_pd(z + (c + t) * 16 + 8);
            for (int r = 0; r < R; r++) {
                const __m512d xb = _mm512_set1_pd(x[r][c + t]);
                acc[r][0][t] = _mm512_fmadd_pd(xb, z0, acc[r][0][t]);
                acc[r][1][t] = _mm512_fmadd_pd(xb, z1, acc[r][1][t]);
            }
        }
    for (; c < cnt; c++) {
        const __m512d z0 = _mm512_loadu_pd(z + c * 16);
        const __m512d z1 = _mm512_loadu_pd(z + c * 16 + 8);
        for (int r = 0; r < R; r++) {
            const __m512d xb = _mm512_set1_pd(x[r][c]);
            acc[r][0][0] = _mm512_fmadd_pd(xb, z0, acc[r][0][0]);
            acc[r][1][0] = _mm512_fmadd_pd(xb, z1, acc[r][1][0]);
        }
    }
    const int rne = _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC;
    for (int r = 0; r < R; r++) {
        for (int h = 0; h < 2; h++)
            for (int t = 1; t < T; t++) acc[r][h][0] = _mm512_add_pd(acc[r][h][0], acc[r][h][t]);
        const f32x8 lo = (f32x8)_mm512_maskz_cvt_roundpd_ps((__mmask8)0xff, acc[r][0][0], rne);
        const f32x8 hi = (f32x8)_mm512_maskz_cvt_roundpd_ps((__mmask8)0xff, acc[r][1][0], rne);
        out[r] = (__m512)__builtin_shufflevector(lo, hi, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12,
                                                 13, 14, 15);
    }
}

// The 16 floats at p into 16 doubles at d (exact).
[[gnu::always_inline]] __attribute__((target(QK_MM_AVX512))) inline void widen16_pd(
    const float *p, double *d) {
    f32x8 a, b;
    memcpy(&a, p, sizeof(a));
    memcpy(&b, p + 8, sizeof(b));
    const f64x8 da = __builtin_convertvector(a, f64x8), db = __builtin_convertvector(b, f64x8);
    memcpy(d, &da, sizeof(da));
    memcpy(d + 8, &db, sizeof(db));
}

}  // namespace qk::model

#endif
