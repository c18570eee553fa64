#ifndef API_LOCAL_BINARY_H
#define API_LOCAL_BINARY_H

// Local entry adaptors of the layers with two or more inputs: the
// broadcasting binary operation, the tensor-constant operation, the binary
// operation with shift and the N-input eltwise, with their parameter
// records. Every adaptor follows the contract of api_local_common.h; A is
// input 0, B input 1 and each operand's shape is its own slice shape by the
// frame's rule, so a size-1 dimension of B stays 1.

#include <stddef.h>
#include <stdint.h>

#include "common_def.h"
#include "qk_export.h"

// Local type 33: the 32 bytes the stream carries.
typedef struct __attribute__((packed)) eltbinary_local_spec_t {
    int32_t binary_type;
    int32_t if_relu;
    float relu_upper_limit;  // truncated to an integer for the int8 kernel
    int32_t scale_A;         // int8 multipliers
    int32_t scale_B;
    int32_t rshift_A;        // int8 right shifts
    int32_t rshift_B;
    uint32_t buffer_addr;    // scratch of the int8 kernel
} eltbinary_local_spec_t;
static_assert(sizeof(eltbinary_local_spec_t) == 32);
static_assert(offsetof(eltbinary_local_spec_t, relu_upper_limit) == 8);
static_assert(offsetof(eltbinary_local_spec_t, scale_A) == 12);
static_assert(offsetof(eltbinary_local_spec_t, rshift_A) == 20);
static_assert(offsetof(eltbinary_local_spec_t, buffer_addr) == 28);

// Local type 31, and what the controller of type 33 hands over: the 32
// stream bytes followed by the two coefficient flags it appends.
typedef struct __attribute__((packed)) bcbinary_local_param_t {
    eltbinary_local_spec_t common;
    uint32_t a_is_coeff;  // operand A is a coefficient tensor
    uint32_t b_is_coeff;  // operand B is a coefficient tensor
} bcbinary_local_param_t;
static_assert(sizeof(bcbinary_local_param_t) == 40);
static_assert(offsetof(bcbinary_local_param_t, a_is_coeff) == 32);
static_assert(offsetof(bcbinary_local_param_t, b_is_coeff) == 36);

// Local type 32.
typedef struct __attribute__((packed)) constbinary_local_param_t {
    float B_const_val;       // the constant
    int32_t B_dtype;         // qk_data_type_t of the constant
    int32_t binary_type;
    int32_t inversed;        // the constant is the first operand
    int32_t if_relu;
    float relu_upper_limit;
    int32_t scale_A;         // int8 multiplier of the input
    int32_t rshift_A;        // int8 right shift, passed as one byte
    uint32_t buffer_addr;    // scratch of the int8 kernel
} constbinary_local_param_t;
static_assert(sizeof(constbinary_local_param_t) == 36);
static_assert(offsetof(constbinary_local_param_t, B_dtype) == 4);
static_assert(offsetof(constbinary_local_param_t, binary_type) == 8);
static_assert(offsetof(constbinary_local_param_t, inversed) == 12);
static_assert(offsetof(constbinary_local_param_t, if_relu) == 16);
static_assert(offsetof(constbinary_local_param_t, relu_upper_limit) == 20);
static_assert(offsetof(constbinary_local_param_t, scale_A) == 24);
static_assert(offsetof(constbinary_local_param_t, rshift_A) == 28);
static_assert(offsetof(constbinary_local_param_t, buffer_addr) == 32);

// Local type 114: 32 stream bytes and the two flags the controller appends.
typedef struct __attribute__((packed)) binaryshift_local_spec_t {
    int32_t binary_type;   // 0 add, 1 subtract, other values multiply
    int32_t rshift_num;
    int32_t b_is_const;
    int32_t b_const_val;
    int32_t inversed;      // with subtraction: B - A
    int32_t round_mode;    // qk_round_mode_t
    uint8_t is_saturate;   // saturate to 8 bits
    uint8_t reserved[3];
    uint32_t buffer_addr;  // scratch
    uint32_t a_is_coeff;
    uint32_t b_is_coeff;
} binaryshift_local_spec_t;
static_assert(sizeof(binaryshift_local_spec_t) == 40);
static_assert(offsetof(binaryshift_local_spec_t, b_const_val) == 12);
static_assert(offsetof(binaryshift_local_spec_t, round_mode) == 20);
static_assert(offsetof(binaryshift_local_spec_t, is_saturate) == 24);
static_assert(offsetof(binaryshift_local_spec_t, buffer_addr) == 28);
static_assert(offsetof(binaryshift_local_spec_t, a_is_coeff) == 32);
static_assert(offsetof(binaryshift_local_spec_t, b_is_coeff) == 36);

