// Int8 reduction of a tensor in global memory: the plan of the float
// reduction (normalisation to four axes, one- and two-axis blocks, two
// stages through the work buffer) with an input and an output scale, FP32
// intermediates for sums and means and an output type of its own. Also the
// body of the router's row of id 28.
#include "nodechip_reduce_fix8b.h"

#include <stdio.h>
#include <string.h>

#include "global_layer_util.h"
#include "nodechip_cast.h"
#include "nodechip_reduce.h"
#include "nodechip_transpose.h"
#include "qk_fatal.h"
#include "reduce_layer_util.h"
#include "tpu_bdc_eltwise.h"
#include "tpu_chip.h"
#include "tpu_gdma.h"
#include "tpu_kernel.h"
#include "tpu_utils.h"

// Reduces dense tensors in global memory by mean, sum or maximum with separate input and output
// types and scales. The full entry normalises the shape, then sends one or two axes straight to
// the planners and splits three or more into two stages. Axes in the last two positions go to
// slicing kernels that move slices through local memory in a load, compute and store pipeline,
// while an earlier axis is first transposed to the end in the work buffer. A q8 value carries the
// method, types and scales of each call and is rewritten between stages. A non-null buffer_size
// turns the same walk into a size query, so the query and run branches must stay in step.
static constexpr const char *QK_SRC_PATH = "firmware_core/src/global_layer/nodechip_reduce_fix8b";

