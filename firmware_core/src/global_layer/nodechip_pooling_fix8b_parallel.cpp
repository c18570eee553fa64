// Int8 2-D pooling sliced through local memory: the data split, the slice
// loop (the float layer's loop with the int8 kernel, its own output size and
// the bottom and right pads that size needs) and the entry with its
// whole-plane reduction road.
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <cmath>

#include "nodechip_pooling.h"
#include "nodechip_pooling_fix8b_parallel.h"
#include "nodechip_reduce_fix8b.h"
#include "pool_slice_loop.h"
#include "qk_fatal.h"
#include "tpu_chip.h"
#include "tpu_kernel.h"
#include "tpu_utils.h"

// A request record is unpacked into an int8 pooling call, which first asks the splitter how many
// planes and input rows one slice may hold. When a split exists, the slice loop drives the int8
// local kernel over it. Otherwise a window equal to the whole plane goes to a full reduction, and
// other shapes end in an assertion. The splitter and the loop derive the output size from the same
// function, so both must be given the same pads, strides and ceil mode.
static constexpr const char *QK_SRC_PATH =
    "firmware_core/src/global_layer/nodechip_pooling_fix8b_parallel";

namespace {

// Lines of the slice loop's output-buffer and batch checks.
constexpr int kOutCheckLine = __LINE__;
constexpr int kBatchCheckLine = __LINE__;

}  // namespace

// Output length along one axis. The floor count is q + 1, and a remainder may add one more window.
// Mode 1 adds it whenever there is a remainder, mode 2 only if that window starts before the end
// of the input plus front pad. With in 4, k 2, back pad 1 and stride 2, span is 3 and q is 1: mode
// 0 gives 2, mode 1 gives 3, and mode 2 stays at 2 because 4 < 4 fails.
int pooling_fix8b_output_size(int in, int k, int pad_front, int pad_back, int stride,
                              int ceil_mode) {
    // Summed in 64 bits so that large sizes and pads cannot overflow before the final clamp. The
    // stride must be non-zero.
    const int64_t span = (int64_t)in + pad_front + pad_back - k;
    const int64_t q = span / stride;
    int64_t out = q + 1;
    if (span % stride != 0 &&
        (ceil_mode == 1 || (ceil_mode == 2 && (int64_t)stride * (q + 1) < (int64_t)in + pad_front)))
        out++;
    return (int)std::clamp<int64_t>(out, INT32_MIN, INT32_MAX);
}

// Returns 1 with *split filled, or 0 with *split untouched when no split is offered. The caller
// then tries the reduction.
int32_t global_pooling_fix8b_data_split(int n, int c, int h, int w, int kh, int kw, int pad_top,
                                        int pad_bottom, int pad_left, int pad_right,
                                        int stride_h, int stride_w, int dilation_h,
                                        int dilation_w, data_type_t output_dtype,
                                        data_type_t input_dtype, int is_avg_pooling,
                                        int ceil_mode, pooling_split_t *split) {
    (void)stride_w;
    (void)dilation_h;
    (void)dilation_w;
    (void)is_avg_pooling;
    if (pad_top > kh || pad_bottom > kh || pad_left > kw || pad_right > kw) return 0;
    const int oh = pooling_fix8b_output_size(h, kh, pad_top, pad_bottom, stride_h, ceil_mode);
    const int ow = pooling_fix8b_output_size(w, kw, pad_left, pad_right, stride_w, ceil_mode);
    const int npu = tpu_npu_num(), banks = tpu_bank_num();
    const int lane = tpu_local_mem_size_per_npu();
    const uint32_t isize = tpu_aligned_feature_size((uint32_t)h, (uint32_t)w, input_dtype);
    const uint32_t osize = tpu_aligned_feature_size((uint32_t)oh, (uint32_t)ow, output_dtype);
    // The larger of the two aligned planes sets the budget, as the output may outgrow the input.
    const float fmax = (float)std::max(isize, osize);
    const float ratio = 0.5f;
    // Half of the banks serve input, shared by two alternating buffers: 16 banks give 4 per
    // buffer. Fewer than 4 banks would give 0, hence the floor of 1.
    int inb = (int)((float)banks * ratio) / 2;
    if (inb == 0) inb = 1;
    // Planes per lane that one input buffer can hold, a fraction when a plane must be cut. A 128
    // KiB buffer and 32 KiB planes give 4.
    const float E = (float)lane / fmax * (float)inb / (float)banks;
    const int64_t need = ((int64_t)n * c + npu - 1) / npu;
    int nc_slice, h_slice;
    // The input rows of the whole output, within the int range.
    const int whole_rows = (int)std::clamp<int64_t>((int64_t)oh * stride_h, INT32_MIN, INT32_MAX);
    if (E >= (float)need) {
        // Even when everything fits, a slice takes only about an eighth of the planes. With need
        // 20 and 64 lanes, 20 / 8 gives 2, so 128 planes per slice. A need below 8 gives 0 and
        // falls back to one plane per lane.
        const int64_t planes = need / 8 * npu;
        nc_slice = planes > 0 ? (int)planes : npu;
        h_slice = whole_rows;
    } else if (E >= 1.0f) {
        // The cast applies to E before the product, so slices stay whole multiples of the lane
        // count: 2.7 on 64 lanes gives 128, not 172.
        nc_slice = (int)E * npu;
        h_slice = whole_rows;
    } else {
        nc_slice = npu;
        // Two percent of the estimated rows is held back as a margin.
        const int rows = (int)((double)((float)h * E) * 0.98);
        const int t = (rows - kh) / stride_h * stride_h;
        if (t < 0) return 0;
        // A multiple of the stride, so each slice starts on a window boundary. With 50 rows, kh 3
        // and stride 2, t is 46 and the step 48: 24 output rows, whose windows read 23 * 2 + 3 =
        // 49 rows.
        h_slice = t + stride_h;
    }
    split->nc_slice = nc_slice;
    split->h_slice = h_slice;
    split->ratio = ratio;
    return 1;
}

