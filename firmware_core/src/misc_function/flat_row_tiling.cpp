// Flat row tiling of the element-wise layers.
#include "flat_row_tiling.h"

#include <limits.h>

#include "global_layer_util.h"
#include "loop_3stage.h"
#include "qk_kit.h"
#include "tpu_bdc_eltwise.h"
#include "tpu_chip.h"
#include "tpu_gdma.h"
#include "tpu_kernel.h"
#include "tpu_utils.h"

namespace {

// Overflow-free for any non-negative a (counts may saturate at INT64_MAX).
using qk::ceil_div;

// EU count times size of a type; 0 for a type the lanes do not hold (the
// 4-bit types, whose queries fail only under the assertion switch).
int64_t line_bytes(data_type_t dtype) {
    return (int64_t)tpu_eu_num(dtype) * tpu_data_type_size(dtype);
}

// Smallest lane width of a type: 127 / (EU count x size) + 1 elements.
int64_t min_lane_width(data_type_t dtype) { return 127 / line_bytes(dtype) + 1; }

// Steps of a run: the whole steps, then up to two for the rest (its whole
// rows, then its short row). Capped at INT32_MAX: a run that long cannot lie
// in memory, and the DMA model refuses its loads long before.
void count_steps(flat_tiling_t *t) {
    if (t->count <= 0) {
        t->steps = 0;
        return;
    }
    const int64_t whole = t->count / t->step;
    const int64_t rest = t->count % t->step;
    int64_t steps = whole;
    if (rest != 0) steps += (rest >= t->M && rest % t->M != 0) ? 2 : 1;
    t->steps = steps > INT32_MAX ? INT32_MAX : (int32_t)steps;
}

}  // namespace

int64_t flat_element_count(const int *shape, int dims) {
    if (dims <= 0) return 1;
    int64_t count = 1;
    for (int i = 0; i < dims; i++) {
        if (shape[i] <= 0) return 0;
        if (__builtin_mul_overflow(count, (int64_t)shape[i], &count)) return 0;
    }
    return count;
}

void flat_tiling_init(flat_tiling_t *t, int64_t count, int64_t R, data_type_t width_dtype,
                      int F, int S) {
    *t = flat_tiling_t{};
    t->count = count;
    // A type without lanes, with the switch off, tiles nothing.
    if (count <= 0 || line_bytes(width_dtype) <= 0 || S <= 0) return;
    const int64_t L = tpu_npu_num();
    int64_t M = count < R ? count : R;
    int64_t w = ceil_div(M, L);
    const int64_t wmin = min_lane_width(width_dtype);
    if (w < wmin) w = wmin;
    if (M > L * w) M = L * w;
    int64_t K = (int64_t)F / (w * S);
    if (K < 1) K = 1;
    const int64_t chunks = ceil_div(count, M);
    int64_t groups = ceil_div(chunks, K);
    if (groups < 2) groups = 2;
    const int64_t rows_per_step = ceil_div(chunks, groups);
    t->M = M;
    t->w = (int32_t)w;
    t->rows_per_step = (int32_t)rows_per_step;
    t->step = rows_per_step * M;
    count_steps(t);
}

void flat_tiling_init_grouped(flat_tiling_t *t, int64_t count, int64_t M, int w,
                              int rows_per_step) {
    *t = flat_tiling_t{};
    t->count = count;
    if (count <= 0 || M <= 0 || w <= 0 || rows_per_step <= 0) return;
    t->M = M;
    t->w = w;
    t->rows_per_step = rows_per_step;
    t->step = rows_per_step * M;
    count_steps(t);
}

void flat_tiling_init_rows(flat_tiling_t *t, int64_t count, int64_t M, int w) {
    flat_tiling_init_grouped(t, count, M, w, 1);
}

void flat_tiling_init_clip(flat_tiling_t *t, int64_t count, data_type_t dtype) {
    if (line_bytes(dtype) <= 0) return flat_tiling_init_rows(t, 0, 0, 0);
    const int64_t M = count < 0xffff ? count : 0xffff;
    int64_t w = ceil_div(M, tpu_npu_num());
    const int64_t wmin = min_lane_width(dtype);
    if (w < wmin) w = wmin;
    flat_tiling_init_rows(t, count, M, (int)w);
}

void flat_tiling_init_round(flat_tiling_t *t, int64_t count, data_type_t dtype) {
    if (line_bytes(dtype) <= 0) return flat_tiling_init_rows(t, 0, 0, 0);
    const int64_t E = tpu_eu_num(dtype), L = tpu_npu_num();
    const int64_t n_max = 65535 / E / L;
    int64_t k = count / (E * L);
    if (k > n_max) k = n_max;
    if (k < 2) k = 2;
    const int64_t w = E * k;
    const int64_t M = count < L * w ? count : L * w;
    flat_tiling_init_rows(t, count, M, (int)w);
}

