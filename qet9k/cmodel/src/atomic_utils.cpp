// Number formats and rounding conversions of the instruction models.
#include "atomic_utils.h"

#include <cmath>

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
    return get_first_zero(~mag, INT32);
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
    const uint32_t e = (v.bits >> 23) & 0xff;
    const uint32_t sign = v.bits & 0x80000000u;
    if (e >= 150) return v;
    if (e == 0) return make_fp32(sign);
    int64_t m = (v.bits & 0x7fffff) | 0x800000;
    if (sign) m = -m;
    const int64_t q = RightShiftRound(m, (int)(150 - e), mode);
    return make_fp32(f32_bits((float)q) | sign);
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
    const float half_x = 0.5f * x.fval;
    for (int i = 0; i < iter; i++) {
        float t = half_x * y;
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
