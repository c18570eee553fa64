// ROI align: per ROI, the processor reads the record and plans the geometry
// and the tiles; per tile, DMA loads the input patch the tile's samples
// touch, the tensor engine samples it (rows, then columns, each by gathers
// through a difference tensor) and pools every bin's grid to its mean, and
// DMA stores the bins, in a three-stage pipeline. The processor reads the
// ROI records and checks every address against global memory through
// roi_value_util.h.
#include "nodechip_roi_align.h"

#include <math.h>
#include <string.h>

#include <algorithm>

#include "api_route.h"
#include "float_trunc_util.h"
#include "global_layer_util.h"
#include "loop_3stage.h"
#include "qk_fatal.h"
#include "qk_kit.h"
#include "roi_value_util.h"
#include "tpu_bdc_cmp.h"
#include "tpu_bdc_eltwise.h"
#include "tpu_bdc_pool.h"
#include "tpu_bdc_rqdq.h"
#include "tpu_bdc_seq.h"
#include "tpu_bdc_sg.h"
#include "tpu_cast.h"
#include "tpu_chip.h"
#include "tpu_gdma.h"
#include "tpu_kernel.h"
#include "tpu_utils.h"

static constexpr const char *QK_SRC_PATH = "firmware_core/src/global_layer/nodechip_roi_align";

