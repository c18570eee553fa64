// Float reductions of a local tile: along one axis, over h and w, and over
// depth, h and w. Sums, means and maxima are single pooling windows; the
// minimum pools the negated values; the product multiplies rows along h and
// halves the row along w.
#include "local_pool_util.h"
#include "local_tile_check.h"
#include "nodechip_reduce.h"
#include "tpu_bdc_eltwise.h"
#include "tpu_bdc_sfu.h"

static constexpr const char *QK_SRC_PATH = "firmware_core/src/local_layer/nodechip_reduce_local";

namespace {

using namespace qk_local;

// The largest negative float: the neutral value of the maximum (and of the
// minimum, reduced as the maximum of the negated values).
constexpr float kLowest = -3.4028235e38f;

// Square root of FP32 sums at src into dst (out shape); 16-bit types go
// through DT_FP32 in fp32_work, the root written into root_area, then cast.
void sqrt_of_sums(local_addr_t dst, local_addr_t src, local_addr_t root_area,
                  local_addr_t fp32_work, const dim4 &shape, data_type_t dtype) {
    if (dtype == DT_FP32) {
        tpu_bdc_fp32_sqrt(dst, src, &shape);
        return;
    }
    tpu_bdc_cast(fp32_work, src, &shape, nullptr, nullptr, DT_FP32, dtype, RM_HALF_AWAY_FROM_ZERO);
    tpu_bdc_fp32_sqrt(root_area, fp32_work, &shape);
    tpu_bdc_cast(dst, root_area, &shape, nullptr, nullptr, dtype, DT_FP32, RM_HALF_AWAY_FROM_ZERO);
}

// Product along h: output = row 0, then output x row i.
void prod_along_h(local_addr_t input, local_addr_t output, const dim4 &s, data_type_t dtype) {
    const int size = tpu_data_type_size(dtype);
    const dim4 row = {s.n, s.c, 1, s.w};
    const dim4 in_stride = aligned_stride(s, dtype);
    tpu_bdc_cpy(output, input, &row, nullptr, &in_stride, dtype);
    for (int i = 1; i < s.h; i++)
        tpu_bdc_fp_mul(output, input + (local_addr_t)(i * s.w * size), output, &row, nullptr,
                       &in_stride, nullptr, dtype);
}

// Product along w: the columns beyond the largest power of two are folded
// into the first ones, then the row is halved until one column is left.
void prod_along_w(local_addr_t input, local_addr_t work, local_addr_t output, const dim4 &s,
                  data_type_t dtype) {
    const int size = tpu_data_type_size(dtype);
    int head = 1;
    while (head * 2 <= s.w) head *= 2;
    const int tail = s.w - head;
    QK_REQ_ASSERT_AT(head > tail, "nodechip_reduce_onedim_local", __LINE__, "head > tail");
    const dim4 in_stride = aligned_stride(s, dtype);
    const dim4 work_stride = aligned_stride({s.n, s.c, s.h, head}, dtype);
    local_addr_t cur = input;
    dim4 cur_stride = in_stride;
    if (tail > 0) {
        const dim4 folded = {s.n, s.c, s.h, tail}, copied = {s.n, s.c, s.h, head - tail};
        tpu_bdc_fp_mul(work, input, input + (local_addr_t)(head * size), &folded, &work_stride,
                       &in_stride, &in_stride, dtype);
        tpu_bdc_cpy(work + (local_addr_t)(tail * size), input + (local_addr_t)(tail * size),
                    &copied, &work_stride, &in_stride, dtype);
        cur = work;
        cur_stride = work_stride;
    }
    for (int half = head / 2; half >= 1; half /= 2) {
        const dim4 part = {s.n, s.c, s.h, half};
        tpu_bdc_fp_mul(work, cur, cur + (local_addr_t)(half * size), &part, &work_stride,
                       &cur_stride, &cur_stride, dtype);
        cur = work;
        cur_stride = work_stride;
    }
    const dim4 col = {s.n, s.c, s.h, 1};
    tpu_bdc_cpy(output, cur, &col, nullptr, &cur_stride, dtype);
}

// Wide rows along w (W a multiple of EU, W > EU, c <= 64), batch by batch in
// two poolings: blocks of EU columns summed or maxed into (h, c', 1, EU), then
// the EU partials of each row.
void reduce_w_optimize(local_addr_t input, local_addr_t work, local_addr_t output,
                       const dim4 *ishape, int method, local_addr_t fp32_work, data_type_t dtype) {
    const int eu_num = tpu_eu_num(dtype);
    QK_REQ_ASSERT_AT(ishape->w % eu_num == 0 && ishape->w > eu_num, "reduce_w_optimize", __LINE__,
                     "ishape->w % eu_num == 0 && ishape->w > eu_num");
    const int H = ishape->h, W = ishape->w, c = ishape->c;
    const int cp = align_up(c, tpu_npu_num());
    const uint32_t in_bstride = batch_bytes(*ishape, dtype);
    const uint32_t out_bstride = batch_bytes({1, c, H, 1}, dtype);
    const dim4 batch = {1, c, H, W};
    const dim4 s1 = {H, cp, W / eu_num, eu_num};  // stage one view
    const dim4 s2 = {1, c, H, eu_num};           // stage two view
    const dim4 res = {1, c, H, 1};
    for (int b = 0; b < ishape->n; b++) {
        const local_addr_t in = input + b * in_bstride, out = output + b * out_bstride;
        switch (method) {
        case REDUCE_MEAN:
        case REDUCE_SUM:
            pool_avg(work, in, s1, W / eu_num, 1, 1.0f, dtype);
            pool_avg(out, work, s2, 1, eu_num, method == REDUCE_MEAN ? 1.0f / (float)W : 1.0f,
                     dtype);
            break;
        case REDUCE_MAX:
            pool_max(work, in, s1, W / eu_num, 1, dtype);
            pool_max(out, work, s2, 1, eu_num, dtype);
            break;
        case REDUCE_MIN:
            // Stage one pools the negated batch in place: the area one batch
            // further may be the next input batch when the caller hands the
            // input as the work area.
            fp_negate(work, in, batch, dtype);
            pool_max(work, work, s1, W / eu_num, 1, dtype);
            pool_max(out, work, s2, 1, eu_num, dtype);
            fp_negate(out, out, res, dtype);
            break;
        case REDUCE_L2:
            tpu_bdc_fp_mul(in, in, in, &batch, nullptr, nullptr, nullptr, dtype);
            pool_avg(in, in, s1, W / eu_num, 1, 1.0f, dtype);
            pool_avg(in, in, s2, 1, eu_num, 1.0f, dtype);
            sqrt_of_sums(out, in, in, fp32_work, res, dtype);
            break;
        case REDUCE_L1:
            tpu_bdc_abs(in, in, &batch, nullptr, nullptr, dtype);
            pool_avg(in, in, s1, W / eu_num, 1, 1.0f, dtype);
            pool_avg(out, in, s2, 1, eu_num, 1.0f, dtype);
            break;
        default: break;
        }
    }
}

// Fills the tail of the last EU row of every channel (elements h x w ..
// up to the next multiple of EU) with value.
void fill_plane_tail(local_addr_t addr, const dim4 &batch, float value, data_type_t dtype) {
    const int eu = tpu_eu_num(dtype), hw = batch.h * batch.w;
    if (hw % eu == 0) return;
    const dim4 tail = {1, batch.c, 1, eu - hw % eu};
    const dim4 stride = aligned_stride(batch, dtype);
    tpu_bdc_set_C(addr + (local_addr_t)(hw * tpu_data_type_size(dtype)), fp32_const(value, dtype),
                  &tail, &stride, dtype);
}

float neutral_of(int method) {
    if (method == REDUCE_MAX || method == REDUCE_MIN) return kLowest;
    return method == REDUCE_PROD ? 1.0f : 0.0f;
}

// The method the stages of a plane reduction run.
int stage_method(int method) {
    if (method == REDUCE_MIN) return REDUCE_MAX;
    return method == REDUCE_MEAN ? REDUCE_SUM : method;
}

// Stage one of a plane reduction of one batch: the plane viewed as rows of
// EU elements (tail filled), reduced along h into stage1 as (1, c, 1, EU).
// The minimum reduces the negated batch in min_addr.
void plane_stage_one(local_addr_t in, local_addr_t min_addr, local_addr_t stage1,
                     local_addr_t first_work, const dim4 &batch, int method,
                     local_addr_t fp32_work, data_type_t dtype) {
    const int eu = tpu_eu_num(dtype);
    local_addr_t src = in;
    if (method == REDUCE_MIN) {
        fp_negate(min_addr, in, batch, dtype);
        src = min_addr;
    }
    fill_plane_tail(src, batch, neutral_of(method), dtype);
    const dim4 rows = {1, batch.c, (int)ceil_div(batch.h * batch.w, eu), eu};
    nodechip_reduce_onedim_local(src, first_work, stage1, &rows, stage_method(method), 1,
                                 fp32_work, dtype);
}

}  // namespace

