/*
 * Multiplies the negative values of a float tile by a shared or per-channel slope and then applies
 * an optional cap. A shared slope goes through a single instruction, while per-channel slopes
 * multiply the whole tile and then restore the positives from the input, which must therefore
 * still be intact.
 */
#include "local_binary_util.h"
#include "local_select_util.h"
#include "nodechip_elementwise.h"
#include "tpu_bdc_act.h"
#include "tpu_bdc_eltwise.h"

void nodechip_prelu_local(local_addr_t input_addr, local_addr_t output_addr,
                          local_addr_t slope_addr, int n, int c, int h, float shared_slope,
                          float relu_upper_limit, int w, int channel_shared, data_type_t dtype) {
    const dim4 shape = {n, c, h, w};
    if (qk_local::has_empty_extent(shape)) return;
    if (channel_shared) {
        if (shared_slope == 0.0f)
            tpu_bdc_relu(output_addr, input_addr, &shape, nullptr, nullptr, dtype);
        else
            tpu_bdc_prelu(output_addr, input_addr, qk_local::fp32_const(shared_slope, dtype),
                          &shape, dtype);
    } else {
        // The slope tensor holds one value per channel, and its stride repeats that value over the
        // batch and the plane.
        tpu_bdc_fp_mul(output_addr, input_addr, slope_addr, &shape, nullptr, nullptr,
                       &qk_local::kPerChannelStride, dtype);
        qk_local::keep_positive(output_addr, input_addr, shape, dtype);
    }
    if (relu_upper_limit > 0.0f)
        tpu_bdc_min_C(output_addr, output_addr, qk_local::fp32_const(relu_upper_limit, dtype),
                      &shape, nullptr, nullptr, dtype);
}