namespace {

constexpr int kMaxExtent = 65535;
// Largest stride of a pooling command.
constexpr int kMaxPoolStride = 15;

using qk::roi::elem_size;
using qk::roi::inside_global;
using qk::gl::scalar_f32;

struct roi_geometry {
    float y0, x0, bin_h, bin_w;
    int grid_h, grid_w;
};

using qk::align_up;

int bank_bytes() { return tpu_local_mem_size_per_npu() / tpu_bank_num(); }

// Unsigned type of the data type's width: masks and bitwise AND.
data_type_t mask_type(data_type_t dtype) { return dtype == DT_FP32 ? DT_UINT32 : DT_UINT16; }

// ---- sampling on the tensor engine ------------------------------------------------------

// n FP32 values (first + i) x step + start, i = 0 .. n - 1, in lane 0 at dst,
// clamped to [lo, hi] (max with lo, then min with hi) when clamp is set. tmp
// takes n INT32 values.
void gen_pp(local_addr_t dst, local_addr_t tmp, int first, int n, bool clamp, float lo, float hi,
            float step, float start) {
    const dim4 v = {1, 1, 1, n};
    tpu_bdc_arithmetic_sequence_bcast(tmp, 1, first, 1, n);
    tpu_bdc_cast(dst, tmp, &v, nullptr, nullptr, DT_FP32, DT_INT32, RM_HALF_TO_EVEN);
    tpu_bdc_fp_mul_C(dst, dst, scalar_f32(step), &v, nullptr, nullptr, DT_FP32);
    tpu_bdc_fp_add_C(dst, dst, scalar_f32(start), &v, nullptr, nullptr, DT_FP32);
    if (!clamp) return;
    tpu_bdc_max_C(dst, dst, scalar_f32(lo), &v, nullptr, nullptr, DT_FP32);
    tpu_bdc_min_C(dst, dst, scalar_f32(hi), &v, nullptr, nullptr, DT_FP32);
}

// Lane-0 work of one direction of a tile, count bins from bin first with grid
// samples each: the positions raw and clamped, the index (UINT16) and the
// fraction (data type) of every sample, and the broadcast copies the
// tensor engine reads in every lane.
struct axis_tables {
    local_addr_t raw, pos, starts, offs, fl, frac, idx, idx16, frac_dt, frac_b, mask32, mask16,
        mask_b;
};

// Bump allocation of 64-byte lines from a start address.
struct lane_alloc {
    int64_t at;
    local_addr_t take(int64_t bytes) {
        const local_addr_t a = (local_addr_t)at;
        at += align_up(std::max<int64_t>(bytes, 1), 64);
        return a;
    }
};

axis_tables axis_tables_of(lane_alloc &la, int n, int count, int grid) {
    axis_tables t;
    const int64_t w = 4 * (int64_t)n;
    t.raw = la.take(w), t.pos = la.take(w), t.starts = la.take(4 * (int64_t)count);
    t.offs = la.take(4 * (int64_t)grid), t.fl = la.take(w), t.frac = la.take(w);
    t.idx = la.take(w), t.idx16 = la.take(w), t.frac_dt = la.take(w), t.frac_b = la.take(w);
    t.mask32 = la.take(w), t.mask16 = la.take(w), t.mask_b = la.take(w);
    return t;
}

// Sample positions of a run of bins: (origin + bin x (first + i)) + (g + 0.5)
// x bin / grid for bin i and sample g, raw and clamped to [lo, hi]; then the
// index of each clamped position relative to lo and its fraction.
void gen_axis(const axis_tables &t, local_addr_t tmp, int first, int count, int grid,
              float origin, float bin, int lo, int hi, data_type_t dtype) {
    const int n = count * grid;
    const float step = bin / (float)grid;
    gen_pp(t.starts, tmp, first, count, false, 0.f, 0.f, bin, origin);
    gen_pp(t.offs, tmp, 0, grid, false, 0.f, 0.f, step, 0.5f * step);
    const dim4 grid_shape = {1, 1, count, grid};
    const dim4 dense = {n, n, grid, 1}, by_bin = {0, 0, 1, 0}, by_sample = {0, 0, 0, 1};
    tpu_bdc_fp_add(t.raw, t.starts, t.offs, &grid_shape, &dense, &by_bin, &by_sample, DT_FP32);
    const dim4 v = {1, 1, 1, n};
    tpu_bdc_max_C(t.pos, t.raw, scalar_f32((float)lo), &v, nullptr, nullptr, DT_FP32);
    tpu_bdc_min_C(t.pos, t.pos, scalar_f32((float)hi), &v, nullptr, nullptr, DT_FP32);
    tpu_bdc_fp_floor(t.fl, t.pos, &v, nullptr, nullptr, DT_FP32);
    tpu_bdc_fp_sub(t.frac, t.pos, t.fl, &v, nullptr, nullptr, nullptr, DT_FP32);
    tpu_bdc_fp_sub_C(t.idx, t.fl, scalar_f32((float)lo), &v, nullptr, nullptr, DT_FP32);
    tpu_bdc_cast(t.idx16, t.idx, &v, nullptr, nullptr, DT_UINT16, DT_FP32, RM_DOWN);
    if (dtype != DT_FP32)
        tpu_bdc_cast(t.frac_dt, t.frac, &v, nullptr, nullptr, dtype, DT_FP32, RM_HALF_TO_EVEN);
}

// The lanes a broadcast table must reach for cc channels.
int lanes_of(int cc) { return std::min(cc, tpu_npu_num()); }

// The fraction of every sample, in the data type, into each lane.
void bcast_frac(const axis_tables &t, int n, int cc, data_type_t dtype) {
    const dim4 shape = {1, lanes_of(cc), 1, n};
    tpu_bdc_npu_bcast(t.frac_b, dtype == DT_FP32 ? t.frac : t.frac_dt, &shape, dtype);
}

// Zeroes the samples of data whose raw position lies past bound: the mask is
// all ones where position <= bound, compacted to 16 bits for a 16-bit type,
// broadcast to the lanes and ANDed in along h (rows) or w (columns).
void filter_by_idx(local_addr_t data, const dim4 *shape, const dim4 *stride,
                   const axis_tables &t, int n, data_type_t dtype, bool rows, int bound) {
    const dim4 v = {1, 1, 1, n};
    scalar_t ones{};
    ones.u32 = 0xffffffffu;
    tpu_bdc_less_equal_C(t.mask32, t.raw, scalar_f32((float)bound), ones, &v, nullptr, nullptr,
                         DT_UINT32, DT_FP32);
    const data_type_t ut = mask_type(dtype);
    local_addr_t mask = t.mask32;
    if (ut == DT_UINT16) {
        const dim4 low_half = {2 * n, 2 * n, 2 * n, 2};
        tpu_bdc_cpy(t.mask16, t.mask32, &v, nullptr, &low_half, DT_UINT16);
        mask = t.mask16;
    }
    const dim4 lanes = {1, lanes_of(shape->c), 1, n};
    tpu_bdc_npu_bcast(t.mask_b, mask, &lanes, ut);
    const dim4 mstride = rows ? dim4{0, 0, 1, 0} : dim4{0, 0, 0, 1};
    tpu_bdc_and(data, data, t.mask_b, shape, stride, stride, &mstride, ut);
}

// Strides of a (1, c, h, w) local tensor with rows ld elements apart and
// planes of plane elements.
dim4 plane_stride(int c, int64_t ld, int64_t plane) {
    const int64_t slots = (c + tpu_npu_num() - 1) / tpu_npu_num();
    return {(int)(plane * slots), (int)plane, (int)ld, 1};
}

// Rows: the patch src (1, ch, rows, cols, line-aligned) sampled at the l
// rows of the tables into out (1, ch, l, cols, line-aligned); diff and
// gathered_diff are work. A single-row patch is copied to every row.
void get_row_comp(local_addr_t out, local_addr_t gathered_diff, local_addr_t diff,
                  local_addr_t src, const dim4 *src_shape, int l, local_addr_t idx_b,
                  local_addr_t frac_b, data_type_t dtype) {
    QK_ASSERT_AT(src_shape->n == 1, "get_row_comp", __LINE__, "src_shape->n == 1", "none.");
    const int cc = src_shape->c, rows = src_shape->h, cols = src_shape->w;
    const int64_t ld = align_up(cols, tpu_eu_num(dtype));
    const int es = tpu_data_type_size(dtype);
    const dim4 pstride = plane_stride(cc, ld, rows * ld);
    const dim4 ostride = plane_stride(cc, ld, l * ld);
    const dim4 oshape = {1, cc, l, cols};
    if (rows == 1) {
        const dim4 one = {pstride.n, pstride.c, 0, 1};
        tpu_bdc_cpy(out, src, &oshape, &ostride, &one, dtype);
        return;
    }
    const dim4 dshape = {1, cc, rows - 1, cols};
    tpu_bdc_fp_sub(diff, src + (local_addr_t)(ld * es), src, &dshape, &pstride, &pstride,
                   &pstride, dtype);
    const dim4 last = {1, cc, 1, cols};
    tpu_bdc_set_C(diff + (local_addr_t)((rows - 1) * ld * es), scalar_t{}, &last, &pstride,
                  dtype);
    tpu_bdc_batch_bcast_h_gather(out, src, idx_b, &oshape, rows, dtype, DT_UINT16, false);
    tpu_bdc_batch_bcast_h_gather(gathered_diff, diff, idx_b, &oshape, rows, dtype, DT_UINT16,
                                 false);
    const dim4 by_row = {0, 0, 1, 0};
    tpu_bdc_fp_mul(gathered_diff, gathered_diff, frac_b, &oshape, &ostride, &ostride, &by_row,
                   dtype);
    tpu_bdc_fp_add(out, out, gathered_diff, &oshape, &ostride, &ostride, &ostride, dtype);
}

// Columns: the row-sampled src (1, ch, l, cols, line-aligned) sampled at the
// m columns into res (1, ch, l, m, aligned) through the flattened gather
// index gidx; base and diff are work. A single column is copied to every
// column.
void get_col_comp(local_addr_t res, local_addr_t base, local_addr_t diff, local_addr_t src,
                  const dim4 *src_shape, int m, local_addr_t gidx, local_addr_t frac_b,
                  data_type_t dtype) {
    QK_ASSERT_AT(src_shape->n == 1, "get_col_comp", __LINE__, "src_shape->n == 1", "none.");
    const int cc = src_shape->c, l = src_shape->h, cols = src_shape->w;
    const int64_t ld = align_up(cols, tpu_eu_num(dtype));
    const int es = tpu_data_type_size(dtype);
    const dim4 sstride = plane_stride(cc, ld, l * ld);
    const dim4 rshape = {1, cc, l, m};
    const dim4 rstride = plane_stride(cc, m, align_up((int64_t)l * m, tpu_eu_num(dtype)));
    if (cols == 1) {
        const dim4 one = {sstride.n, sstride.c, sstride.h, 0};
        tpu_bdc_cpy(res, src, &rshape, &rstride, &one, dtype);
        return;
    }
    const dim4 dshape = {1, cc, l, cols - 1};
    tpu_bdc_fp_sub(diff, src + (local_addr_t)es, src, &dshape, &sstride, &sstride, &sstride,
                   dtype);
    const dim4 last = {1, cc, l, 1};
    tpu_bdc_set_C(diff + (local_addr_t)((cols - 1) * es), scalar_t{}, &last, &sstride, dtype);
    const dim4 gshape = {1, cc, 1, l * m};
    tpu_bdc_w_gather(base, src, gidx, &gshape, (int)(l * ld), dtype, DT_UINT16);
    tpu_bdc_w_gather(res, diff, gidx, &gshape, (int)(l * ld), dtype, DT_UINT16);
    const dim4 by_col = {0, 0, 0, 1};
    tpu_bdc_fp_mul(res, res, frac_b, &rshape, &rstride, &rstride, &by_col, dtype);
    tpu_bdc_fp_add(res, base, res, &rshape, &rstride, &rstride, &rstride, dtype);
}

// Local memory: the window records (two copies) and the per-tile tables in the
// first banks, then four buffers, each doubled for the pipeline: the patch,
// the row-sampled tensor (then the pooled tile), the result and the
// differences.
constexpr int kScratchBanks = 2;
enum { BUF_PATCH, BUF_ROWS, BUF_RESULT, BUF_DIFF, BUF_RECORDS, BUF_COUNT };

struct lmem_plan {
    int64_t scratch_bytes, buf_bytes, records_bytes;
};

lmem_plan lmem_plan_of(int64_t records_bytes) {
    const int64_t scratch = kScratchBanks * (int64_t)bank_bytes();
    return {scratch, (tpu_local_mem_size_per_npu() - scratch) / 8 / 64 * 64,
            align_up(records_bytes, 64)};
}

// The lane-0 tables of a tile and the flattened column index; sizes for the
// plan's checks.
struct tile_tables {
    axis_tables rows, cols;
    local_addr_t tmp, js, idx_b, gidx;
    int64_t end;
};

tile_tables tile_tables_of(const lmem_plan &lm, int l, int m, int tr, int tc, int gh, int gw,
                           int slots) {
    lane_alloc la{2 * lm.records_bytes};
    tile_tables tt;
    tt.tmp = la.take(4 * (int64_t)std::max({l, m, tr, tc, gh, gw}));
    tt.js = la.take(4 * (int64_t)l);
    tt.rows = axis_tables_of(la, l, tr, gh);
    tt.cols = axis_tables_of(la, m, tc, gw);
    tt.idx_b = la.take((int64_t)slots * align_up(l, tpu_eu_num(DT_UINT16)) * 2);
    tt.gidx = la.take(((int64_t)l * m + tpu_npu_num() - 1) / tpu_npu_num() * 2);
    tt.end = la.at;
    return tt;
}

// The l x m grid of every channel of the patch c (1, ch, rows, cols): rows
// into a, then columns into b, each followed by the zeroing past its bound;
// w and c are work (the patch is spent).
void calc_rect_grid_bilinear_interp(local_addr_t a, local_addr_t b, local_addr_t w,
                                    local_addr_t c, const dim4 *patch_shape,
                                    const tile_tables &tt, int l, int m, int row_bound,
                                    int col_bound, data_type_t dtype) {
    const int cc = patch_shape->c;
    const int64_t ld = align_up(patch_shape->w, tpu_eu_num(dtype));
    get_row_comp(a, b, w, c, patch_shape, l, tt.idx_b, tt.rows.frac_b, dtype);
    const dim4 sshape = {1, cc, l, patch_shape->w};
    const dim4 sstride = plane_stride(cc, ld, l * ld);
    filter_by_idx(a, &sshape, &sstride, tt.rows, l, dtype, true, row_bound);
    get_col_comp(b, c, w, a, &sshape, m, tt.gidx, tt.cols.frac_b, dtype);
    const dim4 rshape = {1, cc, l, m};
    const dim4 rstride = plane_stride(cc, m, align_up((int64_t)l * m, tpu_eu_num(dtype)));
    filter_by_idx(b, &rshape, &rstride, tt.cols, m, dtype, false, col_bound);
}

// ---- the tile pipeline -------------------------------------------------------------------

// A tile: channels c0 .. c0 + cc - 1 of bin rows row0 .. row0 + tr - 1 and
// bin columns col0 .. col0 + tc - 1.
struct tile_t {
    int c0, cc, row0, tr, col0, tc;
};

// Input rows (or columns) [lo, hi] that count bins from bin first need:
// from the first sample down, to half a sample past the last bin, clamped to
// the image.
struct span {
    int lo, hi;
};

int clamp_index(float v, int size) {
    if (!(v > 0.f)) return 0;
    return v >= (float)(size - 1) ? size - 1 : (int)v;
}

span patch_span(float origin, float bin, int grid, int first, int count, int size) {
    const float step = bin / (float)grid;
    const float p0 = ((float)first * bin + origin) + 0.5f * step;
    const float end = ((float)(first + count) * bin + origin) + 0.5f * step;
    return {clamp_index(floorf(p0), size), clamp_index(ceilf(end), size)};
}

struct align_ctx {
    global_addr_t image, out, records;
    int C, H, W, PH, PW;
    int64_t in_cstride;  // input channel stride, elements
    bool ps, large;
    data_type_t dtype;
    roi_geometry g;
    scalar_t scale;  // 1 / (grid_h x grid_w) in the data type
    lmem_plan lm;
    int tile_rows, tile_cols;   // full tile, for the record set
    int64_t record_offset[4];   // per set, bytes into the L2 records
};

tile_t tile_of(const align_ctx &k, const int32_t *index, const swpl_loop_t *loop) {
    auto ext = [&](int d) { return std::min(loop->slice[d], loop->shape[d] - index[d]); };
    if (k.ps) return {index[2], ext(2), index[0], 1, index[1], 1};
    return {index[0], ext(0), index[1], ext(1), index[2], ext(2)};
}

int64_t input_offset(const align_ctx &k, const tile_t &t) {
    const int64_t plane = (int64_t)k.H * k.W;
    if (k.ps) return (((int64_t)t.c0 * k.PH + t.row0) * k.PW + t.col0) * plane;
    return (int64_t)t.c0 * plane;
}

int record_set(const align_ctx &k, const tile_t &t) {
    return (t.tr == k.tile_rows ? 0 : 1) + (t.tc == k.tile_cols ? 0 : 2);
}

void load_tile(void *ctx, const local_addr_t *addrs, const int32_t *index,
               const swpl_loop_t *loop, void *) {
    const align_ctx &k = *(const align_ctx *)ctx;
    const tile_t t = tile_of(k, index, loop);
    const span rs = patch_span(k.g.y0, k.g.bin_h, k.g.grid_h, t.row0, t.tr, k.H);
    const span cs = patch_span(k.g.x0, k.g.bin_w, k.g.grid_w, t.col0, t.tc, k.W);
    const int rows = rs.hi - rs.lo + 1, cols = cs.hi - cs.lo + 1;
    const int64_t ld = align_up(cols, tpu_eu_num(k.dtype));
    const dim4 shape = {1, t.cc, rows, cols};
    const dim4 dst_stride = plane_stride(t.cc, ld, rows * ld);
    const dim4 src_stride = {(int)(k.in_cstride * t.cc), (int)k.in_cstride, k.W, 1};
    const int64_t at = input_offset(k, t) + (int64_t)rs.lo * k.W + cs.lo;
    tpu_gdma_cpy_S2L(addrs[BUF_PATCH], k.image + (uint64_t)at * tpu_data_type_size(k.dtype),
                     &shape, &dst_stride, &src_stride, k.dtype);
    if (k.large) {
        // One record per lane, as the pooling reads them.
        const dim4 rshape = {1, t.tr * t.tc, 1, 4};
        dim4 rstride;
        tpu_compact_stride(&rstride, 0, &rshape);
        const uint64_t rec_at = (uint64_t)k.record_offset[record_set(k, t)];
        tpu_gdma_cpy_S2L(addrs[BUF_RECORDS], k.records + rec_at, &rshape, &rstride, &rstride,
                         DT_UINT16);
    }
}

void store_tile(void *ctx, const local_addr_t *addrs, const int32_t *index,
                const swpl_loop_t *loop, void *) {
    const align_ctx &k = *(const align_ctx *)ctx;
    const tile_t t = tile_of(k, index, loop);
    const dim4 shape = {1, t.cc, t.tr, t.tc};
    const int plane = k.PH * k.PW;
    const dim4 dst_stride = {plane * t.cc, plane, k.PW, 1};
    const int64_t at = ((int64_t)t.c0 * k.PH + t.row0) * k.PW + t.col0;
    tpu_gdma_cpy_L2S(k.out + (uint64_t)at * tpu_data_type_size(k.dtype), addrs[BUF_ROWS], &shape,
                     &dst_stride, nullptr, k.dtype);
}

void compute_tile(const local_addr_t *addrs, const int32_t *index, const swpl_loop_t *loop,
                  void *param, int64_t) {
    const align_ctx &k = *(const align_ctx *)param;
    const tile_t t = tile_of(k, index, loop);
    const data_type_t dt = k.dtype;
    const span rs = patch_span(k.g.y0, k.g.bin_h, k.g.grid_h, t.row0, t.tr, k.H);
    const span cs = patch_span(k.g.x0, k.g.bin_w, k.g.grid_w, t.col0, t.tc, k.W);
    const int rows = rs.hi - rs.lo + 1, cols = cs.hi - cs.lo + 1;
    const int gh = k.g.grid_h, gw = k.g.grid_w;
    const int l = t.tr * gh, m = t.tc * gw;
    const int slots = (t.cc + tpu_npu_num() - 1) / tpu_npu_num();
    const int64_t ld = align_up(cols, tpu_eu_num(dt));
    const tile_tables tt = tile_tables_of(k.lm, l, m, t.tr, t.tc, gh, gw, slots);
    const local_addr_t patch = addrs[BUF_PATCH], rowb = addrs[BUF_ROWS];
    const local_addr_t res = addrs[BUF_RESULT], diff = addrs[BUF_DIFF];

    gen_axis(tt.rows, tt.tmp, t.row0, t.tr, gh, k.g.y0, k.g.bin_h, rs.lo, rs.hi, dt);
    gen_axis(tt.cols, tt.tmp, t.col0, t.tc, gw, k.g.x0, k.g.bin_w, cs.lo, cs.hi, dt);
    // Row indices into every lane and channel slot.
    const dim4 ib = {1, lanes_of(t.cc), 1, l};
    tpu_bdc_npu_bcast(tt.idx_b, tt.rows.idx16, &ib, DT_UINT16);
    if (t.cc > tpu_npu_num()) {
        const dim4 first = {1, 1, 1, l};
        dim4 aligned;
        tpu_aligned_stride(&aligned, 0, &first, DT_UINT16);
        const dim4 rest = {1, t.cc - tpu_npu_num(), 1, l};
        const dim4 src_stride = {0, 0, l, 1};
        tpu_bdc_cpy(tt.idx_b + (local_addr_t)(aligned.c * 2), tt.idx_b, &rest, nullptr,
                    &src_stride, DT_UINT16);
    }
    bcast_frac(tt.rows, l, t.cc, dt);
    bcast_frac(tt.cols, m, t.cc, dt);
    // Flattened column index j x ld + s_k of sample (j, k), built in lane 0 of
    // the free buffers, then one entry per lane.
    if (cols > 1) {
        gen_pp(tt.js, tt.tmp, 0, l, false, 0.f, 0.f, (float)ld, 0.f);
        const dim4 grid = {1, 1, l, m};
        const dim4 dense = {l * m, l * m, m, 1}, by_row = {0, 0, 1, 0}, by_col = {0, 0, 0, 1};
        tpu_bdc_fp_add(diff, tt.js, tt.cols.idx, &grid, &dense, &by_row, &by_col, DT_FP32);
        tpu_bdc_cast(rowb, diff, &grid, &dense, &dense, DT_UINT16, DT_FP32, RM_DOWN);
        const dim4 spread = {1, l * m, 1, 1};
        tpu_bdc_wc_trans(rowb, rowb, &spread, DT_UINT16);
        const dim4 compact = {l * m, 1, 1, 1};
        tpu_bdc_cpy(tt.gidx, rowb, &spread, &compact, nullptr, DT_UINT16);
    }

    // Rows, then columns; the result ends in res.
    const dim4 pshape = {1, t.cc, rows, cols};
    calc_rect_grid_bilinear_interp(rowb, res, diff, patch, &pshape, tt, l, m, k.H, k.W, dt);
    const dim4 rshape = {1, t.cc, l, m};

    // The mean of every bin's grid into rowb.
    const dim2 kernel = {gh, gw};
    if (k.large) {
        tpu_bdc_fp_roi_avg_pool2d(rowb, res, addrs[BUF_RECORDS], &rshape, t.tr * t.tc, &kernel,
                                  dt, scalar_t{}, k.scale);
    } else {
        const padding_t pad = {0, 0, 0, 0};
        // The stride is the grid; the position-sensitive form pools one
        // window per command, so a grid above the stride limit keeps its one
        // window with the largest stride.
        const dim2 stride = {std::min(gh, kMaxPoolStride), std::min(gw, kMaxPoolStride)};
        const dim2 dilation = {1, 1};
        tpu_bdc_fp_avg_pool2d(rowb, res, &rshape, &kernel, &pad, &stride, &dilation, dt,
                              k.scale);
    }
}

// ---- plans ------------------------------------------------------------------------------

// The 16-bit index table of a grid of w_idx_max samples fits in mem_size.
void check_index_table(int64_t w_idx_max, int mem_size, const char *func) {
    QK_ASSERT_AT(w_idx_max <= kMaxExtent, func, __LINE__, "w_idx_max <= (65535)", "none.");
    const int64_t slots = w_idx_max == 0 ? 0 : (w_idx_max - 1) / tpu_npu_num() + 1;
    QK_ASSERT_AT(slots * tpu_eu_num(DT_UINT16) * tpu_data_type_size(DT_UINT16) <= mem_size, func,
                 __LINE__,
                 "((w_idx_max) == 0 ? 0 : ((w_idx_max) - 1) / (tpu_npu_num()) + 1) * "
                 "tpu_eu_num(DT_UINT16) * tpu_data_type_size(DT_UINT16) <= (int)scheme.d",
                 "none.");
}

// Whether a tile of slots channel slots per lane and tr x tc bins fits the
// buffers and the table space, and its gathers stay within 16-bit indices.
bool tile_fits(const align_ctx &k, int slots, int tr, int tc) {
    const roi_geometry &g = k.g;
    const int64_t eu = tpu_eu_num(k.dtype), es = tpu_data_type_size(k.dtype);
    const int64_t l = (int64_t)tr * g.grid_h, m = (int64_t)tc * g.grid_w;
    const int64_t rows = std::min<int64_t>(k.H, (int64_t)ceilf((float)tr * g.bin_h) + 4);
    const int64_t cols = std::min<int64_t>(k.W, (int64_t)ceilf((float)tc * g.bin_w) + 4);
    const int64_t ld = align_up(cols, eu);
    if (l * m > kMaxExtent || l * ld > kMaxExtent) return false;
    const lmem_plan lm = lmem_plan_of(k.large ? 8 * (int64_t)tr * tc : 0);
    const int64_t need =
        std::max({slots * rows * ld * es, slots * l * ld * es, slots * align_up(l * m, eu) * es,
                  4 * l * m, align_up(l * m, tpu_npu_num()) * 2});
    if (need > lm.buf_bytes) return false;
    const tile_tables tt =
        tile_tables_of(lm, (int)l, (int)m, tr, tc, g.grid_h, g.grid_w, slots);
    return tt.end <= lm.scratch_bytes;
}

// One fewer of count, in balanced tiles of total: the largest balanced size
// below count.
int shrink(int total, int count) {
    const int tiles = (total + count - 2) / (count - 1);
    return (total + tiles - 1) / tiles;
}

struct tile_plan {
    int64_t cslice;
    int tile_rows, tile_cols;
};

// The plain mode's plan: the patch of one bin, the per-bin work, the tile
// (whole blocks, bin rows or parts of a row), the index table, then the tile
// cut further until it fits the buffers, and for grids above the pooling
// stride limit the window records in L2.
tile_plan plan_nps(const align_ctx &k) {
    const char *func = "nodechip_roi_align_per_batch_nps";
    const roi_geometry &g = k.g;
    const int PH = k.PH, PW = k.PW;
    const int64_t eff_h = qk::trunc_to_s32(ceilf(g.bin_h));
    const int64_t eff_w = qk::trunc_to_s32(ceilf(g.bin_w));
    const int mem_size = k.large ? bank_bytes() * 3 / 2 : bank_bytes() * 2;
    const int64_t max_eff_bin_h = eff_h + 3, max_eff_bin_w = eff_w + 3;
    QK_ASSERT_AT(align_up(max_eff_bin_h * max_eff_bin_w, tpu_eu_num(k.dtype)) *
                         tpu_data_type_size(k.dtype) <=
                     mem_size,
                 func, __LINE__,
                 "(((max_eff_bin_h * max_eff_bin_w) + ((__typeof__(max_eff_bin_h * "
                 "max_eff_bin_w))(tpu_eu_num(dtype)) - 1)) & ~((__typeof__(max_eff_bin_h * "
                 "max_eff_bin_w))(tpu_eu_num(dtype)) - 1)) * type_size <= mem_size",
                 "none.");
    const int64_t U = std::max({align_up(max_eff_bin_h * max_eff_bin_w, 16),
                                align_up(max_eff_bin_w * g.grid_h, 16),
                                align_up(max_eff_bin_h * g.grid_w, 16)});
    const int64_t cap = mem_size / 4;
    const int64_t cap16 = cap / 16 * 16;
    const int K = (k.C + tpu_npu_num() - 1) / tpu_npu_num();
    int slots = 1, tile_rows = 0, tile_cols = 0;
    if (cap / align_up((int64_t)PH * PW * U, 16) >= 1) {
        const int64_t n = cap / align_up((int64_t)PH * PW * U, 16);
        const int64_t tiles = (K + n - 1) / n;
        slots = (int)((K + tiles - 1) / tiles);
        tile_rows = PH, tile_cols = PW;
    } else if (cap16 / ((int64_t)PW * U) >= 1) {
        const int64_t n = cap16 / ((int64_t)PW * U);
        const int64_t tiles = (PH + n - 1) / n;
        tile_rows = (int)((PH + tiles - 1) / tiles), tile_cols = PW;
    } else if (cap16 / U >= 1) {
        const int64_t n = cap16 / U;
        const int64_t tiles = (PW + n - 1) / n;
        tile_rows = 1, tile_cols = (int)((PW + tiles - 1) / tiles);
    }
    QK_ASSERT_AT(tile_rows > 0, func, __LINE__, "info.is_valid", "none.");
    check_index_table((int64_t)g.grid_h * g.grid_w, mem_size, func);
    while (!tile_fits(k, slots, tile_rows, tile_cols)) {
        if (slots > 1)
            slots = shrink(K, slots);
        else if (tile_rows > 1)
            tile_rows = shrink(PH, tile_rows);
        else if (tile_cols > 1)
            tile_cols = shrink(PW, tile_cols);
        else
            QK_ASSERT_AT(false, func, __LINE__, "info.is_valid", "none.");
    }
    if (k.large) {
        // Four record sets of four INT16 per bin: full tiles, tiles short in
        // rows, in columns, and in both.
        const int64_t last_rows = PH - (PH - 1) / tile_rows * tile_rows;
        const int64_t last_cols = PW - (PW - 1) / tile_cols * tile_cols;
        const int64_t size0 = (int64_t)tile_rows * tile_cols * 8, size1 = last_rows * tile_cols * 8;
        const int64_t size2 = tile_rows * last_cols * 8, size3 = last_rows * last_cols * 8;
        QK_ASSERT_AT((size0 + size1 + size2 + size3) <= tpu_l2_sram_size(), func, __LINE__,
                     "(size0 + size1 + size2 + size3) <= tpu_l2_sram_size()", "none.");
    }
    return {(int64_t)slots * tpu_npu_num(), tile_rows, tile_cols};
}

// The position-sensitive plan: channel slots per tile for one bin's patch,
// the index table, then fewer channels per tile until one fits.
tile_plan plan_ps(const align_ctx &k, int C_out) {
    const char *func = "nodechip_roi_align_per_batch_ps";
    const roi_geometry &g = k.g;
    const int mem_size = bank_bytes() * 2;
    const int64_t rows = std::max((int64_t)qk::trunc_to_s32(g.bin_h + 3.0f), (int64_t)g.grid_h);
    const int64_t cols = std::max((int64_t)qk::trunc_to_s32(g.bin_w + 3.0f), (int64_t)g.grid_w);
    const int64_t kslice = mem_size / (align_up(rows * cols, tpu_eu_num(k.dtype)) *
                                       tpu_data_type_size(k.dtype));
    QK_ASSERT_AT(kslice > 0, func, __LINE__, "kslice > 0", "none.");
    check_index_table((int64_t)g.grid_h * g.grid_w, mem_size, func);
    const int64_t per_tile = kslice * tpu_npu_num();
    int64_t tiles = (C_out + per_tile - 1) / per_tile;
    int64_t cslice = (C_out + tiles - 1) / tiles;
    auto slots = [&] { return (int)((cslice + tpu_npu_num() - 1) / tpu_npu_num()); };
    while (!tile_fits(k, slots(), 1, 1)) {
        QK_ASSERT_AT(slots() > 1, func, __LINE__, "kslice > 0", "none.");
        tiles = (C_out + (int64_t)(slots() - 1) * tpu_npu_num() - 1) /
                ((int64_t)(slots() - 1) * tpu_npu_num());
        cslice = (C_out + tiles - 1) / tiles;
    }
    return {cslice, 1, 1};
}

// The window records of the pooling of large grids, written to L2 SRAM from
// its start: per bin (j, k) of a tr x tc tile, x1 = k x grid_w, y1 = j x
// grid_h, x2 = x1 + grid_w, y2 = y1 + grid_h as UINT16, for the four tile
// sizes. Built in lane 0 at work.
void write_window_records(align_ctx &k, local_addr_t work) {
    const int PH = k.PH, PW = k.PW, tr0 = k.tile_rows, tc0 = k.tile_cols;
    const int last_rows = PH - (PH - 1) / tr0 * tr0, last_cols = PW - (PW - 1) / tc0 * tc0;
    const int sizes[4][2] = {
        {tr0, tc0}, {last_rows, tc0}, {tr0, last_cols}, {last_rows, last_cols}};
    const local_addr_t tmp = work;
    const local_addr_t recs = work + (local_addr_t)align_up(4 * (int64_t)std::max(tr0, tc0), 64);
    int64_t at = 0;
    for (int s = 0; s < 4; s++) {
        const int tr = sizes[s][0], tc = sizes[s][1], q = tr * tc;
        k.record_offset[s] = at;
        at += 8 * (int64_t)q;
        const dim4 grid = {1, 1, tr, tc};
        const dim4 rstride = {4 * q, 4 * q, 4 * tc, 4};
        const dim4 by_row = {0, 0, 1, 0}, by_col = {0, 0, 0, 1};
        const struct {
            int field, start, step;
            bool row;
        } parts[4] = {{0, 0, k.g.grid_w, false},
                      {1, 0, k.g.grid_h, true},
                      {2, k.g.grid_w, k.g.grid_w, false},
                      {3, k.g.grid_h, k.g.grid_h, true}};
        for (const auto &p : parts) {
            tpu_bdc_arithmetic_sequence_bcast(tmp, 1, p.start, p.step, p.row ? tr : tc);
            tpu_bdc_cast(recs + (local_addr_t)(2 * p.field), tmp, &grid, &rstride,
                         p.row ? &by_row : &by_col, DT_UINT16, DT_INT32, RM_HALF_TO_EVEN);
        }
        const dim4 rshape = {1, 1, 1, 4 * q};
        dim4 cstride;
        tpu_compact_stride(&cstride, 0, &rshape);
        tpu_gdma_cpy_L2S(k.records + (uint64_t)k.record_offset[s], recs, &rshape, &cstride,
                         &cstride, DT_UINT16);
    }
}

// Runs the tiles of the loop through the three-stage pipeline.
void run_tiles(align_ctx &k, const swpl_loop_t &loop) {
    local_addr_t addrs[BUF_COUNT];
    int32_t offsets[BUF_COUNT];
    for (int b = 0; b < BUF_RECORDS; b++) {
        addrs[b] = (local_addr_t)(k.lm.scratch_bytes + 2 * b * k.lm.buf_bytes);
        offsets[b] = (int32_t)k.lm.buf_bytes;
    }
    addrs[BUF_RECORDS] = 0;
    offsets[BUF_RECORDS] = (int32_t)k.lm.records_bytes;
    const swpl_buffers_t buffers = {addrs, offsets, BUF_COUNT};
    software_pipeline_3stage(load_tile, compute_tile, store_tile, &k, &buffers, &loop, &k, 0);
}

// The bins' geometry, grids, scale and the checks both workers share.
align_ctx context_of(global_addr_t image, global_addr_t out, int C, int H, int W, int PH, int PW,
                     int sampling_ratio, data_type_t dtype, float y0, float x0, float bin_h,
                     float bin_w, bool ps) {
    align_ctx k{};
    k.image = image, k.out = out, k.records = tpu_l2_sram_get_start_addr();
    k.C = C, k.H = H, k.W = W, k.PH = PH, k.PW = PW;
    k.ps = ps, k.dtype = dtype;
    k.g = {y0, x0, bin_h, bin_w, 0, 0};
    k.g.grid_h = sampling_ratio > 0 ? sampling_ratio : qk::trunc_to_s32(ceilf(bin_h));
    k.g.grid_w = sampling_ratio > 0 ? sampling_ratio : qk::trunc_to_s32(ceilf(bin_w));
    k.large = !ps && (k.g.grid_h > kMaxPoolStride || k.g.grid_w > kMaxPoolStride);
    const int64_t plane = (int64_t)H * W;
    k.in_cstride = ps ? plane * PH * PW : plane;
    // 1 / (grid_h x grid_w) in FP32, then in the data type.
    scalar_t sc{};
    // A grid past the int range (refused by the plan) is counted in 64 bits.
    sc.f32 = 1.0f / (float)((int64_t)k.g.grid_h * k.g.grid_w);
    k.scale = dtype == DT_FP32 ? sc : tpu_fp_cast(sc, dtype, DT_FP32, RM_HALF_TO_EVEN);
    return k;
}

// Plain worker: tiles of channel slots and bins through the pipeline.
void nodechip_roi_align_per_batch_nps(global_addr_t image, global_addr_t out, int H, int W, int C,
                                      int PH, int PW, int sampling_ratio, data_type_t dtype,
                                      float y0, float x0, float bin_h, float bin_w) {
    align_ctx k = context_of(image, out, C, H, W, PH, PW, sampling_ratio, dtype, y0, x0, bin_h,
                             bin_w, false);
    const tile_plan tp = plan_nps(k);
    k.tile_rows = tp.tile_rows, k.tile_cols = tp.tile_cols;
    k.lm = lmem_plan_of(k.large ? 8 * (int64_t)tp.tile_rows * tp.tile_cols : 0);
    if (k.large) write_window_records(k, (local_addr_t)k.lm.scratch_bytes);
    swpl_loop_t loop{};
    loop.rank = 3;
    loop.slice[0] = (int32_t)tp.cslice, loop.shape[0] = C;
    loop.slice[1] = tp.tile_rows, loop.shape[1] = PH;
    loop.slice[2] = tp.tile_cols, loop.shape[2] = PW;
    run_tiles(k, loop);
}

// Position-sensitive worker: per bin, row-major, tiles of output channels,
// each reading its own input channel of the bin.
void nodechip_roi_align_per_batch_ps(global_addr_t image, global_addr_t out, int C, int H, int W,
                                     int C_out, int PH, int PW, int sampling_ratio,
                                     data_type_t dtype, float y0, float x0, float bin_h,
                                     float bin_w) {
    (void)C;
    align_ctx k = context_of(image, out, C_out, H, W, PH, PW, sampling_ratio, dtype, y0, x0,
                             bin_h, bin_w, true);
    const tile_plan tp = plan_ps(k, C_out);
    k.tile_rows = 1, k.tile_cols = 1;
    k.lm = lmem_plan_of(0);
    swpl_loop_t loop{};
    loop.rank = 3;
    loop.slice[0] = 1, loop.shape[0] = PH;
    loop.slice[1] = 1, loop.shape[1] = PW;
    loop.slice[2] = (int32_t)tp.cslice, loop.shape[2] = C_out;
    run_tiles(k, loop);
}

}  // namespace

