// Float reduction of a tensor in global memory over any set of its axes: the
// shape is normalised to four axes, then one axis, two axes or a chain of two
// stages through the caller's work buffer are reduced by the tiled kernels
// over H, W and H-W. The batch and channel axes go through a transpose that
// makes them the last axis. Also the body of the router's row of id 24.
#include "nodechip_reduce.h"

#include <math.h>
#include <stdio.h>
#include <string.h>

#include "global_layer_util.h"
#include "reduce_layer_util.h"
#include "nodechip_active_global.h"
#include "nodechip_transpose.h"
#include "qk_fatal.h"
#include "tpu_bdc_eltwise.h"
#include "tpu_chip.h"
#include "tpu_gdma.h"
#include "tpu_kernel.h"
#include "tpu_utils.h"

// Reduces a tensor by routing it to one of three tiled kernels. api_reduce_request unpacks a
// record for nodechip_reduce_full, which drops unit axes, normalises the shape and picks a direct
// kernel, a transpose followed by a kernel, or a chain of two stages. Each kernel asks a splitter
// for its slicing, takes its local regions and runs load, reduce and store steps over two
// alternating tiles. A non-null buffer_size turns the same walk into a size query that computes
// nothing. Splitter estimates and the regions the kernels take must be kept in step.
static constexpr const char *QK_SRC_PATH = "firmware_core/src/global_layer/nodechip_reduce";

