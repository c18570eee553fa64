// Integer 3-D pooling: depth folding, the planner, and per slice the local
// int8 3-D kernel (relu and the limit inside it). A 1 x 1 x 1 requantised
// average that does not fit the slices is one scaled sum instead.
#include <stdint.h>
#include <stdio.h>

#include "global_layer_util.h"
#include "nodechip_pool3d.h"
#include "nodechip_pooling.h"
#include "nodechip_reduce_fix8b.h"
#include "pool3d_slices.h"
#include "qk_fatal.h"

// Pools quantised (n, c, d, h, w) volumes, by maximum or average, in pieces that fit local memory.
// After the geometry check a foldable depth sends the call through itself once more with a new
// shape. Otherwise plan_split chooses the section counts, make_plan turns them into a plan, and
// run_slices calls back for each slice. The callback only computes from the slice's input buffer
// into its output buffer; the global addresses are known to the plan, not to the callback.
static constexpr const char *QK_SRC_PATH =
    "firmware_core/src/global_layer/nodechip_pool3d_fix8b";

void nodechip_pool3d_fix8b(global_addr_t input, global_addr_t output, const int *input_shape,
                           int output_d, int output_h, int output_w, float scale, float offset,
                           const int *kernel, const int *stride, const int *dilation,
                           const int *pads, bool is_avg_pooling, int avg_pooling_mode,
                           round_mode_t round_mode, bool if_relu, int relu_upper_limit,
                           data_type_t input_dtype, data_type_t output_dtype,
                           int avg_pool_quant_mode, bool requant) {
    const int n = input_shape[0], c = input_shape[1], d = input_shape[2];
    const int h = input_shape[3], w = input_shape[4];
    qk::pool3d::check_geometry(QK_SRC_PATH, __func__, kernel, stride, dilation, pads);
    if (n <= 0) return;
    int folded[5];
    // The recursive call changes just the input shape and the output depth, which becomes 1;
    // kernel, stride, dilation and pads go on as they are.
    if (qk::pool3d::fold_depth(input_shape, kernel, stride, dilation, pads, folded, QK_SRC_PATH,
                               __func__)) {
        nodechip_pool3d_fix8b(input, output, folded, 1, output_h, output_w, scale, offset, kernel,
                              stride, dilation, pads, is_avg_pooling, avg_pooling_mode,
                              round_mode, if_relu, relu_upper_limit, input_dtype, output_dtype,
                              avg_pool_quant_mode, requant);
        return;
    }
    // Averages are planned with 32-bit intermediates because sums outgrow 8 bits: a 2 x 2 x 2
    // window of 255s already adds up to 2040. A maximum stays within the output type.
    const data_type_t mid_dtype = is_avg_pooling ? DT_INT32 : output_dtype;
    qk::pool3d::check_windows(QK_SRC_PATH, __func__, kernel, dilation);
    int secs[4];
    const bool split_valid = qk::pool3d::plan_split(input_shape, output_d, output_h, output_w,
                                                    kernel, stride, dilation, input_dtype,
                                                    mid_dtype, mid_dtype, secs);
    if (!split_valid) {
        // The reduction below takes a scale but no offset, hence the demand for a zero offset. For
        // d = 4, h = 8, w = 16 it reduces a 32 x 16 plane per channel, 512 values.
        if (output_d == 1 && output_h == 1 && output_w == 1 && avg_pool_quant_mode == 2 &&
            offset == 0.0f && requant && input_dtype == output_dtype) {
            // The whole volume as one (n, c, d x h, w) sum scaled by the
            // requantisation scale (the maximum when pooling maxima).
            const int shape[4] = {n, c,
                                  qk::gl::checked_extent((int64_t)d * h, QK_SRC_PATH, __func__,
                                                         __LINE__, "d * h <= (2147483647)"),
                                  w};
            const int axes[2] = {2, 3};
            nodechip_reduce_fix8b_full(input, 0, output, shape, axes, 4, 1.0f,
                                       is_avg_pooling ? scale : 1.0f, 2, is_avg_pooling ? 1 : 2,
                                       nullptr, input_dtype, output_dtype);
            return;
        }
        QK_REQ_ASSERT(split_valid);
    }

    const qk::pool3d::plan p =
        qk::pool3d::make_plan(input, output, input_shape, output_d, output_h, output_w, kernel,
                              stride, dilation, pads, secs, input_dtype, output_dtype);
    const local_addr_t work = qk::pool3d::bank_addr(qk::pool3d::kWorkBank);
    qk::pool3d::run_slices(p, QK_SRC_PATH, __func__, [&](qk::pool3d::slice &s) {
        const int shape5[5] = {1, s.cn, s.ilen[0], s.ilen[1], s.ilen[2]};
        // The local kernel wants low and high padding interleaved per axis, in the order d, h, w.
        // These are the slice's own pads, not the caller's.
        const int spads[6] = {s.pad_lo[0], s.pad_hi[0], s.pad_lo[1],
                              s.pad_hi[1], s.pad_lo[2], s.pad_hi[2]};
        // Mind the argument order: the output width comes after scale and offset, apart from
        // output depth and height.
        nodechip_pool3d_local_fix8b(s.in_buf, s.out_buf, work, shape5, s.olen[0], s.olen[1],
                                    scale, offset, s.olen[2], kernel, stride, dilation, spads,
                                    is_avg_pooling, avg_pooling_mode, round_mode, if_relu,
                                    relu_upper_limit, input_dtype, output_dtype,
                                    avg_pool_quant_mode, requant);
    });
}