namespace {

using namespace qk::reduce;

// Every conversion started here rounds this way, including calls through the public H-W entry,
// which ignores its own round_mode argument.
constexpr round_mode_t kRound = RM_HALF_AWAY_FROM_ZERO;

// Types and scales of one kernel call.
struct q8 {
    // Both public entries fill this struct positionally, so a change of member order must be
    // carried into their initialisers.
    int method;
    float s_in, s_out;
    data_type_t in, out;
    bool is_max() const { return method == REDUCE_MAX; }
    bool in_float() const { return in == DT_FP32; }
    bool out_float() const { return out == DT_FP32; }
    // The type of partial results: the input type for the maximum, else FP32.
    data_type_t mid() const { return is_max() ? in : DT_FP32; }
};

// Per-lane sizes of one channel of a W (mode 0) or H-W (mode 1) slice of hs
// rows: input and output (both doubled), the FP32 copy, the result or work
// area and, for an H cut of the H-W kernel, the row buffer.
struct q8_sizes {
    // All five are bytes for one channel over all N batches. Callers multiply them by the channels
    // per lane before reserving memory.
    int64_t in, out, copy, work, rows;
};

// H is the whole height and hs the rows in one slice. They differ only once the height is cut, and
// cut matters to the copy, work and row areas alone.
q8_sizes sizes_of(const q8 &q, int mode, int64_t N, int H, int hs, int W, bool cut) {
    q8_sizes s;
    const int eu_in = tpu_eu_num(q.in);
    s.in = N * fsz(hs, W, q.in);
    s.out = mode == 0 ? N * fsz(hs, 1, q.out) : N * fsz(1, 1, q.out);
    s.copy = q.is_max() ? 0 : N * fsz(hs, W, DT_FP32);
    // After an H cut the same copy area also serves the final pass over the H x 1 row buffer, so
    // it must hold whichever is larger, the slice or that full column.
    if (cut && !q.is_max()) {
        const int64_t r = N * fsz(H, 1, DT_FP32);
        if (r > s.copy) s.copy = r;
    }
    if (mode == 0) {
        // The wide 8-bit maximum pools blocks of EU columns in two areas.
        s.work = q.is_max() ? 2 * N * hs * (int64_t)eu_in * tpu_data_type_size(q.in)
                            : N * fsz(hs, 1, DT_FP32);
        if (q.is_max() && N * fsz(hs, 1, q.in) > s.work) s.work = N * fsz(hs, 1, q.in);
    } else {
        // An uncut H-W call needs one column of as many rows as there are execution units. A cut
        // one keeps the hs x 1 result of the W pass here instead.
        const data_type_t t = q.mid();
        s.work = N * fsz(cut ? hs : tpu_eu_num(t), 1, t);
    }
    // The row buffer collects one partial result per row of the whole height, not of the slice.
    // With 16 units, H = 100 takes 112 elements per channel and batch, or 448 bytes in FP32.
    s.rows = mode == 1 && cut ? N * align_up(H, tpu_eu_num(q.mid())) * tpu_data_type_size(q.mid())
                              : 0;
    return s;
}

// Input and output count twice because the pipeline alternates between two buffers of each, while
// copy, work and rows exist once. Each area is rounded on its own, after multiplying by ch, so the
// sum has to mirror the separate reservations the kernels make.
int64_t need_of(const lane_geom &g, const q8_sizes &s, int64_t ch) {
    return 2 * (bank_up(g, s.in * ch) + bank_up(g, s.out * ch)) + bank_up(g, s.copy * ch) +
           bank_up(g, s.work * ch) + bank_up(g, s.rows * ch);
}

// Slicing of the W and H-W kernels: the channel cut first (never more
// sections than channels per lane, at most 65535 channels a slice), then
// the H cut.
void split_ch_align_bank(const int *shape, const q8 &q, int mode, int *secs) {
    // secs is written only when a cut is needed, so the caller must preset both entries to 1.
    const lane_geom g = geom();
    const int N = shape[0], C = shape[1], H = shape[2], W = shape[3];
    const int64_t cpl = ceil_div(C, g.lanes);
    const q8_sizes whole = sizes_of(q, mode, N, H, H, W, false);
    if (need_of(g, whole, cpl) <= g.mem) return;
    int csecs = 1;
    int64_t ch = cpl;
    // Raises the section count until a slice fits or one channel per lane is left. For cpl = 10
    // the channels per lane go 10, 5, 4, 3 and so on.
    while (csecs < cpl && (need_of(g, whole, ch) > g.mem || ch * g.lanes > 65535)) {
        csecs++;
        ch = ceil_div(cpl, csecs);
    }
    secs[0] = csecs;
    if (need_of(g, whole, ch) <= g.mem) return;
    // The quotient is only a first estimate, since bank rounding and the areas that do not shrink
    // with the slice can still push it over the limit. The loop below corrects it.
    int64_t hsecs = ceil_div(need_of(g, sizes_of(q, mode, N, H, H, W, true), ch), g.mem);
    int64_t hs = ceil_div(H, hsecs);
    while (need_of(g, sizes_of(q, mode, N, H, (int)hs, W, true), ch) > g.mem) {
        // A single row cannot be cut further, and going on would divide by hs - 1 = 0.
        if (hs <= 1) {
            QK_REQ_ASSERT_AT(false, "split_ch_align_bank", __LINE__, "hslice > 0");
            break;
        }
        // Jumps to the smallest section count that really lowers the slice height. With H = 100
        // and hs = 34, ceil(100 / 33) gives 4 sections of at most 25 rows; merely adding one
        // section could leave the height unchanged when slices are small.
        hsecs = ceil_div(H, hs - 1);
        hs = ceil_div(H, hsecs);
    }
    secs[1] = (int)hsecs;
}

// Folds the batch into the channels when the product stays a DMA extent.
void fold_batch(const int *shape, int *s) {
    // Merging is valid because the data is dense and these kernels reduce only H and W, so batch
    // and channel are both just independent planes. {4, 256, H, W} becomes {1, 1024, H, W}, while
    // 300 x 300 = 90000 exceeds 65535 and stays as it is.
    s[0] = shape[0];
    s[1] = shape[1];
    s[2] = shape[2];
    s[3] = shape[3];
    const int64_t nc = (int64_t)s[0] * s[1];
    if (nc <= 65535 && nc >= INT32_MIN) {
        s[1] = (int)nc;
        s[0] = 1;
    }
}

// Reduces W to 1 and keeps N, C and H. Slices are cut over channels and rows, and each one yields
// final output, so no state passes between slices.
void reduce_fix8b_w(global_addr_t input, global_addr_t output, const int *shape, const q8 &q) {
    int s[4];
    fold_batch(shape, s);
    const int N = s[0], C = s[1], H = s[2], W = s[3];
    const lane_geom g = geom();
    const int cpl = (int)ceil_div(C, g.lanes);
    int secs[2] = {1, 1};
    split_ch_align_bank(s, q, 0, secs);
    print_secs(secs[0], cpl, "h", secs[1], H);
    const cslices cs = cut_channels(cpl, secs[0]);
    // Buffers are sized once for the largest slice; the shorter last ones reuse them.
    const int c = cs.max_per_lane, hs = (int)ceil_div(H, secs[1]);
    const q8_sizes z = sizes_of(q, 0, N, H, hs, W, false);
    region_alloc ra{g};
    const pingpong pp = take_pingpong(ra, z.in * c, z.out * c);
    const local_addr_t *in = pp.in, *out = pp.out;
    const local_addr_t copy = ra.take(z.copy * c), work = ra.take(z.work * c);
    const int ies = tpu_data_type_size(q.in), oes = tpu_data_type_size(q.out);
    const dim4 in_stride = dense_stride(C, H, W), out_stride = dense_stride(C, H, 1);
    run_pipeline(
        slice_walk{C, g.lanes, cs, H, secs[1]},
        qk::gl::whole_io{input, dense_count(N, C, H, W), ies, output, dense_count(N, C, H, 1),
                       oes},
        [&](const slice_t &x, int b) {
            // The slice is read with the strides of the whole tensor, so its start is the only
            // thing that moves. For int8 with H = 8 and W = 100, c0 = 64 and s0 = 4 start at (64 x
            // 8 + 4) x 100 = 51600 bytes.
            const dim4 sh = {N, x.cc, x.ss, W};
            tpu_gdma_cpy_S2L(in[b], input + ((int64_t)x.c0 * H + x.s0) * W * ies, &sh, nullptr,
                             &in_stride, q.in);
        },
        [&](const slice_t &x, int b) {
            // The 0 after the scales selects reduction along W; the H kernel passes 1 in the same
            // place. Copy and work are not doubled, so two compute steps must never overlap.
            const dim4 sh = {N, x.cc, x.ss, W};
            nodechip_reduce_fix8b_onedim_local(in[b], copy, work, out[b], &sh, q.method, q.s_in,
                                               q.s_out, 0, q.in_float(), q.out_float(), 0, kRound,
                                               q.in, q.out);
        },
        [&](const slice_t &x, int b) {
            const dim4 sh = {N, x.cc, x.ss, 1};
            tpu_gdma_cpy_L2S(output + ((int64_t)x.c0 * H + x.s0) * oes, out[b], &sh,
                             &out_stride, nullptr, q.out);
        });
}

// The H kernel: W cut until one channel per lane fits, then as many
// channels per lane as fit.
void reduce_fix8b_h(global_addr_t input, global_addr_t output, const int *shape, const q8 &q) {
    int s[4];
    fold_batch(shape, s);
    const int N = s[0], C = s[1], H = s[2], W = s[3];
    const lane_geom g = geom();
    const int cpl = (int)ceil_div(C, g.lanes);
    // Sizes for one channel of a slice w columns wide. Sums and means need an FP32 copy and one
    // FP32 result row; a maximum needs a work row only when its input and output types differ.
    auto one = [&](int w) {
        q8_sizes z;
        z.in = (int64_t)N * fsz(H, w, q.in);
        z.out = (int64_t)N * fsz(1, w, q.out);
        z.copy = q.is_max() ? 0 : (int64_t)N * fsz(H, w, DT_FP32);
        z.work = q.is_max() ? (q.in != q.out ? (int64_t)N * fsz(1, w, DT_INT8) : 0)
                            : (int64_t)N * fsz(1, w, DT_FP32);
        z.rows = 0;
        return z;
    };
    int csecs = 1;
    int64_t wsecs = 1, ws = W;
    if (need_of(g, one(W), cpl) > g.mem) {
        // The width is cut for the smallest possible channel load first, the reverse of the other
        // kernels' order. H is never cut here, because each slice must see a full column to give a
        // final result.
        wsecs = ceil_div(need_of(g, one(W), 1), g.mem);
        ws = ceil_div(W, wsecs);
        while (need_of(g, one((int)ws), 1) > g.mem) {
            if (ws <= 1) {
                QK_REQ_ASSERT_AT(false, "split_cw_align_bank", __LINE__, "wslice > 0");
                break;
            }
            // Same step as in the height split: it picks the fewest sections that make the slice
            // strictly narrower.
            wsecs = ceil_div(W, ws - 1);
            ws = ceil_div(W, wsecs);
        }
        // With the width fixed, the slice grows back to as many channels per lane as memory
        // allows. If k = 4 of cpl = 10 fit, ceil(10 / 4) = 3 sections result, and ceil(10 / 3) = 4
        // stays within k.
        int k = 1;
        while (k < cpl && need_of(g, one((int)ws), k + 1) <= g.mem) k++;
        csecs = (int)ceil_div(cpl, k);
    }
    print_secs(csecs, cpl, "w", (int)wsecs, W);
    const cslices cs = cut_channels(cpl, csecs);
    const int c = cs.max_per_lane;
    const q8_sizes z = one((int)ws);
    region_alloc ra{g};
    const pingpong pp = take_pingpong(ra, z.in * c, z.out * c);
    const local_addr_t *in = pp.in, *out = pp.out;
    const local_addr_t copy = ra.take(z.copy * c), work = ra.take(z.work * c);
    const int ies = tpu_data_type_size(q.in), oes = tpu_data_type_size(q.out);
    const dim4 in_stride = dense_stride(C, H, W), out_stride = dense_stride(C, 1, W);
    run_pipeline(
        slice_walk{C, g.lanes, cs, W, (int)wsecs},
        qk::gl::whole_io{input, dense_count(N, C, H, W), ies, output, dense_count(N, C, 1, W),
                       oes},
        [&](const slice_t &x, int b) {
            // Here the second slice dimension is columns, so s0 is added after the full H x W
            // planes of the earlier channels and ss becomes the width.
            const dim4 sh = {N, x.cc, H, x.ss};
            tpu_gdma_cpy_S2L(in[b], input + ((int64_t)x.c0 * H * W + x.s0) * ies, &sh, nullptr,
                             &in_stride, q.in);
        },
        [&](const slice_t &x, int b) {
            const dim4 sh = {N, x.cc, H, x.ss};
            nodechip_reduce_fix8b_onedim_local(in[b], copy, work, out[b], &sh, q.method, q.s_in,
                                               q.s_out, 1, q.in_float(), q.out_float(), 0, kRound,
                                               q.in, q.out);
        },
        [&](const slice_t &x, int b) {
            const dim4 sh = {N, x.cc, 1, x.ss};
            tpu_gdma_cpy_L2S(output + ((int64_t)x.c0 * W + x.s0) * oes, out[b], &sh,
                             &out_stride, nullptr, q.out);
        });
}

// Reduces H and W together. If a whole plane fits, one local call does it; otherwise every slice
// is reduced along W, its column is gathered in the row buffer, and the last slice reduces that
// column along H. The split keeps means exact in principle because every row averages the same W
// elements.
void reduce_fix8b_hw(global_addr_t input, global_addr_t output, const int *shape, const q8 &q) {
    int s[4];
    fold_batch(shape, s);
    const int N = s[0], C = s[1], H = s[2], W = s[3];
    const lane_geom g = geom();
    const int cpl = (int)ceil_div(C, g.lanes);
    int secs[2] = {1, 1};
    split_ch_align_bank(s, q, 1, secs);
    print_secs(secs[0], cpl, "h", secs[1], H);
    const cslices cs = cut_channels(cpl, secs[0]);
    const bool cut = secs[1] > 1;
    const int c = cs.max_per_lane, hs = (int)ceil_div(H, secs[1]);
    const q8_sizes z = sizes_of(q, 1, N, H, hs, W, cut);
    region_alloc ra{g};
    const pingpong pp = take_pingpong(ra, z.in * c, z.out * c);
    const local_addr_t *in = pp.in, *out = pp.out;
    const local_addr_t copy = ra.take(z.copy * c), work = ra.take(z.work * c);
    // The row buffer lives across all H slices of a channel section, so it is reserved once and
    // not doubled like the input and output.
    const local_addr_t rows = cut ? ra.take(z.rows * c) : 0;
    const data_type_t mid = q.mid();
    const int row_stride = (int)align_up(H, tpu_eu_num(mid));
    const int ies = tpu_data_type_size(q.in), oes = tpu_data_type_size(q.out);
    const dim4 in_stride = dense_stride(C, H, W), out_stride = dense_stride(C, 1, 1);
    run_pipeline(
        slice_walk{C, g.lanes, cs, H, secs[1]},
        qk::gl::whole_io{input, dense_count(N, C, H, W), ies, output, dense_count(N, C, 1, 1),
                       oes},
        [&](const slice_t &x, int b) {
            const dim4 sh = {N, x.cc, x.ss, W};
            tpu_gdma_cpy_S2L(in[b], input + ((int64_t)x.c0 * H + x.s0) * W * ies, &sh, nullptr,
                             &in_stride, q.in);
        },
        [&](const slice_t &x, int b) {
            // Without an H cut each slice holds the full height, and both scales apply in this
            // single call.
            if (!cut) {
                const dim4 sh = {N, x.cc, H, W};
                nodechip_reduce_fix8b_hw_local(in[b], copy, work, out[b], &sh, q.method, q.s_in,
                                               q.s_out, kRound, q.in, q.out);
                return;
            }
            const dim4 sh = {N, x.cc, x.ss, W};
            // The partial result goes to the work area, which is also the scratch argument, and
            // carries output scale 1. The real output scale waits for the H pass, so it is not
            // applied twice.
            nodechip_reduce_fix8b_onedim_local(in[b], copy, work, work, &sh, q.method, q.s_in,
                                               1.0f, 0, q.in_float(), mid == DT_FP32, 0, kRound,
                                               q.in, mid);
            // Packs the slice's column with one element per row at its own row position. In FP32 a
            // slice starting at row 34 lands 34 x 4 = 136 bytes into each channel's column.
            const dim4 rsh = {N, x.cc, x.ss, 1};
            const dim4 dst_stride = {row_stride * cpl, row_stride, 1, 1};
            tpu_bdc_cpy(rows + (local_addr_t)x.s0 * tpu_data_type_size(mid), work, &rsh,
                        &dst_stride, nullptr, mid);
            // Only now are all H rows present. This pass reads the gathered column with input
            // scale 1, since the input scale was already used in the W pass, and writes the final
            // type.
            if (x.last) {
                const dim4 hsh = {N, x.cc, H, 1};
                nodechip_reduce_fix8b_onedim_local(rows, copy, work, out[b], &hsh, q.method,
                                                   1.0f, q.s_out, 1, mid == DT_FP32,
                                                   q.out_float(), 0, kRound, mid, q.out);
            }
        },
        [&](const slice_t &x, int b) {
            // Earlier slices have filled only part of the row buffer and left nothing in the
            // output buffer to store.
            if (!x.last) return;
            const dim4 sh = {N, x.cc, 1, 1};
            tpu_gdma_cpy_L2S(output + (int64_t)x.c0 * oes, out[b], &sh, &out_stride, nullptr,
                             q.out);
        });
}

// Reduces one axis of a four-axis shape. Only axes 0 and 1 use the work buffer; they are moved to
// the end and then handled by the W kernel.
void onedim(global_addr_t input, global_addr_t buffer, global_addr_t output, const int *shape4,
            int axis, const q8 &q, uint64_t *buffer_size) {
    if (axis >= 2) {
        // The H and W kernels work from local memory alone, so a size query leaves the running
        // maximum untouched.
        if (buffer_size) return;
        if (axis == 2)
            reduce_fix8b_h(input, output, shape4, q);
        else
            reduce_fix8b_w(input, output, shape4, q);
        return;
    }
    // Each row moves the reduced axis last and keeps the others in order, so the reduced result
    // already has the dense layout the output needs. For axis 0, {2, 3, 4, 5} becomes {3, 4, 5,
    // 2}.
    static const int kOrder[2][4] = {{1, 2, 3, 0}, {0, 2, 3, 1}};
    const int *order = kOrder[axis];
    // The transposed copy is given 4 bytes per element whatever the type, and the transpose's own
    // scratch starts right behind it. Shape {2, 3, 4, 5} reserves 120 x 4 = 480 bytes plus that
    // scratch.
    const uint64_t g = 4 * (uint64_t)product4(shape4);
    if (buffer_size) {
        uint64_t t = 0;
        nodechip_transpose(input, buffer, shape4, order, 4, buffer + g, &t, q.in);
        // Stages share one work buffer, so the query keeps the largest demand instead of adding
        // them up.
        if (g + t > *buffer_size) *buffer_size = g + t;
        return;
    }
    nodechip_transpose(input, buffer, shape4, order, 4, buffer + g, nullptr, q.in);
    const int perm[4] = {shape4[order[0]], shape4[order[1]], shape4[order[2]], shape4[order[3]]};
    // The axis to reduce is now number 3 of the permuted shape. The W kernel call below relies on
    // it still being last after normalisation.
    int s[8], a[8] = {3}, n = 1;
    process_shape(QK_SRC_PATH, s, a, &n, perm, 4, false);
    reduce_fix8b_w(buffer, output, s, q);
}

// The intermediate call of a stage: FP32 for sums and means (scales s_in
// and 1), the input type otherwise; and the call reading it back.
q8 stage1_of(const q8 &q) {
    // The first call keeps the input scale and the second keeps the output scale, so each is
    // handed on once. The pair can be nested: applied again to an FP32 intermediate call, the
    // inner second stage gets scale 1 on both sides.
    q8 r = q;
    r.out = q.mid();
    r.s_out = 1.0f;
    return r;
}
q8 stage2_of(const q8 &q) {
    q8 r = q;
    r.in = q.mid();
    r.s_in = 1.0f;
    return r;
}

// Declared ahead because the second stage of twodims comes back through this function. The
// recursion ends since that stage is left with a single axis.
void normalised(global_addr_t input, global_addr_t buffer, global_addr_t output,
                const int *shape4, const int *axes, int axis_num, const q8 &q,
                uint64_t *buffer_size);

void twodims(global_addr_t input, global_addr_t buffer, global_addr_t output, const int *shape4,
             const int *axes, int axis_num, const q8 &q, uint64_t *buffer_size) {
    QK_REQ_ASSERT_AT(axis_num == 2, "nodechip_reduce_fix8b_twodims", __LINE__,
                     "shape_dims == 4 && axis_num == 2");
    // The axes are expected in ascending order, so a first axis of 2 or more means the pair is H
    // and W. That case needs no work buffer, hence the early return on a query.
    if (axes[0] >= 2) {
        if (buffer_size) return;
        nodechip_reduce_fix8b_hw(input, output, shape4, 4, q.method, kRound, q.s_in, q.s_out,
                                 q.in, q.out);
        return;
    }
    auto stage1 = [&](global_addr_t in, global_addr_t buf, global_addr_t out, const int *s,
                      uint64_t *size) { onedim(in, buf, out, s, axes[1], stage1_of(q), size); };
    auto stage2 = [&](global_addr_t in, global_addr_t buf, global_addr_t out, const int *s,
                      const int *a, int n, uint64_t *size) {
        normalised(in, buf, out, s, a, n, stage2_of(q), size);
    };
    // The later axis is reduced first and the earlier one second. The first result passes through
    // the work buffer in the intermediate type.
    two_stages(QK_SRC_PATH, input, buffer, output, shape4, axes + 1, 1, axes, 1, false,
               buffer_size, stage1, stage2);
}

void normalised(global_addr_t input, global_addr_t buffer, global_addr_t output,
                const int *shape4, const int *axes, int axis_num, const q8 &q,
                uint64_t *buffer_size) {
    if (axis_num == 1)
        onedim(input, buffer, output, shape4, axes[0], q, buffer_size);
    else
        twodims(input, buffer, output, shape4, axes, axis_num, q, buffer_size);
}

}  // namespace

