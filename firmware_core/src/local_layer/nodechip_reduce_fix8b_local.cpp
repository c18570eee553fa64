// Integer reductions of a local tile: 8- and 16-bit data dequantised to
// DT_FP32 with an input scale, pooled, requantised with an output scale;
// the maximum stays in the input type; the t9k forms sum 8-bit data
// straight into 32-bit results.
#include <stdio.h>

#include <cfloat>

#include "local_pool_util.h"
#include "local_tile_check.h"
#include "nodechip_reduce.h"
#include "tpu_bdc_eltwise.h"

static constexpr const char *QK_SRC_PATH =
    "firmware_core/src/local_layer/nodechip_reduce_fix8b_local";

namespace {

using namespace qk_local;

bool is_8bit(data_type_t dt) { return dt == DT_INT8 || dt == DT_UINT8; }

// Window maximum in the data's own type.
void pool_max_any(local_addr_t out, local_addr_t in, const dim4 &s, int kh, int kw,
                  data_type_t dtype) {
    // The integer branch is for 8-bit data only; 16-bit integers have to be widened before they
    // get here, as the maximum case below does.
    if (tpu_is_data_type_fp(dtype))
        pool_max(out, in, s, kh, kw, dtype);
    else
        pool_max_int8(out, in, s, kh, kw, dtype);
}

// The 8-bit maximum of wide rows (W a multiple of EU, W > EU, c <= 64), batch
// by batch in three poolings: blocks of EU columns, then 16 rows of EU / 16,
// then the last EU / 16; the (h, 1) results copied into the output.
void int8_max_wide(local_addr_t input, local_addr_t work_b, local_addr_t output, const dim4 &s,
                   data_type_t dtype) {
    // Each row of the tile is treated as a batch of its own, folded into W / eu rows of eu. With
    // eu = 64 and W = 256, a row shrinks from 4 x 64 to 1 x 64, is read as 16 x 4, shrinks to 1 x
    // 4 and then to one value. This needs eu to be a multiple of 16.
    const int eu = tpu_eu_num(dtype), H = s.h, W = s.w;
    const int cp = align_up(s.c, tpu_npu_num());
    const uint32_t in_bstride = batch_bytes(s, dtype);
    const uint32_t out_bstride = batch_bytes({1, s.c, H, 1}, dtype);
    // The second scratch area starts behind the first stage's result, H rows of eu elements for
    // each lane row. No element size appears because the data is one byte wide.
    const local_addr_t second = work_b + (uint32_t)(lane_rows(s.c) * eu * H);
    const dim4 v1 = {H, cp, W / eu, eu}, v2 = {H, cp, 16, eu / 16}, v3 = {H, cp, 1, eu / 16};
    const dim4 res = {1, s.c, H, 1};
    // The last pooling leaves one value per batch, each at the start of its own eu-wide row.
    // Reading with an h stride of eu gathers them into one column.
    const dim4 read = {1, eu * H, eu, 1};
    for (int b = 0; b < s.n; b++) {
        pool_max_int8(work_b, input + b * in_bstride, v1, W / eu, 1, dtype);
        pool_max_int8(second, work_b, v2, 16, 1, dtype);
        // The first stage's result has been consumed by now, so its space can take the third.
        pool_max_int8(work_b, second, v3, 1, eu / 16, dtype);
        tpu_bdc_cpy(output + b * out_bstride, work_b, &res, nullptr, &read, dtype);
    }
}

// The neutral raw value that fills a partial last row of the integer plane.
scalar_t plane_fill(int method, data_type_t dtype) {
    // The fill must not change the result: the lowest value for a maximum, the highest for a
    // minimum, and zero for the sum and the mean.
    const bool is_max = method == REDUCE_MAX, is_min = method == REDUCE_MIN;
    if (tpu_is_data_type_fp(dtype)) {
        if (is_max) return fp32_const(-FLT_MAX, dtype);
        return fp32_const(is_min ? FLT_MAX : 0.0f, dtype);
    }
    const bool sign = tpu_is_data_type_signed(dtype);
    const int bits = 8 * tpu_data_type_size(dtype);
    // For 8 bits this gives -128 signed and 0 unsigned; the minimum below gets 127 and 255.
    if (is_max) return int32_const(sign ? -(1 << (bits - 1)) : 0, dtype);
    if (is_min) return int32_const(sign ? (1 << (bits - 1)) - 1 : (1 << bits) - 1, dtype);
    return int32_const(0, dtype);
}

// Views the plane of each channel as rows of eu elements, the partial last
// row filled with the method's neutral value; returns the view.
dim4 plane_rows(local_addr_t input, const dim4 &s, int eu, int method, data_type_t dtype) {
    // A 3 x 10 plane with eu = 16 has 30 elements and becomes 2 rows of 16, so the last 2
    // positions need filling. The elements must lie without gaps from row to row for this view to
    // hold.
    const int hw = s.h * s.w;
    const dim4 rows = {s.n, s.c, (int)ceil_div(hw, eu), eu};
    if (hw % eu != 0) {
        const dim4 tail = {s.n, s.c, 1, eu - hw % eu};
        // The strides come from the full view, because the short tail shape alone would give a
        // smaller step between channels.
        const dim4 stride = aligned_stride(rows, dtype);
        // The fill is written behind the last element of the input itself, so the input's
        // allocation has to reach to the end of its last row of eu.
        tpu_bdc_set_C(input + (local_addr_t)(hw * tpu_data_type_size(dtype)),
                      plane_fill(method, dtype), &tail, &stride, dtype);
    }
    return rows;
}

}  // namespace