void nodechip_reduce_onedim_local(local_addr_t input_addr, local_addr_t work_addr,
                                  local_addr_t output_addr, const dim4 *shape, int method,
                                  unsigned char axis, local_addr_t fp32_work_addr,
                                  data_type_t dtype) {
    const dim4 s = *shape;
    if (has_empty_extent(s)) return;
    const int eu = tpu_eu_num(dtype);
    if (axis == 0 && s.w % eu == 0 && s.w > eu && method != REDUCE_PROD && method >= 0 &&
        method <= REDUCE_L1 && s.c <= tpu_npu_num()) {
        reduce_w_optimize(input_addr, work_addr, output_addr, shape, method, fp32_work_addr,
                          dtype);
        return;
    }
    const axis_window win = window_of(s, axis);
    const int kh = win.kh, kw = win.kw;
    const dim4 &out = win.out;
    switch (method) {
    case REDUCE_MEAN:
    case REDUCE_SUM:
        pool_avg(output_addr, input_addr, s, kh, kw,
                 method == REDUCE_MEAN ? 1.0f / (float)(kh * kw) : 1.0f, dtype);
        break;
    case REDUCE_MAX: pool_max(output_addr, input_addr, s, kh, kw, dtype); break;
    case REDUCE_MIN:
        fp_negate(work_addr, input_addr, s, dtype);
        pool_max(output_addr, work_addr, s, kh, kw, dtype);
        fp_negate(output_addr, output_addr, out, dtype);
        break;
    case REDUCE_PROD:
        if (axis == 0)
            prod_along_w(input_addr, work_addr, output_addr, s, dtype);
        else
            prod_along_h(input_addr, output_addr, s, dtype);
        break;
    case REDUCE_L2:
        if (kh * kw == 1 && dtype != DT_FP32) {
            // The norm of one element is its absolute value. The root of a
            // 16-bit input would need twice the input's bytes.
            tpu_bdc_abs(output_addr, input_addr, &out, nullptr, nullptr, dtype);
            break;
        }
        tpu_bdc_fp_mul(input_addr, input_addr, input_addr, &s, nullptr, nullptr, nullptr, dtype);
        pool_avg(work_addr, input_addr, s, kh, kw, 1.0f, dtype);
        sqrt_of_sums(output_addr, work_addr, input_addr, fp32_work_addr, out, dtype);
        break;
    case REDUCE_L1:
        tpu_bdc_abs(input_addr, input_addr, &s, nullptr, nullptr, dtype);
        pool_avg(output_addr, input_addr, s, kh, kw, 1.0f, dtype);
        break;
    default: break;
    }
}

