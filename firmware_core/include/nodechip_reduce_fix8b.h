#ifndef NODECHIP_REDUCE_FIX8B_H
#define NODECHIP_REDUCE_FIX8B_H

// Reduction of 8-bit quantised tensors in global memory: the request record
// of id 28, the layer and its H-W building block. Values are scaled by an
// input scale, sums and means travel in FP32, and the output type may
// differ from the input type.

#include <stddef.h>
#include <stdint.h>

#include "common_def.h"
#include "qk_export.h"

// Id 28: the int8 reduction request. Offsets 0 to 99 as the float request.
typedef struct __attribute__((packed)) qk_api_reduce_fix8b_t {
    uint64_t input_global_addr;
    uint64_t buffer_global_addr;
    uint64_t output_global_addr;
    int32_t shape[8];
    int32_t axis_list[8];
    int32_t dims;
    int32_t axis_num;
    int32_t method;
    float input_scale;
    float output_scale;
    int32_t input_dtype;   // qk_data_type_t
    int32_t output_dtype;  // qk_data_type_t
} qk_api_reduce_fix8b_t;
static_assert(sizeof(qk_api_reduce_fix8b_t) == 116); constexpr int QK_API_REDUCE_FIX8B_SIZE_LINE = __LINE__;
static_assert(offsetof(qk_api_reduce_fix8b_t, shape) == 24);
static_assert(offsetof(qk_api_reduce_fix8b_t, method) == 96);
static_assert(offsetof(qk_api_reduce_fix8b_t, input_scale) == 100);
static_assert(offsetof(qk_api_reduce_fix8b_t, input_dtype) == 108);
static_assert(offsetof(qk_api_reduce_fix8b_t, output_dtype) == 112);
constexpr size_t QK_API_REDUCE_FIX8B_SKIP_OFFSET = offsetof(qk_api_reduce_fix8b_t, shape);

QK_EXTERN_C_BEGIN

// Reduces an 8-bit tensor over the axes in axis_list with methods 0 to 3:
// sums and means of input_scale x values, times output_scale, rounded half
// away from zero into output_dtype; maxima and minima unscaled. A mean into
// a 32-bit integer type is a sum. With buffer_size non-null, writes the work
// buffer bytes needed and issues nothing.
QK_EXPORT void nodechip_reduce_fix8b_full(global_addr_t input, global_addr_t buffer,
                                          global_addr_t output, const int *shape,
                                          const int *axis_list, int dims, float input_scale,
                                          float output_scale, int axis_num, int method,
                                          uint64_t *buffer_size, data_type_t input_dtype,
                                          data_type_t output_dtype);

// The H-W building block over a dense (n, c, h, w) tensor: output (n, c).
QK_EXPORT void nodechip_reduce_fix8b_hw(global_addr_t input, global_addr_t output,
                                        const int *shape, int shape_dims, int method,
                                        int round_mode, float input_scale, float output_scale,
                                        data_type_t input_dtype, data_type_t output_dtype);

QK_EXTERN_C_END

namespace qk {
// Body of the router's row of id 28.
void api_reduce_fix8b_request(const void *record);
}  // namespace qk

#endif
