// Local entry of float dequantisation.
#include <string.h>

#include "api_local_common.h"
#include "api_local_quant.h"
#include "nodechip_requant.h"
#include "tpu_utils.h"

// Dequantises one slice to float. The parameter record is copied, the slice of input 0 is folded
// to four dimensions, and addresses, shape, scale and offset go to the kernel. The source type
// comes from the input spec, the result type from the record.
void api_dequant_float_local(const sec_info_t *sec, const tensor_spec_t *in_specs,
                             const tensor_spec_t *out_specs, const dyn_dequant_fp_param_t *param) {
    dyn_dequant_fp_param_t p;
    memcpy(&p, param, sizeof(p));
    const dim4 s = qk::local::local_slice_dim4(&in_specs[0], sec);
    const local_addr_t per_channel = qk::local::per_channel_operand(p.is_perchannel, in_specs);
    const data_type_t in_dtype = tpu_type_convert((qk_data_type_t)in_specs[0].dtype);
    const data_type_t out_dtype = tpu_type_convert((qk_data_type_t)p.dst_dtype);
    // The scale sits between h and w in the argument list. The offset is narrowed to 16 bits, so
    // only -32768 to 32767 arrive unchanged.
    nodechip_dequant_float_local(qk::local::local_addr_of(&in_specs[0]),
                                 qk::local::local_addr_of(&out_specs[0]), per_channel, s.n, s.c,
                                 s.h, p.scale, s.w, p.is_perchannel != 0, (int16_t)p.offset,
                                 in_dtype, out_dtype);
}
