// Local entry of instance normalisation: group normalisation with one group
// per channel of the slice.
#include <string.h>

#include "api_local_common.h"
#include "api_local_norm.h"
#include "nodechip_norm.h"
#include "tpu_utils.h"

// Normalises each channel of a slice on its own by calling the group kernel with as many groups as
// channels. The size query below derives shape, group count, affine bits, type and eps in the same
// way, so it must get the same slice and record as the run it sizes the buffer for.
void api_instance_norm_local(const sec_info_t *sec, const tensor_spec_t *in_specs,
                             const tensor_spec_t *out_specs,
                             const instance_norm_local_param_t *param) {
    instance_norm_local_param_t p;
    memcpy(&p, param, sizeof(p));
    const qk::local::slice5 s = qk::local::local_slice_shape(&in_specs[0], sec);
    const qk::local::shape5_array shape = qk::local::to_array(s);
    // Bit 0 of affine takes the weight and bit 1 the bias, from input 1 onwards without gaps: with
    // affine 2 the bias is input 1, with affine 3 it is input 2.
    const qk::local::affine_operands a = qk::local::affine_operands_of(in_specs, p.affine);
    nodechip_group_norm_local(qk::local::local_addr_of(&in_specs[0]),
                              qk::local::local_addr_of(&out_specs[0]), a.weight, a.bias,
                              p.buffer_addr, shape.v, p.eps, s.c, (int)p.affine,
                              tpu_type_convert((qk_data_type_t)in_specs[0].dtype));
}

int api_instance_norm_local_bfsz(const sec_info_t *sec, const tensor_spec_t *in_specs,
                                 const tensor_spec_t *, const instance_norm_local_param_t *param) {
    instance_norm_local_param_t p;
    memcpy(&p, param, sizeof(p));
    const qk::local::slice5 s = qk::local::local_slice_shape(&in_specs[0], sec);
    const qk::local::shape5_array shape = qk::local::to_array(s);
    // The channel count goes in as the group count here too; changing it in one function alone
    // would size the buffer for another call.
    return nodechip_group_norm_local_buffer_size(
        shape.v, s.c, (int)p.affine, tpu_type_convert((qk_data_type_t)in_specs[0].dtype), p.eps);
}
