// Local entry of 3-D convolution: float or int8 by the record's input type.
#include <string.h>

#include "api_local_common.h"
#include "api_local_conv.h"
#include "nodechip_conv3d_local.h"
#include "tpu_utils.h"

// Runs a 3-D convolution on one slice. The input type in the record, not the one in the tensor
// spec, decides between the float and the quantized kernel. Both share the reordered shape, the
// geometry arrays and the operand addresses, which are prepared before the branch.
void api_conv3d_local(const sec_info_t *sec, const tensor_spec_t *in_specs,
                      const tensor_spec_t *out_specs, const conv3d_local_param_t *param) {
    conv3d_local_param_t p;
    memcpy(&p, param, sizeof(p));
    const bool is_float = qk::local::is_float_code(p.input_dtype);
    // Another input type computes nothing.
    if (!is_float && !qk::local::is_int8_class_code(p.input_dtype)) return;
    const qk::local::slice5 s = qk::local::local_slice_shape(&in_specs[0], sec);
    // The kernels hold a 5-d tile depth-major: (d, n, c, h, w).
    const int shape[5] = {s.d, s.n, s.c, s.h, s.w};
    // The kernels take pointers to whole arrays of fixed length, so the geometry is copied into
    // locals of exactly that type: three values each, and six for the padding.
    int kernel[3], stride[3], dilation[3], pad[6];
    memcpy(kernel, p.kernel, sizeof(kernel));
    memcpy(stride, p.stride, sizeof(stride));
    memcpy(dilation, p.dilation, sizeof(dilation));
    memcpy(pad, p.pad, sizeof(pad));
    const local_addr_t in = qk::local::local_addr_of(&in_specs[0]);
    const local_addr_t weight = qk::local::local_addr_of(&in_specs[1]);
    // Without a bias the address is 0, and the has_bias flag passed beside it tells the kernels
    // so.
    const local_addr_t bias = p.has_bias ? qk::local::local_addr_of(&in_specs[2]) : 0;
    const local_addr_t out = qk::local::local_addr_of(&out_specs[0]);
    const data_type_t in_dtype = tpu_type_convert((qk_data_type_t)p.input_dtype);
    if (is_float) {
        nodechip_conv3d_float_local(in, weight, bias, p.buffer_addr, out, &shape,
                                    p.relu_upper_limit, p.groups, p.output_c, &kernel, &stride,
                                    &dilation, &pad, (int)p.has_bias, (int)p.if_relu, in_dtype,
                                    tpu_type_convert((qk_data_type_t)p.float_output_dtype));
        return;
    }
    // The weight zero point and the pad value each go over as a local address and as a constant,
    // with a flag to choose between them. No relu arguments are passed here, unlike the float
    // call.
    nodechip_conv3d_quant_local(in, weight, bias, p.kzp_local_addr, p.pad_local_addr,
                                p.buffer_addr, out, &shape, p.groups, p.output_c, &kernel,
                                &stride, &dilation, &pad, (int)p.has_bias, p.kzp_is_const,
                                p.pad_insert_is_const, p.kzp_val, p.pad_val, in_dtype,
                                tpu_type_convert((qk_data_type_t)p.weight_dtype),
                                tpu_type_convert((qk_data_type_t)p.kzp_dtype),
                                tpu_type_convert((qk_data_type_t)p.int8_output_dtype));
}
