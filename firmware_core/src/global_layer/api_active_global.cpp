// Entry adaptor of the dynamic activation layer.
#include <string.h>

#include "global_layer_util.h"
#include "nodechip_active_global.h"

static constexpr const char *QK_SRC_PATH = "firmware_core/src/global_layer/api_active_global";

// The address, shape, rank and type of the input come from its spec through read_tensor_spec. Of
// output_spec only the address is read, so the layer gets no output shape or type from here.
void api_active_global(const tensor_spec_t *input_spec, const tensor_spec_t *output_spec,
                       const active_common_spec_t *param) {
    const qk::gl::tensor_view in =
        qk::gl::read_tensor_spec(input_spec, QK_SRC_PATH, "api_active_global", __LINE__);
    active_common_spec_t p;
    memcpy(&p, param, sizeof(p));
    // Always copies 32 bytes, so p.coef must span eight floats.
    float coef[8];
    memcpy(coef, p.coef, sizeof(coef));
    nodechip_active(in.addr, output_spec->addr, in.shape, in.dims, in.dtype, p.active_type, coef);
}
