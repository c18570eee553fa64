// Entry adaptor of the dynamic reverse layer.
#include <string.h>

#include "global_layer_util.h"
#include "nodechip_reverse.h"

// Forwards a reverse request to nodechip_reverse with the input spec's address, shape and dtype;
// of the output spec only the address is read, so its shape and dtype are never compared with the
// input's.
static constexpr const char *QK_SRC_PATH =
    "firmware_core/src/global_layer/qet9k/api_reverse_global";

void api_reverse_global(const tensor_spec_t *input_spec, const tensor_spec_t *output_spec,
                        const reverse_global_param_t *param) {
    const qk::gl::tensor_view in =
        qk::gl::read_tensor_spec(input_spec, QK_SRC_PATH, "api_reverse_global", __LINE__);
    // The fields are read from a local byte copy, so dims and axis are not accessed through param,
    // whose record may lie unaligned.
    reverse_global_param_t p;
    memcpy(&p, param, sizeof(p));
    nodechip_reverse(in.addr, output_spec->addr, in.shape, p.dims, p.axis, in.dtype);
}
