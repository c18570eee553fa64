// Local entry of cast: both types from the record, whatever the specs say.
#include <string.h>

#include "api_local_common.h"
#include "api_local_elementwise.h"
#include "nodechip_requant.h"
#include "tpu_utils.h"

// Converts the slice of input 0 to another element type at output 0, translating the record's type
// and rounding codes into the kernel's own before one kernel call.
void api_cast_local(const sec_info_t *sec, const tensor_spec_t *in_specs,
                    const tensor_spec_t *out_specs, const cast_local_param_t *param) {
    cast_local_param_t p;
    memcpy(&p, param, sizeof(p));
    const dim4 s = qk::local::local_slice_dim4(&in_specs[0], sec);
    const data_type_t src = tpu_type_convert((qk_data_type_t)p.src_dtype);
    const data_type_t dst = tpu_type_convert((qk_data_type_t)p.dst_dtype);
    const round_mode_t rm = tpu_round_mode_convert((qk_round_mode_t)p.round_mode);
    // One shape serves both sides, so the output has the extents of the input slice.
    nodechip_cast_local(qk::local::local_addr_of(&in_specs[0]),
                        qk::local::local_addr_of(&out_specs[0]), &s, src, dst, rm);
}