namespace {

using namespace qk::reduce;
using qk::gl::check_always;

// L2 in any type but DT_FP32 needs an extra DT_FP32 region. The splitters budget for it and the
// kernels allocate it under this same test.
bool needs_fp32(int method, data_type_t dt) { return method == REDUCE_L2 && dt != DT_FP32; }

// The product along w folds a row whose length is not a power of two into a
// narrower work tensor; that work area cannot be the input tile itself (the
// two strides differ), so those products get a work area of the tile's size.
bool needs_prod_work(int method, int W) { return method == REDUCE_PROD && (W & (W - 1)) != 0; }

// Slicing of the W (mode 0) and H-W (mode 1) kernels: the channel cut first,
// then the H cut; secs[0] and secs[1] receive csecs and hsecs.
void split_ch_align_bank(const int *shape, int method, data_type_t dt, int mode, int *secs) {
    // secs is written only when a cut is needed, so the caller must preset it to {1, 1}; a tensor
    // that fits whole leaves it untouched.
    const lane_geom g = geom();
    const int64_t N = shape[0], C = shape[1], H = shape[2], W = shape[3];
    const int64_t cpl = ceil_div(C, g.lanes);
    const int eu = tpu_eu_num(dt);
    const bool f32 = needs_fp32(method, dt);
    // For this case the input tile grows by a block eu columns wide. With eu = 16, W = 32 and W =
    // 48 qualify, W = 16 and W = 40 do not. nodechip_reduce_w repeats the test when it sizes its
    // tiles; if the two disagree, the tiles no longer match the budget.
    const bool min_extra = mode == 0 && method == REDUCE_MIN && W > eu && W % eu == 0;
    // Per-lane sizes of one channel.
    int64_t in1 = N * fsz((int)H, (int)W, dt) + (min_extra ? N * fsz((int)H, eu, dt) : 0);
    int64_t out1 = mode == 0 ? N * fsz((int)H, 1, dt) : N * fsz(1, 1, dt);
    int64_t extra1 = mode == 0 ? 0 : N * fsz(eu, 1, dt);
    int64_t fp1 = !f32 ? 0 : mode == 0 ? N * fsz((int)H, 1, DT_FP32) : N * fsz(1, 1, DT_FP32);
    const bool pw = needs_prod_work(method, (int)W);
    const int64_t pw1 = pw && mode == 0 ? N * fsz((int)H, (int)W, dt) : 0;
    // Local bytes for ch channels per lane. Input and output count twice because two tiles of each
    // are alive at once; the scratch regions are shared between the tiles and count once.
    auto need_of = [&](int64_t ch) {
        return 2 * (bank_up(g, in1 * ch) + bank_up(g, out1 * ch)) + bank_up(g, extra1 * ch) +
               bank_up(g, fp1 * ch) + bank_up(g, pw1 * ch);
    };
    if (need_of(cpl) <= g.mem) return;
    // Channel cut: never more sections than channels per lane.
    int csecs = 1;
    int64_t ch = cpl;
    if (cpl >= 2) {
        // Tries section counts upwards from 2 and stops at the first that fits, or at one channel
        // per lane, where the H cut takes over. For cpl = 5 the slices tried are 3, 2, 2 and 1
        // channels. The 65535 bound is on channels across all lanes, so a slice that fits in
        // memory may still be cut further.
        for (csecs = 2;; csecs++) {
            ch = ceil_div(cpl, csecs);
            const bool fits = need_of(ch) <= g.mem;
            if ((csecs >= cpl || fits) && ch * g.lanes <= 65535) break;
        }
    }
    secs[0] = csecs;
    if (need_of(ch) <= g.mem) return;
    // H cut.
    const int64_t B = mode == 1 ? ch * N * fsz((int)H, 1, dt) : 0;
    int64_t need = 2 * (bank_up(g, in1 * ch) + bank_up(g, out1 * ch) + bank_up(g, B)) +
                   bank_up(g, fp1 * ch) + (pw ? bank_up(g, ch * N * fsz((int)H, (int)W, dt)) : 0);
    int64_t hsecs = ceil_div(need, g.mem);
    int64_t hs = ceil_div(H, hsecs);
    while (need > g.mem) {
        // One row is the finest H cut, so a need still above the lane memory cannot be tiled. The
        // break also avoids dividing by hs - 1 = 0 if execution continues past the assertion.
        if (hs <= 1) {
            QK_REQ_ASSERT_AT(false, "split_ch_align_bank", __LINE__, "hslice > 0");
            break;
        }
        // Jumps to the next section count that really shortens the slice, skipping counts that
        // round to the same height. With H = 100 and a need of 2.5 lane memories, the first guess
        // is 3 sections of 34 rows; this pass takes ceil(100 / 33) = 4 sections of 25, and the
        // next ceil(100 / 24) = 5 sections of 20.
        hsecs = ceil_div(H, hs - 1);
        hs = ceil_div(H, hsecs);
        const int h = (int)hs;
        const int64_t in_s =
            ch * N * fsz(h, (int)W, dt) + (min_extra ? ch * N * fsz(h, eu, dt) : 0);
        const int64_t out_s = mode == 0 ? ch * N * fsz(h, 1, dt) : ch * N * fsz(1, 1, dt);
        const int64_t extra_s = mode == 0 ? 0 : ch * N * fsz(h, 1, dt);
        const int64_t fp_s =
            !f32 ? 0 : mode == 0 ? ch * N * fsz(h, 1, DT_FP32) : ch * N * fsz(1, 1, DT_FP32);
        need = bank_up(g, fp_s) + bank_up(g, extra_s) + 2 * (bank_up(g, out_s) + bank_up(g, in_s)) +
               bank_up(g, B) + (pw ? bank_up(g, ch * N * fsz(h, (int)W, dt)) : 0);
    }
    secs[1] = (int)hsecs;
    QK_REQ_ASSERT_AT(H / hsecs > 0, "split_ch_align_bank", __LINE__, "hslice > 0");
}

// Slicing of the H kernel: one slice when the whole tensor fits, else one
// channel per lane and W cut.
void split_cw_align_bank(const int *shape, int method, data_type_t dt, int *csecs, int *wsecs) {
    // Reducing along H needs full columns in the tile, so H is never cut here; only the channel
    // count and the width can shrink.
    const lane_geom g = geom();
    const int64_t N = shape[0], C = shape[1], H = shape[2], W = shape[3];
    const int64_t cpl = ceil_div(C, g.lanes);
    const bool f32 = needs_fp32(method, dt);
    auto need_of = [&](int64_t ch, int w) {
        return 2 * (bank_up(g, ch * N * fsz((int)H, w, dt)) + bank_up(g, ch * N * fsz(1, w, dt))) +
               (f32 ? bank_up(g, ch * N * fsz(1, w, DT_FP32)) : 0);
    };
    *csecs = 1;
    *wsecs = 1;
    if (need_of(cpl, (int)W) <= g.mem) return;
    *csecs = (int)cpl;
    // The search starts one above the plain quotient, so a need of 2.5 lane memories starts at 4
    // sections, and widens until the largest slice fits. Passing W ends it, since a slice cannot
    // be narrower than one column.
    int64_t ws = ceil_div(need_of(1, (int)W), g.mem) + 1;
    for (;; ws++) {
        if (ws > W || need_of(1, (int)ceil_div(W, ws)) <= g.mem) break;
    }
    QK_REQ_ASSERT_AT(ws <= W, "split_cw_align_bank", __LINE__, "wsecs <= input_shape[3]");
    *wsecs = (int)(ws > W ? W : ws);
}

}  // namespace

