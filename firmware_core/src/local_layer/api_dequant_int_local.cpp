// Local entry of integer dequantisation (no controller calls it): every type
// and mode comes from the record.
#include <string.h>

#include "api_local_common.h"
#include "api_local_quant.h"
#include "nodechip_requant.h"
#include "tpu_utils.h"

// Dequantises one slice with the integer kernel. The input spec gives only the address and the
// extents, and the record supplies the rest, including the buffer and the rounding.
void api_dequant_int_local(const sec_info_t *sec, const tensor_spec_t *in_specs,
                           const tensor_spec_t *out_specs, const dequant_int_local_param_t *param) {
    dequant_int_local_param_t p;
    memcpy(&p, param, sizeof(p));
    // An extent of 1 in the spec stays 1 whatever the slice record says: shape {4, 32, 1, 64} with
    // n_slice 2, h_slice 8 and w_slice 16 gives n 2, c 32, h 1, w 16.
    const dim4 s = qk::local::local_slice_dim4(&in_specs[0], sec);
    const data_type_t in_dtype = tpu_type_convert((qk_data_type_t)p.input_dtype);
    const data_type_t out_dtype = tpu_type_convert((qk_data_type_t)p.output_dtype);
    const round_mode_t rm = tpu_round_mode_convert((qk_round_mode_t)p.round_mode);
    // dequant_addr is passed whatever is_perchannel says, next to the scalar scale, shift and
    // offset.
    nodechip_dequant_int_local(qk::local::local_addr_of(&in_specs[0]),
                               qk::local::local_addr_of(&out_specs[0]), p.dequant_addr,
                               p.buffer_addr, s.n, s.c, s.h, s.w, p.is_perchannel != 0,
                               p.scale_val, p.shift_val, p.offset_val, p.mode, p.lshift, in_dtype,
                               out_dtype, rm);
}
