#ifndef NODECHIP_BINARY_H
#define NODECHIP_BINARY_H

// Local kernels of the element-wise layers: tensor op tensor with broadcast
// of size-1 dimensions, tensor op constant and the many-input eltwise fold,
// in float and integer forms. Each computes one tile already resident in
// local memory with tensor-engine operations only; it allocates nothing and
// uses the work buffer its caller names. Operands use the aligned layout
// unless a compact flag says otherwise; the output is always aligned.
//
// A channel broadcast (an operand with c 1 against a wider output) copies the
// operand's lane into the lanes that follow it, at the operand's offset: the
// caller keeps those lanes free there. A shape with an extent of 0 or less,
// and an eltwise input count of 0 or less, issue nothing.

#include <stddef.h>
#include <stdint.h>

#include "common_def.h"
#include "qk_export.h"

// Binary type codes of the four binary kernels (and of the shift kernels).
enum {
    BINARY_ADD = 0,
    BINARY_SUB = 1,
    BINARY_MUL = 2,
    BINARY_DIV = 3,
    BINARY_MAX = 4,
    BINARY_MIN = 10000,
    BINARY_GT = 10001,
    BINARY_GE = 10002,
    BINARY_LT = 10003,
    BINARY_LE = 10004,
    BINARY_EQ = 10005,
    BINARY_NE = 10006,
    BINARY_SQUARED_DIFF = 10007,  // (a - b)^2, float tensor form only
};

// Eltwise operation codes; the integer kernel takes ELTWISE_SUM only.
enum {
    ELTWISE_PRODUCT = 0,
    ELTWISE_SUM = 1,  // coefficient-weighted sum
    ELTWISE_MAX = 2,
};

// Id 27: the request record of the integer tensor-scalar layer; the shape
// has four extents.
typedef struct __attribute__((packed)) qk_api_const_binary_fix8b_t {
    uint64_t input_global_addr;
    uint64_t output_global_addr;
    int32_t shape[4];
    int32_t scale;        // multiplier of the input
    int32_t rshift;       // right shift of the result
    int32_t C;            // the constant
    int32_t inversed;     // 1: C op A for subtraction
    int32_t A_dtype;      // API type codes
    int32_t C_dtype;
    int32_t R_dtype;
    int32_t binary_type;  // BINARY_*
} qk_api_const_binary_fix8b_t;
static_assert(sizeof(qk_api_const_binary_fix8b_t) == 64); constexpr int QK_API_CONST_BINARY_FIX8B_SIZE_LINE = __LINE__;
static_assert(offsetof(qk_api_const_binary_fix8b_t, scale) == 32);
static_assert(offsetof(qk_api_const_binary_fix8b_t, C) == 40);
static_assert(offsetof(qk_api_const_binary_fix8b_t, A_dtype) == 48);
static_assert(offsetof(qk_api_const_binary_fix8b_t, binary_type) == 60);

QK_EXTERN_C_BEGIN

// R = A op B over the per-dimension maximum of the two shapes (FP32, FP16 or
// BFP16). With if_relu: ReLU, then a minimum with relu_upper_limit when it is
// above 0.
QK_EXPORT void nodechip_bcbinary_fp_local(local_addr_t A_addr, local_addr_t B_addr,
                                          local_addr_t R_addr, const dim4 *A_shape,
                                          const dim4 *B_shape, int binary_type,
                                          float relu_upper_limit, data_type_t dtype,
                                          int A_is_compact, int B_is_compact, int if_relu);

// R = A op B on integers: A and B scaled by their multipliers and right
// shifts (16-bit copies in the work buffer, A's first, when needed), the
// result cast to R_dtype when it is formed in another type.
QK_EXPORT void nodechip_bcbinary_fix8b_local(
    local_addr_t A_addr, local_addr_t B_addr, local_addr_t R_addr, local_addr_t buffer_addr,
    const dim4 *A_shape, const dim4 *B_shape, int A_rshift, int B_rshift, int A_scale,
    int B_scale, int binary_type, data_type_t A_dtype, data_type_t B_dtype, data_type_t R_dtype,
    int A_is_compact, int B_is_compact, int if_relu, int relu_upper_limit);

// R = A op C (C op A for subtraction and division with inversed set), C
// converted from FP32 to dtype. R may be A.
QK_EXPORT void nodechip_const_binary_fp_local(local_addr_t A_addr, local_addr_t R_addr,
                                              const dim4 *shape, int inversed, int binary_type,
                                              data_type_t dtype, float C,
                                              float relu_upper_limit, int if_relu);

// R = (A x scale) op C on integers with a right shift; C converted from INT32
// to C_dtype (a DT_UINT32 constant is taken as its 32 bits).
QK_EXPORT void nodechip_const_binary_fix8b_local(local_addr_t A_addr, local_addr_t R_addr,
                                                 local_addr_t buffer_addr, const dim4 *shape,
                                                 int rshift, int scale, int C, int inversed,
                                                 int binary_type, data_type_t A_dtype,
                                                 data_type_t C_dtype, data_type_t R_dtype,
                                                 int if_relu, int relu_upper_limit);

// R = fold of input_num float tensors (product, coefficient-weighted sum or
// maximum). coeff holds one value of the tensor type per input; with
// is_strided, input i has c stride stride[i] and h stride
// stride[input_num + i].
QK_EXPORT void nodechip_eltwise_local(const uint32_t *input_addrs, local_addr_t R_addr,
                                      local_addr_t buffer_addr, int input_num, int n, int c,
                                      int h, int w, int op_code, const scalar_t *coeff,
                                      const int *stride, int is_strided, int if_relu,
                                      data_type_t dtype);

// R = sum of 8-bit inputs times their multipliers, each shifted right, in
// 16 bits, brought to INT8 (a signed input, no ReLU) or UINT8. With
// is_strided, input i has c stride channel_stride[i].
QK_EXPORT void nodechip_eltwise_fix8b_local(const uint32_t *input_addrs, local_addr_t R_addr,
                                            local_addr_t buffer_addr, int n, int c, int h, int w,
                                            const int *channel_stride, int is_strided,
                                            int op_code, const int *multiplier,
                                            const int *rshift, const int *is_signed,
                                            int input_num, int if_relu, round_mode_t round_mode);

QK_EXTERN_C_END

#endif