// ---- kernels -------------------------------------------------------------------------

void nodechip_reduce_h(global_addr_t input, global_addr_t output, const int *shape, int dims,
                       int method, data_type_t dtype) {
    (void)dims;
    int s[4] = {shape[0], shape[1], shape[2], shape[3]};
    // Batches fold into channels when the product is a channel count (a
    // negative one, let through with the checks off, only when it is an int).
    const int64_t nc = (int64_t)s[0] * s[1];
    // Folding changes no address, because the data is dense and channels are reduced
    // independently: {2, 3} becomes {1, 6}. Unlike the W and H-W kernels, this one keeps N apart
    // when the product is above 65535, as with {2, 40000}.
    if (nc <= 65535 && nc >= INT32_MIN) {
        s[1] = (int)nc;
        s[0] = 1;
    }
    const int N = s[0], C = s[1], H = s[2], W = s[3];
    const lane_geom g = geom();
    const int cpl = (int)ceil_div(C, g.lanes);
    int csecs = 1, wsecs = 1;
    split_cw_align_bank(s, method, dtype, &csecs, &wsecs);
    print_secs(csecs, cpl, "w", wsecs, W);
    const cslices cs = cut_channels(cpl, csecs);
    const int c = cs.max_per_lane, ws = (int)ceil_div(W, wsecs);
    const int es = tpu_data_type_size(dtype);
    region_alloc ra{g};
    // Regions are sized for the largest slice, c channels per lane by ws columns, so shorter tail
    // slices reuse them unchanged.
    const pingpong pp = take_pingpong(ra, (int64_t)N * c * fsz(H, ws, dtype), (int64_t)N * c * fsz(1, ws, dtype));
    const local_addr_t *in = pp.in, *out = pp.out;
    const local_addr_t f32 =
        needs_fp32(method, dtype) ? ra.take((int64_t)N * c * fsz(1, ws, DT_FP32)) : 0;
    const dim4 in_stride = dense_stride(C, H, W), out_stride = dense_stride(C, 1, W);
    run_pipeline(
        slice_walk{C, g.lanes, cs, W, wsecs},
        qk::gl::whole_io{input, dense_count(N, C, H, W), es, output, dense_count(N, C, 1, W), es},
        [&](const slice_t &x, int b) {
            const dim4 sh = {N, x.cc, H, x.ss};
            // c0 and s0 are the first channel and column of the slice; in_stride steps over the
            // columns left out. With H = 4 and W = 10, the slice at c0 = 2, s0 = 5 starts at
            // element 2 * 40 + 5 = 85, and its result at 2 * 10 + 5 = 25.
            tpu_gdma_cpy_S2L(in[b], input + ((int64_t)x.c0 * H * W + x.s0) * es, &sh, nullptr,
                             &in_stride, dtype);
        },
        [&](const slice_t &x, int b) {
            const dim4 sh = {N, x.cc, H, x.ss};
            // The input tile is also passed as the work area, so its contents must not be relied
            // on after this call.
            nodechip_reduce_onedim_local(in[b], in[b], out[b], &sh, method, 1, f32, dtype);
        },
        [&](const slice_t &x, int b) {
            const dim4 sh = {N, x.cc, 1, x.ss};
            tpu_gdma_cpy_L2S(output + ((int64_t)x.c0 * W + x.s0) * es, out[b], &sh, &out_stride,
                             nullptr, dtype);
        });
}

