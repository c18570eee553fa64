// Entry adaptor of the dynamic 2-D pooling layer: the window of a global
// pooling written back into the record, then one of four roads by the
// input type and the record's mask and quantisation words.
#include <stdint.h>
#include <string.h>

#include "float_trunc_util.h"
#include "nodechip_pool3d.h"
#include "nodechip_pooling_fix8b_parallel.h"
#include "nodechip_pooling_parallel.h"
#include "tpu_utils.h"

// Dispatches a 2-D pooling whose input is read as rank 4 (n, c, h, w). Float inputs go to the max
// pooling with mask when need_mask is 1, else to the plain float pooling. Other types go to the
// 3-D integer pooling with a depth of 1 when avg_pool_quant_mode is non-zero, else to the 8-bit
// pooling with a multiplier and shift. The first test that matches returns, so need_mask has no
// effect on integer inputs.
void api_pooling_global(const tensor_spec_t *input_spec, const tensor_spec_t *output_spec,
                        pooling_common_spec_t *param) {
    const tensor_spec_t &in = input_spec[0], &out = output_spec[0];
    const int n = in.shape[0], c = in.shape[1], h = in.shape[2], w = in.shape[3];
    // The window is stored through param, so the caller's record changes. This has to come before
    // the copy below, or p would keep the old kh and kw.
    if (param->is_global_pooling) {
        param->kh = h;
        param->kw = w;
    }
    pooling_common_spec_t p;
    memcpy(&p, param, sizeof(p));
    const int oh = out.shape[2], ow = out.shape[3];
    const int qdt = in.dtype;
    if (qdt == QK_DTYPE_FP32 || qdt == QK_DTYPE_FP16 || qdt == QK_DTYPE_BFP16) {
        const data_type_t dtype = tpu_type_convert((qk_data_type_t)qdt);
        if (p.need_mask == 1)
            nodechip_max_pooling_with_mask_forward(
                in.addr, out.addr, output_spec[1].addr, n, c, h, w, oh, ow, p.kh, p.kw,
                p.pad_top, p.pad_left, p.pad_bottom, p.pad_right, p.stride_h, p.stride_w,
                p.dilation_h, p.dilation_w, p.is_avg_pooling, p.avg_pooling_mode, p.if_relu,
                p.relu_upper_limit, dtype);
        else
            nodechip_pooling_parallel_with_data_split(
                in.addr, out.addr, n, c, h, w, oh, ow, p.kh, p.kw, p.pad_top, p.pad_left,
                p.pad_bottom, p.pad_right, p.stride_h, p.stride_w, p.dilation_h, p.dilation_w,
                p.is_avg_pooling, p.avg_pooling_mode, p.if_relu, p.relu_upper_limit, dtype);
        return;
    }
    if (p.avg_pool_quant_mode != 0) {
        // The 2-D case is posed as 3-D: depth, kernel, stride and dilation of 1 with no depth
        // padding keep the output depth at 1.
        const int shape5[5] = {n, c, 1, h, w};
        const int kernel[3] = {1, p.kh, p.kw}, stride[3] = {1, p.stride_h, p.stride_w};
        const int dilation[3] = {1, p.dilation_h, p.dilation_w};
        // Pads go in begin and end pairs for each axis, unlike the float calls above: top 1, left
        // 2, bottom 3, right 4 become {0, 0, 1, 3, 2, 4}.
        const int pads[6] = {0, 0, p.pad_top, p.pad_bottom, p.pad_left, p.pad_right};
        const round_mode_t rm = tpu_round_mode_convert((qk_round_mode_t)p.round_mode);
        const int limit = qk::trunc_to_s32(p.relu_upper_limit);
        const data_type_t in_dt = tpu_type_convert((qk_data_type_t)qdt);
        const data_type_t out_dt = tpu_type_convert((qk_data_type_t)out.dtype);
        nodechip_pool3d_fix8b(in.addr, out.addr, shape5, 1, oh, ow, p.requant_scale,
                              p.requant_offset, kernel, stride, dilation, pads,
                              p.is_avg_pooling != 0, p.avg_pooling_mode, rm, p.if_relu != 0,
                              limit, in_dt, out_dt, p.avg_pool_quant_mode,
                              p.requant_enable != 0);
        return;
    }
    const data_type_t out_dt = tpu_type_convert((qk_data_type_t)out.dtype);
    const data_type_t in_dt = tpu_type_convert((qk_data_type_t)qdt);
    // This call takes no output extents but gets ceil_mode, and its output type stands before its
    // input type.
    nodechip_pooling_fix8b_parallel_with_data_split(
        in.addr, out.addr, n, c, h, w, p.kh, p.kw, p.pad_top, p.pad_bottom, p.pad_left,
        p.pad_right, p.stride_h, p.stride_w, p.dilation_h, p.dilation_w, out_dt, in_dt,
        p.is_avg_pooling, p.avg_pooling_mode, p.ceil_mode, p.multiplier, p.rshift);
}
