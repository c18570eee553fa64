// Local entry of layer normalisation and its buffer size. The record's axis
// counts in the 4-d view; the kernel's counts in the 5-d shape.
#include <string.h>

#include "api_local_common.h"
#include "api_local_norm.h"
#include "nodechip_norm.h"
#include "tpu_utils.h"

namespace {

// The 5-d shape inserts d before h: axes above 1 move up by one, except in
// a 3-D group with an input of more than 4 dims, whose axes already count d.
int axis5_of(int axis, const tensor_spec_t *in, const sec_info_t *sec) {
    const bool three_d = sec->group_type == 1 && in->dims > 4;
    // Wrapped to 32 bits: a record's axis of INT32_MAX becomes INT32_MIN,
    // which the kernel refuses under the switch like any axis past the shape.
    return axis > 1 && !three_d ? (int)(uint32_t)((int64_t)axis + 1) : axis;
}

}  // namespace

void api_layer_norm_local(const sec_info_t *sec, const tensor_spec_t *in_specs,
                          const tensor_spec_t *out_specs, const layer_norm_local_spec_t *param) {
    layer_norm_local_spec_t p;
    memcpy(&p, param, sizeof(p));
    const qk::local::shape5_array shape =
        qk::local::to_array(qk::local::local_slice_shape(&in_specs[0], sec));
    const qk::local::affine_operands a = qk::local::affine_operands_of(in_specs, p.affine);
    // The mean is output 1 when asked for; the rstd follows it.
    int next = 1;
    const local_addr_t mean =
        p.need_mean ? qk::local::local_addr_of(&out_specs[next++]) : LOCAL_ADDR_ABSENT;
    const local_addr_t rstd =
        p.need_rstd ? qk::local::local_addr_of(&out_specs[next]) : LOCAL_ADDR_ABSENT;
    nodechip_layer_norm_local(qk::local::local_addr_of(&in_specs[0]),
                              qk::local::local_addr_of(&out_specs[0]), a.weight, a.bias, mean,
                              rstd, p.eps, p.buffer_addr, shape.v,
                              axis5_of(p.axis, &in_specs[0], sec), (int)p.affine,
                              (uint8_t)p.need_mean, (uint8_t)p.need_rstd,
                              tpu_type_convert((qk_data_type_t)in_specs[0].dtype));
}

// The same shifted axis as the adaptor, so the size is that of the call the
// kernel really receives.
int api_layer_norm_local_bfsz(const sec_info_t *sec, const tensor_spec_t *in_specs,
                              const tensor_spec_t *, const layer_norm_local_spec_t *param) {
    layer_norm_local_spec_t p;
    memcpy(&p, param, sizeof(p));
    const qk::local::shape5_array shape =
        qk::local::to_array(qk::local::local_slice_shape(&in_specs[0], sec));
    return nodechip_layer_norm_local_buffer_size(
        shape.v, axis5_of(p.axis, &in_specs[0], sec), (int)p.affine, (uint8_t)p.need_mean,
        (uint8_t)p.need_rstd, tpu_type_convert((qk_data_type_t)in_specs[0].dtype), p.eps);
}
