// Entry adaptor of the dynamic concat layer.
#include <stdlib.h>
#include <string.h>

#include "global_layer_util.h"
#include "nodechip_concat.h"

// Joins several tensors along one axis by gathering their addresses and extents into flat arrays
// for nodechip_concat_nd. Rank and element type are taken from the first input alone.
static constexpr const char *QK_SRC_PATH = "firmware_core/src/global_layer/api_concat_global";

void api_concat_global(const tensor_spec_t *input_spec, const tensor_spec_t *output_spec,
                       const concat_global_param_t *param) {
    concat_global_param_t p;
    memcpy(&p, param, sizeof(p));
    const qk::gl::tensor_view first =
        qk::gl::read_tensor_spec(input_spec, QK_SRC_PATH, "api_concat_global", __LINE__);
    // A negative count becomes zero here, and the extra slot in the allocations below keeps their
    // sizes above zero.
    const int num = p.input_num > 0 ? p.input_num : 0;
    // Heap arrays for the call: addresses and 8 extents per input.
    global_addr_t *addrs = (global_addr_t *)malloc(sizeof(global_addr_t) * (size_t)(num + 1));
    int *shapes = (int *)calloc((size_t)(num + 1) * 8, sizeof(int));
    for (int i = 0; i < num; i++) {
        addrs[i] = input_spec[i].addr;
        // Row i starts at 8 * i, so axis 1 of input 2 lands in shapes[17]; axes past the rank keep
        // the zero from calloc.
        for (int d = 0; d < first.dims; d++) shapes[8 * i + d] = input_spec[i].shape[d];
    }
    nodechip_concat_nd(addrs, output_spec->addr, shapes, p.is_st_concat_way, first.dims,
                       p.input_num, p.concat_axis, first.dtype);
    free(shapes);
    free(addrs);
}
