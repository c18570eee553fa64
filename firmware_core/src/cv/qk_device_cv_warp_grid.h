#ifndef QK_DEVICE_CV_WARP_GRID_H
#define QK_DEVICE_CV_WARP_GRID_H

// The block layout of the warp kernels and their coordinate grid. A block is
// `rows` output rows from row y0, `dst_w` pixels wide; output row
// y0 + 64g + l lies in lane l, row group g, each group's row aw elements.
// Every per-pixel buffer of a block has this layout and takes
// B = 4 x aw x G bytes per lane (G row groups); buffer k sits at k x B.

#include <stdint.h>

#include "common_def.h"
#include "qk_device_cv_util.h"

namespace qk::cv {

struct warp_block {
    int y0;    // first output row
    int rows;  // output rows of the block
    int aw;    // elements of one group's row
    int groups;
    uint32_t bytes;  // B

    // The tensor-engine view: rows channels of aw elements.
    dim4 shape() const { return {1, rows, 1, aw}; }
    dim4 stride() const { return {groups * aw, aw, aw, 1}; }
    local_addr_t buf(int k) const { return (local_addr_t)(k * bytes); }
};

// grid_rows: the rows the buffers are sized for (at least rows).
inline warp_block make_warp_block(int y0, int rows, int aw, int grid_rows) {
    warp_block b;
    b.y0 = y0;
    b.rows = rows;
    b.aw = aw;
    b.groups = (int)ceil_div(grid_rows, kLanes);
    b.bytes = (uint32_t)(4 * aw * b.groups);
    return b;
}

// The FP32 x grid at a (every row x0, x0 + 1, ...) and y grid at a + B (the
// row's number); y_count values y0, y0 + 1, ... are distributed through the
// scratch buffer at a + 2B. Ends with tpu_poll.
void warp_coordinate_grid(local_addr_t a, const warp_block &b, int x0, int y_count);

// FP32 constant.
inline scalar_t f32c(float v) {
    scalar_t s;
    s.f32 = v;
    return s;
}

// dst = r0 x + r1 y + r2 over the grid at buffers 0 (x) and 1 (y): the scale
// and bias, then the multiply-accumulate.
void warp_transform_row(local_addr_t dst, const float *r, const warp_block &b);

// lo = floor(src), hi = ceil(src) in FP32.
void warp_floor_ceil(local_addr_t lo, local_addr_t hi, local_addr_t src, const warp_block &b);

// The fields of the records that carry one index list, one plane copy and
// one gather result (the nearest warps and the bilinear perspective warp).
struct warp_gather_args {
    uint64_t src, dst, index_buf, plane_buf, gather_buf;
    float m[9];
    int src_h, src_w, dst_h, dst_w;
};

template <typename T>
warp_gather_args read_warp_gather_args(const void *rec) {
    warp_gather_args p = {};
    p.src = CV_FIELD(rec, T, src);
    p.dst = CV_FIELD(rec, T, dst);
    p.index_buf = CV_FIELD(rec, T, index_buf);
    p.plane_buf = CV_FIELD(rec, T, plane_buf);
    p.gather_buf = CV_FIELD(rec, T, gather_buf);
    for (size_t i = 0; i < sizeof(T::m) / sizeof(float); i++) p.m[i] = CV_ELEM(rec, T, m, i);
    p.src_h = CV_FIELD(rec, T, src_h);
    p.src_w = CV_FIELD(rec, T, src_w);
    p.dst_h = CV_FIELD(rec, T, dst_h);
    p.dst_w = CV_FIELD(rec, T, dst_w);
    return p;
}

// dst = clamp(src, 0, hi) in FP32.
void warp_clamp(local_addr_t dst, local_addr_t src, float hi, const warp_block &b);

// The last index of a source extent n as the clamp bound: n - 1 in 64 bits,
// so that any record extent (INT_MIN included) has one.
inline float last_index(int n) { return (float)((int64_t)n - 1); }

// dst = y * w + x over UINT32 buffers.
void warp_index(local_addr_t dst, local_addr_t y, uint32_t w, local_addr_t x, const warp_block &b);

// The block's rows x dst_w elements of local buffer src to global dst
// (row-major, dst_w per row) or back.
void warp_store(global_addr_t dst, local_addr_t src, const warp_block &b, int dst_w,
                data_type_t dtype);
void warp_load(local_addr_t dst, global_addr_t src, const warp_block &b, int dst_w,
               data_type_t dtype);

// The block's samples at src (8-bit, or FP32 when !is_u8) as FP32 at dst;
// 8-bit samples pass through the staging buffer stage.
void warp_load_fp32(local_addr_t dst, local_addr_t stage, global_addr_t src, bool is_u8,
                    const warp_block &b, int dst_w);

// M = align_up(max(dst_h, dst_w), 64) of a warp's block plan. Above 4096
// prints "Not support yet !" on its own line and gives -1; an empty output
// (a side below 1) gives 0: in both cases nothing is computed.
int warp_plan_side(int dst_h, int dst_w);

}  // namespace qk::cv

#endif
