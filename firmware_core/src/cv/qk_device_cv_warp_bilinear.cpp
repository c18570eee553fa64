// Bilinear affine and perspective warps. For each block of output rows the
// tensor engine transforms the coordinate grid, clamps it to the source and
// derives the four corner indices and the weights; the gather engine fetches
// the corner samples from a copy of each source plane; the tensor engine
// blends them and the DMA engine stores the block.
#include <algorithm>
#include <cstring>

#include "qk_device_cv_planes.h"
#include "qk_device_cv_warp.h"
#include "qk_device_cv_warp_grid.h"
#include "tpu_bdc_cmp.h"
#include "tpu_bdc_eltwise.h"
#include "tpu_bdc_rqdq.h"
#include "tpu_chip.h"
#include "tpu_gdma.h"
#include "tpu_hau.h"
#include "tpu_kernel.h"

// Each entry point reads its record into plain arguments, plans blocks of output rows from the
// output size, and runs one block after another. Within a block the steps share local buffers
// numbered 0 to 15 from local address 0, and a buffer takes a new role once its old contents are
// spent, so the order of the steps matters. The affine path keeps all four index lists in L2 and
// gathers every corner of every channel before it blends. The perspective path works with one
// index list and one gather result at a time, so it gathers and blends channel by channel.
static constexpr const char *QK_SRC_PATH = "firmware_core/src/cv/qk_device_cv_warp_bilinear";

using namespace qk::cv;

