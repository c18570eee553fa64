// Entry adaptor of the dynamic scale layer: the four-dimensional view, then
// the float layer or the int8 batchnorm-scale by the input's type.
#include <string.h>

#include "float_trunc_util.h"
#include "global_layer_util.h"
#include "nodechip_bnscale_fix8b.h"
#include "nodechip_scale.h"

static constexpr const char *QK_SRC_PATH = "firmware_core/src/global_layer/api_scale_global";

void api_scale_global(const tensor_spec_t *in, const tensor_spec_t *out,
                      const scale_global_spec_t *param) {
    constexpr const char *kFunc = "api_scale_global";
    const qk::gl::tensor_view x = qk::gl::read_tensor_spec(&in[0], QK_SRC_PATH, kFunc, 88);
    scale_global_spec_t p;
    memcpy(&p, param, sizeof(p));
    // n, c, then h and w: up to four axes as they are (a zero last axis
    // counts 1), five to eight with the middle axes joined into h.
    const int d = x.dims;
    const int n = d > 0 ? x.shape[0] : 1, c = d > 1 ? x.shape[1] : 1;
    int h, w;
    if (d <= 4) {
        h = d > 2 ? x.shape[2] : 1;
        w = d > 3 && x.shape[3] != 0 ? x.shape[3] : 1;
    } else {
        h = qk::gl::checked_extent(qk::gl::extent_product(x.shape, 2, d - 1), QK_SRC_PATH, kFunc,
                                   88, "h <= (2147483647)");
        w = x.shape[d - 1];
    }
    const int has_bias = p.has_bias != 0;
    switch (x.dtype) {
    case DT_FP32:
    case DT_FP16:
    case DT_BFP16:
        nodechip_scale_forward(x.addr, in[1].addr, has_bias && !p.is_packed ? in[2].addr : 0,
                               out[0].addr, n, c, h, w, p.axis, p.axis_num, has_bias, p.if_relu,
                               p.is_packed, x.dtype, p.relu_upper_limit);
        return;
    case DT_INT8:
    case DT_UINT8:
        nodechip_bnscale_fix8b_forward_with_split_c(
            x.addr, in[1].addr, has_bias ? in[2].addr : 0, in[2 + has_bias].addr, out[0].addr, n,
            c, h, w, x.dtype != DT_UINT8, p.scale_sign, p.bias_sign, p.if_relu,
            qk::trunc_to_s32(p.relu_upper_limit), p.is_packed,
            tpu_round_mode_convert((qk_round_mode_t)p.round_mode), p.version);
        return;
    default:
        QK_ASSERT_AT(false, kFunc, 88, "false", "need to do!\n\n");
    }
}
