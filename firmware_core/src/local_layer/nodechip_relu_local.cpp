/*
 * Clamps a tile below at zero and, given a positive limit, above at it, working in place in the
 * output.
 */
#include "local_binary_util.h"
#include "nodechip_elementwise.h"
#include "tpu_bdc_act.h"
#include "tpu_bdc_eltwise.h"

void nodechip_relu_local(local_addr_t input_addr, local_addr_t output_addr, int n, int c, int h,
                         int w, float upper_limit, data_type_t dtype) {
    const dim4 shape = {n, c, h, w};
    if (qk_local::has_empty_extent(shape)) return;
    tpu_bdc_relu(output_addr, input_addr, &shape, nullptr, nullptr, dtype);
    // Zero or a negative limit means no upper bound.
    if (upper_limit > 0.0f)
        tpu_bdc_min_C(output_addr, output_addr, qk_local::fp32_const(upper_limit, dtype), &shape,
                      nullptr, nullptr, dtype);
}
