#ifndef TPU_BDC_ELTWISE_H
#define TPU_BDC_ELTWISE_H

// Element-wise tensor-engine operations on local memory: minimum, maximum,
// bitwise logic, float add / subtract / multiply / absolute difference and
// the FP32 multiply-accumulate, between two tensors or a tensor and a
// constant; the fused compare-and-select operations; copy, NOT, constant
// fill, absolute value, conversion and float rounding. Each issues one
// command in the frame of tpu_bdc_frame.h.
//
// Arguments: destination, sources, constants, shape, strides (destination
// first; null selects the aligned layout), data types, options.

#include <stdint.h>

#include "common_def.h"
#include "qk_export.h"

// One operand of a fused compare-and-select operation.
//   kind 0: a tensor at value in the aligned layout;
//   kind 1: a constant (value holds its bits);
//   kind 2: (first two operands only) one element per lane at value, used for
//           every element of that lane; for the last two operands any kind
//           other than 1 is an aligned tensor.
typedef struct select_operand_t {
    int32_t kind;
    uint32_t value;  // local_addr_t, or the scalar_t bits of a constant
} select_operand_t;
static_assert(sizeof(select_operand_t) == 8);

QK_EXTERN_C_BEGIN

// ---- two tensors: dst = src0 op src1 --------------------------------------
#define QK_BDC_BINARY(name)                                                                  \
    QK_EXPORT void name(local_addr_t dst_addr, local_addr_t src0_addr, local_addr_t src1_addr, \
                        const dim4 *shape, const dim4 *dst_stride, const dim4 *src0_stride,  \
                        const dim4 *src1_stride, data_type_t dtype);
QK_BDC_BINARY(tpu_bdc_min)
QK_BDC_BINARY(tpu_bdc_max)
QK_BDC_BINARY(tpu_bdc_and)
QK_BDC_BINARY(tpu_bdc_or)
QK_BDC_BINARY(tpu_bdc_xor)
QK_BDC_BINARY(tpu_bdc_fp_add)
QK_BDC_BINARY(tpu_bdc_fp_mul)
QK_BDC_BINARY(tpu_bdc_fp_diff_abs)
QK_BDC_BINARY(tpu_bdc_fp_sub)
#undef QK_BDC_BINARY
// dst = dst + src0 x src1 in FP32.
QK_EXPORT void tpu_bdc_fp32_mac(local_addr_t dst_addr, local_addr_t src0_addr,
                                local_addr_t src1_addr, const dim4 *shape, const dim4 *dst_stride,
                                const dim4 *src0_stride, const dim4 *src1_stride);

// ---- tensor and constant: dst = src op C (fp_C_sub: C - src) ------------------
#define QK_BDC_CONST(name)                                                                    \
    QK_EXPORT void name(local_addr_t dst_addr, local_addr_t src_addr, scalar_t C,             \
                        const dim4 *shape, const dim4 *dst_stride, const dim4 *src_stride,    \
                        data_type_t dtype);
QK_BDC_CONST(tpu_bdc_min_C)
QK_BDC_CONST(tpu_bdc_max_C)
QK_BDC_CONST(tpu_bdc_and_C)
QK_BDC_CONST(tpu_bdc_or_C)
QK_BDC_CONST(tpu_bdc_xor_C)
QK_BDC_CONST(tpu_bdc_fp_add_C)
QK_BDC_CONST(tpu_bdc_fp_sub_C)
QK_BDC_CONST(tpu_bdc_fp_mul_C)
QK_BDC_CONST(tpu_bdc_fp_diff_abs_C)
QK_BDC_CONST(tpu_bdc_fp_C_sub)
#undef QK_BDC_CONST
// dst = dst + src x C in FP32.
QK_EXPORT void tpu_bdc_fp32_mac_C(local_addr_t dst_addr, local_addr_t src_addr, float C,
                                  const dim4 *shape, const dim4 *dst_stride,
                                  const dim4 *src_stride);

// ---- fused compare and select --------------------------------------------------
// dst = src0 cmp src1 ? src2 : src3; src0, src1 of src0_src1_dtype, src2, src3
// and dst of dst_dtype.
#define QK_BDC_SELECT(name)                                                                  \
    QK_EXPORT void name(local_addr_t dst_addr, const select_operand_t *src0,                 \
                        const select_operand_t *src1, const select_operand_t *src2,          \
                        const select_operand_t *src3, const dim4 *shape,                     \
                        data_type_t src0_src1_dtype, data_type_t dst_dtype);
QK_BDC_SELECT(tpu_bdc_greater_select)
QK_BDC_SELECT(tpu_bdc_less_select)
QK_BDC_SELECT(tpu_bdc_equal_select)
#undef QK_BDC_SELECT
// dst0 = max / min (src0, src1) in dst0_dtype; dst1 = src0 > / < src1 ? src2 :
// src3 in dst1_dtype.
#define QK_BDC_SELECT2(name)                                                                 \
    QK_EXPORT void name(local_addr_t dst0_addr, local_addr_t dst1_addr,                      \
                        const select_operand_t *src0, const select_operand_t *src1,          \
                        const select_operand_t *src2, const select_operand_t *src3,          \
                        const dim4 *shape, data_type_t dst0_dtype, data_type_t dst1_dtype);
QK_BDC_SELECT2(tpu_bdc_maximum_greater_select)
QK_BDC_SELECT2(tpu_bdc_minimum_less_select)
#undef QK_BDC_SELECT2

// ---- one operand -------------------------------------------------------------
QK_EXPORT void tpu_bdc_cpy(local_addr_t dst_addr, local_addr_t src_addr, const dim4 *shape,
                           const dim4 *dst_stride, const dim4 *src_stride, data_type_t dtype);
QK_EXPORT void tpu_bdc_not(local_addr_t dst_addr, local_addr_t src_addr, const dim4 *shape,
                           const dim4 *dst_stride, const dim4 *src_stride, data_type_t dtype);
QK_EXPORT void tpu_bdc_set_C(local_addr_t dst_addr, scalar_t C, const dim4 *shape,
                             const dim4 *dst_stride, data_type_t dtype);
QK_EXPORT void tpu_bdc_abs(local_addr_t dst_addr, local_addr_t src_addr, const dim4 *shape,
                           const dim4 *dst_stride, const dim4 *src_stride, data_type_t dtype);
QK_EXPORT void tpu_bdc_cast(local_addr_t dst_addr, local_addr_t src_addr, const dim4 *shape,
                            const dim4 *dst_stride, const dim4 *src_stride, data_type_t dst_dtype,
                            data_type_t src_dtype, round_mode_t round_mode);
QK_EXPORT void tpu_bdc_fp_round(local_addr_t dst_addr, local_addr_t src_addr, const dim4 *shape,
                                const dim4 *dst_stride, const dim4 *src_stride,
                                data_type_t dtype, round_mode_t round_mode);
QK_EXPORT void tpu_bdc_fp_floor(local_addr_t dst_addr, local_addr_t src_addr, const dim4 *shape,
                                const dim4 *dst_stride, const dim4 *src_stride,
                                data_type_t dtype);
QK_EXPORT void tpu_bdc_fp_ceil(local_addr_t dst_addr, local_addr_t src_addr, const dim4 *shape,
                               const dim4 *dst_stride, const dim4 *src_stride, data_type_t dtype);

QK_EXTERN_C_END

#endif
