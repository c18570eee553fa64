#ifndef QK_TESTS_HOST_ROI_TEST_UTIL_H
#define QK_TESTS_HOST_ROI_TEST_UTIL_H

// Shared pieces of the ROI layer tests: the tensor specs an entry adaptor
// receives for a feature map and its ROI array, and float data rounded to a
// 16-bit float type.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "common_def.h"
#include "tpu_cast.h"
#include "tpu_kernel.h"

namespace qk_test {

// The arguments a named adaptor kernel receives ahead of its parameter record.
struct roi_kernel_args {
    uint64_t in, rois, out;
    int32_t shape[4];
    int32_t roi_num, roi_len, dtype, pad;
};

// Input spec 0: the (n, c, h, w) map; spec 1: roi_num x roi_len FP32 ROIs;
// the output spec holds the output address.
inline void roi_specs(const roi_kernel_args &a, tensor_spec_t in[2], tensor_spec_t *out) {
    in[0] = tensor_spec_t{};
    in[1] = tensor_spec_t{};
    *out = tensor_spec_t{};
    in[0].addr = a.in;
    in[0].dtype = a.dtype;
    in[0].dims = 4;
    memcpy(in[0].shape, a.shape, sizeof(a.shape));
    in[1].addr = a.rois;
    in[1].dtype = QK_DTYPE_FP32;
    in[1].dims = 2;
    in[1].shape[0] = a.roi_num;
    in[1].shape[1] = a.roi_len;
    out->addr = a.out;
}

inline float half_value(uint16_t bits, data_type_t dt) {
    scalar_t b{};
    b.u16 = bits;
    return tpu_fp_cast(b, DT_FP32, dt, RM_HALF_TO_EVEN).f32;
}

// The bits of every value in the 16-bit type dt (nearest even); the values
// themselves become the rounded ones.
inline std::vector<uint16_t> to_half_bits(std::vector<float> &values, data_type_t dt) {
    std::vector<uint16_t> bits(values.size());
    for (size_t i = 0; i < values.size(); i++) {
        scalar_t s{};
        s.f32 = values[i];
        bits[i] = tpu_fp_cast(s, dt, DT_FP32, RM_HALF_TO_EVEN).u16;
        values[i] = half_value(bits[i], dt);
    }
    return bits;
}

inline std::vector<float> from_half_bits(const std::vector<uint16_t> &bits, data_type_t dt) {
    std::vector<float> v(bits.size());
    for (size_t i = 0; i < bits.size(); i++) v[i] = half_value(bits[i], dt);
    return v;
}

// Every element within rel of the reference (relative above 1, absolute
// below), and none NaN.
inline void expect_close(const std::vector<float> &got, const std::vector<float> &want,
                         float rel) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); i++) {
        ASSERT_FALSE(std::isnan(got[i])) << "element " << i;
        ASSERT_NEAR(got[i], want[i], rel * std::max(1.0f, std::fabs(want[i]))) << "element " << i;
    }
}

// The arguments of a test kernel that runs a ROI entry: the common part and
// the entry's own record.
template <typename Param>
struct roi_entry_args : roi_kernel_args {
    Param param;
};

// A kernel registered by name that builds the two specs from its record
// and runs the entry between initialise and poll.
template <typename Param,
          void (*Entry)(const tensor_spec_t *, const tensor_spec_t *, const Param *)>
void roi_entry_kernel(const void *record) {
    roi_entry_args<Param> a;
    memcpy(&a, record, sizeof(a));
    tensor_spec_t in[2], out;
    roi_specs(a, in, &out);
    tpu_initialize();
    Entry(in, &out, &a.param);
    tpu_poll();
}

}  // namespace qk_test

#endif
