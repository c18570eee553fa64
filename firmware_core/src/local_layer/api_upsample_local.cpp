// Local entry of nearest upsampling.
#include <string.h>

#include "api_local_common.h"
#include "api_local_elementwise.h"
#include "nodechip_move_local.h"
#include "tpu_utils.h"

// The shape passed on is the input slice's. The output extents are not read from out_specs, so the
// kernel has only p.size to derive them from.
void api_upsample_local(const sec_info_t *sec, const tensor_spec_t *in_specs,
                        const tensor_spec_t *out_specs, const upsample_spec_t *param) {
    upsample_spec_t p;
    memcpy(&p, param, sizeof(p));
    const dim4 s = qk::local::local_slice_dim4(&in_specs[0], sec);
    nodechip_upsample_local(qk::local::local_addr_of(&in_specs[0]),
                            qk::local::local_addr_of(&out_specs[0]), &s, p.size, p.if_relu,
                            tpu_type_convert((qk_data_type_t)in_specs[0].dtype));
}
