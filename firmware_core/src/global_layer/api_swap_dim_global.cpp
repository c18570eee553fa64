// Entry adaptor of the dynamic swap-dim (roll) layer.
#include <string.h>

#include "global_layer_util.h"
#include "nodechip_shuffle_channel.h"

// Forwards a roll to nodechip_swap_dim on the unfolded extents, so the axis numbers keep their
// meaning. Axes and offsets are parallel arrays, where entry k of one belongs to entry k of the
// other.
static constexpr const char *QK_SRC_PATH = "firmware_core/src/global_layer/api_swap_dim_global";

void api_swap_dim_global(const tensor_spec_t *input_spec, const tensor_spec_t *output_spec,
                         const swap_dim_spec_t *param) {
    const qk::gl::tensor_view in =
        qk::gl::read_tensor_spec(input_spec, QK_SRC_PATH, "api_swap_dim_global", __LINE__);
    swap_dim_spec_t p;
    memcpy(&p, param, sizeof(p));
    int axes[8], offsets[8];
    // All eight entries are copied; axis_num goes along unchecked.
    memcpy(axes, p.axis, sizeof(axes));
    memcpy(offsets, p.offset, sizeof(offsets));
    nodechip_swap_dim(in.addr, output_spec->addr, in.shape, in.dims, p.axis_num, axes, offsets,
                      in.dtype);
}
