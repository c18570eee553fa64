// Local entry of triangularisation: the slice's first row and column place
// the diagonal in the coordinates of the whole matrix.
#include <string.h>

#include "api_local_common.h"
#include "api_local_elementwise.h"
#include "nodechip_triangularize.h"
#include "tpu_utils.h"

void api_triangularize_local(const sec_info_t *sec, const tensor_spec_t *in_specs,
                             const tensor_spec_t *out_specs,
                             const triangularize_local_spec_t *param) {
    triangularize_local_spec_t p;
    memcpy(&p, param, sizeof(p));
    const dim4 s = qk::local::local_slice_dim4(&in_specs[0], sec);
    nodechip_triangularize_local(qk::local::local_addr_of(&in_specs[0]),
                                 qk::local::local_addr_of(&out_specs[0]), p.buffer_addr, &s,
                                 p.is_upper, p.diagonal, sec->h_idx, sec->w_idx,
                                 tpu_type_convert((qk_data_type_t)in_specs[0].dtype));
}
