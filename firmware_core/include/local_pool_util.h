#ifndef LOCAL_POOL_UTIL_H
#define LOCAL_POOL_UTIL_H

// Shared steps of the reduction, arg and softmax local kernels: pooling with
// a window over the whole reduced extent (zero padding, stride 1, dilation
// 1) and the aligned strides of a tile. Internal to the local kernels:
// nothing here is exported.

#include "common_def.h"
#include "local_binary_util.h"
#include "tpu_bdc_pool.h"
#include "tpu_chip.h"

namespace qk_local {

inline int ceil_div(int a, int b) { return (a + b - 1) / b; }
inline int align_up(int a, int b) { return ceil_div(a, b) * b; }

// Channel rows per lane.
inline int lane_rows(int c) { return ceil_div(c, tpu_npu_num()); }

// Aligned strides (elements) of a tile of shape (n, c, h, w) from lane 0.
inline dim4 aligned_stride(const dim4 &shape, data_type_t dtype) {
    const int cs = align_up(shape.h * shape.w, tpu_eu_num(dtype));
    return {lane_rows(shape.c) * cs, cs, shape.w, 1};
}

// Bytes per lane between two batches of an aligned tile.
inline uint32_t batch_bytes(const dim4 &shape, data_type_t dtype) {
    return (uint32_t)aligned_stride(shape, dtype).n * (uint32_t)tpu_data_type_size(dtype);
}

// The window and output shape of a one-axis reduction: axis 0 reduces w,
// any other value h.
struct axis_window {
    int kh, kw;
    dim4 out;
};
inline axis_window window_of(const dim4 &s, int axis) {
    if (axis == 0) return {1, s.w, {s.n, s.c, s.h, 1}};
    return {s.h, 1, {s.n, s.c, 1, s.w}};
}

struct window2 {
    dim2 kernel;
    padding_t pad = {0, 0, 0, 0};
    dim2 stride = {1, 1};
    dim2 dilation = {1, 1};
};

// Window sum times scale (float types); scale given in FP32.
inline void pool_avg(local_addr_t out, local_addr_t in, const dim4 &shape, int kh, int kw,
                     float scale, data_type_t dtype) {
    window2 w{{kh, kw}};
    tpu_bdc_fp_avg_pool2d(out, in, &shape, &w.kernel, &w.pad, &w.stride, &w.dilation, dtype,
                          fp32_const(scale, dtype));
}

// Window maximum, pad value 0: float types (pool_max) or 8-bit data
// (pool_max_int8).
using max_pool_fn = void (*)(local_addr_t, local_addr_t, const dim4 *, const dim2 *,
                             const padding_t *, const dim2 *, const dim2 *, data_type_t,
                             scalar_t);
inline void pool_max_with(max_pool_fn op, local_addr_t out, local_addr_t in, const dim4 &shape,
                          int kh, int kw, data_type_t dtype) {
    window2 w{{kh, kw}};
    scalar_t zero;
    zero.u32 = 0;
    op(out, in, &shape, &w.kernel, &w.pad, &w.stride, &w.dilation, dtype, zero);
}
inline void pool_max(local_addr_t out, local_addr_t in, const dim4 &shape, int kh, int kw,
                     data_type_t dtype) {
    pool_max_with(tpu_bdc_fp_max_pool2d, out, in, shape, kh, kw, dtype);
}
inline void pool_max_int8(local_addr_t out, local_addr_t in, const dim4 &shape, int kh, int kw,
                          data_type_t dtype) {
    pool_max_with(tpu_bdc_int8_max_pool2d, out, in, shape, kh, kw, dtype);
}

// dst = 0 - src (float types).
inline void fp_negate(local_addr_t dst, local_addr_t src, const dim4 &shape, data_type_t dtype,
                      const dim4 *dst_stride = nullptr, const dim4 *src_stride = nullptr) {
    tpu_bdc_fp_C_sub(dst, src, fp32_const(0.0f, dtype), &shape, dst_stride, src_stride, dtype);
}

}  // namespace qk_local

#endif
