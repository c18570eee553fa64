// Entry adaptor of the dynamic strided-slice layer.
#include <string.h>

#include "global_layer_util.h"
#include "nodechip_strideslice.h"

// Passes a strided slice to nodechip_stride_slice with the input's own extents and rank. Begin,
// end and stride values go through as they came, together with both masks, so negative indices and
// mask bits are not resolved at this level.
static constexpr const char *QK_SRC_PATH = "firmware_core/src/global_layer/api_strideslice_global";

void api_strideslice_global(const tensor_spec_t *input_spec, const tensor_spec_t *output_spec,
                            const strideslice_global_spec_t *param) {
    const qk::gl::tensor_view in =
        qk::gl::read_tensor_spec(input_spec, QK_SRC_PATH, "api_strideslice_global", __LINE__);
    strideslice_global_spec_t p;
    memcpy(&p, param, sizeof(p));
    int begin[8], end[8], strides[8];
    // Eight entries are copied whatever the rank is.
    memcpy(begin, p.begin_index, sizeof(begin));
    memcpy(end, p.end_index, sizeof(end));
    memcpy(strides, p.strides, sizeof(strides));
    nodechip_stride_slice(in.addr, output_spec->addr, in.shape, in.dims, p.begin_mask,
                          p.end_mask, begin, end, strides, in.dtype);
}
