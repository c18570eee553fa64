// Entry adaptors of the dynamic tile layers.
#include <string.h>

#include "global_layer_util.h"
#include "nodechip_tile.h"

// Offers two ways to repeat a tensor, both on the unfolded input extents. The general entry passes
// an array of eight coefficients and a buffer address from the record; the one-axis entry passes a
// single axis and count, and no buffer. The two do not call each other or share state.
static constexpr const char *QK_SRC_PATH = "firmware_core/src/global_layer/api_tile_global";

void api_tile_global(const tensor_spec_t *input_spec, const tensor_spec_t *output_spec,
                     const tile_global_param_t *param) {
    const qk::gl::tensor_view in =
        qk::gl::read_tensor_spec(input_spec, QK_SRC_PATH, "api_tile_global", __LINE__);
    tile_global_param_t p;
    memcpy(&p, param, sizeof(p));
    int coeff[8];
    memcpy(coeff, p.tile_coeff, sizeof(coeff));
    nodechip_tile(in.addr, p.buffer_global_addr, output_spec->addr, in.shape, coeff,
                  in.dims, p.type, in.dtype);
}

void api_tile_1d_global(const tensor_spec_t *input_spec, const tensor_spec_t *output_spec,
                        const tile_1d_global_param_t *param) {
    const qk::gl::tensor_view in =
        qk::gl::read_tensor_spec(input_spec, QK_SRC_PATH, "api_tile_1d_global", __LINE__);
    tile_1d_global_param_t p;
    memcpy(&p, param, sizeof(p));
    // tile_axis goes on as given, so a negative value is not resolved here.
    nodechip_tile_1d(in.addr, output_spec->addr, in.shape, in.dims, p.tile_axis, p.tile_num,
                     p.type, in.dtype);
}
