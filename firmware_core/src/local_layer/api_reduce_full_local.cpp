// Local entry of the full reduction: one of seven kernels by the input
// type, the number of reduced axes and the slice's extents, or a plain
// copy where a one-axis float reduction has nothing left to reduce.
#include <string.h>

#include "api_local_common.h"
#include "api_local_pool.h"
#include "nodechip_reduce.h"
#include "qk_fatal.h"
#include "qk_kit.h"
#include "tpu_bdc_eltwise.h"
#include "tpu_chip.h"
#include "base_def.h"
#include "tpu_utils.h"

static constexpr const char *QK_SRC_PATH = "firmware_core/src/local_layer/api_reduce_full_local";

namespace {

constexpr int kMethodMax = 2, kMethodMin = 3;

using qk::ceil_div_u32;

// INT8 and UINT8 inputs: the chip's own kernels for 32-bit integer outputs
// at unit scales, else the general kernels, which widen to FP32 in the
// first work area (none for the maximum) and pool in the second.
void reduce_int8(const tensor_spec_t *in_spec, const tensor_spec_t *out_spec,
                 const reduce_full_local_spec_t &p, const dim4 &s) {
    const local_addr_t in = qk::local::local_addr_of(in_spec);
    const local_addr_t out = qk::local::local_addr_of(out_spec);
    const data_type_t in_dtype = tpu_type_convert((qk_data_type_t)in_spec->dtype);
    const unsigned char along_h = p.axis == 2;
    const int32_t out_code = out_spec->dtype;
    if ((out_code == QK_DTYPE_INT32 || out_code == QK_DTYPE_UINT32) && p.input_scale == 1.0f &&
        p.output_scale == 1.0f) {
        const data_type_t out_dtype = out_code == QK_DTYPE_INT32 ? DT_INT32 : DT_UINT32;
        if (p.axis_num == 1)
            nodechip_reduce_fix8b_onedim_t9k_local(in, out, &s, p.method, along_h, 0, 0,
                                                   RM_HALF_AWAY_FROM_ZERO, in_dtype, out_dtype);
        else
            nodechip_reduce_fix8b_hw_t9k_local(in, p.buffer_addr, out, &s, p.method,
                                               RM_HALF_AWAY_FROM_ZERO, in_dtype, out_dtype);
        return;
    }
    const uint32_t fp32_work =
        p.method == kMethodMax
            ? 0
            : (uint32_t)s.n * ceil_div_u32((uint32_t)s.c, (uint32_t)NPU_NUM) *
                  (ceil_div_u32((uint32_t)s.h * (uint32_t)s.w, (uint32_t)tpu_eu_num(DT_FP32)) *
                   (uint32_t)tpu_eu_num(DT_FP32)) * 4u;
    const local_addr_t work_b = p.buffer_addr + fp32_work;
    const data_type_t out_dtype = tpu_type_convert((qk_data_type_t)out_code);
    if (p.axis_num == 1)
        nodechip_reduce_fix8b_onedim_local(in, p.buffer_addr, work_b, out, &s, p.method,
                                           p.input_scale, p.output_scale, along_h, 0, 0, 0,
                                           RM_HALF_AWAY_FROM_ZERO, in_dtype, out_dtype);
    else
        nodechip_reduce_fix8b_hw_local(in, p.buffer_addr, work_b, out, &s, p.method,
                                       p.input_scale, p.output_scale, RM_HALF_AWAY_FROM_ZERO,
                                       in_dtype, out_dtype);
}

// The work area of the minimum's negated batches lies behind the input's
// aligned batches; the other methods use the scratch itself.
local_addr_t min_work(const reduce_full_local_spec_t &p, const dim4 &s, data_type_t dtype) {
    if (p.method != kMethodMin) return p.buffer_addr;
    dim4 stride;
    tpu_aligned_stride(&stride, 0, &s, dtype);
    return p.buffer_addr + (uint32_t)tpu_data_type_size(dtype) * (uint32_t)stride.n * (uint32_t)s.n;
}

void reduce_float(const tensor_spec_t *in_spec, const tensor_spec_t *out_spec,
                  const reduce_full_local_spec_t &p, const dim4 &s) {
    const local_addr_t in = qk::local::local_addr_of(in_spec);
    const local_addr_t out = qk::local::local_addr_of(out_spec);
    const data_type_t dtype = tpu_type_convert((qk_data_type_t)in_spec->dtype);
    if (p.is_dhw) {
        // The kernel takes the fold's d x n batches itself and splits them
        // by the depth factor; the minimum's work area lies behind all of
        // them.
        nodechip_reduce_dhw_local(in, min_work(p, s, dtype), p.buffer_addr, out, &s, p.depth,
                                  p.method, 0, dtype);
        return;
    }
    if (p.axis_num == 1 && ((p.axis == 2 && s.h == 1) || (p.axis == 3 && s.w == 1))) {
        tpu_bdc_cpy(out, in, &s, nullptr, nullptr, dtype);
        return;
    }
    if (p.axis_num != 2 && s.h > 1 && s.w > 1) {
        nodechip_reduce_onedim_local(in, p.buffer_addr, out, &s, p.method, p.axis == 2, 0, dtype);
        return;
    }
    nodechip_reduce_hw_local(in, min_work(p, s, dtype), p.buffer_addr, out, &s, p.method, 0,
                             dtype);
}

}  // namespace

void api_reduce_full_local(const sec_info_t *sec, const tensor_spec_t *in_specs,
                           const tensor_spec_t *out_specs, const reduce_full_local_spec_t *param) {
    reduce_full_local_spec_t p;
    memcpy(&p, param, sizeof(p));
    const dim4 s = qk::local::local_slice_dim4(&in_specs[0], sec);
    if (qk::local::is_int8_class_code(in_specs[0].dtype)) {
        reduce_int8(&in_specs[0], &out_specs[0], p, s);
    } else if (qk::local::is_float_code(in_specs[0].dtype)) {
        reduce_float(&in_specs[0], &out_specs[0], p, s);
    } else {
        QK_REQ_ASSERT_AT(false, "api_reduce_full_local", 148, "0");
    }
}
