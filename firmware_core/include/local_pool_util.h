#ifndef LOCAL_POOL_UTIL_H
#define LOCAL_POOL_UTIL_H

// Shared steps of the pooling, reduction, arg and softmax local kernels:
// pooling with a window over the whole reduced extent (zero padding, stride
// 1, dilation 1), the aligned strides of a tile, the pad that yields the
// requested output, the count of real input positions under a border
// window, the pad values of max pooling, plane addressing of 3-D tiles and
// the rescaling of border windows of an average. Internal to the local
// kernels: nothing here is exported.

#include <algorithm>

#include "common_def.h"
#include "local_binary_util.h"
#include "qk_kit.h"
#include "tpu_bdc_eltwise.h"
#include "tpu_bdc_pool.h"
#include "tpu_chip.h"

namespace qk_local {


using ::qk::ceil_div;
using ::qk::align_up;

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


// One direction (d, h or w) of a window operation.
struct pool_axis {
    int in, out, k, stride, dilation, pad_first, pad_last;

    // The last pad that makes the window operation yield exactly `out`
    // positions, the dilated window extent counted.
    int fitted_last_pad() const {
        // In 64 bits: sizes from a request record may be anything.
        const int64_t extent = (int64_t)dilation * ((int64_t)k - 1) + 1;
        const int64_t v = ((int64_t)out - 1) * stride + extent - in - pad_first;
        return (int)std::min<int64_t>(std::max<int64_t>(0, v), INT32_MAX);
    }
    // Real input positions under the window of output i; in 64 bits, held
    // in the int range, for a record's strides and pads.
    int count(int i) const {
        const int64_t start = (int64_t)i * stride - pad_first;
        int64_t c = k;
        if (start < 0) c = std::min<int64_t>(k + start, in);
        else if (start + k > in) c = in - start;
        return (int)std::min<int64_t>(std::max<int64_t>(c, INT32_MIN), INT32_MAX);
    }
};

// The most negative finite value of a float type, the pad value of max
// pooling.
inline scalar_t fp_lowest(data_type_t dtype) {
    scalar_t s;
    s.u32 = dtype == DT_FP32 ? 0xff7fffffu : dtype == DT_FP16 ? 0xfbffu : 0xff7fu;
    return s;
}

// Pad value of int8 max pooling: -128 for DT_INT8, 0 otherwise.
inline scalar_t int8_lowest(data_type_t dtype) {
    scalar_t s;
    s.u32 = dtype == DT_INT8 ? 0x80u : 0u;
    return s;
}

// A set of 2-D planes (d x n, c, h, w) in the aligned layout: plane p at
// addr + p x plane_bytes.
struct plane_set {
    local_addr_t addr;
    int planes, c, h, w;
    data_type_t dtype;

    dim4 stride() const {
        const dim4 s = {planes, c, h, w};
        dim4 st;
        tpu_aligned_stride(&st, tpu_npu_index(addr), &s, dtype);
        return st;
    }
    uint32_t plane_bytes() const { return (uint32_t)stride().n * tpu_data_type_size(dtype); }
    local_addr_t plane(int p) const { return addr + (local_addr_t)p * plane_bytes(); }
    dim4 plane_shape() const { return {1, c, h, w}; }
    dim4 shape() const { return {planes, c, h, w}; }
};

// Multiplies the border slices of an average in place by k / count. The
// planes hold `groups` consecutive groups of `depth.out` depth slices
// (group g, depth od at plane od x groups + g); depth is skipped when its k
// is 0. Mode 1 rescales every slice whose window holds fewer real inputs
// than k; mode 0 rescales the last slice by k / (k - fitted + given) where
// the fitted last pad exceeds the caller's; other modes nothing. Slices
// without any real input, and non-positive mode-0 denominators, are left.
inline void scale_border(const plane_set &ps, int groups, const pool_axis &depth,
                         const pool_axis &rows, const pool_axis &cols, int mode) {
    if (mode != 0 && mode != 1) return;
    const int esize = tpu_data_type_size(ps.dtype);
    const dim4 st = ps.stride();
    auto mul = [&](local_addr_t at, const dim4 &shape, float f) {
        tpu_bdc_fp_mul_C(at, at, fp32_const(f, ps.dtype), &shape, &st, &st, ps.dtype);
    };
    auto depth_slice = [&](int od, float f) {
        const dim4 s = {groups, ps.c, ps.h, ps.w};
        mul(ps.plane(od * groups), s, f);
    };
    auto row = [&](int i, float f) {
        const dim4 s = {ps.planes, ps.c, 1, ps.w};
        mul(ps.addr + (local_addr_t)(i * ps.w * esize), s, f);
    };
    auto col = [&](int j, float f) {
        const dim4 s = {ps.planes, ps.c, ps.h, 1};
        mul(ps.addr + (local_addr_t)(j * esize), s, f);
    };
    auto axis = [&](const pool_axis &a, auto &&apply) {
        if (a.k <= 0) return;
        if (mode == 1) {
            for (int i = 0; i < a.out; i++) {
                const int cnt = a.count(i);
                if (cnt != a.k && cnt > 0) apply(i, (float)a.k / (float)cnt);
            }
            return;
        }
        const int fitted = a.fitted_last_pad();
        const int64_t denom = (int64_t)a.k - fitted + a.pad_last;  // a record's pads
        if (fitted > a.pad_last && denom > 0 && a.out > 0)
            apply(a.out - 1, (float)a.k / (float)denom);
    };
    axis(depth, depth_slice);
    axis(rows, row);
    axis(cols, col);
}

}  // namespace qk_local

#endif
