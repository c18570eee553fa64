#ifndef QK_TESTS_HOST_REDUCE_TEST_UTIL_H
#define QK_TESTS_HOST_REDUCE_TEST_UTIL_H

// Float tiles for the reduction, arg and softmax kernel tests: values kept
// as floats, encoded to and from FP32, FP16 or BFP16 bytes, and plain
// reference reductions over lists of values.

#include <stdint.h>
#include <string.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "common_def.h"
#include "qet9k/cmodel/conv_test_util.h"

namespace qk_reduce_test {

inline std::vector<uint8_t> encode(const std::vector<float> &v, data_type_t dt) {
    std::vector<uint8_t> out;
    for (float f : v) {
        uint8_t b[4];
        size_t n = 4;
        if (dt == DT_FP32) {
            memcpy(b, &f, 4);
        } else {
            const uint16_t h = dt == DT_FP16 ? conv_test::f16_of(f) : conv_test::bf_round(f);
            memcpy(b, &h, 2);
            n = 2;
        }
        out.insert(out.end(), b, b + n);
    }
    return out;
}

inline std::vector<float> decode(const std::vector<uint8_t> &bytes, data_type_t dt) {
    std::vector<float> out;
    const size_t size = dt == DT_FP32 ? 4 : 2;
    for (size_t i = 0; i + size <= bytes.size(); i += size) {
        if (dt == DT_FP32) {
            float f;
            memcpy(&f, &bytes[i], 4);
            out.push_back(f);
        } else {
            uint16_t h;
            memcpy(&h, &bytes[i], 2);
            out.push_back(dt == DT_FP16 ? conv_test::f16_to(h) : conv_test::bf_to(h));
        }
    }
    return out;
}

// The reduction methods' textbook definitions over a list of values.
inline double reduce_list(const std::vector<double> &v, int method) {
    double r = 0;
    switch (method) {
    case 0:
    case 1:
        for (double x : v) r += x;
        return method == 0 ? r / (double)v.size() : r;
    case 2: return *std::max_element(v.begin(), v.end());
    case 3: return *std::min_element(v.begin(), v.end());
    case 4:
        r = 1;
        for (double x : v) r *= x;
        return r;
    case 5:
        for (double x : v) r += x * x;
        return std::sqrt(r);
    default:
        for (double x : v) r += std::fabs(x);
        return r;
    }
}

// Values of element i for a method: small integers, nonzero and of both
// signs for the product (so products stay exact), any sign otherwise.
inline float value_for(int method, size_t i) {
    if (method == 4) {
        const float m = (float)(1 + (i * 7 + 3) % 3 / 2);  // mostly 1, some 2
        return i % 5 == 1 ? -m : m;
    }
    return (float)((int)((i * 37 + 11) % 23) - 11);
}

// Every element within rel x max(1, |want|) of the reference (0: exact).
inline void expect_near_all(const std::vector<float> &got, const std::vector<double> &want,
                            double rel, const std::string &what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    for (size_t i = 0; i < got.size(); i++)
        ASSERT_NEAR(got[i], want[i], rel * std::max(1.0, std::fabs(want[i]))) << what << " @" << i;
}

}  // namespace qk_reduce_test

#endif