void nodechip_reduce_hw_local(local_addr_t input_addr, local_addr_t work_addr,
                              local_addr_t min_addr, local_addr_t output_addr, const dim4 *shape,
                              int method, local_addr_t fp32_work_addr, data_type_t dtype) {
    const dim4 s = *shape;
    if (has_empty_extent(s) || method < REDUCE_MEAN || method > REDUCE_L1) return;
    check_tile(s, dtype, QK_SRC_PATH, "nodechip_reduce_hw_local", __LINE__);
    const int eu = tpu_eu_num(dtype), hw = s.h * s.w;
    const dim4 batch = {1, s.c, s.h, s.w};
    const dim4 partial = {1, s.c, 1, eu}, res = {1, s.c, 1, 1};
    const uint32_t in_bstride = batch_bytes(s, dtype), out_bstride = batch_bytes(res, dtype);
    for (int b = 0; b < s.n; b++) {
        const local_addr_t in = input_addr + b * in_bstride, out = output_addr + b * out_bstride;
        // Stage one works in the output batch, which receives its result only
        // at stage two; stage two in the input batch it has finished with.
        plane_stage_one(in, min_addr, work_addr, out, batch, method, fp32_work_addr, dtype);
        if (method == REDUCE_MEAN) {
            pool_avg(out, work_addr, partial, 1, eu, 1.0f / (float)hw, dtype);
            continue;
        }
        nodechip_reduce_onedim_local(work_addr, in, out, &partial, stage_method(method), 0,
                                     fp32_work_addr, dtype);
        if (method == REDUCE_MIN) fp_negate(out, out, res, dtype);
    }
}

