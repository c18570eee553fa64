// Local entry of integer requantisation: inputs of the int8 class take the
// kernel that subtracts their zero point first.
#include <string.h>

#include "api_local_common.h"
#include "api_local_quant.h"
#include "nodechip_requant.h"
#include "tpu_utils.h"

namespace qk::local {

// Cuts the zero point out of a 32-bit record word. In modes 0 and 1 the output type sets the
// width, and masking leaves the result zero-extended: 0xFFFFFF80 gives 128 for an INT8 output, not
// -128.
int32_t requant_int_output_zero_point(uint32_t word, int mode, int32_t out_code) {
    if (mode == 0 || mode == 1) {
        switch (out_code) {
        case QK_DTYPE_INT32: return (int32_t)word;
        case QK_DTYPE_INT16:
        case QK_DTYPE_UINT16: return (int32_t)(word & 0xFFFFu);
        case QK_DTYPE_INT8:
        case QK_DTYPE_UINT8: return (int32_t)(word & 0xFFu);
        default: return (int32_t)word;
        }
    }
    // In mode 2 the width no longer follows the output type: an integer output takes the low 16
    // bits, so the same word 0xFFFFFF80 gives 0xFF80, or 65408, even for INT8.
    if (mode == 2 && tpu_is_data_type_int(tpu_type_convert((qk_data_type_t)out_code)))
        return (int32_t)(word & 0xFFFFu);
    return (int32_t)word;
}

}  // namespace qk::local

void api_requant_int_local(const sec_info_t *sec, const tensor_spec_t *in_specs,
                           const tensor_spec_t *out_specs,
                           const dyn_requant_int_local_param_t *param) {
    dyn_requant_int_local_param_t p;
    memcpy(&p, param, sizeof(p));
    const dim4 s = qk::local::local_slice_dim4(&in_specs[0], sec);
    const local_addr_t per_channel = qk::local::per_channel_operand(p.is_perchannel, in_specs);
    const data_type_t in_dtype = tpu_type_convert((qk_data_type_t)in_specs[0].dtype);
    const data_type_t out_dtype = tpu_type_convert((qk_data_type_t)p.output_dtype);
    // Chosen by the record's output_dtype, the same code that gives out_dtype, so the width of the
    // zero point and the type handed to the kernel agree.
    const int32_t out_zp =
        qk::local::requant_int_output_zero_point(p.offset_val, p.mode, p.output_dtype);
    const round_mode_t rm = tpu_round_mode_convert((qk_round_mode_t)p.round_mode);
    const local_addr_t in = qk::local::local_addr_of(&in_specs[0]);
    const local_addr_t out = qk::local::local_addr_of(&out_specs[0]);
    // This kernel gets zx_value but no mode, so here the mode acts only through out_zp. The other
    // kernel gets the mode and no input zero point.
    if (qk::local::is_int8_class_code(in_specs[0].dtype)) {
        nodechip_requant_int_with_zx_local(in, out, per_channel, p.buffer_addr, s.n, s.c, s.h, s.w,
                                           p.is_perchannel != 0, p.mul_val, p.shift_val,
                                           p.zx_value, out_zp, in_dtype, out_dtype, rm);
        return;
    }
    nodechip_requant_int_local(in, out, per_channel, p.buffer_addr, s.n, s.c, s.h, s.w,
                               p.is_perchannel != 0, p.mul_val, p.shift_val, out_zp, in_dtype,
                               out_dtype, p.mode, rm);
}
