#ifndef QK_TESTS_HOST_NORM_TEST_UTIL_H
#define QK_TESTS_HOST_NORM_TEST_UTIL_H

// Shared pieces of the normalisation suites: the closeness check against a
// double-precision reference, and FP16 bits read back as floats.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "nodechip_pixel_norm.h"
#include "tpu_kernel.h"

namespace qk_test {

// |got - want| within tol x max(|want|, floor) at every element (the first
// five misses reported).
inline void expect_near_rel(const std::vector<float> &got, const std::vector<double> &want,
                            double tol, double floor, const std::string &what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    size_t bad = 0;
    for (size_t i = 0; i < got.size() && bad < 5; i++) {
        const double lim = tol * std::max(std::fabs(want[i]), floor);
        if (!(std::fabs(got[i] - want[i]) <= lim)) {
            ADD_FAILURE() << what << ": element " << i << " got " << got[i] << " want " << want[i];
            bad++;
        }
    }
}

inline float half_to_float(uint16_t h) {
    const int e = (h >> 10) & 0x1f, m = h & 0x3ff;
    const float v = e == 0 ? std::ldexp((float)m, -24) : std::ldexp((float)(m | 0x400), e - 25);
    return (h & 0x8000) ? -v : v;
}

inline std::vector<float> halves_to_floats(const std::vector<uint16_t> &v) {
    std::vector<float> o(v.size());
    for (size_t i = 0; i < v.size(); i++) o[i] = half_to_float(v[i]);
    return o;
}

// The pixel-normalisation entry in a kernel registered by name: the specs
// and the record in, the entry between initialise and poll.
struct pixel_entry_args {
    tensor_spec_t in[3], out[1];
    pixel_norm_global_spec_t param;
};

inline void pixel_entry_kernel(const void *record) {
    pixel_entry_args a;
    memcpy(&a, record, sizeof(a));
    tpu_initialize();
    api_pixel_norm_global(a.in, a.out, &a.param);
    tpu_poll();
}

}  // namespace qk_test

#endif