// Reduces one axis by a pooling whose window spans it: axis 1 is h and axis 0 is w. Integer sums,
// means and minima are computed in FP32 in work_a, while the maximum avoids the conversion where
// it can. The scales are applied to sums and means only, since the maximum and the minimum ignore
// both of them.
void nodechip_reduce_fix8b_onedim_local(local_addr_t input_addr, local_addr_t work_a_addr,
                                        local_addr_t work_b_addr, local_addr_t output_addr,
                                        const dim4 *shape, int method, float input_scale,
                                        float output_scale, unsigned char axis,
                                        int input_is_float, int output_is_float, int divisor,
                                        round_mode_t round_mode, data_type_t input_dtype,
                                        data_type_t output_dtype) {
    QK_REQ_ASSERT_AT(method != REDUCE_PROD, "nodechip_reduce_fix8b_onedim_local", __LINE__,
                     "method != REDUCE_PROD");
    const dim4 s = *shape;
    if (has_empty_extent(s)) return;
    const axis_window win = window_of(s, axis);
    const int kh = win.kh, kw = win.kw;
    const dim4 &out = win.out;
    switch (method) {
    case REDUCE_MEAN:
    case REDUCE_SUM: {
        // The scale is applied before pooling, so the sum is already in real units. Float input is
        // pooled as it stands and input_scale is not used.
        if (!input_is_float) {
            tpu_bdc_cast(work_a_addr, input_addr, &s, nullptr, nullptr, DT_FP32, input_dtype,
                         round_mode);
            tpu_bdc_fp_mul_C(work_a_addr, work_a_addr, fp32_const(input_scale, DT_FP32), &s,
                             nullptr, nullptr, DT_FP32);
        }
        const local_addr_t src = input_dtype == DT_FP32 ? input_addr : work_a_addr;
        float scale = 1.0f;
        // A zero divisor means the window's own size. A reduction in two stages passes 1 first and
        // the true element count second, so a 4 x 5 plane is divided by 20 exactly once.
        if (method == REDUCE_MEAN) scale = 1.0f / (float)(divisor != 0 ? divisor : kh * kw);
        // An FP32 result can be pooled straight into the output; other types need a place to wait
        // for requantisation.
        const local_addr_t pooled = output_dtype == DT_FP32 ? output_addr : work_b_addr;
        pool_avg(pooled, src, s, kh, kw, scale, DT_FP32);
        if (output_is_float) return;
        // The dequantised input is no longer needed after pooling, so work_a is reused for the
        // scaled result. Only the cast that follows rounds to the output type.
        tpu_bdc_fp_mul_C(work_a_addr, pooled, fp32_const(output_scale, DT_FP32), &out, nullptr,
                         nullptr, DT_FP32);
        tpu_bdc_cast(output_addr, work_a_addr, &out, nullptr, nullptr, output_dtype, DT_FP32,
                     round_mode);
        return;
    }
    case REDUCE_MAX: {
        const int eu = tpu_eu_num(input_dtype);
        const bool same = input_dtype == output_dtype;
        // The fast path reads each row as whole blocks of eu, so W must be a multiple of it, and
        // one block alone would gain nothing. It copies without converting, hence the equal types,
        // and it relies on each lane holding at most one channel.
        if (axis == 0 && s.w % eu == 0 && s.w > eu && same && is_8bit(input_dtype) &&
            s.c <= tpu_npu_num()) {
            int8_max_wide(input_addr, work_b_addr, output_addr, s, input_dtype);
            return;
        }
        if (!is_8bit(input_dtype) && !tpu_is_data_type_fp(input_dtype)) {
            // No pooling takes 16-bit integers: one max pooling of the
            // values widened to FP32 (exact), cast back into the output.
            tpu_bdc_cast(work_a_addr, input_addr, &s, nullptr, nullptr, DT_FP32, input_dtype,
                         round_mode);
            pool_max(work_b_addr, work_a_addr, s, kh, kw, DT_FP32);
            tpu_bdc_cast(output_addr, work_b_addr, &out, nullptr, nullptr, output_dtype, DT_FP32,
                         round_mode);
            return;
        }
        if (same) {
            pool_max_any(output_addr, input_addr, s, kh, kw, input_dtype);
            return;
        }
        // Pooling before the cast means that only the reduced result is converted, not the whole
        // tile.
        pool_max_any(work_b_addr, input_addr, s, kh, kw, input_dtype);
        tpu_bdc_cast(output_addr, work_b_addr, &out, nullptr, nullptr, output_dtype, input_dtype,
                     round_mode);
        return;
    }
    case REDUCE_MIN: {
        // The minimum is found as the negated maximum of the negated values. For 3 and -5 the
        // pooling sees -3 and 5, picks 5, and the second negation gives -5.
        local_addr_t src = input_addr;
        if (!input_is_float) {
            tpu_bdc_cast(work_a_addr, input_addr, &s, nullptr, nullptr, DT_FP32, input_dtype,
                         round_mode);
            src = work_a_addr;
        }
        fp_negate(work_a_addr, src, s, DT_FP32);
        const bool float_out = output_dtype == DT_FP32;
        const local_addr_t pooled = float_out ? output_addr : work_b_addr;
        pool_max(pooled, work_a_addr, s, kh, kw, DT_FP32);
        if (float_out) {
            // The pooled result already lies in the output, so its sign is turned back in place.
            fp_negate(output_addr, output_addr, out, DT_FP32);
            return;
        }
        // The negated input has been pooled by now, which frees work_a for the restored minimum
        // before it is cast.
        fp_negate(work_a_addr, pooled, out, DT_FP32);
        tpu_bdc_cast(output_addr, work_a_addr, &out, nullptr, nullptr, output_dtype, DT_FP32,
                     round_mode);
        return;
    }
    default: return;
    }
}

