#ifndef QK_TESTS_DYNAMIC_CONV_GROUP_UTIL_H
#define QK_TESTS_DYNAMIC_CONV_GROUP_UTIL_H

// Shared by the convolution suites and benchmark of local groups: small
// integer float data (every sum of a case is exact), the plain reference of
// a 3 x 3, stride 1, pad 1 float convolution with bias, a record's bytes,
// and the plain coefficient load step of the compiled stream.

#include <cstdint>
#include <cstring>
#include <vector>

#include "api_conv_local.h"
#include "dynamic_tensor_gdma_control.h"
#include "dynamic_stream_writer.h"

namespace qk_test {

// count values in [lo, hi], whole numbers, from a plain generator.
inline std::vector<float> small_int_floats(size_t count, uint32_t seed, int lo, int hi) {
    std::vector<float> v(count);
    uint32_t s = seed * 2654435761u + 1;
    for (float &x : v) {
        s = s * 1103515245u + 12345u;
        x = (float)(lo + (int)((s >> 8) % (uint32_t)(hi - lo + 1)));
    }
    return v;
}

// x (ic, H, W), w (oc, ic, 3, 3), b (oc): y (oc, H, W), zero padding 1.
inline std::vector<float> conv3x3_pad1(const std::vector<float> &x, const std::vector<float> &w,
                                       const std::vector<float> &b, int ic, int oc, int H,
                                       int W) {
    std::vector<float> y((size_t)oc * H * W);
    for (int o = 0; o < oc; o++)
        for (int r = 0; r < H; r++)
            for (int s = 0; s < W; s++) {
                float acc = b.empty() ? 0.0f : b[o];
                for (int i = 0; i < ic; i++)
                    for (int ky = 0; ky < 3; ky++)
                        for (int kx = 0; kx < 3; kx++) {
                            const int yy = r + ky - 1, xx = s + kx - 1;
                            if (yy < 0 || yy >= H || xx < 0 || xx >= W) continue;
                            acc += x[((size_t)i * H + yy) * W + xx] *
                                   w[((size_t)o * ic + i) * 9 + ky * 3 + kx];
                        }
                y[((size_t)o * H + r) * W + s] = acc;
            }
    return y;
}

// The record of a 3 x 3, stride 1, dilation 1, pad 1 convolution of ic to
// oc channels into a tensor of oc channels, without bias.
inline conv_local_param_t conv3x3_pad1_record(int ic, int oc, uint32_t buffer_addr,
                                              int32_t conv_tensor_id) {
    conv_local_param_t p{};
    p.groups = 1;
    p.ic = ic;
    p.oc = p.dst_c = oc;
    p.kh = p.kw = 3;
    p.stride_h = p.stride_w = p.dh = p.dw = 1;
    p.pad_t = p.pad_b = p.pad_l = p.pad_r = 1;
    p.buffer_addr = buffer_addr;
    p.conv_tensor_id = conv_tensor_id;
    return p;
}

// A plain coefficient (1, A, 1, B) of the data type (FP32 by default) at
// the coefficient base + offset, loaded in the first pass only.
inline std::vector<uint8_t> coeff_once_step(uint64_t offset, uint32_t local_addr, uint32_t A,
                                            uint32_t B, uint32_t dtype = 0) {
    fw_gdma_coeff_t r{};
    r.addr = offset;
    r.local_addr = local_addr;
    r.ab = B << 16 | A;
    r.pq = 1u << 16 | 1u;
    r.reuse = 1;
    r.dtype = dtype;
    return DynamicStreamWriter::gdma_step(4, record_bytes(r));
}

}  // namespace qk_test

#endif
