// Float pooling over the whole plane of one tile: the plane folded into rows
// of one execution-unit width, then two window operations.
#include "local_pool_util.h"
#include "local_tile_check.h"
#include "nodechip_pooling.h"
#include "tpu_bdc_pool.h"

// Reduces each channel's plane to one value by viewing its h x w elements as lines of EU elements.
// The first pooling collapses the lines into a single one in the work buffer, and the second
// collapses that line into the output. Elements filling up the last line are first set to a value
// that cannot change the result, which writes into the input's alignment gap.
static constexpr const char *QK_SRC_PATH =
    "firmware_core/src/local_layer/nodechip_global_pooling_local";

void nodechip_global_pooling_local(local_addr_t input_addr, local_addr_t output_addr,
                                   local_addr_t buffer_addr, const dim4 *input_shape,
                                   const dim4 *output_shape, int kh, float upper_limit, int kw,
                                   int pad_top, int pad_left, int pad_bottom, int pad_right,
                                   int stride_h, int stride_w, int dilation_h, int dilation_w,
                                   int is_avg_pooling, int avg_pooling_mode, int do_relu,
                                   data_type_t dtype) {
    (void)avg_pooling_mode;
    qk_local::check_tile(*input_shape, dtype, QK_SRC_PATH, "nodechip_global_pooling_local",
                         __LINE__);
    const int eu = tpu_eu_num(dtype);
    const int hw = input_shape->h * input_shape->w;
    // The aligned channel stride is hw rounded up to EU, so the plane reads
    // as (n, c, rows, EU).
    const dim4 folded = {input_shape->n, input_shape->c, (hw + eu - 1) / eu, eu};
    const scalar_t neutral = is_avg_pooling ? scalar_t{0.0f}
                                            : qk_local::fp32_const(-3.4028235e38f, dtype);
    if (hw % eu != 0) {
        dim4 st;
        // The tail must step between channels by the full folded plane, not by its own single
        // line.
        tpu_aligned_stride(&st, tpu_npu_index(input_addr), &folded, dtype);
        const dim4 tail = {folded.n, folded.c, 1, eu - hw % eu};
        tpu_bdc_set_C(input_addr + (local_addr_t)(hw * tpu_data_type_size(dtype)), neutral,
                      &tail, &st, dtype);
    }
    const dim2 k1 = {folded.h, 1}, s1 = {stride_h, 1}, d1 = {dilation_h, 1};
    const padding_t p1 = {pad_top, pad_bottom, 0, 0};
    const dim4 rows = {folded.n, folded.c, 1, eu};
    const dim2 k2 = {1, eu}, s2 = {1, stride_w}, d2 = {1, dilation_w};
    const padding_t p2 = {0, 0, pad_left, pad_right};
    if (is_avg_pooling) {
        // A scale of 1 leaves plain column sums, so the division happens once, in the second pass.
        tpu_bdc_fp_avg_pool2d(buffer_addr, input_addr, &folded, &k1, &p1, &s1, &d1, dtype,
                              qk_local::fp32_const(1.0f, dtype));
        // The divisor counts the kernel's elements, not the filled ones: a 7 x 7 kernel gives
        // 1/49, not 1/64.
        tpu_bdc_fp_avg_pool2d(output_addr, buffer_addr, &rows, &k2, &p2, &s2, &d2, dtype,
                              qk_local::fp32_const(1.0f / (float)((int64_t)kh * kw), dtype));
    } else {
        tpu_bdc_fp_max_pool2d(buffer_addr, input_addr, &folded, &k1, &p1, &s1, &d1, dtype,
                              qk_local::fp_lowest(dtype));
        tpu_bdc_fp_max_pool2d(output_addr, buffer_addr, &rows, &k2, &p2, &s2, &d2, dtype,
                              qk_local::fp_lowest(dtype));
    }
    if (do_relu) qk_local::fp_relu_limit(output_addr, *output_shape, dtype, upper_limit);
}
