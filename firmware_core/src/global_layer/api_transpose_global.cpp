// Entry adaptor of the dynamic transpose layers.
#include <string.h>

#include "global_layer_util.h"
#include "nodechip_transpose.h"

static constexpr const char *QK_SRC_PATH = "firmware_core/src/global_layer/api_transpose_global";

void api_transpose_global(const tensor_spec_t *input_spec, const tensor_spec_t *output_spec,
                          const transpose_param_t *param) {
    const qk::gl::tensor_view in =
        qk::gl::read_tensor_spec(input_spec, QK_SRC_PATH, "api_transpose_global", __LINE__);
    transpose_param_t p;
    memcpy(&p, param, sizeof(p));
    int order[8];
    memcpy(order, p.order, sizeof(order));
    // The size field is an address in this process (see transpose_param_t).
    uint64_t *size = (uint64_t *)(uintptr_t)p.size_addr;
    nodechip_transpose(in.addr, output_spec->addr, in.shape, order, in.dims,
                       p.buffer_global_addr, size, in.dtype);
}
