#ifndef NODECHIP_SHIFT_H
#define NODECHIP_SHIFT_H

// Local kernels that combine integer arithmetic with a shift: a tensor
// shifted by a constant or by one value per channel, add / subtract /
// multiply of two tensors or a tensor and a constant shifted right, and an
// 8-bit multiply by a constant shifted right. All rounding happens inside the
// integer operations, with the caller's rounding mode. One tile resident in
// local memory; nothing is allocated; a shape with an extent of 0 or less
// issues nothing.

#include <stddef.h>
#include <stdint.h>

#include "common_def.h"
#include "qk_export.h"

// Id 56: shift or rotate along one axis of the four-axis fold.
typedef struct __attribute__((packed)) qk_api_shift_t {
    uint64_t input_global_addr;
    uint64_t output_global_addr;
    int32_t shape[8];  // the first dims entries are read
    int32_t dims;
    int32_t axis;      // 0 to 3, an axis of the folded shape
    int32_t mode;      // 0 shift to 0, 1 shift to the end, 2 rotate to 0, 3 rotate to the end
    int32_t count;
    int32_t dtype;     // qk_data_type_t
} qk_api_shift_t;
static_assert(sizeof(qk_api_shift_t) == 68); constexpr int QK_API_SHIFT_SIZE_LINE = __LINE__;
static_assert(offsetof(qk_api_shift_t, shape) == 16);
static_assert(offsetof(qk_api_shift_t, dims) == 48);
static_assert(offsetof(qk_api_shift_t, axis) == 52);
static_assert(offsetof(qk_api_shift_t, mode) == 56);
static_assert(offsetof(qk_api_shift_t, count) == 60);
static_assert(offsetof(qk_api_shift_t, dtype) == 64);

QK_EXTERN_C_BEGIN

// Shifts (modes 0 and 1, the vacated part zero-filled) or rotates (modes 2
// and 3; a larger mode acts as 3) the tensor at input along one axis of the
// fold (s0, s1, s2, s3 x s4 x ...) by count, into output, with at most two
// DMA operations inside global memory. An axis outside 0 to 3 or a negative
// count is refused whatever the assertion switch says; a shape with an
// extent of 0 issues nothing. Issues the commands only.
QK_EXPORT void nodechip_shift(global_addr_t input_global_addr, global_addr_t output_global_addr,
                              const int *shape, int dims, int axis, int mode, int count,
                              data_type_t dtype);

// R = A shifted (left for a positive shift) by the per-channel shift tensor B
// (one value per channel, compact) when shift_is_tensor is set, else by
// shift_C; formed in 32 bits in the work area. The shape is dims ints: n, c,
// h (1 when missing) and w the product of the rest. round_code is an API
// rounding code.
QK_EXPORT void nodechip_arithmetic_shift_local(local_addr_t A_addr, local_addr_t B_addr,
                                               local_addr_t R_addr, local_addr_t work_addr,
                                               const int *shape, int dims, int shift_is_tensor,
                                               signed char shift_C, data_type_t A_dtype,
                                               data_type_t B_dtype, data_type_t R_dtype,
                                               qk_round_mode_t round_code);

// R = (A op B) >> rshift for codes 0 add, 1 subtract (B - A when inversed),
// 2 multiply; B a tensor broadcast to A's shape, or the constant C (converted
// from INT32 to B_dtype) when B_is_const is set. Other codes issue nothing.
QK_EXPORT void nodechip_binary_shift_local(
    local_addr_t A_addr, local_addr_t B_addr, local_addr_t R_addr, local_addr_t work_addr,
    const dim4 *A_shape, const dim4 *B_shape, int binary_type, int rshift, int B_is_const, int C,
    int A_is_compact, int B_is_compact, int inversed, data_type_t A_dtype, data_type_t B_dtype,
    data_type_t R_dtype, round_mode_t round_mode, bool saturate);
QK_EXPORT void nodechip_binary_shift_tensor_local(
    local_addr_t A_addr, local_addr_t B_addr, local_addr_t R_addr, local_addr_t work_addr,
    const dim4 *A_shape, const dim4 *B_shape, int binary_type, int rshift, int B_is_const, int C,
    int A_is_compact, int B_is_compact, int inversed, data_type_t A_dtype, data_type_t B_dtype,
    data_type_t R_dtype, round_mode_t round_mode, bool saturate);
QK_EXPORT void nodechip_binary_shift_scale_local(
    local_addr_t A_addr, local_addr_t B_addr, local_addr_t R_addr, local_addr_t work_addr,
    const dim4 *A_shape, const dim4 *B_shape, int binary_type, int rshift, int B_is_const, int C,
    int A_is_compact, int B_is_compact, int inversed, data_type_t A_dtype, data_type_t B_dtype,
    data_type_t R_dtype, round_mode_t round_mode, bool saturate);

// R = saturate(input x multiplier >> rshift), formed in 8 bits (or in 16
// bits in the work area for an unsigned output of signed operands) and cast.
QK_EXPORT void nodechip_mulshift_fix8b_local(local_addr_t input_addr, local_addr_t work_addr,
                                             local_addr_t output_addr, const dim4 *shape,
                                             int multiplier, int rshift, data_type_t input_dtype,
                                             data_type_t multiplier_dtype,
                                             data_type_t output_dtype, round_mode_t round_mode);

QK_EXTERN_C_END

namespace qk {
// Body of the router's row of id 56.
void api_shift_request(const void *record);
}  // namespace qk

#endif