void nodechip_reduce_fix8b_hw(global_addr_t input, global_addr_t output, const int *shape,
                              int shape_dims, int method, int round_mode, float input_scale,
                              float output_scale, data_type_t input_dtype,
                              data_type_t output_dtype) {
    (void)round_mode;
    QK_REQ_ASSERT(shape_dims == 4);
    const q8 q = {method, input_scale, output_scale, input_dtype, output_dtype};
    reduce_fix8b_hw(input, output, shape, q);
}

void nodechip_reduce_fix8b_full(global_addr_t input, global_addr_t buffer, global_addr_t output,
                                const int *shape, const int *axis_list, int dims,
                                float input_scale, float output_scale, int axis_num, int method,
                                uint64_t *buffer_size, data_type_t input_dtype,
                                data_type_t output_dtype) {
    static const char *const kFunc = "nodechip_reduce_fix8b_full";
    check_reduce_args(QK_SRC_PATH, kFunc, dims, axis_num, axis_list);
    // The int8 kernels compute methods 0 to 3; the product is refused by
    // the kernels themselves.
    QK_REQ_ASSERT_AT(method >= REDUCE_MEAN && method <= REDUCE_PROD, kFunc, __LINE__,
                     "method >= REDUCE_MEAN && method <= REDUCE_PROD");
    // The check above may return when assertions are disabled, so an unknown method is turned away
    // here as well, before buffer_size is touched.
    if (method < REDUCE_MEAN || method > REDUCE_PROD) return;
    if (method == REDUCE_PROD && !get_atomic_cmodel_assert_enable()) return;
    if (method == REDUCE_MEAN && (output_dtype == DT_INT32 || output_dtype == DT_UINT32))
        method = REDUCE_SUM;
    // The local kernels store an FP32 sum or mean as pooled, without the
    // output scale; the scale is applied with the input scale instead.
    if ((method == REDUCE_MEAN || method == REDUCE_SUM) && output_dtype == DT_FP32) {
        // Sums and means are linear, so the factor can move to the input side: scales 0.5 and 0.1
        // become 0.05 and 1.
        input_scale *= output_scale;
        output_scale = 1.0f;
    }
    // Must start at 0, because the planners only ever raise it. Paths that need no work buffer
    // then report 0.
    if (buffer_size) *buffer_size = 0;
    int axes[8];
    int n = drop_unit_axes(shape, axis_list, axis_num, axes);
    if (n == 0) {
        // The copy and cast below apply neither scale, so a sum or mean cannot take this path.
        QK_REQ_ASSERT_AT(method != REDUCE_MEAN && method != REDUCE_SUM, kFunc, __LINE__,
                         "method != REDUCE_MEAN && method != REDUCE_SUM");
        if (buffer_size) return;
        if (input_dtype == output_dtype) {
            // The product is formed in 64 bits because the copy command takes a 32-bit count.
            // 65536 x 65536 elements would otherwise wrap to 0.
            const int64_t count = qk::gl::extent_product(shape, 0, dims);
            qk::gl::check_always(count <= 0xffffffffll, QK_SRC_PATH, kFunc, __LINE__,
                                 "count <= 0xffffffff");
            tpu_gdma_system_cpy(output, input, (uint32_t)count, input_dtype);
        } else {
            nodechip_cast(input, output, shape, dims, input_dtype, output_dtype, kRound);
        }
        return;
    }
    // Rewrites axes and n in place to match the merged shape, so the original shape and axis_list
    // no longer apply below this point.
    int s4[8];
    const int d = process_shape(QK_SRC_PATH, s4, axes, &n, shape, dims, false);
    if (d > 4) {
        printf("[ERR] Not implement this process yet.");
        QK_REQ_ASSERT_AT(false, kFunc, __LINE__, "0");
        QK_REQ_ASSERT_AT(d == 4, kFunc, __LINE__, "dims == 4");
        return;
    }
    const q8 q = {method, input_scale, output_scale, input_dtype, output_dtype};
    if (n <= 2) {
        normalised(input, buffer, output, s4, axes, n, q, buffer_size);
        return;
    }
    // With three or more axes left, the last two are reduced first and the other n - 2 second. For
    // axes a0, a1, a2 the first stage takes a1 and a2, the second a0.
    const int s1[2] = {axes[n - 2], axes[n - 1]};
    auto stage1 = [&](global_addr_t in, global_addr_t buf, global_addr_t out, const int *s,
                      uint64_t *size) { twodims(in, buf, out, s, s1, 2, stage1_of(q), size); };
    auto stage2 = [&](global_addr_t in, global_addr_t buf, global_addr_t out, const int *s,
                      const int *a, int k, uint64_t *size) {
        normalised(in, buf, out, s, a, k, stage2_of(q), size);
    };
    two_stages(QK_SRC_PATH, input, buffer, output, s4, s1, 2, axes, n - 2, false, buffer_size,
               stage1, stage2);
}

namespace qk {

void api_reduce_fix8b_request(const void *record) {
    // The record is copied into a typed local first, so the caller's pointer needs no particular
    // alignment.
    qk_api_reduce_fix8b_t api;
    memcpy(&api, record, sizeof(api));
    int shape[8], axes[8];
    memcpy(shape, api.shape, sizeof(shape));
    memcpy(axes, api.axis_list, sizeof(axes));
    const data_type_t in = tpu_type_convert((qk_data_type_t)api.input_dtype);
    const data_type_t out = tpu_type_convert((qk_data_type_t)api.output_dtype);
    // The null buffer_size selects execution instead of a size query. Integers and floats sit side
    // by side in this argument list and convert silently, so a swapped pair would still compile.
    nodechip_reduce_fix8b_full(api.input_global_addr, api.buffer_global_addr,
                               api.output_global_addr, shape, axes, api.dims, api.input_scale,
                               api.output_scale, api.axis_num, api.method, nullptr, in, out);
}

}  // namespace qk
