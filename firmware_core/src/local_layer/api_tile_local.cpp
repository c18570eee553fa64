// Local entry of tile.
#include <string.h>

#include "api_local_common.h"
#include "api_local_move.h"
#include "nodechip_move_local.h"
#include "tpu_utils.h"

// The extents are those of the input slice before tiling. The repeat counts in tile_coeff go on
// with the input's rank, and the output record gives only its address.
void api_tile_local(const sec_info_t *sec, const tensor_spec_t *in_specs,
                    const tensor_spec_t *out_specs, const tile_local_param_t *param) {
    tile_local_param_t p;
    memcpy(&p, param, sizeof(p));
    const qk::local::shape4_array shape =
        qk::local::to_array(qk::local::local_slice_dim4(&in_specs[0], sec));
    nodechip_tile_local(qk::local::local_addr_of(&in_specs[0]),
                        qk::local::local_addr_of(&out_specs[0]), shape.v, p.tile_coeff,
                        in_specs[0].dims, (int)p.type,
                        tpu_type_convert((qk_data_type_t)in_specs[0].dtype));
}
