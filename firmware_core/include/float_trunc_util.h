#ifndef FLOAT_TRUNC_UTIL_H
#define FLOAT_TRUNC_UTIL_H

// Float parameters that a layer truncates towards zero to an integer: the
// value saturates at the ends of the integer type and NaN gives 0.

#include <stdint.h>

#include "tpu_cast.h"

namespace qk {

// Truncation mode of the float-to-integer conversions.
constexpr int kTruncMode = 2;

inline int32_t trunc_to_s32(float f) { return f != f ? 0 : fp32_to_s32(kTruncMode, f); }

inline uint32_t trunc_to_u32(float f) { return f != f ? 0u : fp32_to_u32(kTruncMode, f); }

inline int64_t trunc_to_s64(float f) {
    if (f != f) return 0;
    if (f >= 9223372036854775808.0f) return INT64_MAX;
    if (f <= -9223372036854775808.0f) return INT64_MIN;
    return (int64_t)f;
}

inline uint64_t trunc_to_u64(float f) {
    if (f != f || f <= 0.0f) return 0;
    if (f >= 18446744073709551616.0f) return UINT64_MAX;
    return (uint64_t)f;
}

}  // namespace qk

#endif
