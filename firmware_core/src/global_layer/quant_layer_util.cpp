// Helpers of the quantised element-wise layers: counts, the adaptors' shape
// fold and the per-channel tile road.
#include "qk_kit.h"
#include "quant_layer_util.h"

#include <stdio.h>

#include "flat_row_tiling.h"
#include "global_layer_util.h"
#include "loop_3stage.h"
#include "tpu_chip.h"
#include "tpu_gdma.h"
#include "tpu_kernel.h"
#include "tpu_utils.h"

namespace qk::gl {

// Sizes and runs the tile pipelines behind the quantised layers. For per-channel data
// requant_pc_run asks fit_requant for the largest tile, lays out two input buffers, two output
// buffers, work area and table in that order, copies the table, and starts tile_road_run. That
// drives the load, compute and store callbacks, which each derive their tile from the loop index
// alone and share only the read-only tile_road. half_single_run does the same job for single
// values on the flat row tiling. Size arithmetic mostly saturates, so an oversized tensor fails a
// comparison instead of wrapping into a small number.
int64_t quant_checked_count(int64_t count, const char *path, const char *func, int line) {
    // With the switch off the count is returned as it is, even above the limit.
    if (count > kMaxExtent && get_atomic_cmodel_assert_enable())
        ::qk::fatal_request(path, line, func, "count <= (2147483647)");
    return count;
}

int64_t quant_count(int64_t n, int64_t c, int64_t h, int64_t w, const char *path,
                    const char *func, int line) {
    // Tested before multiplying, as two negative extents would give a positive product: -2 x -3 =
    // 6.
    if (n <= 0 || c <= 0 || h <= 0 || w <= 0) return 0;
    return quant_checked_count(mul_sat(mul_sat(mul_sat(n, c), h), w), path, func, line);
}

void check_spec_dims(const tensor_spec_t *spec, const char *path, const char *func, int line) {
    // The unsigned cast covers both ends in one comparison: -1 turns into 4294967295 and fails as
    // well. 0 passes.
    if ((uint32_t)spec->dims > 8u) ::qk::fatal_assert(path, func, line, "dims <= 8", "none.");
}

folded quant_fold_spec(const tensor_spec_t *spec, const char *path, const char *func, int line) {
    // Has to come first: the fold below works on an array of 8 extents with this dimension count.
    check_spec_dims(spec, path, func, line);
    int shape[8];
    for (int i = 0; i < 8; i++) shape[i] = spec->shape[i];
    folded f;
    f.addr = spec->addr;
    f.dtype = spec->dtype;
    fold_shape_5(shape, spec->dims, &f.shape, path, func, line, "count <= (2147483647)");
    return f;
}

int lane_bytes() { return tpu_local_mem_size_per_npu(); }
int bank_bytes() { return tpu_local_mem_size_per_npu() / tpu_bank_num(); }

namespace {

struct tile_at {
    dim4 shape;
    int64_t elem;  // first element in the whole tensor
};

// Turns a loop index into a tile. The index holds element positions along n, h and w, not tile
// numbers; channels are not looped over, so every tile covers the whole range of chunk channels.
tile_at tile_of(const tile_road *r, const int32_t *index) {
    const int npos = index[0], hpos = index[1], wpos = index[2];
    tile_at t;
    // The last tile is cut to what remains: n = 10 in steps of 4 gives 4, 4 and, at npos = 8, 2.
    t.shape.n = r->ns < r->n - npos ? r->ns : r->n - npos;
    t.shape.c = r->chunk;
    t.shape.h = r->hs < r->h - hpos ? r->hs : r->h - hpos;
    t.shape.w = r->ws < r->w - wpos ? r->ws : r->w - wpos;
    // Wrapping arithmetic: a tensor past the 64-bit range is refused by the
    // first move that reaches past the memory.
    using u64 = uint64_t;
    // Row-major position in the whole tensor, not in the channel range. With c = 3, h = 4, w = 5
    // and cpos = 0, the tile at n = 1, h = 2, w = 0 starts at (3 x 4 + 2) x 5 = 70.
    t.elem =
        (int64_t)((((u64)npos * (u64)r->c + (u64)r->cpos) * (u64)r->h + (u64)hpos) * (u64)r->w +
                  (u64)wpos);
    return t;
}

// Strides of the whole tensor in elements, since a tile cut along c, h or w is not contiguous in
// global memory. c = 3, h = 4, w = 5 gives {60, 20, 5, 1}.
dim4 global_stride(const tile_road *r) {
    const uint64_t plane = (uint64_t)r->h * (uint64_t)r->w;
    return {(int)(plane * (uint64_t)r->c), (int)plane, r->w, 1};
}

void road_load(void *ctx, const local_addr_t *addrs, const int32_t *index, const swpl_loop_t *,
               void *) {
    const tile_road *r = (const tile_road *)ctx;
    const tile_at t = tile_of(r, index);
    const dim4 gs = global_stride(r);
    const global_addr_t src =
        r->input + (uint64_t)t.elem * (uint64_t)tpu_data_type_size(r->in_dtype);
    tpu_gdma_cpy_S2L(addrs[0], src, &t.shape, nullptr, &gs, r->in_dtype);
}

void road_store(void *ctx, const local_addr_t *addrs, const int32_t *index, const swpl_loop_t *,
                void *) {
    const tile_road *r = (const tile_road *)ctx;
    const tile_at t = tile_of(r, index);
    const dim4 gs = global_stride(r);
    const global_addr_t dst =
        r->output + (uint64_t)t.elem * (uint64_t)tpu_data_type_size(r->out_dtype);
    // The destination stride comes before the source stride, so the global strides sit in the
    // other slot than in road_load.
    tpu_gdma_cpy_L2S(dst, addrs[1], &t.shape, &gs, nullptr, r->out_dtype);
}

// Gets the road through param, not ctx as the two moves do; tile_road_run therefore passes r in
// both places.
void road_compute(const local_addr_t *addrs, const int32_t *index, const swpl_loop_t *,
                  void *param, int64_t) {
    const tile_road *r = (const tile_road *)param;
    const tile_at t = tile_of(r, index);
    r->compute(addrs[0], addrs[1], &t.shape, r->param);
}

}  // namespace

void tile_road_run(const tile_road *r) {
    if (r->n <= 0 || r->h <= 0 || r->w <= 0 || r->chunk <= 0) return;
    local_addr_t addrs[2] = {r->in_buf, r->out_buf};
    // Distances from the first to the second buffer of each stream, not addresses. The order,
    // input then output, is the one the callbacks index addrs by.
    int32_t offsets[2] = {(int32_t)r->in_offset, (int32_t)r->out_offset};
    const swpl_buffers_t buffers{addrs, offsets, 2};
    // Cleared first, so the fields not set below are 0.
    swpl_loop_t loop{};
    loop.rank = 3;
    loop.slice[0] = r->ns;
    loop.slice[1] = r->hs;
    loop.slice[2] = r->ws;
    loop.shape[0] = r->n;
    loop.shape[1] = r->h;
    loop.shape[2] = r->w;
    software_pipeline_3stage(road_load, road_compute, road_store, (void *)r, &buffers, &loop,
                             (void *)r, 0);
}

void work_halves(data_type_t in, data_type_t out, int64_t *F, int64_t *work) {
    const int64_t B = bank_bytes();
    // Both cases use 16 banks, 2 x 7 + 2 or 2 x 6 + 4. Equal widths count as not narrow.
    const bool narrow = tpu_data_type_size(in) < tpu_data_type_size(out);
    *F = narrow ? 7 * B : 6 * B;
    *work = narrow ? 2 * B : 4 * B;
}

void half_single_run(const half_single *p) {
    if (p->count <= 0) return;
    const int64_t in = tpu_data_type_size(p->in), out = tpu_data_type_size(p->out);
    flat_tiling_t t;
    // A is the row width in elements that all sizes below are reckoned with.
    const int64_t A =
        flat_tiling_init_half(&t, p->count, p->in, p->out, p->F, p->work, p->work_size, true);
    if (t.steps == 0) return;
    const int64_t B = bank_bytes(), rows = t.rows_per_step;
    // The output begins at least one bank in, even behind a small input: with B = 16384 and 10000
    // input bytes X is 16384, with 20000 it is 20000.
    const int64_t X = B > in * A * rows ? B : in * A * rows;
    if (get_atomic_cmodel_assert_enable()) {
        // Going past F would run the first output into the second input, which starts there.
        if (X + out * A * rows > p->F)
            ::qk::fatal_request(p->path, p->fit_line, p->func, p->fit_expr);
        if (p->check_work && rows * A * p->work_size > p->work)
            ::qk::fatal_request(p->path, p->work_line, p->func, p->work_expr);
    }
    const flat_pipeline_t pl{p->input, p->output,        p->in,      p->out,     0,
                             (uint32_t)p->F, (local_addr_t)X, (uint32_t)p->F, p->compute,
                             p->param};
    static constexpr int kOrder[3] = {SWPL_STAGE_STORE, SWPL_STAGE_COMPUTE, SWPL_STAGE_LOAD};
    flat_pipeline_run(&t, kOrder, &pl);
}

namespace {

// A check under the assertion switch naming the plan's layer.
void plan_check(bool ok, const requant_pc_plan *p, int line, const char *expr) {
    if (!ok && get_atomic_cmodel_assert_enable()) ::qk::fatal_request(p->path, line, p->func, expr);
}

// G groups of n blocks of elems elements aligned to eu, of size bytes each;
// sizes past the int64 range (records that cannot fit) hold at INT64_MAX.
int64_t block_bytes(int64_t G, int64_t n, int64_t elems, int64_t eu, int64_t size) {
    return mul_sat(mul_sat(mul_sat(G, n), align_up(elems, eu)), size);
}

int64_t work_bytes(const requant_pc_plan *p, int64_t G, int64_t n, int64_t elems) {
    switch (p->work) {
    case REQUANT_WORK_INPUT:
        return block_bytes(G, n, elems, tpu_eu_num(p->in), tpu_data_type_size(p->in));
    case REQUANT_WORK_I32:
        return block_bytes(G, n, elems, tpu_eu_num(DT_INT32), 4);
    case REQUANT_WORK_I32_WORDS:
        // The extra words depend on G only. fit_requant multiplies a one-batch figure by the batch
        // count and so counts them once per batch, which errs on the large side; requant_pc_run
        // counts them once.
        return add_sat(block_bytes(G, n, elems, tpu_eu_num(DT_INT32), 4), mul_sat(4, G));
    case REQUANT_WORK_I16:
        return block_bytes(G, n, elems, tpu_eu_num(DT_INT16), 2);
    default:
        return 0;
    }
}

struct requant_fit {
    int64_t n_slice, h_slice;
};

// Picks the tile extents in the order all batches, whole batches, rows of one batch. The width is
// not cut, so h_slice comes back as 0 when not even one row fits; the caller has to test for that.
requant_fit fit_requant(const requant_pc_plan *p, int64_t G) {
    const int64_t Lb = lane_bytes(), T = p->table_bytes, N = p->N, W = p->W;
    const int64_t in = tpu_data_type_size(p->in), out = tpu_data_type_size(p->out);
    const int64_t ei = tpu_eu_num(p->in), eo = tpu_eu_num(p->out);
    const int64_t H = p->H < p->h_cap ? p->H : p->h_cap;
    const int64_t in_b = block_bytes(G, 1, mul_sat(H, W), ei, in);
    const int64_t out_b = block_bytes(G, 1, mul_sat(H, W), eo, out);
    const int64_t work_b = work_bytes(p, G, 1, mul_sat(H, W));
    // Cost of one batch: two buffers per stream, because one tile is moved while another is
    // computed, but a single work area.
    const int64_t one = add_sat(mul_sat(2, add_sat(in_b, out_b)), work_b);
    if (add_sat(mul_sat(N, one), T) <= Lb) return {N, H};
    // With 131072 bytes per lane, a table of 128 and 40000 per batch, 130944 / 40000 gives 3
    // batches.
    if (add_sat(one, T) <= Lb) return {N < (Lb - T) / one ? N : (Lb - T) / one, H};
    // One batch: the most rows that fit, the input counted at 4 bytes.
    auto fits = [&](int64_t h) {
        const int64_t in_r = block_bytes(G, 1, mul_sat(h, W), ei, 4);
        const int64_t out_r = block_bytes(G, 1, mul_sat(h, W), eo, out);
        return add_sat(
                   add_sat(mul_sat(2, add_sat(in_r, out_r)), work_bytes(p, G, 1, mul_sat(h, W))),
                   T) <= Lb;
    };
    int64_t lo = 0, hi = H;  // fits(lo) or lo == 0; !fits(hi + 1)
    while (lo < hi) {
        // Rounded up on purpose: with lo = 3 and hi = 4, rounding down would give mid = 3 and, if
        // that fits, loop forever.
        const int64_t mid = lo + (hi - lo + 1) / 2;
        if (fits(mid))
            lo = mid;
        else
            hi = mid - 1;
    }
    return {1, lo};
}

}  // namespace

void requant_pc_run(const requant_pc_plan *p) {
    if (p->N <= 0 || p->C <= 0 || p->H <= 0 || p->W <= 0) return;
    const int64_t G = qk::ceil_div(p->C, tpu_npu_num());
    const requant_fit f = fit_requant(p, G);
    if (p->print_slices) printf("n_slice %d, h_slice %d\n", (int)f.n_slice, (int)f.h_slice);
    bool ok;
    if (p->float_checks) {
        ok = f.n_slice > 0 && f.n_slice <= p->N;
        plan_check(ok, p, p->slice_line, "n_slice > 0 && n_slice <= tensor_n");
        // Evaluated before ok is combined, so each failing extent is reported under its own line.
        const bool h_ok = f.h_slice > 0 && f.h_slice <= p->H;
        plan_check(h_ok, p, p->slice_line + 1, "h_slice > 0 && h_slice <= tensor_h");
        ok = ok && h_ok;
    } else {
        ok = f.n_slice > 0 && f.h_slice > 0;
        plan_check(ok, p, p->slice_line, "n_slice > 0 && h_slice > 0");
    }
    // With the switch off a fit of nothing issues nothing.
    if (!ok) return;
    const int64_t in = tpu_data_type_size(p->in), out = tpu_data_type_size(p->out);
    const int64_t hw = f.h_slice * p->W;
    const int64_t I = in * G * f.n_slice * align_up(hw, tpu_eu_num(p->in));
    const int64_t O = G * f.n_slice * align_up(hw, tpu_eu_num(p->out)) * out;
    const int64_t work = 2 * (I + O);
    const int64_t table = work + work_bytes(p, G, f.n_slice, hw);
    const bool table_ok = table + p->table_bytes <= lane_bytes();
    plan_check(table_ok, p, p->table_line,
                     "(int)requant_local_offset + requant_size <= tpu_local_mem_size_per_npu()");
    if (!table_ok) return;
    *p->table_local = (local_addr_t)table;
    *p->work_local = (local_addr_t)work;
    dim4 ls;
    if (p->table_packed)
        tpu_compact_stride(&ls, 0, &p->table_shape);
    else
        tpu_aligned_stride(&ls, 0, &p->table_shape, p->table_dtype);
    const dim4 &ts = p->table_shape;
    // The table is dense in global memory; 1 x 100 x 1 x 3 gives {300, 3, 3, 1}.
    const dim4 gs = {ts.c * ts.h * ts.w, ts.h * ts.w, ts.w, 1};
    // Issued once, ahead of the pipeline. The table lies behind all the buffers and the work area,
    // so it stays intact for every tile.
    tpu_gdma_cpy_S2L((local_addr_t)table, p->table, &ts, &ls, &gs, p->table_dtype);
    // cpos = 0 and chunk = C keep all channels in each tile, so the one table copy lines up with
    // every tile; only n and h are cut.
    const tile_road r{p->input, p->output, p->in, p->out, p->N, p->C, p->H, p->W, 0, p->C,
                      (int)f.n_slice, (int)f.h_slice, p->W, 0, (local_addr_t)(2 * I),
                      (uint32_t)I, (uint32_t)O, p->compute, p->param};
    tile_road_run(&r);
}

}  // namespace qk::gl
