// Number formats and rounding conversions of the instruction models.
#include "atomic_utils.h"

#include <cpuid.h>

#include <immintrin.h>

#include <cmath>

#include "atomic_mm.h"
#include "f16c_util.h"
#include "model_host_arrays.h"
#include "qk_fatal.h"

static constexpr const char *QK_SRC_PATH = "qet9k/cmodel/src/atomic_utils";

namespace qk::model {

namespace {

// Lines the float-to-integer refusals print.
constexpr int kFp32ToIntLine = 631;
constexpr int kFp32ToU32Line = 654;

fp32 make_fp32(uint32_t bits) {
    fp32 r;
    r.bits = bits;
    return r;
}
fp16 make_fp16(uint32_t bits) {
    fp16 r;
    r.bits = (uint16_t)bits;
    return r;
}
bf16 make_bf16(uint32_t bits) {
    bf16 r;
    r.bits = (uint16_t)bits;
    return r;
}

// Leading zero bits of a magnitude in 32 bits, counted as the leading ones of
// its complement.
int leading_zeros32(int64_t v) {
    const int64_t mag = v < 0 ? -v : v;
    // Zero bits above the highest one in the low 32 bits of the magnitude
    // (32 for none): get_first_zero(~mag, INT32) in one instruction.
    const uint32_t low = (uint32_t)mag;
    return low ? __builtin_clz(low) : 32;
}

// v rounded to `bits` significant bits (signed rule) when its magnitude has
// more, as an exact integer.
int64_t round_to_bits(int64_t v, int bits, int mode) {
    const int lz = leading_zeros32(v);
    if (lz >= 32 - bits) return v;
    const int s = 32 - bits - lz;
    return (int64_t)((uint64_t)RightShiftRound(v, s, mode) << s);
}

// fp16 encoding of an exact fp32 value: IEEE nearest-even, infinities from
// 65520 upward, NaN 0x7fff.
fp16 encode_fp16(float f) { return make_fp16(f16_narrow_rne(f32_bits(f))); }

// Rounds a double that holds an fp32 value to an integral value by mode 0..4.
bool round_integral(double d, int mode, double *out) {
    switch (mode) {
    case ROUND_HALF_EVEN: *out = std::nearbyint(d); return true;
    case ROUND_HALF_AWAY_FROM_ZERO: *out = std::round(d); return true;
    case ROUND_TOWARDS_ZERO: *out = std::trunc(d); return true;
    case ROUND_DOWN: *out = std::floor(d); return true;
    case ROUND_UP: *out = std::ceil(d); return true;
    default: return false;
    }
}

}  // namespace

int64_t RightShiftRound(int64_t x, int n, int mode) {
    switch (mode) {
    case ROUND_HALF_EVEN: return right_shift_round_t<0>(x, n);
    case ROUND_HALF_AWAY_FROM_ZERO: return right_shift_round_t<1>(x, n);
    case ROUND_TOWARDS_ZERO: return right_shift_round_t<2>(x, n);
    case ROUND_DOWN: return right_shift_round_t<3>(x, n);
    case ROUND_UP: return right_shift_round_t<4>(x, n);
    case ROUND_HALF_UP: return right_shift_round_t<5>(x, n);
    case ROUND_HALF_DOWN: return right_shift_round_t<6>(x, n);
    default: return right_shift_round_t<7>(x, n);  // floors
    }
}

uint64_t UnsignedRightShiftRound(uint64_t x, int n, int mode) {
    if (n <= 0) return x;
    if (n > 63) n = 63;
    const uint64_t q = x >> n;
    const uint64_t r = x & ((1ull << n) - 1);
    const uint64_t h = 1ull << (n - 1);
    switch (mode) {
    case ROUND_HALF_EVEN: return q + (r > h ? 1 : r == h ? (q & 1) : 0);
    case ROUND_HALF_AWAY_FROM_ZERO:
    case ROUND_HALF_UP: return q + (r >= h);
    case ROUND_UP: return q + (r != 0);
    case ROUND_HALF_DOWN: return q + (r > h);
    default: return q;  // towards zero, down and unknown modes truncate
    }
}

fp32 fp32_to_fp32(fp32 v, int mode) {
    switch (mode) {
    case ROUND_HALF_EVEN: return make_fp32(fp32_round_integral_t<0>(v.bits));
    case ROUND_HALF_AWAY_FROM_ZERO: return make_fp32(fp32_round_integral_t<1>(v.bits));
    case ROUND_TOWARDS_ZERO: return make_fp32(fp32_round_integral_t<2>(v.bits));
    case ROUND_DOWN: return make_fp32(fp32_round_integral_t<3>(v.bits));
    case ROUND_UP: return make_fp32(fp32_round_integral_t<4>(v.bits));
    case ROUND_HALF_UP: return make_fp32(fp32_round_integral_t<5>(v.bits));
    case ROUND_HALF_DOWN: return make_fp32(fp32_round_integral_t<6>(v.bits));
    default: return make_fp32(fp32_round_integral_t<7>(v.bits));
    }
}

fp16 fp16_to_fp16(fp16 v, int mode) {
    const uint32_t e = (v.bits >> 10) & 0x1f;
    const uint32_t sign = v.bits & 0x8000;
    if ((int)e - 15 > 9 || (v.bits & 0x7fff) == 0) return v;
    // The implicit bit is added even to a subnormal.
    int64_t m = (v.bits & 0x3ff) | 0x400;
    if (sign) m = -m;
    const int64_t q = RightShiftRound(m, 10 - ((int)e - 15), mode);
    return make_fp16(f16_narrow_rne(f32_bits((float)q)) | sign);
}

bf16 bf16_to_bf16(bf16 v, int mode) {
    const uint32_t e = (v.bits >> 7) & 0xff;
    const uint32_t sign = v.bits & 0x8000;
    if ((int)e - 127 > 6) return v;
    if (e == 0) return make_bf16(sign);
    int64_t m = (v.bits & 0x7f) | 0x80;
    if (sign) m = -m;
    const int64_t q = RightShiftRound(m, 7 - ((int)e - 127), mode);
    return make_bf16((f32_bits((float)q) >> 16) | sign);
}

fp16 fp32_to_fp16_all(fp32 v, int mode) {
    const uint32_t x = v.bits;
    const uint32_t e = (x >> 23) & 0xff;
    const uint32_t sign = (x >> 16) & 0x8000;
    const bool neg = (x >> 31) != 0;
    if (e > 112) {
        if (e == 0xff) return make_fp16((x & 0x7fffff) ? 0x7fff : sign | 0x7c00);
        // Round the pattern at bit 13 by the magnitude rule.
        uint32_t r;
        if (mode == ROUND_DOWN) {
            r = (x >> 13) + (neg && (x & 0x1fff) != 0);
        } else if (mode == ROUND_UP) {
            r = (x >> 13) + (!neg && (x & 0x1fff) != 0);
        } else {
            r = (uint32_t)RightShiftRound((int64_t)x, 13, mode);
        }
        const uint32_t a = (r << 13) & 0x7fffffff;
        if (a >= 0x47800000) return make_fp16(sign | 0x7c00);  // 2^16 and above
        return make_fp16(sign | ((a - 0x38000000) >> 13));
    }
    if (e == 0) return make_fp16(sign);
    // fp16 subnormal range: signed rule on the significand.
    int64_t m = (x & 0x7fffff) | 0x800000;
    if (neg) m = -m;
    int64_t q = RightShiftRound(m, (int)(126 - e), mode);
    if (neg) q = -q;
    return make_fp16(((uint32_t)q & 0x7fff) | sign);
}

bf16 fp32_to_bf16_denorm(fp32 v, int mode) {
    const uint32_t x = v.bits;
    const uint32_t sign = (x >> 16) & 0x8000;
    const bool neg = (x >> 31) != 0;
    const bool near_normal = ((x >> 16) & 0x7f) == 0x7f && (x & 0xffff) != 0;
    if (!near_normal) return make_bf16(sign);
    bool up;
    switch (mode) {
    case ROUND_HALF_EVEN:
    case ROUND_HALF_AWAY_FROM_ZERO: up = (x & 0x8000) != 0; break;
    case ROUND_DOWN: up = neg; break;
    case ROUND_UP:
    case ROUND_HALF_UP:
    case ROUND_HALF_DOWN: up = !neg; break;
    default: up = false; break;
    }
    return make_bf16(up ? sign | 0x0080 : sign);
}

bf16 fp32_to_bf16_all(fp32 v, int mode) {
    const uint32_t x = v.bits;
    const uint32_t e = (x >> 23) & 0xff;
    const bool neg = (x >> 31) != 0;
    if (e == 0xff) return make_bf16((x & 0x7fffff) ? 0x7fff : x >> 16);
    if (e == 0) {
        if ((x & 0x7fffffff) == 0) return make_bf16(x >> 16);
        return fp32_to_bf16_denorm(v, mode);
    }
    const uint32_t hi = x >> 16, lo = x & 0xffff;
    uint32_t inc = 0;
    switch (mode) {
    case ROUND_HALF_EVEN: inc = lo > 0x8000 || (lo == 0x8000 && (hi & 1)); break;
    case ROUND_HALF_AWAY_FROM_ZERO:
    case ROUND_HALF_UP: inc = lo >= 0x8000; break;
    case ROUND_DOWN: inc = neg && lo != 0; break;
    case ROUND_UP: inc = !neg && lo != 0; break;
    case ROUND_HALF_DOWN: inc = lo > 0x8000; break;
    default: break;
    }
    // A carry out of the largest finite value lands on infinity.
    return make_bf16(hi + inc);
}

uint32_t fp16_to_fp32(uint16_t bits) { return f16_widen(bits); }

namespace {

[[gnu::always_inline]] inline void f16_widen_runs(const uint16_t *src, float *dst, int64_t n) {
    typedef uint16_t u16x16 __attribute__((vector_size(32)));
    typedef uint32_t u32x16 __attribute__((vector_size(64)));
    constexpr int kRun = 16;
    int64_t i = 0;
    for (; i + kRun <= n; i += kRun) {
        u16x16 raw;
        memcpy(&raw, src + i, sizeof(raw));
        const u32x16 h = __builtin_convertvector(raw, u32x16);
        const u32x16 e = (h >> 10) & 0x1f;
        // Non-zero in a lane whose exponent is 0 or 31 (by arithmetic, so
        // that the test stays in vector registers).
        const u32x16 odd = ((e - 1) >> 31) | ((e + 1) >> 5);
        uint64_t words[sizeof(u32x16) / 8];
        memcpy(words, &odd, sizeof(odd));
        uint64_t any = 0;
        for (int w = 0; w < (int)(sizeof(u32x16) / 8); w++) any |= words[w];
        if (any == 0) {
            // A run of normal values takes f16_widen's normal form.
            const u32x16 bits = (h & 0x8000) << 16 | (e + 112) << 23 | (h & 0x3ff) << 13;
            memcpy(dst + i, &bits, sizeof(bits));
        } else {
            for (int t = 0; t < kRun; t++) dst[i + t] = bits_f32(f16_widen(src[i + t]));
        }
    }
    for (; i < n; i++) dst[i] = bits_f32(f16_widen(src[i]));
}

// The same steps on 16 lanes, with one mask test per run.
__attribute__((target(QK_MM_AVX512))) void f16_widen_runs_v16(const uint16_t *src, float *dst,
                                                              int64_t n) {
    int64_t i = 0;
    typedef uint16_t u16x16 __attribute__((vector_size(32)));
    typedef uint32_t u32x16 __attribute__((vector_size(64)));
    for (; i + 16 <= n; i += 16) {
        u16x16 raw;
        memcpy(&raw, src + i, sizeof(raw));
        const u32x16 h = __builtin_convertvector(raw, u32x16);
        const u32x16 e = (h >> 10) & 0x1f;
        const u32x16 odd = ((e - 1) >> 31) | ((e + 1) >> 5);
        if (_mm512_test_epi32_mask((__m512i)odd, (__m512i)odd) == 0) {
            const u32x16 bits = (h & 0x8000) << 16 | (e + 112) << 23 | (h & 0x3ff) << 13;
            memcpy(dst + i, &bits, sizeof(bits));
        } else {
            for (int t = 0; t < 16; t++) dst[i + t] = bits_f32(f16_widen(src[i + t]));
        }
    }
    for (; i < n; i++) dst[i] = bits_f32(f16_widen(src[i]));
}

}  // namespace

void f16_widen_array(const uint16_t *src, float *dst, int64_t n) {
    if (mm_isa_available(MM_ISA_AVX512)) return f16_widen_runs_v16(src, dst, n);
    f16_widen_runs(src, dst, n);
}

// CPUID leaf 1, ECX bit 29: the half-precision conversions.
bool cpu_has_f16c() {
    static const bool ok = [] {
        unsigned a = 0, b = 0, c = 0, d = 0;
        if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
        return __builtin_cpu_supports("avx") && (c & (1u << 29)) != 0;
    }();
    return ok;
}

int32_t fp32_to_int(fp32 v, int mode) {
    const double d = (double)v.fval;
    if (d > 2147483647.0) return 0x7fffffff;
    if (d < -2147483648.0 || std::isnan(d)) return (int32_t)0x80000000u;
    double r;
    QK_ASSERT_AT(round_integral(d, mode, &r), "fp32_to_int", kFp32ToIntLine, "0",
                 "not supported round mode:%d for fp32 to int\n\n", mode);
    return (int32_t)(int64_t)r;
}

uint32_t fp32_to_u32(fp32 v, int mode) {
    const double d = (double)v.fval;
    if (d > 4294967295.0) return 0xffffffffu;
    if (d < 0 || std::isnan(d)) return 0;
    double r;
    QK_ASSERT_AT(round_integral(d, mode, &r), "fp32_to_u32", kFp32ToU32Line, "0",
                 "not supported round mode:%d for fp32 to u32\n\n", mode);
    return (uint32_t)(int64_t)r;
}

int32_t fp16_to_int(fp16 v, int mode) { return fp32_to_int(make_fp32(f16_widen(v.bits)), mode); }
uint32_t fp16_to_u32(fp16 v, int mode) { return fp32_to_u32(make_fp32(f16_widen(v.bits)), mode); }
int32_t bf16_to_int(bf16 v, int mode) { return fp32_to_int(make_fp32((uint32_t)v.bits << 16), mode); }
uint32_t bf16_to_u32(bf16 v, int mode) {
    return fp32_to_u32(make_fp32((uint32_t)v.bits << 16), mode);
}

fp32 int32_to_fp32(int64_t v, int mode) {
    return make_fp32(f32_bits((float)round_to_bits(v, 24, mode)));
}

fp16 int32_to_fp16(int64_t v, int mode) {
    return refine_fp16(encode_fp16((float)round_to_bits(v, 11, mode)), mode);
}

bf16 int32_to_bf16(int64_t v, int mode) {
    return make_bf16(f32_bits((float)round_to_bits(v, 8, mode)) >> 16);
}

fp32 int16_to_fp32(int64_t v) { return make_fp32(f32_bits((float)v)); }
fp32 int8_to_fp32(int64_t v) { return make_fp32(f32_bits((float)v)); }
fp16 int8_to_fp16(int64_t v) { return encode_fp16((float)v); }
bf16 int8_to_bf16(int64_t v) { return make_bf16(f32_bits((float)v) >> 16); }

fp16 int16_to_fp16(int64_t v, int mode) {
    return refine_fp16(fp32_to_fp16_all(make_fp32(f32_bits((float)v)), mode), mode);
}

bf16 int16_to_bf16(int64_t v, int mode) {
    return fp32_to_bf16_all(make_fp32(f32_bits((float)v)), mode);
}

fp16 refine_fp16(fp16 v, int mode) {
    if (v.bits == 0x7c00 && (mode == ROUND_TOWARDS_ZERO || mode == ROUND_DOWN))
        return make_fp16(0x7bff);
    if (v.bits == 0xfc00 && (mode == ROUND_TOWARDS_ZERO || mode == ROUND_UP))
        return make_fp16(0xfbff);
    return v;
}

int get_first_zero(int64_t v, int prec) {
    const int width = prec == INT16 ? 16 : prec == INT32 ? 32 : 8;
    int n = 0;
    for (int b = width - 1; b >= 0 && ((v >> b) & 1); b--) n++;
    return n;
}

fp32 microp_nr(fp32 x, int iter) {
    float y = bits_f32(0x5f3759dfu - (x.bits >> 1));
    // (0.5 x) y is taken as (x y) 0.5: halving is exact, so the bits are the
    // same, except below x = 2^-125, where 0.5 x alone would be subnormal and
    // flush to zero on the engine threads, and every step would then only
    // multiply y by 1.5.
    for (int i = 0; i < iter; i++) {
        float t = x.fval * y;
        t = t * 0.5f;
        t = t * y;
        t = 1.5f - t;
        y = y * t;
    }
    return make_fp32(f32_bits(y));
}

float div_function(float a, float b, int iter) {
    const uint32_t bb = f32_bits(b), ab = f32_bits(a);
    const float y = microp_nr(make_fp32(bb & 0x7fffffff), iter).fval;
    const float a_signed = bits_f32((ab & 0x7fffffff) | ((ab ^ bb) & 0x80000000u));
    const float y2 = y * y;
    return y2 * a_signed;
}

}  // namespace qk::model

