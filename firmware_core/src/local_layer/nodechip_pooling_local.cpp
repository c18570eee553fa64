// Float 2-D pooling of one tile: max or average over the windows, the
// average's border windows rescaled, then ReLU and the limit.
#include "local_pool_util.h"
#include "nodechip_pooling.h"
#include "tpu_bdc_pool.h"

// The pads arrive as top, left, bottom, right, which differs from the order of the 8-bit version;
// swapping them compiles without complaint, since all are ints.
void nodechip_pooling_local(local_addr_t input_addr, local_addr_t output_addr,
                            const dim4 *input_shape, const dim4 *output_shape, int kh, int kw,
                            float upper_limit, int pad_top, int pad_left, int pad_bottom,
                            int pad_right, int stride_h, int stride_w, int dilation_h,
                            int dilation_w, int is_avg_pooling, int avg_pooling_mode, int do_relu,
                            data_type_t dtype) {
    const qk_local::pool_axis rows = {input_shape->h, output_shape->h, kh, stride_h,
                                      dilation_h,     pad_top,         pad_bottom};
    const qk_local::pool_axis cols = {input_shape->w, output_shape->w, kw, stride_w,
                                      dilation_w,     pad_left,        pad_right};
    const dim2 kernel = {kh, kw}, stride = {stride_h, stride_w};
    const dim2 dilation = {dilation_h, dilation_w};
    // The trailing pads come from the axes rather than straight from the arguments, so the padding
    // given to the instruction is the fitted one.
    const padding_t pad = {pad_top, rows.fitted_last_pad(), pad_left, cols.fitted_last_pad()};
    // The maximum is handed the lowest value of the type, so that padding cannot beat a real
    // negative input.
    if (!is_avg_pooling) {
        tpu_bdc_fp_max_pool2d(output_addr, input_addr, input_shape, &kernel, &pad, &stride,
                              &dilation, dtype, qk_local::fp_lowest(dtype));
    } else {
        tpu_bdc_fp_avg_pool2d(output_addr, input_addr, input_shape, &kernel, &pad, &stride,
                              &dilation, dtype,
                              qk_local::fp32_const(1.0f / (float)((int64_t)kh * kw), dtype));
        // The output is described as planes so that the border code of the 3-D pooling serves here
        // too. The empty axis stands for the missing depth, and the averaging mode is passed on
        // for that code to interpret.
        const qk_local::plane_set out = {output_addr,     output_shape->n, output_shape->c,
                                         output_shape->h, output_shape->w, dtype};
        qk_local::scale_border(out, output_shape->n, {}, rows, cols, avg_pooling_mode);
    }
    // This comes last because the limit has to apply to the corrected averages, not to those still
    // divided by the full kernel.
    if (do_relu) qk_local::fp_relu_limit(output_addr, *output_shape, dtype, upper_limit);
}
