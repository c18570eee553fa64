// Local entry of interpolation: n_slice batches of the whole height and
// width.
#include <string.h>

#include "api_local_common.h"
#include "api_local_move.h"
#include "nodechip_move_local.h"
#include "tpu_utils.h"

// Resizes a slice by giving the kernel the input and output extents instead of a scale factor.
// Only the batch count comes from the slice record, so h_slice and w_slice have no effect.
void api_interp_local(const sec_info_t *sec, const tensor_spec_t *in_specs,
                      const tensor_spec_t *out_specs, const interp_local_param_t *param) {
    interp_local_param_t p;
    memcpy(&p, param, sizeof(p));
    const tensor_spec_t *in = &in_specs[0], *out = &out_specs[0];
    // n_slice is used even where shape[0] is 1, unlike in the adaptors that go through
    // local_slice_dim4.
    nodechip_interp_local(qk::local::local_addr_of(in), qk::local::local_addr_of(out),
                          sec->n_slice, in->shape[1], in->shape[2], in->shape[3], out->shape[2],
                          out->shape[3], p.pad_bag, p.pad_end, p.align_corners,
                          p.half_pixel_centers, p.platform_sp,
                          tpu_type_convert((qk_data_type_t)in->dtype));
}