// Folds the plane into rows of eu, reduces those rows to one along h, then reduces that row along
// w. A 3 x 10 plane with eu = 16 goes from 2 x 16 to 1 x 16 to a single value. The tail of the
// input's last row may be overwritten with fill on the way.
void nodechip_reduce_fix8b_hw_local(local_addr_t input_addr, local_addr_t work_a_addr,
                                    local_addr_t work_b_addr, local_addr_t output_addr,
                                    const dim4 *shape, int method, float input_scale,
                                    float output_scale, round_mode_t round_mode,
                                    data_type_t input_dtype, data_type_t output_dtype) {
    QK_REQ_ASSERT_AT(method != REDUCE_PROD, "nodechip_reduce_fix8b_hw_local", __LINE__,
                     "method != REDUCE_PROD");
    const dim4 s = *shape;
    // The range test relies on the supported methods lying between REDUCE_MEAN and REDUCE_MIN;
    // others return and leave the output untouched.
    if (has_empty_extent(s) || method < REDUCE_MEAN || method > REDUCE_MIN) return;
    check_tile(s, input_dtype, QK_SRC_PATH, "nodechip_reduce_fix8b_hw_local", __LINE__);
    const bool is_max = method == REDUCE_MAX;
    // The row width follows the type of the partial result: the input type for a maximum, FP32 for
    // the rest. The partial row then fills exactly one row of execution units.
    const int eu = tpu_eu_num(is_max ? input_dtype : DT_FP32);
    const dim4 rows = plane_rows(input_addr, s, eu, method, input_dtype);
    const bool in_float = tpu_is_data_type_fp(input_dtype);
    // Stage one along h: the maximum in the input type, the others in FP32.
    const data_type_t mid = is_max ? input_dtype : DT_FP32;
    // The first stage applies the input scale but keeps the output scale at 1 and the divisor at
    // 1, so a mean travels between the stages as a plain sum.
    nodechip_reduce_fix8b_onedim_local(input_addr, work_a_addr, work_a_addr, work_b_addr, &rows,
                                       method, input_scale, 1.0f, 1, in_float, !is_max, 1,
                                       round_mode, input_dtype, mid);
    const dim4 partial = {s.n, s.c, 1, eu};
    // The values are already dequantised, so the input scale is 1 here and the output scale is
    // applied once. The mean divides by h x w of the original plane: the 3 x 10 example divides by
    // 30, not by the 32 positions pooled.
    nodechip_reduce_fix8b_onedim_local(work_b_addr, work_a_addr, work_b_addr, output_addr,
                                       &partial, method, 1.0f, output_scale, 0, !is_max,
                                       output_dtype == DT_FP32,
                                       method == REDUCE_MEAN ? s.h * s.w : 0, round_mode, mid,
                                       output_dtype);
}

