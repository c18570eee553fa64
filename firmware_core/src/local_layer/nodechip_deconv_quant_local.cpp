// Int8 transposed-convolution tiles, symmetric and asymmetric: one
// transposed depthwise, or one transposed convolution per group and batch
// item (a group whose input does not start in lane 0 is first moved to the
// buffer, with its per-channel pad/insert pairs behind it).

#include <stdint.h>

#include "base_def.h"
#include "local_binary_util.h"
#include "local_conv_util.h"
#include "nodechip_deconv_local.h"
#include "qk_fatal.h"
#include "tpu_bdc_act.h"
#include "tpu_bdc_conv.h"
#include "tpu_bdc_eltwise.h"
#include "tpu_bdc_pool.h"

// Computes integer transposed convolutions in two flavours that share the same geometry and group
// addressing. The symmetric one hands bias, shift and ReLU to the convolution call and gets its
// final output type directly. The asymmetric one applies no shift: it leaves sums in f.acc_dt,
// adds the bias separately on the grouped path, and activates at the end.
static constexpr const char *QK_SRC_PATH =
    "firmware_core/src/local_layer/nodechip_deconv_quant_local";

// The output is narrowed by rshift inside the convolution call, so has_bias and if_relu are passed
// down to it and act before the result is stored. Nothing but the upper limit remains to be done
// afterwards.
void nodechip_deconv_quant_sym_local(
    local_addr_t input_local_addr, local_addr_t weight_local_addr, local_addr_t bias_local_addr,
    local_addr_t buffer_local_addr, local_addr_t output_local_addr, const dim4 *input_shape,
    int groups, int output_c, const dim2 *kernel, const dim2 *stride, const dim2 *dilation,
    const padding_t *pad, int has_bias, int if_relu, int relu_upper_limit, uint8_t rshift,
    data_type_t input_dtype, data_type_t weight_dtype, data_type_t bias_dtype,
    data_type_t output_dtype) {
    const qk_local::deconv_geom g(input_shape, groups, output_c, kernel, stride, dilation, pad);
    if (g.depthwise) {
        // Padded positions count as 0 here, which is why this entry takes no pad or insert values.
        scalar_t zero;
        zero.u32 = 0;
        tpu_bdc_int8_depthwise_for_deconv2d(output_local_addr, input_local_addr, weight_local_addr,
                                            bias_local_addr, zero, input_shape, kernel, pad,
                                            &g.ins, dilation, output_dtype, input_dtype,
                                            weight_dtype, bias_dtype, rshift, has_bias, if_relu,
                                            RM_HALF_UP);
        return;
    }
    const qk_local::group_places p(g.in, g.groups, g.oc, g.oh, g.ow, input_local_addr,
                                   output_local_addr, input_dtype, output_dtype);
    const uint32_t wblock = qk_local::weight_block(g.ic_g, kernel, input_dtype);
    // The bias address advances by the size of one bias element per output channel, so its step
    // follows bias_dtype, while the weights step by a whole wblock.
    const uint32_t bias_es = (uint32_t)tpu_data_type_size(bias_dtype);
    for (int gi = 0; gi < g.groups; gi++) {
        const local_addr_t w = p.out_channel(weight_local_addr, gi, wblock);
        const local_addr_t b = p.out_channel(bias_local_addr, gi, bias_es);
        // p.input may return a place in the buffer instead of the original input, so the
        // convolution must use the returned address.
        for (int bi = 0; bi < g.in.n; bi++)
            tpu_bdc_int8_sym_quant_conv2d_for_deconv2d(
                p.output(gi, bi), p.input(gi, bi, buffer_local_addr), w, b, &p.group_in, nullptr,
                g.oc_g, kernel, &g.ins, pad, dilation, output_dtype, input_dtype, weight_dtype,
                bias_dtype, rshift, has_bias, if_relu);
    }
    // A limit of 0 or less means no cap. The constant is built in output_dtype because it is
    // compared with values already narrowed to that type.
    if (relu_upper_limit > 0) {
        const dim4 out = {g.in.n, g.oc, g.oh, g.ow};
        tpu_bdc_min_C(output_local_addr, output_local_addr,
                      qk_local::int32_const(relu_upper_limit, output_dtype), &out, nullptr,
                      nullptr, output_dtype);
    }
}

