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

namespace qk::model {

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

#endif
