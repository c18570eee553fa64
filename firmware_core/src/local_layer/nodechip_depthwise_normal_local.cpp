// Float depthwise tile.

#include "local_binary_util.h"
#include "nodechip_conv_quant_local.h"
#include "tpu_bdc_pool.h"

// Packs loose size arguments into the structures the depthwise call expects, runs it with the bias
// included, and optionally clamps the output in place. The channel count carries over from input
// to output.
void nodechip_depthwise_normal_local(
    local_addr_t input_local_addr, local_addr_t weight_local_addr, local_addr_t bias_local_addr,
    local_addr_t output_local_addr, const dim4 *input_shape, int oh, float relu_upper_limit,
    int ow, int kh, int kw, int stride_h, int stride_w, int pad_top, int pad_bottom,
    int pad_left, int pad_right, int dilation_h, int dilation_w, int has_bias, int if_relu,
    data_type_t dtype) {
    const dim2 kernel = {kh, kw}, stride = {stride_h, stride_w};
    const dim2 dilation = {dilation_h, dilation_w};
    const padding_t pad = {pad_top, pad_bottom, pad_left, pad_right};
    tpu_bdc_fp_depthwise2d(output_local_addr, input_local_addr, weight_local_addr,
                           bias_local_addr, input_shape, &kernel, &pad, &stride, &dilation, dtype,
                           has_bias);
    // The limit only applies together with ReLU.
    if (!if_relu) return;
    // The output height and width come from the caller and are not derived here, so they must
    // agree with the kernel, padding, stride and dilation; otherwise the clamp would cover the
    // wrong area.
    const dim4 out_shape = {input_shape->n, input_shape->c, oh, ow};
    qk_local::fp_relu_limit(output_local_addr, out_shape, dtype, relu_upper_limit);
}
