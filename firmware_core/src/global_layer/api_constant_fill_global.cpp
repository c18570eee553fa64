// Entry adaptor of the dynamic constant-fill layer.
#include <string.h>

#include "global_layer_util.h"
#include "nodechip_constant_fill.h"

// Fills the output with one value. The input spec only lends its shape, its address and type being
// left unused, while the value and its type come from the parameter record.
static constexpr const char *QK_SRC_PATH =
    "firmware_core/src/global_layer/api_constant_fill_global";

void api_constant_fill_global(const tensor_spec_t *input_spec, const tensor_spec_t *output_spec,
                              const constantfill_common_spec_t *param) {
    const qk::gl::tensor_view in =
        qk::gl::read_tensor_spec(input_spec, QK_SRC_PATH, "api_constant_fill_global", __LINE__);
    constantfill_common_spec_t p;
    memcpy(&p, param, sizeof(p));
    const data_type_t dtype = tpu_type_convert((qk_data_type_t)p.dtype);
    nodechip_constant_fill(output_spec->addr, in.shape, in.dims, p.value, dtype);
}
