// Scalar casts of the kernel interface and the conversion routines behind
// them. Everything here works on bit patterns and integers, so the firmware
// computes the same constant that the chip's own conversion would.
#include "tpu_cast.h"

#include <math.h>
#include <string.h>

#include "qk_fatal.h"

// Converts single scalars between integer and floating-point types. tpu_cast picks one of four
// public casts by whether each side is an integer type; those check types and mode, then call the
// routines that do the rounding. Conversions between floats and integers meet at 32 bits: a float
// is widened to FP32, rounded to a 32-bit integer and then saturated, while an integer is first
// cut to the target's significant bits. right_shift holds the rounding rules for the shift-based
// paths. Results come back in the u32 member of the scalar.
static constexpr const char *QK_SRC_PATH = "qet9k/firmware_base/src/kernel/tpu_cast";

namespace {

// Text reported when mode_supported fails; it spells out the same five modes and should change
// together with that function.
constexpr const char *kModeExpr =
    "mode == RM_HALF_TO_EVEN || mode == RM_HALF_AWAY_FROM_ZERO || mode == RM_TOWARDS_ZERO || "
    "mode == RM_DOWN || mode == RM_UP";

bool is_int_type(data_type_t t) {
    switch (t) {
    case DT_UINT8: case DT_INT8: case DT_UINT16: case DT_INT16: case DT_UINT32: case DT_INT32:
    case DT_UINT4: case DT_INT4:
        return true;
    default:
        return false;
    }
}

bool is_fp_type(data_type_t t) { return t == DT_FP16 || t == DT_FP32 || t == DT_BFP16; }

bool is_signed_int_type(data_type_t t) {
    return t == DT_INT8 || t == DT_INT16 || t == DT_INT32 || t == DT_INT4;
}

// Accepted modes are passed on as plain ints, and the routines below compare them with the numbers
// 0 to 4. right_shift also knows modes 5 and 6, which are not among the five names tested here.
bool mode_supported(round_mode_t mode) {
    return mode == RM_HALF_TO_EVEN || mode == RM_HALF_AWAY_FROM_ZERO || mode == RM_TOWARDS_ZERO ||
           mode == RM_DOWN || mode == RM_UP;
}

// memcpy copies the representation without breaking the aliasing rules, as a pointer cast would.
uint32_t fbits(float f) {
    uint32_t u;
    memcpy(&u, &f, 4);
    return u;
}

scalar_t scalar_u32(uint32_t v) {
    scalar_t s;
    s.u32 = v;
    return s;
}

// The integer value of a scalar of an integer type; the 4-bit types read as 0.
int64_t read_int(scalar_t v, data_type_t t) {
    // The narrowing casts drop whatever lies above the type's width, then extend by its sign: u32
    // 0x1FF read as DT_INT8 is 0xFF, hence -1.
    switch (t) {
    case DT_UINT8: return (uint8_t)v.u32;
    case DT_INT8: return (int8_t)v.u32;
    case DT_UINT16: return (uint16_t)v.u32;
    case DT_INT16: return (int16_t)v.u32;
    // Zero-extends into 64 bits, so 0xFFFFFFFF stays 4294967295 and does not become -1.
    case DT_UINT32: return v.u32;
    case DT_INT32: return (int32_t)v.u32;
    default: return 0;
    }
}

// Exact FP16 to FP32 widening; every NaN becomes 0xFFC00000.
uint32_t fp16_widen(uint16_t h) {
    const uint32_t sign = (uint32_t)(h & 0x8000) << 16;
    const uint32_t e = (h >> 10) & 0x1f, m = h & 0x3ff;
    if (e == 0x1f) return m ? 0xffc00000u : sign | 0x7f800000u;
    if (e == 0) {
        if (m == 0) return sign;
        // An FP16 subnormal is worth m * 2^-24. Its leading one, at bit top, becomes the hidden
        // bit of a normal FP32 number, with exponent field top - 24 + 127 = top + 103. For m = 1
        // that is field 103, or 2^-24. The loop ends because m is nonzero here.
        int top = 9;
        while (!((m >> top) & 1)) top--;
        return sign | (uint32_t)(top + 103) << 23 | ((m << (23 - top)) & 0x7fffff);
    }
    // 112 is the difference between the biases 127 and 15, and 13 the difference between the
    // fraction widths 23 and 10: 0x3C00 has e = 15 and becomes 0x3F800000, which is 1.0 in both
    // formats.
    return sign | (e + 112) << 23 | m << 13;
}

// |v| rounded to `bits` significant bits when it has more (signed rounding of
// v), as an exact integer.
int64_t round_significant(int64_t v, int bits, int mode) {
    // Negating in unsigned arithmetic stays defined even for the most negative value.
    const uint64_t mag = v < 0 ? 0 - (uint64_t)v : (uint64_t)v;
    // Leading ones of the complement are leading zeros of the magnitude. Only the low 32 bits are
    // looked at, so |v| must be below 2^32, which holds for each type read_int returns.
    const int lz = get_first_zero(~mag, 32);
    if (lz > 32 - bits - 1) return v;
    // Number of excess low bits. For v = 16777217 and 24 bits, lz is 7 and s is 1; the shift meets
    // a tie, mode 0 picks the even 8388608, and the result is 16777216. The signed v is shifted,
    // not the magnitude, so that rounding up or down follows the real sign.
    const int s = 32 - bits - lz;
    return (int64_t)((uint64_t)right_shift(v, s, mode) << s);
}

}  // namespace