// Pads come in the order top, bottom, left, right, while the float layer takes top, left, bottom,
// right. All are ints, so a swapped call still compiles.
void nodechip_pooling_fix8b_parallel(global_addr_t input, global_addr_t output, int n, int c,
                                     int h, int w, float ratio, int kh, int kw, int pad_top,
                                     int pad_bottom, int pad_left, int pad_right, int stride_h,
                                     int stride_w, int dilation_h, int dilation_w,
                                     int is_avg_pooling, int avg_pooling_mode, int ceil_mode,
                                     int multiplier, int rshift, data_type_t output_dtype,
                                     data_type_t input_dtype, round_mode_t round_mode,
                                     int nc_slice, int h_slice) {
    QK_REQ_ASSERT(dilation_h == 1);
    QK_REQ_ASSERT(dilation_w == 1);
    const int oh = pooling_fix8b_output_size(h, kh, pad_top, pad_bottom, stride_h, ceil_mode);
    const int ow = pooling_fix8b_output_size(w, kw, pad_left, pad_right, stride_w, ceil_mode);
    qk::pool::check_geometry(QK_SRC_PATH, __func__,
                             {h, w, oh, ow, kh, kw, stride_h, stride_w, dilation_h, dilation_w,
                              pad_top, pad_bottom, pad_left, pad_right});
    QK_ASSERT_AT(nc_slice > 0, __func__, __LINE__, "nc_slice > 0", "none.");
    QK_ASSERT_AT(h_slice > 0, __func__, __LINE__, "h_slice > 0", "none.");
    // The bottom pad the last output row really needs, in place of the caller's. With h 5, kh 2,
    // stride 2 and no pads, ceil mode 1 gives 3 rows, so 2 + 4 - 5 = 1 row of padding.
    const int64_t pb_eff =
        std::max<int64_t>(0, (int64_t)kh + (int64_t)stride_h * (oh - 1) - h - pad_top);
    const int pr_eff =
        (int)std::max<int64_t>(0, (int64_t)kw + (int64_t)stride_w * (ow - 1) - w - pad_left);
    // Filled by position, so the order matters. The needed bottom pad goes in all three places,
    // where the float layer puts the caller's pad in the first two.
    const qk::pool::slice_loop_geom g = {n,      c,        h,       w,      oh,
                                         ow,     kh,       stride_h, pad_top, pb_eff,
                                         pb_eff, pb_eff,   ratio,   nc_slice, h_slice,
                                         input_dtype, output_dtype};
    const qk::pool::slice_loop_checks chk = {QK_SRC_PATH, __func__, kOutCheckLine,
                                             "offset_local_end <= tpu_local_mem_size_per_npu()",
                                             kBatchCheckLine};
    qk::pool::pool_slice_loop(
        input, output, g, chk,
        [&](local_addr_t in, local_addr_t out, const dim4 &ishape, const dim4 &oshape, int pt,
            int pb) {
            // Only the top and bottom pads change with the slice. Columns are never cut, so the
            // left and right pads are the same for each call.
            nodechip_pooling_fix8b_local(in, out, &ishape, &oshape, kh, kw, pt, pb, pad_left,
                                         pr_eff, stride_h, stride_w, dilation_h, dilation_w,
                                         is_avg_pooling, avg_pooling_mode, ceil_mode,
                                         multiplier, rshift, output_dtype, input_dtype,
                                         round_mode);
        });
}

