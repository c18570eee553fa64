// Local entry of 3-D pooling; the input type is the record's.
#include <string.h>

#include "api_local_common.h"
#include "api_local_pool.h"
#include "float_trunc_util.h"
#include "nodechip_pooling.h"
#include "tpu_utils.h"

// Pools one slice over depth, height and width. The record's input type picks the float or the
// integer kernel; the input extents come from the slice, while the output extents, window,
// strides, dilations and pads come from the record.
void api_pooling3d_local(const sec_info_t *sec, const tensor_spec_t *in_specs,
                         const tensor_spec_t *out_specs, const pooling3d_local_param_t *param) {
    pooling3d_local_param_t p;
    memcpy(&p, param, sizeof(p));
    // Depth is kept apart only for group type 1 with more than four dimensions. Otherwise d is 1,
    // and a shape {2, 16, 8, 32, 32} counts as h 8 and w 1024 before the slice sizes replace them.
    const qk::local::shape5_array shape =
        qk::local::to_array(qk::local::local_slice_shape(&in_specs[0], sec));
    const local_addr_t in = qk::local::local_addr_of(&in_specs[0]);
    const local_addr_t out = qk::local::local_addr_of(&out_specs[0]);
    const data_type_t in_dtype = tpu_type_convert((qk_data_type_t)p.input_dtype);
    // This branch leaves the record's output type, rounding mode and requantisation fields unread.
    if (qk::local::is_float_code(p.input_dtype)) {
        nodechip_pool3d_local_fp(in, out, p.buffer_addr, shape.v, p.output_d, p.output_h,
                                 p.relu_upper_limit, p.output_w, p.kernel, p.stride, p.dilation,
                                 p.pads, p.is_avg_pooling, p.avg_pooling_mode, (int)p.if_relu,
                                 in_dtype);
        return;
    }
    // The relu limit goes in as a 32-bit integer here, not as a float, and the requantisation
    // scale and offset stand between output_h and output_w.
    nodechip_pool3d_local_fix8b(in, out, p.buffer_addr, shape.v, p.output_d, p.output_h,
                                p.requant_scale, p.requant_offset, p.output_w, p.kernel, p.stride,
                                p.dilation, p.pads, p.is_avg_pooling, p.avg_pooling_mode,
                                tpu_round_mode_convert((qk_round_mode_t)p.round_mode),
                                (int)p.if_relu, qk::trunc_to_s32(p.relu_upper_limit), in_dtype,
                                tpu_type_convert((qk_data_type_t)p.output_dtype),
                                p.avg_pool_quant_mode, p.do_requant);
}
