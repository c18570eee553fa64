/*
 * Scales the negative values of an 8-bit tile by an integer slope and a right shift, leaves the
 * others as they are, and optionally caps the result. The slope path multiplies the whole tile
 * first and then restores the positive values from the input, so the output must not overwrite the
 * input. A shared slope of zero reduces to plain ReLU, and unsigned data with any other slope is
 * only copied.
 */
#include "local_binary_util.h"
#include "local_select_util.h"
#include "nodechip_elementwise.h"
#include "qk_fatal.h"
#include "tpu_bdc_act.h"
#include "tpu_bdc_eltwise.h"
#include "tpu_bdc_int.h"

static constexpr const char *QK_SRC_PATH = "firmware_core/src/local_layer/nodechip_prelu_fix8b_local";

void nodechip_prelu_fix8b_local(local_addr_t input_addr, local_addr_t output_addr,
                                local_addr_t slope_addr, int n, int c, int h, int w,
                                int channel_shared, int shared_slope, int rshift,
                                int relu_upper_limit, round_mode_t round_mode,
                                data_type_t dtype) {
    QK_REQ_ASSERT_AT(dtype == DT_INT8 || dtype == DT_UINT8, "nodechip_prelu_fix8b_local", 19,
                     "dtype == DT_INT8 || dtype == DT_UINT8");
    const dim4 shape = {n, c, h, w};
    if (qk_local::has_empty_extent(shape)) return;
    if (channel_shared && shared_slope == 0) {
        tpu_bdc_relu(output_addr, input_addr, &shape, nullptr, nullptr, dtype);
    } else if (dtype == DT_INT8) {
        // The multiply takes a left shift, so a right shift is passed negated. With slope 3 and
        // rshift 4, an input of -32 becomes -96 / 16 = -6.
        const signed char shift = (signed char)-(int64_t)rshift;  // INT32_MIN included
        if (channel_shared)
            tpu_bdc_int_mul_C(output_addr, input_addr, qk_local::int32_const(shared_slope, DT_INT8),
                              &shape, nullptr, nullptr, DT_INT8, DT_INT8, DT_INT8, shift,
                              round_mode, true);
        else
            tpu_bdc_int_mul(output_addr, input_addr, slope_addr, &shape, nullptr, nullptr,
                            &qk_local::kPerChannelStride, DT_INT8, DT_INT8, DT_INT8, shift,
                            round_mode, true);
        // The multiply scaled positive values as well: an input of 32 now stands at 6 and has to
        // return to 32.
        qk_local::keep_positive(output_addr, input_addr, shape, DT_INT8);
    } else {
        tpu_bdc_cpy(output_addr, input_addr, &shape, nullptr, nullptr, dtype);
    }
    // A limit of zero or less means no cap. One above the type's maximum could not cut anything
    // and would not fit the constant, so it is skipped as well.
    const int type_max = dtype == DT_INT8 ? 127 : 255;
    if (relu_upper_limit > 0 && relu_upper_limit <= type_max)
        tpu_bdc_min_C(output_addr, output_addr, qk_local::int32_const(relu_upper_limit, dtype),
                      &shape, nullptr, nullptr, dtype);
}