void nodechip_pooling_fix8b_parallel_with_data_split(
    global_addr_t input, global_addr_t output, int n, int c, int h, int w, int kh, int kw,
    int pad_top, int pad_bottom, int pad_left, int pad_right, int stride_h, int stride_w,
    int dilation_h, int dilation_w, data_type_t output_dtype, data_type_t input_dtype,
    int is_avg_pooling, int avg_pooling_mode, int ceil_mode, int multiplier, int rshift) {
    // The output size is not known yet, so 1 is passed for both extents. The slice loop's entry
    // repeats the check with the real ones.
    qk::pool::check_geometry(
        QK_SRC_PATH, __func__,
        {h, w, 1, 1, kh, kw, stride_h, stride_w, dilation_h, dilation_w, pad_top, pad_bottom,
         pad_left, pad_right});
    pooling_split_t split = {};
    if (global_pooling_fix8b_data_split(n, c, h, w, kh, kw, pad_top, pad_bottom, pad_left,
                                        pad_right, stride_h, stride_w, dilation_h, dilation_w,
                                        output_dtype, input_dtype, is_avg_pooling, ceil_mode,
                                        &split)) {
        nodechip_pooling_fix8b_parallel(input, output, n, c, h, w, split.ratio, kh, kw, pad_top,
                                        pad_bottom, pad_left, pad_right, stride_h, stride_w,
                                        dilation_h, dilation_w, is_avg_pooling,
                                        avg_pooling_mode, ceil_mode, multiplier, rshift,
                                        output_dtype, input_dtype, RM_HALF_UP, split.nc_slice,
                                        split.h_slice);
        return;
    }
    // Reached only when no split was found. The reduction takes a single scale and no window,
    // hence the need for equal sizes and types.
    if (w == kw && h == kh && output_dtype == input_dtype) {
        // The whole plane at once: the maximum, or the sum scaled by
        // multiplier / 2^rshift (the mean when multiplier is 0).
        const int shape[4] = {n, c, h, w};
        const int axes[2] = {2, 3};
        float scale = 1.0f;
        // Only the low byte of rshift counts. Multiplier 3 with rshift 4 gives 3 / 16 = 0.1875,
        // and multiplier 0 on a 7 x 7 plane gives 1 / 49.
        if (is_avg_pooling)
            scale = multiplier == 0 ? 1.0f / ((float)h * (float)w)
                                    : (float)multiplier * std::ldexp(1.0f, -(rshift & 0xff));
        nodechip_reduce_fix8b_full(input, 0, output, shape, axes, 4, 1.0f, scale, 2,
                                   is_avg_pooling ? 1 : 2, nullptr, input_dtype, output_dtype);
        return;
    }
    puts("Not supported pooling_fix8b parameters.");
    QK_REQ_ASSERT_AT(0, __func__, __LINE__, "0");
}

// Dilations are fixed at 1 and multiplier and rshift at 0, so an average that takes the reduction
// road is the plain mean.
void qk::api_pooling_fix8b_request(const void *record) {
    qk_api_pooling_fix8b_parallel_t api;
    // Copying the bytes out puts no alignment demand on the record, which must hold at least
    // sizeof(api) bytes.
    memcpy(&api, record, sizeof(api));
    nodechip_pooling_fix8b_parallel_with_data_split(
        api.input_global_addr, api.output_global_addr, api.n, api.c, api.h, api.w, api.kh, api.kw,
        api.pad_top, api.pad_bottom, api.pad_left, api.pad_right, api.stride_h, api.stride_w, 1,
        1, tpu_type_convert((qk_data_type_t)api.output_dtype),
        tpu_type_convert((qk_data_type_t)api.input_dtype), api.is_avg_pooling,
        api.avg_pooling_mode, api.ceil_mode, 0, 0);
}
