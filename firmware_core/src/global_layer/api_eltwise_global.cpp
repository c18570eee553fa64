// Entry adaptor of the dynamic eltwise layer.
#include <string.h>

#include "global_layer_util.h"
#include "nodechip_eltwise.h"
#include "nodechip_eltwise_fix8b.h"
#include "qk_fatal.h"
#include "tpu_cast.h"
#include "tpu_utils.h"

static constexpr const char *QK_SRC_PATH = "firmware_core/src/global_layer/api_eltwise_global";

namespace {

bool is_nan_bits(uint32_t x) { return (x & 0x7f800000u) == 0x7f800000u && (x & 0x7fffffu); }

// FP32 bits to FP16 bits, to nearest even, denormals kept; a NaN is 0x7fff.
uint32_t coeff_fp16(uint32_t x) {
    if (is_nan_bits(x)) return 0x7fff;
    return fp32_to_fp16_all(x, RM_HALF_TO_EVEN);
}

// FP32 bits to BF16 bits, to nearest even; a zero or denormal is a zero of
// the same sign, an infinity keeps its upper half, a NaN is 0x7fff.
uint32_t coeff_bf16(uint32_t x) {
    if (is_nan_bits(x)) return 0x7fff;
    if ((x & 0x7f800000u) == 0) return (x >> 16) & 0x8000u;
    if ((x & 0x7f800000u) == 0x7f800000u) return x >> 16;
    return (uint32_t)(((uint64_t)x + 0x7fffu + ((x >> 16) & 1u)) >> 16) & 0xffffu;
}

bool signed_code(int32_t t) {
    return t == QK_DTYPE_INT8 || t == QK_DTYPE_INT16 || t == QK_DTYPE_INT32 || t == QK_DTYPE_INT4;
}

}  // namespace

void api_eltwise_global(const tensor_spec_t *inputs, const tensor_spec_t *outputs,
                        const eltwise_global_spec_t *param) {
    eltwise_global_spec_t p;
    memcpy(&p, param, sizeof(p));
    const qk::gl::tensor_view x0 =
        qk::gl::read_tensor_spec(&inputs[0], QK_SRC_PATH, "api_eltwise_global", __LINE__);
    dim4 s;
    qk::gl::fold_shape_5(x0.shape, x0.dims, &s, QK_SRC_PATH, "api_eltwise_global", __LINE__,
                         "rest <= 2147483647");
    const int32_t type = inputs[0].dtype;
    if (type == QK_DTYPE_FP32 || type == QK_DTYPE_FP16 || type == QK_DTYPE_BFP16) {
        // The count comes from the compiled stream and sizes arrays of 8.
        if (p.input_num <= 0 || p.input_num > 8)
            qk::fatal_assert(QK_SRC_PATH, "api_eltwise_global", __LINE__,
                             "count > 0 && count <= 8", "none.");
        global_addr_t addrs[8];
        uint32_t coeffs[8], masks[8];
        for (int i = 0; i < p.input_num; i++) {
            addrs[i] = inputs[i].addr;
            uint32_t bits;
            memcpy(&bits, &p.coeff[i], 4);
            coeffs[i] = type == QK_DTYPE_FP16    ? coeff_fp16(bits)
                        : type == QK_DTYPE_BFP16 ? coeff_bf16(bits)
                                                 : bits;
            masks[i] = p.mask_value[i];
        }
        nodechip_eltwise(addrs, outputs[0].addr, p.mask_global_addr, p.input_num, s.n, s.c, s.h,
                         s.w, p.op, coeffs, p.need_mask, masks, p.if_relu, x0.dtype);
        return;
    }
    if (type == QK_DTYPE_INT8 || type == QK_DTYPE_UINT8) {
        const round_mode_t rm = tpu_round_mode_convert((qk_round_mode_t)p.round_mode);
        int32_t scale_A, scale_B;
        memcpy(&scale_A, &p.coeff[0], 4);
        memcpy(&scale_B, &p.coeff[1], 4);
        nodechip_eltwise_fix8b(inputs[0].addr, inputs[1].addr, outputs[0].addr, s.n, s.c, s.h,
                               s.w, p.op, scale_A, scale_B, signed_code(inputs[0].dtype),
                               signed_code(inputs[1].dtype), p.rshift_A, p.rshift_B, p.if_relu,
                               rm);
        return;
    }
    // The info text ends with a line end of its own, so an empty line follows.
    qk::fatal_assert(QK_SRC_PATH, "api_eltwise_global", __LINE__, "false", "need to do!\n\n");
}