namespace {

// plane_buf holds one source plane copy per channel, gather_buf is a pair used in turn, and
// corner_buf[k] takes the samples of corner k for all channels of a block, one channel after
// another. m is two rows of three: x factor, y factor, offset.
struct affine_args {
    uint64_t src, dst, plane_buf[3], gather_buf[2], corner_buf[4];
    bool src_u8, dst_u8;
    float m[6];
    int channels, src_h, src_w, dst_h, dst_w;
};

using perspective_args = warp_gather_args;

// Offsets of the four index regions of the affine kernel past the L2 start.
constexpr uint64_t kCornerRegion[4] = {0, 0x70000, 0xE0000, 0x150000};

// One stride serves the result and both operands, so all three must have the block layout; the
// padding up to aw is computed as well.
void fp_op(void (*op)(local_addr_t, local_addr_t, local_addr_t, const dim4 *, const dim4 *,
                      const dim4 *, const dim4 *, data_type_t),
           local_addr_t dst, local_addr_t a, local_addr_t c, const warp_block &b) {
    const dim4 shape = b.shape(), st = b.stride();
    op(dst, a, c, &shape, &st, &st, &st, DT_FP32);
}

void cast(local_addr_t dst, local_addr_t src, data_type_t to, data_type_t from,
          const warp_block &b) {
    const dim4 shape = b.shape(), st = b.stride();
    tpu_bdc_cast(dst, src, &shape, &st, &st, to, from, RM_HALF_AWAY_FROM_ZERO);
}

// v = w[0] s[0] + w[1] s[1] + w[2] s[2] + w[3] s[3] in this order.
void blend(local_addr_t v, const local_addr_t w[4], const local_addr_t s[4], const warp_block &b) {
    const dim4 shape = b.shape(), st = b.stride();
    // The multiply overwrites v, so nothing is carried over from the previous channel. v must be
    // none of the w or s buffers, which are still read after it is written.
    fp_op(tpu_bdc_fp_mul, v, w[0], s[0], b);
    for (int k = 1; k < 4; k++) tpu_bdc_fp32_mac(v, w[k], s[k], &shape, &st, &st, &st);
}

// floor(v + 0.5) as 8-bit samples at dst.
void round_to_u8(local_addr_t dst, local_addr_t v, const warp_block &b) {
    const dim4 shape = b.shape(), st = b.stride();
    // Works in v itself, so the unrounded blend is lost. The cast then sees a whole number and its
    // rounding mode has nothing to decide: 127.5 becomes 128.0 and then 128, 127.25 becomes 127.75
    // and then 127.
    tpu_bdc_fp_add_C(v, v, f32c(0.5f), &shape, &st, &st, DT_FP32);
    tpu_bdc_fp_floor(v, v, &shape, &st, &st, DT_FP32);
    cast(dst, v, DT_UINT8, DT_FP32, b);
}

// out[k] = fx[k] x fy[k]: the four corner weights from their factors.
void weights(const local_addr_t out[4], const local_addr_t fx[4], const local_addr_t fy[4],
             const warp_block &b) {
    for (int k = 0; k < 4; k++) fp_op(tpu_bdc_fp_mul, out[k], fx[k], fy[k], b);
}

// idx[k] = ys[k] x w + xs[k]: the four corner index lists.
void corner_indices(const local_addr_t idx[4], const local_addr_t ys[4], const local_addr_t xs[4],
                    uint32_t w, const warp_block &b) {
    for (int k = 0; k < 4; k++) warp_index(idx[k], ys[k], w, xs[k], b);
}

// ---- affine ---------------------------------------------------------------------

void cv_gen_coordinate_warp_affine_bilinear(local_addr_t a, int x0, const warp_block &b) {
    warp_coordinate_grid(a, b, x0, (int)align_up(b.rows, kLanes));
}

// Overwrites the grid in buffers 0 and 1 with weights, so each call needs a freshly built grid.
void cv_coordinates_transformation_warp_affine_bilinear(const affine_args &p,
                                                        const warp_block &b) {
    const dim4 shape = b.shape(), st = b.stride();
    const local_addr_t X = b.buf(3), Y = b.buf(4), x0 = b.buf(5), y0 = b.buf(6), x1 = b.buf(7),
                       y1 = b.buf(8), fx = b.buf(9), fy = b.buf(10), wx = b.buf(11),
                       wy = b.buf(12);
    warp_transform_row(X, p.m, b);
    warp_transform_row(Y, p.m + 3, b);
    // Clamping before floor and ceil keeps all four corners inside the source: with src_w 640, X =
    // 700 becomes 639, and floor and ceil both give 639.
    warp_clamp(X, X, last_index(p.src_w), b);
    warp_clamp(Y, Y, last_index(p.src_h), b);
    warp_floor_ceil(x0, x1, X, b);
    warp_floor_ceil(y0, y1, Y, b);
    // The fractions need the FP32 floors, so they are taken before the cast below turns x0 and y0
    // into integers.
    fp_op(tpu_bdc_fp_sub, fx, X, x0, b);
    fp_op(tpu_bdc_fp_sub, fy, Y, y0, b);
    // |fx - 1| equals 1 - fx because fx lies in [0, 1). X = 2.25 gives fx 0.25 and wx 0.75; on a
    // whole X, x0 and x1 coincide and x0 takes the full weight.
    tpu_bdc_fp_diff_abs_C(wx, fx, f32c(1.0f), &shape, &st, &st, DT_FP32);
    tpu_bdc_fp_diff_abs_C(wy, fy, f32c(1.0f), &shape, &st, &st, DT_FP32);
    for (local_addr_t c : {x0, y0, x1, y1}) cast(c, c, DT_UINT32, DT_FP32, b);
    // Corners bottom-left, top-left, bottom-right, top-right.
    const local_addr_t idx[4] = {b.buf(13), b.buf(14), b.buf(15), b.buf(2)};
    const local_addr_t iy[4] = {y1, y0, y1, y0}, ix[4] = {x0, x0, x1, x1};
    // With src_w 640, X = 2.25 and Y = 4.5 the four indices are 3202, 2562, 3203 and 2563.
    corner_indices(idx, iy, ix, (uint32_t)p.src_w, b);
    tpu_poll();
    const global_addr_t l2 = tpu_l2_sram_get_start_addr();
    // The regions lie 0x70000 bytes apart, room for 114688 indices of 4 bytes. The block plan
    // keeps a block at 102400 pixels or fewer, so one list ends before the next region starts.
    for (int k = 0; k < 4; k++) warp_store(l2 + kCornerRegion[k], idx[k], b, p.dst_w, DT_UINT32);
    tpu_poll();

    const data_type_t dt = p.src_u8 ? DT_UINT8 : DT_FP32;
    const uint64_t es = p.src_u8 ? 1 : 4;
    const uint64_t plane = (uint64_t)p.src_h * (uint64_t)p.src_w;
    const uint64_t block = (uint64_t)b.rows * (uint64_t)p.dst_w;
    for (int c = 0; c < p.channels; c++)
        tpu_gdma_system_cpy(p.plane_buf[c], p.src + c * plane * es, (uint32_t)plane, dt);
    tpu_poll();
    // Each gather overlaps the copy of the previous result.
    int j = 0;
    for (int k = 0; k < 4; k++) {
        // j flips on every gather and is not reset per corner: with three channels corner 0 uses
        // buffers 0, 1, 0 and corner 1 uses 1, 0, 1. A gather therefore does not write the buffer
        // that is still being copied out.
        for (int c = 0; c < p.channels; c++, j ^= 1) {
            tpu_hau_line_gather(p.gather_buf[j], p.plane_buf[c], l2 + kCornerRegion[k], 0,
                                (int)plane, 1, (int)block, 0, (int)plane - 1, dt, 1);
            // The first wait ends the previous copy, which frees its buffer for the next gather;
            // the second completes the current result before it is copied.
            tpu_poll();
            tpu_hau_poll();
            tpu_gdma_system_cpy(p.corner_buf[k] + c * block * es, p.gather_buf[j],
                                (uint32_t)block, dt);
        }
    }
    tpu_poll();

    // Weights in the corner order: (1 - fx) fy, (1 - fx)(1 - fy), fx fy, fx (1 - fy).
    const local_addr_t wt[4] = {b.buf(0), b.buf(1), b.buf(3), b.buf(4)};
    const local_addr_t ax[4] = {wx, wx, fx, fx}, ay[4] = {fy, wy, fy, wy};
    weights(wt, ax, ay, b);
    // With the weights computed and the index lists in L2, the corner positions and buffers 13 to
    // 15 are free for samples and scratch.
    const local_addr_t s[4] = {x0, y0, x1, y1};
    const local_addr_t stage = b.buf(13), v = b.buf(14), out = b.buf(15);
    const uint64_t oes = p.dst_u8 ? 1 : 4;
    const uint64_t out_plane = (uint64_t)p.dst_h * (uint64_t)p.dst_w;
    for (int c = 0; c < p.channels; c++) {
        for (int k = 0; k < 4; k++)
            warp_load_fp32(s[k], stage, p.corner_buf[k] + c * block * es, p.src_u8, b, p.dst_w);
        blend(v, wt, s, b);
        // Output planes follow each other without gaps. For a 1080 x 1920 FP32 output, channel 1
        // at row 45 starts at (2073600 + 86400) x 4 = 8640000 bytes.
        const global_addr_t at = p.dst + (c * out_plane + (uint64_t)b.y0 * p.dst_w) * oes;
        if (p.dst_u8) {
            round_to_u8(out, v, b);
            warp_store(at, out, b, p.dst_w, DT_UINT8);
        } else {
            warp_store(at, v, b, p.dst_w, DT_FP32);
        }
        tpu_poll();
    }
}

// Builds the grid at local address 0 because warp_transform_row reads it from buffers 0 and 1.
void affine_block(const affine_args &p, int y0, int rows, int aw) {
    const warp_block b = make_warp_block(y0, rows, aw, rows);
    cv_gen_coordinate_warp_affine_bilinear(0, 0, b);
    cv_coordinates_transformation_warp_affine_bilinear(p, b);
}

void api_cv_warp_affine_bilinear_t9k(const affine_args &p) {
    const int M = warp_plan_side(p.dst_h, p.dst_w);
    if (M <= 0) return;
    const int aw = (int)align_up(p.dst_w, kLanes);
    // Both sides are at most 320 here, so one block of at most 102400 pixels holds the whole
    // output.
    if (M <= 320) {
        affine_block(p, 0, p.dst_h, aw);
        return;
    }
    // For a 1080 x 1920 output, 2073600 / 102400 rounds up to 21, so n is 24 and q is 45 rows.
    const int n = (int)ceil_div((int64_t)p.dst_h * aw, 102400) + 3;
    // Blocks of at least one row, so that short outputs end.
    const int q = std::max(p.dst_h / n, 1);
    int y0 = 0;
    // Stopping at q or fewer remaining rows leaves 1 to q rows for the last block. A 2 x 4096
    // output has n = 4 and q = 1, and runs as two blocks of one row.
    for (; p.dst_h - y0 > q; y0 += q) affine_block(p, y0, q, aw);
    if (p.dst_h > y0) affine_block(p, y0, p.dst_h - y0, aw);
}

// ---- perspective ------------------------------------------------------------------

void cv_gen_coordinate_perspective_bilinear(local_addr_t a, int x0, const warp_block &b,
                                            int grid_rows) {
    warp_coordinate_grid(a, b, x0, (int)align_up(grid_rows, kLanes));
}

void cv_coordinates_transformation_warp_perspective_bilinear(const perspective_args &p,
                                                             const warp_block &b) {
    const dim4 shape = b.shape(), st = b.stride();
    const local_addr_t W = b.buf(0), X = b.buf(3), Y = b.buf(4), x0 = b.buf(5), y0 = b.buf(6),
                       x1 = b.buf(7), y1 = b.buf(8), fx = b.buf(9), fy = b.buf(10),
                       wx = b.buf(11), wy = b.buf(12);
    // X and Y come before W because W replaces the x grid that both of them read.
    warp_transform_row(X, p.m, b);
    warp_transform_row(Y, p.m + 3, b);
    warp_transform_row(W, p.m + 6, b);  // over the x grid, read before written
    // The bits are copied to get this exact float. It is added to the numerators before the
    // division, so its effect on a coordinate scales with 1 / W.
    uint32_t nudge_bits = 0x368637BDu;
    float nudge;
    memcpy(&nudge, &nudge_bits, 4);
    tpu_bdc_fp_add_C(X, X, f32c(nudge), &shape, &st, &st, DT_FP32);
    tpu_bdc_fp_add_C(Y, Y, f32c(nudge), &shape, &st, &st, DT_FP32);
    tpu_bdc_fp32_div(X, X, W, &shape, &st, &st, &st);
    tpu_bdc_fp32_div(Y, Y, W, &shape, &st, &st, &st);
    warp_clamp(X, X, last_index(p.src_w), b);
    warp_clamp(Y, Y, last_index(p.src_h), b);
    warp_floor_ceil(x0, x1, X, b);
    warp_floor_ceil(y0, y1, Y, b);
    for (local_addr_t c : {x1, y1, x0, y0}) cast(c, c, DT_UINT32, DT_FP32, b);
    // Corners top-left, bottom-left, top-right, bottom-right.
    const local_addr_t idx[4] = {b.buf(13), b.buf(14), b.buf(15), b.buf(2)};
    const local_addr_t iy[4] = {y0, y1, y0, y1}, ix[4] = {x0, x0, x1, x1};
    corner_indices(idx, iy, ix, (uint32_t)p.src_w, b);
    // The index lists needed integers, the fractions need FP32 again.
    cast(x0, x0, DT_FP32, DT_UINT32, b);
    cast(y0, y0, DT_FP32, DT_UINT32, b);
    fp_op(tpu_bdc_fp_sub, fx, X, x0, b);
    fp_op(tpu_bdc_fp_sub, fy, Y, y0, b);
    tpu_bdc_fp_C_sub(wx, fx, f32c(1.0f), &shape, &st, &st, DT_FP32);
    tpu_bdc_fp_C_sub(wy, fy, f32c(1.0f), &shape, &st, &st, DT_FP32);
    // Weights in the corner order: (1 - fx)(1 - fy), (1 - fx) fy, fx (1 - fy), fx fy.
    const local_addr_t wt[4] = {W, b.buf(1), X, Y};
    const local_addr_t ax[4] = {wx, wx, fx, fx}, ay[4] = {wy, fy, wy, fy};
    weights(wt, ax, ay, b);

    const local_addr_t s[4] = {x0, y0, x1, y1};
    // The weight factors are spent, so their buffers serve as scratch. The index buffers are not:
    // each list is stored again for every channel, so 13, 14, 15 and 2 must stay intact through
    // the loop.
    const local_addr_t stage = wx, v = wy, out = fx;
    const uint64_t plane = (uint64_t)p.src_h * (uint64_t)p.src_w;
    const uint64_t out_plane = (uint64_t)p.dst_h * (uint64_t)p.dst_w;
    const uint64_t block = (uint64_t)b.rows * (uint64_t)p.dst_w;
    for (int c = 0; c < 3; c++) {
        tpu_gdma_system_cpy(p.plane_buf, p.src + c * plane, (uint32_t)plane, DT_UINT8);
        for (int k = 0; k < 4; k++) {
            warp_store(p.index_buf, idx[k], b, p.dst_w, DT_UINT32);
            // Covers the plane copy, the index list just stored and the previous corner's load.
            // Without it the gather could read unfinished inputs or overwrite samples still being
            // loaded.
            tpu_poll();
            tpu_hau_line_gather(p.gather_buf, p.plane_buf, p.index_buf, 0, (int)plane, 1,
                                (int)block, 0, (int)plane - 1, DT_UINT8, 1);
            tpu_hau_poll();
            warp_load_fp32(s[k], stage, p.gather_buf, true, b, p.dst_w);
        }
        blend(v, wt, s, b);
        round_to_u8(out, v, b);
        warp_store(p.dst + c * out_plane + (uint64_t)b.y0 * p.dst_w, out, b, p.dst_w, DT_UINT8);
        tpu_poll();
    }
}

void perspective_block(const perspective_args &p, int y0, int rows, int aw, int grid_rows) {
    const warp_block b = make_warp_block(y0, rows, aw, grid_rows);
    cv_gen_coordinate_perspective_bilinear(0, 0, b, grid_rows);
    cv_coordinates_transformation_warp_perspective_bilinear(p, b);
}

void api_cv_warp_perspective_bilinear_t9k(const perspective_args &p) {
    const int M = warp_plan_side(p.dst_h, p.dst_w);
    if (M <= 0) return;
    // The single block is laid out as M x M even when one side is shorter; stores still take just
    // dst_w elements per row, so the padding stays out of the output.
    if (M <= 448) {
        perspective_block(p, 0, p.dst_h, M, M);
        return;
    }
    const int aw = (int)align_up(p.dst_w, kLanes);
    // A 1080 x 1920 output gives 11 + 1 = 12 blocks of 90 rows and no rest. A one-row output gives
    // n = 2 and q = 0, and its row is left to the rest block.
    const int n = (int)ceil_div((int64_t)p.dst_h * aw, 200704) + 1;
    const int q = p.dst_h / n;
    // Blocks of 0 rows issue nothing; the remainder block is skipped when empty.
    if (q > 0)
        for (int k = 0; k < n; k++) perspective_block(p, k * q, q, aw, q);
    const int rest = p.dst_h - n * q;
    if (rest > 0) perspective_block(p, n * q, rest, aw, rest);
}

}  // namespace

