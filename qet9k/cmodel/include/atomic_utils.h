#ifndef ATOMIC_UTILS_H
#define ATOMIC_UTILS_H

// Number formats and rounding conversions of the instruction models: the
// integer rounding shift, rounding a float to an integral value in its own
// format, narrowing fp32 to fp16 and bf16, float/integer conversions with
// saturation, leading-bit counts, the reciprocal-square-root seed and the
// division of the arithmetic model. Plain functions of their arguments.
//
// These live in the models' namespace: the kernel interface exports helpers
// of the same names whose signatures and rounding of modes 5 and 6 differ.
//
// Modes are ROUND_MODE codes. "Signed rule": the rounding of RightShiftRound
// on the signed value. "Magnitude rule": the magnitude is rounded, modes 5
// and 6 acting as ties away from zero and ties towards zero.

#include <stdint.h>
#include <string.h>

#include "base_def.h"
#include "model_host_arrays.h"

namespace qk::model {

// Whether the host runs AVX, AVX2, or the AVX-512 byte dot product (VNNI),
// each asked once: the models' vector forms that need one choose it at run
// time.
bool cpu_has_avx();
bool cpu_has_avx2();
bool cpu_has_vnni();

// Element width of a precision code as the local-memory views gather and
// scatter it (and as every host array of the models is sized): 1 byte for
// INT8, 2 for FP16, INT16 and BFP16, 4 for every other code (the 4-bit code 6
// and the unused code 7 included).
inline constexpr int view_bytesize(int prec) {
    return prec == INT8 ? 1 : (prec == FP16 || prec == INT16 || prec == BFP16) ? 2 : 4;
}

// x / 2^n rounded by mode (signed 64-bit; n = 0 returns x, n above 63 counts
// as 63). Any mode outside 0..6 floors.
int64_t RightShiftRound(int64_t x, int n, int mode);

// RightShiftRound with the mode fixed at compile time (kMode 7: any mode
// outside 0..6), for element loops.
template <int kMode>
inline int64_t right_shift_round_t(int64_t x, int n) {
    if (n <= 0) return x;
    if (n > 63) n = 63;
    const int64_t q = x >> n;
    const uint64_t r = (uint64_t)x & ((1ull << n) - 1);
    const uint64_t h = 1ull << (n - 1);
    if constexpr (kMode == 0) return q + (r > h ? 1 : r == h ? (q & 1) : 0);
    else if constexpr (kMode == 1) return q + (x >= 0 ? r >= h : r > h);
    else if constexpr (kMode == 2) return q + (x < 0 && r != 0);
    else if constexpr (kMode == 4) return q + (r != 0);
    else if constexpr (kMode == 5) return q + (r >= h);
    else if constexpr (kMode == 6) return q + (r > h);
    else return q;
}

// The same rounding for a non-negative (unsigned 64-bit) value: modes 0, 1,
// 4, 5, 6 as for a positive value, 2 and 3 truncate.
uint64_t UnsignedRightShiftRound(uint64_t x, int n, int mode);

fp32 fp32_to_fp32(fp32 v, int mode);
fp16 fp16_to_fp16(fp16 v, int mode);
bf16 bf16_to_bf16(bf16 v, int mode);
fp16 fp32_to_fp16_all(fp32 v, int mode);
bf16 fp32_to_bf16_all(fp32 v, int mode);
bf16 fp32_to_bf16_denorm(fp32 v, int mode);
uint32_t fp16_to_fp32(uint16_t bits);

int32_t fp32_to_int(fp32 v, int mode);
uint32_t fp32_to_u32(fp32 v, int mode);
int32_t fp16_to_int(fp16 v, int mode);
uint32_t fp16_to_u32(fp16 v, int mode);
int32_t bf16_to_int(bf16 v, int mode);
uint32_t bf16_to_u32(bf16 v, int mode);

fp32 int32_to_fp32(int64_t v, int mode);
fp16 int32_to_fp16(int64_t v, int mode);
bf16 int32_to_bf16(int64_t v, int mode);
fp32 int16_to_fp32(int64_t v);
fp32 int8_to_fp32(int64_t v);
fp16 int8_to_fp16(int64_t v);
bf16 int8_to_bf16(int64_t v);
fp16 int16_to_fp16(int64_t v, int mode);
bf16 int16_to_bf16(int64_t v, int mode);

fp16 refine_fp16(fp16 v, int mode);

// Leading one bits of v in 16 bits (INT16), 32 bits (INT32) or 8 bits (every
// other code).
int get_first_zero(int64_t v, int prec);

// Newton-Raphson approximation of 1/sqrt(x) from the 0x5f3759df seed.
fp32 microp_nr(fp32 x, int iter);
// a / b as (y * y) * a' with y = microp_nr(|b|), a' = |a| with the sign of a xor b.
float div_function(float a, float b, int iter);

// ---------------------------------------------------------------------------
// Inline forms used by the element loops of the arithmetic cores.

inline uint32_t f32_bits(float f) {
    uint32_t u;
    memcpy(&u, &f, 4);
    return u;
}
inline float bits_f32(uint32_t u) {
    float f;
    memcpy(&f, &u, 4);
    return f;
}

// fp32_to_fp32 on the bits with the mode fixed at compile time (kMode 7: any
// mode outside 0..6), for element loops: the value rounded to an integral
// FP32 value, exponent 150 and above (integral, infinities, NaNs) and zeros
// and subnormals (a zero of the sign) as the instruction gives them.
template <int kMode>
inline uint32_t fp32_round_integral_t(uint32_t bits) {
    const uint32_t e = (bits >> 23) & 0xff;
    const uint32_t sign = bits & 0x80000000u;
    if (e >= 150) return bits;
    if (e == 0) return sign;
    int64_t m = (bits & 0x7fffff) | 0x800000;
    if (sign) m = -m;
    const int64_t q = right_shift_round_t<kMode>(m, (int)(150 - e));
    return f32_bits((float)q) | sign;
}
// fp32_to_int and fp32_to_u32 on the bits with a supported mode (0 ... 4)
// fixed at compile time, for element loops: the same saturation (NaN to the
// signed minimum or to 0) and the same rounding of every finite value by the
// integer significand. Denormals count as zeros when daz is set, as the
// conversion to double reads them with the processor's denormals-are-zero
// flag (the engine threads run with it), else by their value.
template <int kMode>
inline int32_t fp32_to_int_t(uint32_t bits, bool daz) {
    static_assert(kMode >= 0 && kMode <= 4, "fp32_to_int rounds in modes 0 to 4");
    const uint32_t e = (bits >> 23) & 0xff;
    const bool neg = (bits >> 31) != 0;
    if (e >= 158) {  // 2^31 and above, infinities, NaNs
        if (e == 0xff && (bits & 0x7fffff)) return (int32_t)0x80000000u;
        return neg ? (int32_t)0x80000000u : 0x7fffffff;
    }
    if (e == 0 && daz) return 0;
    int64_t m = (bits & 0x7fffff) | (e ? 0x800000 : 0);
    if (neg) m = -m;
    if (e >= 150) return (int32_t)(m * (1 << (e - 150)));
    return (int32_t)right_shift_round_t<kMode>(m, (int)(150 - (e ? e : 1)));
}
template <int kMode>
inline uint32_t fp32_to_u32_t(uint32_t bits, bool daz) {
    static_assert(kMode >= 0 && kMode <= 4, "fp32_to_u32 rounds in modes 0 to 4");
    const uint32_t e = (bits >> 23) & 0xff;
    if (bits & 0x80000000u) {  // below 0 (a negative zero converts to 0 as well)
        return 0;
    }
    if (e >= 159) return (e == 0xff && (bits & 0x7fffff)) ? 0 : 0xffffffffu;
    if (e == 0 && daz) return 0;
    const int64_t m = (bits & 0x7fffff) | (e ? 0x800000 : 0);
    if (e >= 150) return (uint32_t)(m << (e - 150));
    return (uint32_t)right_shift_round_t<kMode>(m, (int)(150 - (e ? e : 1)));
}
inline uint64_t f64_bits(double d) {
    uint64_t u;
    memcpy(&u, &d, 8);
    return u;
}

// Exact fp16 to fp32 widening; every NaN becomes 0xffc00000.
inline uint32_t f16_widen(uint16_t h) {
    const uint32_t sign = (uint32_t)(h & 0x8000) << 16;
    const uint32_t e = (h >> 10) & 0x1f, m = h & 0x3ff;
    if (__builtin_expect(e == 0x1f, 0)) return m ? 0xffc00000u : sign | 0x7f800000u;
    if (__builtin_expect(e == 0, 0)) {
        if (m == 0) return sign;
        // Subnormal: m x 2^-24, normalised.
        const int top = 31 - __builtin_clz(m);  // 0..9
        return sign | (uint32_t)(top + 103) << 23 | ((m << (23 - top)) & 0x7fffff);
    }
    return sign | (e + 112) << 23 | m << 13;
}

// f16_widen over n values, into floats (runs of normal values in vector
// registers).
void f16_widen_array(const uint16_t *src, float *dst, int64_t n);

// fp32 to fp16 with round to nearest even, subnormals kept, overflow to
// infinity and every NaN as 0x7fff (the same bits as fp32_to_fp16_all in
// mode 0).
inline uint16_t f16_narrow_rne(uint32_t x) {
    const uint32_t sign = (x >> 16) & 0x8000;
    const uint32_t a = x & 0x7fffffff;
    if (__builtin_expect(a >= 0x477ff000, 0)) {  // 65520 and above, infinities, NaNs
        if (a > 0x7f800000) return 0x7fff;
        return (uint16_t)(sign | 0x7c00);
    }
    if (__builtin_expect(a < 0x38800000, 0)) {  // below 2^-14: subnormal or zero
        const uint32_t e = a >> 23;
        if (e < 102) return (uint16_t)sign;       // below 2^-25 (and fp32 denormals)
        const uint32_t m = (a & 0x7fffff) | 0x800000;
        const uint32_t s = 126 - e;               // 14..24
        uint32_t q = m >> s;
        const uint32_t r = m & ((1u << s) - 1), h = 1u << (s - 1);
        q += (r > h) | ((r == h) & q);
        return (uint16_t)(sign | q);
    }
    return (uint16_t)(sign | ((a - 0x38000000 + 0xfff + ((a >> 13) & 1)) >> 13));
}

// The bf16 result rule of the arithmetic model: NaN 0x7fff, infinities kept,
// normal values rounded to nearest even; a result with biased exponent 0 is a
// zero of its sign, unless the exact result (exact(), in double) lies in
// [2^-127 x (2 - 2^-8), 2^-126), which gives the smallest normal of its sign.
template <typename Exact>
inline uint16_t bf16_narrow_rule(uint32_t x, Exact exact) {
    const uint32_t e = (x >> 23) & 0xff;
    if (__builtin_expect(e == 0xff, 0)) return (x & 0x7fffff) ? 0x7fff : (uint16_t)(x >> 16);
    if (__builtin_expect(e == 0, 0)) {
        const uint64_t d = f64_bits(exact());
        if (((d >> 52) & 0x7ff) == 896 && ((d >> 44) & 0xff) == 0xff)
            return (uint16_t)((d >> 48) & 0x8000) | 0x0080;
        return (uint16_t)((x >> 16) & 0x8000);
    }
    return (uint16_t)((x + 0x7fff + ((x >> 16) & 1)) >> 16);
}

}  // namespace qk::model