int flat_tiling_init_half(flat_tiling_t *t, int64_t count, data_type_t in_dtype,
                          data_type_t out_dtype, int64_t F, int64_t work, int work_size,
                          bool align_rows) {
    const int64_t in = tpu_data_type_size(in_dtype), out = tpu_data_type_size(out_dtype);
    const data_type_t width = out < in ? out_dtype : in_dtype;
    if (count <= 0 || line_bytes(width) <= 0 || line_bytes(in_dtype) <= 0 ||
        line_bytes(out_dtype) <= 0) {
        flat_tiling_init_rows(t, 0, 0, 0);
        return 0;
    }
    const int64_t L = tpu_npu_num();
    int64_t M = count < 32768 ? count : 32768;
    int64_t w = ceil_div(M, L);
    const int64_t wmin = min_lane_width(width);
    if (w < wmin) w = wmin;
    if (M > L * w) M = L * w;
    int64_t A = w;
    if (align_rows) {
        const int64_t ei = tpu_eu_num(in_dtype), eo = tpu_eu_num(out_dtype);
        const int64_t E = ei > eo ? ei : eo;
        A = ceil_div(w, E) * E;
    }
    int64_t K = F / ((in + out) * A);
    if (work > 0 && work_size > 0) {
        const int64_t Kw = work / ((int64_t)work_size * A);
        if (Kw < K) K = Kw;
    }
    if (K < 1) K = 1;
    const int64_t chunks = ceil_div(count, M);
    int64_t groups = ceil_div(chunks, K);
    if (groups < 2) groups = 2;
    flat_tiling_init_grouped(t, count, M, (int)w, (int)ceil_div(chunks, groups));
    return (int)A;
}

void flat_tiling_step(const flat_tiling_t *t, int index, flat_step_t *step) {
    const int64_t whole = t->count / t->step;
    int64_t pos, rows, cols;
    if (index < whole) {
        pos = index * t->step;
        rows = t->rows_per_step;
        cols = t->M;
    } else {
        const int64_t rest = t->count % t->step;
        pos = whole * t->step;
        if (rest >= t->M && index == whole) {
            rows = rest / t->M;
            cols = t->M;
        } else {
            if (rest >= t->M) pos += rest / t->M * t->M;
            rows = 1;
            cols = rest >= t->M ? rest % t->M : rest;
        }
    }
    step->pos = pos;
    step->rows = (uint32_t)rows;
    step->cols = (uint32_t)cols;
    step->tile.n = (int)rows;
    step->tile.c = (int)ceil_div(cols, t->w);
    step->tile.h = 1;
    step->tile.w = t->w;
}

namespace {

struct flat_run {
    const flat_tiling_t *t;
    const flat_pipeline_t *p;
};

void flat_load(void *ctx, const local_addr_t *addrs, const int32_t *index, const swpl_loop_t *,
               void *) {
    const flat_run *r = (const flat_run *)ctx;
    flat_step_t s;
    flat_tiling_step(r->t, index[0], &s);
    const global_addr_t src =
        r->p->input + (uint64_t)s.pos * (uint64_t)tpu_data_type_size(r->p->in_dtype);
    tpu_gdma_matrix_S2L(addrs[0], src, s.rows, s.cols, (uint32_t)r->t->w, s.cols,
                        r->p->in_dtype);
}

void flat_store(void *ctx, const local_addr_t *addrs, const int32_t *index, const swpl_loop_t *,
                void *) {
    const flat_run *r = (const flat_run *)ctx;
    flat_step_t s;
    flat_tiling_step(r->t, index[0], &s);
    const global_addr_t dst =
        r->p->output + (uint64_t)s.pos * (uint64_t)tpu_data_type_size(r->p->out_dtype);
    tpu_gdma_matrix_L2S(dst, addrs[1], s.rows, s.cols, (uint32_t)r->t->w, s.cols,
                        r->p->out_dtype);
}

void flat_compute(const local_addr_t *addrs, const int32_t *index, const swpl_loop_t *,
                  void *param, int64_t) {
    const flat_run *r = (const flat_run *)param;
    flat_step_t s;
    flat_tiling_step(r->t, index[0], &s);
    r->p->compute(addrs[0], addrs[1], &s.tile, r->p->param);
}

}  // namespace

void flat_pipeline_run(const flat_tiling_t *t, const int order[3], const flat_pipeline_t *p) {
    if (t->steps <= 0) return;
    // The steps load the whole input and store the whole output with matrix
    // moves: both are checked before the first command with the matrix
    // move's range check, so that a run past the end of global memory is
    // refused at once, with the model running the commands or only
    // recording them (nothing else would end the steps then).
    qk::gl::check_matrix_operand(p->input, 1, t->count, p->in_dtype);
    qk::gl::check_matrix_operand(p->output, 1, t->count, p->out_dtype);
    flat_run run{t, p};
    local_addr_t addrs[2] = {p->in_buf, p->out_buf};
    int32_t offsets[2] = {(int32_t)p->in_offset, (int32_t)p->out_offset};
    const swpl_buffers_t buffers{addrs, offsets, 2};
    swpl_loop_t loop{};
    loop.rank = 1;
    loop.slice[0] = 1;
    loop.shape[0] = t->steps;
    software_pipeline_3stage_ordered(order, flat_load, flat_compute, flat_store, &run, &buffers,
                                     &loop, &run, 0);
}
