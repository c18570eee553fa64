// Entry adaptor of the dynamic pad layer.
#include <string.h>

#include "global_layer_util.h"
#include "nodechip_pad.h"

// Reduces the input extents to n, c, h, w and passes them with the pad settings to nodechip_pad.
// The spec is read first, since its extents feed the fold; the output spec gives only an address.
static constexpr const char *QK_SRC_PATH = "firmware_core/src/global_layer/api_pad_global";

void api_pad_global(const tensor_spec_t *input_spec, const tensor_spec_t *output_spec,
                    const pad_param_t *param) {
    const char *fn = "api_pad_global";
    const qk::gl::tensor_view in = qk::gl::read_tensor_spec(input_spec, QK_SRC_PATH, fn, __LINE__);
    pad_param_t p;
    memcpy(&p, param, sizeof(p));
    dim4 s;
    qk::gl::fold_shape_5(in.shape, in.dims, &s, QK_SRC_PATH, fn, __LINE__,
                         "inner_num_ <= (2147483647)");
    int pad[4][2];
    // Four pairs, to go with the four folded extents.
    memcpy(pad, p.pad, sizeof(pad));
    nodechip_pad(in.addr, output_spec->addr, s.n, s.c, s.h, s.w, p.value, pad, p.type, in.dtype);
}