void nodechip_reduce_w(global_addr_t input, global_addr_t output, const int *shape, int dims,
                       int method, data_type_t dtype) {
    (void)dims;
    // Each row is reduced on its own, so batches can be folded into channels whatever their
    // number, provided the product still fits the int shape.
    const int nc = qk::gl::checked_extent((int64_t)shape[0] * shape[1], QK_SRC_PATH,
                                          "nodechip_reduce_w", __LINE__,
                                          "n * c <= (2147483647)");
    const int s[4] = {1, nc, shape[2], shape[3]};
    const int C = s[1], H = s[2], W = s[3];
    const lane_geom g = geom();
    const int cpl = (int)ceil_div(C, g.lanes);
    int secs[2] = {1, 1};
    split_ch_align_bank(s, method, dtype, 0, secs);
    print_secs(secs[0], cpl, "h", secs[1], H);
    const cslices cs = cut_channels(cpl, secs[0]);
    const int c = cs.max_per_lane, hs = (int)ceil_div(H, secs[1]);
    const int es = tpu_data_type_size(dtype);
    const int eu = tpu_eu_num(dtype);
    const bool min_extra = method == REDUCE_MIN && W > eu && W % eu == 0;
    const int64_t in_size =
        (int64_t)c * fsz(hs, W, dtype) + (min_extra ? (int64_t)c * fsz(hs, eu, dtype) : 0);
    region_alloc ra{g};
    const pingpong pp = take_pingpong(ra, in_size, (int64_t)c * fsz(hs, 1, dtype));
    const local_addr_t *in = pp.in, *out = pp.out;
    const local_addr_t f32 =
        needs_fp32(method, dtype) ? ra.take((int64_t)c * fsz(hs, 1, DT_FP32)) : 0;
    // One work area serves both tiles, since only the reduce step touches it. When it is not
    // needed it stays 0, and the reduce step works in the input tile instead.
    const local_addr_t pw =
        needs_prod_work(method, W) ? ra.take((int64_t)c * fsz(hs, W, dtype)) : 0;
    const dim4 in_stride = dense_stride(C, H, W), out_stride = dense_stride(C, H, 1);
    run_pipeline(
        slice_walk{C, g.lanes, cs, H, secs[1]},
        qk::gl::whole_io{input, dense_count(1, C, H, W), es, output, dense_count(1, C, H, 1), es},
        [&](const slice_t &x, int b) {
            const dim4 sh = {1, x.cc, x.ss, W};
            // Slices are whole rows here. With H = 4 and W = 10, the slice at c0 = 2, s0 = 1
            // starts at element (2 * 4 + 1) * 10 = 90, and its results at element 9.
            tpu_gdma_cpy_S2L(in[b], input + ((int64_t)x.c0 * H + x.s0) * W * es, &sh, nullptr,
                             &in_stride, dtype);
        },
        [&](const slice_t &x, int b) {
            const dim4 sh = {1, x.cc, x.ss, W};
            nodechip_reduce_onedim_local(in[b], pw ? pw : in[b], out[b], &sh, method, 0, f32,
                                         dtype);
        },
        [&](const slice_t &x, int b) {
            const dim4 sh = {1, x.cc, x.ss, 1};
            tpu_gdma_cpy_L2S(output + ((int64_t)x.c0 * H + x.s0) * es, out[b], &sh, &out_stride,
                             nullptr, dtype);
        });
}

