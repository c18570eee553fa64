// Nearest-neighbour affine and perspective warps of three 8-bit planes. The
// tensor engine computes the source index of every output pixel, block of
// rows by block of rows, into the record's index list; the gather engine
// then builds each output plane from a copy of the source plane.
#include <algorithm>
#include <cstring>

#include "qk_device_cv_warp.h"
#include "qk_device_cv_warp_grid.h"
#include "tpu_bdc_cmp.h"
#include "tpu_bdc_eltwise.h"
#include "tpu_bdc_rqdq.h"
#include "tpu_gdma.h"
#include "tpu_hau.h"
#include "tpu_kernel.h"

using namespace qk::cv;

namespace {

using nearest_args = warp_gather_args;

// Grids of the two kernels: one row value for every row of the block, at
// least aw of them. A block of a tall narrow output has more rows than aw.
int grid_row_count(const warp_block &b) {
    return std::max(b.aw, (int)align_up(b.rows, kLanes));
}
void gen_coordinate_(local_addr_t a, int x0, const warp_block &b) {
    warp_coordinate_grid(a, b, x0, grid_row_count(b));
}
void gen_coordinate_perspective_bak(local_addr_t a, int x0, const warp_block &b) {
    warp_coordinate_grid(a, b, x0, grid_row_count(b));
}

// X (at 2B) and Y (at 3B) as floored UINT32 source positions, then their
// index to index_buf at the block's first row.
void finish_index(const nearest_args &p, const warp_block &b) {
    const local_addr_t X = b.buf(2), Y = b.buf(3);
    const dim4 shape = b.shape(), st = b.stride();
    warp_clamp(X, X, last_index(p.src_w), b);
    warp_clamp(Y, Y, last_index(p.src_h), b);
    tpu_bdc_fp_floor(X, X, &shape, &st, &st, DT_FP32);
    tpu_bdc_fp_floor(Y, Y, &shape, &st, &st, DT_FP32);
    tpu_bdc_cast(X, X, &shape, &st, &st, DT_UINT32, DT_FP32, RM_HALF_AWAY_FROM_ZERO);
    tpu_bdc_cast(Y, Y, &shape, &st, &st, DT_UINT32, DT_FP32, RM_HALF_AWAY_FROM_ZERO);
    warp_index(Y, Y, (uint32_t)p.src_w, X, b);
    tpu_poll();
    warp_store(p.index_buf + 4ull * (uint64_t)b.y0 * (uint64_t)p.dst_w, Y, b, p.dst_w, DT_UINT32);
    tpu_poll();
}

void coordinates_transformation_(const nearest_args &p, const warp_block &b) {
    warp_transform_row(b.buf(2), p.m, b);
    warp_transform_row(b.buf(3), p.m + 3, b);
    finish_index(p, b);
}

void coordinates_transformation(const nearest_args &p, const warp_block &b) {
    const dim4 shape = b.shape(), st = b.stride();
    const local_addr_t X = b.buf(2), Y = b.buf(3), W = b.buf(0);
    warp_transform_row(X, p.m, b);
    warp_transform_row(Y, p.m + 3, b);
    warp_transform_row(W, p.m + 6, b);  // over the x grid, read before written
    tpu_bdc_fp32_div(X, X, W, &shape, &st, &st, &st);
    tpu_bdc_fp32_div(Y, Y, W, &shape, &st, &st, &st);
    tpu_bdc_fp_add_C(X, X, f32c(0.5f), &shape, &st, &st, DT_FP32);
    tpu_bdc_fp_add_C(Y, Y, f32c(0.5f), &shape, &st, &st, DT_FP32);
    finish_index(p, b);
}

// The block plan, the index list, then each plane copied, gathered and
// stored.
template <typename Grid, typename Body>
void nearest_warp(const nearest_args &p, int extra_blocks, Grid grid, Body body) {
    const int M = warp_plan_side(p.dst_h, p.dst_w);
    if (M <= 0) return;
    if (M <= 1024) {
        const warp_block b = make_warp_block(0, p.dst_h, M, M);
        grid(0, 0, b);
        body(p, b);
    } else {
        const int aw = (int)align_up(p.dst_w, kLanes);
        const int n = (int)ceil_div((int64_t)p.dst_h * aw, 1048576) + extra_blocks;
        const int q = p.dst_h / n;
        for (int k = 0; k < n; k++) {
            const int y0 = k * q, rows = k + 1 < n ? q : p.dst_h - y0;
            if (rows <= 0) continue;
            const warp_block b = make_warp_block(y0, rows, aw, rows);
            grid(0, 0, b);
            body(p, b);
        }
    }
    const uint64_t plane = (uint64_t)p.src_h * (uint64_t)p.src_w;
    const uint64_t out = (uint64_t)p.dst_h * (uint64_t)p.dst_w;
    for (int c = 0; c < 3; c++) {
        tpu_gdma_system_cpy(p.plane_buf, p.src + c * plane, (uint32_t)plane, DT_UINT8);
        tpu_poll();
        tpu_hau_line_gather(p.gather_buf, p.plane_buf, p.index_buf, 0, (int)plane, 1, (int)out, 0,
                            (int)plane - 1, DT_UINT8, 1);
        tpu_hau_poll();
        tpu_gdma_system_cpy(p.dst + c * out, p.gather_buf, (uint32_t)out, DT_UINT8);
        tpu_poll();
    }
}

void nodechip_cv_warp_affine_1n_(const nearest_args &p) {
    nearest_warp(p, 4, gen_coordinate_, coordinates_transformation_);
}

void cv_warp_perspective_t9k(const nearest_args &p) {
    nearest_warp(p, 1, gen_coordinate_perspective_bak, coordinates_transformation);
}

}  // namespace

void qk_cv_warp_affine_t9k(const void *param) {
    tpu_initialize();
    using T = qk_cv_warp_affine_param_t;
    // The translation terms are raised by 0.5 in the record itself.
    nearest_args p = read_warp_gather_args<T>(param);
    p.m[2] += 0.5f;
    p.m[5] += 0.5f;
    memcpy((uint8_t *)const_cast<void *>(param) + offsetof(T, m), p.m, 6 * sizeof(float));
    nodechip_cv_warp_affine_1n_(p);
    tpu_poll();
}

void qk_cv_warp_perspective_t9k(const void *param) {
    tpu_initialize();
    using T = qk_cv_warp_perspective_param_t;
    cv_warp_perspective_t9k(read_warp_gather_args<T>(param));
    tpu_poll();
}
