// Reshape of a local tile: one copy of the shape, aligned on both sides, so
// the element order is kept.
#include "local_binary_util.h"
#include "nodechip_move_local.h"
#include "tpu_bdc_eltwise.h"

void nodechip_reshape_local(local_addr_t input_addr, local_addr_t output_addr, const dim4 *shape,
                            data_type_t dtype) {
    if (qk_local::has_empty_extent(*shape)) return;
    tpu_bdc_cpy(output_addr, input_addr, shape, nullptr, nullptr, dtype);
}
