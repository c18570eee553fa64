// Float requantisation of one tile: x x scale + offset brought to the
// output type, by the FP32 requantise instruction or by float arithmetic.
#include <cstring>

#include "local_binary_util.h"
#include "nodechip_requant.h"
#include "tpu_bdc_int.h"
#include "tpu_bdc_rqdq.h"

namespace {

// Per-channel scale (DT_FP32) and offset (DT_INT32) words of the
// arithmetic path: two words per channel row.
constexpr dim4 kPairStride = {0, 2, 0, 0};

bool is_fp16_type(data_type_t t) { return t == DT_FP16 || t == DT_BFP16; }

// 16-bit float input: scale and offset in the input type.
void fp16_path(local_addr_t in, local_addr_t out, local_addr_t work, const dim4 &s, float scale,
               float offset, data_type_t in_dt, data_type_t out_dt) {
    tpu_bdc_fp_mul_C(work, in, qk_local::fp32_const(scale, in_dt), &s, nullptr, nullptr, in_dt);
    tpu_bdc_fp_add_C(work, work, qk_local::fp32_const(offset, in_dt), &s, nullptr, nullptr,
                     in_dt);
    data_type_t src_dt = in_dt;
    if (tpu_is_data_type_int4(out_dt)) {
        tpu_bdc_cast(work, work, &s, nullptr, nullptr, DT_INT8, in_dt, RM_HALF_TO_EVEN);
        src_dt = DT_INT8;
    }
    tpu_bdc_cast(out, work, &s, nullptr, nullptr, out_dt, src_dt, RM_HALF_TO_EVEN);
}

// FP32 (or integer, cast to FP32 first) input: the product rounded to
// DT_INT32 with the caller's mode, the offset added, then the cast.
void fp32_path(local_addr_t in, local_addr_t out, local_addr_t param, local_addr_t work,
               const dim4 &s, bool pc, float scale, float offset, data_type_t in_dt,
               data_type_t out_dt, round_mode_t rm) {
    local_addr_t src = in;
    if (in_dt != DT_FP32) {
        tpu_bdc_cast(work, in, &s, nullptr, nullptr, DT_FP32, in_dt, RM_HALF_TO_EVEN);
        src = work;
    }
    if (pc)
        tpu_bdc_fp_mul(work, src, param, &s, nullptr, nullptr, &kPairStride, DT_FP32);
    else
        tpu_bdc_fp_mul_C(work, src, qk_local::fp32_const(scale, DT_FP32), &s, nullptr, nullptr,
                         DT_FP32);
    tpu_bdc_cast(work, work, &s, nullptr, nullptr, DT_INT32, DT_FP32, rm);
    if (pc)
        tpu_bdc_int_add(work, work, param + 4, &s, nullptr, nullptr, &kPairStride, DT_INT32,
                        DT_INT32, DT_INT32, 0, rm, true);
    else
        tpu_bdc_int_add_C(work, work, qk_local::fp32_const(offset, DT_INT32), &s, nullptr,
                          nullptr, DT_INT32, DT_INT32, DT_INT32, 0, rm, true);
    tpu_bdc_cast(out, work, &s, nullptr, nullptr, out_dt, DT_INT32, RM_HALF_TO_EVEN);
}

}  // namespace

void nodechip_requant_float_local(local_addr_t input_addr, local_addr_t output_addr,
                                  local_addr_t requant_addr, local_addr_t buffer_addr, int n,
                                  int c, float scale, int h, int w, bool is_perchannel,
                                  int32_t offset_bits, data_type_t input_dtype,
                                  data_type_t output_dtype, int use_instruction,
                                  round_mode_t round_mode) {
    const dim4 s = {n, c, h, w};
    float offset;
    memcpy(&offset, &offset_bits, sizeof(offset));
    if (use_instruction) {
        if (is_perchannel)
            tpu_bdc_fp32_pc_requant(output_addr, input_addr, requant_addr, &s, output_dtype,
                                    input_dtype, round_mode, RM_HALF_TO_EVEN);
        else
            tpu_bdc_fp32_requant(output_addr, input_addr, &s, scale, offset, output_dtype,
                                 input_dtype, round_mode, RM_HALF_TO_EVEN);
        return;
    }
    if (is_fp16_type(input_dtype)) {
        fp16_path(input_addr, output_addr, buffer_addr, s, scale, offset, input_dtype,
                  output_dtype);
        return;
    }
    fp32_path(input_addr, output_addr, requant_addr, buffer_addr, s, is_perchannel, scale, offset,
              input_dtype, output_dtype, round_mode);
}
