// Local entry of the scale layer: per-channel scale (input 1) with an
// optional bias and, for 8-bit data, a per-channel shift. The bias and the
// shift may be packed behind the scale in input 1.
#include <string.h>

#include "api_local_common.h"
#include "api_local_norm.h"
#include "base_def.h"
#include "float_trunc_util.h"
#include "nodechip_norm.h"
#include "qk_fatal.h"
#include "qk_kit.h"
#include "tpu_utils.h"

static constexpr const char *QK_SRC_PATH = "firmware_core/src/local_layer/api_scale_local";

namespace {

// A type of no size (the 4-bit codes without the assertion switch) leaves
// x as it is rather than dividing by zero.
using qk::align_up_u32;

// Signed 8-, 16-, 32- and 4-bit type codes.
int is_signed_code(int32_t code) {
    return code == QK_DTYPE_INT8 || code == QK_DTYPE_INT16 || code == QK_DTYPE_INT32 ||
           code == QK_DTYPE_INT4;
}

}  // namespace

void api_scale_local(const sec_info_t *sec, const tensor_spec_t *in_specs,
                     const tensor_spec_t *out_specs, const scale_local_spec_t *param) {
    scale_local_spec_t p;
    memcpy(&p, param, sizeof(p));
    const int32_t code = in_specs[0].dtype;
    const dim4 s = qk::local::local_slice_dim4(&in_specs[0], sec);
    // One lane's share of the scale vector, aligned for the bias behind it.
    const uint32_t per_lane = ((uint32_t)in_specs[0].shape[1] + (uint32_t)NPU_NUM - 1) / (uint32_t)NPU_NUM;
    const uint32_t bias_size = (uint32_t)tpu_data_type_size(tpu_type_convert((qk_data_type_t)p.bias_dtype));
    const uint32_t scale_size =
        (uint32_t)tpu_data_type_size(tpu_type_convert((qk_data_type_t)in_specs[1].dtype));
    const uint32_t offset = align_up_u32(per_lane * scale_size, bias_size);
    // Refused only after the offset: its type conversions come first.
    if (!qk::local::is_float_code(code) && !qk::local::is_int8_class_code(code)) {
        // The info text carries its own line end, so an empty line follows.
        qk::fatal_assert(QK_SRC_PATH, "api_scale_local", 70, "false", "need to do!\n\n");
    }
    const local_addr_t in = qk::local::local_addr_of(&in_specs[0]);
    const local_addr_t scale = qk::local::local_addr_of(&in_specs[1]);
    const local_addr_t out = qk::local::local_addr_of(&out_specs[0]);
    const data_type_t dtype = tpu_type_convert((qk_data_type_t)code);
    if (qk::local::is_float_code(code)) {
        const local_addr_t bias =
            p.input_num < 3 ? scale + offset : qk::local::local_addr_of(&in_specs[2]);
        const int has_bias = p.is_packed != 0 || p.input_num > 2;
        const dim4 scale_shape = {p.scale_shape[0], p.scale_shape[1], p.scale_shape[2],
                                  p.scale_shape[3]};
        nodechip_scale_local_forward(in, scale, bias, out, &s, &scale_shape, p.relu_upper_limit,
                                     has_bias, (int)p.if_relu, (int)p.scale_is_coeff,
                                     (int)p.bias_is_coeff, dtype);
        return;
    }
    const local_addr_t bias =
        p.input_num < 4 ? scale + offset : qk::local::local_addr_of(&in_specs[2]);
    local_addr_t shift;
    if (p.is_packed)
        shift = bias + per_lane * bias_size;
    else
        shift = qk::local::local_addr_of(&in_specs[p.input_num > 3 ? 3 : 2]);
    nodechip_bnscale_fix8b_local_forward(
        in, p.buffer_addr, scale, bias, shift, out, &s, is_signed_code(code),
        is_signed_code(in_specs[1].dtype), is_signed_code(p.bias_dtype), (int)p.if_relu,
        qk::trunc_to_s32(p.relu_upper_limit), 1, 1, (int)p.shift_is_coeff,
        tpu_round_mode_convert((qk_round_mode_t)p.round_mode), p.version);
}
