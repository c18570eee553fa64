#ifndef QK_DEVICE_CV_PLANES_H
#define QK_DEVICE_CV_PLANES_H

// The planes of the per-pixel kernels: the plane count and, for the kernels
// of two input images (whose records share their first 136 bytes), one
// plane's addresses, size and strides.

#include <stdint.h>

#include "qk_device_cv_pixel.h"
#include "qk_device_cv_util.h"

namespace qk::cv {

struct two_input_plane {
    uint64_t src0, src1, dst;
    int width, height;
    int src0_stride, src1_stride, dst_stride;
};

inline two_input_plane read_two_input_plane(const void *rec, int i) {
    using T = cv_absdiff_param_t;
    two_input_plane p;
    p.src0 = CV_ELEM(rec, T, src0_addr, i);
    p.src1 = CV_ELEM(rec, T, src1_addr, i);
    p.dst = CV_ELEM(rec, T, dst_addr, i);
    p.width = CV_ELEM(rec, T, width, i);
    p.height = CV_ELEM(rec, T, height, i);
    p.src0_stride = CV_ELEM(rec, T, src0_stride, i);
    p.src1_stride = CV_ELEM(rec, T, src1_stride, i);
    p.dst_stride = CV_ELEM(rec, T, dst_stride, i);
    return p;
}

// The planes to work: channels above 3 are refused (the per-plane arrays
// hold 3), a count below 1 works none.
inline int plane_count(int channels, const char *path, int line, const char *func) {
    refuse_unless(channels <= 3, path, line, func, "param->channels <= 3");
    return channels > 0 ? channels : 0;
}

// Address of row `row` of a plane at base with row stride `stride` bytes.
inline uint64_t row_addr(uint64_t base, int64_t row, int64_t stride) {
    return base + (uint64_t)(row * stride);
}

// The per-plane walk of a kernel of two input images: the width check
// against the budget and the slice plan (one byte per element) of every
// plane, so that a refusal comes before any command; then for each slice the
// loads of both images to a_at and b_at, the kernel's compute and the store
// from out_at.
template <typename Compute>
void two_input_planes(const void *rec, int q, local_addr_t a_at, local_addr_t b_at,
                      local_addr_t out_at, const char *path, int line, const char *func,
                      Compute &&compute) {
    const int planes = plane_count(CV_FIELD(rec, cv_absdiff_param_t, channels), path, line, func);
    two_input_plane p[3];
    plane_slices plan[3];
    for (int i = 0; i < planes; i++) {
        p[i] = read_two_input_plane(rec, i);
        const int size_max = q;
        check(p[i].width <= size_max, path, line, func, "param->width[i] <= size_max");
        plan[i] = plan_plane_rows(p[i].width, p[i].height, 1, q, path, line, func);
    }
    for (int i = 0; i < planes; i++) {
        for (int k = 0; k < plan[i].count; k++) {
            const int64_t row = (int64_t)k * plan[i].slice_rows;
            const int rows = slice_rows_of(plan[i], k);
            load_slice(a_at, row_addr(p[i].src0, row, p[i].src0_stride), rows, p[i].width,
                       p[i].src0_stride, DT_UINT8);
            load_slice(b_at, row_addr(p[i].src1, row, p[i].src1_stride), rows, p[i].width,
                       p[i].src1_stride, DT_UINT8);
            compute(rows, p[i].width);
            store_slice(row_addr(p[i].dst, row, p[i].dst_stride), out_at, rows, p[i].width,
                        p[i].dst_stride, DT_UINT8);
        }
    }
}

}  // namespace qk::cv

#endif
