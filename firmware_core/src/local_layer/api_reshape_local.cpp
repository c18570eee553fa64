// Local entry of reshape: the slice is copied to the output as it is. The
// record describes the new shape, which the controller applies; the depth
// slicing of a 3-D group is not part of the copy.
#include "api_local_common.h"
#include "api_local_elementwise.h"
#include "nodechip_move_local.h"
#include "tpu_utils.h"

void api_reshape_local(const sec_info_t *sec, const tensor_spec_t *in_specs,
                       const tensor_spec_t *out_specs, const reshape_spec_t *) {
    const dim4 s = qk::local::sec_slice_dim4(&in_specs[0], sec, false);
    nodechip_reshape_local(qk::local::local_addr_of(&in_specs[0]),
                           qk::local::local_addr_of(&out_specs[0]), &s,
                           tpu_type_convert((qk_data_type_t)in_specs[0].dtype));
}