void nodechip_reduce_hw(global_addr_t input, global_addr_t output, const int *shape, int dims,
                        int method, data_type_t dtype) {
    (void)dims;
    const int nc = qk::gl::checked_extent((int64_t)shape[0] * shape[1], QK_SRC_PATH,
                                          "nodechip_reduce_hw", __LINE__,
                                          "n * c <= (2147483647)");
    int s[4] = {1, nc, shape[2], shape[3]};
    // Brings an even H of up to 131070 down to at most 65535 by joining pairs of rows: 65536 x 3
    // becomes 32768 x 6. The elements keep their order in memory, and as both axes are reduced the
    // same set of values enters the result.
    if (s[2] >= 65536 && s[2] <= 131070 && s[2] % 2 == 0) {
        s[2] /= 2;
        s[3] *= 2;
    }
    const int C = s[1], H = s[2], W = s[3];
    const lane_geom g = geom();
    const int cpl = (int)ceil_div(C, g.lanes);
    int secs[2] = {1, 1};
    split_ch_align_bank(s, method, dtype, 1, secs);
    print_secs(secs[0], cpl, "h", secs[1], H);
    const cslices cs = cut_channels(cpl, secs[0]);
    const int c = cs.max_per_lane, hs = (int)ceil_div(H, secs[1]);
    const int es = tpu_data_type_size(dtype);
    const int eu = tpu_eu_num(dtype);
    // Uncut, a single local call reduces H and W together. Cut, each slice is reduced along W
    // only, and the per-row values are gathered in rows for a final pass along H.
    const bool cut = secs[1] > 1;
    region_alloc ra{g};
    const pingpong pp = take_pingpong(ra, (int64_t)c * fsz(hs, W, dtype), (int64_t)c * fsz(1, 1, DT_FP32));
    const local_addr_t *in = pp.in, *out = pp.out;
    const local_addr_t f32 =
        needs_fp32(method, dtype) ? ra.take((int64_t)c * fsz(1, 1, DT_FP32)) : 0;
    // Holds one value per row of the current slice when H is cut; otherwise it is an eu-row
    // scratch for the combined reduction.
    const local_addr_t work = ra.take((int64_t)c * fsz(cut ? hs : eu, 1, dtype));
    // Channels in rows start on an eu boundary while the values inside a channel are packed: H =
    // 100 with eu = 16 gives a stride of 112 elements. The copy below relies on this packing to
    // place a slice at offset s0.
    const int row_stride = (int)align_up(H, eu);
    const local_addr_t rows = cut ? ra.take((int64_t)c * row_stride * es) : 0;
    const local_addr_t pw =
        cut && needs_prod_work(method, W) ? ra.take((int64_t)c * fsz(hs, W, dtype)) : 0;
    const dim4 in_stride = dense_stride(C, H, W), out_stride = dense_stride(C, 1, 1);
    run_pipeline(
        slice_walk{C, g.lanes, cs, H, secs[1]},
        qk::gl::whole_io{input, dense_count(1, C, H, W), es, output, dense_count(1, C, 1, 1), es},
        [&](const slice_t &x, int b) {
            const dim4 sh = {1, x.cc, x.ss, W};
            tpu_gdma_cpy_S2L(in[b], input + ((int64_t)x.c0 * H + x.s0) * W * es, &sh, nullptr,
                             &in_stride, dtype);
        },
        [&](const slice_t &x, int b) {
            if (!cut) {
                const dim4 sh = {1, x.cc, H, W};
                nodechip_reduce_hw_local(in[b], work, in[b], out[b], &sh, method, f32, dtype);
                return;
            }
            const dim4 sh = {1, x.cc, x.ss, W};
            // Finishing whole rows first makes uneven slices harmless: each row gives one value
            // from W elements, so a shorter last slice carries no extra weight in a mean.
            nodechip_reduce_onedim_local(in[b], pw ? pw : in[b], work, &sh, method, 0, f32, dtype);
            const dim4 rsh = {1, x.cc, x.ss, 1};
            const dim4 dst_stride = {row_stride * cpl, row_stride, 1, 1};
            tpu_bdc_cpy(rows + (local_addr_t)x.s0 * es, work, &rsh, &dst_stride, nullptr, dtype);
            // Only after the last H slice does rows hold all H values for these channels. The
            // region is reused by the next channel section, so the slices of one section must all
            // come before those of the next.
            if (x.last) {
                const dim4 hsh = {1, x.cc, H, 1};
                nodechip_reduce_onedim_local(rows, rows, out[b], &hsh, method, 1, f32, dtype);
            }
        },
        [&](const slice_t &x, int b) {
            // Earlier slices leave nothing in out[b], and every slice of a section maps to the
            // same output channels, so only the last one may store.
            if (!x.last) return;
            const dim4 sh = {1, x.cc, 1, 1};
            tpu_gdma_cpy_L2S(output + (int64_t)x.c0 * es, out[b], &sh, &out_stride, nullptr,
                             dtype);
        });
}

// ---- the layer -----------------------------------------------------------------------