// Divides by 2^shift, taking the floor and then adding 0 or 1 as the mode asks. For -5 shifted by
// 1 (exactly -2.5), q is -3 and frac equals half: modes 0, 2, 4 and 5 give -2, modes 1, 3 and 6
// give -3.
int64_t right_shift(int64_t value, int shift, int mode) {
    if (shift <= 0) return value;
    // Shifting a 64-bit value by 64 or more is undefined. Tiny inputs of fp32_to_fp16_all do ask
    // for shifts above 63, so the clamp is needed.
    if (shift > 63) shift = 63;
    const int64_t half = (int64_t)(1ull << (shift - 1));
    // The dropped bits are never negative, even for a negative value, because value = q * 2^shift
    // + frac with q rounded down.
    const int64_t frac = (int64_t)((uint64_t)value & ((1ull << shift) - 1));
    const int64_t q = value >> shift;
    switch (mode) {
    case 0: return frac == half ? q + (q & 1) : frac > half ? q + 1 : q;
    case 1: return value >= 0 ? q + (frac >= half) : q + (frac > half);
    case 2: return value < 0 ? q + (frac != 0) : q;
    case 3: return q;
    case 4: return q + (frac != 0);
    case 5: return q + (frac >= half);
    case 6: return q + (frac > half);
    default: return q;
    }
}

// Counts the run of ones going down from bit count - 1: bits 1101 with count 4 gives 2. All ones
// gives count, and a count of 0 or less comes back unchanged.
int get_first_zero(uint64_t bits, int count) {
    if (count <= 0) return count;
    if (count > 64) count = 64;
    int n = 0;
    for (int b = count - 1; b >= 0 && ((bits >> b) & 1); b--) n++;
    return n;
}

uint16_t fp32_to_fp16_all(uint32_t x, int mode) {
    const uint32_t e = (x >> 23) & 0xff;
    const uint16_t sign = (uint16_t)((x >> 16) & 0x8000);
    const bool neg = (x >> 31) != 0;
    // NaN becomes 0x7fff and loses its sign and payload; infinity keeps its sign.
    if (e == 0xff) return (x & 0x7fffff) ? 0x7fff : (uint16_t)(sign | 0x7c00);
    // Zeros and FP32 subnormals all give a signed zero, whatever the mode.
    if (e == 0) return sign;
    // Below 2^-14 the result is an FP16 subnormal counted in units of 2^-24, hence the shift of
    // 126 - e. For 2^-15, e is 112 and 0x800000 >> 14 gives 0x200. A carry up to 0x400 is already
    // the pattern of the smallest normal number.
    if (e <= 112) {
        const int64_t m = (int64_t)((x & 0x7fffff) | 0x800000);
        const int shift = (int)(126 - e);
        const int64_t mag = neg ? -right_shift(-m, shift, mode) : right_shift(m, shift, mode);
        return (uint16_t)(sign | (uint16_t)mag);
    }
    uint32_t r;
    const bool dropped = (x & 0x1fff) != 0;
    // The whole pattern, sign bit included, is a non-negative 64-bit number here, so modes 0 to 2
    // act on the magnitude, which suits them. Rounding down or up depends on the sign and is
    // therefore done by hand in the other branches.
    if (mode == 0 || mode == 1 || mode == 2)
        r = (uint32_t)right_shift((int64_t)x, 13, mode);
    else if (mode == 3)
        r = (x >> 13) + (neg && dropped);
    else
        r = (x >> 13) + (!neg && dropped);
    // Puts the rounded bits back in FP32 position without the sign, so that a carry into the
    // exponent shows up in the range test. In mode 0, 65520 (0x477FF000) ties, rounds to
    // 0x47800000 and becomes infinity.
    const uint32_t a = (r << 13) & 0x7fffffff;
    if (a >= 0x47800000) return (uint16_t)(sign | 0x7c00);  // 65536 and above
    // Subtracting 112 << 23 changes the exponent bias: 0x3F800000 leaves 0x07800000, and shifting
    // by 13 gives 0x3C00.
    return (uint16_t)(sign | ((a - 0x38000000) >> 13));
}