// ===========================================================================
// Convolution arithmetic cores: the exact alignment adder, the float and the
// quantised convolution over blocks of output positions, and the two whole-
// array entries built on them.
//
// The element loops run across the kConvBlock positions of a block, which
// are independent outputs; each output keeps the accumulation order the
// instruction defines. The vector loops are written once as templates over
// the vector width and instantiated twice: four lanes for any x86-64, eight
// lanes for processors with AVX2 (the integer pair kernel has one form per
// instruction set). Both give the same bits.

#include <immintrin.h>
#include <stdlib.h>

#include "atomic_mm.h"
#include "float_block_sum.h"

namespace qk::model {

namespace {

constexpr int kConvCoreQuantLine = 267;
constexpr int kB = kConvBlock;

typedef float v4f __attribute__((vector_size(16)));
typedef int32_t v4i __attribute__((vector_size(16)));
typedef uint32_t v4u __attribute__((vector_size(16)));
typedef float v8f __attribute__((vector_size(32)));
typedef int32_t v8i __attribute__((vector_size(32)));
typedef uint32_t v8u __attribute__((vector_size(32)));

bool cpu_has_avx512() { return mm_isa_available(MM_ISA_AVX512); }

bool use_wide(conv_isa isa) { return isa != CONV_ISA_SSE2 && cpu_has_avx2(); }

// Sixteen lanes for the half-precision float engine: AUTO or AVX-512 asked
// for, on a processor that has it.
bool use_wide16(conv_isa isa) {
    return (isa == CONV_ISA_AUTO || isa == CONV_ISA_AVX512) && cpu_has_avx512();
}

int conv_elem_bytes(int prec) { return prec == INT8 ? 1 : prec == FP32 || prec == INT32 ? 4 : 2; }

// ---------------------------------------------------------------------------
// Float convolution, FP32 input: two running sums per output.

// One output channel over a block: a takes the even products, b the odd
// ones; out = a + b. With result_add a is the bias side (S1) and b the old
// output (S0); without, a is the zero side and b the bias.
template <typename V>
[[gnu::always_inline]] inline void f32_channel(const float *__restrict blk, int K,
                                               const float *__restrict w, const float *a_init,
                                               const float *b_init, float *out) {
    constexpr int L = (int)(sizeof(V) / sizeof(float));
    constexpr int NV = kB / L;
    V a[NV], b[NV];
    for (int v = 0; v < NV; v++) {
        memcpy(&a[v], a_init + v * L, sizeof(V));
        memcpy(&b[v], b_init + v * L, sizeof(V));
    }
    int k = 0;
    for (; k + 1 < K; k += 2) {
        const float w0 = w[k], w1 = w[k + 1];
        const float *r0 = blk + (int64_t)k * kB;
        const float *r1 = r0 + kB;
        for (int v = 0; v < NV; v++) {
            V c0, c1;
            memcpy(&c0, r0 + v * L, sizeof(V));
            memcpy(&c1, r1 + v * L, sizeof(V));
            a[v] += c0 * w0;
            b[v] += c1 * w1;
        }
    }
    if (k < K) {
        const float w0 = w[k];
        const float *r0 = blk + (int64_t)k * kB;
        for (int v = 0; v < NV; v++) {
            V c0;
            memcpy(&c0, r0 + v * L, sizeof(V));
            a[v] += c0 * w0;
        }
    }
    for (int v = 0; v < NV; v++) {
        const V s = a[v] + b[v];
        memcpy(out + v * L, &s, sizeof(V));
    }
}

struct f32_job {
    const float *blk;
    const float *const *rows;  // the 8-lane form: row k at rows[k] in place of blk
    int K, oc;
    const float *weight;
    const float *bias;
    bool result_add;
    const float *old;  // oc x kB old outputs (result_add only)
    float *out;        // oc x kB sums
};

template <typename V>
[[gnu::always_inline]] inline void f32_run(const f32_job &j) {
    alignas(64) float zero[kB] = {};
    alignas(64) float bias[kB];
    for (int o = 0; o < j.oc; o++) {
        for (int q = 0; q < kB; q++) bias[q] = j.bias[o];
        const float *old = j.result_add ? j.old + (int64_t)o * kB : zero;
        f32_channel<V>(j.blk, j.K, j.weight + (int64_t)o * j.K, j.result_add ? bias : zero,
                       j.result_add ? old : bias, j.out + (int64_t)o * kB);
    }
}

void f32_run_v4(const f32_job &j) { f32_run<v4f>(j); }

// Eight lanes: R output channels from o0 run together, so that each row of
// the block is loaded once for the R channels and their 2 x R x 2 running
// sums stay in registers. Every output keeps f32_channel's products and
// order: a takes the even products, b the odd ones.
//
// The two rows of a pair are taken one after the other: the even row's two
// vectors are loaded and go into the a sums of the R channels, then the odd
// row's into the b sums. So only two block vectors are live at a time, and
// with the 4 x R sums, the broadcast weight and one product the loop fits
// the sixteen vector registers for R = 3 (loading both rows first makes the
// compiler read the block again from memory for each channel). The loops
// over the R channels are unrolled at every optimisation level, so that the
// sums live in registers and not in an array in memory.
constexpr int kF32GroupV8 = 3;

template <int R>
[[gnu::always_inline]] __attribute__((target("avx2"))) inline void f32_row_v8(
    const float *__restrict row, const float *__restrict w, int64_t K, __m256 *s0, __m256 *s1) {
    const __m256 x0 = _mm256_loadu_ps(row), x1 = _mm256_loadu_ps(row + 8);
#pragma GCC unroll 4
    for (int r = 0; r < R; r++) {
        const __m256 wv = _mm256_broadcast_ss(w + (int64_t)r * K);
        s0[r] = _mm256_add_ps(s0[r], _mm256_mul_ps(x0, wv));
        s1[r] = _mm256_add_ps(s1[r], _mm256_mul_ps(x1, wv));
    }
}

// Row k of the block: in the block, or where the rows say (kRows).
template <bool kRows>
[[gnu::always_inline]] inline const float *f32_row_at(const f32_job &j, int64_t k) {
    if constexpr (kRows) return j.rows[k];
    return j.blk + k * kB;
}

template <int R, bool kRows>
[[gnu::always_inline]] __attribute__((target("avx2"))) inline void f32_group_v8(
    const f32_job &j, int o0) {
    static_assert(kB == 16, "two vectors per block");
    __m256 a0[R], a1[R], b0[R], b1[R];
#pragma GCC unroll 4
    for (int r = 0; r < R; r++) {
        const __m256 bias = _mm256_set1_ps(j.bias[o0 + r]);
        if (j.result_add) {
            a0[r] = a1[r] = bias;
            b0[r] = _mm256_loadu_ps(j.old + (int64_t)(o0 + r) * kB);
            b1[r] = _mm256_loadu_ps(j.old + (int64_t)(o0 + r) * kB + 8);
        } else {
            a0[r] = a1[r] = _mm256_setzero_ps();
            b0[r] = b1[r] = bias;
        }
    }
    const int64_t K = j.K;
    const float *__restrict w = j.weight + (int64_t)o0 * K;
    int64_t k = 0;
    for (; k + 1 < K; k += 2) {
        f32_row_v8<R>(f32_row_at<kRows>(j, k), w + k, K, a0, a1);
        f32_row_v8<R>(f32_row_at<kRows>(j, k + 1), w + k + 1, K, b0, b1);
    }
    if (k < K) f32_row_v8<R>(f32_row_at<kRows>(j, k), w + k, K, a0, a1);
#pragma GCC unroll 4
    for (int r = 0; r < R; r++) {
        float *out = j.out + (int64_t)(o0 + r) * kB;
        _mm256_storeu_ps(out, _mm256_add_ps(a0[r], b0[r]));
        _mm256_storeu_ps(out + 8, _mm256_add_ps(a1[r], b1[r]));
    }
}

template <bool kRows>
__attribute__((target("avx2"))) void f32_groups_v8(const f32_job &j) {
    int o0 = 0;
    for (; o0 + kF32GroupV8 <= j.oc; o0 += kF32GroupV8) f32_group_v8<kF32GroupV8, kRows>(j, o0);
    for (; o0 < j.oc; o0++) f32_group_v8<1, kRows>(j, o0);
}

void f32_run_v8(const f32_job &j) {
    if (j.rows != nullptr)
        f32_groups_v8<true>(j);
    else
        f32_groups_v8<false>(j);
}

// Sixteen lanes: one vector holds the block's positions, and R output
// channels run together so that each row of the block is loaded once for R
// channels and the 2 x R running sums stay in registers; the R weights of a
// tap are broadcast from their rows of the weight matrix as they are. Each
// lane does the plain form's multiplies and additions in the plain form's
// order.
constexpr int kF32Group = 12;

template <int R>
__attribute__((target(QK_MM_AVX512))) void f32_group_v16(const f32_job &j, int o0) {
    __m512 a[R], b[R];
    for (int r = 0; r < R; r++) {
        const __m512 bias = _mm512_set1_ps(j.bias[o0 + r]);
        if (j.result_add) {
            a[r] = bias;
            b[r] = _mm512_loadu_ps(j.old + (int64_t)(o0 + r) * kB);
        } else {
            a[r] = _mm512_setzero_ps();
            b[r] = bias;
        }
    }
    const float *__restrict blk = j.blk;
    const int K = j.K;
    const float *__restrict w = j.weight + (int64_t)o0 * K;
    int k = 0;
    for (; k + 1 < K; k += 2) {
        const __m512 c0 = _mm512_loadu_ps(blk + (int64_t)k * kB);
        const __m512 c1 = _mm512_loadu_ps(blk + (int64_t)(k + 1) * kB);
        for (int r = 0; r < R; r++) {
            const float *wr = w + (int64_t)r * K + k;
            a[r] = _mm512_add_ps(a[r], _mm512_mul_ps(c0, _mm512_set1_ps(wr[0])));
            b[r] = _mm512_add_ps(b[r], _mm512_mul_ps(c1, _mm512_set1_ps(wr[1])));
        }
    }
    if (k < K) {
        const __m512 c0 = _mm512_loadu_ps(blk + (int64_t)k * kB);
        for (int r = 0; r < R; r++)
            a[r] = _mm512_add_ps(a[r], _mm512_mul_ps(c0, _mm512_set1_ps(w[(int64_t)r * K + k])));
    }
    for (int r = 0; r < R; r++)
        _mm512_storeu_ps(j.out + (int64_t)(o0 + r) * kB, _mm512_add_ps(a[r], b[r]));
}

void f32_run_v16(const f32_job &j) {
    static_assert(kB == 16, "one vector per block");
    for (int o0 = 0; o0 < j.oc; o0 += kF32Group) {
        switch (j.oc - o0 < kF32Group ? j.oc - o0 : kF32Group) {
        case 1: f32_group_v16<1>(j, o0); break;
        case 2: f32_group_v16<2>(j, o0); break;
        case 3: f32_group_v16<3>(j, o0); break;
        case 4: f32_group_v16<4>(j, o0); break;
        case 5: f32_group_v16<5>(j, o0); break;
        case 6: f32_group_v16<6>(j, o0); break;
        case 7: f32_group_v16<7>(j, o0); break;
        case 8: f32_group_v16<8>(j, o0); break;
        case 9: f32_group_v16<9>(j, o0); break;
        case 10: f32_group_v16<10>(j, o0); break;
        case 11: f32_group_v16<11>(j, o0); break;
        default: f32_group_v16<12>(j, o0); break;
        }
    }
}

// ---------------------------------------------------------------------------
// Float convolution, 16-bit input: one exact tree per group and tap.

template <typename V, typename VI, typename VU>
[[gnu::always_inline]] inline void tree_channel(const float *__restrict blk, const float *wf,
                                                int ic, int kh, int kw, float *s_io) {
    constexpr int L = (int)(sizeof(V) / sizeof(float));
    constexpr int NV = kB / L;
    V S[NV];
    for (int v = 0; v < NV; v++) memcpy(&S[v], s_io + v * L, sizeof(V));
    VU prod[NV][kBlockSumMax];
    const int groups = (ic + 31) / 32;
    for (int g = 0; g < groups; g++) {
        const int cnt = ic - 32 * g < 32 ? ic - 32 * g : 32;
        for (int i = 0; i < kh; i++) {
            for (int jx = 0; jx < kw; jx++) {
                const float *wrow = wf + (((int64_t)g * kh + i) * kw + jx) * 32;
                const float *base = blk + (((int64_t)g * kh + i) * kw + jx) * 32 * kB;
                for (int c = 0; c < cnt; c++) {
                    const float wc = wrow[c];
                    const float *r = base + c * kB;
                    for (int v = 0; v < NV; v++) {
                        V x;
                        memcpy(&x, r + v * L, sizeof(V));
                        const V p = x * wc;
                        memcpy(&prod[v][c], &p, sizeof(V));
                    }
                }
                for (int v = 0; v < NV; v++) {
                    V t;
                    block_sum<V, VI, VU>(prod[v], cnt, &t);
                    S[v] = S[v] + t;
                }
            }
        }
    }
    for (int v = 0; v < NV; v++) memcpy(s_io + v * L, &S[v], sizeof(V));
}

struct tree_job {
    const float *blk;  // widened block, (group, tap, channel of the group) x kB
    const float *wf;   // widened weights, oc x groups x kh x kw x 32
    int ic, oc, kh, kw;
    float *sums;       // oc x kB: the starting sums in, the results out
    // The 16-lane form only:
    const double *wd;         // wf in double precision
    const exact_span *wspan;  // per output channel, group and tap: its weights' bounds
    double *blkd;             // scratch: blk in double precision
    exact_span *rspan;        // scratch: per group and tap, the lanes' bounds
    uint16_t *rspecial;       // scratch: per group and tap, the lanes with an infinity or NaN
};

template <typename V, typename VI, typename VU>
[[gnu::always_inline]] inline void tree_run(const tree_job &j) {
    const int64_t per_o = (int64_t)((j.ic + 31) / 32) * j.kh * j.kw * 32;
    for (int o = 0; o < j.oc; o++)
        tree_channel<V, VI, VU>(j.blk, j.wf + o * per_o, j.ic, j.kh, j.kw, j.sums + (int64_t)o * kB);
}

void tree_run_v4(const tree_job &j) { tree_run<v4f, v4i, v4u>(j); }

// Eight lanes: R output channels from o run together, so that each row of
// a group and tap is loaded once for the R channels, and each product's
// magnitude folds into its output's block maximum as it is formed (the
// maximum does not depend on the order). Every output keeps tree_channel's
// products, its own block sums and its own order of groups and taps.
constexpr int kTreeGroupV8 = 2;

template <int R>
[[gnu::always_inline]] __attribute__((target("avx2"))) inline void tree_channels_v8(
    const tree_job &j, int o, v8u (*prod)[kBlockSumMax]) {
    constexpr int L = 8, NV = kB / L;
    const int64_t per_o = (int64_t)((j.ic + 31) / 32) * j.kh * j.kw * 32;
    const int64_t khw = (int64_t)j.kh * j.kw;
    const int groups = (j.ic + 31) / 32;
    v8f S[R][NV];
    for (int r = 0; r < R; r++)
        for (int v = 0; v < NV; v++)
            memcpy(&S[r][v], j.sums + (int64_t)(o + r) * kB + v * L, sizeof(v8f));
    for (int g = 0; g < groups; g++) {
        const int cnt = j.ic - 32 * g < 32 ? j.ic - 32 * g : 32;
        for (int64_t t = 0; t < khw; t++) {
            const int64_t at = (int64_t)g * khw + t;
            const float *__restrict base = j.blk + at * 32 * kB;
            const float *w[R];
            for (int r = 0; r < R; r++) w[r] = j.wf + (o + r) * per_o + at * 32;
            v8i mx[R][NV];
            for (int r = 0; r < R; r++)
                for (int v = 0; v < NV; v++) mx[r][v] = v8i{};
            for (int c = 0; c < cnt; c++) {
                v8f x[NV];
                for (int v = 0; v < NV; v++) memcpy(&x[v], base + c * kB + v * L, sizeof(v8f));
                for (int r = 0; r < R; r++) {
                    const float wc = w[r][c];
                    for (int v = 0; v < NV; v++) {
                        const v8f p = x[v] * wc;
                        v8u pb;
                        memcpy(&pb, &p, sizeof(v8f));
                        prod[r * NV + v][c] = pb;
                        block_max_fold(&mx[r][v], &pb);
                    }
                }
            }
            for (int r = 0; r < R; r++)
                for (int v = 0; v < NV; v++) {
                    v8f s;
                    block_sum_from_max<v8f, v8i, v8u>(prod[r * NV + v], cnt, &mx[r][v], &s);
                    S[r][v] = S[r][v] + s;
                }
        }
    }
    for (int r = 0; r < R; r++)
        for (int v = 0; v < NV; v++)
            memcpy(j.sums + (int64_t)(o + r) * kB + v * L, &S[r][v], sizeof(v8f));
}

__attribute__((target("avx2"))) void tree_run_v8(const tree_job &j) {
    static_assert(kB % 8 == 0, "whole vectors per block");
    v8u prod[kTreeGroupV8 * (kB / 8)][kBlockSumMax];
    int o = 0;
    for (; o + kTreeGroupV8 <= j.oc; o += kTreeGroupV8) tree_channels_v8<kTreeGroupV8>(j, o, prod);
    for (; o < j.oc; o++) tree_channels_v8<1>(j, o, prod);
}

// Sixteen lanes (one vector per block of positions). Exact blocks
// (float_block_sum.h) go through the double-precision form, four output
// channels at a time, the others through the adder that forms its own
// products (block_dot16), two at a time.
template <int R>
[[gnu::always_inline]] __attribute__((target(QK_MM_AVX512))) inline bool tree_exact_v16(
    const tree_job &j, int o, int64_t at) {
    const int64_t spans = (int64_t)((j.ic + 31) / 32) * j.kh * j.kw;
    bool exact = true;
    for (int r = 0; r < R; r++)
        exact = exact && exact_block(j.wspan[(o + r) * spans + at], j.rspan[at]);
    return exact;
}

// The block of group and tap at (cnt channels) for output channels o ..
// o + R - 1, into s.
template <int R>
[[gnu::always_inline]] __attribute__((target(QK_MM_AVX512))) inline void tree_block_v16(
    const tree_job &j, int o, int64_t at, int cnt, bool exact, __m512 *prod, __m512 *s) {
    const int64_t per_o = (int64_t)((j.ic + 31) / 32) * j.kh * j.kw * 32;
    if (exact) {
        const double *wd[R];
        for (int r = 0; r < R; r++) wd[r] = j.wd + (o + r) * per_o + at * 32;
        exact_dot16<R>(wd, j.blkd + at * 32 * kB, cnt, s);
        return;
    }
    const float *w[R];
    __mmask16 special[R];
    for (int r = 0; r < R; r++) {
        w[r] = j.wf + (o + r) * per_o + at * 32;
        special[r] = special_any(w[r], cnt) ? (__mmask16)0xffff : j.rspecial[at];
    }
    block_dot16<R>(w, j.blk + at * 32 * kB, kB, cnt, prod, special, s);
}

template <int R>
[[gnu::always_inline]] __attribute__((target(QK_MM_AVX512))) inline void tree_channels_v16(
    const tree_job &j, int o, __m512 *prod) {
    static_assert(kB == 16, "one vector per block");
    const int64_t khw = (int64_t)j.kh * j.kw;
    const int groups = (j.ic + 31) / 32;
    __m512 S[R];
    for (int r = 0; r < R; r++) S[r] = _mm512_loadu_ps(j.sums + (int64_t)(o + r) * kB);
    for (int g = 0; g < groups; g++) {
        const int cnt = j.ic - 32 * g < 32 ? j.ic - 32 * g : 32;
        for (int64_t t = 0; t < khw; t++) {
            const int64_t at = (int64_t)g * khw + t;
            __m512 s[R];
            if (R < 4 || tree_exact_v16<R>(j, o, at)) {
                tree_block_v16<R>(j, o, at, cnt, R >= 4 || tree_exact_v16<R>(j, o, at), prod, s);
            } else {
                for (int h = 0; h < R; h += 2)
                    tree_block_v16<2>(j, o + h, at, cnt, tree_exact_v16<2>(j, o + h, at), prod,
                                      s + h);
            }
            for (int r = 0; r < R; r++) S[r] = _mm512_add_ps(S[r], s[r]);
        }
    }
    for (int r = 0; r < R; r++) _mm512_storeu_ps(j.sums + (int64_t)(o + r) * kB, S[r]);
}

__attribute__((target(QK_MM_AVX512))) void tree_run_v16(const tree_job &j) {
    // The block in double precision, its special lanes and its bounds.
    const int64_t khw = (int64_t)j.kh * j.kw, groups = (j.ic + 31) / 32;
    for (int64_t g = 0; g < groups; g++)
        for (int64_t t = 0; t < khw; t++) {
            const int64_t at = g * khw + t;
            const int cnt = j.ic - 32 * (int)g < 32 ? j.ic - 32 * (int)g : 32;
            __mmask16 m = 0;
            __m512i h = _mm512_set1_epi32(kSpanNone), l = _mm512_set1_epi32(-kSpanNone);
            for (int c = 0; c < cnt; c++) {
                const float *row = j.blk + (at * 32 + c) * kB;
                m |= exact_span_add16(row, 16, &h, &l);
                widen16_pd(row, j.blkd + (at * 32 + c) * kB);
            }
            j.rspecial[at] = m;
            j.rspan[at] = exact_span_of16(h, l, true);
        }
    __m512 prod[4 * kBlockSumMax];
    int o = 0;
    for (; o + 4 <= j.oc; o += 4) tree_channels_v16<4>(j, o, prod);
    for (; o + 2 <= j.oc; o += 2) tree_channels_v16<2>(j, o, prod);
    for (; o < j.oc; o++) tree_channels_v16<1>(j, o, prod);
}

// fp32 to bf16 for the convolution's store: NaN 0x7fff, infinities kept, a
// zero exponent a zero of the sign, else nearest even at 7 fraction bits.
uint16_t conv_bf16_narrow(uint32_t x) {
    const uint32_t e = (x >> 23) & 0xff;
    if (e == 0xff) return (x & 0x7fffff) ? 0x7fff : (uint16_t)(x >> 16);
    if (e == 0) return (uint16_t)((x >> 16) & 0x8000);
    return (uint16_t)((x + 0x7fff + ((x >> 16) & 1)) >> 16);
}

// ---------------------------------------------------------------------------
// Quantised convolution: 32-bit wrapping sums of 16-bit pairs.

struct quant_job {
    const int32_t *pairs;  // K2 x kB
    int K2, oc;
    const int32_t *wp;     // oc x K2
    int32_t *sums;         // oc x kB
};

void quant_run_sse2(const quant_job &j) {
    for (int o = 0; o < j.oc; o += 2) {
        const int32_t *w0 = j.wp + (int64_t)o * j.K2;
        const int32_t *w1 = o + 1 < j.oc ? w0 + j.K2 : w0;
        __m128i a[4], b[4];
        for (int v = 0; v < 4; v++) a[v] = b[v] = _mm_setzero_si128();
        for (int kp = 0; kp < j.K2; kp++) {
            const int32_t *r = j.pairs + (int64_t)kp * kB;
            const __m128i wa = _mm_set1_epi32(w0[kp]), wb = _mm_set1_epi32(w1[kp]);
            for (int v = 0; v < 4; v++) {
                const __m128i x = _mm_loadu_si128((const __m128i *)(r + 4 * v));
                a[v] = _mm_add_epi32(a[v], _mm_madd_epi16(x, wa));
                b[v] = _mm_add_epi32(b[v], _mm_madd_epi16(x, wb));
            }
        }
        for (int v = 0; v < 4; v++) {
            _mm_storeu_si128((__m128i *)(j.sums + (int64_t)o * kB + 4 * v), a[v]);
            if (o + 1 < j.oc) _mm_storeu_si128((__m128i *)(j.sums + (int64_t)(o + 1) * kB + 4 * v), b[v]);
        }
    }
}

__attribute__((target("avx2"))) void quant_run_avx2(const quant_job &j) {
    for (int o = 0; o < j.oc; o += 4) {
        const int32_t *w[4];
        for (int t = 0; t < 4; t++) w[t] = j.wp + (int64_t)(o + t < j.oc ? o + t : o) * j.K2;
        __m256i acc[4][2];
        for (int t = 0; t < 4; t++) acc[t][0] = acc[t][1] = _mm256_setzero_si256();
        for (int kp = 0; kp < j.K2; kp++) {
            const int32_t *r = j.pairs + (int64_t)kp * kB;
            const __m256i x0 = _mm256_loadu_si256((const __m256i *)r);
            const __m256i x1 = _mm256_loadu_si256((const __m256i *)(r + 8));
            for (int t = 0; t < 4; t++) {
                const __m256i wv = _mm256_set1_epi32(w[t][kp]);
                acc[t][0] = _mm256_add_epi32(acc[t][0], _mm256_madd_epi16(x0, wv));
                acc[t][1] = _mm256_add_epi32(acc[t][1], _mm256_madd_epi16(x1, wv));
            }
        }
        for (int t = 0; t < 4 && o + t < j.oc; t++) {
            int32_t *s = j.sums + (int64_t)(o + t) * kB;
            _mm256_storeu_si256((__m256i *)s, acc[t][0]);
            _mm256_storeu_si256((__m256i *)(s + 8), acc[t][1]);
        }
    }
}

// The store of one quantised sum s (wrapping 32-bit) into out[idx].
struct quant_store {
    int prec;
    bool bias_en, result_add, clamp, bias_signed, result_signed;
    int rshift;  // 0..64