// ===========================================================================
// Window unfolding and the convolution cores (the convolution model; the
// depthwise, pooling and matrix models reuse them).

#include "conv_fields.h"

namespace qk::model {

// ---------------------------------------------------------------------------
// Window unfolding.
//
// img2col turns one batch item of a channel-major image (input_c x input_h x
// input_w elements) into the matrix of its windows: for every output position
// (y, x) in raster order, the value under every kernel tap (channel j, kernel
// row ky, kernel column kx), after inserting ins_h / ins_w rows / columns
// between input elements, padding by pad_mode and applying dilation (full,
// 1 = none) and stride. Destination element (((y * ow + x) * input_c + j) *
// kh + ky) * kw + kx. pad_ins holds two elements per channel: the pad value,
// then the insert value. Every destination element is a copy of a source
// element or of its channel's pad or insert value.
//
// A tap inside the inserted image (Hins = (input_h - 1) * (ins_h + 1) + 1
// rows, Wins likewise) reads the insert value on an inserted row or column,
// else its source element. A tap outside it: constant mode reads the pad
// value; reflect, replicate and circular map each coordinate back into the
// inserted image and read as above, so a padded tap can read the insert
// value. A pad mode outside 0..3 that meets a padded tap is fatal; so is a
// reflected or wrapped coordinate that still falls outside the image (a pad
// or window reaching further than the image is wide), so that no tap ever
// reads outside the source.

// Output size of one direction of a window: (ext - 1 - dilation x (k - 1)) /
// stride + 1 with ext = (in - 1) x (ins + 1) + pad_first + pad_last + 1,
// truncating like the hardware. stride must be positive.
inline int64_t window_output_size(int64_t in, int64_t ins, int64_t pad_first, int64_t pad_last,
                                  int64_t k, int64_t dilation, int64_t stride) {
    const int64_t ext = (in - 1) * (ins + 1) + pad_first + pad_last + 1;
    return (ext - 1 - dilation * (k - 1)) / stride + 1;
}

namespace img2col_detail {

inline constexpr int64_t kInsert = -1;  // an inserted row or column
inline constexpr int64_t kPad = -2;     // a constant-mode pad

[[noreturn]] inline void refuse(int line, const char *expr) {
    constexpr const char *QK_SRC_PATH = "qet9k/cmodel/include/atomic_utils";
    QK_ASSERT_AT(false, "img2col", line, expr, "none.");
    __builtin_unreachable();
}

// A coordinate r outside the inserted image of size n, mapped by the pad mode.
[[gnu::noinline]] inline int64_t map_padded(int64_t r, int64_t n, int pad_mode) {
    switch (pad_mode) {
    case PAD_CONSTANT: return kPad;
    case PAD_REFLECT: {
        const int64_t a = r < 0 ? -r : r;
        r = a < n ? a : 2 * (n - 1) - a;
        break;
    }
    case PAD_REPLICATE: r = r < 0 ? 0 : n - 1; break;
    case PAD_CIRCULAR:
        if (r < 0) r += n;
        if (r >= n) r -= n;
        break;
    default: refuse(235, "0");
    }
    if (r < 0 || r >= n) refuse(__LINE__, "r >= 0 && r < n");
    return r;
}

// Source index of coordinate r of an axis with n inserted-image positions
// and ins inserted between elements; kInsert or kPad otherwise.
inline int64_t map_coord(int64_t r, int64_t n, int ins, int pad_mode) {
    if (r < 0 || r >= n) r = map_padded(r, n, pad_mode);
    if (r < 0 || ins == 0) return r;
    const int64_t step = (int64_t)ins + 1;
    return r % step ? kInsert : r / step;
}

}  // namespace img2col_detail

// The unfolding of output positions p_begin .. p_end - 1 only, into a
// destination of any layout: tap k (channel-major, then kernel row and
// column) of position p goes to dst[(p - p_begin) * p_step + k * k_step].
// img2col is this with all positions, p_step = input_c x kh x kw, k_step = 1;
// the convolution model unfolds blocks of positions transposed (p_step 1).
template <typename T>
void img2col_block(const T *src, int input_c, int input_h, int input_w, int pad_h_t, int pad_h_b,
                   int pad_w_l, int pad_w_r, int ins_h, int ins_w, const T *pad_ins,
                   int stride_h, int stride_w, int dilation_h, int dilation_w, int kh, int kw,
                   int pad_mode, int64_t p_begin, int64_t p_end, T *dst, int64_t p_step,
                   int64_t k_step) {
    using namespace img2col_detail;
    (void)pad_h_b;  // the bottom pad only bounds the output height, which the caller counts
    if (stride_h <= 0 || stride_w <= 0) refuse(__LINE__, "stride_h > 0 && stride_w > 0");
    if (p_end <= p_begin || input_c <= 0 || kh <= 0 || kw <= 0) return;
    const int64_t hins = ((int64_t)input_h - 1) * ((int64_t)ins_h + 1) + 1;
    const int64_t wins = ((int64_t)input_w - 1) * ((int64_t)ins_w + 1) + 1;
    const int64_t ow =
        window_output_size(input_w, ins_w, pad_w_l, pad_w_r, kw, dilation_w, stride_w);
    if (ow <= 0) return;
    const int64_t plane = (int64_t)input_h * input_w;
    int64_t k = 0;
    for (int j = 0; j < input_c; j++) {
        const T *chan = src + j * plane;
        const T pad = pad_ins[2 * j], ins = pad_ins[2 * j + 1];
        for (int ky = 0; ky < kh; ky++) {
            for (int kx = 0; kx < kw; kx++, k++) {
                T *out = dst + k * k_step;
                int64_t p = p_begin, y = p_begin / ow, x = p_begin % ow;
                while (p < p_end) {
                    const int64_t run = ow - x < p_end - p ? ow - x : p_end - p;
                    T *o = out + (p - p_begin) * p_step;
                    const int64_t rm = map_coord(y * stride_h - pad_h_t + (int64_t)ky * dilation_h,
                                                 hins, ins_h, pad_mode);
                    int64_t s = x * stride_w - pad_w_l + (int64_t)kx * dilation_w;
                    if (rm == kPad) {
                        for (int64_t i = 0; i < run; i++) o[i * p_step] = pad;
                    } else if (rm == kInsert) {
                        for (int64_t i = 0; i < run; i++, s += stride_w)
                            o[i * p_step] = map_coord(s, wins, ins_w, pad_mode) == kPad ? pad : ins;
                    } else {
                        const T *row = chan + rm * input_w;
                        for (int64_t i = 0; i < run; i++, s += stride_w) {
                            if (ins_w == 0 && s >= 0 && s < wins) {
                                o[i * p_step] = row[s];
                                continue;
                            }
                            const int64_t cm = map_coord(s, wins, ins_w, pad_mode);
                            o[i * p_step] = cm >= 0 ? row[cm] : cm == kPad ? pad : ins;
                        }
                    }
                    p += run;
                    y++;
                    x = 0;
                }
            }
        }
    }
}

// The whole unfolding of one batch item into oh x ow rows of input_c x kh x
// kw values, oh and ow by window_output_size.
template <typename T>
void img2col(const T *src, int input_c, int input_h, int input_w, int pad_h_t, int pad_h_b,
             int pad_w_l, int pad_w_r, int ins_h, int ins_w, const T *pad_ins, int stride_h,
             int stride_w, int dilation_h, int dilation_w, int kh, int kw, int pad_mode, T *dst) {
    if (stride_h <= 0 || stride_w <= 0)
        img2col_detail::refuse(__LINE__, "stride_h > 0 && stride_w > 0");
    const int64_t oh =
        window_output_size(input_h, ins_h, pad_h_t, pad_h_b, kh, dilation_h, stride_h);
    const int64_t ow =
        window_output_size(input_w, ins_w, pad_w_l, pad_w_r, kw, dilation_w, stride_w);
    if (oh <= 0 || ow <= 0) return;
    const int64_t K = (int64_t)input_c * kh * kw;
    img2col_block(src, input_c, input_h, input_w, pad_h_t, pad_h_b, pad_w_l, pad_w_r, ins_h,
                  ins_w, pad_ins, stride_h, stride_w, dilation_h, dilation_w, kh, kw, pad_mode, 0,
                  oh * ow, dst, K, 1);
}

// ---------------------------------------------------------------------------
// Convolution arithmetic cores. They decide the convolution's bits: the
// quantised sum is a plain wrapping integer sum; the float sums follow fixed
// orders, vectorised across output positions, never reordered. They compute
// in the calling thread's floating-point mode, which for the models is
// flush-to-zero with denormals-are-zero.
//
// Sizes: ic input and oc output channels, kh x kw taps, K = ic x kh x kw
// products per output element, oh x ow output positions.
// Column array (img2col's layout): position p's K input values at p x K.
// Weights: K values per output channel in column order (o x K + k), except
// for 16-bit float input: channels in groups of 32, element (o, c, i, j) at
// o x ic32 x kh x kw + ((c / 32) x kh + i) x kw x 32 + j x 32 + c % 32 with
// ic32 = ic rounded up to 32.
// Output: oc planes of oh x ow elements in the output precision.

// Exact alignment adder of count values (at most 32): inputs with exponent 0
// count as zero; infinities and NaNs give +inf, -inf or 0xffc00000; the others
// are aligned to the largest exponent as 25-bit integers (bits shifted out
// dropped), added exactly, and the sum rounded to nearest even; a result
// exponent of 0 or below is a zero, 255 or above an infinity, of the sum's
// sign. A count above 32 is fatal.
fp32 float_addtree(const fp32 *values, int count);

// FP32, FP16 or BFP16 input (raw values in the column array and weights); the
// output FP32 or the input's 16-bit format. bias: fp32 per output channel.
// FP32: S0 = (result_add ? old output : 0), S1 = bias; the products in index
// order go alternately to S1 and S0 (the first to S1 with result_add, to S0
// without); the result is S1 + S0. FP16 / BFP16: S = bias + (result_add ? old
// : 0); per 32-channel group, kernel row and kernel column, the group's
// products summed by float_addtree and added to S. result_add takes effect
// with an FP32 output only. An FP32 NaN result is stored as 0xffc00000.
// trace is unused (null in this system).
void conv_core_float(const void *col, const void *weight, void *output, const float *bias,
                     int ic, int oc, int oh, int ow, int kh, int kw, int result_add,
                     int input_prec, int output_prec, float *trace);

// 8-bit column values (signed by input_signed), 32-bit weights, 16-bit bias
// (signed by bias_signed, added with bias_en). The 32-bit wrapping sum is
// shifted right by rshift with halves rounded up and saturated: in the signed
// form (result_signed set, clamp clear) arithmetically, to -128..127 or
// -32768..32767; otherwise negative sums become 0 when clamp and
// result_signed are both set, the sum is read unsigned, shifted logically and
// saturated to 0..255 or 0..65535. INT32 output: the value plus, with
// result_add, the old output, modulo 2^32. Any other output precision is
// fatal (line 267). A shift of 64 or more acts as 64.
void conv_core_quant(const void *col, const int32_t *weight, void *output, const uint16_t *bias,
                     int output_prec, int ic, int oc, int oh, int ow, int kh, int kw, int bias_en,
                     int result_add, int clamp, int rshift, int input_signed, int bias_signed,
                     int result_signed);

// The refusal of conv_core_quant for an output precision other than INT8,
// INT16 and INT32, for callers that check before they allocate.
void conv_core_quant_check_prec(int output_prec);

// ---------------------------------------------------------------------------
// The same cores over blocks of output positions, for the models, which
// unfold one block at a time: a block holds kConvBlock positions p0 .. p0 +
// kConvBlock - 1 transposed, tap k of position p0 + q at k x kConvBlock + q
// (img2col_block with p_step 1, k_step kConvBlock), columns past the last
// position zero. Each output keeps its accumulation order.

inline constexpr int kConvBlock = 16;

// Vector width of the engines' loops: four lanes on any x86-64, eight with
// AVX2, sixteen with AVX-512 (the half-precision float engine). AUTO picks
// the widest by the processor; a forced width the processor lacks runs the
// next narrower one. Every width gives the same bits.
enum conv_isa : int {
    CONV_ISA_AUTO = 0,
    CONV_ISA_SSE2 = 1,
    CONV_ISA_AVX2 = 2,
    CONV_ISA_AVX512 = 3
};

struct exact_span;  // float_block_sum.h

class conv_float_engine {
public:
    // weight, bias: as for conv_core_float; they must outlive the engine.
    conv_float_engine(const void *weight, const float *bias, int ic, int oc, int kh, int kw,
                      int result_add, int input_prec, int output_prec,
                      conv_isa isa = CONV_ISA_AUTO);
    // Positions p0 .. p0 + count - 1 (count at most kConvBlock) of every
    // output channel: channel o's plane starts at element o x plane of output.
    void run(const void *block, int64_t p0, int count, void *output, int64_t plane);
    // The same for an FP32 input whose block is given by rows: row k (the
    // kConvBlock values of tap k) at rows[k], anywhere in memory. The 8-lane
    // engine reads the rows where they are; the other forms copy them into
    // a block first. The same bits as run on the block the rows make.
    void run_rows(const float *const *rows, int64_t p0, int count, void *output, int64_t plane);
    // True when run_rows reads the rows where they are (no copy).
    bool reads_rows() const { return input_prec_ == FP32 && wide_ && !wide16_; }

private:
    void run_f32(const float *block, const float *const *rows, int64_t p0, int count,
                 void *output, int64_t plane);
    void store(int64_t p0, int count, void *output, int64_t plane);

