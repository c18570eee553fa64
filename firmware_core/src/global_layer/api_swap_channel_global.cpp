// Entry adaptor of the dynamic channel-swap layer.
#include <string.h>

#include "global_layer_util.h"
#include "nodechip_shuffle_channel.h"

// Hands a channel reorder to nodechip_swap_channel, with the address, extents and type from the
// input spec and a three-entry order from the record. The rank argument is the record's shape_dim,
// not the rank of the spec.
static constexpr const char *QK_SRC_PATH =
    "firmware_core/src/global_layer/api_swap_channel_global";

void api_swap_channel_global(const tensor_spec_t *input_spec, const tensor_spec_t *output_spec,
                             const swap_channel_param_t *param) {
    const qk::gl::tensor_view in =
        qk::gl::read_tensor_spec(input_spec, QK_SRC_PATH, "api_swap_channel_global", __LINE__);
    swap_channel_param_t p;
    memcpy(&p, param, sizeof(p));
    int order[3];
    memcpy(order, p.order, sizeof(order));
    nodechip_swap_channel(in.addr, output_spec->addr, in.shape, order, p.shape_dim, in.dtype);
}
