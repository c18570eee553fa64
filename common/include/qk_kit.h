#ifndef QK_KIT_H
#define QK_KIT_H

// Small integer helpers shared by every floor (model, firmware, kernel
// interface, layers, host): the rounded-up quotient, the rounded-up multiple
// and the saturating product and sum. Each is exact over the whole range of
// its type: no intermediate sum or product can wrap.
//
// The signed forms round towards plus infinity for every sign of the
// dividend (ceil_div(-4, 2) is -2, ceil_div(-3, 2) is -1); the divisor must
// not be 0 (align_up takes an alignment below 1 as "no alignment").

#include <stdint.h>

namespace qk {

// ceil(a / b) for b != 0.
constexpr int64_t ceil_div(int64_t a, int64_t b) {
    const int64_t q = a / b, r = a % b;
    return q + (r != 0 && (r > 0) == (b > 0));
}

constexpr uint64_t ceil_div_u64(uint64_t a, uint64_t b) { return a / b + (a % b != 0); }

constexpr uint32_t ceil_div_u32(uint32_t a, uint32_t b) { return a / b + (a % b != 0); }

// v rounded up to a multiple of a. An alignment below 1 (an element type
// with no lane layout) leaves v as it is; a multiple past INT64_MAX holds at
// INT64_MAX.
constexpr int64_t align_up(int64_t v, int64_t a) {
    if (a <= 0) return v;
    const int64_t q = ceil_div(v, a);
    int64_t r = 0;
    return __builtin_mul_overflow(q, a, &r) ? INT64_MAX : r;
}

// v rounded up to a multiple of a; an alignment of 0 leaves v as it is, a
// multiple past the type's range holds at its maximum.
constexpr uint64_t align_up_u64(uint64_t v, uint64_t a) {
    if (a == 0) return v;
    uint64_t r = 0;
    return __builtin_mul_overflow(ceil_div_u64(v, a), a, &r) ? UINT64_MAX : r;
}

constexpr uint32_t align_up_u32(uint32_t v, uint32_t a) {
    if (a == 0) return v;
    uint32_t r = 0;
    return __builtin_mul_overflow(ceil_div_u32(v, a), a, &r) ? UINT32_MAX : r;
}

// a x b, held at INT64_MAX (or INT64_MIN for a negative product) instead of
// overflowing.
constexpr int64_t mul_sat(int64_t a, int64_t b) {
    int64_t r = 0;
    if (!__builtin_mul_overflow(a, b, &r)) return r;
    return (a < 0) != (b < 0) ? INT64_MIN : INT64_MAX;
}

constexpr uint64_t mul_sat_u64(uint64_t a, uint64_t b) {
    uint64_t r = 0;
    return __builtin_mul_overflow(a, b, &r) ? UINT64_MAX : r;
}

// a + b, held at INT64_MAX (or INT64_MIN) instead of overflowing.
constexpr int64_t add_sat(int64_t a, int64_t b) {
    int64_t r = 0;
    if (!__builtin_add_overflow(a, b, &r)) return r;
    return a < 0 ? INT64_MIN : INT64_MAX;
}

constexpr uint64_t add_sat_u64(uint64_t a, uint64_t b) {
    uint64_t r = 0;
    return __builtin_add_overflow(a, b, &r) ? UINT64_MAX : r;
}

}  // namespace qk

#endif
