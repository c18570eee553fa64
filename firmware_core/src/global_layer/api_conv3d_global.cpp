// Entry of the dynamic 3-D convolution: the five-entry input shape, then the
// float or the int8 layer by the input's type.
#include <string.h>

#include "api_route.h"
#include "global_layer_util.h"
#include "nodechip_conv3d.h"
#include "tpu_utils.h"

static constexpr const char *QK_SRC_PATH = "firmware_core/src/global_layer/api_conv3d_global";

namespace {

// (n, c, d, h, w) of a spec: missing entries count 1, a 4-D tensor is one
// plane deep, entries from the fifth on are joined into w.
void input_shape5(const tensor_spec_t *spec, int shape[5]) {
    int32_t s[8];
    qk::api_read_dims(s, spec->shape, spec->dims, 1);
    const int k = spec->dims;
    shape[0] = s[0];
    shape[1] = s[1];
    shape[2] = k >= 5 ? s[2] : 1;
    shape[3] = k >= 5 ? s[3] : s[2];
    shape[4] = k >= 5 ? qk::gl::checked_extent(qk::gl::extent_product(s, 4, k), QK_SRC_PATH,
                                               "api_conv3d_global", __LINE__,
                                               "w <= (2147483647)")
                      : s[3];
}

}  // namespace

void api_conv3d_global(const tensor_spec_t *input_specs, const tensor_spec_t *output_specs,
                       const dyn_conv3d_global_param_t *param) {
    dyn_conv3d_global_param_t p;
    memcpy(&p, param, sizeof(p));
    int shape[5];
    input_shape5(&input_specs[0], shape);
    const bool has_bias = p.has_bias != 0;
    const global_addr_t bias = has_bias ? input_specs[2].addr : 0;
    int kernel[3], stride[3], dilation[3], pad[6];
    memcpy(kernel, p.kernel, sizeof(kernel));
    memcpy(stride, p.stride, sizeof(stride));
    memcpy(dilation, p.dilation, sizeof(dilation));
    memcpy(pad, p.pad, sizeof(pad));
    switch (p.input_dtype) {
    case QK_DTYPE_FP32:
    case QK_DTYPE_FP16:
    case QK_DTYPE_BFP16: {
        const data_type_t odt = tpu_type_convert((qk_data_type_t)p.output_dtype);
        const data_type_t idt = tpu_type_convert((qk_data_type_t)p.input_dtype);
        nodechip_conv3d_float_parallel(input_specs[0].addr, input_specs[1].addr, bias,
                                       output_specs[0].addr, shape, (int)p.groups,
                                       (int)p.output_c, kernel, stride, dilation, pad,
                                       has_bias, p.if_relu != 0, idt, odt, p.upper_limit);
        return;
    }
    case QK_DTYPE_INT8:
    case QK_DTYPE_UINT8: {
        const data_type_t kdt = tpu_type_convert((qk_data_type_t)p.kzp_dtype);
        const data_type_t bdt = tpu_type_convert((qk_data_type_t)p.bias_dtype);
        const data_type_t wdt = tpu_type_convert((qk_data_type_t)p.weight_dtype);
        const data_type_t idt = tpu_type_convert((qk_data_type_t)p.input_dtype);
        nodechip_conv3d_quant_asym_parallel(
            input_specs[0].addr, input_specs[1].addr, bias, p.kzp_global_addr,
            p.pad_global_addr, output_specs[0].addr, shape, (int)p.groups, (int)p.output_c,
            kernel, stride, dilation, pad, has_bias, p.kzp_is_const, p.pad_is_const,
            p.kzp_val, p.pad_val, idt, wdt, bdt, kdt);
        return;
    }
    default:
        // Other input types have no 3-D convolution: nothing is done.
        return;
    }
}
