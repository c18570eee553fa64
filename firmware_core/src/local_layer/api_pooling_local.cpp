// Local entry of 2-D pooling: the slice's shapes from the slice record, its
// pads from the record, the int8 extra pad or the slice clip, and one of
// four kernels.
#include <string.h>

#include "api_local_common.h"
#include "api_local_pool.h"
#include "float_trunc_util.h"
#include "nodechip_pooling.h"
#include "qk_fatal.h"
#include "tpu_utils.h"

static constexpr const char *QK_SRC_PATH = "firmware_core/src/local_layer/api_pooling_local";

namespace {

// The pad an int8 pooling adds after the input so that every window of the
// full output lies in the padded input: the rows the last window reaches
// past the input and both pads, 0 when there are none. 16 or more stops.
int get_extra_pad(int input, int output, int kernel, int stride, int pad_before,
                  int pad_after) {
    const int64_t delta = ((int64_t)output - 1) * stride + kernel - input - pad_before - pad_after;
    if (delta < 1) return 0;
    QK_ASSERT_AT(delta < 16, "get_extra_pad", 24, "delta < 16", "none.");
    return (int)delta;
}

struct pads4 {
    int top, bottom, left, right;
};

}  // namespace

void api_pooling_local(const sec_info_t *sec, const tensor_spec_t *in_specs,
                       const tensor_spec_t *out_specs, const pooling_local_spec_t *param) {
    pooling_local_spec_t p;
    memcpy(&p, param, sizeof(p));
    const tensor_spec_t *in_spec = &in_specs[0], *out_spec = &out_specs[0];
    dim4 in_shape = {sec->n_slice, in_spec->shape[1], sec->h_slice, sec->w_slice};
    dim4 out_shape = {sec->out_n_slice, out_spec->shape[1], sec->out_h_slice, sec->out_w_slice};
    pads4 pad = {p.pad_h_t, p.pad_h_b, p.pad_w_l, p.pad_w_r};
    if (qk::local::is_int8_class_code(in_spec->dtype)) {
        pad.bottom += get_extra_pad(in_spec->shape[2], out_spec->shape[2], p.kh, p.stride_h,
                                    p.pad_h_t, p.pad_h_b);
        pad.right += get_extra_pad(in_spec->shape[3], out_spec->shape[3], p.kw, p.stride_w,
                                   p.pad_w_l, p.pad_w_r);
    }
    // A clipped slice takes the clip's pads alone.
    if (sec->is_h_split) {
        clip_slice_and_unused(sec->h_idx, sec->h_slice, in_spec->shape[2], 0, 0, &in_shape.h,
                              &pad.top, &pad.bottom, nullptr, nullptr);
        clip_slice_and_unused(sec->out_h_idx, sec->out_h_slice, out_spec->shape[2], 0, 0,
                              &out_shape.h, nullptr, nullptr, nullptr, nullptr);
    }
    if (sec->is_w_split) {
        clip_slice_and_unused(sec->w_idx, sec->w_slice, in_spec->shape[3], 0, 0, &in_shape.w,
                              &pad.left, &pad.right, nullptr, nullptr);
        clip_slice_and_unused(sec->out_w_idx, sec->out_w_slice, out_spec->shape[3], 0, 0,
                              &out_shape.w, nullptr, nullptr, nullptr, nullptr);
    }
    const local_addr_t in = qk::local::local_addr_of(in_spec);
    const local_addr_t out = qk::local::local_addr_of(out_spec);
    const data_type_t in_dtype = tpu_type_convert((qk_data_type_t)in_spec->dtype);
    if (qk::local::is_float_code(in_spec->dtype)) {
        // The float kernels take the pads top, left, bottom, right.
        if (p.is_global_pooling) {
            nodechip_global_pooling_local(
                in, out, p.buffer_addr, &in_shape, &out_shape, p.kh, p.relu_upper_limit, p.kw,
                pad.top, pad.left, pad.bottom, pad.right, p.stride_h, p.stride_w, p.dh, p.dw,
                (int)p.is_avg_pooling, p.avg_pooling_mode, (int)p.if_relu, in_dtype);
        } else {
            nodechip_pooling_local(in, out, &in_shape, &out_shape, p.kh, p.kw,
                                   p.relu_upper_limit, pad.top, pad.left, pad.bottom, pad.right,
                                   p.stride_h, p.stride_w, p.dh, p.dw, (int)p.is_avg_pooling,
                                   p.avg_pooling_mode, (int)p.if_relu, in_dtype);
        }
        return;
    }
    const data_type_t out_dtype = tpu_type_convert((qk_data_type_t)out_spec->dtype);
    const round_mode_t round = tpu_round_mode_convert((qk_round_mode_t)p.round_mode);
    if (p.avg_pool_quant_mode == 0) {
        // The int8 2-D kernel takes them top, bottom, left, right.
        nodechip_pooling_fix8b_local(in, out, &in_shape, &out_shape, p.kh, p.kw, pad.top,
                                     pad.bottom, pad.left, pad.right, p.stride_h, p.stride_w,
                                     p.dh, p.dw, (int)p.is_avg_pooling, p.avg_pooling_mode,
                                     p.ceil_mode, (uint8_t)p.avg_multiplier,
                                     (uint8_t)p.avg_rshift, out_dtype, in_dtype, round);
        return;
    }
    // Averages requantised in FP32: the 3-D kernel on a depth of 1.
    const int shape5[5] = {in_shape.n, in_shape.c, 1, in_shape.h, in_shape.w};
    const int kernel[3] = {1, p.kh, p.kw}, stride[3] = {1, p.stride_h, p.stride_w};
    const int dilation[3] = {1, p.dh, p.dw};
    const int pads[6] = {0, 0, pad.top, pad.bottom, pad.left, pad.right};
    nodechip_pool3d_local_fix8b(in, out, p.buffer_addr, shape5, 1, out_shape.h, p.requant_scale,
                                p.requant_offset, out_shape.w, kernel, stride, dilation, pads,
                                (int)p.is_avg_pooling, p.avg_pooling_mode, round,
                                (int)p.if_relu, qk::trunc_to_s32(p.relu_upper_limit), in_dtype,
                                out_dtype, p.avg_pool_quant_mode, p.do_requant);
}