// Most inputs of one eltwise layer.
constexpr int ELTWISE_LOCAL_MAX_INPUTS = 8;

// Local type 10, the layer's own part of the record.
typedef struct __attribute__((packed)) eltwise_local_spec_t {
    uint32_t buffer_addr;   // scratch
    int32_t op_code;        // 0 product, 1 coefficient-weighted sum, 2 maximum
    int32_t if_relu;
    int32_t input_num;      // 1 to 8
    float coeff[ELTWISE_LOCAL_MAX_INPUTS];       // float sum
    int32_t multiplier[ELTWISE_LOCAL_MAX_INPUTS];  // int8
    int32_t rshift[ELTWISE_LOCAL_MAX_INPUTS];      // int8
    int32_t round_mode;     // qk_round_mode_t, int8
} eltwise_local_spec_t;
static_assert(sizeof(eltwise_local_spec_t) == 116);
static_assert(offsetof(eltwise_local_spec_t, input_num) == 12);
static_assert(offsetof(eltwise_local_spec_t, coeff) == 16);
static_assert(offsetof(eltwise_local_spec_t, multiplier) == 48);
static_assert(offsetof(eltwise_local_spec_t, rshift) == 80);
static_assert(offsetof(eltwise_local_spec_t, round_mode) == 112);

// What the eltwise controller passes as the record: per input i, the
// slice's first row and column in the input (possibly negative), its rows
// and columns (0 columns count as 1), and the rows and columns at the
// slice's edges that the kernel skips; then the layer's record.
typedef struct __attribute__((packed)) eltwise_local_param_t {
    int32_t h_idx[ELTWISE_LOCAL_MAX_INPUTS];
    int32_t h_slice[ELTWISE_LOCAL_MAX_INPUTS];
    int32_t w_idx[ELTWISE_LOCAL_MAX_INPUTS];
    int32_t w_slice[ELTWISE_LOCAL_MAX_INPUTS];
    int32_t top_unused[ELTWISE_LOCAL_MAX_INPUTS];
    int32_t bottom_unused[ELTWISE_LOCAL_MAX_INPUTS];
    int32_t left_unused[ELTWISE_LOCAL_MAX_INPUTS];
    int32_t right_unused[ELTWISE_LOCAL_MAX_INPUTS];
    eltwise_local_spec_t spec;
} eltwise_local_param_t;
static_assert(sizeof(eltwise_local_param_t) == 256 + 116);
static_assert(offsetof(eltwise_local_param_t, top_unused) == 128);
static_assert(offsetof(eltwise_local_param_t, spec) == 256);

QK_EXTERN_C_BEGIN

// Float A (FP32, FP16, BF16): nodechip_bcbinary_fp_local, B of A's type.
// Otherwise nodechip_bcbinary_fix8b_local, B of no float type. Both
// refusals are under the assertion switch; without it the kernel runs.
QK_EXPORT void api_bcbinary_local(const sec_info_t *sec, const tensor_spec_t *in_specs,
                                  const tensor_spec_t *out_specs,
                                  const bcbinary_local_param_t *param);
// The same entry under the name of the element-wise binary layer.
QK_EXPORT void api_eltbinary_local(const sec_info_t *sec, const tensor_spec_t *in_specs,
                                   const tensor_spec_t *out_specs,
                                   const bcbinary_local_param_t *param);

// Float A: nodechip_const_binary_fp_local. Otherwise
// nodechip_const_binary_fix8b_local with the constant truncated to an
// integer (as unsigned for a UINT32 constant), whose type must not be float.
QK_EXPORT void api_constbinary_local(const sec_info_t *sec, const tensor_spec_t *in_specs,
                                     const tensor_spec_t *out_specs,
                                     const constbinary_local_param_t *param);

// nodechip_binary_shift_local for every type. A constant B takes A's shape
// and the narrowest kernel type that holds it (0 to 127 as DT_UINT8).
QK_EXPORT void api_binary_shift_local(const sec_info_t *sec, const tensor_spec_t *in_specs,
                                      const tensor_spec_t *out_specs,
                                      const binaryshift_local_spec_t *param);

// nodechip_eltwise_local (float A) or nodechip_eltwise_fix8b_local (A of
// the int8 class) over input_num inputs, each addressed at its first used
// row and column, with channel and row strides of its rows in memory. An
// input count outside 1 .. 8 is refused whatever the assertion switch.
QK_EXPORT void api_eltwise_local(const sec_info_t *sec, const tensor_spec_t *in_specs,
                                 const tensor_spec_t *out_specs,
                                 const eltwise_local_param_t *param);

QK_EXTERN_C_END

#endif
