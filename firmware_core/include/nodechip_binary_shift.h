#ifndef NODECHIP_BINARY_SHIFT_H
#define NODECHIP_BINARY_SHIFT_H

// Integer (A op B) >> shift over tensors in global memory, B a tensor
// broadcast against A or one constant: the request record of id 62, the
// parameter record of the dynamic layer, the layer and the adaptor.

#include <stddef.h>
#include <stdint.h>

#include "common_def.h"
#include "qk_export.h"

// Id 62: the request record (its size is not compared; a short payload reads
// zeros). One dimension count serves both shapes.
typedef struct __attribute__((packed)) qk_api_binary_shift_t {
    uint64_t A_global_addr;
    uint64_t B_global_addr;  // not read with B_is_const
    uint64_t R_global_addr;
    int32_t A_shape[8];
    int32_t B_shape[8];
    int32_t dims;
    int32_t binary_type;  // 0 add, 1 subtract, 2 multiply
    int32_t rshift;
    int32_t B_is_const;
    int32_t B_const_val;
    int32_t unused[2];  // passed on, not used
    int32_t inversed;   // 1: B - A
    int32_t A_dtype;    // API type codes
    int32_t B_dtype;
    int32_t R_dtype;
} qk_api_binary_shift_t;
static_assert(sizeof(qk_api_binary_shift_t) == 132); constexpr int QK_API_BINARY_SHIFT_SIZE_LINE = __LINE__;
static_assert(offsetof(qk_api_binary_shift_t, dims) == 88);
static_assert(offsetof(qk_api_binary_shift_t, B_const_val) == 104);
static_assert(offsetof(qk_api_binary_shift_t, inversed) == 116);
static_assert(offsetof(qk_api_binary_shift_t, R_dtype) == 128);

// Parameters of the dynamic binary-shift layer.
typedef struct binaryshift_common_spec_t {
    int32_t binary_type;
    int32_t rshift_num;
    int32_t b_is_const;
    int32_t b_const_val;
    int32_t inversed;
    int32_t round_mode;  // qk_round_mode_t
    uint8_t is_saturate;
    int32_t reserved[2];  // passed on, not used
} binaryshift_common_spec_t;
static_assert(sizeof(binaryshift_common_spec_t) == 36);
static_assert(offsetof(binaryshift_common_spec_t, is_saturate) == 24);
static_assert(offsetof(binaryshift_common_spec_t, reserved) == 28);

QK_EXTERN_C_BEGIN

// R = (A op B) >> rshift with round_mode, saturated to R_dtype when
// saturate; op 0 add, 1 subtract (B - A with inversed), 2 multiply. B is
// broadcast against A, or the constant B_const_val of B_dtype with
// B_is_const. Up to 8 axes. Issues commands only.
QK_EXPORT void nodechip_binary_shift(global_addr_t A_global_addr, global_addr_t B_global_addr,
                                     global_addr_t R_global_addr, const int *A_shape,
                                     const int *B_shape, int dims, int binary_type, int rshift,
                                     int B_is_const, int B_const_val, int reserved0,
                                     int reserved1, int inversed, data_type_t A_dtype,
                                     data_type_t B_dtype, data_type_t R_dtype,
                                     round_mode_t round_mode, uint8_t saturate);

// Entry adaptor: inputs[0] is A, inputs[1] B (not read for a constant B).
QK_EXPORT void api_binary_shift_global(const tensor_spec_t *input_specs,
                                       const tensor_spec_t *output_spec,
                                       const binaryshift_common_spec_t *param);

QK_EXTERN_C_END

namespace qk {
// Body of the router's row of id 62.
void api_binary_shift_request(const void *record);
}  // namespace qk

#endif
