// Local entry of pixel normalisation and its buffer size: the float kernel
// for float types, the 8-bit kernel for INT8 and UINT8.
#include <string.h>

#include "api_local_common.h"
#include "api_local_norm.h"
#include "nodechip_norm.h"
#include "qk_fatal.h"
#include "tpu_utils.h"

// Runs pixel normalisation on a slice and reports the buffer it needs. Both functions choose
// between the float and the 8-bit kernel by the type of input 0 and use the same five-dimensional
// slice shape. Their type tests have to stay in step, or a buffer would be sized for the other
// kernel.
static constexpr const char *QK_SRC_PATH = "firmware_core/src/local_layer/api_pixel_norm_local";

void api_pixel_norm_local(const sec_info_t *sec, const tensor_spec_t *in_specs,
                          const tensor_spec_t *out_specs, const pixel_norm_local_param_t *param) {
    pixel_norm_local_param_t p;
    memcpy(&p, param, sizeof(p));
    const data_type_t dtype = tpu_type_convert((qk_data_type_t)in_specs[0].dtype);
    const qk::local::shape5_array shape =
        qk::local::to_array(qk::local::local_slice_shape(&in_specs[0], sec));
    // The operands follow input 0 in the order weight, bias, and one whose bit in affine is clear
    // gets the absent address.
    const qk::local::affine_operands a = qk::local::affine_operands_of(in_specs, p.affine);
    const local_addr_t in = qk::local::local_addr_of(&in_specs[0]);
    const local_addr_t out = qk::local::local_addr_of(&out_specs[0]);
    if (tpu_is_data_type_fp(dtype)) {
        nodechip_pixel_norm_local(in, a.weight, a.bias, out, p.buffer_addr, shape.v, p.eps,
                                  (int)p.affine, dtype);
    } else if (tpu_is_data_type_int8(dtype)) {
        // Only this kernel takes an input scale and a separate output type, which is read from the
        // output spec; the float kernel gets a single type.
        nodechip_pixel_norm_fix8b_local(in, a.weight, a.bias, out, p.buffer_addr, shape.v,
                                        p.input_scale, p.eps, (int)p.affine, dtype,
                                        tpu_type_convert((qk_data_type_t)out_specs[0].dtype));
    } else {
        // Where the assertion does not stop, the function ends with no kernel called and the
        // output unwritten.
        QK_REQ_ASSERT_AT(false, "api_pixel_norm_local", 50, "0");
    }
}

// The record is not read: the size depends on the slice shape and the input type alone.
int api_pixel_norm_local_bfsz(const sec_info_t *sec, const tensor_spec_t *in_specs,
                              const tensor_spec_t *, const pixel_norm_local_param_t *) {
    const data_type_t dtype = tpu_type_convert((qk_data_type_t)in_specs[0].dtype);
    const qk::local::shape5_array shape =
        qk::local::to_array(qk::local::local_slice_shape(&in_specs[0], sec));
    if (tpu_is_data_type_fp(dtype)) return nodechip_pixel_norm_local_buffer_size(shape.v, dtype);
    if (tpu_is_data_type_int8(dtype))
        return nodechip_pixel_norm_fix8b_local_buffer_size(shape.v, dtype);
    QK_REQ_ASSERT_AT(false, "api_pixel_norm_local_bfsz", 74, "0");
    // Reached only for an unsupported type when the assertion lets execution go on; the size is
    // then 0.
    return 0;
}
