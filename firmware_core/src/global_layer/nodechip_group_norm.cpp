// The normalisation engine behind group, layer and instance normalisation:
// the tensor seen as rows of inner_dim elements, every row brought to zero
// mean and unit variance, then the affine step (along the row in layer mode,
// per channel on the finished output in group mode).
//
// Rows that fit go whole through one three-stage pipeline, many rows per
// lane; longer rows take three passes over chunks (partial sums of the mean,
// partial sums of the variance, then the normalising pass). Local memory is
// laid out by the bank partition of seven slots:
//   0 input, 1 weight, 2 bias, 3 work, 4 output, 5 mean, 6 rstd.
#include <stdio.h>

#include "bank_partition.h"
#include "global_layer_util.h"
#include "local_binary_util.h"
#include "loop_3stage.h"
#include "nodechip_bcbinary.h"
#include "nodechip_binary.h"
#include "nodechip_group_norm.h"
#include "nodechip_scale.h"
#include "norm_layer_util.h"
#include "qk_fatal.h"
#include "qk_kit.h"
#include "tpu_bdc_eltwise.h"
#include "tpu_bdc_pool.h"
#include "tpu_bdc_seq.h"
#include "tpu_chip.h"
#include "tpu_gdma.h"
#include "tpu_kernel.h"
#include "tpu_utils.h"

static constexpr const char *QK_SRC_PATH = "firmware_core/src/global_layer/nodechip_group_norm";

