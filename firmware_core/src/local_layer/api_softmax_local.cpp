// Local entry of softmax along h and/or w; the axes go to the kernel as the
// record holds them.
#include <string.h>

#include "api_local_common.h"
#include "api_local_norm.h"
#include "nodechip_softmax.h"
#include "tpu_utils.h"

void api_softmax_local(const sec_info_t *sec, const tensor_spec_t *in_specs,
                       const tensor_spec_t *out_specs, const softmax_local_param_t *param) {
    softmax_local_param_t p;
    memcpy(&p, param, sizeof(p));
    const dim4 s = qk::local::local_slice_dim4(&in_specs[0], sec);
    nodechip_softmax_local(qk::local::local_addr_of(&in_specs[0]),
                           qk::local::local_addr_of(&out_specs[0]), p.buffer_addr, s.n, s.c, s.h,
                           p.scale_val, s.w, (unsigned char)p.log, p.begin_axis, p.end_axis,
                           tpu_type_convert((qk_data_type_t)in_specs[0].dtype));
}