void nodechip_roi_align_parallel(global_addr_t input_addr, global_addr_t rois_addr,
                                 global_addr_t output_addr, int32_t input_n, int32_t input_c,
                                 int32_t input_h, float spatial_scale, int32_t input_w,
                                 int32_t roi_num, int32_t roi_len, int32_t pooled_height,
                                 int32_t pooled_width, int32_t sampling_ratio,
                                 int32_t position_sensitive, int32_t aligned, int32_t plat,
                                 data_type_t dtype) {
    QK_ASSERT(dtype == DT_FP32 || dtype == DT_FP16 || dtype == DT_BFP16);
    QK_ASSERT(input_n > 0);
    QK_ASSERT(input_c > 0);
    QK_ASSERT_AT(0 < input_h && input_h <= kMaxExtent, __func__, __LINE__,
                 "0 < input_h && input_h <= (65535)", "none.");
    QK_ASSERT_AT(0 < input_w && input_w <= kMaxExtent, __func__, __LINE__,
                 "0 < input_w && input_w <= (65535)", "none.");
    QK_ASSERT(roi_len == 4 || roi_len == 5);
    QK_ASSERT(roi_num >= 0);
    if (roi_len == 4) QK_ASSERT(roi_num <= input_n);
    if (roi_num == 0) return;
    QK_ASSERT(pooled_height > 0);
    QK_ASSERT(pooled_width > 0);
    QK_ASSERT(0.0f < spatial_scale && spatial_scale <= 1.0f);
    // 64 bits: a pooled size past the int range ends in the output check.
    const int64_t pooled_size = (int64_t)pooled_height * pooled_width;
    if (position_sensitive)
        QK_ASSERT_INFO(input_c % pooled_size == 0,
                       "input channels must be a multiple of pooling height * pooling width");
    const int C_out = position_sensitive ? (int)(input_c / pooled_size) : input_c;
    const int es = elem_size(dtype);
    const float offset = aligned ? 0.5f : 0.0f;

    // The whole ROI array lies in global memory; every batch index is
    // checked before any ROI runs.
    const uint64_t roi_bytes = 4ull * (uint64_t)roi_len * (uint64_t)roi_num;
    QK_ASSERT_AT(inside_global(rois_addr, roi_bytes), __func__, __LINE__,
                 "rois_addr + 4 * roi_len * roi_num <= global memory end", "none.");
    const uint64_t roi_span = (roi_bytes + (uint64_t)tpu_cache_line_size() - 1) /
                              (uint64_t)tpu_cache_line_size() * (uint64_t)tpu_cache_line_size();
    tpu_poll();
    tpu_invalidate_cache(rois_addr, roi_span);
    const float *rois = (const float *)tpu_global_mem_addr(rois_addr);
    if (roi_len == 5) {
        for (int i = 0; i < roi_num; i++) {
            float b;
            memcpy(&b, rois + 5 * (uint64_t)i, 4);
            QK_ASSERT_AT(0 <= b && b < (float)input_n, __func__, __LINE__,
                         "0 <= roi_data[5 * i] && roi_data[5 * i] < input_n",
                         "roi_batch_id out of range");
        }
    }

    const float inv_ph = (float)(1.0 / pooled_height);
    const float inv_pw = (float)(1.0 / pooled_width);
    const uint64_t image_bytes = (uint64_t)input_c * input_h * input_w * es;
    const uint64_t block_bytes =
        (uint64_t)qk::gl::mul_sat(qk::gl::mul_sat(C_out, pooled_size), es);
    for (int i = 0; i < roi_num; i++) {
        tpu_poll();
        tpu_invalidate_cache(rois_addr, roi_span);
        float r[5];
        memcpy(r, rois + (uint64_t)roi_len * i, 4 * (size_t)roi_len);
        const float *box = roi_len == 5 ? r + 1 : r;
        const int b = roi_len == 5 ? (int)r[0] : i;
        tpu_poll();
        const float y0 = box[1] * spatial_scale - offset;
        const float x0 = box[0] * spatial_scale - offset;
        float roi_h = (box[3] * spatial_scale - offset) - y0;
        float roi_w = (box[2] * spatial_scale - offset) - x0;
        if (!position_sensitive) {
            if (plat == 0) {
                if (!aligned) {
                    roi_h = fmaxf(roi_h, 1.0f);
                    roi_w = fmaxf(roi_w, 1.0f);
                }
            } else if (plat == 1) {
                roi_h = fmaxf(roi_h, 1.0f);
                roi_w = fmaxf(roi_w, 1.0f);
            } else {
                QK_ASSERT_INFO(false, "plat sp not support");
            }
        }
        const global_addr_t out = output_addr + (uint64_t)i * block_bytes;
        const global_addr_t image = input_addr + (uint64_t)b * image_bytes;
        QK_ASSERT_AT(inside_global(image, image_bytes), __func__, __LINE__,
                     "input inside global memory", "none.");
        QK_ASSERT_AT(inside_global(out, block_bytes), __func__, __LINE__,
                     "output inside global memory", "none.");
        // Empty, inverted or undefined extents leave nothing to sample: the
        // block is 0.
        const bool empty = !(roi_h >= 0.f && roi_w >= 0.f) ||
                           (sampling_ratio <= 0 && (roi_h <= 0.f || roi_w <= 0.f));
        if (empty) {
            const dim4 shape = {1, C_out, pooled_height, pooled_width};
            scalar_t zero{};
            tpu_gdma_set_C_system(out, zero, &shape, nullptr, dtype);
            continue;
        }
        const float bin_h = roi_h * inv_ph;
        const float bin_w = roi_w * inv_pw;
        if (position_sensitive)
            nodechip_roi_align_per_batch_ps(image, out, input_c, input_h, input_w, C_out,
                                            pooled_height, pooled_width, sampling_ratio, dtype,
                                            y0, x0, bin_h, bin_w);
        else
            nodechip_roi_align_per_batch_nps(image, out, input_h, input_w, input_c,
                                             pooled_height, pooled_width, sampling_ratio, dtype,
                                             y0, x0, bin_h, bin_w);
    }
}

int32_t qk_api_roi_align(const void *payload, uint32_t size) {
    if (get_atomic_cmodel_assert_enable() && size != sizeof(qk_api_roi_align_t))
        ::qk::fatal_request("firmware_core/include/nodechip_roi_align",
                            QK_API_ROI_ALIGN_SIZE_CHECK_LINE, "qk_api_roi_align",
                            "size == sizeof(qk_api_roi_align_t)");
    qk_api_roi_align_t api;
    qk::api_read_record(&api, sizeof(api), payload, size);
    tpu_initialize();
    nodechip_roi_align_parallel(api.input_addr, api.rois_addr, api.output_addr, api.input_n,
                                api.input_c, api.input_h, api.spatial_scale, api.input_w,
                                api.roi_num, api.roi_len, api.pooled_height, api.pooled_width,
                                api.sampling_ratio, api.position_sensitive, api.aligned,
                                api.plat, tpu_type_convert((qk_data_type_t)api.dtype));
    tpu_poll();
    return 0;
}
