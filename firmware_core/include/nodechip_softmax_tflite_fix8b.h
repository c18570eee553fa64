#ifndef NODECHIP_SOFTMAX_TFLITE_FIX8B_H
#define NODECHIP_SOFTMAX_TFLITE_FIX8B_H

// Softmax of an 8-bit tensor over the c axis of (n, c, h, w) with an 8-bit
// result: the exponentials come from a 256-entry FP32 table indexed by the
// distance of each value from the largest value of its type, the sum times
// the output scale is inverted, and the probabilities are rounded, offset
// by the zero point (INT8 output) and saturated.

#include <stddef.h>
#include <stdint.h>

#include "common_def.h"
#include "qk_export.h"

// Id 22: the request record; n of 0 skips the layer.
typedef struct __attribute__((packed)) qk_api_softmax_tflite_fix8b_t {
    uint64_t input_global_addr;
    uint64_t output_global_addr;
    uint64_t table_global_addr;  // 256 FP32 values
    int32_t n, c, h, w;
    int32_t output_zero_point;
    float output_scale;
    int32_t input_dtype;   // qk_data_type_t
    int32_t output_dtype;  // qk_data_type_t
} qk_api_softmax_tflite_fix8b_t;
static_assert(sizeof(qk_api_softmax_tflite_fix8b_t) == 56); constexpr int QK_API_SOFTMAX_TFLITE_FIX8B_SIZE_LINE = __LINE__;
static_assert(offsetof(qk_api_softmax_tflite_fix8b_t, table_global_addr) == 16);
static_assert(offsetof(qk_api_softmax_tflite_fix8b_t, n) == 24);
static_assert(offsetof(qk_api_softmax_tflite_fix8b_t, w) == 36);
static_assert(offsetof(qk_api_softmax_tflite_fix8b_t, output_zero_point) == 40);
static_assert(offsetof(qk_api_softmax_tflite_fix8b_t, output_scale) == 44);
static_assert(offsetof(qk_api_softmax_tflite_fix8b_t, input_dtype) == 48);
static_assert(offsetof(qk_api_softmax_tflite_fix8b_t, output_dtype) == 52);

// Parameter record of the dynamic layer.
typedef struct __attribute__((packed)) softmax_tflite_fix8b_param_t {
    float output_scale;
    int32_t reserved[3];
    int32_t output_zero_point;
} softmax_tflite_fix8b_param_t;
static_assert(sizeof(softmax_tflite_fix8b_param_t) == 20);
static_assert(offsetof(softmax_tflite_fix8b_param_t, output_zero_point) == 16);

QK_EXTERN_C_BEGIN

// input may equal output.
QK_EXPORT void nodechip_softmax_tflite_fix8b(global_addr_t input, global_addr_t output,
                                             global_addr_t table, int n, int c, int h,
                                             float output_scale, int w, int output_zero_point,
                                             data_type_t input_dtype, data_type_t output_dtype);

// Entry adaptor of the dynamic runtime: inputs are the tensor and the table.
QK_EXPORT void api_softmax_tflite_fix8b_global(const tensor_spec_t *input_spec,
                                               const tensor_spec_t *output_spec,
                                               const softmax_tflite_fix8b_param_t *param);

QK_EXTERN_C_END

#ifdef __cplusplus
namespace qk {
// Body of the router's row of id 22.
void api_softmax_tflite_fix8b_request(const void *record);
}  // namespace qk
#endif

#endif