void nodechip_reduce_dhw_local(local_addr_t input_addr, local_addr_t work_addr,
                               local_addr_t min_addr, local_addr_t output_addr,
                               const dim4 *shape, int depth, int method,
                               local_addr_t fp32_work_addr, data_type_t dtype) {
    const dim4 s = *shape;
    if (has_empty_extent(s) || depth <= 0 || method < REDUCE_MEAN || method > REDUCE_L1) return;
    check_tile(s, dtype, QK_SRC_PATH, "nodechip_reduce_dhw_local", __LINE__);
    const int eu = tpu_eu_num(dtype), q = lane_rows(s.c);
    const dim4 batch = {1, s.c, s.h, s.w};
    const dim4 partial = {1, s.c, 1, eu};
    const uint32_t in_bstride = batch_bytes(s, dtype);
    const uint32_t slot = (uint32_t)(q * eu * tpu_data_type_size(dtype));
    for (int b = 0; b < s.n; b++) {
        const local_addr_t in = input_addr + b * in_bstride, part = work_addr + b * slot;
        // Stage one works at the start of the output, which only the depth
        // step writes; stage two in the finished input batch.
        plane_stage_one(in, min_addr, part, output_addr, batch, method, fp32_work_addr, dtype);
        nodechip_reduce_onedim_local(part, in, part, &partial, stage_method(method), 0,
                                     fp32_work_addr, dtype);
    }
    // One row per depth slice, n x Q x EU elements long.
    const int n = s.n / depth;
    if (n <= 0) return;
    const dim4 rows = {1, tpu_npu_num(), depth, n * q * eu};
    if (method == REDUCE_MEAN) {
        pool_avg(output_addr, work_addr, rows, depth, 1, 1.0f / (float)(depth * s.h * s.w), dtype);
        return;
    }
    nodechip_reduce_onedim_local(work_addr, input_addr, output_addr, &rows, stage_method(method), 1,
                                 fp32_work_addr, dtype);
    if (method == REDUCE_MIN) {
        const dim4 res = {1, tpu_npu_num(), 1, n * q * eu};
        fp_negate(output_addr, output_addr, res, dtype);
    }
}
