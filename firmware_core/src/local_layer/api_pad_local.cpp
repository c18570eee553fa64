// Local entry of pad.
#include <string.h>

#include "api_local_common.h"
#include "api_local_move.h"
#include "nodechip_move_local.h"
#include "tpu_utils.h"

// Pads one slice with the record's constant, in the mode given by its type field. The kernel
// receives the input's extents and the pads, but no output shape.
void api_pad_local(const sec_info_t *sec, const tensor_spec_t *in_specs,
                   const tensor_spec_t *out_specs, const pad_local_param_t *param) {
    pad_local_param_t p;
    memcpy(&p, param, sizeof(p));
    const dim4 s = qk::local::local_slice_dim4(&in_specs[0], sec);
    // The pad table is passed as a pointer into the local copy, which lives only until this
    // function returns.
    nodechip_pad_local(qk::local::local_addr_of(&in_specs[0]),
                       qk::local::local_addr_of(&out_specs[0]), s.n, s.c, s.h, s.w, p.constant,
                       &p.pad[0][0], p.type, tpu_type_convert((qk_data_type_t)in_specs[0].dtype));
}
