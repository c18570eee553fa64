// Local entry of the strided slice and its buffer size; the per-dimension
// arrays go to the kernel straight from the record.
#include <string.h>

#include "api_local_common.h"
#include "api_local_move.h"
#include "nodechip_move_local.h"
#include "tpu_utils.h"

// Masks, begin and end indices and strides go on unresolved, together with the input's own rank,
// so nothing is normalised or range-checked here. The output record supplies only its address.
void api_strideslice_local(const sec_info_t *sec, const tensor_spec_t *in_specs,
                           const tensor_spec_t *out_specs,
                           const strideslice_local_param_t *param) {
    strideslice_local_param_t p;
    memcpy(&p, param, sizeof(p));
    // The kernel takes its extents as an int array, hence the conversion from dim4; the named
    // local keeps that array alive during the call.
    const qk::local::shape4_array shape =
        qk::local::to_array(qk::local::local_slice_dim4(&in_specs[0], sec));
    nodechip_stride_slice_local(qk::local::local_addr_of(&in_specs[0]),
                                qk::local::local_addr_of(&out_specs[0]), p.buffer_addr, shape.v,
                                in_specs[0].dims, p.begin_mask, p.end_mask, p.begin_index,
                                p.end_index, p.strides,
                                tpu_type_convert((qk_data_type_t)in_specs[0].dtype));
}

// Sizes the work area that api_strideslice_local passes as buffer_addr. Both build the shape and
// the slice arguments in the same way, so a change to one must be made in the other.
int api_strideslice_local_bfsz(const sec_info_t *sec, const tensor_spec_t *in_specs,
                               const tensor_spec_t *, const strideslice_local_param_t *param) {
    strideslice_local_param_t p;
    memcpy(&p, param, sizeof(p));
    const qk::local::shape4_array shape =
        qk::local::to_array(qk::local::local_slice_dim4(&in_specs[0], sec));
    return nodechip_stride_slice_local_buffer_size(
        shape.v, in_specs[0].dims, p.begin_mask, p.end_mask, p.begin_index, p.end_index,
        p.strides, tpu_type_convert((qk_data_type_t)in_specs[0].dtype));
}
