// Float transposed-convolution tile: one transposed depthwise, or one
// transposed convolution per group and batch item; then ReLU and the limit.

#include <stdint.h>

#include "base_def.h"
#include "local_binary_util.h"
#include "local_conv_util.h"
#include "nodechip_deconv_local.h"
#include "tpu_bdc_act.h"
#include "tpu_bdc_conv.h"
#include "tpu_bdc_eltwise.h"
#include "tpu_bdc_pool.h"

// Runs a float transposed convolution and then clamps the result in place. The depthwise case is a
// single call over the whole tile, while the general case walks groups and batch items, with p
// supplying the addresses for each call. Both branches apply the bias inside the convolution call
// and leave output_dtype values in the output, which is what lets them share the activation code
// at the end.
void nodechip_deconv_float_local(
    local_addr_t input_local_addr, local_addr_t weight_local_addr, local_addr_t bias_local_addr,
    local_addr_t buffer_local_addr, local_addr_t output_local_addr, const dim4 *input_shape,
    float relu_upper_limit, int groups, int output_c, const dim2 *kernel, const dim2 *stride,
    const dim2 *dilation, const padding_t *pad, int has_bias, int if_relu,
    data_type_t input_dtype, data_type_t /*weight_dtype*/, data_type_t /*bias_dtype*/,
    data_type_t output_dtype) {
    const qk_local::deconv_geom g(input_shape, groups, output_c, kernel, stride, dilation, pad);
    if (g.depthwise) {
        tpu_bdc_fp_depthwise_for_deconv2d(output_local_addr, input_local_addr, weight_local_addr,
                                          bias_local_addr, input_shape, kernel, &g.ins, pad,
                                          dilation, output_dtype, input_dtype, false, has_bias);
    } else {
        const qk_local::group_places p(g.in, g.groups, g.oc, g.oh, g.ow, input_local_addr,
                                       output_local_addr, input_dtype, output_dtype);
        const uint32_t wblock = qk_local::weight_block(g.ic_g, kernel, input_dtype);
        for (int gi = 0; gi < g.groups; gi++) {
            // Weights and bias depend on the group but not on the batch item, so their addresses
            // are found once per group. The bias steps by 4 per output channel, whatever its type
            // argument says.
            const local_addr_t w = p.out_channel(weight_local_addr, gi, wblock);
            const local_addr_t b = p.out_channel(bias_local_addr, gi, 4);
            for (int bi = 0; bi < g.in.n; bi++) {
                const local_addr_t in = p.input(gi, bi, buffer_local_addr);
                tpu_bdc_fp_conv2d_for_deconv2d(p.output(gi, bi), in, w, b, &p.group_in, nullptr,
                                               g.oc_g, kernel, &g.ins, pad, dilation,
                                               output_dtype, input_dtype, has_bias, false);
            }
        }
    }
    // Returning here also skips the upper limit, which therefore has no effect without ReLU.
    if (!if_relu) return;
    const dim4 out = {g.in.n, g.oc, g.oh, g.ow};
    tpu_bdc_relu(output_local_addr, output_local_addr, &out, nullptr, nullptr, output_dtype);
    // A limit of 0 or less means no cap. With 6.0, an output of 7.5 becomes 6.0 and -2.0 has
    // already become 0.
    if (relu_upper_limit > 0.0f)
        tpu_bdc_min_C(output_local_addr, output_local_addr,
                      qk_local::fp32_const(relu_upper_limit, output_dtype), &out, nullptr,
                      nullptr, output_dtype);
}
