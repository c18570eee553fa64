#ifndef QK_TESTS_HOST_LOCAL_FLOAT_VALUES_H
#define QK_TESTS_HOST_LOCAL_FLOAT_VALUES_H

// Float values of the local-kernel road's tensors in FP32, FP16 and BFP16:
// a value rounded to the type and its bits, the bytes of a list of values,
// one element read back, and an input tensor built from values.

#include <stdint.h>
#include <string.h>

#include <vector>

#include "host/local_layer/local_kernel_road.h"
#include "qet9k/cmodel/conv_test_util.h"

namespace qk_local_test {

// x rounded to the tensor type and its bits.
inline uint32_t to_bits(float x, data_type_t dt) {
    if (dt == DT_FP16) return conv_test::f16_of(x);
    if (dt == DT_BFP16) return conv_test::bf_round(x);
    return conv_test::fbits(x);
}
inline float from_bits(uint32_t b, data_type_t dt) {
    if (dt == DT_FP16) return conv_test::f16_to((uint16_t)b);
    if (dt == DT_BFP16) return conv_test::bf_to((uint16_t)b);
    return conv_test::bitsf(b);
}
inline float round_to(float x, data_type_t dt) { return from_bits(to_bits(x, dt), dt); }

// Values of the type placed as the tensor's bytes.
inline std::vector<uint8_t> fp_bytes(const std::vector<float> &v, data_type_t dt) {
    const int es = tpu_data_type_size(dt);
    std::vector<uint8_t> out(v.size() * es);
    for (size_t i = 0; i < v.size(); i++) {
        const uint32_t b = to_bits(v[i], dt);
        memcpy(&out[i * es], &b, es);
    }
    return out;
}
inline float fp_at(const Tensor &t, size_t i) {
    const int es = tpu_data_type_size(t.dtype);
    uint32_t b = 0;
    memcpy(&b, &t.bytes[i * es], es);
    return from_bits(b, t.dtype);
}

inline Tensor fp_input(local_addr_t addr, dim4 shape, data_type_t dt, const std::vector<float> &v,
                       bool compact = false) {
    Tensor t{addr, shape, dt, compact};
    t.bytes = fp_bytes(v, dt);
    return t;
}

// count pseudo-random values in [lo, hi) from a seed (a linear congruential
// sequence: the same values on every run).
inline std::vector<float> pseudo_values(size_t count, float lo, float hi, uint32_t seed) {
    std::vector<float> v(count);
    for (size_t i = 0; i < count; i++) {
        seed = seed * 1664525u + 1013904223u;
        v[i] = lo + (hi - lo) * (float)(seed >> 8) / (float)(1u << 24);
    }
    return v;
}

}  // namespace qk_local_test

#endif