namespace {

// Declared ahead because the two-axis stage and reduce_normalised call each other, and both reach
// this function.
void reduce_onedim(global_addr_t input, global_addr_t buffer, global_addr_t output,
                   const int *shape4, int axis, int method, uint64_t *buffer_size,
                   data_type_t dtype);

// A normalised stage: one axis, or two after a refold (always H and W).
void reduce_normalised(global_addr_t input, global_addr_t buffer, global_addr_t output,
                       const int *shape4, const int *axes, int axis_num, int method,
                       uint64_t *buffer_size, data_type_t dtype);

void nodechip_reduce_twodims(global_addr_t input, global_addr_t buffer, global_addr_t output,
                             const int *shape4, const int *axes, int axis_num, int method,
                             uint64_t *buffer_size, data_type_t dtype) {
    QK_REQ_ASSERT_AT(axis_num == 2, "nodechip_reduce_twodims", __LINE__,
                     "shape_dims == 4 && axis_num == 2");
    // Relies on the axes being in ascending order: a first axis of 2 or more means the pair is H
    // and W. That kernel takes no global buffer, so a size query returns without raising the
    // figure.
    if (axes[0] >= 2) {
        if (buffer_size) return;
        nodechip_reduce_hw(input, output, shape4, 4, method, dtype);
        return;
    }
    // The later axis is reduced first. For axes {0, 2}, stage one runs the H kernel directly, and
    // the transpose that axis 0 needs then works on a tensor already shrunk along H.
    auto stage1 = [&](global_addr_t in, global_addr_t buf, global_addr_t out, const int *s,
                      uint64_t *size) {
        reduce_onedim(in, buf, out, s, axes[1], method, size, dtype);
    };
    auto stage2 = [&](global_addr_t in, global_addr_t buf, global_addr_t out, const int *s,
                      const int *a, int n, uint64_t *size) {
        reduce_normalised(in, buf, out, s, a, n, method, size, dtype);
    };
    two_stages(QK_SRC_PATH, input, buffer, output, shape4, axes + 1, 1, axes, 1, true,
               buffer_size, stage1, stage2);
}

void reduce_normalised(global_addr_t input, global_addr_t buffer, global_addr_t output,
                       const int *shape4, const int *axes, int axis_num, int method,
                       uint64_t *buffer_size, data_type_t dtype) {
    if (axis_num == 1)
        reduce_onedim(input, buffer, output, shape4, axes[0], method, buffer_size, dtype);
    else
        nodechip_reduce_twodims(input, buffer, output, shape4, axes, axis_num, method,
                                buffer_size, dtype);
}

void reduce_onedim(global_addr_t input, global_addr_t buffer, global_addr_t output,
                   const int *shape4, int axis, int method, uint64_t *buffer_size,
                   data_type_t dtype) {
    // H and W go straight to their kernels and need no global buffer, so a size query leaves
    // *buffer_size as it is.
    if (axis >= 2) {
        if (buffer_size) return;
        if (axis == 2)
            nodechip_reduce_h(input, output, shape4, 4, method, dtype);
        else
            nodechip_reduce_w(input, output, shape4, 4, method, dtype);
        return;
    }
    // Moves the reduced axis last and keeps the others in their order, so the result needs no
    // transpose back. For shape {2, 3, 4, 5} and axis 1 the tensor becomes {2, 4, 5, 3}, and the
    // output is laid out as {2, 4, 5}.
    static const int kOrder[2][4] = {{1, 2, 3, 0}, {0, 2, 3, 1}};
    const int *order = kOrder[axis];
    // Reserves four bytes per element whatever the dtype. The transposed tensor sits at the start
    // of the buffer and the transpose's own scratch follows at buffer + g; shape {2, 3, 4, 5}
    // gives g = 480.
    const uint64_t g = 4 * (uint64_t)product4(shape4);
    if (buffer_size) {
        uint64_t t = 0;
        nodechip_transpose(input, buffer, shape4, order, 4, buffer + g, &t, dtype);
        // Raises the figure but never lowers it, so it ends as the largest need reported. It must
        // hold a valid value on entry; nodechip_reduce_full sets it to zero first.
        if (g + t > *buffer_size) *buffer_size = g + t;
        return;
    }
    nodechip_transpose(input, buffer, shape4, order, 4, buffer + g, nullptr, dtype);
    const int perm[4] = {shape4[order[0]], shape4[order[1]], shape4[order[2]], shape4[order[3]]};
    // The axis list starts as {3}, where the transpose put the reduced axis. Normalising may split
    // that axis in two, and the H-W kernel then takes over from the W one.
    int s[8], a[8] = {3}, n = 1;
    process_shape(QK_SRC_PATH, s, a, &n, perm, 4, true);
    if (n == 1)
        nodechip_reduce_w(buffer, output, s, 4, method, dtype);
    else
        nodechip_reduce_hw(buffer, output, s, 4, method, dtype);
}

}  // namespace

