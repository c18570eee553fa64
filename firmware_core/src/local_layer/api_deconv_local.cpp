// Local entry of transposed 2-D convolution: float, or int8 symmetric or
// asymmetric.
#include <string.h>

#include "api_local_common.h"
#include "api_local_conv.h"
#include "float_trunc_util.h"
#include "nodechip_deconv_local.h"
#include "qk_fatal.h"
#include "tpu_utils.h"

// Runs a transposed 2-D convolution on one slice through one of three kernels. The record's input
// type separates float from 8-bit, and its is_asym flag then splits the 8-bit case. Shape,
// geometry, addresses and the first three element types are prepared once for all three calls, and
// each branch adds the arguments its kernel needs.
static constexpr const char *QK_SRC_PATH = "firmware_core/src/local_layer/api_deconv_local";

void api_deconv_local(const sec_info_t *sec, const tensor_spec_t *in_specs,
                      const tensor_spec_t *out_specs, const deconv_local_param_t *param) {
    deconv_local_param_t p;
    memcpy(&p, param, sizeof(p));
    const bool is_float = qk::local::is_float_code(p.input_dtype);
    // Types that are neither float nor 8-bit class end here, before any address is worked out, so
    // the code below only has to tell float from 8-bit.
    if (!is_float && !qk::local::is_int8_class_code(p.input_dtype)) {
        QK_REQ_ASSERT_AT(false, "api_deconv_local", 94, "0 && \"TODO\"");
        return;
    }
    const dim4 s = qk::local::local_slice_dim4(&in_specs[0], sec);
    // The geometry goes to the kernels by pointer, and these copies let it point at plain locals
    // instead of fields of the record.
    const dim2 kernel = p.kernel, stride = p.stride, dilation = p.dilation;
    const padding_t pad = p.pad;
    const local_addr_t in = qk::local::local_addr_of(&in_specs[0]);
    const local_addr_t weight = qk::local::local_addr_of(&in_specs[1]);
    // Input 2 is looked up only when the record announces a bias; otherwise the address is 0 and
    // has_bias tells the kernel.
    const local_addr_t bias = p.has_bias ? qk::local::local_addr_of(&in_specs[2]) : 0;
    const local_addr_t out = qk::local::local_addr_of(&out_specs[0]);
    const data_type_t in_dtype = tpu_type_convert((qk_data_type_t)p.input_dtype);
    const data_type_t weight_dtype = tpu_type_convert((qk_data_type_t)p.weight_dtype);
    const data_type_t bias_dtype = tpu_type_convert((qk_data_type_t)p.bias_dtype);
    if (is_float) {
        nodechip_deconv_float_local(in, weight, bias, p.buffer_addr, out, &s, p.relu_upper_limit,
                                    p.groups, p.output_c, &kernel, &stride, &dilation, &pad,
                                    (int)p.has_bias, (int)p.if_relu, in_dtype, weight_dtype,
                                    bias_dtype,
                                    tpu_type_convert((qk_data_type_t)p.output_dtype));
        return;
    }
    // Both quantized kernels take the limit as an integer, so a limit of 6.5 reaches them as 6.
    // The float call above uses the record's value unchanged.
    const int limit = qk::trunc_to_s32(p.relu_upper_limit);
    // The symmetric form carries a right shift and an output type, but no zero-point or pad
    // operands.
    if (!p.is_asym) {
        nodechip_deconv_quant_sym_local(in, weight, bias, p.buffer_addr, out, &s, p.groups,
                                        p.output_c, &kernel, &stride, &dilation, &pad,
                                        (int)p.has_bias, (int)p.if_relu, limit, p.rshift,
                                        in_dtype, weight_dtype, bias_dtype,
                                        tpu_type_convert((qk_data_type_t)p.output_dtype));
        return;
    }
    // The asymmetric form has no shift or output type among its arguments. It takes the weight
    // zero point and the pad value as address, constant and flag, while ins_val is passed as a
    // value only.
    nodechip_deconv_quant_asym_local(
        in, weight, bias, p.kzp_local_addr, p.pad_local_addr, p.buffer_addr, out, &s, p.groups,
        p.output_c, &kernel, &stride, &dilation, &pad, (int)p.has_bias, p.kzp_is_const,
        p.pad_insert_is_const, p.kzp_val, p.pad_val, p.ins_val, in_dtype, weight_dtype,
        bias_dtype, tpu_type_convert((qk_data_type_t)p.kzp_dtype), (int)p.if_relu, limit);
}
