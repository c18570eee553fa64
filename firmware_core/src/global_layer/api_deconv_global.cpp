// Entry of the dynamic transposed convolution: the 4-D input shape, then the
// float body as a depth-1 volume or one of the int8 bodies by the input's
// type; other input types do nothing.
#include <string.h>

#include "api_route.h"
#include "float_trunc_util.h"
#include "global_layer_util.h"
#include "nodechip_deconv3d_float_parallel.h"
#include "nodechip_deconv_quant.h"
#include "tpu_utils.h"

// Runs one transposed convolution by bringing the input to four extents and then switching on the
// type held in the record, not the one in the input spec. Float inputs borrow the 3-D layer with a
// neutral depth axis. Int8 inputs keep two spatial axes and split again on is_asym. Bias presence
// and the addresses are settled before the switch, as all three calls share them.
static constexpr const char *QK_SRC_PATH = "firmware_core/src/global_layer/api_deconv_global";

namespace {

// (n, c, h, w) of a spec: missing entries count 1, entries from the fourth
// on are joined into w; built as (n, c, 1, h, w) and folded.
void input_shape4(const tensor_spec_t *spec, int shape[4]) {
    int32_t s[8];
    qk::api_read_dims(s, spec->shape, spec->dims, 1);
    const int k = spec->dims;
    // The product is checked against the int range before it is narrowed. A 5-D shape (2, 3, 4, 5,
    // 6) gives w = 5 * 6 = 30 and h = 4; a 3-D one gives w = 1.
    const int w = k >= 4 ? qk::gl::checked_extent(qk::gl::extent_product(s, 3, k), QK_SRC_PATH,
                                                 "api_deconv_global", __LINE__,
                                                 "w <= (2147483647)")
                         : 1;
    // The depth of 1 in the middle matches the five-entry order that the fold helper takes.
    const int shape5[5] = {s[0], s[1], 1, k >= 3 ? s[2] : 1, w};
    dim4 d;
    tpu_local_shape_5d_to_4d(shape5, &d);
    shape[0] = d.n;
    shape[1] = d.c;
    shape[2] = d.h;
    shape[3] = d.w;
}

}  // namespace

void api_deconv_global(const tensor_spec_t *input_specs, const tensor_spec_t *output_specs,
                       const dyn_deconv_global_spec_t *param) {
    dyn_deconv_global_spec_t p;
    memcpy(&p, param, sizeof(p));
    int shape[4];
    input_shape4(&input_specs[0], shape);
    const bool has_bias = p.has_bias != 0;
    // The third spec is read only when there is a bias, so without one the input list may end at
    // the weight.
    const global_addr_t bias = has_bias ? input_specs[2].addr : 0;
    const global_addr_t in = input_specs[0].addr, weight = input_specs[1].addr;
    const global_addr_t out = output_specs[0].addr;
    switch (p.input_dtype) {
    case QK_DTYPE_FP32:
    case QK_DTYPE_FP16:
    case QK_DTYPE_BFP16: {
        const data_type_t odt = tpu_type_convert((qk_data_type_t)p.output_dtype);
        const data_type_t idt = tpu_type_convert((qk_data_type_t)p.input_dtype);
        const int shape5[5] = {shape[0], shape[1], 1, shape[2], shape[3]};
        // The depth axis must change nothing: kernel, stride and dilation are 1 there, padding and
        // output padding 0. A 3 x 3 kernel becomes {1, 3, 3}, and the depth of the volume stays 1.
        const int kernel[3] = {1, p.kernel[0], p.kernel[1]};
        const int stride[3] = {1, p.stride[0], p.stride[1]};
        const int dilation[3] = {1, p.dilation[0], p.dilation[1]};
        const int pad[6] = {0, 0, p.pad[0], p.pad[1], p.pad[2], p.pad[3]};
        // The float road reads its output padding from float_output_padding, while the int8 roads
        // below read output_padding; a change to one field does not reach the other road.
        const int op[3] = {0, p.float_output_padding[0], p.float_output_padding[1]};
        nodechip_deconv3d_float_parallel(in, weight, bias, out, shape5, (int)p.groups,
                                         (int)p.output_c, kernel, stride, dilation, pad, op,
                                         has_bias, p.if_relu != 0, idt, odt, p.upper_limit);
        return;
    }
    case QK_DTYPE_INT8:
    case QK_DTYPE_UINT8: {
        int kernel[2], stride[2], dilation[2], pad[4], op[2];
        memcpy(kernel, p.kernel, sizeof(kernel));
        memcpy(stride, p.stride, sizeof(stride));
        memcpy(dilation, p.dilation, sizeof(dilation));
        memcpy(pad, p.pad, sizeof(pad));
        memcpy(op, p.output_padding, sizeof(op));
        // Both int8 layers take an integer relu limit, so a fractional upper_limit is cut: 6.5
        // becomes 6.
        const int limit = qk::trunc_to_s32(p.upper_limit);
        if (p.is_asym) {
            // Here the zero point and the pad/insert tensor are addressed through the record, not
            // through further input specs. Each has a flag choosing between the address and the
            // constants, and this road passes no output type.
            const data_type_t kdt = tpu_type_convert((qk_data_type_t)p.kzp_dtype);
            const data_type_t bdt = tpu_type_convert((qk_data_type_t)p.bias_dtype);
            const data_type_t wdt = tpu_type_convert((qk_data_type_t)p.weight_dtype);
            const data_type_t idt = tpu_type_convert((qk_data_type_t)p.input_dtype);
            nodechip_deconv_quant_asym_parallel(
                in, weight, bias, p.kzp_global_addr, p.pad_insert_global_addr, out, shape,
                (int)p.groups, (int)p.output_c, kernel, stride, dilation, pad, op, has_bias,
                p.kzp_is_const != 0, p.pad_insert_is_const != 0, p.kzp_val, p.pad_val,
                p.insert_val, idt, wdt, bdt, kdt, p.if_relu != 0, limit);
            return;
        }
        // The symmetric layer needs the output type and a shift instead of zero points, so
        // kzp_dtype is left unconverted.
        const data_type_t odt = tpu_type_convert((qk_data_type_t)p.output_dtype);
        const data_type_t bdt = tpu_type_convert((qk_data_type_t)p.bias_dtype);
        const data_type_t wdt = tpu_type_convert((qk_data_type_t)p.weight_dtype);
        const data_type_t idt = tpu_type_convert((qk_data_type_t)p.input_dtype);
        nodechip_deconv_quant_sym_parallel(in, weight, bias, out, shape, (int)p.groups,
                                           (int)p.output_c, kernel, stride, dilation, pad, op,
                                           has_bias, p.if_relu != 0, limit, p.rshift, idt, wdt,
                                           bdt, odt);
        return;
    }
    default:
        // Other input types have no transposed convolution: nothing is done.
        return;
    }
}