    void operator()(uint32_t s, uint16_t bias, void *out, int64_t idx) const {
        if (bias_en) s += bias_signed ? (uint32_t)(int32_t)(int16_t)bias : (uint32_t)bias;
        if (result_signed && !clamp) {
            int64_t v = (int32_t)s;
            if (rshift > 0) v = ((v >> (rshift - 1 < 63 ? rshift - 1 : 63)) + 1) >> 1;
            switch (prec) {
            case INT8: ((int8_t *)out)[idx] = (int8_t)(v < -128 ? -128 : v > 127 ? 127 : v); return;
            case INT16:
                ((int16_t *)out)[idx] = (int16_t)(v < -32768 ? -32768 : v > 32767 ? 32767 : v);
                return;
            default: {
                uint32_t r = (uint32_t)v;
                if (result_add) r += ((uint32_t *)out)[idx];
                ((uint32_t *)out)[idx] = r;
                return;
            }
            }
        }
        if (clamp && result_signed && (int32_t)s < 0) s = 0;
        uint64_t u = s;
        if (rshift > 0) u = ((u >> (rshift - 1 < 63 ? rshift - 1 : 63)) + 1) >> 1;
        switch (prec) {
        case INT8: ((uint8_t *)out)[idx] = (uint8_t)(u > 255 ? 255 : u); return;
        case INT16: ((uint16_t *)out)[idx] = (uint16_t)(u > 65535 ? 65535 : u); return;
        default: {
            uint32_t r = (uint32_t)u;
            if (result_add) r += ((uint32_t *)out)[idx];
            ((uint32_t *)out)[idx] = r;
            return;
        }
        }
    }
};

}  // namespace

// ---------------------------------------------------------------------------

namespace {

// Host buffer of the cores: an allocation that fails is fatal. The buffers
// are the thread's kept buffers (the engine thread's, for the models), so
// that commands in the steady state allocate nothing.
void *scratch(kept_buffer &buf, uint64_t bytes) {
    void *p = buf.take(bytes);
    QK_ASSERT_AT(p != nullptr, "conv_scratch", __LINE__, "buffer != NULL",
                 "cannot allocate %llu bytes\n", (unsigned long long)bytes);
    return p;
}

}  // namespace

fp32 float_addtree(const fp32 *values, int count) {
    QK_ASSERT_AT(count <= 32, "float_addtree", __LINE__, "count <= 32", "none.");
    bool pos_inf = false, neg_inf = false, nan = false;
    uint32_t E = 0;
    for (int i = 0; i < count; i++) {
        const uint32_t b = values[i].bits, e = (b >> 23) & 0xff;
        if (e == 0xff) {
            if (b & 0x7fffff) nan = true;
            else if (b >> 31) neg_inf = true;
            else pos_inf = true;
        } else if (e > E) {
            E = e;
        }
    }
    if (pos_inf && !neg_inf) return make_fp32(0x7f800000u);
    if (neg_inf && !pos_inf) return make_fp32(0xff800000u);
    if (pos_inf || nan) return make_fp32(0xffc00000u);
    if (E == 0) return make_fp32(0);
    int64_t sum = 0;
    for (int i = 0; i < count; i++) {
        const uint32_t b = values[i].bits, e = (b >> 23) & 0xff;
        if (e == 0 || E - e > 25) continue;
        const int64_t m = (int64_t)((b & 0x7fffff) | 0x800000) << 1 >> (E - e);
        sum += (b >> 31) ? -m : m;
    }
    if (sum == 0) return make_fp32(0);
    const uint32_t sign = sum < 0 ? 0x80000000u : 0;
    uint64_t mag = (uint64_t)(sum < 0 ? -sum : sum);
    const int top = 63 - __builtin_clzll(mag);
    int64_t exp = (int64_t)E + top - 24;
    if (top > 23) {
        const int sh = top - 23;
        const uint64_t rem = mag & ((1ull << sh) - 1), half = 1ull << (sh - 1);
        mag >>= sh;
        if (rem > half || (rem == half && (mag & 1))) mag++;
        if (mag >> 24) {
            mag >>= 1;
            exp++;
        }
    } else {
        mag <<= 23 - top;
    }
    if (exp <= 0) return make_fp32(sign);
    if (exp >= 255) return make_fp32(sign | 0x7f800000u);
    return make_fp32(sign | (uint32_t)exp << 23 | ((uint32_t)mag & 0x7fffff));
}

void conv_core_quant_check_prec(int output_prec) {
    QK_ASSERT_AT(output_prec == INT8 || output_prec == INT16 || output_prec == INT32,
                 "conv_core_quant", kConvCoreQuantLine, "0", "none.");
}

// ---------------------------------------------------------------------------
// Float engine.

conv_float_engine::conv_float_engine(const void *weight, const float *bias, int ic, int oc,
                                     int kh, int kw, int result_add, int input_prec,
                                     int output_prec, conv_isa isa)
    : weight_(weight), bias_(bias), ic_(ic), oc_(oc), kh_(kh), kw_(kw),
      K_(ic * kh * kw), result_add_(result_add && output_prec == FP32),
      input_prec_(input_prec), output_prec_(output_prec), wide_(use_wide(isa)),
      wide16_(use_wide16(isa)) {
    const bool pair_ok = (input_prec == FP32 && output_prec == FP32) ||
                         (input_prec == FP16 && (output_prec == FP32 || output_prec == FP16)) ||
                         (input_prec == BFP16 && (output_prec == FP32 || output_prec == BFP16));
    QK_ASSERT_AT(pair_ok, "conv_core_float", __LINE__, "input_prec / output_prec pair",
                 "input prec %d, output prec %d\n", input_prec, output_prec);
    sums_ = (float *)scratch(sums_buf_, (uint64_t)oc * kB * sizeof(float));
    if (input_prec == FP32) return;
    // The 16-bit weights widened once; the groups' padding channels too.
    const int64_t n = (int64_t)oc * ((ic + 31) / 32) * kh * kw * 32;
    float *wf = (float *)scratch(wf_buf_, (uint64_t)n * sizeof(float));
    const uint16_t *w = (const uint16_t *)weight;
    for (int64_t i = 0; i < n; i++)
        wf[i] = bits_f32(input_prec == FP16 ? f16_widen(w[i]) : (uint32_t)w[i] << 16);
    wf_ = wf;
    const uint64_t rows = (uint64_t)((ic + 31) / 32) * kh * kw * 32;
    blockf_ = (float *)scratch(block_buf_, rows * kB * sizeof(float));
    if (!wide16_) return;
    // The 16-lane form's exact blocks: the weights in double precision, and
    // the bounds of each output channel's weights per group and tap.
    double *wd = (double *)scratch(wd_buf_, (uint64_t)n * sizeof(double));
    for (int64_t i = 0; i < n; i++) wd[i] = wf[i];
    const int64_t spans = (int64_t)oc * ((ic + 31) / 32) * kh * kw;
    exact_span *ws = (exact_span *)scratch(wspan_buf_, (uint64_t)spans * sizeof(exact_span));
    for (int64_t s = 0; s < spans; s++) {
        const int g = (int)(s % (((ic + 31) / 32) * kh * kw) / (kh * kw));
        const int cnt = ic - 32 * g < 32 ? ic - 32 * g : 32;
        int32_t hi = kSpanNone, lo = -kSpanNone;
        for (int c = 0; c < cnt; c++) exact_span_add(f32_bits(wf[s * 32 + c]), &hi, &lo);
        ws[s] = exact_span_of(hi, lo);
    }
    wd_ = wd;
    wspan_ = ws;
    blockd_ = (double *)scratch(blockd_buf_, rows * kB * sizeof(double));
    rspan_ = (exact_span *)scratch(rspan_buf_, rows / 32 * sizeof(exact_span));
    rspecial_ = (uint16_t *)scratch(rspecial_buf_, rows / 32 * sizeof(uint16_t));
}

void conv_float_engine::run_f32(const float *block, const float *const *rows, int64_t p0,
                                int count, void *output, int64_t plane) {
    float *sums = sums_;
    if (result_add_) {
        for (int o = 0; o < oc_; o++)
            for (int q = 0; q < kB; q++)
                sums[o * kB + q] = q < count ? ((const float *)output)[o * plane + p0 + q] : 0.0f;
    }
    const f32_job j = {block, rows, K_, oc_, (const float *)weight_, bias_, result_add_, sums, sums};
    if (wide16_)
        f32_run_v16(j);
    else if (wide_)
        f32_run_v8(j);
    else
        f32_run_v4(j);
    store(p0, count, output, plane);
}

void conv_float_engine::run_rows(const float *const *rows, int64_t p0, int count, void *output,
                                 int64_t plane) {
    QK_ASSERT_AT(input_prec_ == FP32, "conv_core_float", __LINE__, "input_prec == FP32", "none.");
    if (wide_ && !wide16_) return run_f32(nullptr, rows, p0, count, output, plane);
    float *blk = (float *)scratch(block_buf_, (uint64_t)K_ * kB * sizeof(float));
    for (int64_t k = 0; k < K_; k++) memcpy(blk + k * kB, rows[k], kB * sizeof(float));
    run_f32(blk, nullptr, p0, count, output, plane);
}

void conv_float_engine::run(const void *block, int64_t p0, int count, void *output,
                            int64_t plane) {
    if (input_prec_ == FP32) return run_f32((const float *)block, nullptr, p0, count, output, plane);
    float *sums = sums_;
    // Widened with the 32 channels of a group and tap in consecutive
    // rows: row ((c / 32) x kh x kw + tap) x 32 + c % 32.
    const uint16_t *raw = (const uint16_t *)block;
    const int64_t khw = (int64_t)kh_ * kw_;
    for (int64_t k = 0; k < K_; k++) {
        const int64_t c = k / khw, t = k % khw;
        float *dst = blockf_ + (((c / 32) * khw + t) * 32 + c % 32) * kB;
        const uint16_t *src = raw + k * kB;
        if (input_prec_ == FP16)
            f16_widen_array(src, dst, kB);
        else
            for (int q = 0; q < kB; q++) dst[q] = bits_f32((uint32_t)src[q] << 16);
    }
    for (int o = 0; o < oc_; o++)
        for (int q = 0; q < kB; q++) {
            const float old =
                result_add_ && q < count ? ((const float *)output)[o * plane + p0 + q] : 0.0f;
            sums[o * kB + q] = bias_[o] + old;
        }
    const tree_job j = {blockf_, wf_,  ic_,     oc_,    kh_,   kw_,
                        sums,    wd_,  wspan_,  blockd_, rspan_, rspecial_};
    if (wide16_)
        tree_run_v16(j);
    else if (wide_)
        tree_run_v8(j);
    else
        tree_run_v4(j);
    store(p0, count, output, plane);
}

// The sums of positions p0 .. p0 + count - 1 into the output.
void conv_float_engine::store(int64_t p0, int count, void *output, int64_t plane) {
    for (int o = 0; o < oc_; o++) {
        const float *s = sums_ + (int64_t)o * kB;
        const int64_t at = o * plane + p0;
        switch (output_prec_) {
        case FP32:
            // A NaN sum is stored as the one default NaN: which operand's
            // NaN an addition passes on is not an order the sums define.
            for (int q = 0; q < count; q++) {
                const uint32_t b = f32_bits(s[q]);
                ((uint32_t *)output)[at + q] = (b & 0x7fffffffu) > 0x7f800000u ? 0xffc00000u : b;
            }
            break;
        case FP16:
            for (int q = 0; q < count; q++) ((uint16_t *)output)[at + q] = f16_narrow_rne(f32_bits(s[q]));
            break;
        default:
            for (int q = 0; q < count; q++) ((uint16_t *)output)[at + q] = conv_bf16_narrow(f32_bits(s[q]));
            break;
        }
    }
}

// ---------------------------------------------------------------------------
// Quantised engine.

conv_quant_engine::conv_quant_engine(const int32_t *weight, const uint16_t *bias,
                                     int output_prec, int ic, int oc, int kh, int kw,
                                     int bias_en, int result_add, int clamp, int rshift,
                                     int input_signed, int bias_signed, int result_signed,
                                     conv_isa isa)
    : weight_(weight), bias_(bias), output_prec_(output_prec), oc_(oc),
      K_(ic * kh * kw), K2_((ic * kh * kw + 1) / 2), bias_en_(bias_en != 0),
      result_add_(result_add != 0), clamp_(clamp != 0), input_signed_(input_signed != 0),
      bias_signed_(bias_signed != 0), result_signed_(result_signed != 0),
      rshift_(rshift < 0 ? 0 : rshift > 64 ? 64 : rshift), wide_(use_wide(isa)) {
    conv_core_quant_check_prec(output_prec);
    const int64_t n = (int64_t)oc * K_;
    packed_ = true;
    for (int64_t i = 0; i < n && packed_; i++) packed_ = weight[i] >= -32768 && weight[i] <= 32767;
    sums_ = (int32_t *)scratch(sums_buf_, (uint64_t)oc * kB * sizeof(int32_t));
    if (!packed_) return;
    int32_t *wp = (int32_t *)scratch(wp_buf_, (uint64_t)oc * K2_ * sizeof(int32_t));
    for (int o = 0; o < oc; o++) {
        const int32_t *w = weight + (int64_t)o * K_;
        for (int kp = 0; kp < K2_; kp++) {
            const uint32_t lo = (uint16_t)w[2 * kp];
            const uint32_t hi = 2 * kp + 1 < K_ ? (uint16_t)w[2 * kp + 1] : 0;
            wp[(int64_t)o * K2_ + kp] = (int32_t)(lo | hi << 16);
        }
    }
    wp_ = wp;
    pairs_ = (int32_t *)scratch(pairs_buf_, (uint64_t)K2_ * kB * sizeof(int32_t));
}

void conv_quant_engine::run(const uint8_t *block, int64_t p0, int count, void *output,
                            int64_t plane) {
    auto value = [this](uint8_t b) -> int32_t { return input_signed_ ? (int8_t)b : b; };
    if (packed_) {
        for (int kp = 0; kp < K2_; kp++) {
            const uint8_t *lo = block + (int64_t)2 * kp * kB;
            const bool has_hi = 2 * kp + 1 < K_;
            int32_t *dst = pairs_ + (int64_t)kp * kB;
            for (int q = 0; q < kB; q++) {
                const uint32_t hi = has_hi ? (uint16_t)value(lo[kB + q]) : 0;
                dst[q] = (int32_t)((uint16_t)value(lo[q]) | hi << 16);
            }
        }
        const quant_job j = {pairs_, K2_, oc_, wp_, sums_};
        if (wide_)
            quant_run_avx2(j);
        else
            quant_run_sse2(j);
    } else {
        for (int o = 0; o < oc_; o++) {
            const int32_t *w = weight_ + (int64_t)o * K_;
            for (int q = 0; q < count; q++) {
                uint32_t s = 0;
                for (int k = 0; k < K_; k++)
                    s += (uint32_t)value(block[(int64_t)k * kB + q]) * (uint32_t)w[k];
                sums_[o * kB + q] = (int32_t)s;
            }
        }
    }
    const quant_store st = {output_prec_, bias_en_,      result_add_, clamp_,
                            bias_signed_, result_signed_, rshift_};
    for (int o = 0; o < oc_; o++) {
        const uint16_t b = bias_en_ ? bias_[o] : 0;
        for (int q = 0; q < count; q++) st((uint32_t)sums_[o * kB + q], b, output, o * plane + p0 + q);
    }
}

// ---------------------------------------------------------------------------
// The whole-array entries: transpose blocks of the column array and run.

namespace {

// Copies positions p0 .. p0 + count - 1 of a column array into a block.
void column_block(const uint8_t *col, int64_t K, int es, int64_t p0, int count, uint8_t *blk) {
    memset(blk, 0, (size_t)(K * kB * es));
    for (int q = 0; q < count; q++) {
        const uint8_t *row = col + (p0 + q) * K * es;
        for (int64_t k = 0; k < K; k++) memcpy(blk + (k * kB + q) * es, row + k * es, (size_t)es);
    }
}

}  // namespace

void conv_core_float(const void *col, const void *weight, void *output, const float *bias,
                     int ic, int oc, int oh, int ow, int kh, int kw, int result_add,
                     int input_prec, int output_prec, float *trace) {
    (void)trace;
    conv_float_engine engine(weight, bias, ic, oc, kh, kw, result_add, input_prec, output_prec);
    const int64_t K = (int64_t)ic * kh * kw, P = (int64_t)oh * ow;
    const int es = conv_elem_bytes(input_prec);
    kept_buffer blk_buf;
    uint8_t *blk = (uint8_t *)scratch(blk_buf, (uint64_t)K * kB * es);
    for (int64_t p0 = 0; p0 < P; p0 += kB) {
        const int count = (int)(P - p0 < kB ? P - p0 : kB);
        column_block((const uint8_t *)col, K, es, p0, count, blk);
        engine.run(blk, p0, count, output, P);
    }
}

void conv_core_quant(const void *col, const int32_t *weight, void *output, const uint16_t *bias,
                     int output_prec, int ic, int oc, int oh, int ow, int kh, int kw, int bias_en,
                     int result_add, int clamp, int rshift, int input_signed, int bias_signed,
                     int result_signed) {
    conv_quant_engine engine(weight, bias, output_prec, ic, oc, kh, kw, bias_en, result_add,
                             clamp, rshift, input_signed, bias_signed, result_signed);
    const int64_t K = (int64_t)ic * kh * kw, P = (int64_t)oh * ow;
    kept_buffer blk_buf;
    uint8_t *blk = (uint8_t *)scratch(blk_buf, (uint64_t)K * kB);
    for (int64_t p0 = 0; p0 < P; p0 += kB) {
        const int count = (int)(P - p0 < kB ? P - p0 : kB);
        column_block((const uint8_t *)col, K, 1, p0, count, blk);
        engine.run(blk, p0, count, output, P);
    }
}

bool cpu_has_avx() {
    static const bool has = __builtin_cpu_supports("avx");
    return has;
}

bool cpu_has_avx2() {
    static const bool has = __builtin_cpu_supports("avx2");
    return has;
}

bool cpu_has_vnni() {
    static const bool has = __builtin_cpu_supports("avx512vnni");
    return has;
}

}  // namespace qk::model