// With buffer_size null the reduction runs; otherwise only the bytes needed in buffer are reported
// there. Both modes take the same branches, so a query must use the same shape, axes, method and
// dtype as the run it prepares.
void nodechip_reduce_full(global_addr_t input, global_addr_t buffer, global_addr_t output,
                          const int *shape, const int *axis_list, int dims, int axis_num,
                          int method, uint64_t *buffer_size, data_type_t dtype) {
    static const char *const kFunc = "nodechip_reduce_full";
    check_reduce_args(QK_SRC_PATH, kFunc, dims, axis_num, axis_list);
    // The kernels compute nothing for other codes.
    QK_REQ_ASSERT_AT(method >= REDUCE_MEAN && method <= REDUCE_L1, kFunc, __LINE__,
                     "method >= REDUCE_MEAN && method <= REDUCE_L1");
    // Repeats the asserted range so that a bad code also stops here when the assertion lets
    // execution go on. *buffer_size has not been written at this point.
    if (method < REDUCE_MEAN || method > REDUCE_L1) return;
    if (buffer_size) *buffer_size = 0;
    int axes[8];
    int n = drop_unit_axes(shape, axis_list, axis_num, axes);
    // Every reduced axis has length 1, so no values are combined and no buffer is needed: a size
    // query reports 0.
    if (n == 0) {
        if (buffer_size) return;
        // Over a single element both norms give its absolute value, so -3 must become 3 and a
        // plain copy would be wrong. The other accepted methods return the element itself and take
        // the copy below.
        if (method == REDUCE_L2 || method == REDUCE_L1) {
            nodechip_active(input, output, shape, dims, dtype, 8, nullptr);
            return;
        }
        const int64_t count = qk::gl::extent_product(shape, 0, dims);
        // The copy length is cast to uint32_t; without this bound a count of 2^32 + 5 would wrap
        // and copy only 5 elements.
        check_always(count <= 0xffffffffll, QK_SRC_PATH, kFunc, __LINE__,
                     "count <= 0xffffffff");
        tpu_gdma_system_cpy(output, input, (uint32_t)count, dtype);
        return;
    }
    int s4[8];
    const int d = process_shape(QK_SRC_PATH, s4, axes, &n, shape, dims, true);
    if (d > 4) {
        printf("[ERR] Not implement this process yet.");
        QK_REQ_ASSERT_AT(false, kFunc, __LINE__, "0");
        QK_REQ_ASSERT_AT(d == 4, kFunc, __LINE__, "dims == 4");
        return;
    }
    // One or two remaining axes need no outer chain; reduce_normalised selects the kernel,
    // transpose or pair of stages.
    if (n <= 2) {
        reduce_normalised(input, buffer, output, s4, axes, n, method, buffer_size, dtype);
        return;
    }
    // Two stages: the last two reduced axes into the buffer start, then the rest.
    const int s1[2] = {axes[n - 2], axes[n - 1]};
    auto stage1 = [&](global_addr_t in, global_addr_t buf, global_addr_t out, const int *s,
                      uint64_t *size) {
        nodechip_reduce_twodims(in, buf, out, s, s1, 2, method, size, dtype);
    };
    auto stage2 = [&](global_addr_t in, global_addr_t buf, global_addr_t out, const int *s,
                      const int *a, int k, uint64_t *size) {
        reduce_normalised(in, buf, out, s, a, k, method, size, dtype);
    };
    two_stages(QK_SRC_PATH, input, buffer, output, s4, s1, 2, axes, n - 2, true, buffer_size,
               stage1, stage2);
}

namespace qk {

// The record is copied into a local struct because memcpy asks for no alignment of the source, and
// the shape and axis arrays are copied again into plain int arrays. The null buffer_size selects a
// real run, so the buffer named in the record must already be large enough.
void api_reduce_request(const void *record) {
    qk_api_reduce_t api;
    memcpy(&api, record, sizeof(api));
    int shape[8], axes[8];
    memcpy(shape, api.shape, sizeof(shape));
    memcpy(axes, api.axis_list, sizeof(axes));
    const data_type_t dtype = tpu_type_convert((qk_data_type_t)api.dtype);
    nodechip_reduce_full(api.input_global_addr, api.buffer_global_addr, api.output_global_addr,
                         shape, axes, api.dims, api.axis_num, api.method, nullptr, dtype);
}

}  // namespace qk
