#ifndef NODECHIP_REQUANT_FLOAT_H
#define NODECHIP_REQUANT_FLOAT_H

// Float requantisation of an integer tensor in global memory: x x scale +
// offset through FP32, cast with a rounding mode. The request record of id
// 36 and its row body, the parameter record of the dynamic layer, the layer
// (one scale, or one record per channel) and its entry adaptor.

#include <stddef.h>
#include <stdint.h>

#include "common_def.h"
#include "qk_export.h"

// Id 36.
typedef struct __attribute__((packed)) qk_api_requant_float_t {
    uint64_t input_global_addr;
    uint64_t output_global_addr;
    uint64_t requant_global_addr;  // per-channel table
    int32_t n, c, h, w;
    uint32_t is_perchannel;  // only 1 selects the per-channel form
    float scale;
    int32_t offset;          // output zero point
    int32_t input_dtype;     // qk_data_type_t
    int32_t output_dtype;    // qk_data_type_t
    int32_t mode;            // 0: float arithmetic, half away from zero; else the instruction
} qk_api_requant_float_t;
static_assert(sizeof(qk_api_requant_float_t) == 64); constexpr int QK_API_REQUANT_FLOAT_SIZE_LINE = __LINE__;
static_assert(offsetof(qk_api_requant_float_t, is_perchannel) == 40);
static_assert(offsetof(qk_api_requant_float_t, scale) == 44);
static_assert(offsetof(qk_api_requant_float_t, offset) == 48);
static_assert(offsetof(qk_api_requant_float_t, input_dtype) == 52);
static_assert(offsetof(qk_api_requant_float_t, output_dtype) == 56);
static_assert(offsetof(qk_api_requant_float_t, mode) == 60);

// Parameter record of the dynamic float requantisation.
typedef struct __attribute__((packed)) dyn_requant_fp_global_param_t {
    uint8_t is_perchannel;  // nonzero: the table is the second input
    uint8_t reserved[3];
    float scale;
    int32_t offset;
    int32_t dst_dtype;   // qk_data_type_t
    int32_t mode;
    int32_t round_mode;  // qk_round_mode_t
} dyn_requant_fp_global_param_t;
static_assert(sizeof(dyn_requant_fp_global_param_t) == 24);
static_assert(offsetof(dyn_requant_fp_global_param_t, scale) == 4);
static_assert(offsetof(dyn_requant_fp_global_param_t, offset) == 8);
static_assert(offsetof(dyn_requant_fp_global_param_t, dst_dtype) == 12);
static_assert(offsetof(dyn_requant_fp_global_param_t, mode) == 16);
static_assert(offsetof(dyn_requant_fp_global_param_t, round_mode) == 20);

QK_EXTERN_C_BEGIN

// x x scale + offset cast to the output type with round_mode. mode 0
// computes with float arithmetic (an integer input cast to FP32 first), any
// other mode uses the requantise instruction. Per channel the table holds
// two words per channel: aligned one channel per EU line for a nonzero mode,
// packed for mode 0. Issues commands only.
QK_EXPORT void nodechip_requant_float(global_addr_t input_global_addr,
                                      global_addr_t output_global_addr,
                                      global_addr_t requant_global_addr, int n, int c, int h,
                                      float scale, int w, bool is_perchannel, int offset,
                                      data_type_t input_dtype, data_type_t output_dtype, int mode,
                                      round_mode_t round_mode);
QK_EXPORT void nodechip_requant_float_not_perchannel(global_addr_t input_global_addr,
                                                     global_addr_t output_global_addr, int n,
                                                     int c, int h, float scale, int w, int offset,
                                                     data_type_t input_dtype,
                                                     data_type_t output_dtype, int mode,
                                                     round_mode_t round_mode);

// Entry adaptor: the shape folded to (n, c, h, w), the types converted.
QK_EXPORT void api_requant_float_global(const tensor_spec_t *input_spec,
                                        const tensor_spec_t *output_spec,
                                        const dyn_requant_fp_global_param_t *param);

QK_EXTERN_C_END

namespace qk {
// Body of the router's row of id 36.
void api_requant_float_request(const void *record);
}  // namespace qk

#endif
