// Entry adaptor of the dynamic 3-D pooling layer: the input spec's
// extents folded to five, then the float or the integer body.
#include <stdint.h>

#include <string.h>

#include "float_trunc_util.h"
#include "global_layer_util.h"
#include "nodechip_pool3d.h"
#include "tpu_utils.h"

// Runs a 3-D pooling request from a local copy of its record. The spec supplies the input address
// and extents, which fold_five spreads over (n, c, d, h, w); the output extents, the window and
// the element types come from the record. The record's input type then picks the body: three float
// types go to nodechip_pool3d_fp, and other codes go on to nodechip_pool3d_fix8b with the
// requantisation and rounding words.
static constexpr const char *QK_SRC_PATH =
    "firmware_core/src/global_layer/api_pooling3d_global";

namespace {

// Extents s0 .. s(k-1) as (n, c, d, h, w): five or more fold the rest into
// w; four take depth 1; three (s0, s1, 1, s2, 1); fewer pad with ones.
void fold_five(const qk::gl::tensor_view &in, int *shape5) {
    const int *s = in.shape;
    const int k = in.dims;
    // Ones go in first, so the branches below write only the slots they have an extent for; rank 0
    // keeps all five at 1.
    for (int i = 0; i < 5; i++) shape5[i] = 1;
    if (k >= 5) {
        for (int i = 0; i < 4; i++) shape5[i] = s[i];
        // The product of the trailing axes can pass the int range, so it is checked before it is
        // stored: (2, 3, 4, 5, 6, 7) gives w = 6 * 7 = 42.
        shape5[4] = qk::gl::checked_extent(qk::gl::extent_product(s, 4, k), QK_SRC_PATH,
                                           "api_pooling3d_global", __LINE__,
                                           "w <= (2147483647)");
    } else if (k == 4) {
        // Slot 2 is the depth and keeps its 1, so (2, 3, 8, 9) gives (2, 3, 1, 8, 9).
        shape5[0] = s[0], shape5[1] = s[1], shape5[3] = s[2], shape5[4] = s[3];
    } else if (k == 3) {
        shape5[0] = s[0], shape5[1] = s[1], shape5[3] = s[2];
    } else if (k == 2) {
        shape5[0] = s[0], shape5[1] = s[1];
    } else if (k == 1) {
        shape5[0] = s[0];
    }
}

}  // namespace

void api_pooling3d_global(const tensor_spec_t *input_spec, const tensor_spec_t *output_spec,
                          const dyn_pooling3d_global_spec_t *param) {
    dyn_pooling3d_global_spec_t p;
    memcpy(&p, param, sizeof(p));
    const qk::gl::tensor_view in =
        qk::gl::read_tensor_spec(input_spec, QK_SRC_PATH, __func__, __LINE__);
    int shape5[5];
    fold_five(in, shape5);
    int kernel[3], stride[3], dilation[3], pads[6];
    memcpy(kernel, p.kernel, sizeof(kernel));
    memcpy(stride, p.stride, sizeof(stride));
    memcpy(dilation, p.dilation, sizeof(dilation));
    memcpy(pads, p.pads, sizeof(pads));
    const bool relu = p.if_relu != 0;
    // The choice of body rests on the record's type, not on the dtype of the input spec.
    const int qdt = p.input_dtype;
    if (qdt == QK_DTYPE_FP32 || qdt == QK_DTYPE_FP16 || qdt == QK_DTYPE_BFP16) {
        nodechip_pool3d_fp(in.addr, output_spec->addr, shape5, p.output_d, p.output_h, p.output_w,
                           p.relu_upper_limit, kernel, stride, dilation, pads,
                           p.is_avg_pooling != 0, p.avg_pooling_mode, relu,
                           tpu_type_convert((qk_data_type_t)qdt));
        return;
    }
    const round_mode_t rm = tpu_round_mode_convert((qk_round_mode_t)p.round_mode);
    // The integer body takes the relu limit as a 32-bit integer, while the float body above gets
    // it unconverted.
    const int limit = qk::trunc_to_s32(p.relu_upper_limit);
    const data_type_t in_dt = tpu_type_convert((qk_data_type_t)qdt);
    const data_type_t out_dt = tpu_type_convert((qk_data_type_t)p.output_dtype);
    nodechip_pool3d_fix8b(in.addr, output_spec->addr, shape5, p.output_d, p.output_h, p.output_w,
                          p.requant_scale, p.requant_offset, kernel, stride, dilation, pads, p.is_avg_pooling != 0, p.avg_pooling_mode, rm, relu, limit,
                          in_dt, out_dt, p.avg_pool_quant_mode, p.requant != 0);
}