uint16_t fp32_to_bf16_denorm(uint32_t x, int mode) {
    const uint16_t sign = (uint16_t)((x >> 16) & 0x8000);
    const bool neg = (x >> 31) != 0;
    // BF16 subnormals are never produced. The result is a signed zero unless the value lies
    // strictly between the largest BF16 subnormal and the smallest normal, where the mode may
    // still lift it to 0x0080. 0x007F8000 rounds up in mode 0, while 0x007F0000 gives zero.
    if (((x >> 16) & 0x7f) != 0x7f || (x & 0xffff) == 0) return sign;
    bool up;
    if (mode == 0 || mode == 1)
        up = (x & 0x8000) != 0;
    else if (mode == 2)
        up = false;
    else if (mode == 3)
        up = neg;
    else
        up = !neg;
    return up ? (uint16_t)(sign | 0x0080) : sign;
}

uint16_t fp32_to_bf16_all(uint32_t x, int mode) {
    const uint32_t e = (x >> 23) & 0xff;
    const bool neg = (x >> 31) != 0;
    if (e == 0xff) return (x & 0x7fffff) ? 0x7fff : (uint16_t)(x >> 16);
    if (e == 0) {
        if ((x & 0x7fffffff) == 0) return (uint16_t)(x >> 16);
        return fp32_to_bf16_denorm(x, mode);
    }
    const bool dropped = (x & 0xffff) != 0;
    uint32_t r;
    // Same split by mode as for FP16, with 16 bits dropped. 0x3F808000 is a tie: mode 0 keeps the
    // even 0x3F80, mode 1 gives 0x3F81.
    if (mode == 0 || mode == 1 || mode == 2)
        r = (uint32_t)right_shift((int64_t)x, 16, mode);
    else if (mode == 3)
        r = (x >> 16) + (neg && dropped);
    else
        r = (x >> 16) + (!neg && dropped);
    // A carry out of the largest finite value lands exactly on infinity.
    return (uint16_t)r;
}

int32_t fp32_to_s32(int mode, float f) {
    // A double holds each float and each 32-bit integer exactly, so the limit tests below are
    // exact.
    const double d = f;
    if (d > 2147483647.0) return 0x7fffffff;
    // NaN fails the first comparison and ends up here, giving the most negative integer.
    if (d < -2147483648.0 || isnan(d)) return (int32_t)0x80000000u;
    double r;
    // nearbyint follows the current floating-point rounding mode of the host, which is half to
    // even by default; mode 0 depends on that being left alone.
    if (mode == 0)
        r = nearbyint(d);
    else if (mode == 1)
        r = round(d);
    else if (mode == 2)
        r = trunc(d);
    else if (mode == 3)
        r = floor(d);
    else
        r = ceil(d);
    return (int32_t)(int64_t)r;
}

uint32_t fp32_to_u32(int mode, float f) {
    const double d = f;
    if (d > 4294967295.0) return 0xffffffffu;
    // Negative inputs are cut to 0 before any rounding, and NaN gives 0 too, unlike the signed
    // routine.
    if (d < 0 || isnan(d)) return 0;
    double r;
    if (mode == 0)
        r = nearbyint(d);
    else if (mode == 1)
        r = round(d);
    else if (mode == 2)
        r = trunc(d);
    else if (mode == 3)
        r = floor(d);
    else
        r = ceil(d);
    return (uint32_t)(int64_t)r;
}

