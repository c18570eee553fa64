// Local entry of relu: the shape straight from the slice record, the depth
// of a 3-D group joining the batch.
#include <string.h>

#include "api_local_common.h"
#include "api_local_elementwise.h"
#include "nodechip_elementwise.h"
#include "tpu_utils.h"

void api_relu_local(const sec_info_t *sec, const tensor_spec_t *in_specs,
                    const tensor_spec_t *out_specs, const relu_spec_t *param) {
    relu_spec_t p;
    memcpy(&p, param, sizeof(p));
    const dim4 s = qk::local::sec_slice_dim4(&in_specs[0], sec, true);
    nodechip_relu_local(qk::local::local_addr_of(&in_specs[0]),
                        qk::local::local_addr_of(&out_specs[0]), s.n, s.c, s.h, s.w,
                        p.upper_limit, tpu_type_convert((qk_data_type_t)in_specs[0].dtype));
}
