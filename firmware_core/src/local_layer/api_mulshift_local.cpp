// Local entry of multiply-and-shift.
#include <string.h>

#include "api_local_common.h"
#include "api_local_elementwise.h"
#include "nodechip_shift.h"
#include "tpu_utils.h"

// Multiplies a slice by one multiplier and shifts it by one rshift, both scalars of the record.
// The input's type comes from its spec, those of the multiplier and the output from the record.
void api_mulshift_local(const sec_info_t *sec, const tensor_spec_t *in_specs,
                        const tensor_spec_t *out_specs, const dyn_mulshift_local_param_t *param) {
    dyn_mulshift_local_param_t p;
    memcpy(&p, param, sizeof(p));
    // Extents of 1 in the spec stay 1, and the channel count is the spec's own, since slices do
    // not split channels.
    const dim4 s = qk::local::local_slice_dim4(&in_specs[0], sec);
    // The rounding code first: an unknown one is the first refusal.
    const round_mode_t rm = tpu_round_mode_convert((qk_round_mode_t)p.round_mode);
    const data_type_t dtype = tpu_type_convert((qk_data_type_t)in_specs[0].dtype);
    const data_type_t mul_dtype = tpu_type_convert((qk_data_type_t)p.multiplier_dtype);
    const data_type_t out_dtype = tpu_type_convert((qk_data_type_t)p.output_dtype);
    nodechip_mulshift_fix8b_local(qk::local::local_addr_of(&in_specs[0]), p.buffer_addr,
                                  qk::local::local_addr_of(&out_specs[0]), &s, p.multiplier,
                                  p.rshift, dtype, mul_dtype, out_dtype, rm);
}
