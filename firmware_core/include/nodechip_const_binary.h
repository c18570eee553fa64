#ifndef NODECHIP_CONST_BINARY_H
#define NODECHIP_CONST_BINARY_H

// A tensor in global memory combined element by element with one scalar
// constant, in float and integer forms: the request record of id 84, the
// parameter record of the dynamic layer, the two layers and the adaptor.
// Both layers see the tensor as a flat run of elements cut into rows spread
// over the lanes.

#include <stddef.h>
#include <stdint.h>

#include "common_def.h"
#include "qk_export.h"

// Id 84: the request record (its size is not compared; a short payload reads
// zeros). The data is of one float type.
typedef struct __attribute__((packed)) qk_api_const_binary_float_t {
    uint64_t input_global_addr;
    uint64_t output_global_addr;
    int32_t shape[8];     // the first dims entries are used
    int32_t dims;         // at most 8
    int32_t binary_type;  // BINARY_* of nodechip_binary.h
    int32_t dtype;        // API type code
    float C;
    int32_t inversed;  // 1: C - A and C / A
} qk_api_const_binary_float_t;
static_assert(sizeof(qk_api_const_binary_float_t) == 68); constexpr int QK_API_CONST_BINARY_FLOAT_SIZE_LINE = __LINE__;
static_assert(offsetof(qk_api_const_binary_float_t, shape) == 16);
static_assert(offsetof(qk_api_const_binary_float_t, dims) == 48);
static_assert(offsetof(qk_api_const_binary_float_t, dtype) == 56);
static_assert(offsetof(qk_api_const_binary_float_t, C) == 60);
static_assert(offsetof(qk_api_const_binary_float_t, inversed) == 64);

// Parameters of the dynamic tensor-scalar layer.
typedef struct constbinary_common_spec_t {
    float B_const_val;   // the constant C
    int32_t B_dtype;     // API type of C (integer inputs only)
    int32_t inversed;    // 1: C op A
    int32_t binary_type;
    int32_t if_relu;
    float relu_upper_limit;
    int32_t scale_A;     // integer inputs: multiplier of A
    int32_t rshift_A;    // integer inputs: right shift of the result
} constbinary_common_spec_t;
static_assert(sizeof(constbinary_common_spec_t) == 32);
static_assert(offsetof(constbinary_common_spec_t, binary_type) == 12);
static_assert(offsetof(constbinary_common_spec_t, rshift_A) == 28);

QK_EXTERN_C_BEGIN

// R = A op C (C - A, C / A with inversed) over a float tensor (DT_FP32,
// DT_FP16 or DT_BFP16), then ReLU and a cap at a positive limit with
// if_relu. R may be A. Rows of up to 65535 elements, one per slice.
QK_EXPORT void nodechip_const_binary_fp(global_addr_t A_global_addr, global_addr_t R_global_addr,
                                        const int *shape, int dims, int inversed,
                                        int binary_type, float C, float relu_upper_limit,
                                        data_type_t dtype, int if_relu);

// R = ((A x scale) op C) >> rshift rounded half up and saturated, cast to
// R_dtype; rows of up to 32768 elements, several rows per slice, at least two
// slices once there are two rows. With the assertion switch off a slice that
// does not fit its buffers issues nothing.
QK_EXPORT void nodechip_const_binary_fix8b(global_addr_t A_global_addr,
                                           global_addr_t R_global_addr, const int *shape,
                                           int dims, int rshift, int scale, int C, int inversed,
                                           int binary_type, data_type_t A_dtype,
                                           data_type_t C_dtype, data_type_t R_dtype, int if_relu,
                                           int relu_upper_limit);

// Entry adaptor: a float input goes to the float layer, any other to the
// integer layer (C and the limit truncated towards zero, saturating).
QK_EXPORT void api_constbinary_global(const tensor_spec_t *input_spec,
                                      const tensor_spec_t *output_spec,
                                      const constbinary_common_spec_t *param);

QK_EXTERN_C_END

namespace qk {
// Bodies of the router's rows of ids 84 and 27.
void api_const_binary_float_request(const void *record);
void api_const_binary_fix8b_request(const void *record);
}  // namespace qk

#endif
