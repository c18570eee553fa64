// Local entry of constant fill (no controller calls it): the slice shape of
// input 0 filled at output 0.
#include <string.h>

#include "api_local_common.h"
#include "api_local_elementwise.h"
#include "nodechip_move_local.h"
#include "tpu_utils.h"

void api_constant_fill_local(const sec_info_t *sec, const tensor_spec_t *in_specs,
                             const tensor_spec_t *out_specs,
                             const constant_fill_local_param_t *param) {
    constant_fill_local_param_t p;
    memcpy(&p, param, sizeof(p));
    const dim4 s = qk::local::local_slice_dim4(&in_specs[0], sec);
    const int shape[4] = {s.n, s.c, s.h, s.w};
    scalar_t value;
    value.u32 = p.value;
    nodechip_constant_fill_local(qk::local::local_addr_of(&out_specs[0]), shape, 4, value,
                                 tpu_type_convert((qk_data_type_t)p.dtype));
}
