#ifndef QK_TESTS_COMMON_INT_VALUED_H
#define QK_TESTS_COMMON_INT_VALUED_H

// Integer-valued float operands: with small magnitudes every product and
// partial sum is exact, so results compare bit for bit whatever the order
// of accumulation.

#include <stddef.h>
#include <stdint.h>

#include <random>
#include <vector>

namespace qk_test {

// n floats drawn from the integers lo .. hi.
inline std::vector<float> int_floats(size_t n, int lo, int hi, uint32_t seed) {
    std::mt19937 g(seed);
    std::uniform_int_distribution<int> d(lo, hi);
    std::vector<float> v(n);
    for (float &x : v) x = (float)d(g);
    return v;
}

}  // namespace qk_test

#endif
