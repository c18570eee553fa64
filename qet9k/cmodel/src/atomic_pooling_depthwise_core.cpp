// The window reducers of the pooling/depthwise family: max and average
// pooling over 8-bit and float windows, and the depthwise convolution of one
// channel over 8-bit and float windows.
//
// Every reducer works on chunks of output positions: the running values of a
// chunk sit in small arrays and each tap of the window is applied to the whole
// chunk before the next tap, so the loops run across independent outputs
// while every output keeps its own order of products and sums. Two sources
// feed the same reducers: unfolded windows one after the other (the cores),
// or a padded channel image read in place (the plane forms the models use),
// where a chunk is a run of one output row and, at stride 1, each tap reads
// contiguous values.
#include "atomic_pooling_depthwise_core.h"

#include <immintrin.h>
#include <string.h>

#include <type_traits>

#include "atomic_utils.h"
#include "base_def.h"
#include "cmodel_tensor_view.h"
#include "f16c_util.h"
#include "qk_fatal.h"

static constexpr const char *QK_SRC_PATH = "qet9k/cmodel/src/atomic_pooling_depthwise_core";

namespace qk::model {

namespace {

// Output positions whose running values are kept at once.
constexpr int64_t kChunk = 256;

// Unfolded windows, one after the other.
struct window_src {
    const void *data;
    int64_t count;  // windows
    int64_t taps;
};

// The drivers: for every chunk of positions, op.begin(n), then op.tap(k, ...)
// for every tap in window order with the chunk's n values of tap k at
// src[q x stride], then op.end(n, first position).
template <typename E, typename Op>
void drive(Op &op, const window_src &s) {
    const E *win = (const E *)s.data;
    for (int64_t p0 = 0; p0 < s.count; p0 += kChunk) {
        const int64_t n = s.count - p0 < kChunk ? s.count - p0 : kChunk;
        op.begin(n);
        for (int64_t k = 0; k < s.taps; k++) op.template tap<false>(k, win + p0 * s.taps + k, s.taps, n);
        op.end(n, p0);
    }
}

template <typename E, typename Op>
void drive(Op &op, const pd_plane &s) {
    const E *data = (const E *)s.data;
    for (int64_t y = 0; y < s.rows; y++) {
        for (int64_t x0 = 0; x0 < s.ow; x0 += kChunk) {
            const int64_t n = s.ow - x0 < kChunk ? s.ow - x0 : kChunk;
            const E *base = data + y * s.row_step + x0 * s.stride_w;
            op.begin(n);
            int64_t k = 0;
            for (int64_t ky = 0; ky < s.kh; ky++) {
                const E *row = base + ky * s.tap_row;
                for (int64_t kx = 0; kx < s.kw; kx++, k++) {
                    if (s.stride_w == 1)
                        op.template tap<true>(k, row + kx * s.tap_col, 1, n);
                    else
                        op.template tap<false>(k, row + kx * s.tap_col, s.stride_w, n);
                }
            }
            op.end(n, y * s.ow + x0);
        }
    }
}

// Element q of a tap's run.
template <bool kUnit, typename E>
inline E at(const E *src, int64_t stride, int64_t q) {
    return kUnit ? src[q] : src[q * stride];
}

// ---------------------------------------------------------------------------
// 16-bit float arithmetic: every operand and result is a value of the format;
// the operation runs in fp32 and is rounded back.

struct fp16_ops {
    static constexpr uint16_t kNegZero = 0x8000;
    static constexpr uint16_t kMaxStart = 0xfbff;  // -65504
    static float widen(uint16_t h) { return bits_f32(f16_widen(h)); }
    static uint16_t mul(uint16_t a, uint16_t b) { return f16_narrow_rne(f32_bits(widen(a) * widen(b))); }
    static uint16_t add(uint16_t a, uint16_t b) { return f16_narrow_rne(f32_bits(widen(a) + widen(b))); }
};

struct bf16_ops {
    static constexpr uint16_t kNegZero = 0x8000;
    static constexpr uint16_t kMaxStart = 0xff7f;  // the most negative finite value
    static float widen(uint16_t h) { return bits_f32((uint32_t)h << 16); }
    // A result below the normal range is decided on the exact value.
    static uint16_t mul(uint16_t a, uint16_t b) {
        const float fa = widen(a), fb = widen(b);
        return bf16_narrow_rule(f32_bits(fa * fb), [=] { return (double)fa * (double)fb; });
    }
    static uint16_t add(uint16_t a, uint16_t b) {
        const float fa = widen(a), fb = widen(b);
        return bf16_narrow_rule(f32_bits(fa + fb), [=] { return (double)fa + (double)fb; });
    }
};

// ---------------------------------------------------------------------------
// Integer results.

// v[i] = RightShiftRound(v[i], s, mode) on the value sign- or zero-extended.
template <int kMode>
void shift_values_t(uint32_t *v, int64_t n, int s, bool is_signed) {
    if (is_signed) {
        for (int64_t i = 0; i < n; i++) v[i] = (uint32_t)right_shift_round_t<kMode>((int32_t)v[i], s);
    } else {
        for (int64_t i = 0; i < n; i++) v[i] = (uint32_t)right_shift_round_t<kMode>((int64_t)v[i], s);
    }
}

void shift_values(uint32_t *v, int64_t n, int s, int mode, bool is_signed) {
    if (s <= 0) return;
    switch (mode) {
    case ROUND_HALF_EVEN: shift_values_t<0>(v, n, s, is_signed); return;
    case ROUND_HALF_AWAY_FROM_ZERO: shift_values_t<1>(v, n, s, is_signed); return;
    case ROUND_TOWARDS_ZERO: shift_values_t<2>(v, n, s, is_signed); return;
    case ROUND_DOWN: shift_values_t<3>(v, n, s, is_signed); return;
    case ROUND_UP: shift_values_t<4>(v, n, s, is_signed); return;
    case ROUND_HALF_UP: shift_values_t<5>(v, n, s, is_signed); return;
    case ROUND_HALF_DOWN: shift_values_t<6>(v, n, s, is_signed); return;
    default: shift_values_t<7>(v, n, s, is_signed); return;
    }
}

// Stores n 32-bit values as INT8, INT16 or INT32 at element offset of
// result: signed values clamp to the type's range, unsigned ones (compared as
// unsigned 32-bit numbers) to its maximum; keep16 stores INT16 unclamped.
void store_values(const uint32_t *v, int64_t n, void *result, int64_t offset, int prec,
                  bool is_signed, bool keep16) {
    if (prec == INT8) {
        int8_t *o = (int8_t *)result + offset;
        if (is_signed) {
            for (int64_t i = 0; i < n; i++) {
                const int32_t x = (int32_t)v[i];
                o[i] = (int8_t)(x < -128 ? -128 : x > 127 ? 127 : x);
            }
        } else {
            for (int64_t i = 0; i < n; i++) o[i] = (int8_t)(uint8_t)(v[i] > 255 ? 255 : v[i]);
        }
    } else if (prec == INT16) {
        int16_t *o = (int16_t *)result + offset;
        if (keep16) {
            for (int64_t i = 0; i < n; i++) o[i] = (int16_t)(uint16_t)v[i];
        } else if (is_signed) {
            for (int64_t i = 0; i < n; i++) {
                const int32_t x = (int32_t)v[i];
                o[i] = (int16_t)(x < -32768 ? -32768 : x > 32767 ? 32767 : x);
            }
        } else {
            for (int64_t i = 0; i < n; i++) o[i] = (int16_t)(uint16_t)(v[i] > 65535 ? 65535 : v[i]);
        }
    } else {
        memcpy((uint32_t *)result + offset, v, (size_t)n * 4);
    }
}

bool is_int_result(int prec) { return prec == INT8 || prec == INT16 || prec == INT32; }

// ---------------------------------------------------------------------------
// Runs of one tap over a chunk, four outputs per vector operation (the
// element operations are those of the scalar loop: no fused multiply-add,
// compare-and-select for the max).

typedef float vf4 __attribute__((vector_size(16)));
typedef int32_t vi4 __attribute__((vector_size(16)));
typedef uint32_t vu4 __attribute__((vector_size(16)));
typedef int8_t vs8x4 __attribute__((vector_size(4)));
typedef uint8_t vu8x4 __attribute__((vector_size(4)));

template <typename V, typename E>
inline V vload(const E *p) {
    V v;
    memcpy(&v, p, sizeof(V));
    return v;
}
template <typename V, typename E>
inline void vstore(E *p, V v) {
    memcpy(p, &v, sizeof(V));
}

template <bool kUnit>
inline vf4 load_f4(const float *s, int64_t st) {
    if (kUnit) return vload<vf4>(s);
    return vf4{s[0], s[st], s[2 * st], s[3 * st]};
}

template <bool kSigned>
inline int32_t widen8(int8_t b) {
    return kSigned ? (int32_t)b : (int32_t)(uint8_t)b;
}

template <bool kUnit, bool kSigned>
inline vi4 load_b4(const int8_t *s, int64_t st) {
    if (kUnit) {
        if (kSigned) return __builtin_convertvector(vload<vs8x4>(s), vi4);
        return __builtin_convertvector(vload<vu8x4>(s), vi4);
    }
    return vi4{widen8<kSigned>(s[0]), widen8<kSigned>(s[st]), widen8<kSigned>(s[2 * st]),
               widen8<kSigned>(s[3 * st])};
}

// acc[q] = acc[q] + s[q] x w.
template <bool kUnit>
inline void madd_run(float *acc, const float *s, int64_t st, int64_t n, float w) {
    const vf4 vw = {w, w, w, w};
    int64_t q = 0;
    for (; q + 4 <= n; q += 4) vstore(acc + q, vload<vf4>(acc + q) + load_f4<kUnit>(s + q * st, st) * vw);
    for (; q < n; q++) acc[q] = acc[q] + at<kUnit>(s, st, q) * w;
}

// m[q] = m[q] > s[q] ? m[q] : s[q] (a NaN on either side gives s[q]). The
// comparison reads a denormal as zero, as the engine threads compute; the
// value kept is the bits of the one chosen, a denormal input's included.
// A compiler turns a select of this form into a maximum instruction, which
// would store such an input as the zero it reads: the comparison's mask is
// made opaque to it (an empty asm), so that the select stays one on the
// bits, with any compiler.
template <typename M>
inline M opaque_mask(M mask) {
    asm("" : "+x"(mask));
    return mask;
}

template <bool kUnit>
inline void max_run(float *m, const float *s, int64_t st, int64_t n) {
    int64_t q = 0;
    for (; q + 4 <= n; q += 4) {
        const vf4 a = vload<vf4>(m + q), x = load_f4<kUnit>(s + q * st, st);
        const vi4 keep = opaque_mask<vi4>(a > x);
        vstore(m + q, (vf4)(((vi4)a & keep) | ((vi4)x & ~keep)));
    }
    for (; q < n; q++) {
        const float x = at<kUnit>(s, st, q);
        const vf4 a1 = {m[q], 0, 0, 0}, x1 = {x, 0, 0, 0};
        const vi4 keep = opaque_mask<vi4>(a1 > x1);
        m[q] = ((vf4)(((vi4)a1 & keep) | ((vi4)x1 & ~keep)))[0];
    }
}

// acc[q] += widened s[q] x w, wrapping.
template <bool kUnit, bool kSigned>
inline void imadd_run(uint32_t *acc, const int8_t *s, int64_t st, int64_t n, uint32_t w) {
    const vu4 vw = {w, w, w, w};
    int64_t q = 0;
    for (; q + 4 <= n; q += 4)
        vstore(acc + q, vload<vu4>(acc + q) + (vu4)load_b4<kUnit, kSigned>(s + q * st, st) * vw);
    for (; q < n; q++) acc[q] += (uint32_t)widen8<kSigned>(at<kUnit>(s, st, q)) * w;
}

// m[q] = max(m[q], widened s[q]).
template <bool kUnit, bool kSigned>
inline void imax_run(int32_t *m, const int8_t *s, int64_t st, int64_t n) {
    int64_t q = 0;
    for (; q + 4 <= n; q += 4) {
        const vi4 a = vload<vi4>(m + q), x = load_b4<kUnit, kSigned>(s + q * st, st);
        const vi4 keep = a > x;
        vstore(m + q, (a & keep) | (x & ~keep));
    }
    for (; q < n; q++) {
        const int32_t x = widen8<kSigned>(at<kUnit>(s, st, q));
        m[q] = m[q] > x ? m[q] : x;
    }
}

// ---------------------------------------------------------------------------
// Integer pooling.

// The integer results of a chunk: shift (when given; the value extended by
// shift_signed), then store (clamped by store_signed).
struct int_store {
    void *result;
    int prec, rshift, mode;
    bool shift_signed, store_signed, keep16;
    void put(uint32_t *v, int64_t n, int64_t at, bool shift) const {
        if (shift) shift_values(v, n, rshift, mode, shift_signed);
        store_values(v, n, result, at, prec, store_signed, keep16);
    }
};

template <bool kSigned>
struct avg_quant_op {
    uint32_t factor;
    int_store out;
    uint32_t acc[kChunk];
    void begin(int64_t n) { memset(acc, 0, (size_t)n * 4); }
    template <bool kUnit>
    void tap(int64_t, const int8_t *s, int64_t st, int64_t n) {
        imadd_run<kUnit, kSigned>(acc, s, st, n, factor);
    }
    void end(int64_t n, int64_t p) { out.put(acc, n, p, true); }
};

template <bool kSigned>
struct max_quant_op {
    int_store out;
    int32_t m[kChunk];
    void begin(int64_t n) {
        for (int64_t q = 0; q < n; q++) m[q] = INT32_MIN;
    }
    template <bool kUnit>
    void tap(int64_t, const int8_t *s, int64_t st, int64_t n) {
        imax_run<kUnit, kSigned>(m, s, st, n);
    }
    void end(int64_t n, int64_t p) { out.put((uint32_t *)m, n, p, false); }
};

template <typename Src>
void pool_quant(const Src &src, void *result, DataUnion scale, int result_prec, int rshift,
                int input_signed, int factor_signed, int round_mode, int average, int keep_int16) {
    QK_ASSERT_AT(is_int_result(result_prec), "pooling_core_quant", __LINE__, "0", "none.");
    const bool res_signed = input_signed || factor_signed;
    const int_store out{result, result_prec, rshift, round_mode, res_signed, res_signed,
                        keep_int16 != 0};
    const uint32_t factor = factor_signed ? (uint32_t)(int32_t)scale.s8 : (uint32_t)scale.u8;
    if (average) {
        if (input_signed) {
            avg_quant_op<true> op{factor, out, {}};
            drive<int8_t>(op, src);
        } else {
            avg_quant_op<false> op{factor, out, {}};
            drive<int8_t>(op, src);
        }
    } else if (input_signed) {
        max_quant_op<true> op{out, {}};
        drive<int8_t>(op, src);
    } else {
        max_quant_op<false> op{out, {}};
        drive<int8_t>(op, src);
    }
}

// ---------------------------------------------------------------------------
// Float pooling.

struct avg_fp32_op {
    float scale;
    float *out;
    float even[kChunk], odd[kChunk];
    void begin(int64_t n) {
        for (int64_t q = 0; q < n; q++) even[q] = odd[q] = -0.0f;
    }
    template <bool kUnit>
    void tap(int64_t k, const float *s, int64_t st, int64_t n) {
        madd_run<kUnit>((k & 1) ? odd : even, s, st, n, scale);
    }
    void end(int64_t n, int64_t p) {
        for (int64_t q = 0; q < n; q++) out[p + q] = odd[q] + even[q];
    }
};

struct max_fp32_op {
    float *out;
    float m[kChunk];
    void begin(int64_t n) {
        for (int64_t q = 0; q < n; q++) m[q] = -3.4028235e38f;
    }
    template <bool kUnit>
    void tap(int64_t, const float *s, int64_t st, int64_t n) {
        max_run<kUnit>(m, s, st, n);
    }
    void end(int64_t n, int64_t p) { memcpy(out + p, m, (size_t)n * 4); }
};

template <typename Ops>
struct avg_16_op {
    uint16_t scale;
    uint16_t *out;
    uint16_t even[kChunk], odd[kChunk];
    void begin(int64_t n) {
        for (int64_t q = 0; q < n; q++) even[q] = odd[q] = Ops::kNegZero;
    }
    template <bool kUnit>
    void tap(int64_t k, const uint16_t *s, int64_t st, int64_t n) {
        uint16_t *acc = (k & 1) ? odd : even;
        for (int64_t q = 0; q < n; q++) acc[q] = Ops::add(acc[q], Ops::mul(at<kUnit>(s, st, q), scale));
    }
    void end(int64_t n, int64_t p) {
        for (int64_t q = 0; q < n; q++) out[p + q] = Ops::add(odd[q], even[q]);
    }
};

template <typename Ops>
struct max_16_op {
    uint16_t *out;
    uint16_t m[kChunk];
    void begin(int64_t n) {
        for (int64_t q = 0; q < n; q++) m[q] = Ops::kMaxStart;
    }
    template <bool kUnit>
    void tap(int64_t, const uint16_t *s, int64_t st, int64_t n) {
        for (int64_t q = 0; q < n; q++) {
            const uint16_t x = at<kUnit>(s, st, q);
            m[q] = Ops::widen(m[q]) > Ops::widen(x) ? m[q] : x;
        }
    }
    void end(int64_t n, int64_t p) { memcpy(out + p, m, (size_t)n * 2); }
};

// ---------------------------------------------------------------------------
// FP32 columns on AVX: eight outputs at once, tap by tap in window order, so
// every output keeps the plain path's products and sums (multiply then add,
// no fused multiply-add); eight taps of the eight windows are loaded as rows
// and transposed.

__attribute__((target("avx"))) inline void transpose8(__m256 r[8]) {
    const __m256 t0 = _mm256_unpacklo_ps(r[0], r[1]), t1 = _mm256_unpackhi_ps(r[0], r[1]);
    const __m256 t2 = _mm256_unpacklo_ps(r[2], r[3]), t3 = _mm256_unpackhi_ps(r[2], r[3]);
    const __m256 t4 = _mm256_unpacklo_ps(r[4], r[5]), t5 = _mm256_unpackhi_ps(r[4], r[5]);
    const __m256 t6 = _mm256_unpacklo_ps(r[6], r[7]), t7 = _mm256_unpackhi_ps(r[6], r[7]);
    const __m256 u0 = _mm256_shuffle_ps(t0, t2, 0x44), u1 = _mm256_shuffle_ps(t0, t2, 0xee);
    const __m256 u2 = _mm256_shuffle_ps(t1, t3, 0x44), u3 = _mm256_shuffle_ps(t1, t3, 0xee);
    const __m256 u4 = _mm256_shuffle_ps(t4, t6, 0x44), u5 = _mm256_shuffle_ps(t4, t6, 0xee);
    const __m256 u6 = _mm256_shuffle_ps(t5, t7, 0x44), u7 = _mm256_shuffle_ps(t5, t7, 0xee);
    r[0] = _mm256_permute2f128_ps(u0, u4, 0x20);
    r[1] = _mm256_permute2f128_ps(u1, u5, 0x20);
    r[2] = _mm256_permute2f128_ps(u2, u6, 0x20);
    r[3] = _mm256_permute2f128_ps(u3, u7, 0x20);
    r[4] = _mm256_permute2f128_ps(u0, u4, 0x31);
    r[5] = _mm256_permute2f128_ps(u1, u5, 0x31);
    r[6] = _mm256_permute2f128_ps(u2, u6, 0x31);
    r[7] = _mm256_permute2f128_ps(u3, u7, 0x31);
}

// a + b and a x b with a as the first source: where both operands are NaNs
// the result carries a's payload. The callers pass the operands in the order
// the release build's plain loops leave them in (the input before the scale,
// the product before the running sum, the even sum before the odd one), so
// that NaN payloads come out as there; the compiler would be free to swap
// the operands of the intrinsics.
__attribute__((target("avx"))) inline __m256 add_in_order(__m256 a, __m256 b) {
    __m256 r;
    asm("vaddps %2, %1, %0" : "=x"(r) : "x"(a), "x"(b));
    return r;
}
__attribute__((target("avx"))) inline __m256 mul_in_order(__m256 a, __m256 b) {
    __m256 r;
    asm("vmulps %2, %1, %0" : "=x"(r) : "x"(a), "x"(b));
    return r;
}

// Tap k of eight windows.
__attribute__((target("avx"))) inline __m256 column_tap8(const float *const *win, int64_t k) {
    return _mm256_setr_ps(win[0][k], win[1][k], win[2][k], win[3][k], win[4][k], win[5][k],
                          win[6][k], win[7][k]);
}

// Average of eight windows: even- and odd-position sums of x x scale from
// -0, then the two sums added.
__attribute__((target("avx"))) inline __m256 avg8(const float *const *win, int64_t taps,
                                                  __m256 w) {
    __m256 even = _mm256_set1_ps(-0.0f), odd = even;
    int64_t k = 0;
    for (; k + 8 <= taps; k += 8) {
        __m256 r[8];
        for (int j = 0; j < 8; j++) r[j] = _mm256_loadu_ps(win[j] + k);
        transpose8(r);
        for (int j = 0; j < 8; j += 2) {
            even = add_in_order(mul_in_order(r[j], w), even);
            odd = add_in_order(mul_in_order(r[j + 1], w), odd);
        }
    }
    for (; k < taps; k++) {
        const __m256 p = mul_in_order(column_tap8(win, k), w);
        if (k & 1)
            odd = add_in_order(p, odd);
        else
            even = add_in_order(p, even);
    }
    return add_in_order(even, odd);
}

// m > x ? m : x on the bits, as max_run takes it (a NaN on either side gives
// x, a denormal x compared as zero and kept as its bits).
__attribute__((target("avx"))) inline __m256 max_keep_bits(__m256 m, __m256 x) {
    __m256 keep = _mm256_cmp_ps(m, x, _CMP_GT_OQ);
    asm("" : "+x"(keep));  // as opaque_mask: no maximum instruction
    return _mm256_blendv_ps(x, m, keep);
}

// Max of eight windows: from the most negative finite value, m > x ? m : x
// per tap on the bits, a NaN tap included.
__attribute__((target("avx"))) inline __m256 max8(const float *const *win, int64_t taps) {
    __m256 m = _mm256_set1_ps(-3.4028235e38f);
    int64_t k = 0;
    for (; k + 8 <= taps; k += 8) {
        __m256 r[8];
        for (int j = 0; j < 8; j++) r[j] = _mm256_loadu_ps(win[j] + k);
        transpose8(r);
        for (int j = 0; j < 8; j++) m = max_keep_bits(m, r[j]);
    }
    for (; k < taps; k++) m = max_keep_bits(m, column_tap8(win, k));
    return m;
}

// The maximum of one window of at least eight taps read along the window,
// eight taps at a time (tap k in column k mod 8), the columns then taken
// together: an order other than the window's, which gives the window
// order's bits whenever no tap is a NaN and the maximum is neither a zero
// nor a denormal, since then every tap that compares equal to it (and the
// start value, when it is that) has its very bits. False, nothing stored,
// otherwise: the window is then taken in order.
__attribute__((target("avx"))) inline bool max_window_by_columns(const float *win, int64_t taps,
                                                                float *out) {
    const __m256 start = _mm256_set1_ps(-3.4028235e38f);
    __m256 m0 = start, m1 = start, nan = _mm256_setzero_ps();
    int64_t k = 0;
    for (; k + 16 <= taps; k += 16) {
        const __m256 x0 = _mm256_loadu_ps(win + k), x1 = _mm256_loadu_ps(win + k + 8);
        nan = _mm256_or_ps(nan, _mm256_cmp_ps(x0, x1, _CMP_UNORD_Q));
        m0 = _mm256_max_ps(m0, x0);
        m1 = _mm256_max_ps(m1, x1);
    }
    if (k + 8 <= taps) {
        const __m256 x = _mm256_loadu_ps(win + k);
        nan = _mm256_or_ps(nan, _mm256_cmp_ps(x, x, _CMP_UNORD_Q));
        m0 = _mm256_max_ps(m0, x);
        k += 8;
    }
    if (k < taps) {
        // The last taps with the window's last eight: taps read twice leave
        // a maximum as it is.
        const __m256 x = _mm256_loadu_ps(win + taps - 8);
        nan = _mm256_or_ps(nan, _mm256_cmp_ps(x, x, _CMP_UNORD_Q));
        m1 = _mm256_max_ps(m1, x);
    }
    m0 = _mm256_max_ps(m0, m1);
    __m128 h = _mm_max_ps(_mm256_castps256_ps128(m0), _mm256_extractf128_ps(m0, 1));
    h = _mm_max_ps(h, _mm_movehl_ps(h, h));
    h = _mm_max_ss(h, _mm_shuffle_ps(h, h, 1));
    const uint32_t bits = (uint32_t)_mm_cvtsi128_si32(_mm_castps_si128(h));
    if (_mm256_movemask_ps(nan) != 0 || (bits & 0x7f800000u) == 0) return false;
    memcpy(out, &bits, 4);
    return true;
}

// The maximum of one window of eight taps or more: along the window where
// max_window_by_columns gives its bits, else as a group of eight copies of
// itself.
[[gnu::always_inline]] __attribute__((target("avx"))) inline void max_one_window(
    const float *window, int64_t taps, float *out) {
    if (max_window_by_columns(window, taps, out)) return;
    const float *group[8];
    for (int j = 0; j < 8; j++) group[j] = window;
    _mm_store_ss(out, _mm256_castps256_ps128(max8(group, taps)));
}

// Every output of the column, eight at a time; a last group of fewer
// repeats its last window in the spare lanes and stores only its own.
// Maxima of windows of eight taps or more are taken one window at a time
// (max_one_window).
__attribute__((target("avx"))) void column_avx(const float *const *windows, int64_t count,
                                               int64_t taps, bool average, float scale,
                                               float *out) {
    const __m256 w = _mm256_set1_ps(scale);
    if (!average && taps >= 8) {
        for (int64_t o = 0; o < count; o++) max_one_window(windows[o], taps, out + o);
        return;
    }
    for (int64_t o = 0; o < count; o += 8) {
        const float *group[8];
        const int64_t n = count - o < 8 ? count - o : 8;
        for (int64_t j = 0; j < 8; j++) group[j] = windows[o + (j < n ? j : n - 1)];
        const __m256 r = average ? avg8(group, taps, w) : max8(group, taps);
        if (n == 8) {
            _mm256_storeu_ps(out + o, r);
        } else {
            float lanes[8];
            _mm256_storeu_ps(lanes, r);
            memcpy(out + o, lanes, (size_t)n * 4);
        }
    }
}

// column_avx of count windows lying a fixed step apart (window o at
// in + o x in_step, its result to out + o x out_step): the same groups and
// single windows, the results stored one by one (averages of one tap, one
// after another, loaded and stored eight at a time).
__attribute__((target("avx"))) void column_avx_strided(const float *in, int64_t in_step,
                                                       float *out, int64_t out_step,
                                                       int64_t count, int64_t taps, bool average,
                                                       float scale) {
    const __m256 w = _mm256_set1_ps(scale);
    if (!average && taps >= 8) {
        for (int64_t o = 0; o < count; o++)
            max_one_window(in + o * in_step, taps, out + o * out_step);
        return;
    }
    int64_t o = 0;
    if (average && taps == 1 && in_step == 1 && out_step == 1) {
        // Averages of one tap one after another (each input a window of
        // its own), eight at a time: avg8's steps for one tap, the product
        // added to the even sum's -0, then the odd sum's -0 added.
        const __m256 zero = _mm256_set1_ps(-0.0f);
        for (; o + 8 <= count; o += 8) {
            const __m256 p = mul_in_order(_mm256_loadu_ps(in + o), w);
            _mm256_storeu_ps(out + o, add_in_order(add_in_order(p, zero), zero));
        }
    }
    for (; o < count; o += 8) {
        const int64_t n = count - o < 8 ? count - o : 8;
        const float *group[8];
        for (int64_t j = 0; j < 8; j++) group[j] = in + (o + (j < n ? j : n - 1)) * in_step;
        float lanes[8];
        _mm256_storeu_ps(lanes, average ? avg8(group, taps, w) : max8(group, taps));
        for (int64_t j = 0; j < n; j++) out[(o + j) * out_step] = lanes[j];
    }
}

// Eight outputs of a row of a plane whose taps step by one element along
// the row: the taps' runs of eight loaded whole or, for a last group of
// fewer, through a copy (the spare lanes computed and dropped).
__attribute__((target("avx"))) inline __m256 plane_tap8(const float *p, int64_t n) {
    if (n == 8) return _mm256_loadu_ps(p);
    float lanes[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    memcpy(lanes, p, (size_t)n * 4);
    return _mm256_loadu_ps(lanes);
}

// Every output of a unit-stride plane, eight at a time, with the running
// values in registers: the same taps in the same order, each operation
// rounded as in the plain loops, and the maximum as max_run's groups of four
// take it. A group of outputs with a NaN is redone by the plain loops, whose
// operand order decides which NaN passes on. Taken for rows of a multiple of
// four outputs, which the plain loops compute in groups of four throughout,
// as they do a group redone here.
template <typename Src>
void pool_float(const Src &src, void *result, DataUnion scale, int input_prec, int average);

// G whole groups of eight outputs of a row (base: the first tap of the first
// group, o: its first result) at once: each output's running values as in
// the one-group form, the groups' chains side by side so that the processor
// overlaps them.
template <bool kAvg, int G>
__attribute__((target("avx"))) inline void plane_groups_avx(const pd_plane &s, __m256 w,
                                                            DataUnion scale, const float *base,
                                                            float *o) {
    __m256 even[G], odd[G], m[G];
    for (int g = 0; g < G; g++) {
        even[g] = odd[g] = _mm256_set1_ps(-0.0f);
        m[g] = _mm256_set1_ps(-3.4028235e38f);
    }
    int64_t k = 0;
    for (int64_t ky = 0; ky < s.kh; ky++) {
        const float *row = base + ky * s.tap_row;
        for (int64_t kx = 0; kx < s.kw; kx++, k++) {
            const float *tap = row + kx * s.tap_col;
            for (int g = 0; g < G; g++) {
                const __m256 x = _mm256_loadu_ps(tap + 8 * g);
                if constexpr (!kAvg) {
                    m[g] = max_keep_bits(m[g], x);
                } else if (k & 1) {
                    odd[g] = add_in_order(mul_in_order(x, w), odd[g]);
                } else {
                    even[g] = add_in_order(mul_in_order(x, w), even[g]);
                }
            }
        }
    }
    for (int g = 0; g < G; g++) {
        const __m256 r = kAvg ? add_in_order(even[g], odd[g]) : m[g];
        if (_mm256_movemask_ps(_mm256_cmp_ps(r, r, _CMP_UNORD_Q))) {
            // Which NaN passes on is the plain loops' (their compiler's)
            // choice: a group with a NaN is theirs.
            const pd_plane group{base + 8 * g, 1, 8, s.row_step, 1, s.kh, s.kw, s.tap_row,
                                 s.tap_col};
            pool_float(group, o + 8 * g, scale, FP32, kAvg ? 1 : 0);
            continue;
        }
        _mm256_storeu_ps(o + 8 * g, r);
    }
}

// The whole groups of eight outputs of every row, up to four groups at once.
template <bool kAvg>
__attribute__((target("avx"))) void plane_rows_avx(const pd_plane &s, __m256 w, DataUnion scale,
                                                   float *out) {
    const float *data = (const float *)s.data;
    const int64_t whole = s.ow / 8 * 8;
    for (int64_t y = 0; y < s.rows; y++) {
        const float *base = data + y * s.row_step;
        float *o = out + y * s.ow;
        int64_t x0 = 0;
        for (; x0 + 32 <= whole; x0 += 32) plane_groups_avx<kAvg, 4>(s, w, scale, base + x0, o + x0);
        switch ((whole - x0) / 8) {
        case 3: plane_groups_avx<kAvg, 3>(s, w, scale, base + x0, o + x0); break;
        case 2: plane_groups_avx<kAvg, 2>(s, w, scale, base + x0, o + x0); break;
        case 1: plane_groups_avx<kAvg, 1>(s, w, scale, base + x0, o + x0); break;
        default: break;
        }
    }
}

__attribute__((target("avx"))) void plane_avx(const pd_plane &s, bool average, DataUnion scale,
                                              float *out) {
    const float *data = (const float *)s.data;
    const __m256 w = _mm256_set1_ps(scale.f);
    if (average)
        plane_rows_avx<true>(s, w, scale, out);
    else
        plane_rows_avx<false>(s, w, scale, out);
    // The last group of fewer than eight outputs of each row.
    const int64_t x0 = s.ow / 8 * 8, n = s.ow - x0;
    if (n == 0) return;
    for (int64_t y = 0; y < s.rows; y++) {
        const float *base = data + y * s.row_step + x0;
        __m256 even = _mm256_set1_ps(-0.0f), odd = even;
        __m256 m = _mm256_set1_ps(-3.4028235e38f);
        int64_t k = 0;
        for (int64_t ky = 0; ky < s.kh; ky++) {
            const float *row = base + ky * s.tap_row;
            for (int64_t kx = 0; kx < s.kw; kx++, k++) {
                const __m256 x = plane_tap8(row + kx * s.tap_col, n);
                if (!average) {
                    m = max_keep_bits(m, x);
                    continue;
                }
                const __m256 p = mul_in_order(x, w);
                if (k & 1)
                    odd = add_in_order(p, odd);
                else
                    even = add_in_order(p, even);
            }
        }
        const __m256 r = average ? add_in_order(even, odd) : m;
        float *o = out + y * s.ow + x0;
        const int lanes_used = (1 << n) - 1;
        if (_mm256_movemask_ps(_mm256_cmp_ps(r, r, _CMP_UNORD_Q)) & lanes_used) {
            // Which NaN passes on is the plain loops' (their compiler's)
            // choice: a group with a NaN is theirs.
            const pd_plane group{base, 1, n, s.row_step, 1, s.kh, s.kw, s.tap_row, s.tap_col};
            pool_float(group, o, scale, FP32, average ? 1 : 0);
            continue;
        }
        float lanes[8];
        _mm256_storeu_ps(lanes, r);
        memcpy(o, lanes, (size_t)n * 4);
    }
}

template <typename Src>
void pool_float(const Src &src, void *result, DataUnion scale, int input_prec, int average) {
    switch (input_prec) {
    case FP32:
        if (average) {
            avg_fp32_op op{scale.f, (float *)result, {}, {}};
            drive<float>(op, src);
        } else {
            max_fp32_op op{(float *)result, {}};
            drive<float>(op, src);
        }
        return;
    case FP16:
    case BFP16:
        if (average) {
            if (input_prec == FP16) {
                avg_16_op<fp16_ops> op{scale.u16, (uint16_t *)result, {}, {}};
                drive<uint16_t>(op, src);
            } else {
                avg_16_op<bf16_ops> op{scale.u16, (uint16_t *)result, {}, {}};
                drive<uint16_t>(op, src);
            }
        } else if (input_prec == FP16) {
            max_16_op<fp16_ops> op{(uint16_t *)result, {}};
            drive<uint16_t>(op, src);
        } else {
            max_16_op<bf16_ops> op{(uint16_t *)result, {}};
            drive<uint16_t>(op, src);
        }
        return;
    default: QK_ASSERT_AT(false, "pooling_core_float", __LINE__, "0", "none.");
    }
}

// ---------------------------------------------------------------------------
// Integer depthwise.

template <bool kSigned>
struct dw_quant_op {
    const int32_t *kernel;
    uint32_t start;
    bool relu;
    int_store out;
    uint32_t acc[kChunk];
    void begin(int64_t n) { memset(acc, 0, (size_t)n * 4); }
    template <bool kUnit>
    void tap(int64_t k, const int8_t *s, int64_t st, int64_t n) {
        imadd_run<kUnit, kSigned>(acc, s, st, n, (uint32_t)kernel[k]);
    }
    void end(int64_t n, int64_t p) {
        for (int64_t q = 0; q < n; q++) acc[q] += start;
        if (relu)
            for (int64_t q = 0; q < n; q++) acc[q] = (int32_t)acc[q] < 0 ? 0 : acc[q];
        out.put(acc, n, p, true);
    }
};

template <typename Src>
void dw_quant(const Src &src, const int32_t *kernel, void *result, int bias_en, int32_t bias,
              int rshift, int round_mode, int result_prec, int input_sign, int weight_sign,
              int bias_sign, int relu, int keep_int16) {
    QK_ASSERT_AT(is_int_result(result_prec), "depthwise_core_quant", 376, "0", "none.");
    // Signed arithmetic S: the sum is extended by S for the shift and clamped
    // as signed only with S and no relu; relu clears negatives under S.
    const bool s = input_sign || weight_sign || (bias_sign && bias_en);
    const uint32_t start = bias_en ? (uint32_t)bias : 0;
    const int_store out{result, result_prec, rshift, round_mode, s, s && !relu, keep_int16 != 0};
    if (input_sign) {
        dw_quant_op<true> op{kernel, start, relu && s, out, {}};
        drive<int8_t>(op, src);
    } else {
        dw_quant_op<false> op{kernel, start, relu && s, out, {}};
        drive<int8_t>(op, src);
    }
}

// ---------------------------------------------------------------------------
// Float depthwise: A from the bias (or 0), B from 0; tap k goes to B when its
// parity matches the bias flag's (the first to B with a bias, to A without);
// the result is B + A.

struct dw_fp32_op {
    const float *kernel;
    bool bias_en;
    float bias;
    float *out;
    float a[kChunk], b[kChunk];
    void begin(int64_t n) {
        for (int64_t q = 0; q < n; q++) {
            a[q] = bias;
            b[q] = 0.0f;
        }
    }
    template <bool kUnit>
    void tap(int64_t k, const float *s, int64_t st, int64_t n) {
        madd_run<kUnit>(((k & 1) == 0) == bias_en ? b : a, s, st, n, kernel[k]);
    }
    void end(int64_t n, int64_t p) {
        for (int64_t q = 0; q < n; q++) out[p + q] = b[q] + a[q];
    }
};

// The fp16 multiply-add of a unit-stride run on F16C: every step rounds to
// fp16 as fp16_ops does (the fp32 product and sum, each rounded to nearest
// even), a NaN result becomes 0x7fff. Returns how many leading elements it
// did (whole groups of eight).
__attribute__((target("avx,f16c"))) int64_t f16_madd_unit_f16c(uint16_t *acc,
                                                               const uint16_t *src, int64_t n,
                                                               uint16_t w) {
    const __m256 wv = f16c_splat(w);
    int64_t q = 0;
    for (; q + 8 <= n; q += 8) {
        const __m256 x = f16c_load(src + q);
        const __m128i prod = f16c_round_or_nan(_mm256_mul_ps(x, wv));
        const __m256 a = f16c_load(acc + q);
        const __m128i sum = f16c_round_or_nan(_mm256_add_ps(a, _mm256_cvtph_ps(prod)));
        _mm_storeu_si128((__m128i *)(acc + q), sum);
    }
    return q;
}

template <typename Ops>
struct dw_16_op {
    const uint16_t *kernel;
    bool bias_en;
    uint16_t bias;
    uint16_t *out;
    uint16_t a[kChunk], b[kChunk];
    void begin(int64_t n) {
        for (int64_t q = 0; q < n; q++) {
            a[q] = bias;
            b[q] = 0;
        }
    }
    template <bool kUnit>
    void tap(int64_t k, const uint16_t *s, int64_t st, int64_t n) {
        uint16_t *acc = ((k & 1) == 0) == bias_en ? b : a;
        const uint16_t w = kernel[k];
        int64_t q = 0;
        if constexpr (kUnit && std::is_same_v<Ops, fp16_ops>) {
            if (cpu_has_f16c()) q = f16_madd_unit_f16c(acc, s, n, w);
        }
        for (; q < n; q++) acc[q] = Ops::add(acc[q], Ops::mul(at<kUnit>(s, st, q), w));
    }
    void end(int64_t n, int64_t p) {
        for (int64_t q = 0; q < n; q++) out[p + q] = Ops::add(b[q], a[q]);
    }
};

template <typename Src>
void dw_float(const Src &src, const void *kernel, void *result, int bias_en, const void *bias,
              int prec) {
    switch (prec) {
    case FP32: {
        float b = 0.0f;
        if (bias_en) memcpy(&b, bias, 4);
        dw_fp32_op op{(const float *)kernel, bias_en != 0, b, (float *)result, {}, {}};
        drive<float>(op, src);
        return;
    }
    case FP16:
    case BFP16: {
        uint16_t b = 0;
        if (bias_en) memcpy(&b, bias, 2);
        if (prec == FP16) {
            dw_16_op<fp16_ops> op{(const uint16_t *)kernel, bias_en != 0, b, (uint16_t *)result, {}, {}};
            drive<uint16_t>(op, src);
        } else {
            dw_16_op<bf16_ops> op{(const uint16_t *)kernel, bias_en != 0, b, (uint16_t *)result, {}, {}};
            drive<uint16_t>(op, src);
        }
        return;
    }
    default: QK_ASSERT_AT(false, "depthwise_core_float", 413, "0", "none.");
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// Window-major cores.

void pooling_core_quant(const int8_t *windows, void *result, DataUnion scale, int result_prec,
                        int oh, int ow, int kh, int kw, int rshift, int input_signed,
                        int factor_signed, int round_mode, int average, int keep_int16) {
    const window_src src{windows, (int64_t)oh * ow, (int64_t)kh * kw};
    pool_quant(src, result, scale, result_prec, rshift, input_signed, factor_signed, round_mode,
               average, keep_int16);
}

void pooling_core_float(const void *windows, void *result, DataUnion scale, int oh, int ow,
                        int kh, int kw, int input_prec, int average) {
    const window_src src{windows, (int64_t)oh * ow, (int64_t)kh * kw};
    pool_float(src, result, scale, input_prec, average);
}

void depthwise_core_quant(const int8_t *windows, const int32_t *kernel, void *result, int bias_en,
                          int32_t bias, int oh, int ow, int kh, int kw, int rshift,
                          int round_mode, int result_prec, int input_sign, int weight_sign,
                          int bias_sign, int relu, int keep_int16) {
    const window_src src{windows, (int64_t)oh * ow, (int64_t)kh * kw};
    dw_quant(src, kernel, result, bias_en, bias, rshift, round_mode, result_prec, input_sign,
             weight_sign, bias_sign, relu, keep_int16);
}

void depthwise_core_float(const void *windows, const void *kernel, void *result, int bias_en,
                          const void *bias, int oh, int ow, int kh, int kw, int prec) {
    const window_src src{windows, (int64_t)oh * ow, (int64_t)kh * kw};
    dw_float(src, kernel, result, bias_en, bias, prec);
}

// ---------------------------------------------------------------------------
// Column forms.

namespace {

// The plain path: one output at a time, tap by tap on unit-stride runs, as
// the plane driver reduces a row of one output. One reducer for all of them.
template <typename E, typename Op>
void column_plain(Op &op, E *out, const pd_column &col, int64_t first) {
    for (int64_t o = first; o < col.count; o++) {
        const E *win = (const E *)col.windows[o];
        op.out = out + o;
        op.begin(1);
        for (int64_t k = 0; k < col.taps; k++) op.template tap<true>(k, win + k, 1, 1);
        op.end(1, 0);
    }
}

}  // namespace

bool pd_column_of(const pd_window &w, pd_column_shape *shape) {
    if (!pd_window_unpadded(w) || w.output_w != 1) return false;
    // Taps in memory order without gaps: along a row at unit dilation, rows
    // of kw one after the other.
    if (w.kw > 1 && w.dilation_w != 1) return false;
    if (w.kh > 1 && (int64_t)w.dilation_h * w.input_w != (int64_t)w.kw) return false;
    shape->per_image = w.output_h;
    shape->row_step = (int64_t)w.stride_h * w.input_w;
    shape->taps = (int64_t)w.kh * w.kw;
    return true;
}

void pooling_column_float(const pd_column &col, void *result, DataUnion scale, int input_prec,
                          int average, bool vector_ok) {
    switch (input_prec) {
    case FP32: {
        if (vector_ok && cpu_has_avx()) {
            column_avx((const float *const *)col.windows, col.count, col.taps, average != 0,
                       scale.f, (float *)result);
            return;
        }
        if (average) {
            avg_fp32_op op{scale.f, nullptr, {}, {}};
            column_plain<float>(op, (float *)result, col, 0);
        } else {
            max_fp32_op op{nullptr, {}};
            column_plain<float>(op, (float *)result, col, 0);
        }
        return;
    }
    case FP16:
    case BFP16:
        if (average) {
            if (input_prec == FP16) {
                avg_16_op<fp16_ops> op{scale.u16, nullptr, {}, {}};
                column_plain<uint16_t>(op, (uint16_t *)result, col, 0);
            } else {
                avg_16_op<bf16_ops> op{scale.u16, nullptr, {}, {}};
                column_plain<uint16_t>(op, (uint16_t *)result, col, 0);
            }
        } else if (input_prec == FP16) {
            max_16_op<fp16_ops> op{nullptr, {}};
            column_plain<uint16_t>(op, (uint16_t *)result, col, 0);
        } else {
            max_16_op<bf16_ops> op{nullptr, {}};
            column_plain<uint16_t>(op, (uint16_t *)result, col, 0);
        }
        return;
    default: QK_ASSERT_AT(false, "pooling_core_float", __LINE__, "0", "none.");
    }
}

void pooling_column_float_strided(const void *in, int64_t in_step, void *out, int64_t out_step,
                                  int64_t count, int64_t taps, DataUnion scale, int input_prec,
                                  int average, bool vector_ok) {
    if (input_prec == FP32 && vector_ok && cpu_has_avx()) {
        column_avx_strided((const float *)in, in_step, (float *)out, out_step, count, taps,
                           average != 0, scale.f);
        return;
    }
    // Any other form: the windows listed a few at a time for the column
    // reducers, their results stored one by one.
    const int es = input_prec == FP32 ? 4 : 2;
    constexpr int64_t kWindows = 64;
    const void *windows[kWindows];
    uint32_t results[kWindows];
    for (int64_t o = 0; o < count; o += kWindows) {
        const int64_t m = count - o < kWindows ? count - o : kWindows;
        for (int64_t j = 0; j < m; j++)
            windows[j] = (const uint8_t *)in + (o + j) * in_step * es;
        pooling_column_float(pd_column{windows, m, taps}, results, scale, input_prec, average,
                             vector_ok);
        for (int64_t j = 0; j < m; j++)
            memcpy((uint8_t *)out + (o + j) * out_step * es, (const uint8_t *)results + j * es,
                   (size_t)es);
    }
}

// ---------------------------------------------------------------------------
// Plane forms.

void pooling_plane_quant(const pd_plane &plane, void *result, DataUnion scale, int result_prec,
                         int rshift, int input_signed, int factor_signed, int round_mode,
                         int average, int keep_int16) {
    pool_quant(plane, result, scale, result_prec, rshift, input_signed, factor_signed, round_mode,
               average, keep_int16);
}

void pooling_plane_float(const pd_plane &plane, void *result, DataUnion scale, int input_prec,
                         int average, bool vector_ok) {
    if (input_prec == FP32 && plane.stride_w == 1 && plane.ow % 4 == 0 && vector_ok &&
        cpu_has_avx()) {
        plane_avx(plane, average != 0, scale, (float *)result);
        return;
    }
    pool_float(plane, result, scale, input_prec, average);
}

void depthwise_plane_quant(const pd_plane &plane, const int32_t *kernel, void *result,
                           int bias_en, int32_t bias, int rshift, int round_mode,
                           int result_prec, int input_sign, int weight_sign, int bias_sign,
                           int relu, int keep_int16) {
    dw_quant(plane, kernel, result, bias_en, bias, rshift, round_mode, result_prec, input_sign,
             weight_sign, bias_sign, relu, keep_int16);
}

void depthwise_plane_float(const pd_plane &plane, const void *kernel, void *result, int bias_en,
                           const void *bias, int prec) {
    dw_float(plane, kernel, result, bias_en, bias, prec);
}

// ---------------------------------------------------------------------------
// Window refusals.

namespace {

int64_t inserted_size(uint32_t in, uint32_t ins) {
    return ((int64_t)in - 1) * ((int64_t)ins + 1) + 1;
}

// Every tap of one axis (coordinates first .. last of an inserted image of n
// positions) maps back inside the image under the pad mode.
bool taps_inside(uint32_t pad_mode, int64_t n, int64_t first, int64_t last) {
    if (pad_mode == PAD_REFLECT) return first >= -(n - 1) && last <= 2 * (n - 1);
    if (pad_mode == PAD_CIRCULAR) return first >= -n && last <= 2 * n - 1;
    return true;
}

uint64_t lane_bytes(uint64_t n, uint64_t c, uint64_t plane, int es) {
    const uint64_t row = (plane * (uint64_t)es + EU_BYTES - 1) / EU_BYTES * EU_BYTES;
    return n * ((c + NPU_NUM - 1) / NPU_NUM) * row;
}

}  // namespace

void check_pd_window(const char *path, const char *fn, const pd_window &w, int in_es, int out_es) {
    auto refuse = [&](bool ok, int line, const char *expr) {
        if (!ok) ::qk::fatal_assert(path, fn, line, expr, "none.");
    };
    refuse(w.stride_h > 0 && w.stride_w > 0, __LINE__, "param.stride_h > 0 && param.stride_w > 0");
    const int64_t oh = window_output_size(w.input_h, w.ins_h, w.pad_h_t, w.pad_h_b, w.kh,
                                          w.dilation_h, w.stride_h);
    const int64_t ow = window_output_size(w.input_w, w.ins_w, w.pad_w_l, w.pad_w_r, w.kw,
                                          w.dilation_w, w.stride_w);
    refuse(w.output_h == oh && w.output_w == ow, __LINE__,
           "param.output_h == output_h && param.output_w == output_w");
    const uint64_t out_plane = (uint64_t)w.output_h * w.output_w;
    if (w.input_n != 0 && w.input_c != 0 && out_plane != 0) {
        refuse(w.input_h > 0 && w.input_w > 0 && w.kh > 0 && w.kw > 0, __LINE__,
               "param.input_h > 0 && param.input_w > 0 && param.kh > 0 && param.kw > 0");
        // The first and the last window of each axis bound every tap.
        const int64_t r_first = -(int64_t)w.pad_h_t, s_first = -(int64_t)w.pad_w_l;
        const int64_t r_last = (oh - 1) * w.stride_h + r_first + ((int64_t)w.kh - 1) * w.dilation_h;
        const int64_t s_last = (ow - 1) * w.stride_w + s_first + ((int64_t)w.kw - 1) * w.dilation_w;
        refuse(taps_inside(w.pad_mode, inserted_size(w.input_h, w.ins_h), r_first, r_last),
               __LINE__, "taps_inside(param.pad_mode, ih_ins, r_first, r_last)");
        refuse(taps_inside(w.pad_mode, inserted_size(w.input_w, w.ins_w), s_first, s_last),
               __LINE__, "taps_inside(param.pad_mode, iw_ins, s_first, s_last)");
    }
    refuse(lane_bytes(w.input_n, w.input_c, (uint64_t)w.input_h * w.input_w, in_es) <= LOCAL_MEM_SIZE,
           __LINE__, "input_lane_bytes <= 0x40000");
    refuse(lane_bytes(w.input_n, w.input_c, out_plane, out_es) <= LOCAL_MEM_SIZE, __LINE__,
           "output_lane_bytes <= 0x40000");
}

pd_plane_geometry pd_plane_geometry_of(const pd_window &w) {
    constexpr int64_t kBlockElems = 1 << 16;
    pd_plane_geometry g;
    g.width = ((int64_t)w.output_w - 1) * w.stride_w + ((int64_t)w.kw - 1) * w.dilation_w + 1;
    const int64_t reach = ((int64_t)w.kh - 1) * w.dilation_h + 1;
    int64_t rows = (kBlockElems / g.width - reach) / (int64_t)w.stride_h + 1;
    if (rows < 1) rows = 1;
    if (rows > (int64_t)w.output_h) rows = w.output_h;
    g.block_rows = rows;
    g.buf_rows = (rows - 1) * w.stride_h + reach;
    return g;
}

// ---------------------------------------------------------------------------
// Operands.

void pd_gather(const local_mem *mem, void *buf, uint32_t n, uint32_t c, uint32_t h, uint32_t w,
               uint32_t addr, int mode, int prec) {
    tensor_info info;
    tensor_info_generate(n, c, h, w, addr, mode, nullptr, prec, &info);
    gather_data_from_lmem(mem, &info, buf, false);
}

void pd_scatter(local_mem *mem, const void *buf, uint32_t n, uint32_t c, uint32_t h, uint32_t w,
                uint32_t addr, int prec, uint64_t lane_mask) {
    tensor_info info;
    tensor_info_generate(n, c, h, w, addr, STRIDE_MODE_ALIGNED, nullptr, prec, &info);
    scatter_data_to_lmem(mem, &info, buf, lane_mask, true, false);
}

void *pd_pad_ins_table(const local_mem *mem, command_arrays &arrays, int slot, uint32_t channels,
                       bool is_const, uint32_t pad_ins_addr, uint32_t ins_word, int prec) {
    const int es = view_bytesize(prec);
    uint8_t *buf = (uint8_t *)arrays.get(slot, 2ull * channels, es);
    if (!is_const) {
        pd_gather(mem, buf, 1, channels, 1, 2, pad_ins_addr, STRIDE_MODE_COMPACT, prec);
        return buf;
    }
    for (uint32_t c = 0; c < channels; c++) {
        memcpy(buf + 2ull * c * es, &pad_ins_addr, (size_t)es);
        memcpy(buf + (2ull * c + 1) * es, &ins_word, (size_t)es);
    }
    return buf;
}

}  // namespace qk::model
