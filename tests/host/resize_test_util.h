#ifndef QK_TESTS_HOST_RESIZE_TEST_UTIL_H
#define QK_TESTS_HOST_RESIZE_TEST_UTIL_H

// Element types, value encodings and random inputs of the resize suites.

#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "common_def.h"
#include "cv_test_util.h"  // random_bytes

namespace qk_test {

// An element type as the request names it and as the layer does.
struct elem_type {
    int32_t api;  // qk_data_type_t
    data_type_t dt;
    size_t size;
};

// x rounded to the nearest value of a format with mant_bits stored mantissa
// bits and minimum normal exponent min_exp: ties to even, or away from zero.
inline float round_to(float x, int mant_bits, int min_exp, bool away) {
    if (x == 0.0f || !std::isfinite(x)) return x;
    int e;
    std::frexp(x, &e);  // x = m * 2^e, 0.5 <= |m| < 1
    const int exp = std::max(e - 1, min_exp);
    const double ulp = std::ldexp(1.0, exp - mant_bits);
    const double q = (double)x / ulp;
    const double r = away ? std::round(q) : std::nearbyint(q);
    return (float)(r * ulp);
}

// The value of one element after the format's rounding.
inline float narrow(float x, data_type_t dt, bool away = false) {
    if (dt == DT_FP16) return round_to(x, 10, -14, away);
    if (dt == DT_BFP16) return round_to(x, 7, -126, away);
    return x;
}

inline uint16_t half_bits(float v) {
    if (v == 0.0f) return std::signbit(v) ? 0x8000 : 0;
    const uint16_t sign = std::signbit(v) ? 0x8000 : 0;
    const float a = std::fabs(v);
    int e;
    std::frexp(a, &e);
    if (e - 1 < -14) return (uint16_t)(sign | (uint16_t)std::ldexp(a, 24));  // subnormal
    const uint16_t m = (uint16_t)(std::ldexp(a, 10 - (e - 1)) - 1024.0f);
    return (uint16_t)(sign | ((e - 1 + 15) << 10) | m);
}

// Bytes of the values v in the type (the values are already representable).
inline std::vector<uint8_t> encode(const std::vector<float> &v, const elem_type &t) {
    std::vector<uint8_t> b(v.size() * t.size);
    for (size_t i = 0; i < v.size(); i++) {
        if (t.dt == DT_FP32) {
            memcpy(&b[4 * i], &v[i], 4);
        } else if (t.dt == DT_FP16) {
            const uint16_t h = half_bits(v[i]);
            memcpy(&b[2 * i], &h, 2);
        } else if (t.dt == DT_BFP16) {
            uint32_t u;
            memcpy(&u, &v[i], 4);
            const uint16_t h = (uint16_t)(u >> 16);
            memcpy(&b[2 * i], &h, 2);
        }
    }
    return b;
}

// Values k / 8 with |k| <= 200: exact in every float type.
inline std::vector<float> random_values(size_t count, uint32_t seed) {
    std::mt19937 g(seed);
    std::vector<float> v(count);
    for (float &x : v) x = (float)((int)(g() % 401) - 200) / 8.0f;
    return v;
}

// The value of FP16 bits.
inline float half_value(uint16_t h) {
    const int e = (h >> 10) & 0x1f, m = h & 0x3ff;
    const float v = e == 0 ? std::ldexp((float)m, -24) : std::ldexp((float)(m + 1024), e - 25);
    return (h & 0x8000) ? -v : v;
}

// The values of bytes in a float type.
inline std::vector<float> decode(const std::vector<uint8_t> &b, const elem_type &t) {
    std::vector<float> v(b.size() / t.size);
    for (size_t i = 0; i < v.size(); i++) {
        if (t.dt == DT_FP32) {
            memcpy(&v[i], &b[4 * i], 4);
        } else {
            uint16_t h;
            memcpy(&h, &b[2 * i], 2);
            const uint32_t u = (uint32_t)h << 16;
            if (t.dt == DT_FP16)
                v[i] = half_value(h);
            else
                memcpy(&v[i], &u, 4);
        }
    }
    return v;
}

}  // namespace qk_test

#endif
