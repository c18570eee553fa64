#ifndef LOCAL_NORM_UTIL_H
#define LOCAL_NORM_UTIL_H

// Shared steps of the normalisation local kernels: channel sums by 1 x 1
// convolutions with a constant kernel, the reciprocal square root of a
// float tensor of any float type, and the per-channel affine step. Internal
// to the local kernels: nothing here is exported.

#include "local_binary_util.h"
#include "local_pool_util.h"
#include "tpu_bdc_cmp.h"
#include "tpu_bdc_conv.h"
#include "tpu_bdc_sfu.h"
#include "tpu_utils.h"

namespace qk_local {

// The (n x d, c, h, w) tile of a five-dimensional shape.
inline dim4 tile_5d(const int *shape) {
    dim4 s;
    tpu_local_shape_5d_to_4d(shape, &s);
    return s;
}

// Per-position statistics of a tile: min(c, 64) channels carrying the same
// value.
inline dim4 pixel_stats_shape(const dim4 &s) {
    return {s.n, std::min(s.c, tpu_npu_num()), s.h, s.w};
}

// Bytes per lane of an aligned tensor from lane 0.
inline int aligned_size(const dim4 &s, data_type_t dtype) {
    return tpu_get_local_size(&s, dtype, 0, true);
}

// 1 x 1 convolution of src with every weight k (given in FP32), no bias:
// output_c channels that all carry k x the sum over the input channels.
inline void fp_conv_const(local_addr_t dst, local_addr_t src, const dim4 &in_shape, int output_c,
                          float k, data_type_t dtype) {
    const dim2 kernel = {1, 1}, stride = {1, 1}, dilation = {1, 1};
    const padding_t pad = {0, 0, 0, 0};
    tpu_bdc_fp_conv2d_kernel_const(dst, src, 0, fp32_const(k, dtype), &in_shape, nullptr,
                                   output_c, &kernel, &pad, &stride, &dilation, dtype, dtype,
                                   false, false);
}

// The aligned stride of a statistics tensor of min(c, 64) equal channels,
// read with c stride 0 against a tensor of shape.
inline dim4 stats_bcast_stride(const dim4 &stats, data_type_t dtype) {
    dim4 st = aligned_stride(stats, dtype);
    st.c = 0;
    return st;
}

// x = 1 / sqrt(x) with num_iter iterations; FP16 and BF16 through an FP32
// copy in work.
inline void rsqrt_any(local_addr_t x, local_addr_t work, const dim4 &shape, int num_iter,
                      data_type_t dtype) {
    if (dtype == DT_FP32) {
        tpu_bdc_fp32_tunable_rsqrt(x, x, &shape, num_iter);
        return;
    }
    tpu_bdc_cast(work, x, &shape, nullptr, nullptr, DT_FP32, dtype, RM_HALF_AWAY_FROM_ZERO);
    tpu_bdc_fp32_tunable_rsqrt(work, work, &shape, num_iter);
    tpu_bdc_cast(x, work, &shape, nullptr, nullptr, dtype, DT_FP32, RM_HALF_AWAY_FROM_ZERO);
}

// affine bit 0: x per-channel weight, bit 1: + per-channel bias, in place.
inline void channel_affine(local_addr_t x, local_addr_t weight, local_addr_t bias,
                           const dim4 &shape, int affine, data_type_t dtype) {
    switch (affine) {
    case 1: tpu_bdc_fp_scale(x, x, weight, &shape, dtype); break;
    case 2: tpu_bdc_fp_bias(x, x, bias, &shape, dtype); break;
    case 3: tpu_bdc_fp_scale_bias(x, x, weight, bias, &shape, dtype); break;
    default: break;
    }
}

}  // namespace qk_local

#endif
