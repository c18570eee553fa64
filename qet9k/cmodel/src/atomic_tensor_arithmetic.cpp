// The element-wise arithmetic instruction of the tensor engine (bd_func 3):
// command record, host arrays, local-memory views, data conversion and the
// float and fixed-point cores.
//
// Every element loop is instantiated per operation and element format, so no
// operation or precision switch runs per element.
#include "atomic_tensor_arithmetic.h"

#include <immintrin.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <type_traits>

#include "ar_fields.h"
#include "atomic_models.h"
#include "atomic_utils.h"
#include "base_def.h"
#include "cmodel_common.h"
#include "cmodel_dispatch.h"
#include "cmodel_memory.h"
#include "cmodel_tensor_view.h"
#include "f16c_util.h"
#include "model_host_arrays.h"
#include "qk_fatal.h"

static constexpr const char *QK_SRC_PATH = "qet9k/cmodel/src/atomic_tensor_arithmetic";

namespace qk::model {

namespace {

using param_t = tensor_arithmetic_param;

// Host array slots of a command (command_arrays).
enum { SLOT_A, SLOT_B, SLOT_C, SLOT_R };

// ---------------------------------------------------------------------------
// Element geometry and the row walk shared by every routine.

bool b_is_tensor(const param_t *p) { return p->opd_num > 1 && !p->B_is_const; }
bool b_is_present(const param_t *p) { return p->opd_num > 1; }
bool c_is_tensor(const param_t *p) { return p->opd_num == 3 && !p->C_is_const; }

struct walk {
    uint64_t N, C, H, W;    // extent of the loop (R's shape, N = 4 for op 28 fixed)
    bool a_one_batch;       // operation 28: A has one batch
    bool b_broadcast;       // B is a tensor with a broadcast dimension
    uint64_t Bn, Bh, Bw;    // B array shape (B tensors)
    bool per_channel;       // the body needs the channel of each row
    const tensor_run *runs; // the runs of the road straight on local memory
    uint64_t run_count;
};

walk make_walk(const param_t *p, uint64_t n_extent, bool per_channel) {
    walk g;
    g.N = n_extent;
    g.C = (uint64_t)p->C;
    g.H = (uint64_t)p->H;
    g.W = (uint64_t)p->W;
    g.a_one_batch = p->op == AR_COPY_MB;
    g.b_broadcast = b_is_tensor(p) && (p->B_n_bcast || p->B_h_bcast || p->B_w_bcast);
    g.Bn = p->B_n_bcast ? 1 : (uint64_t)p->N;
    g.Bh = p->B_h_bcast ? 1 : g.H;
    g.Bw = p->B_w_bcast ? 1 : g.W;
    g.per_channel = per_channel;
    g.runs = p->runs;
    g.run_count = p->runs ? p->run_count : 0;
    return g;
}

// Calls f(a_off, b_off, r_off, len, c) for runs of elements that are
// contiguous in A, B and R (in elements). For a B row that is one broadcast
// element, b_off is that element.
template <typename F>
void for_rows(const walk &g, F f) {
    const uint64_t HW = g.H * g.W, CHW = g.C * HW;
    if (g.runs) {
        for (uint64_t i = 0; i < g.run_count; i++)
            f(g.runs[i].a, g.runs[i].b, g.runs[i].r, HW, 0u);
        return;
    }
    if (!g.b_broadcast) {
        if (!g.per_channel && !g.a_one_batch) {
            f(0, 0, 0, g.N * CHW, 0u);
            return;
        }
        for (uint64_t n = 0; n < g.N; n++)
            for (uint64_t c = 0; c < g.C; c++) {
                const uint64_t off = (n * g.C + c) * HW;
                f(g.a_one_batch ? c * HW : off, off, off, HW, (uint32_t)c);
            }
        return;
    }
    for (uint64_t n = 0; n < g.N; n++)
        for (uint64_t c = 0; c < g.C; c++)
            for (uint64_t h = 0; h < g.H; h++) {
                const uint64_t r_off = ((n * g.C + c) * g.H + h) * g.W;
                const uint64_t a_off = g.a_one_batch ? (c * g.H + h) * g.W : r_off;
                const uint64_t b_off = (((n % g.Bn) * g.C + c) * g.Bh + (h % g.Bh)) * g.Bw;
                f(a_off, b_off, r_off, g.W, (uint32_t)c);
            }
}

// Calls f with two compile-time booleans.
template <typename F>
void dispatch2(bool x, bool y, F f) {
    using T = std::true_type;
    using N = std::false_type;
    if (x) {
        if (y)
            f(T{}, T{});
        else
            f(T{}, N{});
    } else {
        if (y)
            f(N{}, T{});
        else
            f(N{}, N{});
    }
}

// Calls f with the rounding mode as a compile-time constant (7: any mode
// outside 0..6).
template <typename F>
void dispatch_mode(int mode, F f) {
    switch (mode) {
    case 0: f(std::integral_constant<int, 0>{}); return;
    case 1: f(std::integral_constant<int, 1>{}); return;
    case 2: f(std::integral_constant<int, 2>{}); return;
    case 3: f(std::integral_constant<int, 3>{}); return;
    case 4: f(std::integral_constant<int, 4>{}); return;
    case 5: f(std::integral_constant<int, 5>{}); return;
    case 6: f(std::integral_constant<int, 6>{}); return;
    default: f(std::integral_constant<int, 7>{}); return;
    }
}

// ---------------------------------------------------------------------------
// data_convert

constexpr int kDataConvertFp16ToBf16Line = 315;
constexpr int kDataConvertBf16ToFp16Line = 346;
constexpr int kDataConvertPrecLine = 372;

void data_convert_check(const param_t *p_param) {
    QK_ASSERT_AT(!(p_param->A_prec == FP16 && p_param->R_prec == BFP16), "data_convert",
                 kDataConvertFp16ToBf16Line, "0", "none.");
    QK_ASSERT_AT(!(p_param->A_prec == BFP16 && p_param->R_prec == FP16), "data_convert",
                 kDataConvertBf16ToFp16Line, "0", "none.");
    QK_ASSERT_AT(p_param->A_prec >= INT8 && p_param->A_prec <= BFP16, "data_convert",
                 kDataConvertPrecLine, "0", "none.");
}

template <typename TA, typename TR, typename F>
void convert_loop(const TA *__restrict a, bool a_const, TR *__restrict r, uint64_t n, F f) {
    if (a_const) {
        const TR v = f(a[0]);
        for (uint64_t k = 0; k < n; k++) r[k] = v;
        return;
    }
    for (uint64_t k = 0; k < n; k++) r[k] = f(a[k]);
}

int64_t clamp64(int64_t v, int64_t lo, int64_t hi) { return v < lo ? lo : v > hi ? hi : v; }

// int32_to_fp32 with the mode fixed at compile time, inline for the element
// loop: a magnitude of 24 bits or fewer converts exactly, a wider one is
// first rounded to 24 significant bits by the mode.
template <int kMode>
[[gnu::always_inline]] inline uint32_t int32_to_fp32_t(int64_t v) {
    const uint32_t low = (uint32_t)(v < 0 ? -v : v);
    const int lz = low ? __builtin_clz(low) : 32;
    if (lz >= 8) return f32_bits((float)v);
    const int s = 8 - lz;
    return f32_bits((float)(int64_t)((uint64_t)right_shift_round_t<kMode>(v, s) << s));
}

// Whether int32_to_fp32_t of kMode cuts a non-negative value's bits below
// its 24 leading significant bits (towards zero, down, and the modes outside
// 0..6, which floor).
constexpr bool cuts_positive(int mode) { return mode == 2 || mode == 3 || mode == 7; }

// The UINT32 to FP32 conversion of a mode that cuts, over whole groups of
// eight, on AVX2: the bits below the 24 leading significant ones cleared
// (the mask is the smeared part of the value above bit 23), then the value,
// exact in FP32, formed from its two 16-bit halves (each exact, their sum
// exact). r may be a itself. Returns how many leading elements it did.
__attribute__((target("avx2"))) uint64_t u32_cut_to_f32_v8(const uint32_t *a, uint32_t *r,
                                                           uint64_t n) {
    const __m256i low16 = _mm256_set1_epi32(0xffff);
    const __m256 two16 = _mm256_set1_ps(65536.0f);
    uint64_t k = 0;
    for (; k + 8 <= n; k += 8) {
        const __m256i v = _mm256_loadu_si256((const __m256i *)(a + k));
        __m256i m = _mm256_srli_epi32(v, 24);
        m = _mm256_or_si256(m, _mm256_srli_epi32(m, 1));
        m = _mm256_or_si256(m, _mm256_srli_epi32(m, 2));
        m = _mm256_or_si256(m, _mm256_srli_epi32(m, 4));
        const __m256i t = _mm256_andnot_si256(m, v);
        const __m256 hi = _mm256_cvtepi32_ps(_mm256_srli_epi32(t, 16));
        const __m256 lo = _mm256_cvtepi32_ps(_mm256_and_si256(t, low16));
        _mm256_storeu_ps((float *)(r + k), _mm256_add_ps(_mm256_mul_ps(hi, two16), lo));
    }
    return k;
}

// The UINT32 to FP32 conversion of the values below 2^24 (exact in FP32,
// whatever the mode) over whole groups of eight, on AVX2, up to the first
// group with a wider one; returns how many elements it did. r may be a
// itself.
__attribute__((target("avx2"))) uint64_t u32_exact_to_f32_v8(const uint32_t *a, uint32_t *r,
                                                             uint64_t n) {
    uint64_t k = 0;
    for (; k + 8 <= n; k += 8) {
        const __m256i v = _mm256_loadu_si256((const __m256i *)(a + k));
        if (!_mm256_testz_si256(v, _mm256_set1_epi32((int)0xff000000u))) break;
        _mm256_storeu_ps((float *)(r + k), _mm256_cvtepi32_ps(v));
    }
    return k;
}

}  // namespace

void u32_to_fp32_run(int mode, const uint32_t *a, uint32_t *r, uint64_t n, bool vector_form) {
    const bool wide = vector_form && cpu_has_avx2();
    dispatch_mode(mode, [&](auto M) {
        constexpr int kMode = decltype(M)::value;
        uint64_t k = 0;
        if (wide && cuts_positive(kMode)) k = u32_cut_to_f32_v8(a, r, n);
        while (k < n) {
            // Groups of exact elements by vectors, a group with a wider
            // element (and the last elements) by the element rule.
            if (wide) k += u32_exact_to_f32_v8(a + k, r + k, n - k);
            const uint64_t stop = wide ? std::min<uint64_t>(n, k + 8) : n;
            for (; k < stop; k++) {
                const int64_t v = a[k];
                r[k] = v < (1 << 24) ? f32_bits((float)v) : int32_to_fp32_t<kMode>(v);
            }
        }
    });
}

namespace {

// The INT32 to FP32 conversion of the elements whose magnitude is below
// 2^24 (exact in FP32, whatever the mode) over whole groups of eight, on
// AVX2, up to the first group with a wider one; returns how many elements
// it did.
__attribute__((target("avx2"))) uint64_t i32_exact_to_f32_v8(const int32_t *a, uint32_t *r,
                                                             uint64_t n) {
    const __m256i top = _mm256_set1_epi32((1 << 24) - 1);
    uint64_t k = 0;
    for (; k + 8 <= n; k += 8) {
        const __m256i v = _mm256_loadu_si256((const __m256i *)(a + k));
        // The magnitude as an unsigned number (that of INT32_MIN is 2^31).
        const __m256i mag = _mm256_abs_epi32(v);
        const __m256i exact = _mm256_cmpeq_epi32(_mm256_max_epu32(mag, top), top);
        if (_mm256_movemask_epi8(exact) != -1) break;
        _mm256_storeu_ps((float *)(r + k), _mm256_cvtepi32_ps(v));
    }
    return k;
}

}  // namespace

void i32_to_fp32_run(int mode, const int32_t *a, uint32_t *r, uint64_t n, bool vector_form) {
    const bool wide = vector_form && cpu_has_avx2();
    dispatch_mode(mode, [&](auto M) {
        constexpr int kMode = decltype(M)::value;
        uint64_t k = 0;
        while (k < n) {
            // Groups of exact elements by vectors, a group with a wider
            // element (and the last elements) by the element rule.
            if (wide) k += i32_exact_to_f32_v8(a + k, r + k, n - k);
            const uint64_t stop = wide ? std::min<uint64_t>(n, k + 8) : n;
            for (; k < stop; k++) {
                const int64_t v = a[k];
                r[k] = v > -(1 << 24) && v < (1 << 24) ? f32_bits((float)v)
                                                       : int32_to_fp32_t<kMode>(v);
            }
        }
    });
}

namespace {

// Integer source of 8, 16 or 32 bits (kBits), read as TA.
template <int kBits, typename TA>
void convert_from_int(const TA *a, bool ac, void *r, uint64_t n, const param_t *p) {
    const int mode = p->round_mode;
    const bool rs = p->C_sign != 0;
    switch (p->R_prec) {
    case FP32:
        if constexpr (kBits == 32 && std::is_same_v<TA, int32_t>) {
            if (!ac) {
                i32_to_fp32_run(mode, a, (uint32_t *)r, n, true);
                return;
            }
        }
        if constexpr (kBits == 32 && std::is_same_v<TA, uint32_t>) {
            if (!ac) {
                u32_to_fp32_run(mode, a, (uint32_t *)r, n, true);
                return;
            }
        }
        // 8- and 16-bit values, and 32-bit ones of magnitude below 2^24, are
        // exact in FP32: converted in line (the loop vectorises), the rest
        // rounded by the mode, fixed once per command.
        if constexpr (kBits == 32) {
            dispatch_mode(mode, [&](auto M) {
                convert_loop(a, ac, (uint32_t *)r, n, [](TA x) -> uint32_t {
                    const int64_t v = x;
                    if (v > -(1 << 24) && v < (1 << 24)) return f32_bits((float)v);
                    return int32_to_fp32_t<decltype(M)::value>(x);
                });
            });
            return;
        }
        convert_loop(a, ac, (uint32_t *)r, n, [=](TA x) -> uint32_t {
            if constexpr (kBits <= 16) {
                return f32_bits((float)x);
            } else {
                const int64_t v = x;
                if (v > -(1 << 24) && v < (1 << 24)) return f32_bits((float)v);
                return int32_to_fp32(v, mode).bits;
            }
        });
        return;
    case FP16:
        convert_loop(a, ac, (uint16_t *)r, n, [=](TA x) -> uint16_t {
            if constexpr (kBits == 8) return int8_to_fp16(x).bits;
            else if constexpr (kBits == 16) return int16_to_fp16(x, mode).bits;
            else return int32_to_fp16(x, mode).bits;
        });
        return;
    case BFP16:
        convert_loop(a, ac, (uint16_t *)r, n, [=](TA x) -> uint16_t {
            if constexpr (kBits == 8) return int8_to_bf16(x).bits;
            else if constexpr (kBits == 16) return int16_to_bf16(x, mode).bits;
            else return int32_to_bf16(x, mode).bits;
        });
        return;
    case INT8:
        convert_loop(a, ac, (uint8_t *)r, n, [rs](TA x) -> uint8_t {
            const int64_t v = x;
            if (!rs) return (uint8_t)(kBits == 8 ? (v < 0 ? 0 : v) : clamp64(v, 0, 255));
            if (kBits == 8) return (uint8_t)(v > 127 ? 127 : v);
            return (uint8_t)clamp64(v, -128, 127);
        });
        return;
    case INT16:
        convert_loop(a, ac, (uint16_t *)r, n, [rs](TA x) -> uint16_t {
            const int64_t v = x;
            if (!rs) {
                if (kBits == 32) return (uint16_t)(v < 0 ? 0 : v >= 65536 ? 65535 : v);
                return (uint16_t)(v < 0 ? 0 : v);
            }
            if (kBits == 8) return (uint16_t)v;
            if (kBits == 16) return (uint16_t)(v > 32767 ? 32767 : v);
            return (uint16_t)clamp64(v, -32768, 32767);
        });
        return;
    default:  // 4-byte integer results
        convert_loop(a, ac, (uint32_t *)r, n, [rs](TA x) -> uint32_t {
            const int64_t v = x;
            if (!rs) return (uint32_t)(v < 0 ? 0 : v);
            if (kBits == 32 && v >= 0x80000000ll) return 0x7fffffffu;
            return (uint32_t)v;
        });
        return;
    }
}

// The processor's denormals-are-zero flag on this thread.
bool denormals_are_zero() { return (_mm_getcsr() & 0x40) != 0; }

// The FP32 rounding to integral FP32 values and the FP32 to INT32
// conversion over whole groups of eight on AVX, in the modes 0 to 4 (the
// processor's four, and half away from zero from the truncation). Both keep
// the element rules: exponent 150 and above (integral values, infinities,
// NaNs) as they are, zeros and denormals a zero of the sign in the rounding;
// the conversion reads denormals as the processor does (zeros under its
// denormals-are-zero flag, else by value), saturates at 2^31 and above, and
// gives the signed minimum for a NaN or anything at or below -2^31.
bool avx_rounds(int mode) { return mode >= ROUND_HALF_EVEN && mode <= ROUND_UP; }

// yes where the mask is set, else no (by bit operations: the compiler keeps
// them in vector registers).
__attribute__((target("avx"))) inline __m256 select_ps(__m256 mask, __m256 yes, __m256 no) {
    return _mm256_or_ps(_mm256_and_ps(mask, yes), _mm256_andnot_ps(mask, no));
}

// kRound -1 rounds half away from zero: the truncation, one step further
// where the exact remainder is at least one half (both exact below 2^23;
// the sign of a zero is restored by the callers).
template <int kRound>
__attribute__((target("avx"))) __m256 avx_round(__m256 x) {
    if constexpr (kRound >= 0) {
        return _mm256_round_ps(x, kRound | _MM_FROUND_NO_EXC);
    } else {
        const __m256 sign = _mm256_castsi256_ps(_mm256_set1_epi32((int)0x80000000u));
        const __m256 t = _mm256_round_ps(x, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
        const __m256 d = _mm256_andnot_ps(sign, _mm256_sub_ps(x, t));
        const __m256 step = _mm256_or_ps(_mm256_set1_ps(1.0f), _mm256_and_ps(x, sign));
        return _mm256_add_ps(
            t, _mm256_and_ps(step, _mm256_cmp_ps(d, _mm256_set1_ps(0.5f), _CMP_GE_OQ)));
    }
}

template <int kRound>
__attribute__((target("avx"))) uint64_t f32_integral_avx(const uint32_t *a, uint32_t *r,
                                                         uint64_t n) {
    const __m256 sign = _mm256_castsi256_ps(_mm256_set1_epi32((int)0x80000000u));
    const __m256 two23 = _mm256_set1_ps(8388608.0f), smallest = _mm256_set1_ps(0x1p-126f);
    uint64_t k = 0;
    for (; k + 8 <= n; k += 8) {
        const __m256 x = _mm256_loadu_ps((const float *)(a + k));
        const __m256 ax = _mm256_andnot_ps(sign, x);
        const __m256 keep =
            _mm256_or_ps(_mm256_cmp_ps(ax, two23, _CMP_GE_OQ), _mm256_cmp_ps(x, x, _CMP_UNORD_Q));
        const __m256 tiny = _mm256_cmp_ps(ax, smallest, _CMP_LT_OQ);
        const __m256 rounded = _mm256_or_ps(avx_round<kRound>(x), _mm256_and_ps(x, sign));
        const __m256 out = select_ps(tiny, _mm256_and_ps(x, sign), select_ps(keep, x, rounded));
        _mm256_storeu_ps((float *)(r + k), out);
    }
    return k;
}

template <int kRound>
__attribute__((target("avx"))) uint64_t f32_to_int_avx(const uint32_t *a, uint32_t *r,
                                                       uint64_t n) {
    const __m256 two31 = _mm256_set1_ps(2147483648.0f);
    const __m256 top = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
    uint64_t k = 0;
    for (; k + 8 <= n; k += 8) {
        const __m256 x = _mm256_loadu_ps((const float *)(a + k));
        // Out of range and NaN convert to the signed minimum.
        const __m256 i = _mm256_castsi256_ps(_mm256_cvttps_epi32(avx_round<kRound>(x)));
        const __m256 out = select_ps(_mm256_cmp_ps(x, two31, _CMP_GE_OQ), top, i);
        _mm256_storeu_ps((float *)(r + k), out);
    }
    return k;
}

// The FP32 to UINT32 conversion over whole groups of eight: anything with the
// sign bit (negative zero and negative NaNs included) and a NaN give 0, 2^32
// and above (infinity included) the unsigned maximum; the rest is rounded
// (exact at 2^23 and above) and converted, above 2^31 by way of x - 2^31,
// which is exact there.
template <int kRound>
__attribute__((target("avx"))) uint64_t f32_to_u32_avx(const uint32_t *a, uint32_t *r,
                                                       uint64_t n) {
    const __m256 sign = _mm256_castsi256_ps(_mm256_set1_epi32((int)0x80000000u));
    const __m256 two31 = _mm256_set1_ps(2147483648.0f), two32 = _mm256_set1_ps(4294967296.0f);
    const __m256 all = _mm256_castsi256_ps(_mm256_set1_epi32(-1));
    const __m256 zero = _mm256_setzero_ps();
    uint64_t k = 0;
    for (; k + 8 <= n; k += 8) {
        const __m256 x = _mm256_loadu_ps((const float *)(a + k));
        // Below zero or a NaN; a negative zero (or a negative denormal read
        // as one) rounds to a zero and converts to 0 on its own.
        const __m256 zero_out = _mm256_or_ps(_mm256_cmp_ps(x, zero, _CMP_LT_OQ),
                                             _mm256_cmp_ps(x, x, _CMP_UNORD_Q));
        const __m256 v = avx_round<kRound>(x);
        const __m256 high = _mm256_cmp_ps(v, two31, _CMP_GE_OQ);
        const __m256 low_i = _mm256_castsi256_ps(_mm256_cvttps_epi32(v));
        const __m256 high_i = _mm256_xor_ps(
            _mm256_castsi256_ps(_mm256_cvttps_epi32(_mm256_sub_ps(v, two31))), sign);
        __m256 out = select_ps(high, high_i, low_i);
        out = select_ps(_mm256_cmp_ps(v, two32, _CMP_GE_OQ), all, out);
        out = _mm256_andnot_ps(zero_out, out);
        _mm256_storeu_ps((float *)(r + k), out);
    }
    return k;
}

// The leading whole groups of eight of f32_integral_avx (kToInt false) or
// f32_to_int_avx (f32_to_u32_avx when kUnsigned) in mode; 0 where the mode or
// the processor has no form.
template <bool kToInt, bool kUnsigned = false>
uint64_t f32_mode_avx(int mode, const uint32_t *a, uint32_t *r, uint64_t n) {
    if (!avx_rounds(mode) || !cpu_has_avx()) return 0;
    auto run = [&](auto R) {
        constexpr int kRound = decltype(R)::value;
        if constexpr (kUnsigned) return f32_to_u32_avx<kRound>(a, r, n);
        return kToInt ? f32_to_int_avx<kRound>(a, r, n) : f32_integral_avx<kRound>(a, r, n);
    };
    switch (mode) {
    case ROUND_HALF_EVEN: return run(std::integral_constant<int, _MM_FROUND_TO_NEAREST_INT>{});
    case ROUND_HALF_AWAY_FROM_ZERO: return run(std::integral_constant<int, -1>{});
    case ROUND_TOWARDS_ZERO: return run(std::integral_constant<int, _MM_FROUND_TO_ZERO>{});
    case ROUND_DOWN: return run(std::integral_constant<int, _MM_FROUND_TO_NEG_INF>{});
    default: return run(std::integral_constant<int, _MM_FROUND_TO_POS_INF>{});
    }
}

// A float source into the integer result R_prec (signed when rs) by to_int
// and to_u32.
template <typename TA, typename ToInt, typename ToU32>
void convert_float_to_int(const TA *a, bool ac, void *r, uint64_t n, int r_prec, bool rs,
                          ToInt to_int, ToU32 to_u32) {
    switch (r_prec) {
    case INT8:
        if (rs)
            convert_loop(a, ac, (uint8_t *)r, n,
                         [&](TA x) -> uint8_t { return (uint8_t)clamp64(to_int(x), -128, 127); });
        else
            convert_loop(a, ac, (uint8_t *)r, n,
                         [&](TA x) -> uint8_t { return (uint8_t)std::min<uint32_t>(to_u32(x), 255); });
        return;
    case INT16:
        if (rs)
            convert_loop(a, ac, (uint16_t *)r, n, [&](TA x) -> uint16_t {
                return (uint16_t)clamp64(to_int(x), -32768, 32767);
            });
        else
            convert_loop(a, ac, (uint16_t *)r, n, [&](TA x) -> uint16_t {
                return (uint16_t)std::min<uint32_t>(to_u32(x), 65535);
            });
        return;
    default:
        if (rs)
            convert_loop(a, ac, (uint32_t *)r, n, [&](TA x) -> uint32_t { return (uint32_t)to_int(x); });
        else
            convert_loop(a, ac, (uint32_t *)r, n, [&](TA x) -> uint32_t { return to_u32(x); });
        return;
    }
}

// Float source: FP32 (uint32_t bits), FP16 or BFP16 (uint16_t bits).
template <int kPrec, typename TA>
void convert_from_float(const TA *a, bool ac, void *r, uint64_t n, const param_t *p) {
    const int mode = p->round_mode;
    const bool rs = p->C_sign != 0;
    auto to_int = [mode](TA x) -> int32_t {
        if constexpr (kPrec == FP32) return fp32_to_int(fp32{x}, mode);
        else if constexpr (kPrec == FP16) return fp16_to_int(fp16{x}, mode);
        else return bf16_to_int(bf16{x}, mode);
    };
    auto to_u32 = [mode](TA x) -> uint32_t {
        if constexpr (kPrec == FP32) return fp32_to_u32(fp32{x}, mode);
        else if constexpr (kPrec == FP16) return fp16_to_u32(fp16{x}, mode);
        else return bf16_to_u32(bf16{x}, mode);
    };
    switch (p->R_prec) {
    case FP32:
        if constexpr (kPrec == FP32) {
            if (!ac) {
                fp32_round_integral_run(mode, a, (uint32_t *)r, n);
                return;
            }
            dispatch_mode(mode, [&](auto M) {
                constexpr int kMode = decltype(M)::value;
                convert_loop(a, ac, (uint32_t *)r, n,
                             [](TA x) -> uint32_t { return fp32_round_integral_t<kMode>(x); });
            });
        } else if constexpr (kPrec == FP16)
            convert_loop(a, ac, (uint32_t *)r, n, [](TA x) -> uint32_t { return f16_widen(x); });
        else
            convert_loop(a, ac, (uint32_t *)r, n,
                         [](TA x) -> uint32_t { return (uint32_t)x << 16; });
        return;
    case FP16:
        if constexpr (kPrec == FP32) {
            if (mode == ROUND_HALF_EVEN)
                convert_loop(a, ac, (uint16_t *)r, n,
                             [](TA x) -> uint16_t { return f16_narrow_rne(x); });
            else
                convert_loop(a, ac, (uint16_t *)r, n, [mode](TA x) -> uint16_t {
                    return fp32_to_fp16_all(fp32{x}, mode).bits;
                });
        } else if constexpr (kPrec == FP16) {
            convert_loop(a, ac, (uint16_t *)r, n,
                         [mode](TA x) -> uint16_t { return fp16_to_fp16(fp16{x}, mode).bits; });
        }
        return;  // BFP16 to FP16 stopped in data_convert_check
    case BFP16:
        if constexpr (kPrec == FP32)
            convert_loop(a, ac, (uint16_t *)r, n, [mode](TA x) -> uint16_t {
                return fp32_to_bf16_all(fp32{x}, mode).bits;
            });
        else if constexpr (kPrec == BFP16)
            convert_loop(a, ac, (uint16_t *)r, n,
                         [mode](TA x) -> uint16_t { return bf16_to_bf16(bf16{x}, mode).bits; });
        return;  // FP16 to BFP16 stopped in data_convert_check
    default:
        // FP32 in a mode the conversion supports: the mode fixed per loop.
        if constexpr (kPrec == FP32) {
            if (!ac && mode >= ROUND_HALF_EVEN && mode <= ROUND_UP) {
                // Signed through INT32 then clamped, unsigned through UINT32
                // then saturated; 8- and 16-bit results in blocks.
                auto through = [&](auto run, auto narrow8, auto narrow16) {
                    if (p->R_prec != INT8 && p->R_prec != INT16) {
                        run(mode, a, (uint32_t *)r, n);
                        return;
                    }
                    uint32_t block[256];
                    for (uint64_t k = 0; k < n; k += 256) {
                        const uint64_t m = std::min<uint64_t>(256, n - k);
                        run(mode, a + k, block, m);
                        if (p->R_prec == INT8)
                            for (uint64_t j = 0; j < m; j++)
                                ((uint8_t *)r)[k + j] = narrow8(block[j]);
                        else
                            for (uint64_t j = 0; j < m; j++)
                                ((uint16_t *)r)[k + j] = narrow16(block[j]);
                    }
                };
                if (rs)
                    through([](int md, const TA *x, uint32_t *y, uint64_t c) {
                                fp32_to_int_run(md, x, y, c);
                            },
                            [](uint32_t v) { return (uint8_t)clamp64((int32_t)v, -128, 127); },
                            [](uint32_t v) {
                                return (uint16_t)clamp64((int32_t)v, -32768, 32767);
                            });
                else
                    through([](int md, const TA *x, uint32_t *y, uint64_t c) {
                                fp32_to_u32_run(md, x, y, c);
                            },
                            [](uint32_t v) { return (uint8_t)std::min<uint32_t>(v, 255); },
                            [](uint32_t v) { return (uint16_t)std::min<uint32_t>(v, 65535); });
                return;
            }
            if (mode >= ROUND_HALF_EVEN && mode <= ROUND_UP) {
                const bool daz = denormals_are_zero();
                dispatch_mode(mode, [&](auto M) {
                    constexpr int kMode = decltype(M)::value;
                    if constexpr (kMode <= 4)
                        convert_float_to_int(
                            a, ac, r, n, p->R_prec, rs,
                            [daz](TA x) -> int32_t { return fp32_to_int_t<kMode>(x, daz); },
                            [daz](TA x) -> uint32_t { return fp32_to_u32_t<kMode>(x, daz); });
                });
                return;
            }
        }
        convert_float_to_int(a, ac, r, n, p->R_prec, rs, to_int, to_u32);
        return;
    }
}

// ---------------------------------------------------------------------------
// Float core

struct fmt_f32 {
    using T = uint32_t;
    static constexpr int kPrec = FP32;
    static constexpr T kSign = 0x80000000u;
    static float widen(T b) { return bits_f32(b); }
    template <typename E>
    static T narrow(float r, E) { return f32_bits(r); }
    static bool zero_exp(T b) { return (b & 0x7f800000u) == 0; }
};

struct fmt_f16 {
    using T = uint16_t;
    static constexpr int kPrec = FP16;
    static constexpr T kSign = 0x8000;
    static float widen(T b) { return bits_f32(f16_widen(b)); }
    template <typename E>
    static T narrow(float r, E) { return f16_narrow_rne(f32_bits(r)); }
    static bool zero_exp(T b) { return (b & 0x7c00) == 0; }
};

struct fmt_bf16 {
    using T = uint16_t;
    static constexpr int kPrec = BFP16;
    static constexpr T kSign = 0x8000;
    static float widen(T b) { return bits_f32((uint32_t)b << 16); }
    template <typename E>
    static T narrow(float r, E exact) { return bf16_narrow_rule(f32_bits(r), exact); }
    static bool zero_exp(T b) { return (b & 0x7f80) == 0; }
};

// Operand access of the float core.
template <typename T>
struct fl_env {
    const T *A;
    const T *B;
    T *R;
    T a_const, b_const;
    bool a_scalar;  // A is the constant or one element per run
    bool a_fixed;   // A is the constant
    bool b_scalar;  // B is the constant (or absent) or one element per row
    bool b_fixed;   // B is the constant or absent
};

template <typename Fm>
fl_env<typename Fm::T> make_fl_env(const void *A, const void *B, void *R, const param_t *p) {
    using T = typename Fm::T;
    fl_env<T> e;
    e.A = (const T *)A;
    e.B = (const T *)B;
    e.R = (T *)R;
    e.a_const = (T)p->A_addr;
    e.b_const = b_is_present(p) ? (T)p->B_addr : (T)0;
    e.a_fixed = p->A_is_const != 0;
    e.a_scalar = e.a_fixed || p->a_per_run != 0;
    e.b_fixed = !b_is_tensor(p);
    e.b_scalar = e.b_fixed || p->B_w_bcast;
    return e;
}

// Arithmetic operations: f computes in fp32, d recomputes in double for the
// bf16 result rule.
struct op_mul {
    float f(float a, float b) const { return a * b; }
    double d(double a, double b) const { return a * b; }
};
struct op_add {
    float f(float a, float b) const { return a + b; }
    double d(double a, double b) const { return a + b; }
};
struct op_sub {
    float f(float a, float b) const { return a - b; }
    double d(double a, double b) const { return a - b; }
};
struct op_div {
    int iter;
    float f(float a, float b) const { return div_function(a, b, iter); }
    double d(double a, double b) const { return a / b; }
};
// FP32 takes A - B when that is greater than zero, B - A otherwise.
struct op_diff_abs_f32 {
    float f(float a, float b) const {
        const float d = a - b;
        return d > 0 ? d : b - a;
    }
    double d(double a, double b) const { return a - b > 0 ? a - b : b - a; }
};
// FP16 and BFP16 take A - B when A > B, B - A otherwise.
struct op_diff_abs_16 {
    float f(float a, float b) const { return a > b ? a - b : b - a; }
    double d(double a, double b) const { return a > b ? a - b : b - a; }
};

// The FP32 add, subtract and multiply: one rounded operation per element,
// the same on a vector lane as on its own.
template <typename Op>
constexpr bool f32_lane_op =
    std::is_same_v<Op, op_add> || std::is_same_v<Op, op_sub> || std::is_same_v<Op, op_mul>;

// One element of those, A the first operand: a NaN A passes on quieted, else
// a NaN B, else the NaN the operation makes of two numbers (as the
// processor's instruction with A first does, whatever operand order the
// compiler picks for a commutative operation).
// The NaN element r that the operation made of a and b, as passed on.
inline uint32_t f32_nan_of(uint32_t a, uint32_t b, uint32_t r) {
    const auto nan = [](uint32_t v) { return (v & 0x7fffffffu) > 0x7f800000u; };
    return nan(a) ? a | 0x00400000u : nan(b) ? b | 0x00400000u : r;
}

template <typename Op>
[[gnu::always_inline]] inline uint32_t f32_lane_elem(uint32_t a, uint32_t b, Op op) {
    // A number is told from a NaN on the float itself (it equals itself), so
    // that the usual element stays in a float register.
    const float q = op.f(bits_f32(a), bits_f32(b));
    if (q == q) [[likely]] return f32_bits(q);
    return f32_nan_of(a, b, f32_bits(q));
}

// True when the road straight on local memory gave runs with element steps.
bool stepped_runs(const param_t *p) {
    return p->runs && (p->run_step_a > 1 || p->run_step_b > 1 || p->run_step_r > 1);
}

// The runs of the road straight on local memory with element steps: the
// operands may share the lanes (R an input's very view, or interleaved with
// it), so nothing is assumed apart and f reads each element before it writes
// it. f(a, b, r, n, sa, sb, sr) gets a run's first elements, its length and
// the steps.
template <typename T, typename F>
void for_step_runs(const param_t *p, const fl_env<T> &e, F f) {
    const uint64_t n = (uint64_t)p->H * (uint64_t)p->W;
    const uint64_t sa = p->run_step_a ? p->run_step_a : 1, sb = p->run_step_b ? p->run_step_b : 1,
                   sr = p->run_step_r ? p->run_step_r : 1;
    for (uint64_t i = 0; i < p->run_count; i++) {
        const T *a = e.a_fixed ? &e.a_const : e.A + p->runs[i].a;
        const T *b = e.b_fixed ? &e.b_const : e.B + p->runs[i].b;
        f(a, b, e.R + p->runs[i].r, n, sa, sb, sr);
    }
}

// The runs with element steps are short and far apart: the plain element
// loop beats the compiler's vector form of them (elements loaded and stored
// lane by lane after overlap tests).
#if defined(__GNUC__) && !defined(__clang__)
#define QK_PLAIN_LOOPS __attribute__((optimize("no-tree-vectorize")))
#else
#define QK_PLAIN_LOOPS
#endif

// FP32 elements of the runs with element steps, read and written as floats
// (no round trip through integer registers); a NaN result passes on by the
// element routine's rule.
typedef float f32_alias __attribute__((may_alias));
[[gnu::always_inline]] inline float load_f32(const uint32_t *p) {
    return *(const f32_alias *)p;
}

template <typename Op>
[[gnu::always_inline]] inline void f32_step_elem(const uint32_t *a, const uint32_t *b,
                                                 uint32_t *r, Op op) {
    const float fa = load_f32(a), fb = load_f32(b);
    const float q = op.f(fa, fb);
    if (q == q) [[likely]] {
        memcpy(r, &q, sizeof(q));
        return;
    }
    *r = f32_nan_of(f32_bits(fa), f32_bits(fb), f32_bits(q));
}

template <typename Fm, typename Op>
QK_PLAIN_LOOPS void fl_binary_steps(const param_t *p, const fl_env<typename Fm::T> &e, Op op) {
    using T = typename Fm::T;
    dispatch2(e.a_scalar, e.b_scalar, [&](auto AS, auto BS) {
        for_step_runs(p, e, [&](const T *a, const T *b, T *r, uint64_t n, uint64_t sa,
                                uint64_t sb, uint64_t sr) {
            for (uint64_t k = 0; k < n; k++) {
                if constexpr (Fm::kPrec == FP32 && f32_lane_op<Op>) {
                    f32_step_elem(AS ? a : a + k * sa, BS ? b : b + k * sb, r + k * sr, op);
                    continue;
                }
                const float fa = Fm::widen(AS ? a[0] : a[k * sa]);
                const float fb = Fm::widen(BS ? b[0] : b[k * sb]);
                r[k * sr] = Fm::narrow(op.f(fa, fb), [&] { return op.d(fa, fb); });
            }
        });
    });
}

// The FP32 division (div_function) of vector lanes: the same operations in
// the same order on every lane, so each lane gives the element's bits.
typedef float v4f __attribute__((vector_size(16)));
typedef uint32_t v4u __attribute__((vector_size(16)));
typedef float v8f __attribute__((vector_size(32)));
typedef uint32_t v8u __attribute__((vector_size(32)));

template <typename VF, typename VU>
[[gnu::always_inline]] inline void div_lanes(const VF &a, const VF &b, int iter, VF *out) {
    const VU bb = (VU)b, ab = (VU)a;
    const VU xb = bb & 0x7fffffffu;
    const VF x = (VF)xb;
    VF y = (VF)(0x5f3759dfu - (xb >> 1));
    for (int i = 0; i < iter; i++) {
        VF t = x * y;
        t = t * 0.5f;
        t = t * y;
        t = 1.5f - t;
        y = y * t;
    }
    const VF a_signed = (VF)((ab & 0x7fffffffu) | ((ab ^ bb) & 0x80000000u));
    const VF y2 = y * y;
    *out = y2 * a_signed;
}

// Elements of a run, whole vectors of VF; returns how many it did.
template <typename VF, typename VU, bool kAS, bool kBS>
[[gnu::always_inline]] inline uint64_t div_vectors(const uint32_t *a, const uint32_t *b,
                                                   uint32_t *r, uint64_t n, int iter) {
    constexpr uint64_t kL = sizeof(VF) / 4;
    VF a1 = {}, b1 = {};
    for (uint64_t q = 0; q < kL; q++) {
        if (kAS) a1[q] = bits_f32(a[0]);
        if (kBS) b1[q] = bits_f32(b[0]);
    }
    uint64_t k = 0;
    for (; k + kL <= n; k += kL) {
        VF av = a1, bv = b1;
        if (!kAS) memcpy(&av, a + k, sizeof(av));
        if (!kBS) memcpy(&bv, b + k, sizeof(bv));
        VF q;
        div_lanes<VF, VU>(av, bv, iter, &q);
        memcpy(r + k, &q, sizeof(q));
        // Which NaN a product of two NaNs passes on depends on how the
        // element loop was compiled: NaN results take the element's bits.
        const VU nan = (VU)(q != q);
        uint32_t any = 0;
        for (uint64_t l = 0; l < kL; l++) any |= nan[l];
        if (any)
            for (uint64_t l = 0; l < kL; l++)
                if (nan[l])
                    r[k + l] = f32_bits(div_function(bits_f32(kAS ? a[0] : a[k + l]),
                                                     bits_f32(kBS ? b[0] : b[k + l]), iter));
    }
    return k;
}

template <bool kAS, bool kBS>
uint64_t div_v4(const uint32_t *a, const uint32_t *b, uint32_t *r, uint64_t n, int iter) {
    return div_vectors<v4f, v4u, kAS, kBS>(a, b, r, n, iter);
}
template <bool kAS, bool kBS>
__attribute__((target("avx2"))) uint64_t div_v8(const uint32_t *a, const uint32_t *b,
                                                uint32_t *r, uint64_t n, int iter) {
    return div_vectors<v8f, v8u, kAS, kBS>(a, b, r, n, iter);
}

// The FP32 division over a run (a or b one value when kAS or kBS): 8 or 4
// lanes at a time, then element by element.
template <bool kAS, bool kBS>
void div_run_t(const uint32_t *a, const uint32_t *b, uint32_t *r, uint64_t n, int iter,
               bool vector_form) {
    uint64_t k = 0;
    if (vector_form) k = cpu_has_avx2() ? div_v8<kAS, kBS>(a, b, r, n, iter)
                                        : div_v4<kAS, kBS>(a, b, r, n, iter);
    for (; k < n; k++)
        r[k] = f32_bits(div_function(bits_f32(kAS ? a[0] : a[k]), bits_f32(kBS ? b[0] : b[k]),
                                     iter));
}

// One element of R + A x B, the product rounded into the format first. In
// FP32 a NaN product passes on before a NaN R (the product the first
// operand of the sum).
// The FP32 element whose sum is a NaN: the product's NaN, then the sum's.
inline uint32_t f32_mac_nan(float fa, float fb, uint32_t r) {
    return f32_lane_elem(f32_lane_elem(f32_bits(fa), f32_bits(fb), op_mul{}), r, op_add{});
}

template <typename Fm>
[[gnu::always_inline]] inline typename Fm::T mac_elem(float fa, float fb, typename Fm::T r) {
    if constexpr (Fm::kPrec == FP32) {
        // A NaN product makes a NaN sum: a sum that is a number is the
        // element, found with one test.
        const float prod = fa * fb;
        const float sum = prod + bits_f32(r);
        if (sum == sum) [[likely]] return f32_bits(sum);
        return f32_mac_nan(fa, fb, r);
    }
    const float prod = fa * fb;
    const float fp = Fm::widen(Fm::narrow(prod, [&] { return (double)fa * fb; }));
    const float fr = Fm::widen(r);
    const float sum = fr + fp;
    return Fm::narrow(sum, [&] { return (double)fp + (double)fr; });
}

// The FP32 multiply-accumulate on the runs of the add, subtract and multiply
// below: R + A x B, the product rounded, then the sum, two rounded operations
// as in the element loop (never one fused operation).
struct op_mac {};

// The element loop of those (and of op_mac) over elements k0 ... n - 1 of a
// run (a or b one value when kAS or kBS).
template <typename Op, bool kAS, bool kBS>
void f32_binary_elems(const uint32_t *a, const uint32_t *b, uint32_t *r, uint64_t k0, uint64_t n,
                      Op op) {
    for (uint64_t k = k0; k < n; k++) {
        if constexpr (std::is_same_v<Op, op_mac>)
            r[k] = mac_elem<fmt_f32>(bits_f32(kAS ? a[0] : a[k]), bits_f32(kBS ? b[0] : b[k]),
                                     r[k]);
        else
            r[k] = f32_lane_elem(kAS ? a[0] : a[k], kBS ? b[0] : b[k], op);
    }
}

// The element loop over k0 ... k1 - 1, kept out of the vector loops (which
// call it only for a vector with a NaN result).
template <typename Op, bool kAS, bool kBS>
[[gnu::noinline, gnu::cold]] void f32_binary_elems_cold(const uint32_t *a, const uint32_t *b,
                                                       uint32_t *r, uint64_t k0, uint64_t k1,
                                                       Op op) {
    f32_binary_elems<Op, kAS, kBS>(a, b, r, k0, k1, op);
}

// The operation on vector lanes (r the result's lanes, which op_mac reads).
template <typename Op>
[[gnu::always_inline]] inline __m128 f32_lanes4(__m128 a, __m128 b, const uint32_t *r) {
    if constexpr (std::is_same_v<Op, op_mac>)
        return _mm_add_ps(_mm_mul_ps(a, b), _mm_loadu_ps((const float *)r));
    if constexpr (std::is_same_v<Op, op_add>) return _mm_add_ps(a, b);
    if constexpr (std::is_same_v<Op, op_sub>) return _mm_sub_ps(a, b);
    return _mm_mul_ps(a, b);
}
template <typename Op>
__attribute__((target("avx2"), always_inline)) inline __m256 f32_lanes8(__m256 a, __m256 b,
                                                                        const uint32_t *r) {
    if constexpr (std::is_same_v<Op, op_mac>)
        return _mm256_add_ps(_mm256_mul_ps(a, b), _mm256_loadu_ps((const float *)r));
    if constexpr (std::is_same_v<Op, op_add>) return _mm256_add_ps(a, b);
    if constexpr (std::is_same_v<Op, op_sub>) return _mm256_sub_ps(a, b);
    return _mm256_mul_ps(a, b);
}

// Whole vectors of 4 of a run; returns how many elements it did. A vector
// with a NaN result is done again by the element loop, which fixes which NaN
// passes on (a, b and r may be one array: every input of the vector is still
// as read).
template <typename Op, bool kAS, bool kBS>
uint64_t f32_binary_v4(const uint32_t *a, const uint32_t *b, uint32_t *r, uint64_t n, Op op) {
    const __m128 a1 = kAS ? _mm_set1_ps(bits_f32(a[0])) : _mm_setzero_ps();
    const __m128 b1 = kBS ? _mm_set1_ps(bits_f32(b[0])) : _mm_setzero_ps();
    uint64_t k = 0;
    for (; k + 4 <= n; k += 4) {
        const __m128 q = f32_lanes4<Op>(kAS ? a1 : _mm_loadu_ps((const float *)(a + k)),
                                        kBS ? b1 : _mm_loadu_ps((const float *)(b + k)),
                                        r + k);
        if (_mm_movemask_ps(_mm_cmpunord_ps(q, q))) [[unlikely]] {
            f32_binary_elems_cold<Op, kAS, kBS>(a, b, r, k, k + 4, op);
            continue;
        }
        _mm_storeu_ps((float *)(r + k), q);
    }
    return k;
}

// The FP32 add, subtract or multiply over every run of a list (runs of n
// elements at the runs' offsets from A, B and R; A or B one value when kAS or
// kBS), 8 lanes at a time as f32_binary_v4 does 4, the rest element by
// element; with kBRun (and kBS) B is one value per run, at the run's offset,
// and with kARun (and kAS) A likewise.
// Everything stays in registers: a spill to the stack may share its page
// offset with the lanes' stores and wait for them.
template <typename Op, bool kAS, bool kBS, bool kBRun = false, bool kARun = false>
__attribute__((target("avx2"))) void f32_binary_runs_v8(const uint32_t *A, const uint32_t *B,
                                                        uint32_t *R, const tensor_run *runs,
                                                        uint64_t count, uint64_t n, Op op) {
    static_assert(kBS || !kBRun, "one B value per run is a scalar B");
    static_assert(kAS || !kARun, "one A value per run is a scalar A");
    __m256 a1 = kAS && !kARun ? _mm256_set1_ps(bits_f32(A[0])) : _mm256_setzero_ps();
    __m256 b1 = kBS && !kBRun ? _mm256_set1_ps(bits_f32(B[0])) : _mm256_setzero_ps();
    for (uint64_t i = 0; i < count; i++) {
        const uint32_t *a = kAS && !kARun ? A : A + runs[i].a,
                       *b = kBS && !kBRun ? B : B + runs[i].b;
        if constexpr (kARun) a1 = _mm256_set1_ps(bits_f32(a[0]));
        if constexpr (kBRun) b1 = _mm256_set1_ps(bits_f32(b[0]));
        uint32_t *r = R + runs[i].r;
        uint64_t k = 0;
        for (; k + 8 <= n; k += 8) {
            const __m256 q =
                f32_lanes8<Op>(kAS ? a1 : _mm256_loadu_ps((const float *)(a + k)),
                               kBS ? b1 : _mm256_loadu_ps((const float *)(b + k)), r + k);
            if (_mm256_movemask_ps(_mm256_cmp_ps(q, q, _CMP_UNORD_Q))) [[unlikely]] {
                f32_binary_elems_cold<Op, kAS, kBS>(a, b, r, k, k + 8, op);
                continue;
            }
            _mm256_storeu_ps((float *)(r + k), q);
        }
        if (k < n) f32_binary_elems_cold<Op, kAS, kBS>(a, b, r, k, n, op);
    }
}

// The FP32 add, subtract or multiply over a run: lanes at a time (8 where
// the processor has AVX2, else 4; 4 or 0 to take that form or the element
// loop alone), then element by element.
template <typename Op, bool kAS, bool kBS>
void f32_binary_run_t(const uint32_t *a, const uint32_t *b, uint32_t *r, uint64_t n, Op op,
                      int lanes) {
    if (lanes >= 8 && cpu_has_avx2()) {
        static constexpr tensor_run kWhole = {0, 0, 0};
        f32_binary_runs_v8<Op, kAS, kBS>(a, b, r, &kWhole, 1, n, op);
        return;
    }
    const uint64_t k = lanes >= 4 ? f32_binary_v4<Op, kAS, kBS>(a, b, r, n, op) : 0;
    f32_binary_elems<Op, kAS, kBS>(a, b, r, k, n, op);
}

// The FP32 absolute difference of operation 27 over a run: A - B where that
// is greater than zero, else B - A (a[0] or b[0] throughout when kAS or kBS),
// element by element from k0 on.
template <bool kAS, bool kBS>
void f32_diff_abs_elems(const uint32_t *a, const uint32_t *b, uint32_t *r, uint64_t k0,
                        uint64_t n) {
    const op_diff_abs_f32 op;
    for (uint64_t k = k0; k < n; k++)
        r[k] = f32_bits(op.f(bits_f32(kAS ? a[0] : a[k]), bits_f32(kBS ? b[0] : b[k])));
}

// The same 8 lanes at a time, the rest element by element: both differences
// are taken in the element loop's operand order, so every lane, a NaN one
// included, holds the element loop's bits.
template <bool kAS, bool kBS>
__attribute__((target("avx2"))) void f32_diff_abs_v8(const uint32_t *a, const uint32_t *b,
                                                    uint32_t *r, uint64_t n) {
    const __m256 a1 = kAS ? _mm256_set1_ps(bits_f32(a[0])) : _mm256_setzero_ps();
    const __m256 b1 = kBS ? _mm256_set1_ps(bits_f32(b[0])) : _mm256_setzero_ps();
    uint64_t k = 0;
    for (; k + 8 <= n; k += 8) {
        const __m256 x = kAS ? a1 : _mm256_loadu_ps((const float *)(a + k));
        const __m256 y = kBS ? b1 : _mm256_loadu_ps((const float *)(b + k));
        const __m256 d = _mm256_sub_ps(x, y), e = _mm256_sub_ps(y, x);
        const __m256 pos = _mm256_cmp_ps(d, _mm256_setzero_ps(), _CMP_GT_OQ);
        _mm256_storeu_ps((float *)(r + k), _mm256_blendv_ps(e, d, pos));
    }
    f32_diff_abs_elems<kAS, kBS>(a, b, r, k, n);
}

void f32_diff_abs_run(const uint32_t *a, bool a_scalar, const uint32_t *b, bool b_scalar,
                      uint32_t *r, uint64_t n, bool vector_form) {
    const bool wide = vector_form && cpu_has_avx2();
    dispatch2(a_scalar, b_scalar, [&](auto AS, auto BS) {
        if (wide)
            f32_diff_abs_v8<AS, BS>(a, b, r, n);
        else
            f32_diff_abs_elems<AS, BS>(a, b, r, 0, n);
    });
}

template <typename Fm, typename Op>
void fl_binary(const param_t *p, const fl_env<typename Fm::T> &e, Op op) {
    using T = typename Fm::T;
    if (stepped_runs(p)) {
        fl_binary_steps<Fm>(p, e, op);
        return;
    }
    const walk g = make_walk(p, (uint64_t)p->N, false);
    if constexpr (Fm::kPrec == FP32 && f32_lane_op<Op>) {
        dispatch2(e.a_scalar, e.b_scalar, [&](auto AS, auto BS) {
            const uint32_t *A = e.a_fixed ? &e.a_const : e.A, *B = e.b_fixed ? &e.b_const : e.B;
            const bool a_run = AS && !e.a_fixed;
            if (g.runs && cpu_has_avx2()) {
                if (a_run) {
                    // A one value per run beside a B tensor (the road takes no
                    // other B with it).
                    if constexpr (AS && !BS) {
                        f32_binary_runs_v8<Op, true, false, false, true>(
                            A, B, e.R, g.runs, g.run_count, g.H * g.W, op);
                        return;
                    }
                } else if (!e.b_fixed == !BS) {
                    // B the constant (or a tensor), or one value per run.
                    f32_binary_runs_v8<Op, AS, BS>(A, B, e.R, g.runs, g.run_count, g.H * g.W, op);
                    return;
                } else {
                    f32_binary_runs_v8<Op, AS, true, true>(A, B, e.R, g.runs, g.run_count,
                                                           g.H * g.W, op);
                    return;
                }
            }
            for_rows(g, [&](uint64_t ao, uint64_t bo, uint64_t ro, uint64_t n, uint32_t) {
                f32_binary_run_t<Op, AS, BS>(e.a_fixed ? A : A + ao, e.b_fixed ? B : B + bo,
                                             e.R + ro, n, op, 8);
            });
        });
        return;
    }
    for_rows(g, [&](uint64_t ao, uint64_t bo, uint64_t ro, uint64_t n, uint32_t) {
        const T *a = e.a_fixed ? &e.a_const : e.A + ao;
        const T *b = e.b_fixed ? &e.b_const : e.B + bo;
        T *__restrict r = e.R + ro;
        if constexpr (std::is_same_v<Op, op_diff_abs_f32> && Fm::kPrec == FP32) {
            f32_diff_abs_run(a, e.a_scalar, b, e.b_scalar, r, n, true);
            return;
        }
        if constexpr (std::is_same_v<Op, op_div> && Fm::kPrec == FP32) {
            dispatch2(e.a_scalar, e.b_scalar, [&](auto AS, auto BS) {
                div_run_t<AS, BS>(a, b, r, n, op.iter, true);
            });
            return;
        }
        dispatch2(e.a_scalar, e.b_scalar, [&](auto AS, auto BS) {
            for (uint64_t k = 0; k < n; k++) {
                const float fa = Fm::widen(AS ? a[0] : a[k]);
                const float fb = Fm::widen(BS ? b[0] : b[k]);
                r[k] = Fm::narrow(op.f(fa, fb), [&] { return op.d(fa, fb); });
            }
        });
    });
}

// R + A x B of f32_step_elem's kind: the product rounded, then the sum.
[[gnu::always_inline]] inline void f32_step_mac(const uint32_t *a, const uint32_t *b,
                                                uint32_t *r) {
    const float fa = load_f32(a), fb = load_f32(b), fr = load_f32(r);
    const float prod = fa * fb;
    const float sum = prod + fr;
    if (sum == sum) [[likely]] {
        memcpy(r, &sum, sizeof(sum));
        return;
    }
    *r = f32_mac_nan(fa, fb, f32_bits(fr));
}

template <typename Fm>
QK_PLAIN_LOOPS void fl_mac_steps(const param_t *p, const fl_env<typename Fm::T> &e) {
    using T = typename Fm::T;
    dispatch2(e.a_scalar, e.b_scalar, [&](auto AS, auto BS) {
        for_step_runs(p, e, [&](const T *a, const T *b, T *r, uint64_t n, uint64_t sa,
                                uint64_t sb, uint64_t sr) {
            for (uint64_t k = 0; k < n; k++) {
                if constexpr (Fm::kPrec == FP32) {
                    f32_step_mac(AS ? a : a + k * sa, BS ? b : b + k * sb, r + k * sr);
                    continue;
                }
                const float fa = Fm::widen(AS ? a[0] : a[k * sa]);
                const float fb = Fm::widen(BS ? b[0] : b[k * sb]);
                r[k * sr] = mac_elem<Fm>(fa, fb, r[k * sr]);
            }
        });
    });
}

// R = R + A x B, the product rounded into the format first.
template <typename Fm>
void fl_mac(const param_t *p, const fl_env<typename Fm::T> &e) {
    using T = typename Fm::T;
    if (stepped_runs(p)) {
        fl_mac_steps<Fm>(p, e);
        return;
    }
    const walk g = make_walk(p, (uint64_t)p->N, false);
    if constexpr (Fm::kPrec == FP32) {
        dispatch2(e.a_scalar, e.b_scalar, [&](auto AS, auto BS) {
            const uint32_t *A = AS ? &e.a_const : e.A, *B = e.b_fixed ? &e.b_const : e.B;
            if (g.runs && cpu_has_avx2()) {
                if (!e.b_fixed == !BS)
                    f32_binary_runs_v8<op_mac, AS, BS>(A, B, e.R, g.runs, g.run_count,
                                                       g.H * g.W, op_mac{});
                else
                    f32_binary_runs_v8<op_mac, AS, true, true>(A, B, e.R, g.runs, g.run_count,
                                                               g.H * g.W, op_mac{});
                return;
            }
            for_rows(g, [&](uint64_t ao, uint64_t bo, uint64_t ro, uint64_t n, uint32_t) {
                f32_binary_run_t<op_mac, AS, BS>(AS ? A : A + ao, e.b_fixed ? B : B + bo,
                                                 e.R + ro, n, op_mac{}, 8);
            });
        });
        return;
    }
    for_rows(g, [&](uint64_t ao, uint64_t bo, uint64_t ro, uint64_t n, uint32_t) {
        const T *a = e.a_fixed ? &e.a_const : e.A + ao;
        const T *b = e.b_fixed ? &e.b_const : e.B + bo;
        T *__restrict r = e.R + ro;
        dispatch2(e.a_scalar, e.b_scalar, [&](auto AS, auto BS) {
            for (uint64_t k = 0; k < n; k++) {
                const float fa = Fm::widen(AS ? a[0] : a[k]);
                const float fb = Fm::widen(BS ? b[0] : b[k]);
                r[k] = mac_elem<Fm>(fa, fb, r[k]);
            }
        });
    });
}

// Maximum (kMax) or minimum of two elements, elements k0 ... n - 1 of a run
// (a or b one value when kAS or kBS).
template <typename Fm, bool kMax, bool kAS, bool kBS>
void max_min_elems(const typename Fm::T *a, const typename Fm::T *b, typename Fm::T *r,
                   uint64_t k0, uint64_t n) {
    using T = typename Fm::T;
    for (uint64_t k = k0; k < n; k++) {
        T av = kAS ? a[0] : a[k];
        T bv = kBS ? b[0] : b[k];
        if constexpr (Fm::kPrec != FP16) {
            if (Fm::zero_exp(av)) av &= Fm::kSign;
            if (Fm::zero_exp(bv)) bv &= Fm::kSign;
        }
        const float fa = Fm::widen(av), fb = Fm::widen(bv);
        if (std::isnan(fa) || std::isnan(fb))
            r[k] = kMax ? bv : av;
        else if (kMax)
            r[k] = fa > fb ? av : bv;
        else
            r[k] = fa < fb ? av : bv;
    }
}

// max_min_elems of FP16 over whole groups of eight on the processor's
// half-precision conversions (exact, subnormals included): A where A > B
// (maximum) or where A < B or either is a NaN (minimum), else B, copied
// bit for bit. Returns how many leading elements it did.
template <bool kMax, bool kAS, bool kBS>
__attribute__((target("avx,f16c"))) uint64_t f16_max_min_f16c(const uint16_t *a,
                                                              const uint16_t *b, uint16_t *r,
                                                              uint64_t n) {
    // The one values of scalar operands (a tensor's first element may not exist).
    const __m128i a1 = _mm_set1_epi16(kAS ? (short)a[0] : 0);
    const __m128i b1 = _mm_set1_epi16(kBS ? (short)b[0] : 0);
    uint64_t k = 0;
    for (; k + 8 <= n; k += 8) {
        const __m128i av = kAS ? a1 : _mm_loadu_si128((const __m128i *)(a + k));
        const __m128i bv = kBS ? b1 : _mm_loadu_si128((const __m128i *)(b + k));
        const __m256 fa = _mm256_cvtph_ps(av), fb = _mm256_cvtph_ps(bv);
        const __m256 take_a = kMax ? _mm256_cmp_ps(fa, fb, _CMP_GT_OQ)
                                   : _mm256_cmp_ps(fa, fb, _CMP_NGE_UQ);
        const __m256i m = _mm256_castps_si256(take_a);
        const __m128i m16 =
            _mm_packs_epi32(_mm256_castsi256_si128(m), _mm256_extractf128_si256(m, 1));
        _mm_storeu_si128((__m128i *)(r + k), _mm_blendv_epi8(bv, av, m16));
    }
    return k;
}

// FP32 lanes with a zero exponent as the signed zero, as max_min_elems
// takes them.
__attribute__((target("avx2"), always_inline)) inline __m256i f32_zero_denormals8(__m256i v) {
    const __m256i exp = _mm256_set1_epi32(0x7f800000), sign = _mm256_set1_epi32(INT32_MIN);
    const __m256i zero_exp = _mm256_cmpeq_epi32(_mm256_and_si256(v, exp), _mm256_setzero_si256());
    return _mm256_blendv_epi8(v, _mm256_and_si256(v, sign), zero_exp);
}

// max_min_elems of FP32 over whole groups of eight, bit for bit: A (its
// denormals as signed zeros) where A > B (maximum) or where A < B or either
// is a NaN (minimum), else B. Every input of a group is read before the
// group is written, so R may be an input's very array. Returns how many
// leading elements it did.
template <bool kMax, bool kAS, bool kBS>
__attribute__((target("avx2"))) uint64_t f32_max_min_v8(const uint32_t *a, const uint32_t *b,
                                                        uint32_t *r, uint64_t n) {
    const __m256i a1 = f32_zero_denormals8(_mm256_set1_epi32(kAS ? (int)a[0] : 0));
    const __m256i b1 = f32_zero_denormals8(_mm256_set1_epi32(kBS ? (int)b[0] : 0));
    uint64_t k = 0;
    for (; k + 8 <= n; k += 8) {
        const __m256i av =
            kAS ? a1 : f32_zero_denormals8(_mm256_loadu_si256((const __m256i *)(a + k)));
        const __m256i bv =
            kBS ? b1 : f32_zero_denormals8(_mm256_loadu_si256((const __m256i *)(b + k)));
        const __m256 fa = _mm256_castsi256_ps(av), fb = _mm256_castsi256_ps(bv);
        const __m256 take_a = kMax ? _mm256_cmp_ps(fa, fb, _CMP_GT_OQ)
                                   : _mm256_cmp_ps(fa, fb, _CMP_NGE_UQ);
        _mm256_storeu_ps((float *)(r + k), _mm256_blendv_ps(fb, fa, take_a));
    }
    return k;
}

template <typename Fm, bool kMax, bool kAS, bool kBS>
void max_min_run(const typename Fm::T *a, const typename Fm::T *b, typename Fm::T *r,
                 uint64_t n, bool vector_form) {
    uint64_t k = 0;
    if constexpr (Fm::kPrec == FP16) {
        if (vector_form) k = f16_max_min_f16c<kMax, kAS, kBS>(a, b, r, n);
    }
    if constexpr (Fm::kPrec == FP32) {
        if (vector_form) k = f32_max_min_v8<kMax, kAS, kBS>(a, b, r, n);
    }
    max_min_elems<Fm, kMax, kAS, kBS>(a, b, r, k, n);
}

template <typename Fm, bool kMax>
void fl_max_min(const param_t *p, const fl_env<typename Fm::T> &e) {
    using T = typename Fm::T;
    const bool vector_form = (Fm::kPrec == FP16 && cpu_has_f16c()) ||
                             (Fm::kPrec == FP32 && cpu_has_avx2());
    const walk g = make_walk(p, (uint64_t)p->N, false);
    dispatch2(e.a_scalar, e.b_scalar, [&](auto AS, auto BS) {
        for_rows(g, [&](uint64_t ao, uint64_t bo, uint64_t ro, uint64_t n, uint32_t) {
            const T *a = e.a_fixed ? &e.a_const : e.A + ao;
            const T *b = e.b_fixed ? &e.b_const : e.B + bo;
            max_min_run<Fm, kMax, AS, BS>(a, b, e.R + ro, n, vector_form);
        });
    });
}

// Select: the true value (C_addr cut to R's width) or zero, into R's width.
// The select of elements k0 .. n of a run: A cmp B ? yes : 0. A NaN makes
// the greater false, the equal true only on the same bits and the less true
// unless the bits are the same.
template <typename Fm, typename TR, int kOp, bool kAS, bool kBS>
void select_elems(const typename Fm::T *a, const typename Fm::T *b, TR *r, TR yes, uint64_t k0,
                  uint64_t n) {
    for (uint64_t k = k0; k < n; k++) {
        const float fa = Fm::widen(kAS ? a[0] : a[k]);
        const float fb = Fm::widen(kBS ? b[0] : b[k]);
        const bool nan = std::isnan(fa) || std::isnan(fb);
        const bool same_bits = f32_bits(fa) == f32_bits(fb);
        bool t;
        if constexpr (kOp == AR_SG)
            t = !nan && fa > fb;
        else if constexpr (kOp == AR_SE)
            t = nan ? same_bits : fa == fb;
        else
            t = nan ? !same_bits : fa < fb;
        r[k] = t ? yes : (TR)0;
    }
}

// select_elems of FP32 into a 32-bit R over whole groups of eight, on AVX2:
// the processor's compares, which read denormals as the element loop's do
// under the same flags. Every input of a group is read before the group is
// written, so R may be an input's very array. Returns how many leading
// elements it did.
template <int kOp, bool kAS, bool kBS>
__attribute__((target("avx2"))) uint64_t f32_select_v8(const uint32_t *a, const uint32_t *b,
                                                       uint32_t *r, uint32_t yes, uint64_t n) {
    const __m256i a1 = _mm256_set1_epi32(kAS ? (int)a[0] : 0);
    const __m256i b1 = _mm256_set1_epi32(kBS ? (int)b[0] : 0);
    const __m256i yv = _mm256_set1_epi32((int)yes);
    uint64_t k = 0;
    for (; k + 8 <= n; k += 8) {
        const __m256i av = kAS ? a1 : _mm256_loadu_si256((const __m256i *)(a + k));
        const __m256i bv = kBS ? b1 : _mm256_loadu_si256((const __m256i *)(b + k));
        const __m256 fa = _mm256_castsi256_ps(av), fb = _mm256_castsi256_ps(bv);
        __m256 t;
        if constexpr (kOp == AR_SG) {
            t = _mm256_cmp_ps(fa, fb, _CMP_GT_OQ);
        } else {
            const __m256 nan = _mm256_cmp_ps(fa, fb, _CMP_UNORD_Q);
            const __m256 same = _mm256_castsi256_ps(_mm256_cmpeq_epi32(av, bv));
            if constexpr (kOp == AR_SE)
                t = _mm256_or_ps(_mm256_cmp_ps(fa, fb, _CMP_EQ_OQ), _mm256_and_ps(nan, same));
            else
                t = _mm256_or_ps(_mm256_cmp_ps(fa, fb, _CMP_LT_OQ), _mm256_andnot_ps(same, nan));
        }
        _mm256_storeu_si256((__m256i *)(r + k), _mm256_and_si256(_mm256_castps_si256(t), yv));
    }
    return k;
}

template <typename Fm, typename TR, int kOp, bool kAS, bool kBS>
void select_run(const typename Fm::T *a, const typename Fm::T *b, TR *r, TR yes, uint64_t n,
                bool vector_form) {
    uint64_t k = 0;
    if constexpr (Fm::kPrec == FP32 && sizeof(TR) == 4) {
        if (vector_form) k = f32_select_v8<kOp, kAS, kBS>(a, b, r, yes, n);
    }
    select_elems<Fm, TR, kOp, kAS, kBS>(a, b, r, yes, k, n);
}

template <typename Fm, typename TR>
void fl_select(const param_t *p, const fl_env<typename Fm::T> &e, TR *R) {
    using T = typename Fm::T;
    const TR yes = (TR)p->C_addr;
    const bool vector_form = Fm::kPrec == FP32 && sizeof(TR) == 4 && cpu_has_avx2();
    const walk g = make_walk(p, (uint64_t)p->N, false);
    auto body = [&](auto OP) {
        constexpr int kOp = decltype(OP)::value;
        for_rows(g, [&](uint64_t ao, uint64_t bo, uint64_t ro, uint64_t n, uint32_t) {
            const T *a = e.a_fixed ? &e.a_const : e.A + ao;
            const T *b = e.b_fixed ? &e.b_const : e.B + bo;
            dispatch2(e.a_scalar, e.b_scalar, [&](auto AS, auto BS) {
                select_run<Fm, TR, kOp, AS, BS>(a, b, R + ro, yes, n, vector_form);
            });
        });
    };
    if (p->op == AR_SG)
        body(std::integral_constant<int, AR_SG>{});
    else if (p->op == AR_SE)
        body(std::integral_constant<int, AR_SE>{});
    else
        body(std::integral_constant<int, AR_SL>{});
}

// Bit operations on A alone: absolute value (clears the sign), copy, and the
// copy of A's single batch into every batch of R (operation 28).
template <typename Fm>
void fl_unary_bits(const param_t *p, const fl_env<typename Fm::T> &e) {
    using T = typename Fm::T;
    const T mask = p->op == AR_ABS ? (T)~Fm::kSign : (T)~(T)0;
    if (stepped_runs(p)) {
        for_step_runs(p, e, [&](const T *a, const T *, T *r, uint64_t n, uint64_t sa, uint64_t,
                                uint64_t sr) {
            if (e.a_scalar) {
                const T v = e.a_const & mask;
                for (uint64_t k = 0; k < n; k++) r[k * sr] = v;
                return;
            }
            for (uint64_t k = 0; k < n; k++) r[k * sr] = a[k * sa] & mask;
        });
        return;
    }
    const walk g = make_walk(p, (uint64_t)p->N, false);
    for_rows(g, [&](uint64_t ao, uint64_t, uint64_t ro, uint64_t n, uint32_t) {
        T *__restrict r = e.R + ro;
        if (e.a_scalar) {
            const T v = e.a_const & mask;
            for (uint64_t k = 0; k < n; k++) r[k] = v;
            return;
        }
        const T *__restrict a = e.A + ao;
        for (uint64_t k = 0; k < n; k++) r[k] = a[k] & mask;
    });
}

template <typename Fm>
[[gnu::always_inline]] inline void fl_core(const void *A, const void *B, void *R, const param_t *p) {
    const auto e = make_fl_env<Fm>(A, B, R, p);
    switch (p->op) {
    case AR_MUL: fl_binary<Fm>(p, e, op_mul{}); return;
    case AR_ADD: fl_binary<Fm>(p, e, op_add{}); return;
    case AR_SUB: fl_binary<Fm>(p, e, op_sub{}); return;
    case AR_MAX: fl_max_min<Fm, true>(p, e); return;
    case AR_MIN: fl_max_min<Fm, false>(p, e); return;
    case AR_DIV:
        if constexpr (Fm::kPrec == FP32) fl_binary<Fm>(p, e, op_div{p->iter_num});
        return;
    case AR_DIFF_ABS:
        if constexpr (Fm::kPrec == FP32)
            fl_binary<Fm>(p, e, op_diff_abs_f32{});
        else
            fl_binary<Fm>(p, e, op_diff_abs_16{});
        return;
    case AR_MAC: fl_mac<Fm>(p, e); return;
    case AR_SG:
    case AR_SE:
    case AR_SL:
        switch (view_bytesize(p->R_prec)) {
        case 1: fl_select<Fm>(p, e, (uint8_t *)R); return;
        case 2: fl_select<Fm>(p, e, (uint16_t *)R); return;
        default: fl_select<Fm>(p, e, (uint32_t *)R); return;
        }
    case AR_COPY:
    case AR_ABS:
    case AR_COPY_MB: fl_unary_bits<Fm>(p, e); return;
    default: return;  // other codes write nothing
    }
}


bool is_select(int op) { return op == AR_SG || op == AR_SE || op == AR_SL; }

// ---------------------------------------------------------------------------
// Fixed-point core

// Width in bytes in which the fixed-point core reads or writes an operand of
// a precision: 1 for INT8, 2 for INT16, 4 for every other code.
int fx_width(int prec) { return prec == INT8 ? 1 : prec == INT16 ? 2 : 4; }

// Width of the select operations' result, by C_prec: 1 byte for INT8, 4 for
// INT32 and FP32, 2 for every other code.
int fx_select_width(int prec) {
    return prec == INT8 ? 1 : (prec == INT32 || prec == FP32) ? 4 : 2;
}

int64_t extend(uint64_t bits, int width, bool sign) {
    switch (width) {
    case 1: return sign ? (int64_t)(int8_t)bits : (int64_t)(uint8_t)bits;
    case 2: return sign ? (int64_t)(int16_t)bits : (int64_t)(uint16_t)bits;
    default: return sign ? (int64_t)(int32_t)bits : (int64_t)(uint32_t)bits;
    }
}

// Reads element idx of an array of width-byte elements.
uint64_t read_elem(const uint8_t *base, uint64_t idx, int width) {
    const uint8_t *p = base + idx * (uint64_t)width;
    // Copies of a constant size: no call, and no narrow store read back wide
    // (the vector roads read one element per run of a row operand this way).
    switch (width) {
    case 1: return *p;
    case 2: {
        uint16_t v;
        memcpy(&v, p, 2);
        return v;
    }
    case 4: {
        uint32_t v;
        memcpy(&v, p, 4);
        return v;
    }
    default: {
        uint64_t v = 0;
        memcpy(&v, p, (size_t)width);
        return v;
    }
    }
}

uint64_t low_mask(int bits) { return bits >= 64 ? ~0ull : (1ull << bits) - 1; }

int64_t sat_signed(int64_t v, int bits) {
    const int64_t hi = (int64_t)((1ull << (bits - 1)) - 1), lo = -hi - 1;
    return v < lo ? lo : v > hi ? hi : v;
}
uint64_t sat_unsigned(uint64_t v, int bits) { return std::min<uint64_t>(v, low_mask(bits)); }
int64_t sat_unsigned_s(int64_t v, int bits) {
    return v < 0 ? 0 : (int64_t)sat_unsigned((uint64_t)v, bits);
}

int64_t shl64(int64_t v, int s) { return (int64_t)((uint64_t)v << s); }

// One source of the fixed-point core: an array read at its width, a constant,
// or an array element repeated along a row.
struct fx_src {
    const uint8_t *base = nullptr;
    int width = 4;
    bool sign = false;
    int kind = 0;  // 0 array, 1 constant, 2 one element per row
    int64_t value = 0;
    uint64_t step = 1;  // elements from one array element of a row to the next
};

// Reads n elements of a row from element idx on (idx counts the row's
// elements: the array offset is idx times the step), sign- or zero-extended,
// as 64-bit values or as their low 32 bits.
template <typename T, typename V>
void load_row(const uint8_t *p, uint64_t step, V *__restrict out, size_t n) {
    const T *__restrict s = (const T *)p;
    if (step == 1)
        for (size_t k = 0; k < n; k++) out[k] = (V)(int64_t)s[k];
    else
        for (size_t k = 0; k < n; k++) out[k] = (V)(int64_t)s[k * step];
}

template <typename V>
void row_load(const fx_src &s, uint64_t idx, V *__restrict out, size_t n) {
    if (s.kind != 0) {
        const V v =
            (V)(s.kind == 1 ? s.value : extend(read_elem(s.base, idx, s.width), s.width, s.sign));
        for (size_t k = 0; k < n; k++) out[k] = v;
        return;
    }
    const uint8_t *p = s.base + idx * (uint64_t)s.width;
    switch (s.width * 2 + (s.sign ? 1 : 0)) {
    case 2: load_row<uint8_t>(p, s.step, out, n); return;
    case 3: load_row<int8_t>(p, s.step, out, n); return;
    case 4: load_row<uint16_t>(p, s.step, out, n); return;
    case 5: load_row<int16_t>(p, s.step, out, n); return;
    case 8: load_row<uint32_t>(p, s.step, out, n); return;
    default: load_row<int32_t>(p, s.step, out, n); return;
    }
}

void fx_load(const fx_src &s, uint64_t idx, int64_t *__restrict out, size_t n) {
    row_load(s, idx, out, n);
}

template <typename T>
void store_trunc(uint8_t *p, const int64_t *v, size_t n) {
    T *__restrict d = (T *)p;
    for (size_t k = 0; k < n; k++) d[k] = (T)v[k];
}

// Writes n values of `width` bytes from p on, `stride` bytes apart (the
// other bytes of a wider element keep their contents).
void fx_store(uint8_t *p, uint64_t stride, int width, const int64_t *v, size_t n) {
    if (stride == (uint64_t)width) {
        switch (width) {
        case 1: store_trunc<uint8_t>(p, v, n); return;
        case 2: store_trunc<uint16_t>(p, v, n); return;
        default: store_trunc<uint32_t>(p, v, n); return;
        }
    }
    for (size_t k = 0; k < n; k++) memcpy(p + k * stride, &v[k], (size_t)width);
}

struct fx_env {
    const param_t *p;
    fx_src a, b, r_old;
    const uint8_t *C;
    uint8_t *R;
    int c_stride;            // bytes per C element
    int r_stride, r_width;   // R array element and store widths
    uint64_t r_step = 1;     // R elements from one element of a row to the next
    bool is_signed;          // A_sign or B_sign
    // The lanes' blocks of groups in place of p's runs: the vector road for
    // four-byte operands and the sixteen-lane one for two-byte operands only.
    const lane_groups *groups = nullptr;
};

constexpr size_t kChunk = 256;

// A source of four-byte elements read in place: an array (step 1) or a
// constant (step 0, its low word, which widens back to the same value).
struct word_src {
    const uint32_t *base;
    uint64_t step;
    int64_t flip;  // 2^31 for signed elements: (x ^ flip) - flip widens x

    int64_t at(uint64_t i) const { return ((int64_t)base[i * step] ^ flip) - flip; }
};

// Every operand of four bytes: op runs element by element on the arrays
// themselves instead of on widened pieces. Each element's inputs are read
// before the element is written, so a result that is an input's very view,
// or shares no element with it, gets what the pieces give. False when an
// operand has another width, is one element per row or steps along its runs.
template <bool kUseB, typename MakeOp>
bool fx_run_words(const fx_env &e, const walk &g, MakeOp &make_op) {
    auto word = [](const fx_src &s) {
        return s.kind == 1 || (s.kind == 0 && s.width == 4 && s.step == 1);
    };
    if (!word(e.a) || (kUseB && !word(e.b)) || e.r_width != 4 || e.r_stride != 4 || e.r_step != 1)
        return false;
    uint32_t ka = 0, kb = 0;
    auto src_of = [](const fx_src &s, uint32_t &k) {
        k = (uint32_t)s.value;
        return word_src{s.kind == 1 ? &k : (const uint32_t *)s.base, s.kind == 1 ? 0u : 1u,
                        s.sign ? (int64_t)1 << 31 : 0};
    };
    const word_src a = src_of(e.a, ka), b = src_of(e.b, kb);
    uint32_t *R = (uint32_t *)e.R;
    const bool b_const = !kUseB || b.step == 0;
    const int64_t bv = kUseB ? b.at(0) : 0;
    for_rows(g, [&](uint64_t ao, uint64_t bo, uint64_t ro, uint64_t len, uint32_t c) {
        auto op = make_op(c);
        if (b_const) {
            for (uint64_t k = 0; k < len; k++) R[ro + k] = (uint32_t)op(a.at(ao + k), bv, 0);
            return;
        }
        for (uint64_t k = 0; k < len; k++)
            R[ro + k] = (uint32_t)op(a.at(ao + k), b.at(bo + k), 0);
    });
    return true;
}

// Runs op(a, b, r_old) over the elements; make_op(c) builds the operation
// for the rows of channel c.
template <bool kUseB, bool kReadR, typename MakeOp>
void fx_run(const fx_env &e, uint64_t n_extent, bool per_channel, MakeOp make_op) {
    const walk g = make_walk(e.p, n_extent, per_channel);
    if constexpr (!kReadR)
        if (fx_run_words<kUseB>(e, g, make_op)) return;
    const bool b_row = e.b.kind == 2;
    alignas(64) int64_t ta[kChunk], tb[kChunk], tr[kChunk];
    for_rows(g, [&](uint64_t ao, uint64_t bo, uint64_t ro, uint64_t len, uint32_t c) {
        auto op = make_op(c);
        for (uint64_t k0 = 0; k0 < len; k0 += kChunk) {
            const size_t n = (size_t)std::min<uint64_t>(kChunk, len - k0);
            fx_load(e.a, ao + k0 * e.a.step, ta, n);
            if constexpr (kUseB) fx_load(e.b, b_row ? bo : bo + k0 * e.b.step, tb, n);
            if constexpr (kReadR) fx_load(e.r_old, ro + k0 * e.r_step, tr, n);
            for (size_t k = 0; k < n; k++) tr[k] = op(ta[k], kUseB ? tb[k] : 0, tr[k]);
            fx_store(e.R + (ro + k0 * e.r_step) * (uint64_t)e.r_stride,
                     (uint64_t)e.r_stride * e.r_step, e.r_width, tr, n);
        }
    });
}

// Add, subtract and multiply without a shift or saturation, copy and not keep
// only the low bytes of the result, at most 32 bits: arithmetic modulo 2^32
// on the operands' 32-bit forms gives those bytes, in fewer and narrower
// steps than the general loop's 64-bit values.
void wrap_load(const fx_src &s, uint64_t idx, uint32_t *__restrict out, size_t n) {
    row_load(s, idx, out, n);
}

template <typename T>
void store_wrap(uint8_t *p, uint64_t step, const uint32_t *v, size_t n) {
    T *__restrict d = (T *)p;
    if (step == 1)
        for (size_t k = 0; k < n; k++) d[k] = (T)v[k];
    else
        for (size_t k = 0; k < n; k++) d[k * step] = (T)v[k];
}

template <bool kUseB, typename Op>
void wrap_run(const fx_env &e, uint64_t n_extent, Op op) {
    const walk g = make_walk(e.p, n_extent, false);
    const bool b_row = e.b.kind == 2;
    // Elements of R whose stride is not their store width keep their other
    // bytes: those are written byte-wise at the stride.
    const bool whole = e.r_stride == e.r_width;
    // Arrays of four-byte elements without steps are their own 32-bit forms:
    // a chunk of them is read where it lies (before the chunk is written).
    auto words = [](const fx_src &s) { return s.kind == 0 && s.width == 4 && s.step == 1; };
    const bool a_words = words(e.a), b_words = kUseB && words(e.b);
    alignas(64) uint32_t ta[kChunk], tb[kChunk], tr[kChunk];
    for_rows(g, [&](uint64_t ao, uint64_t bo, uint64_t ro, uint64_t len, uint32_t) {
        for (uint64_t k0 = 0; k0 < len; k0 += kChunk) {
            const size_t n = (size_t)std::min<uint64_t>(kChunk, len - k0);
            const uint32_t *__restrict xa = ta, *__restrict xb = tb;
            if (a_words)
                xa = (const uint32_t *)e.a.base + ao + k0;
            else
                wrap_load(e.a, ao + k0 * e.a.step, ta, n);
            if constexpr (kUseB) {
                if (b_words)
                    xb = (const uint32_t *)e.b.base + bo + k0;
                else
                    wrap_load(e.b, b_row ? bo : bo + k0 * e.b.step, tb, n);
            }
            for (size_t k = 0; k < n; k++) tr[k] = op(xa[k], kUseB ? xb[k] : 0u);
            uint8_t *d = e.R + (ro + k0 * e.r_step) * (uint64_t)e.r_stride;
            if (!whole) {
                const uint64_t stride = (uint64_t)e.r_stride * e.r_step;
                for (size_t k = 0; k < n; k++) memcpy(d + k * stride, &tr[k], (size_t)e.r_width);
                continue;
            }
            switch (e.r_width) {
            case 1: store_wrap<uint8_t>(d, e.r_step, tr, n); break;
            case 2: store_wrap<uint16_t>(d, e.r_step, tr, n); break;
            default: store_wrap<uint32_t>(d, e.r_step, tr, n); break;
            }
        }
    });
}

// True when it ran the operation modulo 2^32.
bool wrap_fast(const fx_env &e, uint64_t n_extent, int op, int opd_num) {
    if (opd_num == 3 || e.r_width > 4) return false;
    switch (op) {
    case AR_ADD:
        wrap_run<true>(e, n_extent, [](uint32_t a, uint32_t b) { return a + b; });
        return true;
    case AR_SUB:
        wrap_run<true>(e, n_extent, [](uint32_t a, uint32_t b) { return a - b; });
        return true;
    case AR_MUL:
        wrap_run<true>(e, n_extent, [](uint32_t a, uint32_t b) { return a * b; });
        return true;
    // Both store A's width: the low bytes of A, or of its complement.
    case AR_COPY: wrap_run<false>(e, n_extent, [](uint32_t a, uint32_t) { return a; }); return true;
    case AR_NOT: wrap_run<false>(e, n_extent, [](uint32_t a, uint32_t) { return ~a; }); return true;
    default: return false;
    }
}

// AND, OR and XOR of two arrays of the result's width: the bits combined as
// they are, without the widening of the general loop (the same result, since
// the three operations keep every operand at the one width).
template <typename T, typename Op>
void bit_run(const fx_env &e, uint64_t n_extent, Op op) {
    const walk g = make_walk(e.p, n_extent, false);
    const T *A = (const T *)e.a.base, *B = (const T *)e.b.base;
    T *R = (T *)e.R;
    for_rows(g, [&](uint64_t ao, uint64_t bo, uint64_t ro, uint64_t len, uint32_t) {
        for (uint64_t k = 0; k < len; k++) R[ro + k] = op(A[ao + k], B[bo + k]);
    });
}

template <typename T>
void bit_dispatch(const fx_env &e, uint64_t n_extent, int op) {
    switch (op) {
    case AR_AND: bit_run<T>(e, n_extent, [](T a, T b) { return (T)(a & b); }); return;
    case AR_OR: bit_run<T>(e, n_extent, [](T a, T b) { return (T)(a | b); }); return;
    default: bit_run<T>(e, n_extent, [](T a, T b) { return (T)(a ^ b); }); return;
    }
}

// True when it ran the operation on the plain-array road.
bool bit_fast(const fx_env &e, uint64_t n_extent, int op) {
    if (e.a.kind != 0 || e.b.kind != 0) return false;
    if (e.a.step != 1 || e.b.step != 1 || e.r_step != 1) return false;
    const int w = e.r_width;
    if (e.a.width != w || e.b.width != w || e.r_stride != w) return false;
    switch (w) {
    case 1: bit_dispatch<uint8_t>(e, n_extent, op); return true;
    case 2: bit_dispatch<uint16_t>(e, n_extent, op); return true;
    default: bit_dispatch<uint32_t>(e, n_extent, op); return true;
    }
}

// ---------------------------------------------------------------------------
// Vector road of the four-byte operations: every operand an array of 4-byte
// elements without steps or a constant, R of 4-byte elements without steps.
// The operation runs on 4 or 8 elements at a time in 32-bit lanes, which
// hold the low 32 bits that the element loop's 64-bit values store; each
// vector of the inputs is read before the same vector of R is written, and
// what is left of a run is computed in the low lanes of one more vector.

std::atomic<bool> g_fx_vector{true}, g_fx_wide{true};

// The lane helpers return vectors; they are always inlined into the walks
// built for their vector width, so no call passes a vector across the ABI
// (the note is off to the end of the file, where the templates are made).
#pragma GCC diagnostic ignored "-Wpsabi"

typedef int32_t v4i __attribute__((vector_size(16)));
typedef int32_t v8i __attribute__((vector_size(32)));

template <typename VU> struct signed_lanes;
template <> struct signed_lanes<v4u> { using type = v4i; };
template <> struct signed_lanes<v8u> { using type = v8i; };

// x in every lane: one broadcast (a lane-by-lane fill is built as a chain
// of inserts, which costs more than the operation it feeds).
template <typename VU>
[[gnu::always_inline]] inline VU splat(uint32_t x) {
    return VU{} + x;
}

// 1 in the lanes where the comparison mask m is set, else 0.
template <typename VU, typename M>
[[gnu::always_inline]] inline VU ones_of(M m) {
    return (VU)m & splat<VU>(1);
}

// The lane operations; the second operand of a one-operand operation is
// ignored.
struct w_and {
    template <typename VU>
    [[gnu::always_inline]] VU operator()(VU a, VU b) const {
        return a & b;
    }
};
struct w_or {
    template <typename VU>
    [[gnu::always_inline]] VU operator()(VU a, VU b) const {
        return a | b;
    }
};
struct w_xor {
    template <typename VU>
    [[gnu::always_inline]] VU operator()(VU a, VU b) const {
        return a ^ b;
    }
};
struct w_add {
    template <typename VU>
    [[gnu::always_inline]] VU operator()(VU a, VU b) const {
        return a + b;
    }
};
struct w_sub {
    template <typename VU>
    [[gnu::always_inline]] VU operator()(VU a, VU b) const {
        return a - b;
    }
};
struct w_mul {
    template <typename VU>
    [[gnu::always_inline]] VU operator()(VU a, VU b) const {
        return a * b;
    }
};
struct w_copy {
    template <typename VU> [[gnu::always_inline]] VU operator()(VU a, VU) const { return a; }
};
struct w_not {
    template <typename VU> [[gnu::always_inline]] VU operator()(VU a, VU) const { return ~a; }
};
// The magnitude of a signed lane, modulo 2^32 (the signed minimum stays);
// on lanes of two bytes, modulo 2^16.
struct w_abs {
    template <typename VU>
    [[gnu::always_inline]] VU operator()(VU a, VU) const {
        VU m;
        if constexpr (std::is_integral_v<VU>) {
            m = -(a >> (sizeof(VU) * 8 - 1));
        } else {
            using L = std::remove_cvref_t<decltype(a[0])>;
            m = -(a >> (sizeof(L) * 8 - 1));
        }
        return (a ^ m) - m;
    }
};

// The operations whose low 16 bits come from the low 16 bits of their
// operands alone (modulo 2^16 as modulo 2^32): on two-byte operands and
// result they may run in two-byte lanes.
template <typename Op> struct wraps_in_halves : std::false_type {};
template <> struct wraps_in_halves<w_add> : std::true_type {};
template <> struct wraps_in_halves<w_sub> : std::true_type {};
template <> struct wraps_in_halves<w_mul> : std::true_type {};
template <> struct wraps_in_halves<w_copy> : std::true_type {};
template <> struct wraps_in_halves<w_not> : std::true_type {};
template <> struct wraps_in_halves<w_abs> : std::true_type {};

// The larger (kMax) or smaller of two elements of one sign.
template <bool kMax, bool kSigned>
struct w_max_min {
    template <typename VU>
    [[gnu::always_inline]] VU operator()(VU a, VU b) const {
        using VI = typename signed_lanes<VU>::type;
        VU m;
        if constexpr (kSigned)
            m = (VU)(kMax ? (VI)a > (VI)b : (VI)a < (VI)b);
        else
            m = (VU)(kMax ? a > b : a < b);
        return (a & m) | (b & ~m);
    }
};

// Left shift by 0 to 31 places.
struct w_shl {
    int left;
    template <typename VU>
    [[gnu::always_inline]] VU operator()(VU a, VU) const {
        return a << left;
    }
};

// Right shift by n = 1 to 31 places rounded by kMode (right_shift_round_t),
// of the elements as signed or as unsigned 32-bit values.
template <int kMode, bool kSigned>
struct w_shr {
    int n;
    template <typename VU>
    [[gnu::always_inline]] VU operator()(VU a, VU) const {
        using VI = typename signed_lanes<VU>::type;
        const VU h = splat<VU>(1u << (n - 1)), r = a & splat<VU>((1u << n) - 1);
        const VU q = kSigned ? (VU)((VI)a >> n) : a >> n;
        const VU zero = splat<VU>(0);
        if constexpr (kMode == 0) return q + (ones_of<VU>(r > h) | (ones_of<VU>(r == h) & q));
        else if constexpr (kMode == 1) {
            if constexpr (kSigned)
                return q + ones_of<VU>((((VI)a >= (VI)zero) & (r >= h)) |
                                       (((VI)a < (VI)zero) & (r > h)));
            else
                return q + ones_of<VU>(r >= h);
        } else if constexpr (kMode == 2) {
            if constexpr (kSigned) return q + ones_of<VU>(((VI)a < (VI)zero) & (r != zero));
            else return q;
        } else if constexpr (kMode == 4) return q + ones_of<VU>(r != zero);
        else if constexpr (kMode == 5) return q + ones_of<VU>(r >= h);
        else if constexpr (kMode == 6) return q + ones_of<VU>(r > h);
        else return q;
    }
};

// The arrays of a command on the vector road: runs of len elements from the
// run list, or one run of len elements from offset 0 without a list.
struct word_job {
    const uint32_t *A, *B;
    uint32_t *R;
    uint32_t ka, kb;  // the low words of a constant A or B
    const tensor_run *runs;
    uint64_t count, len;
    const lane_groups *groups;  // set: runs and count are its own
};

// The constants ac and bc come in lane-filled, made once per command.
template <typename VU, bool kAS, bool kBS, typename Op>
[[gnu::always_inline]] inline void word_span(const word_job &j, VU ac, VU bc, uint64_t ao,
                                             uint64_t bo, uint64_t ro, const Op &op) {
    constexpr uint64_t kL = sizeof(VU) / 4;
    const uint32_t *a = kAS ? nullptr : j.A + ao, *b = kBS ? nullptr : j.B + bo;
    uint32_t *r = j.R + ro;
    uint64_t k = 0;
    for (; k + kL <= j.len; k += kL) {
        VU av = ac, bv = bc;
        if constexpr (!kAS) memcpy(&av, a + k, sizeof(av));
        if constexpr (!kBS) memcpy(&bv, b + k, sizeof(bv));
        const VU rv = op(av, bv);
        memcpy(r + k, &rv, sizeof(rv));
    }
    // The rest of the run in the low lanes of one more vector, read element
    // by element (a copy of a varying length is a library call, which costs
    // more than the few elements it moves).
    if (k < j.len) {
        const uint64_t rest = j.len - k;
        VU av = ac, bv = bc;
        for (uint64_t l = 0; l < rest; l++) {
            if constexpr (!kAS) av[l] = a[k + l];
            if constexpr (!kBS) bv[l] = b[k + l];
        }
        const VU rv = op(av, bv);
        for (uint64_t l = 0; l < rest; l++) r[k + l] = rv[l];
    }
}

// A lane's count blocks of one element each, step_a, step_b and step_r
// elements apart from a, b and r: as one row of kL-element vectors, each
// vector's inputs read before its results are written, the rest in the low
// lanes of one more vector.
template <typename VU, bool kAS, bool kBS, typename Op>
[[gnu::always_inline]] inline void word_column(const word_job &j, VU ac, VU bc, uint64_t a,
                                               uint64_t b, uint64_t r, uint64_t count,
                                               uint64_t step_a, uint64_t step_b,
                                               uint64_t step_r, const Op &op) {
    constexpr uint64_t kL = sizeof(VU) / 4;
    for (uint64_t k = 0; k < count; k += kL) {
        const uint64_t n = std::min<uint64_t>(kL, count - k);
        VU av = ac, bv = bc;
        for (uint64_t l = 0; l < n; l++) {
            if constexpr (!kAS) av[l] = j.A[a + l * step_a];
            if constexpr (!kBS) bv[l] = j.B[b + l * step_b];
        }
        const VU rv = op(av, bv);
        for (uint64_t l = 0; l < n; l++) j.R[r + l * step_r] = rv[l];
        a += kL * step_a, b += kL * step_b, r += kL * step_r;
    }
}

// The blocks of every lane's channel groups, lane after lane, each lane's
// blocks in the order they lie. The hardware's prefetch follows a lane's
// blocks; the first blocks of the next lane are fetched while this one's
// are computed.
template <typename VU, bool kAS, bool kBS, typename Op>
[[gnu::always_inline]] inline void word_groups(const word_job &j, VU ac, VU bc, const Op &op) {
    const lane_groups g = *j.groups;
    for (uint64_t i = 0; i < g.count; i++) {
        if (i + 1 < g.count) {
            const tensor_run &f = g.runs[i + 1];
            if constexpr (!kAS) __builtin_prefetch(j.A + f.a, 0);
            if constexpr (!kBS) __builtin_prefetch(j.B + f.b, 0);
            __builtin_prefetch(j.R + f.r, 1);
        }
        const uint64_t blocks = g.blocks_of(i);
        uint64_t a = g.runs[i].a, b = g.runs[i].b, r = g.runs[i].r;
        if (j.len == 1) {
            word_column<VU, kAS, kBS>(j, ac, bc, a, b, r, blocks, g.step_a, g.step_b,
                                      g.step_r, op);
            continue;
        }
        for (uint64_t k = 0; k < blocks; k++, a += g.step_a, b += g.step_b, r += g.step_r)
            word_span<VU, kAS, kBS>(j, ac, bc, a, b, r, op);
    }
}

// The job and the operation are copied first: the stores to R may alias
// neither, so they stay in registers instead of being read again after each
// store (a read from the stack that shares its page offset with a pending
// store to a lane waits for that store).
template <typename VU, bool kAS, bool kBS, typename Op>
[[gnu::always_inline]] inline void word_walk(const word_job &job, const Op &operation) {
    const word_job j = job;
    const Op op = operation;
    const VU ac = splat<VU>(j.ka), bc = splat<VU>(j.kb);
    if (j.groups != nullptr) {
        word_groups<VU, kAS, kBS>(j, ac, bc, op);
        return;
    }
    if (j.runs == nullptr) {
        word_span<VU, kAS, kBS>(j, ac, bc, 0, 0, 0, op);
        return;
    }
    // The lanes lie far apart in the host's memory: the inputs and the
    // result of a run some runs ahead are fetched while this one is computed.
    constexpr uint64_t kAhead = 16;
    for (uint64_t i = 0; i < j.count; i++) {
        if (i + kAhead < j.count) {
            const tensor_run &f = j.runs[i + kAhead];
            if constexpr (!kAS) __builtin_prefetch(j.A + f.a, 0);
            if constexpr (!kBS) __builtin_prefetch(j.B + f.b, 0);
            __builtin_prefetch(j.R + f.r, 1);
        }
        word_span<VU, kAS, kBS>(j, ac, bc, j.runs[i].a, j.runs[i].b, j.runs[i].r, op);
    }
}

template <bool kAS, bool kBS, typename Op>
void word_walk_v4(const word_job &j, const Op &op) {
    word_walk<v4u, kAS, kBS>(j, op);
}
template <bool kAS, bool kBS, typename Op>
__attribute__((target("avx2,prfchw"))) void word_walk_v8(const word_job &j, const Op &op) {
    word_walk<v8u, kAS, kBS>(j, op);
}

// True when it ran op on the vector road (B read only with kUseB).
template <bool kUseB, typename Op>
bool word_vector(const fx_env &e, const Op &op) {
    auto word = [](const fx_src &s) {
        return s.kind == 1 || (s.kind == 0 && s.width == 4 && s.step == 1);
    };
    const param_t *p = e.p;
    if (!word(e.a) || (kUseB && !word(e.b)) || e.r_width != 4 || e.r_stride != 4 ||
        e.r_step != 1)
        return false;
    if (b_is_tensor(p) && (p->B_n_bcast || p->B_h_bcast || p->B_w_bcast)) return false;
    word_job j;
    const bool ac = e.a.kind == 1, bc = !kUseB || e.b.kind == 1;
    j.A = (const uint32_t *)e.a.base;
    j.B = (const uint32_t *)e.b.base;
    j.R = (uint32_t *)e.R;
    j.ka = ac ? (uint32_t)e.a.value : 0;
    j.kb = kUseB && bc ? (uint32_t)e.b.value : 0;
    j.runs = p->runs;
    const uint64_t hw = (uint64_t)p->H * (uint64_t)p->W;
    j.count = p->runs ? p->run_count : 1;
    j.len = p->runs || e.groups ? hw : (uint64_t)p->N * (uint64_t)p->C * hw;
    j.groups = e.groups;
    dispatch2(ac, bc, [&](auto AS, auto BS) {
        if (cpu_has_avx2() && g_fx_wide.load(std::memory_order_relaxed))
            word_walk_v8<AS, BS>(j, op);
        else
            word_walk_v4<AS, BS>(j, op);
    });
    return true;
}

// The operations of four-byte elements the vector road computes: add,
// subtract and multiply without a shift or saturation, copy, not, the three
// bit operations, maximum and minimum, and shifts by a constant amount (a
// right shift by up to 31 places). True when it ran the command.
bool fx_vector_fast(const fx_env &e) {
    if (!g_fx_vector.load(std::memory_order_relaxed)) return false;
    const param_t *p = e.p;
    switch (p->op) {
    case AR_ADD: return p->opd_num != 3 && word_vector<true>(e, w_add{});
    case AR_SUB: return p->opd_num != 3 && word_vector<true>(e, w_sub{});
    case AR_MUL: return p->opd_num != 3 && word_vector<true>(e, w_mul{});
    case AR_COPY: return word_vector<false>(e, w_copy{});
    case AR_NOT: return word_vector<false>(e, w_not{});
    case AR_AND: return word_vector<true>(e, w_and{});
    case AR_OR: return word_vector<true>(e, w_or{});
    case AR_XOR: return word_vector<true>(e, w_xor{});
    case AR_MAX:
    case AR_MIN: {
        if (p->A_sign != p->B_sign) return false;
        bool done = false;
        dispatch2(p->op == AR_MAX, p->A_sign != 0, [&](auto MX, auto SG) {
            done = word_vector<true>(e, w_max_min<MX, SG>{});
        });
        return done;
    }
    case AR_LOGIC_SHIFT:
    case AR_ARITH_SHIFT: {
        if (e.b.kind != 1) return false;
        const int s = (int8_t)(e.b.value & 0xff);
        if (s > 0 || s == 0) return word_vector<false>(e, w_shl{s > 0 ? s % 32 : 0});
        const int n = -s;
        if (n > 31) return false;
        // A logic shift takes the element's bits as an unsigned value.
        const bool sg = p->op == AR_ARITH_SHIFT && e.a.sign;
        bool done = false;
        dispatch_mode(p->round_mode, [&](auto mode_t) {
            constexpr int kMode = decltype(mode_t)::value;
            if (sg)
                done = word_vector<false>(e, w_shr<kMode, true>{n});
            else
                done = word_vector<false>(e, w_shr<kMode, false>{n});
        });
        return done;
    }
    default: return false;
    }
}

// ---------------------------------------------------------------------------
// Vector road of the wrapping operations on two-byte elements: add, subtract
// and multiply without a shift operand, copy and not, as wrap_run computes
// them (modulo 2^32 on the operands' 32-bit forms), where an operand is an
// array of four-byte elements, of two-byte elements, of two-byte elements
// every other place (one half of each four-byte word) or one value per run,
// and R is an array of four-byte or two-byte elements without steps. A
// two-byte element widens in a 32-bit lane by its sign; each vector of the
// inputs is read before the same vector of R is written, so a result on its
// input or apart from it gets what the pieces give.

// How an operand's run is read into 32-bit lanes.
enum half_form { HF_WORD, HF_HALF, HF_PAIRS, HF_SPLAT };

// Bytes from one element of a run to the next, by form.
constexpr uint64_t half_pitch(int form) { return form == HF_HALF ? 2 : form == HF_SPLAT ? 0 : 4; }
// Bytes of the element a form reads at each place, which run offsets count in.
constexpr uint64_t half_width(int form) { return form == HF_WORD ? 4 : 2; }

struct half_operand {
    const uint8_t *base;
    uint32_t flip;   // 0x8000 for signed two-byte elements: (x ^ flip) - flip widens x
    uint32_t value;  // the low word of a constant
    const fx_src *row;  // one element per row: read at each run's offset
};

struct half_job {
    half_operand a, b;
    uint8_t *R;
    const tensor_run *runs;  // null: the rows of walk g
    uint64_t count, len;
    walk g;
    const lane_groups *groups = nullptr;  // set: runs and count are its own
};

template <typename VU> struct half_lanes;
template <> struct half_lanes<v4u> {
    typedef uint16_t type __attribute__((vector_size(8)));
    typedef uint32_t part __attribute__((vector_size(8)));  // half of the lanes
};
template <> struct half_lanes<v8u> {
    typedef uint16_t type __attribute__((vector_size(16)));
    typedef v4u part;
};

// A vector of elements from p on. The last of a run (kLast) holds its m
// elements, 1 to all lanes, and zeros past them; it reads only their own
// bytes (the last element of a run of word halves ends two bytes before its
// word does). Every copy has a constant size, so none is a call.
template <typename VU, int kForm, bool kLast>
[[gnu::always_inline]] inline VU half_load(const uint8_t *p, uint32_t flip, size_t m) {
    constexpr size_t kL = sizeof(VU) / 4;
    VU v = {};
    if (kLast && m < kL) {
        for (size_t i = 0; i < m; i++) {
            uint32_t x = 0;
            memcpy(&x, p + i * half_pitch(kForm), half_width(kForm));
            v[i] = x;
        }
    } else if constexpr (kForm == HF_WORD) {
        memcpy(&v, p, sizeof(v));
    } else if constexpr (kForm == HF_HALF) {
        typename half_lanes<VU>::type h;
        memcpy(&h, p, sizeof(h));
        v = __builtin_convertvector(h, VU);
    } else if constexpr (kLast) {
        // The low halves of the upper words are the high halves of the
        // words two bytes before them: two loads end at the last half and
        // give the lanes in registers.
        typedef typename half_lanes<VU>::part VH;
        VH lo, hi;
        memcpy(&lo, p, sizeof(VH));
        memcpy(&hi, p + sizeof(VH) - 2, sizeof(VH));
        lo &= 0xffffu;
        hi >>= 16;
        if constexpr (kL == 8) v = __builtin_shufflevector(lo, hi, 0, 1, 2, 3, 4, 5, 6, 7);
        else v = __builtin_shufflevector(lo, hi, 0, 1, 2, 3);
    } else {
        memcpy(&v, p, sizeof(v));
        v &= 0xffffu;
    }
    if constexpr (kForm == HF_WORD) return v;
    const VU f = splat<VU>(flip);
    return (v ^ f) - f;
}

template <typename VU, int kForm, bool kLast>
[[gnu::always_inline]] inline VU half_operand_at(const half_operand &o, const uint8_t *p, VU k,
                                                size_t m) {
    if constexpr (kForm == HF_SPLAT) return k;
    else return half_load<VU, kForm, kLast>(p, o.flip, m);
}

// The low 32 (four-byte R) or 16 bits of m lanes to p.
template <typename VU, int kFormR>
[[gnu::always_inline]] inline void half_store(uint8_t *p, VU v, size_t m) {
    constexpr size_t kL = sizeof(VU) / 4;
    if (m < kL) {
        for (size_t i = 0; i < m; i++) {
            const uint32_t x = v[i];
            memcpy(p + i * half_pitch(kFormR), &x, half_width(kFormR));
        }
    } else if constexpr (kFormR == HF_WORD) {
        memcpy(p, &v, sizeof(v));
    } else {
        const typename half_lanes<VU>::type h =
            __builtin_convertvector(v, typename half_lanes<VU>::type);
        memcpy(p, &h, sizeof(h));
    }
}

// The splat of an operand for a run whose offset is o.
template <typename VU>
[[gnu::always_inline]] inline VU half_splat(const half_operand &x, uint64_t o) {
    if (x.row == nullptr) return splat<VU>(x.value);
    const fx_src &s = *x.row;
    return splat<VU>((uint32_t)extend(read_elem(s.base, o, s.width), s.width, s.sign));
}

// One element of an operand at p in 32 bits, as half_load gives its lane.
template <int kForm>
[[gnu::always_inline]] inline uint32_t half_scalar(const half_operand &o, const uint8_t *p,
                                                   uint32_t k) {
    if constexpr (kForm == HF_SPLAT) return k;
    uint32_t x = 0;
    memcpy(&x, p, half_width(kForm));
    if constexpr (kForm == HF_WORD) return x;
    return (x ^ o.flip) - o.flip;
}

template <typename VU, int kFA, int kFB, int kFR, typename Op>
[[gnu::always_inline]] inline void half_span(const half_job &j, uint64_t ao, uint64_t bo,
                                             uint64_t ro, uint64_t n, const Op &op) {
    constexpr uint64_t kL = sizeof(VU) / 4;
    // A splat operand (a constant, whose base is null, or one value per run)
    // is read through half_splat: no pointer is formed into it.
    const uint8_t *a = kFA == HF_SPLAT ? nullptr : j.a.base + ao * half_width(kFA);
    const uint8_t *b = kFB == HF_SPLAT ? nullptr : j.b.base + bo * half_width(kFB);
    uint8_t *r = j.R + ro * half_width(kFR);
    const VU ka = kFA == HF_SPLAT ? half_splat<VU>(j.a, ao) : VU{},
             kb = kFB == HF_SPLAT ? half_splat<VU>(j.b, bo) : VU{};
    uint64_t k = 0;
    // Whole vectors while one more element follows (the word read of a
    // half stays inside the run); the last 1 to kL elements after them.
    for (; k + kL < n; k += kL) {
        const VU av = half_operand_at<VU, kFA, false>(j.a, a + k * half_pitch(kFA), ka, kL);
        const VU bv = half_operand_at<VU, kFB, false>(j.b, b + k * half_pitch(kFB), kb, kL);
        half_store<VU, kFR>(r + k * half_pitch(kFR), op(av, bv), kL);
    }
    const size_t m = (size_t)(n - k);
    if (m < kL) {
        // A short last piece (every run of a narrow command) element by
        // element: lanes assembled through memory would stall on the stores.
        for (size_t i = 0; i < m; i++, k++) {
            const uint32_t x = half_scalar<kFA>(j.a, a + k * half_pitch(kFA), ka[0]);
            const uint32_t y = half_scalar<kFB>(j.b, b + k * half_pitch(kFB), kb[0]);
            const uint32_t z = op(x, y);
            memcpy(r + k * half_pitch(kFR), &z, half_width(kFR));
        }
        return;
    }
    const VU av = half_operand_at<VU, kFA, true>(j.a, a + k * half_pitch(kFA), ka, m);
    const VU bv = half_operand_at<VU, kFB, true>(j.b, b + k * half_pitch(kFB), kb, m);
    half_store<VU, kFR>(r + k * half_pitch(kFR), op(av, bv), m);
}

template <typename VU, int kFA, int kFB, int kFR, typename Op>
[[gnu::always_inline]] inline void half_walk(const half_job &j, const Op &op) {
    if (j.runs == nullptr) {
        for_rows(j.g, [&](uint64_t ao, uint64_t bo, uint64_t ro, uint64_t len, uint32_t) {
            half_span<VU, kFA, kFB, kFR>(j, ao, bo, ro, len, op);
        });
        return;
    }
    // The lanes lie far apart in the host's memory: the inputs and the
    // result of a run some runs ahead are fetched while this one is computed.
    constexpr uint64_t kAhead = 16;
    for (uint64_t i = 0; i < j.count; i++) {
        if (i + kAhead < j.count) {
            const tensor_run &f = j.runs[i + kAhead];
            if constexpr (kFA != HF_SPLAT) __builtin_prefetch(j.a.base + f.a * half_width(kFA), 0);
            if constexpr (kFB != HF_SPLAT) __builtin_prefetch(j.b.base + f.b * half_width(kFB), 0);
            __builtin_prefetch(j.R + f.r * half_width(kFR), 1);
        }
        half_span<VU, kFA, kFB, kFR>(j, j.runs[i].a, j.runs[i].b, j.runs[i].r, j.len, op);
    }
}

template <int kFA, int kFB, int kFR, typename Op>
void half_walk_v4(const half_job &j, const Op &op) {
    half_walk<v4u, kFA, kFB, kFR>(j, op);
}
template <int kFA, int kFB, int kFR, typename Op>
__attribute__((target("avx2,prfchw"))) void half_walk_v8(const half_job &j, const Op &op) {
    half_walk<v8u, kFA, kFB, kFR>(j, op);
}

// Two-byte A and R (and B, or B one value per run), an operation that
// wraps in halves: sixteen elements per vector of two-byte lanes, whose
// bytes are the low halves of the 32-bit lanes of half_span; the last
// elements of each run (fewer than sixteen) by half_span itself.
typedef uint16_t v16h __attribute__((vector_size(32)));

template <int kFB, typename Op>
[[gnu::always_inline]] inline void half16_span(const half_job &j, uint64_t ao, uint64_t bo,
                                               uint64_t ro, uint64_t n, const Op &op) {
    constexpr uint64_t kL = 16;
    const uint8_t *a = j.a.base + ao * 2;
    const uint8_t *b = kFB == HF_SPLAT ? nullptr : j.b.base + bo * 2;
    uint8_t *r = j.R + ro * 2;
    v16h kb = {};
    if constexpr (kFB == HF_SPLAT) {
        const uint16_t x = (uint16_t)half_splat<v8u>(j.b, bo)[0];
        for (size_t l = 0; l < kL; l++) kb[l] = x;
    }
    uint64_t k = 0;
    for (; k + kL <= n; k += kL) {
        v16h av, bv = kb;
        memcpy(&av, a + k * 2, sizeof(av));
        if constexpr (kFB == HF_HALF) memcpy(&bv, b + k * 2, sizeof(bv));
        const v16h rv = op(av, bv);
        memcpy(r + k * 2, &rv, sizeof(rv));
    }
    if (k < n)
        half_span<v8u, HF_HALF, kFB, HF_HALF>(j, ao + k, kFB == HF_SPLAT ? bo : bo + k, ro + k,
                                              n - k, op);
}

// The blocks of every lane's channel groups, lane after lane, each lane's
// blocks in the order they lie, as word_groups takes them: the hardware's
// prefetch follows a lane's blocks instead of starting afresh at every block
// of the channel order, which steps to the next lane at each.
template <int kFB, typename Op>
[[gnu::always_inline]] inline void half16_groups(const half_job &j, const Op &op) {
    const lane_groups g = *j.groups;
    for (uint64_t i = 0; i < g.count; i++) {
        if (i + 1 < g.count) {
            const tensor_run &f = g.runs[i + 1];
            __builtin_prefetch(j.a.base + f.a * 2, 0);
            if constexpr (kFB != HF_SPLAT) __builtin_prefetch(j.b.base + f.b * 2, 0);
            __builtin_prefetch(j.R + f.r * 2, 1);
        }
        const uint64_t blocks = g.blocks_of(i);
        uint64_t a = g.runs[i].a, b = g.runs[i].b, r = g.runs[i].r;
        for (uint64_t k = 0; k < blocks; k++, a += g.step_a, b += g.step_b, r += g.step_r)
            half16_span<kFB>(j, a, b, r, j.len, op);
    }
}

template <int kFB, typename Op>
__attribute__((target("avx2,prfchw"))) void half16_walk_v16(const half_job &j, const Op &op) {
    if (j.groups != nullptr) {
        half16_groups<kFB>(j, op);
        return;
    }
    if (j.runs == nullptr) {
        for_rows(j.g, [&](uint64_t ao, uint64_t bo, uint64_t ro, uint64_t len, uint32_t) {
            half16_span<kFB>(j, ao, bo, ro, len, op);
        });
        return;
    }
    constexpr uint64_t kAhead = 16;
    for (uint64_t i = 0; i < j.count; i++) {
        if (i + kAhead < j.count) {
            const tensor_run &f = j.runs[i + kAhead];
            __builtin_prefetch(j.a.base + f.a * 2, 0);
            if constexpr (kFB != HF_SPLAT) __builtin_prefetch(j.b.base + f.b * 2, 0);
            __builtin_prefetch(j.R + f.r * 2, 1);
        }
        half16_span<kFB>(j, j.runs[i].a, j.runs[i].b, j.runs[i].r, j.len, op);
    }
}

// Calls f with a form as a compile-time constant; kSplat admits HF_SPLAT.
template <bool kSplat, typename F>
void dispatch_form(int form, F f) {
    switch (form) {
    case HF_WORD: f(std::integral_constant<int, HF_WORD>{}); return;
    case HF_HALF: f(std::integral_constant<int, HF_HALF>{}); return;
    default:
        if constexpr (kSplat)
            if (form == HF_SPLAT) {
                f(std::integral_constant<int, HF_SPLAT>{});
                return;
            }
        f(std::integral_constant<int, HF_PAIRS>{});
        return;
    }
}

// The form of an array operand, or -1 where the road does not read it.
int half_array_form(const fx_src &s) {
    if (s.kind != 0) return -1;
    if (s.width == 4 && s.step == 1) return HF_WORD;
    if (s.width == 2 && s.step == 1) return HF_HALF;
    if (s.width == 2 && s.step == 2) return HF_PAIRS;
    return -1;
}

half_operand half_operand_of(const fx_src &s) {
    half_operand o{s.base, s.width == 2 && s.sign ? 0x8000u : 0u, (uint32_t)s.value, nullptr};
    if (s.kind == 2) o.row = &s;
    return o;
}

// True when it ran op on the road (B read only with kUseB).
template <bool kUseB, typename Op>
bool half_vector(const fx_env &e, uint64_t n_extent, const Op &op) {
    const int fa = half_array_form(e.a);
    const int fb = !kUseB || e.b.kind != 0 ? HF_SPLAT : half_array_form(e.b);
    int fr = -1;
    if (e.r_step == 1 && e.r_stride == e.r_width && (e.r_width == 4 || e.r_width == 2))
        fr = e.r_width == 4 ? HF_WORD : HF_HALF;
    if (fa < 0 || fb < 0 || fr < 0) return false;
    const param_t *p = e.p;
    const bool wide = cpu_has_avx2() && g_fx_wide.load(std::memory_order_relaxed);
    const bool halves16 =
        wide && fa == HF_HALF && fr == HF_HALF && (fb == HF_HALF || fb == HF_SPLAT);
    // The lanes' blocks of groups are walked by the sixteen-lane form alone,
    // B an array of halves or a constant.
    if (e.groups != nullptr && (!wraps_in_halves<Op>::value || !halves16 || e.b.kind == 2))
        return false;
    half_job j;
    j.a = half_operand_of(e.a);
    j.b = kUseB ? half_operand_of(e.b) : half_operand{nullptr, 0, 0, nullptr};
    j.R = e.R;
    j.g = make_walk(p, n_extent, false);
    j.runs = p->runs;
    j.count = p->runs ? p->run_count : 0;
    j.len = (uint64_t)p->H * (uint64_t)p->W;
    j.groups = e.groups;
    if constexpr (wraps_in_halves<Op>::value) {
        if (halves16) {
            if (fb == HF_HALF) half16_walk_v16<HF_HALF>(j, op);
            else half16_walk_v16<HF_SPLAT>(j, op);
            return true;
        }
    }
    dispatch_form<false>(fa, [&](auto FA) {
        dispatch_form<true>(fb, [&](auto FB) {
            if (fr == HF_WORD) {
                if (wide) half_walk_v8<FA, FB, HF_WORD>(j, op);
                else half_walk_v4<FA, FB, HF_WORD>(j, op);
            } else {
                if (wide) half_walk_v8<FA, FB, HF_HALF>(j, op);
                else half_walk_v4<FA, FB, HF_HALF>(j, op);
            }
        });
    });
    return true;
}

// The operations of wrap_fast on the road; true when it ran the command.
bool half_vector_fast(const fx_env &e, uint64_t n_extent) {
    if (!g_fx_vector.load(std::memory_order_relaxed)) return false;
    const param_t *p = e.p;
    if (p->opd_num == 3 || e.r_width > 4) return false;
    switch (p->op) {
    case AR_ADD: return half_vector<true>(e, n_extent, w_add{});
    case AR_SUB: return half_vector<true>(e, n_extent, w_sub{});
    case AR_MUL: return half_vector<true>(e, n_extent, w_mul{});
    case AR_COPY: return half_vector<false>(e, n_extent, w_copy{});
    case AR_NOT: return half_vector<false>(e, n_extent, w_not{});
    // An unsigned element is its own magnitude; a signed one widens by its
    // sign, so the lane's magnitude has the element's bits in its low ones.
    case AR_ABS:
        if (p->A_sign) return half_vector<false>(e, n_extent, w_abs{});
        return half_vector<false>(e, n_extent, w_copy{});
    default: return false;
    }
}

// Shift amount of channel c: the low byte of C's element (or of C_addr), as a
// signed 8-bit number; 0 flags "no shift operand" through has_shift.
struct shift_operand {
    bool has;
    int s;
};

shift_operand channel_shift(const fx_env &e, uint32_t c) {
    const param_t *p = e.p;
    if (p->opd_num != 3) return {false, 0};
    if (p->C_is_const) return {true, (int8_t)(p->C_addr & 0xff)};
    return {true, (int8_t)e.C[(uint64_t)c * (uint64_t)e.c_stride]};
}

// Signed rule for a shift operand: left by s mod 32, else divide by 2^-s.
int64_t shift_signed(int64_t v, int s, int mode) {
    return s > 0 ? shl64(v, s % 32) : RightShiftRound(v, -s, mode);
}
uint64_t shift_unsigned(uint64_t v, int s, int mode) {
    return s > 0 ? v << (s % 32) : UnsignedRightShiftRound(v, -s, mode);
}

// The store width of the fixed-point core's result per operation.
int fx_store_width(const param_t *p) {
    switch (p->op) {
    case AR_SG:
    case AR_SE:
    case AR_SL: return fx_select_width(p->C_prec);
    case AR_GET_FIRST_ZERO:
    case AR_GET_FIRST_ONE: return 1;
    case AR_NOT:
    case AR_COPY:
    case AR_COPY_MB: return fx_width(p->A_prec);
    default: return fx_width(p->R_prec);
    }
}

bool fx_computes(int op) {
    switch (op) {
    case AR_DIV:
    case AR_DATA_CONVERT:
    case AR_EU_IDX_GEN:
    case AR_NPU_IDX_GEN:
    case AR_DIFF_ABS:
    case 31: return false;
    default: return true;
    }
}

// Parameter checks of the fixed-point core; the per-element assertions of the
// system run here once, before the first element.
void fx_check(const param_t *p_param) {
    const char *fn = "tensor_calculate_core_fixed_point";
    switch (p_param->op) {
    case AR_MAX:
        QK_ASSERT_AT(p_param->A_sign == p_param->B_sign, fn, 1644,
                     "p_param->A_sign == p_param->B_sign", "none.");
        QK_ASSERT_AT(p_param->A_prec == p_param->R_prec, fn, 1645,
                     "p_param->A_prec == p_param->R_prec", "none.");
        QK_ASSERT_AT(p_param->B_prec == p_param->R_prec, fn, 1646,
                     "p_param->B_prec == p_param->R_prec", "none.");
        break;
    case AR_MIN:
        QK_ASSERT_AT(p_param->A_sign == p_param->B_sign, fn, 1740,
                     "p_param->A_sign == p_param->B_sign", "none.");
        QK_ASSERT_AT(p_param->A_prec == p_param->R_prec, fn, 1741,
                     "p_param->A_prec == p_param->R_prec", "none.");
        QK_ASSERT_AT(p_param->B_prec == p_param->R_prec, fn, 1742,
                     "p_param->B_prec == p_param->R_prec", "none.");
        break;
    case AR_AND:
    case AR_OR:
    case AR_XOR: {
        const int line = p_param->op == AR_AND ? 2330 : p_param->op == AR_OR ? 2365 : 2400;
        QK_ASSERT_AT(p_param->A_prec == p_param->R_prec, fn, line,
                     "p_param->A_prec == p_param->R_prec", "none.");
        QK_ASSERT_AT(p_param->B_prec == p_param->R_prec, fn, line + 1,
                     "p_param->B_prec == p_param->R_prec", "none.");
        break;
    }
    case AR_SG:
    case AR_SE:
    case AR_SL: {
        const int line = p_param->op == AR_SG ? 1836 : p_param->op == AR_SL ? 1942 : 2048;
        QK_ASSERT_AT(p_param->A_prec == p_param->B_prec, fn, line,
                     "p_param->A_prec == p_param->B_prec", "none.");
        QK_ASSERT_AT(p_param->C_prec == p_param->R_prec, fn, line + 1,
                     "p_param->C_prec == p_param->R_prec", "none.");
        if (get_bytesize(p_param->C_prec) > 1)
            QK_ASSERT_AT(get_bytesize(p_param->C_prec) <= get_bytesize(p_param->A_prec), fn,
                         line + 2,
                         "get_bytesize(p_param->C_prec) <= get_bytesize(p_param->A_prec)",
                         "none.");
        break;
    }
    case AR_ROTATE:
        QK_ASSERT_AT(get_bytesize(p_param->B_prec) <= get_bytesize(p_param->A_prec), fn, 2275,
                     "get_bytesize(p_param->B_prec) <= get_bytesize(p_param->A_prec)", "none.");
        // A is read at its own element offset: a wider R would run past A.
        QK_ASSERT_AT(get_bytesize(p_param->R_prec) <= get_bytesize(p_param->A_prec), fn,
                     __LINE__, "get_bytesize(p_param->R_prec) <= get_bytesize(p_param->A_prec)",
                     "none.");
        break;
    case AR_COPY_MB:
        // Batches 0 to 3 are written: R must hold four.
        QK_ASSERT_AT(p_param->N >= 4, fn, __LINE__, "p_param->N >= 4", "none.");
        break;
    case AR_CLAMP:
        // The bounds come from a C tensor.
        QK_ASSERT_AT((p_param->opd_num == 3) && (p_param->C_is_const == 0), fn, __LINE__,
                     "(p_param->opd_num == 3) && (p_param->C_is_const == 0)", "none.");
        break;
    default: break;
    }
    // Widths the core reads and writes may not exceed the host arrays'.
    if (b_is_tensor(p_param))
        QK_ASSERT_AT((p_param->B_prec != FP16) && (p_param->B_prec != BFP16), fn, __LINE__,
                     "(p_param->B_prec != FP16) && (p_param->B_prec != BFP16)", "none.");
    if (!is_select(p_param->op))
        QK_ASSERT_AT((p_param->R_prec != FP16) && (p_param->R_prec != BFP16), fn, __LINE__,
                     "(p_param->R_prec != FP16) && (p_param->R_prec != BFP16)", "none.");
    if (p_param->op == AR_NOT || p_param->op == AR_COPY || p_param->op == AR_COPY_MB)
        QK_ASSERT_AT(get_bytesize(p_param->R_prec) >= get_bytesize(p_param->A_prec), fn,
                     __LINE__, "get_bytesize(p_param->R_prec) >= get_bytesize(p_param->A_prec)",
                     "none.");
}

bool fx_reads_c_tensor(const param_t *p) {
    switch (p->op) {
    case AR_MUL: case AR_ADD: case AR_SUB: case AR_ADD_SATU: case AR_SUB_SATU:
    case AR_MUL_SATU: case AR_CLAMP:
        return c_is_tensor(p);
    default:
        return false;
    }
}

void fx_check_c(const param_t *p_param) {
    if (!fx_reads_c_tensor(p_param)) return;
    QK_ASSERT_AT((p_param->C_prec != FP16) && (p_param->C_prec != BFP16),
                 "tensor_calculate_core_fixed_point", __LINE__,
                 "(p_param->C_prec != FP16) && (p_param->C_prec != BFP16)", "none.");
}

// The operands of the fixed-point routine as its roads read them.
fx_env fx_env_of(const void *A, const void *B, const void *Cv, void *R, const param_t *p) {
    fx_env e;
    e.p = p;
    e.is_signed = p->A_sign || p->B_sign;
    e.a.width = fx_width(p->A_prec);
    e.a.sign = p->A_sign != 0;
    e.a.base = (const uint8_t *)A;
    if (p->A_is_const) {
        e.a.kind = 1;
        e.a.value = extend(p->A_addr, e.a.width, e.a.sign);
    }
    e.b.width = fx_width(p->B_prec);
    e.b.sign = p->B_sign != 0;
    e.b.base = (const uint8_t *)B;
    if (!b_is_tensor(p)) {
        e.b.kind = 1;
        e.b.value = b_is_present(p) ? extend(p->B_addr, e.b.width, e.b.sign) : 0;
    } else if (p->B_w_bcast) {
        e.b.kind = 2;
    }
    e.C = (const uint8_t *)Cv;
    e.c_stride = view_bytesize(p->C_prec);
    e.R = (uint8_t *)R;
    e.r_stride = view_bytesize(p->R_prec);
    e.r_width = fx_store_width(p);
    e.r_old.base = (const uint8_t *)R;
    e.r_old.width = fx_width(p->R_prec);
    e.r_old.sign = e.is_signed;
    if (p->runs) {
        auto step = [](uint32_t s) -> uint64_t { return s ? s : 1; };
        e.a.step = step(p->run_step_a);
        e.b.step = step(p->run_step_b);
        e.r_step = e.r_old.step = step(p->run_step_r);
    }
    return e;
}

void fx_core(const void *A, const void *B, const void *Cv, void *R, const param_t *p) {
    const fx_env e = fx_env_of(A, B, Cv, R, p);
    const uint64_t N = (uint64_t)p->N;
    const int mode = p->round_mode;
    const bool sg = e.is_signed;
    const int a_bits = e.a.width * 8;
    const int r_bits = fx_width(p->R_prec) * 8;
    const uint64_t a_mask = low_mask(a_bits);
    if (fx_vector_fast(e) || half_vector_fast(e, N) || wrap_fast(e, N, p->op, p->opd_num))
        return;

    switch (p->op) {
    case AR_MUL:
        fx_run<true, false>(e, N, true, [&](uint32_t c) {
            const shift_operand sh = channel_shift(e, c);
            return [sh, sg, mode](int64_t a, int64_t b, int64_t) -> int64_t {
                const uint64_t prod = (uint64_t)a * (uint64_t)b;
                if (!sh.has) return (int64_t)prod;
                if (sg) return shift_signed((int64_t)prod, sh.s, mode);
                return (int64_t)shift_unsigned(prod, sh.s, mode);
            };
        });
        return;
    case AR_NOT:
        fx_run<false, false>(e, N, false, [&](uint32_t) {
            return [a_mask](int64_t a, int64_t, int64_t) -> int64_t {
                return (int64_t)(~(uint64_t)a & a_mask);
            };
        });
        return;
    case AR_ADD:
    case AR_SUB:
    case AR_ADD_SATU:
    case AR_SUB_SATU: {
        const bool sub = p->op == AR_SUB || p->op == AR_SUB_SATU;
        const int sat = p->op == AR_ADD_SATU ? (sg ? 1 : 2) : p->op == AR_SUB_SATU ? 1 : 0;
        // One loop per operation, saturation and rounding mode.
        auto run = [&](auto sub_t, auto sat_t) {
            constexpr bool kSub = decltype(sub_t)::value;
            constexpr int kSat = decltype(sat_t)::value;
            dispatch_mode(mode, [&](auto mode_t) {
                constexpr int kMode = decltype(mode_t)::value;
                fx_run<true, false>(e, N, p->opd_num == 3, [&](uint32_t c) {
                    const shift_operand sh = channel_shift(e, c);
                    return [=](int64_t a, int64_t b, int64_t) -> int64_t {
                        int64_t v = kSub ? a - b : a + b;
                        if (sh.has)
                            v = sh.s > 0 ? shl64(v, sh.s % 32)
                                         : right_shift_round_t<kMode>(v, -sh.s);
                        if constexpr (kSat == 1) return sat_signed(v, r_bits);
                        if constexpr (kSat == 2) return sat_unsigned_s(v, r_bits);
                        return v;
                    };
                });
            });
        };
        using T = std::true_type;
        using F = std::false_type;
        using S0 = std::integral_constant<int, 0>;
        using S1 = std::integral_constant<int, 1>;
        using S2 = std::integral_constant<int, 2>;
        if (sat == 0) {
            if (sub) run(T{}, S0{}); else run(F{}, S0{});
        } else if (sat == 1) {
            if (sub) run(T{}, S1{}); else run(F{}, S1{});
        } else {
            run(F{}, S2{});
        }
        return;
    }
    case AR_MAX:
        fx_run<true, false>(e, N, false, [&](uint32_t) {
            return [](int64_t a, int64_t b, int64_t) -> int64_t { return a > b ? a : b; };
        });
        return;
    case AR_MIN:
        fx_run<true, false>(e, N, false, [&](uint32_t) {
            return [](int64_t a, int64_t b, int64_t) -> int64_t { return a < b ? a : b; };
        });
        return;
    case AR_LOGIC_SHIFT:
    case AR_ARITH_SHIFT: {
        const bool logic = p->op == AR_LOGIC_SHIFT;
        // One loop per rounding mode; a constant amount is taken once.
        dispatch_mode(mode, [&](auto mode_t) {
            constexpr int kMode = decltype(mode_t)::value;
            if (e.b.kind == 1) {
                const int s = (int8_t)(e.b.value & 0xff);
                const int left = s > 0 ? s % 32 : 0, right = s > 0 ? 0 : -s;
                fx_run<true, false>(e, N, false, [&](uint32_t) {
                    return [logic, a_mask, left, right](int64_t a, int64_t, int64_t) -> int64_t {
                        const int64_t v = logic ? (int64_t)((uint64_t)a & a_mask) : a;
                        return left ? shl64(v, left) : right_shift_round_t<kMode>(v, right);
                    };
                });
                return;
            }
            fx_run<true, false>(e, N, false, [&](uint32_t) {
                return [logic, a_mask](int64_t a, int64_t b, int64_t) -> int64_t {
                    const int64_t v = logic ? (int64_t)((uint64_t)a & a_mask) : a;
                    const int s = (int8_t)(b & 0xff);
                    return s > 0 ? shl64(v, s % 32) : right_shift_round_t<kMode>(v, -s);
                };
            });
        });
        return;
    }
    case AR_AND:
        if (bit_fast(e, N, AR_AND)) return;
        fx_run<true, false>(e, N, false, [&](uint32_t) {
            return [a_mask](int64_t a, int64_t b, int64_t) -> int64_t {
                return (int64_t)(((uint64_t)a & (uint64_t)b) & a_mask);
            };
        });
        return;
    case AR_OR:
        if (bit_fast(e, N, AR_OR)) return;
        fx_run<true, false>(e, N, false, [&](uint32_t) {
            return [a_mask](int64_t a, int64_t b, int64_t) -> int64_t {
                return (int64_t)(((uint64_t)a | (uint64_t)b) & a_mask);
            };
        });
        return;
    case AR_XOR:
        if (bit_fast(e, N, AR_XOR)) return;
        fx_run<true, false>(e, N, false, [&](uint32_t) {
            return [a_mask](int64_t a, int64_t b, int64_t) -> int64_t {
                return (int64_t)(((uint64_t)a ^ (uint64_t)b) & a_mask);
            };
        });
        return;
    case AR_SG:
    case AR_SE:
    case AR_SL: {
        const int64_t yes = (int64_t)((uint64_t)p->C_addr & low_mask(e.r_width * 8));
        const int op = p->op;
        fx_run<true, false>(e, N, false, [&](uint32_t) {
            return [yes, op](int64_t a, int64_t b, int64_t) -> int64_t {
                const bool t = op == AR_SG ? a > b : op == AR_SE ? a == b : a < b;
                return t ? yes : 0;
            };
        });
        return;
    }
    case AR_CLAMP: {
        const bool as = p->A_sign != 0;
        const int cw = fx_width(p->C_prec);
        fx_run<false, false>(e, N, true, [&](uint32_t c) {
            const int64_t lo = extend(read_elem(e.C, 2 * (uint64_t)c, cw), cw, as);
            const int64_t hi = extend(read_elem(e.C, 2 * (uint64_t)c + 1, cw), cw, as);
            if (as)
                QK_ASSERT_AT(lo <= hi, "tensor_calculate_core_fixed_point", 2511,
                             "pint8_C[c1_idx] <= pint8_C[c2_idx]", "none.");
            else
                QK_ASSERT_AT(lo <= hi, "tensor_calculate_core_fixed_point", 2517,
                             "pu8_C[c1_idx] <= pu8_C[c2_idx]", "none.");
            return [lo, hi](int64_t a, int64_t, int64_t) -> int64_t {
                return a < lo ? lo : a > hi ? hi : a;
            };
        });
        return;
    }
    case AR_MAC: {
        const int lsh = (int)(p->C_addr & 0xff) % 64;
        const int rsh = (int)((p->C_addr >> 8) & 0xff);
        const bool r16 = p->R_prec == INT16;
        const bool sat16 = r16 && p->A_prec == INT8 && p->B_prec == INT8;
        fx_run<true, true>(e, N, false, [&](uint32_t) {
            return [=](int64_t a, int64_t b, int64_t r) -> int64_t {
                const int64_t old = r16 ? shl64(r, lsh) : r;
                const int64_t acc = (int64_t)((uint64_t)old + (uint64_t)a * (uint64_t)b);
                const int64_t v = sg ? RightShiftRound(acc, rsh, mode)
                                     : (int64_t)UnsignedRightShiftRound((uint64_t)acc, rsh, mode);
                if (sat16) return sg ? sat_signed(v, 16) : sat_unsigned_s(v, 16);
                return v;
            };
        });
        return;
    }
    case AR_COPY:
        fx_run<false, false>(e, N, false, [&](uint32_t) {
            return [](int64_t a, int64_t, int64_t) -> int64_t { return a; };
        });
        return;
    case AR_COPY_MB:
        fx_run<false, false>(e, 4, false, [&](uint32_t) {
            return [](int64_t a, int64_t, int64_t) -> int64_t { return a; };
        });
        return;
    case AR_MUL_SATU:
        fx_run<true, false>(e, N, p->opd_num == 3, [&](uint32_t c) {
            const shift_operand sh = channel_shift(e, c);
            return [sh, sg, mode, r_bits](int64_t a, int64_t b, int64_t) -> int64_t {
                if (sg) {
                    int64_t prod = (int64_t)((uint64_t)a * (uint64_t)b);
                    if (sh.has) {
                        if (sh.s > 0) {
                            if (prod >= -(1ll << 31) + 1 && prod <= (1ll << 31) - 2)
                                prod = shl64(prod, sh.s % 32);
                        } else {
                            prod = RightShiftRound(prod, -sh.s, mode);
                        }
                    }
                    return sat_signed(prod, r_bits);
                }
                uint64_t prod = (uint64_t)a * (uint64_t)b;
                if (sh.has) {
                    if (sh.s > 0) {
                        if (prod >= 1 && prod <= (1ull << 32) - 2) prod <<= sh.s % 32;
                    } else {
                        prod = UnsignedRightShiftRound(prod, -sh.s, mode);
                    }
                }
                return (int64_t)sat_unsigned(prod, r_bits);
            };
        });
        return;
    case AR_ROTATE: {
        const uint64_t rmask = low_mask(r_bits);
        fx_run<true, false>(e, N, false, [&](uint32_t) {
            return [rmask, r_bits](int64_t a, int64_t b, int64_t) -> int64_t {
                const uint64_t x = (uint64_t)a & rmask;
                const int s = (int8_t)(b & 0xff);
                const int k = (s > 0 ? s : -s) % r_bits;
                if (k == 0) return (int64_t)x;
                const int left = s > 0 ? k : r_bits - k;
                return (int64_t)(((x << left) | (x >> (r_bits - left))) & rmask);
            };
        });
        return;
    }
    case AR_SCALED_MUL: {
        const int w = p->R_prec == INT32 ? 32 : p->R_prec == INT16 ? 16 : 8;
        const bool both32 = fx_width(p->A_prec) == 4 && fx_width(p->B_prec) == 4;
        fx_run<true, false>(e, N, false, [&](uint32_t) {
            return [w, both32, sg, mode](int64_t a, int64_t b, int64_t) -> int64_t {
                if (sg) {
                    const int64_t prod = (int64_t)((uint64_t)a * (uint64_t)b);
                    return sat_signed(RightShiftRound(prod, w - 1, mode), w);
                }
                if (both32) {
                    const uint64_t prod = (uint64_t)a * (uint64_t)b;
                    return (int64_t)sat_unsigned(UnsignedRightShiftRound(prod, w - 1, mode), w);
                }
                return sat_unsigned_s(RightShiftRound(a * b, w - 1, mode), w);
            };
        });
        return;
    }
    case AR_ABS: {
        const bool as = p->A_sign != 0;
        fx_run<false, false>(e, N, false, [&](uint32_t) {
            return [as, a_mask](int64_t a, int64_t, int64_t) -> int64_t {
                if (!as) return a;
                return (int64_t)((uint64_t)(a < 0 ? -a : a) & a_mask);
            };
        });
        return;
    }
    case AR_GET_FIRST_ZERO:
    case AR_GET_FIRST_ONE: {
        const bool zeros = p->op == AR_GET_FIRST_ZERO;
        const int prec = p->A_prec;
        fx_run<false, false>(e, N, false, [&](uint32_t) {
            return [zeros, prec](int64_t a, int64_t, int64_t) -> int64_t {
                return get_first_zero(zeros ? ~a : a, prec);
            };
        });
        return;
    }
    default: return;  // 12, 14, 24, 25, 27 and 31 write nothing here
    }
}

}  // namespace

// ---------------------------------------------------------------------------

bool tensor_arithmetic_float_computes(int op) {
    switch (op) {
    case AR_MUL: case AR_ADD: case AR_SUB: case AR_MAX: case AR_MIN: case AR_SG: case AR_SE:
    case AR_DIV: case AR_SL: case AR_MAC: case AR_COPY: case AR_ABS: case AR_DIFF_ABS:
    case AR_COPY_MB:
        return true;
    default:
        return false;
    }
}

void fp32_div_run(const uint32_t *a, bool a_scalar, const uint32_t *b, bool b_scalar,
                  uint32_t *r, uint64_t n, int iter, bool vector_form) {
    dispatch2(a_scalar, b_scalar,
              [&](auto AS, auto BS) { div_run_t<AS, BS>(a, b, r, n, iter, vector_form); });
}

void fp32_binary_run(int op, const uint32_t *a, bool a_scalar, const uint32_t *b, bool b_scalar,
                     uint32_t *r, uint64_t n, int lanes) {
    dispatch2(a_scalar, b_scalar, [&](auto AS, auto BS) {
        switch (op) {
        case AR_MUL: f32_binary_run_t<op_mul, AS, BS>(a, b, r, n, op_mul{}, lanes); return;
        case AR_ADD: f32_binary_run_t<op_add, AS, BS>(a, b, r, n, op_add{}, lanes); return;
        case AR_SUB: f32_binary_run_t<op_sub, AS, BS>(a, b, r, n, op_sub{}, lanes); return;
        case AR_MAC: f32_binary_run_t<op_mac, AS, BS>(a, b, r, n, op_mac{}, lanes); return;
        default: return;
        }
    });
}

void fp32_diff_abs_run(const uint32_t *a, bool a_scalar, const uint32_t *b, bool b_scalar,
                       uint32_t *r, uint64_t n, bool vector_form) {
    f32_diff_abs_run(a, a_scalar, b, b_scalar, r, n, vector_form);
}

void fp32_max_min_run(bool max, const uint32_t *a, bool a_scalar, const uint32_t *b,
                      bool b_scalar, uint32_t *r, uint64_t n, bool vector_form) {
    vector_form = vector_form && cpu_has_avx2();
    dispatch2(a_scalar, b_scalar, [&](auto AS, auto BS) {
        if (max)
            max_min_run<fmt_f32, true, AS, BS>(a, b, r, n, vector_form);
        else
            max_min_run<fmt_f32, false, AS, BS>(a, b, r, n, vector_form);
    });
}

void fp32_select_run(int op, const uint32_t *a, bool a_scalar, const uint32_t *b,
                     bool b_scalar, uint32_t *r, uint32_t yes, uint64_t n, bool vector_form) {
    vector_form = vector_form && cpu_has_avx2();
    dispatch2(a_scalar, b_scalar, [&](auto AS, auto BS) {
        if (op == AR_SG)
            select_run<fmt_f32, uint32_t, AR_SG, AS, BS>(a, b, r, yes, n, vector_form);
        else if (op == AR_SE)
            select_run<fmt_f32, uint32_t, AR_SE, AS, BS>(a, b, r, yes, n, vector_form);
        else
            select_run<fmt_f32, uint32_t, AR_SL, AS, BS>(a, b, r, yes, n, vector_form);
    });
}

void fp32_round_integral_run(int mode, const uint32_t *a, uint32_t *r, uint64_t n,
                             bool vector_form) {
    const uint64_t k = vector_form ? f32_mode_avx<false>(mode, a, r, n) : 0;
    dispatch_mode(mode, [&](auto M) {
        constexpr int kMode = decltype(M)::value;
        for (uint64_t j = k; j < n; j++) r[j] = fp32_round_integral_t<kMode>(a[j]);
    });
}

void fp32_to_int_run(int mode, const uint32_t *a, uint32_t *r, uint64_t n, bool vector_form) {
    const uint64_t k = vector_form ? f32_mode_avx<true>(mode, a, r, n) : 0;
    const bool daz = denormals_are_zero();
    dispatch_mode(mode, [&](auto M) {
        constexpr int kMode = decltype(M)::value;
        for (uint64_t j = k; j < n; j++) {
            if constexpr (kMode <= 4)
                r[j] = (uint32_t)fp32_to_int_t<kMode>(a[j], daz);
            else
                r[j] = (uint32_t)fp32_to_int(fp32{a[j]}, mode);
        }
    });
}

void fp32_to_u32_run(int mode, const uint32_t *a, uint32_t *r, uint64_t n, bool vector_form) {
    const uint64_t k = vector_form ? f32_mode_avx<true, true>(mode, a, r, n) : 0;
    const bool daz = denormals_are_zero();
    dispatch_mode(mode, [&](auto M) {
        constexpr int kMode = decltype(M)::value;
        for (uint64_t j = k; j < n; j++) {
            if constexpr (kMode <= 4)
                r[j] = fp32_to_u32_t<kMode>(a[j], daz);
            else
                r[j] = fp32_to_u32(fp32{a[j]}, mode);
        }
    });
}

void fp16_max_min_run(bool max, const uint16_t *a, bool a_scalar, const uint16_t *b,
                      bool b_scalar, uint16_t *r, uint64_t n, bool vector_form) {
    const bool f16c = vector_form && cpu_has_f16c();
    dispatch2(a_scalar, b_scalar, [&](auto AS, auto BS) {
        if (max)
            max_min_run<fmt_f16, true, AS, BS>(a, b, r, n, f16c);
        else
            max_min_run<fmt_f16, false, AS, BS>(a, b, r, n, f16c);
    });
}

namespace {

// The conversions from integers built once more for AVX2, their loops in
// its wider vectors, and chosen at run time with the fixed-point routine's
// wide road: the same element rules, so the same bytes.
template <int kBits, typename TA>
__attribute__((target("avx2"), flatten)) void convert_from_int_avx2(const TA *a, bool ac, void *r,
                                                                    uint64_t n, const param_t *p) {
    convert_from_int<kBits>(a, ac, r, n, p);
}

template <int kBits, typename TA>
void convert_int(const TA *a, bool ac, void *r, uint64_t n, const param_t *p) {
    if (cpu_has_avx2() && g_fx_wide.load(std::memory_order_relaxed))
        convert_from_int_avx2<kBits>(a, ac, r, n, p);
    else
        convert_from_int<kBits>(a, ac, r, n, p);
}

}  // namespace

void data_convert(const void *A, void *R, const tensor_arithmetic_param *p_param) {
    data_convert_check(p_param);
    const param_t *p = p_param;
    const uint64_t n = (uint64_t)p->N * p->C * p->H * p->W;
    const bool ac = p->A_is_const != 0;
    const bool as = p->A_sign != 0;
    // A constant supplies the low bytes of its field.
    union {
        uint8_t u8;
        int8_t s8;
        uint16_t u16;
        int16_t s16;
        uint32_t u32;
        int32_t s32;
    } k;
    k.u32 = p->A_addr;
    switch (p->A_prec) {
    case INT8:
        if (as)
            convert_int<8>(ac ? &k.s8 : (const int8_t *)A, ac, R, n, p);
        else
            convert_int<8>(ac ? &k.u8 : (const uint8_t *)A, ac, R, n, p);
        return;
    case INT16:
        if (as)
            convert_int<16>(ac ? &k.s16 : (const int16_t *)A, ac, R, n, p);
        else
            convert_int<16>(ac ? &k.u16 : (const uint16_t *)A, ac, R, n, p);
        return;
    case INT32:
        if (as)
            convert_int<32>(ac ? &k.s32 : (const int32_t *)A, ac, R, n, p);
        else
            convert_int<32>(ac ? &k.u32 : (const uint32_t *)A, ac, R, n, p);
        return;
    case FP32: convert_from_float<FP32>(ac ? &k.u32 : (const uint32_t *)A, ac, R, n, p); return;
    case FP16: convert_from_float<FP16>(ac ? &k.u16 : (const uint16_t *)A, ac, R, n, p); return;
    default: convert_from_float<BFP16>(ac ? &k.u16 : (const uint16_t *)A, ac, R, n, p); return;
    }
}

void tensor_calculate_core(const void *A, const void *B, void *R,
                           const tensor_arithmetic_param *p_param) {
    const int prec = p_param->A_prec;
    if (p_param->op == AR_DIV)
        QK_ASSERT_AT(prec == FP32, "tensor_calculate_core", 475, "prec == FP32", "none.");
    if (p_param->op == AR_COPY)
        QK_ASSERT_AT(prec == p_param->R_prec, "tensor_calculate_core", 615, "prec == R_prec",
                     "none.");
    if (p_param->op == AR_COPY_MB)
        QK_ASSERT_AT(prec == p_param->R_prec, "tensor_calculate_core", 624, "prec == R_prec",
                     "none.");
    // B is taken and R written in A's format (the selects write R's width).
    if (b_is_tensor(p_param))
        QK_ASSERT_AT(get_bytesize(p_param->B_prec) == get_bytesize(prec), "tensor_calculate_core",
                     __LINE__, "get_bytesize(p_param->B_prec) == get_bytesize(prec)", "none.");
    if (!is_select(p_param->op))
        QK_ASSERT_AT(get_bytesize(p_param->R_prec) == get_bytesize(prec), "tensor_calculate_core",
                     __LINE__, "get_bytesize(p_param->R_prec) == get_bytesize(prec)", "none.");
    if ((uint64_t)p_param->N * p_param->C * p_param->H * p_param->W == 0) return;
    switch (prec) {
    case FP32: fl_core<fmt_f32>(A, B, R, p_param); return;
    case FP16: fl_core<fmt_f16>(A, B, R, p_param); return;
    case BFP16: fl_core<fmt_bf16>(A, B, R, p_param); return;
    default: return;
    }
}

void tensor_arithmetic_fixed_vector_road(bool on, bool wide) {
    g_fx_vector.store(on, std::memory_order_relaxed);
    g_fx_wide.store(wide, std::memory_order_relaxed);
}

bool tensor_arithmetic_fixed_groups(const void *A, const void *B, void *R,
                                    const tensor_arithmetic_param *p, const lane_groups &groups) {
    if (!g_fx_vector.load(std::memory_order_relaxed) || p->runs != nullptr || p->N != 1 ||
        p->C != 1 || (uint64_t)p->H * p->W == 0 || groups.count == 0)
        return false;
    fx_check(p);
    fx_check_c(p);
    fx_env e = fx_env_of(A, B, nullptr, R, p);
    e.groups = &groups;
    return fx_vector_fast(e) || half_vector_fast(e, 1);
}

void tensor_calculate_core_fixed_point(const void *A, const void *B, const void *C, void *R,
                                       const tensor_arithmetic_param *p_param) {
    if ((uint64_t)p_param->N * p_param->C * p_param->H * p_param->W == 0) return;
    fx_check(p_param);
    fx_check_c(p_param);
    fx_core(A, B, C, R, p_param);
}

bool tensor_arithmetic_fixed_elementwise(const tensor_arithmetic_param *p) {
    auto plain = [](int prec) { return prec == INT8 || prec == INT16 || prec == INT32; };
    if (!plain(p->A_prec) || !plain(p->R_prec)) return false;
    if (b_is_tensor(p) && (!plain(p->B_prec) || p->B_n_bcast || p->B_h_bcast || p->B_w_bcast))
        return false;
    if (p->op == AR_COPY_MB || p->op == AR_CLAMP || !fx_computes(p->op)) return false;
    if (p->opd_num == 3 && !p->C_is_const) return false;
    return !tensor_arithmetic_reads_result(p);
}

bool tensor_arithmetic_reads_result(const tensor_arithmetic_param *p) {
    if (p->op == AR_MAC) return true;
    if (p->op == AR_DATA_CONVERT) return false;
    const bool fl = p->A_prec == FP32 || p->A_prec == FP16 || p->A_prec == BFP16;
    if (fl) return !tensor_arithmetic_float_computes(p->op);
    if (!fx_computes(p->op)) return true;
    if (p->op == AR_COPY_MB && p->N > 4) return true;
    return fx_store_width(p) < view_bytesize(p->R_prec);
}

}  // namespace qk::model

// ---------------------------------------------------------------------------
// The model entry.

namespace {

using qk::model::tensor_arithmetic_param;

[[gnu::always_inline]] inline void read_strides(const uint32_t *cmd, const ar_stride_fields &f,
                                                int32_t *s) {
    s[0] = (int32_t)(qk::cmd_field(cmd, f.n_l16) | qk::cmd_field(cmd, f.n_h2) << 16);
    s[1] = (int32_t)(qk::cmd_field(cmd, f.c_l16) | qk::cmd_field(cmd, f.c_h2) << 16);
    s[2] = (int32_t)qk::cmd_field(cmd, f.h);
    s[3] = (int32_t)qk::cmd_field(cmd, f.w);
}

// A field as a signed 32-bit value; inlined, so that every field's word,
// shift and mask are constants.
[[gnu::always_inline]] inline int32_t field_i32(const uint32_t *cmd, uint32_t id) {
    return (int32_t)qk::cmd_field(cmd, id);
}

static_assert(sizeof(tensor_arithmetic_param) == 208, "fill_param writes every field");

// Every field is written once, those the command does not carry as zero
// (no clearing of the whole record first: it is decoded for every command).
void fill_param(const uint32_t *cmd, tensor_arithmetic_param *p) {
    p->A_addr = (uint32_t)qk::cmd_field(cmd, AR_A_ADDR);
    p->B_addr = (uint32_t)qk::cmd_field(cmd, AR_B_ADDR);
    p->C_addr = (uint32_t)qk::cmd_field(cmd, AR_C_ADDR);
    p->R_addr = (uint32_t)qk::cmd_field(cmd, AR_R_ADDR);
    p->N = field_i32(cmd, AR_N);
    p->C = field_i32(cmd, AR_C);
    p->H = field_i32(cmd, AR_H);
    p->W = field_i32(cmd, AR_W);
    p->A_is_const = field_i32(cmd, AR_A_CONST);
    p->B_is_const = field_i32(cmd, AR_B_CONST);
    p->C_is_const = field_i32(cmd, AR_C_CONST);
    p->A_sign = field_i32(cmd, AR_A_SIGN);
    p->B_sign = field_i32(cmd, AR_B_SIGN);
    p->C_sign = field_i32(cmd, AR_C_SIGN);
    p->A_prec = field_i32(cmd, AR_A_PREC);
    p->B_prec = field_i32(cmd, AR_B_PREC);
    p->C_prec = field_i32(cmd, AR_C_PREC);
    p->R_prec = field_i32(cmd, AR_R_PREC);
    p->A_short_str = field_i32(cmd, AR_A_SHORT_STR);
    p->B_short_str = field_i32(cmd, AR_B_SHORT_STR);
    p->C_short_str = 0;
    p->R_short_str = field_i32(cmd, AR_R_SHORT_STR);
    p->opd_num = field_i32(cmd, AR_OPD_NUM);
    p->op = field_i32(cmd, BD_EU_TYPE);
    const bool div = p->op == AR_DIV;
    p->iter_num = div ? field_i32(cmd, AR_DIV_ITER) + 1 : 0;
    p->round_mode = div ? 0 : field_i32(cmd, AR_ROUND_MODE);
    read_strides(cmd, AR_A_STRIDES, p->A_stride);
    read_strides(cmd, AR_B_STRIDES, p->B_stride);
    read_strides(cmd, AR_R_STRIDES, p->R_stride);
    // A zero stride along a dimension of extent 1 repeats nothing: B is then
    // read as the tensor it is, and may take the roads of an unbroadcast B.
    const bool b_explicit = p->B_short_str == STRIDE_MODE_EXPLICIT;
    p->B_n_bcast = b_explicit && p->B_stride[0] == 0 && p->N > 1;
    p->B_h_bcast = b_explicit && p->B_stride[2] == 0 && p->H > 1;
    p->B_w_bcast = b_explicit && p->B_stride[3] == 0;
    p->runs = nullptr;
    p->run_count = 0;
    p->run_step_a = p->run_step_b = p->run_step_r = 0;
    p->a_per_run = 0;
    p->lane_mask = get_lane_mask(cmd);
}

// The 4-bit code is not computed by the arithmetic model; its tensors are
// refused before any view is built.
void check_operand_precisions(const tensor_arithmetic_param *p_param) {
    const char *fn = "atomic_tensor_arithmetic";
    QK_ASSERT_AT(p_param->A_is_const || p_param->A_prec != INT4, fn, __LINE__,
                 "p_param->A_is_const || p_param->A_prec != INT4", "none.");
    QK_ASSERT_AT(p_param->opd_num < 2 || p_param->B_is_const || p_param->B_prec != INT4, fn,
                 __LINE__, "p_param->opd_num < 2 || p_param->B_is_const || p_param->B_prec != INT4",
                 "none.");
    QK_ASSERT_AT(p_param->opd_num != 3 || p_param->C_is_const || p_param->C_prec != INT4, fn,
                 __LINE__,
                 "p_param->opd_num != 3 || p_param->C_is_const || p_param->C_prec != INT4",
                 "none.");
    QK_ASSERT_AT(p_param->R_prec != INT4, fn, __LINE__, "p_param->R_prec != INT4", "none.");
}

// An operand's view, checked as its gather checks it before its host array
// is taken: a view of vast extents that runs out of its lane is refused at
// once, not after an array of its whole size has been taken and filled up to
// its first block outside.
void *gather(local_mem *mem, qk::model::command_arrays &arrays, int slot, uint32_t n, uint32_t c,
             uint32_t h, uint32_t w, uint32_t addr, int mode, const int32_t *stride, int prec,
             tensor_info *info) {
    tensor_info_generate(n, c, h, w, addr, mode, stride, prec, info);
    qk::check_gather_view(info);
    void *buf = arrays.get(slot, (uint64_t)n * c * h * w, qk::model::view_bytesize(prec));
    gather_data_from_lmem(mem, info, buf, false);
    return buf;
}

}  // namespace

void qk::model::tensor_arithmetic_decode(const uint32_t *cmd, tensor_arithmetic_param *p) {
    fill_param(cmd, p);
}

void atomic_tensor_arithmetic(int node_idx, const uint32_t *cmd) {
    using namespace qk::model;
    tensor_arithmetic_param param;
    tensor_arithmetic_param *p = &param;
    fill_param(cmd, p);
    const uint64_t total = (uint64_t)p->N * p->C * p->H * p->W;
    if (total == 0) return;
    if (p->op == AR_DATA_CONVERT) data_convert_check(p);
    check_operand_precisions(p);

    local_mem *mem = get_local_mem(node_idx);
    if (tensor_arithmetic_direct(mem, p)) return;
    command_arrays arrays(QK_SRC_PATH, "atomic_tensor_arithmetic");
    const uint32_t N = (uint32_t)p->N, C = (uint32_t)p->C, H = (uint32_t)p->H,
                   W = (uint32_t)p->W;
    tensor_info info;

    void *A = nullptr;
    if (!p->A_is_const) {
        const uint32_t an = p->op == AR_COPY_MB ? 1 : N;
        A = gather(mem, arrays, SLOT_A, an, C, H, W, p->A_addr, p->A_short_str, p->A_stride,
                   p->A_prec, &info);
    }
    void *B = nullptr;
    if (p->opd_num > 1 && !p->B_is_const) {
        const uint32_t bn = p->B_n_bcast ? 1 : N, bh = p->B_h_bcast ? 1 : H,
                       bw = p->B_w_bcast ? 1 : W;
        B = gather(mem, arrays, SLOT_B, bn, C, bh, bw, p->B_addr, p->B_short_str, p->B_stride,
                   p->B_prec, &info);
    }
    void *Cbuf = nullptr;
    if (p->opd_num == 3 && !p->C_is_const) {
        const uint32_t cw = p->op == AR_CLAMP ? 2 : 1;
        Cbuf = gather(mem, arrays, SLOT_C, 1, C, 1, cw, p->C_addr, STRIDE_MODE_COMPACT, nullptr,
                      p->C_prec, &info);
    }
    tensor_info r_info;
    tensor_info_generate(N, C, H, W, p->R_addr, p->R_short_str, p->R_stride, p->R_prec, &r_info);
    const bool reads_result = tensor_arithmetic_reads_result(p);
    if (reads_result) qk::check_gather_view(&r_info);
    void *R = arrays.get(SLOT_R, total, view_bytesize(p->R_prec));
    if (reads_result) gather_data_from_lmem(mem, &r_info, R, false);

    if (p->op == AR_DATA_CONVERT)
        data_convert(A, R, p);
    else if (p->A_prec == FP16 || p->A_prec == FP32 || p->A_prec == BFP16)
        tensor_calculate_core(A, B, R, p);
    else
        tensor_calculate_core_fixed_point(A, B, Cbuf, R, p);

    scatter_data_to_lmem(mem, &r_info, R, p->lane_mask, true, false);
}
