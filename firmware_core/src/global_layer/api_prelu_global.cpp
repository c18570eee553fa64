// Entry adaptor of the dynamic PReLU layer.
#include <string.h>

#include "float_trunc_util.h"
#include "global_layer_util.h"
#include "nodechip_prelu.h"
#include "nodechip_prelu_fix8b.h"

// Folds the input to n, c, h, w, settles where the slope comes from, and runs the float or the
// integer PReLU by the input type. The slope address is chosen before the type test because both
// bodies take it. A shared slope travels as slope_val, with an all-ones address in place of a
// tensor.
static constexpr const char *QK_SRC_PATH = "firmware_core/src/global_layer/api_prelu_global";

void api_prelu_global(const tensor_spec_t *inputs, const tensor_spec_t *outputs,
                      const prelu_spec_t *param) {
    const qk::gl::tensor_view in =
        qk::gl::read_tensor_spec(&inputs[0], QK_SRC_PATH, "api_prelu_global", __LINE__);
    prelu_spec_t p;
    memcpy(&p, param, sizeof(p));
    dim4 s;
    qk::gl::fold_shape_5(in.shape, in.dims, &s, QK_SRC_PATH, "api_prelu_global", __LINE__,
                         "w <= (2147483647)");
    // A shared slope reads no slope spec.
    const global_addr_t slope = p.channel_shared ? ~(global_addr_t)0 : inputs[1].addr;
    if (tpu_is_data_type_fp(in.dtype)) {
        nodechip_prelu(in.addr, outputs[0].addr, slope, s.n, s.c, s.h, s.w,
                       (int)p.channel_shared, in.dtype, p.slope_val, p.relu_upper_limit);
        return;
    }
    const round_mode_t rm = tpu_round_mode_convert((qk_round_mode_t)p.round_mode);
    // The integer body takes slope and limit as 32-bit integers, with rshift_bit and a rounding
    // mode that the float body does not get.
    nodechip_prelu_fix8b(in.addr, outputs[0].addr, slope, s.n, s.c, s.h, s.w,
                         (int)p.channel_shared, qk::trunc_to_s32(p.slope_val), p.rshift_bit,
                         qk::trunc_to_s32(p.relu_upper_limit), in.dtype, rm);
}
