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

// dst = clamp(src, 0, hi) in FP32.
void warp_clamp(local_addr_t dst, local_addr_t src, float hi, const warp_block &b);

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

// "Not support yet !" on its own line.
void warp_not_supported();

// Outputs whose larger side, rounded up to 64, exceeds this are refused.
constexpr int kWarpMaxSide = 4096;

}  // namespace qk::cv

#endif
