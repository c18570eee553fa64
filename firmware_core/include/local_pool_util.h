#ifndef LOCAL_POOL_UTIL_H
#define LOCAL_POOL_UTIL_H

// Shared steps of the pooling local kernels: the pad that yields the
// requested output, the count of real input positions under a border window,
// the pad values of max pooling, plane addressing of 3-D tiles and the
// rescaling of border windows of an average. Internal to the local kernels:
// nothing here is exported.

#include <algorithm>

#include "common_def.h"
#include "local_binary_util.h"
#include "tpu_bdc_eltwise.h"
#include "tpu_chip.h"

namespace qk_local {

// One direction (d, h or w) of a window operation.
struct pool_axis {
    int in, out, k, stride, dilation, pad_first, pad_last;

    // The last pad that makes the window operation yield exactly `out`
    // positions, the dilated window extent counted.
    int fitted_last_pad() const {
        const int extent = dilation * (k - 1) + 1;
        return std::max(0, (out - 1) * stride + extent - in - pad_first);
    }
    // Real input positions under the window of output i.
    int count(int i) const {
        const int start = i * stride - pad_first;
        if (start < 0) return std::min(k + start, in);
        if (start + k > in) return in - start;
        return k;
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
        const int denom = a.k - fitted + a.pad_last;
        if (fitted > a.pad_last && denom > 0 && a.out > 0)
            apply(a.out - 1, (float)a.k / (float)denom);
    };
    axis(depth, depth_slice);
    axis(rows, row);
    axis(cols, col);
}

}  // namespace qk_local

#endif