    const void *weight_;
    const float *bias_;
    int ic_, oc_, kh_, kw_, K_;
    bool result_add_;
    int input_prec_, output_prec_;
    bool wide_, wide16_;
    const float *wf_ = nullptr;  // widened 16-bit weights
    float *blockf_ = nullptr;    // widened 16-bit block
    float *sums_ = nullptr;      // oc x kConvBlock running sums
    kept_buffer wf_buf_, block_buf_, sums_buf_;
    // The 16-lane form's exact blocks: the weights in double precision and
    // their bounds, and scratch for the block's.
    const double *wd_ = nullptr;
    const exact_span *wspan_ = nullptr;
    double *blockd_ = nullptr;
    exact_span *rspan_ = nullptr;
    uint16_t *rspecial_ = nullptr;
    kept_buffer wd_buf_, wspan_buf_, blockd_buf_, rspan_buf_, rspecial_buf_;
};

class conv_quant_engine {
public:
    // weight, bias: as for conv_core_quant; they must outlive the engine.
    conv_quant_engine(const int32_t *weight, const uint16_t *bias, int output_prec, int ic,
                      int oc, int kh, int kw, int bias_en, int result_add, int clamp, int rshift,
                      int input_signed, int bias_signed, int result_signed,
                      conv_isa isa = CONV_ISA_AUTO);
    void run(const uint8_t *block, int64_t p0, int count, void *output, int64_t plane);

private:
    const int32_t *weight_;
    const uint16_t *bias_;
    int output_prec_, oc_, K_, K2_;
    bool bias_en_, result_add_, clamp_, input_signed_, bias_signed_, result_signed_;
    int rshift_;
    bool wide_;
    bool packed_ = false;       // every weight fits 16 bits: the pair kernel runs
    const int32_t *wp_ = nullptr;  // weight pairs, oc x K2
    int32_t *pairs_ = nullptr;     // the block as 16-bit pairs, K2 x kConvBlock
    int32_t *sums_ = nullptr;      // oc x kConvBlock sums
    kept_buffer wp_buf_, pairs_buf_, sums_buf_;
};

}  // namespace qk::model

#endif