void cv_api_warp_affine_bilinear_t9k(const void *param) {
    tpu_initialize();
    using T = cv_api_warp_affine_bilinear_param_t;
    affine_args p;
    p.src = CV_FIELD(param, T, src);
    p.dst = CV_FIELD(param, T, dst);
    for (int i = 0; i < 3; i++) p.plane_buf[i] = CV_ELEM(param, T, plane_buf, i);
    for (int i = 0; i < 2; i++) p.gather_buf[i] = CV_ELEM(param, T, gather_buf, i);
    for (int i = 0; i < 4; i++) p.corner_buf[i] = CV_ELEM(param, T, corner_buf, i);
    p.src_u8 = CV_FIELD(param, T, src_is_u8) != 0;
    // The source flag selects 8-bit for any nonzero value, while the output is 8-bit for 1 alone
    // and FP32 otherwise.
    p.dst_u8 = CV_FIELD(param, T, dst_is_u8) == 1;
    for (int i = 0; i < 6; i++) p.m[i] = CV_ELEM(param, T, m, i);
    // The record holds three plane slots: more planes are refused, fewer
    // than one work none.
    p.channels = plane_count(CV_FIELD(param, T, channels), QK_SRC_PATH, __LINE__,
                             "cv_api_warp_affine_bilinear_t9k");
    p.src_h = CV_FIELD(param, T, src_h);
    p.src_w = CV_FIELD(param, T, src_w);
    p.dst_h = CV_FIELD(param, T, dst_h);
    p.dst_w = CV_FIELD(param, T, dst_w);
    api_cv_warp_affine_bilinear_t9k(p);
    tpu_poll();
}

void cv_api_warp_perspective_bilinear_t9k(const void *param) {
    tpu_initialize();
    using T = cv_api_warp_perspective_bilinear_param_t;
    // The fields are copied out by offset, so the record may have any alignment.
    const perspective_args p = read_warp_gather_args<T>(param);
    api_cv_warp_perspective_bilinear_t9k(p);
    tpu_poll();
}