// Needs no work area, because 8-bit data is summed directly into 32-bit results. A mean yields the
// same undivided sum as REDUCE_SUM: there is no divisor here, and no scale either.
void nodechip_reduce_fix8b_onedim_t9k_local(local_addr_t input_addr, local_addr_t output_addr,
                                            const dim4 *shape, int method, unsigned char axis,
                                            int input_is_float, int output_is_float,
                                            round_mode_t round_mode, data_type_t input_dtype,
                                            data_type_t output_dtype) {
    QK_REQ_ASSERT_AT(method != REDUCE_PROD, "nodechip_reduce_fix8b_onedim_t9k_local", __LINE__,
                     "method != REDUCE_PROD");
    // The maximum and the minimum are refused, since the pooling used below only accumulates.
    if (method != REDUCE_MEAN && method != REDUCE_SUM) {
        printf("[ERR] Not support.\n");
        QK_REQ_ASSERT_AT(false, "nodechip_reduce_fix8b_onedim_t9k_local", __LINE__, "0");
        return;
    }
    const dim4 s = *shape;
    if (has_empty_extent(s)) return;
    const axis_window win = window_of(s, axis);
    const int kh = win.kh, kw = win.kw;
    const dim4 &out = win.out;
    // Float input is summed in its own type with scale 1, and any conversion happens in place on
    // the reduced result.
    if (input_is_float) {
        pool_avg(output_addr, input_addr, s, kh, kw, 1.0f, input_dtype);
        if (!output_is_float)
            tpu_bdc_cast(output_addr, output_addr, &out, nullptr, nullptr, output_dtype,
                         input_dtype, round_mode);
        return;
    }
    // The wide type keeps the signedness of the input, so that large unsigned bytes are not taken
    // for negative values.
    const data_type_t wide = tpu_is_data_type_signed(input_dtype) ? DT_INT32 : DT_UINT32;
    window2 pool{{kh, kw}};
    scalar_t one;
    // Multiplier 1 with shift 0 turns the average pooling into a plain sum. Three inputs of 100
    // give 300, which would not fit 8 bits but does fit the wide type.
    one.u32 = 1;
    tpu_bdc_int8_avg_pool2d(output_addr, input_addr, &s, &pool.kernel, &pool.pad, &pool.stride,
                            &pool.dilation, wide, input_dtype, one, 0);
    // Both types are four bytes wide, so the layout stays the same and the cast can run in place.
    if (output_is_float)
        tpu_bdc_cast(output_addr, output_addr, &out, nullptr, nullptr, DT_FP32, wide, round_mode);
}

void nodechip_reduce_fix8b_hw_t9k_local(local_addr_t input_addr, local_addr_t work_addr,
                                        local_addr_t output_addr, const dim4 *shape, int method,
                                        round_mode_t round_mode, data_type_t input_dtype,
                                        data_type_t output_dtype) {
    QK_REQ_ASSERT_AT(method != REDUCE_PROD, "nodechip_reduce_fix8b_hw_t9k_local", __LINE__,
                     "method != REDUCE_PROD");
    const dim4 s = *shape;
    if (has_empty_extent(s)) return;
    check_tile(s, input_dtype, QK_SRC_PATH, "nodechip_reduce_fix8b_hw_t9k_local", __LINE__);
    const int eu = tpu_eu_num(input_dtype);
    // A plane that fits into one row of execution units keeps its shape and receives no fill. With
    // eu = 16, a 2 x 5 plane stays as it is, while a 3 x 10 plane is viewed as 2 x 16 with 2 zeros
    // added for a sum.
    const dim4 view = s.h * s.w > eu ? plane_rows(input_addr, s, eu, method, input_dtype) : s;
    const bool in_float = tpu_is_data_type_fp(input_dtype);
    const bool mid_float = method != REDUCE_MAX;
    const data_type_t wide = tpu_is_data_type_signed(input_dtype) ? DT_INT32 : DT_UINT32;
    const data_type_t mid = mid_float ? DT_FP32 : wide;
    // The first stage sums along h from the input type into FP32 for sums and means, so the second
    // stage takes the float branch.
    nodechip_reduce_fix8b_onedim_t9k_local(input_addr, work_addr, &view, method, 1, in_float,
                                           mid_float, round_mode, input_dtype, mid);
    // One row per channel is left, as wide as the view, and the second stage sums it along w. The
    // zeros added by the fill do not change the total.
    const dim4 partial = {view.n, view.c, 1, view.w};
    nodechip_reduce_fix8b_onedim_t9k_local(work_addr, output_addr, &partial, method, 0,
                                           mid_float, output_dtype == DT_FP32, round_mode, mid,
                                           output_dtype);
}
