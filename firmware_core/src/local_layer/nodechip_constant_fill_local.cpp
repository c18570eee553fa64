// Constant fill of a local tile of up to any number of dimensions, folded to
// four (the dimensions past the third multiplied into w).
#include "local_binary_util.h"
#include "local_move_util.h"
#include "nodechip_move_local.h"
#include "tpu_bdc_eltwise.h"

void nodechip_constant_fill_local(local_addr_t output_addr, const int *shape, int dims,
                                  scalar_t value, data_type_t dtype) {
    int64_t w = 1;
    for (int i = 3; i < dims; i++) w = qk_local::clamp_int(w * shape[i]);
    const dim4 s = {dims > 0 ? shape[0] : 1, dims > 1 ? shape[1] : 1, dims > 2 ? shape[2] : 1,
                    (int)w};
    if (qk_local::has_empty_extent(s)) return;
    tpu_bdc_set_C(output_addr, value, &s, nullptr, dtype);
}