// Works in f.acc_dt throughout, so the output tile must have room for that type rather than for
// the 8-bit input type. No shift is applied, and the caller receives unscaled sums, clamped if
// ReLU is requested.
void nodechip_deconv_quant_asym_local(
    local_addr_t input_local_addr, local_addr_t weight_local_addr, local_addr_t bias_local_addr,
    local_addr_t kzp_local_addr, local_addr_t pad_local_addr, local_addr_t buffer_local_addr,
    local_addr_t output_local_addr, const dim4 *input_shape, int groups, int output_c,
    const dim2 *kernel, const dim2 *stride, const dim2 *dilation, const padding_t *pad,
    int has_bias, int kzp_is_const, int pad_insert_is_const, int kzp_val, int pad_val,
    int ins_val, data_type_t input_dtype, data_type_t weight_dtype, data_type_t bias_dtype,
    data_type_t kzp_dtype, int if_relu, int relu_upper_limit) {
    // The single flag f.is_const later chooses between constants and per-channel data, so a mix of
    // the two forms could not be expressed.
    QK_REQ_ASSERT_AT(kzp_is_const == pad_insert_is_const, "nodechip_deconv_quant_asym_local",
                     __LINE__, "kzp_is_const == pad_insert_is_const");
    const qk_local::deconv_geom g(input_shape, groups, output_c, kernel, stride, dilation, pad);
    const qk_local::asym_consts f =
        qk_local::asym_consts_of(kzp_is_const, pad_insert_is_const, kzp_val, pad_val, ins_val,
                                 input_dtype, weight_dtype, kzp_dtype);
    const dim4 out = {g.in.n, g.oc, g.oh, g.ow};
    if (g.depthwise) {
        // The depthwise calls below have no kernel zero point argument, so any value but a
        // constant 0 would be silently ignored.
        QK_REQ_ASSERT_AT(
            kzp_is_const && kzp_val == 0, "nodechip_deconv_quant_asym_local", __LINE__,
            "kzp_is_const && kzp_val == 0 && \"depthwise deconv do not supports kzp\"");
        // The bias is added inside the depthwise call, but ReLU is passed as false because the
        // shared code at the end applies it. The shift of 0 keeps the full sum.
        if (f.is_const)
            tpu_bdc_int8_depthwise_for_deconv2d(
                output_local_addr, input_local_addr, weight_local_addr, bias_local_addr, f.pad,
                input_shape, kernel, pad, &g.ins, dilation, f.acc_dt, input_dtype, weight_dtype,
                bias_dtype, 0, has_bias, false, RM_HALF_AWAY_FROM_ZERO);
        else
            tpu_bdc_int8_pc_pad_depthwise_for_deconv2d(
                output_local_addr, input_local_addr, weight_local_addr, bias_local_addr,
                pad_local_addr, input_shape, kernel, pad, &g.ins, dilation, f.acc_dt, input_dtype,
                weight_dtype, bias_dtype, 0, has_bias, false, RM_HALF_AWAY_FROM_ZERO);
    } else {
        const qk_local::group_places p(g.in, g.groups, g.oc, g.oh, g.ow, input_local_addr,
                                       output_local_addr, input_dtype, f.acc_dt);
        const uint32_t wblock = qk_local::weight_block(g.ic_g, kernel, input_dtype);
        for (int gi = 0; gi < g.groups; gi++) {
            const local_addr_t w = p.out_channel(weight_local_addr, gi, wblock);
            // Zero points step by 1 per output channel, unlike the weights, which step by wblock.
            const local_addr_t kzp = p.out_channel(kzp_local_addr, gi, 1);
            qk_local::group_pairs pairs{p, gi, pad_local_addr, buffer_local_addr};
            for (int bi = 0; bi < g.in.n; bi++) {
                // The pair lookup takes this address as well, because the pairs follow the input
                // when a group is moved. Calling pairs.at with the original address would miss
                // that move.
                const local_addr_t in = p.input(gi, bi, buffer_local_addr);
                // The final false makes the call overwrite its output. Each group and batch item
                // is produced by one call, so there is nothing to accumulate.
                f.deconv(p.output(gi, bi), in, w, kzp, f.is_const ? 0 : pairs.at(in), p.group_in,
                         g.oc_g, kernel, g.ins, pad, dilation, false);
            }
        }
        // Kept inside this branch because the depthwise calls have already taken the bias; moving
        // it out would add it twice there.
        if (has_bias)
            qk_local::add_bias_saturating(output_local_addr, bias_local_addr, out, f.acc_dt,
                                          bias_dtype);
    }
    if (!if_relu) return;
    tpu_bdc_relu(output_local_addr, output_local_addr, &out, nullptr, nullptr, f.acc_dt);
    // Runs after ReLU, so results end in 0 to the limit. With a limit of 100, -7 becomes 0 and 250
    // becomes 100.
    if (relu_upper_limit > 0)
        tpu_bdc_min_C(output_local_addr, output_local_addr,
                      qk_local::int32_const(relu_upper_limit, f.acc_dt), &out, nullptr, nullptr,
                      f.acc_dt);
}