namespace {

constexpr int64_t kIntMax = 2147483647;
constexpr int kMaxRow = 65536;
constexpr int kPartitionLine = 214;

enum : int { FLAG_WEIGHT = 1, FLAG_BIAS = 2, FLAG_MEAN = 4, FLAG_RSTD = 8 };
enum : int { SLOT_IN = 0, SLOT_W = 1, SLOT_B = 2, SLOT_WORK = 3, SLOT_OUT = 4, SLOT_MEAN = 5,
             SLOT_RSTD = 6 };

using qk::gl::align_up;
using qk::ceil_div;
int32_t saturate(int64_t v) { return v > kIntMax ? (int32_t)kIntMax : (int32_t)v; }

// The six global addresses the load and store stages use.
struct gn_ctx {
    global_addr_t input, weight, bias, output, mean, rstd;
};

// What the stages of both roads share; the long road adds its row group.
struct gn_param {
    int layer_mode;
    int inner_dim;
    int flags;
    float eps;
    data_type_t dtype;
    dim4 gstride;  // rows of inner_dim elements, dense
    // Long road: the current row group and the local stride of a full chunk.
    int r0, rows;
    dim4 chunk_stride;
};

constexpr auto &step_len = qk::norm_step_len;

scalar_t const_of(float v, data_type_t dtype) { return qk_local::fp32_const(v, dtype); }

// Sum (scale 1) or mean (scale 1 / count) of each row of a {1, rows, h, w}
// aligned tensor over a {kh, kw} window into dst.
void pool_rows(local_addr_t dst, local_addr_t src, const dim4 &shape, int kh, int kw,
               scalar_t scale, data_type_t dtype) {
    const dim2 kernel = {kh, kw}, one = {1, 1};
    const padding_t pad = {0, 0, 0, 0};
    tpu_bdc_fp_avg_pool2d(dst, src, &shape, &kernel, &pad, &one, &one, dtype, scale);
}

// rstd in place: 1 / sqrt(rstd) over {1, rows, 1, 1}, 4 iterations.
void reciprocal_sqrt(local_addr_t rstd, local_addr_t work, int rows, data_type_t dtype) {
    qk::norm_rsqrt(rstd, work, dim4{1, rows, 1, 1}, 4, dtype);
}

// Layer mode: out *= the weight row, out += the bias row, each row first
// copied from lane 0 into the lanes the rows occupy. shape is the rows'
// {1, rows, len, 1} with the out stride given.
void affine_rows(local_addr_t out, const dim4 *out_stride, local_addr_t w, local_addr_t b,
                 const dim4 &shape, int flags, data_type_t dtype) {
    const int lanes = shape.c < tpu_npu_num() ? shape.c : tpu_npu_num();
    const dim4 row = {1, lanes, shape.h, 1};
    const dim4 bcast = {0, 0, 1, 0};
    if (flags & FLAG_WEIGHT) {
        tpu_bdc_npu_bcast(w, w, &row, dtype);
        tpu_bdc_fp_mul(out, out, w, &shape, out_stride, out_stride, &bcast, dtype);
    }
    if (flags & FLAG_BIAS) {
        tpu_bdc_npu_bcast(b, b, &row, dtype);
        tpu_bdc_fp_add(out, out, b, &shape, out_stride, out_stride, &bcast, dtype);
    }
}

// Layer mode: the weight and bias elements [idx, idx + len) into lane 0.
void load_affine(const gn_ctx &k, const local_addr_t *addrs, const gn_param &p, int64_t idx,
                 int len) {
    if (!p.layer_mode) return;
    const dim4 s = {1, 1, len, 1};
    const int64_t at = idx * tpu_data_type_size(p.dtype);
    if (p.flags & FLAG_WEIGHT)
        tpu_gdma_cpy_S2L(addrs[SLOT_W], k.weight + at, &s, nullptr, nullptr, p.dtype);
    if (p.flags & FLAG_BIAS)
        tpu_gdma_cpy_S2L(addrs[SLOT_B], k.bias + at, &s, nullptr, nullptr, p.dtype);
}

// ---- the whole-row road ----------------------------------------------------------------

void gn_load__ch_split_c_split(void *ctx, const local_addr_t *addrs, const int32_t *index,
                               const swpl_loop_t *loop, void *param) {
    const gn_ctx &k = *static_cast<const gn_ctx *>(ctx);
    const gn_param &p = *static_cast<const gn_param *>(param);
    const dim4 s = {1, step_len(index, loop), p.inner_dim, 1};
    const uint64_t at = (uint64_t)index[0] * p.inner_dim * tpu_data_type_size(p.dtype);
    tpu_gdma_cpy_S2L(addrs[SLOT_IN], k.input + at, &s, nullptr, &p.gstride, p.dtype);
    load_affine(k, addrs, p, 0, p.inner_dim);
}

void gn_compute_c_split(const local_addr_t *addrs, const int32_t *index, const swpl_loop_t *loop,
                        void *param, int64_t) {
    const gn_param &p = *static_cast<const gn_param *>(param);
    const int rows = step_len(index, loop);
    const int eu = tpu_eu_num(p.dtype);
    const dim4 s = {1, rows, p.inner_dim, 1}, col = {1, rows, 1, 1};
    const dim4 per_row = {0, eu, 0, 0};
    const scalar_t inv = const_of(1.0f / (float)p.inner_dim, p.dtype);
    pool_rows(addrs[SLOT_MEAN], addrs[SLOT_IN], s, p.inner_dim, 1, inv, p.dtype);
    tpu_bdc_fp_sub(addrs[SLOT_IN], addrs[SLOT_IN], addrs[SLOT_MEAN], &s, nullptr, nullptr,
                   &per_row, p.dtype);
    tpu_bdc_fp_square(addrs[SLOT_WORK], addrs[SLOT_IN], &s, nullptr, nullptr, p.dtype);
    pool_rows(addrs[SLOT_RSTD], addrs[SLOT_WORK], s, p.inner_dim, 1, inv, p.dtype);
    tpu_bdc_fp_add_C(addrs[SLOT_RSTD], addrs[SLOT_RSTD], const_of(p.eps, p.dtype), &col, nullptr,
                     nullptr, p.dtype);
    reciprocal_sqrt(addrs[SLOT_RSTD], addrs[SLOT_WORK], rows, p.dtype);
    tpu_bdc_fp_mul(addrs[SLOT_OUT], addrs[SLOT_IN], addrs[SLOT_RSTD], &s, nullptr, nullptr,
                   &per_row, p.dtype);
    if (p.layer_mode)
        affine_rows(addrs[SLOT_OUT], nullptr, addrs[SLOT_W], addrs[SLOT_B], s, p.flags, p.dtype);
}

// Mean and rstd of rows [r0, r0 + rows) from slots 5 and 6.
void store_stats(const gn_ctx &k, local_addr_t mean, local_addr_t rstd, int64_t r0, int rows,
                 int flags, data_type_t dtype) {
    const dim4 col = {1, rows, 1, 1};
    const uint64_t at = (uint64_t)r0 * tpu_data_type_size(dtype);
    if (flags & FLAG_MEAN) tpu_gdma_cpy_L2S(k.mean + at, mean, &col, nullptr, nullptr, dtype);
    if (flags & FLAG_RSTD) tpu_gdma_cpy_L2S(k.rstd + at, rstd, &col, nullptr, nullptr, dtype);
}

void gn_store__ch_split_c_split(void *ctx, const local_addr_t *addrs, const int32_t *index,
                                const swpl_loop_t *loop, void *param) {
    const gn_ctx &k = *static_cast<const gn_ctx *>(ctx);
    const gn_param &p = *static_cast<const gn_param *>(param);
    const int rows = step_len(index, loop);
    const dim4 s = {1, rows, p.inner_dim, 1};
    const uint64_t at = (uint64_t)index[0] * p.inner_dim * tpu_data_type_size(p.dtype);
    tpu_gdma_cpy_L2S(k.output + at, addrs[SLOT_OUT], &s, &p.gstride, nullptr, p.dtype);
    store_stats(k, addrs[SLOT_MEAN], addrs[SLOT_RSTD], index[0], rows, p.flags, p.dtype);
}

// ---- the long-row road -----------------------------------------------------------------

// Elements [idx, idx + len) of the group's rows, at the full chunk's stride.
void rd_load(void *ctx, const local_addr_t *addrs, const int32_t *index, const swpl_loop_t *loop,
             void *param) {
    const gn_ctx &k = *static_cast<const gn_ctx *>(ctx);
    const gn_param &p = *static_cast<const gn_param *>(param);
    const dim4 s = {1, p.rows, step_len(index, loop), 1};
    const uint64_t at =
        ((uint64_t)p.r0 * p.inner_dim + (uint64_t)index[0]) * tpu_data_type_size(p.dtype);
    tpu_gdma_cpy_S2L(addrs[SLOT_IN], k.input + at, &s, &p.chunk_stride, &p.gstride, p.dtype);
}

// The chunk's tail [len, hslice) set to 0, so that it adds nothing.
void zero_tail(local_addr_t chunk, const gn_param &p, int len, int hslice) {
    if (len >= hslice) return;
    const dim4 tail = {1, p.rows, hslice - len, 1};
    tpu_bdc_set_C(chunk + (local_addr_t)(len * tpu_data_type_size(p.dtype)),
                  const_of(0.0f, p.dtype), &tail, &p.chunk_stride, p.dtype);
}

// acc += the EU partial sums of the chunk's rows (EU runs of hslice / EU
// consecutive elements each), through sums.
void add_partial_sums(local_addr_t acc, local_addr_t sums, local_addr_t chunk,
                      const gn_param &p, int hslice) {
    const int eu = tpu_eu_num(p.dtype);
    const dim4 view = {1, p.rows, eu, hslice / eu}, part = {1, p.rows, eu, 1};
    pool_rows(sums, chunk, view, 1, hslice / eu, const_of(1.0f, p.dtype), p.dtype);
    tpu_bdc_fp_add(acc, acc, sums, &part, nullptr, nullptr, nullptr, p.dtype);
}

void rd_compute_mean_halfway(const local_addr_t *addrs, const int32_t *index,
                             const swpl_loop_t *loop, void *param, int64_t) {
    const gn_param &p = *static_cast<const gn_param *>(param);
    zero_tail(addrs[SLOT_IN], p, step_len(index, loop), loop->slice[0]);
    add_partial_sums(addrs[SLOT_MEAN], addrs[SLOT_OUT], addrs[SLOT_IN], p, loop->slice[0]);
}

// chunk -= the row's mean over {1, rows, len, 1}.
void subtract_mean(const local_addr_t *addrs, const gn_param &p, int len) {
    const dim4 s = {1, p.rows, len, 1};
    const dim4 per_row = {0, tpu_eu_num(p.dtype), 0, 0};
    tpu_bdc_fp_sub(addrs[SLOT_IN], addrs[SLOT_IN], addrs[SLOT_MEAN], &s, &p.chunk_stride,
                   &p.chunk_stride, &per_row, p.dtype);
}

void rd_compute_rstd_halfway(const local_addr_t *addrs, const int32_t *index,
                             const swpl_loop_t *loop, void *param, int64_t) {
    const gn_param &p = *static_cast<const gn_param *>(param);
    const int len = step_len(index, loop), hslice = loop->slice[0];
    subtract_mean(addrs, p, len);
    zero_tail(addrs[SLOT_IN], p, len, hslice);
    const dim4 s = {1, p.rows, hslice, 1};
    tpu_bdc_fp_square(addrs[SLOT_IN], addrs[SLOT_IN], &s, &p.chunk_stride, &p.chunk_stride,
                      p.dtype);
    add_partial_sums(addrs[SLOT_RSTD], addrs[SLOT_OUT], addrs[SLOT_IN], p, hslice);
}

// acc = (sum of its EU partial sums) / inner_dim, through sums.
void finish_mean(local_addr_t acc, local_addr_t sums, const gn_param &p) {
    const int eu = tpu_eu_num(p.dtype);
    const dim4 part = {1, p.rows, eu, 1}, col = {1, p.rows, 1, 1};
    pool_rows(sums, acc, part, eu, 1, const_of(1.0f, p.dtype), p.dtype);
    tpu_bdc_fp_mul_C(acc, sums, const_of(1.0f / (float)p.inner_dim, p.dtype), &col, nullptr,
                     nullptr, p.dtype);
}

void gn_load__c_split(void *ctx, const local_addr_t *addrs, const int32_t *index,
                      const swpl_loop_t *loop, void *param) {
    rd_load(ctx, addrs, index, loop, param);
    load_affine(*static_cast<const gn_ctx *>(ctx), addrs, *static_cast<const gn_param *>(param),
                index[0], step_len(index, loop));
}

void gn_compute__c_split(const local_addr_t *addrs, const int32_t *index,
                         const swpl_loop_t *loop, void *param, int64_t) {
    const gn_param &p = *static_cast<const gn_param *>(param);
    const int len = step_len(index, loop);
    const dim4 s = {1, p.rows, len, 1};
    const dim4 per_row = {0, tpu_eu_num(p.dtype), 0, 0};
    subtract_mean(addrs, p, len);
    tpu_bdc_fp_mul(addrs[SLOT_OUT], addrs[SLOT_IN], addrs[SLOT_RSTD], &s, &p.chunk_stride,
                   &p.chunk_stride, &per_row, p.dtype);
    if (p.layer_mode)
        affine_rows(addrs[SLOT_OUT], &p.chunk_stride, addrs[SLOT_W], addrs[SLOT_B], s, p.flags,
                    p.dtype);
}

void gn_store__c_split(void *ctx, const local_addr_t *addrs, const int32_t *index,
                       const swpl_loop_t *loop, void *param) {
    const gn_ctx &k = *static_cast<const gn_ctx *>(ctx);
    const gn_param &p = *static_cast<const gn_param *>(param);
    const dim4 s = {1, p.rows, step_len(index, loop), 1};
    const uint64_t at =
        ((uint64_t)p.r0 * p.inner_dim + (uint64_t)index[0]) * tpu_data_type_size(p.dtype);
    tpu_gdma_cpy_L2S(k.output + at, addrs[SLOT_OUT], &s, &p.gstride, &p.chunk_stride, p.dtype);
}

// ---- slicing -----------------------------------------------------------------------------

// The partitioned slots: local offsets and per-copy sizes.
struct slots {
    int32_t ref[qk::kPartitionSlots];
    int32_t size[qk::kPartitionSlots];
    int64_t cap(int k) const { return size[k] < 0 ? -(int64_t)size[k] : size[k]; }
    int64_t tile_cap() const {
        int64_t c = cap(SLOT_IN);
        if (cap(SLOT_WORK) < c) c = cap(SLOT_WORK);
        if (cap(SLOT_OUT) < c) c = cap(SLOT_OUT);
        return c;
    }
    int64_t stat_cap() const { return cap(SLOT_MEAN) < cap(SLOT_RSTD) ? cap(SLOT_MEAN)
                                                                      : cap(SLOT_RSTD); }
    // Bytes of the weight and bias slots in use (the smaller), or -1 for none.
    int64_t affine_cap(int flags) const {
        int64_t c = -1;
        if (flags & FLAG_WEIGHT) c = cap(SLOT_W);
        if ((flags & FLAG_BIAS) && (c < 0 || cap(SLOT_B) < c)) c = cap(SLOT_B);
        return c;
    }
};

// The slot list of either road: T for tiles, R for one row, S for one EU
// group per row; the statistics slots two copies on the whole-row road.
slots partition(int flags, int64_t T, int64_t R, int64_t S, bool whole_row) {
    slots sl;
    const int32_t t = saturate(T), r = saturate(R), st = saturate(S);
    const int32_t refs[qk::kPartitionSlots] = {
        SLOT_IN, (flags & FLAG_WEIGHT) ? SLOT_W : -1, (flags & FLAG_BIAS) ? SLOT_B : -1,
        SLOT_WORK, SLOT_OUT, SLOT_MEAN,
        (!whole_row || (flags & FLAG_MEAN)) ? SLOT_RSTD : SLOT_MEAN};
    const int32_t sizes[qk::kPartitionSlots] = {t, r, r, t, t, whole_row ? st : -st,
                                                whole_row ? st : -st};
    for (int k = 0; k < qk::kPartitionSlots; k++) {
        sl.ref[k] = refs[k];
        sl.size[k] = sizes[k];
    }
    qk::auto_partition(sl.ref, sl.size, QK_SRC_PATH, kPartitionLine);
    return sl;
}

swpl_buffers_t buffers_of(slots &sl) {
    return swpl_buffers_t{reinterpret_cast<local_addr_t *>(sl.ref), sl.size,
                          qk::kPartitionSlots};
}

struct long_plan {
    int cslice, hslice;
};

// Chunks of whole EU groups for rows too long for one step. false: no chunk
// fits (the switch is off and pslice came out below 1).
bool calc_slice__ch_split(const slots &sl, int64_t outer_dim, int64_t inner_dim, int flags,
                          int eu, int dsize, long_plan *plan) {
    const int64_t lanes = tpu_npu_num();
    const int64_t L = ceil_div(outer_dim, lanes);
    int64_t pslice = ceil_div(inner_dim < kMaxRow ? inner_dim : kMaxRow, eu);
    const int64_t acap = sl.affine_cap(flags);
    if (acap >= 0 && acap / dsize / eu < pslice) pslice = acap / dsize / eu;
    QK_REQ_ASSERT_AT(pslice > 0, "calc_slice__ch_split", 825, "pslice > 0");
    if (pslice <= 0) return false;
    int64_t rpl = L;
    if (sl.stat_cap() / dsize / eu < rpl) rpl = sl.stat_cap() / dsize / eu;
    if (sl.tile_cap() / dsize / pslice / eu < rpl) rpl = sl.tile_cap() / dsize / pslice / eu;
    if (rpl < 1) {
        if (sl.tile_cap() / dsize / eu < pslice) pslice = sl.tile_cap() / dsize / eu;
        QK_REQ_ASSERT_AT(pslice > 0, "calc_slice__ch_split", 829, "pslice > 0");
        if (pslice <= 0) return false;
        rpl = 1;
    }
    plan->cslice = (int)(outer_dim < lanes * rpl ? outer_dim : lanes * rpl);
    const int64_t G = ceil_div(inner_dim, eu);
    const int64_t hsecs = ceil_div(G, pslice);
    plan->hslice = (int)(ceil_div(G, hsecs) * eu);
    printf("[DBG] [cslice: %d, hslice: %d]\n", plan->cslice, plan->hslice);
    return true;
}

void run_long_rows(const gn_ctx &ctx, gn_param &p, int64_t outer_dim, int64_t inner_dim) {
    const int eu = tpu_eu_num(p.dtype), dsize = tpu_data_type_size(p.dtype);
    const int64_t L = ceil_div(outer_dim, tpu_npu_num());
    const int64_t T = L * align_up(inner_dim, eu) * dsize, R = align_up(inner_dim, eu) * dsize;
    slots sl = partition(p.flags, T, R, L * eu * dsize, false);
    long_plan plan;
    if (!calc_slice__ch_split(sl, outer_dim, inner_dim, p.flags, eu, dsize, &plan)) return;
    const swpl_buffers_t bufs = buffers_of(sl);
    const local_addr_t *at = reinterpret_cast<const local_addr_t *>(sl.ref);
    swpl_loop_t loop = {};
    loop.rank = 1;
    loop.shape[0] = (int32_t)inner_dim;
    loop.slice[0] = plan.hslice;
    gn_ctx c = ctx;
    for (int64_t r0 = 0; r0 < outer_dim; r0 += plan.cslice) {
        p.r0 = (int)r0;
        p.rows = (int)(outer_dim - r0 < plan.cslice ? outer_dim - r0 : plan.cslice);
        const dim4 chunk = {1, p.rows, plan.hslice, 1}, part = {1, p.rows, eu, 1};
        tpu_aligned_stride(&p.chunk_stride, 0, &chunk, p.dtype);
        tpu_bdc_set_C(at[SLOT_MEAN], const_of(0.0f, p.dtype), &part, nullptr, p.dtype);
        tpu_bdc_set_C(at[SLOT_RSTD], const_of(0.0f, p.dtype), &part, nullptr, p.dtype);
        software_pipeline_3stage(rd_load, rd_compute_mean_halfway, swpl_do_nothing, &c, &bufs,
                                 &loop, &p, 0);
        finish_mean(at[SLOT_MEAN], at[SLOT_OUT], p);
        software_pipeline_3stage(rd_load, rd_compute_rstd_halfway, swpl_do_nothing, &c, &bufs,
                                 &loop, &p, 0);
        finish_mean(at[SLOT_RSTD], at[SLOT_OUT], p);
        const dim4 col = {1, p.rows, 1, 1};
        tpu_bdc_fp_add_C(at[SLOT_RSTD], at[SLOT_RSTD], const_of(p.eps, p.dtype), &col, nullptr,
                         nullptr, p.dtype);
        reciprocal_sqrt(at[SLOT_RSTD], at[SLOT_WORK], p.rows, p.dtype);
        software_pipeline_3stage(gn_load__c_split, gn_compute__c_split, gn_store__c_split, &c,
                                 &bufs, &loop, &p, 0);
        if (p.layer_mode)
            store_stats(c, at[SLOT_MEAN], at[SLOT_RSTD], r0, p.rows, p.flags, p.dtype);
    }
}

// The whole-row road when its rows fit; false sends the call down the long
// road.
bool run_whole_rows(const gn_ctx &ctx, gn_param &p, int64_t outer_dim, int64_t inner_dim) {
    const int eu = tpu_eu_num(p.dtype), dsize = tpu_data_type_size(p.dtype);
    const int64_t lanes = tpu_npu_num();
    const int64_t L = ceil_div(outer_dim, lanes);
    const int64_t row = align_up(inner_dim, eu);
    slots sl = partition(p.flags, L * row * dsize, row * dsize, L * eu * dsize, true);
    int64_t limit = inner_dim < kMaxRow ? inner_dim : kMaxRow;
    const int64_t acap = sl.affine_cap(p.flags);
    if (acap >= 0 && acap / dsize / eu * eu < limit) limit = acap / dsize / eu * eu;
    if (inner_dim > limit) return false;
    int64_t rpl = L;
    if (sl.stat_cap() / (eu * dsize) < rpl) rpl = sl.stat_cap() / (eu * dsize);
    if (sl.tile_cap() / dsize / row < rpl) rpl = sl.tile_cap() / dsize / row;
    if (rpl < 1) return false;
    const int cslice = (int)(outer_dim < lanes * rpl ? outer_dim : lanes * rpl);
    printf("[DBG] [cslice: %d]\n", cslice);
    const swpl_buffers_t bufs = buffers_of(sl);
    swpl_loop_t loop = {};
    loop.rank = 1;
    loop.shape[0] = (int32_t)outer_dim;
    loop.slice[0] = cslice;
    gn_ctx c = ctx;
    software_pipeline_3stage(gn_load__ch_split_c_split, gn_compute_c_split,
                             gn_store__ch_split_c_split, &c, &bufs, &loop, &p, 0);
    return true;
}

// Group mode: the per-channel weight and bias on the finished output.
void group_affine(const gn_ctx &k, const int32_t *shape, int dims, int axis, int affine,
                  data_type_t dtype, int line) {
    int64_t n = 1, h = 1;
    for (int i = 0; i < axis; i++) n *= shape[i];
    for (int i = axis + 1; i < dims; i++) {
        h *= shape[i];
        QK_REQ_ASSERT_AT(h <= kIntMax, "_group_norm", line, "inner_dim2_ <= (2147483647)");
    }
    const int c = shape[axis];
    if (affine == 3) {
        nodechip_scale_forward(k.output, k.weight, k.bias, k.output, (int)n, c, (int)h, 1, 1, 1, 1,
                               0, 0, dtype, 0.0f);
        return;
    }
    const int out_shape[3] = {(int)n, c, (int)h}, ch_shape[3] = {1, c, 1};
    if (affine == 1)
        nodechip_bcbinary_fp(k.output, k.weight, k.output, out_shape, ch_shape, 3, 3, BINARY_MUL,
                             dtype, 0, 0.0f);
    else if (affine == 2)
        nodechip_bcbinary_fp(k.output, k.bias, k.output, out_shape, ch_shape, 3, 3, BINARY_ADD,
                             dtype, 0, 0.0f);
}

// Product of shape[from, to), each step within 2147483647 (negative extents
// fail too), else the unconditional check at line.
int64_t checked_product(const int32_t *shape, int from, int to, int line, const char *expr) {
    int64_t p = 1;
    for (int i = from; i < to; i++) {
        if (shape[i] < 0 || (p *= shape[i]) > kIntMax)
            qk::fatal_assert(QK_SRC_PATH, "_group_norm", line, expr, "none.");
    }
    return p;
}

void _group_norm(global_addr_t input, global_addr_t weight, global_addr_t bias,
                 global_addr_t output, global_addr_t mean, global_addr_t rstd, float eps,
                 const int32_t *shape, int32_t dims, int32_t axis, int32_t group_num,
                 int32_t affine, bool need_mean, bool need_rstd, data_type_t dtype,
                 int32_t layer_mode) {
    QK_REQ_ASSERT_AT(0 < dims && axis < dims, "_group_norm", 1417, "0 < dims && axis < dims");
    QK_REQ_ASSERT_AT(group_num > 0, "_group_norm", 1418, "group_num > 0");
    // Whatever the switch: the shape is read at axis and around it, and
    // group_num divides.
    QK_ASSERT_AT(dims <= 8, "_group_norm", __LINE__, "dims <= 8", "dims = %d", dims);
    QK_ASSERT_AT(axis >= 0, "_group_norm", __LINE__, "axis >= 0", "axis = %d", axis);
    QK_ASSERT_AT(0 < dims && axis < dims, "_group_norm", 1417, "0 < dims && axis < dims",
                 "none.");
    QK_ASSERT_AT(group_num > 0, "_group_norm", 1418, "group_num > 0", "none.");
    QK_REQ_ASSERT_AT(shape[axis] % group_num == 0, "_group_norm", 1419,
                     "shape[axis] % group_num == 0");
    QK_REQ_ASSERT_AT(eps > 0, "_group_norm", 1420, "eps > 0");
    QK_REQ_ASSERT_AT(0 <= affine && affine < 4, "_group_norm", 1421, "0 <= affine && affine < 4");
    QK_REQ_ASSERT_AT(tpu_is_data_type_fp(dtype), "_group_norm", 1422,
                     "tpu_is_data_type_fp(dtype)");

    int64_t outer_dim = checked_product(shape, 0, axis, 1429, "outer_dim_ <= (2147483647)");
    outer_dim *= group_num;
    if (outer_dim > kIntMax)
        qk::fatal_assert(QK_SRC_PATH, "_group_norm", 1432, "outer_dim_ <= (2147483647)", "none.");
    int64_t inner_dim = checked_product(shape, axis + 1, dims, 1436, "inner_dim_ <= (2147483647)");
    const int64_t per_group = shape[axis] / group_num;
    if (per_group < 0 || (inner_dim *= per_group) > kIntMax)
        qk::fatal_assert(QK_SRC_PATH, "_group_norm", 1439, "inner_dim_ <= (2147483647)", "none.");
    // An empty tensor has no rows to normalise.
    if (outer_dim == 0 || inner_dim == 0) return;
    // Element sizes below one byte would leave the slicing without a divisor.
    if (tpu_data_type_size(dtype) < 1) return;

    gn_param p = {};
    p.layer_mode = layer_mode;
    p.inner_dim = (int)inner_dim;
    p.flags = (layer_mode ? affine & (FLAG_WEIGHT | FLAG_BIAS) : 0) |
              (need_mean ? FLAG_MEAN : 0) | (need_rstd ? FLAG_RSTD : 0);
    p.eps = eps;
    p.dtype = dtype;
    p.gstride = dim4{(int)inner_dim, (int)inner_dim, 1, 1};
    const gn_ctx ctx = {input, weight, bias, output, mean, rstd};
    int line = 1511;
    if (!run_whole_rows(ctx, p, outer_dim, inner_dim)) {
        run_long_rows(ctx, p, outer_dim, inner_dim);
        line = 1561;
    }
    if (!layer_mode && (affine & 3)) group_affine(ctx, shape, dims, axis, affine & 3, dtype, line);
}

}  // namespace

void nodechip_group_norm(global_addr_t input_global_addr, global_addr_t weight_global_addr,
                         global_addr_t bias_global_addr, global_addr_t output_global_addr,
                         const int32_t *shape, int32_t dims, float eps, int32_t axis,
                         int32_t group_num, int32_t affine, data_type_t dtype) {
    _group_norm(input_global_addr, weight_global_addr, bias_global_addr, output_global_addr,
                (global_addr_t)-1, (global_addr_t)-1, eps, shape, dims, axis, group_num, affine,
                false, false, dtype, 0);
}

void nodechip_layer_norm(global_addr_t input_global_addr, global_addr_t weight_global_addr,
                         global_addr_t bias_global_addr, global_addr_t output_global_addr,
                         global_addr_t mean_global_addr, global_addr_t rstd_global_addr,
                         float eps, const int32_t *shape, int32_t dims, int32_t axis,
                         int32_t affine, bool need_mean, bool need_rstd, data_type_t dtype) {
    _group_norm(input_global_addr, weight_global_addr, bias_global_addr, output_global_addr,
                mean_global_addr, rstd_global_addr, eps, shape, dims, axis, 1, affine, need_mean,
                need_rstd, dtype, 1);
}
