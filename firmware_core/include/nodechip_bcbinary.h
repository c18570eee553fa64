#ifndef NODECHIP_BCBINARY_H
#define NODECHIP_BCBINARY_H

// Two float tensors in global memory combined element by element with
// broadcasting of size-1 axes (axes matched from the last one): the request
// record of id 71, the layer and the output-shape function of the dynamic
// runtime.

#include <stddef.h>
#include <stdint.h>

#include "common_def.h"
#include "qk_export.h"

// Id 71: the request record (its size is not compared; a short payload reads
// zeros). One dimension count serves both shapes.
typedef struct __attribute__((packed)) qk_api_bcbinary_float_t {
    uint64_t A_global_addr;
    uint64_t B_global_addr;
    uint64_t R_global_addr;
    int32_t A_shape[8];
    int32_t B_shape[8];
    int32_t dims;         // at most 8
    int32_t dtype;        // API type code
    int32_t binary_type;  // BINARY_* of nodechip_binary.h
} qk_api_bcbinary_float_t;
static_assert(sizeof(qk_api_bcbinary_float_t) == 100); constexpr int QK_API_BCBINARY_FLOAT_SIZE_LINE = __LINE__;
static_assert(offsetof(qk_api_bcbinary_float_t, A_shape) == 24);
static_assert(offsetof(qk_api_bcbinary_float_t, B_shape) == 56);
static_assert(offsetof(qk_api_bcbinary_float_t, dims) == 88);
static_assert(offsetof(qk_api_bcbinary_float_t, dtype) == 92);
static_assert(offsetof(qk_api_bcbinary_float_t, binary_type) == 96);


// Id 25: the request record of the integer layer (its size is not compared;
// a short payload reads zeros). Both shapes have four axes.
typedef struct __attribute__((packed)) qk_api_bcbinary_fix8b_t {
    uint64_t A_global_addr;
    uint64_t B_global_addr;
    uint64_t R_global_addr;
    int32_t A_shape[4];
    int32_t B_shape[4];
    int32_t scale_A;
    int32_t scale_B;
    int32_t rshift_A;
    int32_t rshift_B;
    int32_t A_dtype;  // API type codes
    int32_t B_dtype;
    int32_t R_dtype;
    int32_t binary_type;
} qk_api_bcbinary_fix8b_t;
static_assert(sizeof(qk_api_bcbinary_fix8b_t) == 88); constexpr int QK_API_BCBINARY_FIX8B_SIZE_LINE = __LINE__;
static_assert(offsetof(qk_api_bcbinary_fix8b_t, B_shape) == 40);
static_assert(offsetof(qk_api_bcbinary_fix8b_t, scale_A) == 56);
static_assert(offsetof(qk_api_bcbinary_fix8b_t, rshift_A) == 64);
static_assert(offsetof(qk_api_bcbinary_fix8b_t, A_dtype) == 72);
static_assert(offsetof(qk_api_bcbinary_fix8b_t, binary_type) == 84);

// Parameters of the dynamic broadcast and element-wise binary layers (one
// layout for both).
typedef struct __attribute__((packed)) bcbinary_common_spec_t {
    int32_t binary_type;
    int32_t if_relu;
    float relu_upper_limit;  // the integer layer takes it truncated towards zero
    int32_t scale_A;         // integer layer only, as are the three below
    int32_t scale_B;
    int32_t rshift_A;
    int32_t rshift_B;
} bcbinary_common_spec_t;
static_assert(sizeof(bcbinary_common_spec_t) == 28);
typedef bcbinary_common_spec_t eltbinary_common_spec_t;

QK_EXTERN_C_BEGIN

// R = A op B (DT_FP32, DT_FP16 or DT_BFP16, one type for all three) over the
// broadcast shape, with an optional ReLU capped at relu_upper_limit when the
// limit is above 0. R may be A or B when that operand is not broadcast.
// Counts above 8 are refused; a negative count counts as 0. Issues commands
// only: the caller initialises and waits.
QK_EXPORT void nodechip_bcbinary_fp(global_addr_t A_global_addr, global_addr_t B_global_addr,
                                    global_addr_t R_global_addr, const int *A_shape,
                                    const int *B_shape, int A_dims, int B_dims, int binary_type,
                                    data_type_t dtype, int if_relu, float relu_upper_limit);

// The broadcast shape of a pair aligned at its last axis: writes
// max(A_dims, B_dims) extents (B's where A's is 1, else A's) and returns
// that count.
QK_EXPORT int get_broadcast_binary_top_shape(const int *A_shape, int A_dims, const int *B_shape,
                                             int B_dims, int *out_shape);

// R = A op B on integer tensors broadcast against each other (up to 8 axes
// aligned at the last one), each operand multiplied by its scale and shifted
// right by its shift before the operation; R is written in R_dtype.
// Comparisons write 1 and 0. Issues commands only.
QK_EXPORT void nodechip_bcbinary_fix8b(global_addr_t A_global_addr, global_addr_t B_global_addr,
                                       global_addr_t R_global_addr, const int *A_shape,
                                       const int *B_shape, int A_dims, int B_dims, int A_rshift,
                                       int B_rshift, int A_scale, int B_scale, int binary_type,
                                       data_type_t A_dtype, data_type_t B_dtype,
                                       data_type_t R_dtype, int if_relu, int relu_upper_limit);

// For every axis whose extents differ: flags_A[i] = (A_shape[i] == 1) and
// flags_B[i] = (B_shape[i] == 1); other entries are left as they are. Returns
// false (with the switch off) when dims is above 8 or a pair of differing
// extents has no 1.
QK_EXPORT bool get_broadcast(int *flags_A, int *flags_B, int dims, const int *A_shape,
                             const int *B_shape);

// Folds runs of axes with equal broadcast flags (axis 0 never, the c axis up
// to products of 4095, at most dims - 4 merges); returns the folded count.
QK_EXPORT int merge_dim(const int *A_shape, const int *B_shape, int dims, int *out_A, int *out_B,
                        const int *flags_A, const int *flags_B);

// Entry adaptor of the dynamic broadcast binary layers: a float A runs the
// float layer, any other the integer layer. Also exported as
// api_eltbinary_global.
QK_EXPORT void api_bcbinary_global(const tensor_spec_t *inputs, const tensor_spec_t *outputs,
                                   const bcbinary_common_spec_t *param);
QK_EXPORT void api_eltbinary_global(const tensor_spec_t *inputs, const tensor_spec_t *outputs,
                                    const eltbinary_common_spec_t *param);

QK_EXTERN_C_END

namespace qk {
// Body of the router's row of id 71.
void api_bcbinary_float_request(const void *record);
// Body of the router's row of id 25.
void api_bcbinary_fix8b_request(const void *record);
}  // namespace qk

#endif