// FP32 has 24 significant bits, so after this rounding the conversion to float is exact and the
// host's own rounding has no say.
uint32_t int32_to_fp32(int64_t v, int mode) { return fbits((float)round_significant(v, 24, mode)); }

uint16_t int32_to_fp16(int64_t v, int mode) {
    // With 11 significant bits the step to FP16 drops nothing, so its mode 0 is harmless and only
    // overflow remains for refine_fp16. In mode 2, 65536 turns into 0x7c00 and then 0x7bff, which
    // is 65504.
    const float f = (float)round_significant(v, 11, mode);
    return refine_fp16(fp32_to_fp16_all(fbits(f), 0), mode);
}

uint16_t int32_to_bf16(int64_t v, int mode) {
    return (uint16_t)(fbits((float)round_significant(v, 8, mode)) >> 16);
}

// Replaces an overflow infinity by the largest finite value when the mode does not round away in
// that direction. Modes 0 and 1 keep both infinities, mode 4 the positive one and mode 3 the
// negative one.
uint16_t refine_fp16(uint16_t h, int mode) {
    if (h == 0x7c00 && mode != 0 && mode != 1 && mode != 4) return 0x7bff;
    if (h == 0xfc00 && mode != 0 && mode != 1 && mode != 3) return 0xfbff;
    return h;
}

scalar_t tpu_int_cast(scalar_t value, data_type_t dst_dtype, data_type_t src_dtype) {
    QK_REQ_ASSERT_AT(is_int_type(dst_dtype), __func__, __LINE__,
                     "tpu_is_data_type_int(dst_dtype)");
    QK_REQ_ASSERT_AT(is_int_type(src_dtype), __func__, __LINE__,
                     "tpu_is_data_type_int(src_dtype)");
    if (src_dtype == DT_UINT32 && dst_dtype == DT_UINT32) return value;
    const int64_t v = read_int(value, src_dtype);
    uint32_t r;
    // Saturates to the range of the destination. Narrow negative results are masked to their
    // width, so -1 as DT_INT8 is stored as 0xff with zero upper bits. The 4-bit types pass the
    // check above but yield 0.
    switch (dst_dtype) {
    case DT_UINT8: r = v > 254 ? 255 : v < 0 ? 0 : (uint32_t)v; break;
    case DT_INT8: r = v > 126 ? 127 : v < -128 ? 0x80 : (uint32_t)v & 0xff; break;
    case DT_UINT16: r = v > 0xfffe ? 0xffff : v < 0 ? 0 : (uint32_t)v; break;
    case DT_INT16: r = v > 32766 ? 0x7fff : v < -32768 ? 0x8000 : (uint32_t)v & 0xffff; break;
    // No upper clamp is needed, since no source type exceeds 32 bits.
    case DT_UINT32: r = v < 0 ? 0 : (uint32_t)v; break;
    case DT_INT32:
        r = v > 0x7ffffffe ? 0x7fffffffu : v < -2147483648ll ? 0x80000000u : (uint32_t)v;
        break;
    default: r = 0; break;
    }
    return scalar_u32(r);
}

scalar_t tpu_fp_cast(scalar_t value, data_type_t dst_dtype, data_type_t src_dtype,
                     round_mode_t mode) {
    QK_REQ_ASSERT_AT(is_fp_type(dst_dtype), __func__, __LINE__, "tpu_is_data_type_fp(dst_dtype)");
    QK_REQ_ASSERT_AT(is_fp_type(src_dtype), __func__, __LINE__, "tpu_is_data_type_fp(src_dtype)");
    QK_REQ_ASSERT_AT(mode_supported(mode), __func__, __LINE__, kModeExpr);
    switch (dst_dtype) {
    case DT_FP32:
        if (src_dtype == DT_FP32) return value;
        if (src_dtype == DT_FP16) return scalar_u32(fp16_widen((uint16_t)value.u32));
        // BF16 is the upper half of an FP32 pattern, so widening is a plain shift. Neither
        // widening uses mode.
        if (src_dtype == DT_BFP16) return scalar_u32(value.u32 << 16);
        return scalar_u32(0);
    case DT_FP16:
        if (src_dtype == DT_FP32) return scalar_u32(fp32_to_fp16_all(value.u32, mode));
        if (src_dtype == DT_FP16) return value;
        if (src_dtype == DT_BFP16) {
            // This condition cannot hold in this branch, so BF16 to FP16 stops here while checks
            // are on; the BF16 case below treats FP16 sources the same way.
            QK_REQ_ASSERT_AT(src_dtype != DT_BFP16, __func__, __LINE__, "src_dtype != DT_BFP16");
            return value;
        }
        return scalar_u32(0);
    case DT_BFP16:
        if (src_dtype == DT_FP32) return scalar_u32(fp32_to_bf16_all(value.u32, mode));
        if (src_dtype == DT_BFP16) return value;
        if (src_dtype == DT_FP16) {
            QK_REQ_ASSERT_AT(src_dtype != DT_FP16, __func__, __LINE__, "src_dtype != DT_FP16");
            return value;
        }
        return scalar_u32(0);
    default: return scalar_u32(0);
    }
}

scalar_t tpu_fp_to_int_cast(scalar_t value, data_type_t dst_dtype, data_type_t src_dtype,
                            round_mode_t mode) {
    QK_REQ_ASSERT_AT(is_int_type(dst_dtype), __func__, __LINE__,
                     "tpu_is_data_type_int(dst_dtype)");
    QK_REQ_ASSERT_AT(is_fp_type(src_dtype), __func__, __LINE__, "tpu_is_data_type_fp(src_dtype)");
    QK_REQ_ASSERT_AT(mode_supported(mode), __func__, __LINE__, kModeExpr);
    // Widening to FP32 is exact, so the mode given here has no effect; the caller's mode applies
    // in the next step.
    const scalar_t f = tpu_fp_cast(value, DT_FP32, src_dtype, RM_HALF_TO_EVEN);
    // Saturation happens twice, first to 32 bits and then to the destination: 300.7 to DT_UINT8
    // becomes 300 or 301, then 255. The sign of the destination selects the 32-bit type, so NaN
    // ends as 0x80 for DT_INT8 and as 0 for unsigned types.
    if (is_signed_int_type(dst_dtype))
        return tpu_int_cast(scalar_u32((uint32_t)fp32_to_s32(mode, f.f32)), dst_dtype, DT_INT32);
    return tpu_int_cast(scalar_u32(fp32_to_u32(mode, f.f32)), dst_dtype, DT_UINT32);
}

scalar_t tpu_int_to_fp_cast(scalar_t value, data_type_t dst_dtype, data_type_t src_dtype,
                            round_mode_t mode) {
    QK_REQ_ASSERT_AT(is_fp_type(dst_dtype), __func__, __LINE__, "tpu_is_data_type_fp(dst_dtype)");
    QK_REQ_ASSERT_AT(is_int_type(src_dtype), __func__, __LINE__,
                     "tpu_is_data_type_int(src_dtype)");
    QK_REQ_ASSERT_AT(mode_supported(mode), __func__, __LINE__, kModeExpr);
    const int64_t v = read_int(value, src_dtype);
    if (dst_dtype == DT_FP32) return scalar_u32(int32_to_fp32(v, mode));
    if (dst_dtype == DT_FP16) return scalar_u32(int32_to_fp16(v, mode));
    return scalar_u32(int32_to_bf16(v, mode));
}

scalar_t tpu_cast(scalar_t value, data_type_t dst_dtype, data_type_t src_dtype,
                  round_mode_t mode) {
    // Whatever is not an integer type is treated as floating point here; the cast that gets called
    // does the real check. mode is ignored between two integer types.
    const bool dst_int = is_int_type(dst_dtype), src_int = is_int_type(src_dtype);
    if (dst_int && src_int) return tpu_int_cast(value, dst_dtype, src_dtype);
    if (!dst_int && !src_int) return tpu_fp_cast(value, dst_dtype, src_dtype, mode);
    if (dst_int) return tpu_fp_to_int_cast(value, dst_dtype, src_dtype, mode);
    return tpu_int_to_fp_cast(value, dst_dtype, src_dtype, mode);
}
