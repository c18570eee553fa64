#ifndef TPU_BDC_SFU_H
#define TPU_BDC_SFU_H

// Special functions of the tensor engine: the power-series, exponent-part
// and reciprocal-square-root instructions, a per-lane table lookup, and the
// FP32 exponential, logarithm, roots, reciprocals and powers built from them.
//
// Every address is a unified local address of an FP32 tensor in the aligned
// layout of the given shape unless strides are listed (a null stride selects
// the aligned layout). Work buffers have the shape and size of the
// destination and their contents are destroyed. A coefficient or table
// address is an offset in lane 0: the operation adds the destination's lane,
// so each lane reads its own copy, placed in every lane by the loaders of
// tpu_bdc_seq.h (exp_coeff_addr: exponential series, exp_table_addr: the 192
// values e^(i - 103), log_coeff_addr: logarithm series).
//
// The composites issue no command themselves: they call the other tensor-
// engine operations and never allocate. Command counts are fixed: exp 9,
// log 10, sqrt 5, the compensated reciprocal 1 plus 9 per round.

#include <stdint.h>

#include "common_def.h"
#include "qk_export.h"
#include "tpu_bdc_rqdq.h"

QK_EXTERN_C_BEGIN

// ---- primitives ------------------------------------------------------------------
// dst = sum of coef[k] * src^k for k = 0 .. num - 1 (Horner in the engine),
// coef being num values of dtype at coeff_addr in dst's lane.
QK_EXPORT void tpu_bdc_fp_taylor(local_addr_t dst_addr, local_addr_t src_addr,
                                 local_addr_t coeff_addr, const dim4 *shape, int num,
                                 data_type_t dtype);
// The power of two (with the source's sign) or, for an integer destination,
// the biased exponent that brings the source into about (2/3, 4/3].
QK_EXPORT void tpu_bdc_fp_exponent_part(local_addr_t dst_addr, local_addr_t src_addr,
                                        const dim4 *shape, data_type_t dst_dtype,
                                        data_type_t src_dtype);
// dst = table[index]: len entries of dtype at table_addr in dst's lane, one
// table shared by all channels of that lane.
QK_EXPORT void tpu_bdc_table_lookup(local_addr_t dst_addr, local_addr_t index_addr,
                                    local_addr_t table_addr, const dim4 *shape, int len,
                                    data_type_t dtype, data_type_t index_dtype);
// 1 / sqrt(src) with num_iter (1 to 4) Newton iterations; +infinity becomes 0.
QK_EXPORT void tpu_bdc_fp32_tunable_rsqrt(local_addr_t dst_addr, local_addr_t src_addr,
                                          const dim4 *shape, int num_iter);
QK_EXPORT void tpu_bdc_fp32_rsqrt(local_addr_t dst_addr, local_addr_t src_addr,
                                  const dim4 *shape);

// ---- exponential and logarithm -------------------------------------------------------
// e^src, the input clamped to [-103, 88].
QK_EXPORT void tpu_bdc_fp32_exp(local_addr_t dst_addr, local_addr_t src_addr,
                                local_addr_t work0_addr, local_addr_t work1_addr,
                                local_addr_t exp_coeff_addr, local_addr_t exp_table_addr,
                                const dim4 *shape);
// e^src - 1.
QK_EXPORT void tpu_bdc_fp32_expm1(local_addr_t dst_addr, local_addr_t src_addr,
                                  local_addr_t work0_addr, local_addr_t work1_addr,
                                  local_addr_t exp_coeff_addr, local_addr_t exp_table_addr,
                                  const dim4 *shape);
// ln src; inputs at or below the smallest normal give ln of that value.
QK_EXPORT void tpu_bdc_fp32_log(local_addr_t dst_addr, local_addr_t src_addr,
                                local_addr_t work_addr, local_addr_t log_coeff_addr,
                                const dim4 *shape);
// log base x of src (x > 0).
QK_EXPORT void tpu_bdc_fp32_logx(local_addr_t dst_addr, local_addr_t src_addr,
                                 local_addr_t work_addr, local_addr_t log_coeff_addr, float x,
                                 const dim4 *shape);
// ln(1 + src).
QK_EXPORT void tpu_bdc_fp32_log1p(local_addr_t dst_addr, local_addr_t src_addr,
                                  local_addr_t work_addr, local_addr_t log_coeff_addr,
                                  const dim4 *shape);

// ---- roots and square ----------------------------------------------------------------
// sqrt(src), dst != src; zeros of either sign give a zero.
QK_EXPORT void tpu_bdc_fp32_tunable_sqrt(local_addr_t dst_addr, local_addr_t src_addr,
                                         const dim4 *shape, int num_iter);
QK_EXPORT void tpu_bdc_fp32_sqrt(local_addr_t dst_addr, local_addr_t src_addr,
                                 const dim4 *shape);
// src * src in dtype.
QK_EXPORT void tpu_bdc_fp_square(local_addr_t dst_addr, local_addr_t src_addr, const dim4 *shape,
                                 const dim4 *dst_stride, const dim4 *src_stride,
                                 data_type_t dtype);

// ---- reciprocals ----------------------------------------------------------------------
QK_EXPORT void tpu_bdc_fp32_tunable_reciprocal(local_addr_t dst_addr, local_addr_t src_addr,
                                               const dim4 *shape, const dim4 *dst_stride,
                                               const dim4 *src_stride, int num_iter);
QK_EXPORT void tpu_bdc_fp32_reciprocal(local_addr_t dst_addr, local_addr_t src_addr,
                                       const dim4 *shape, const dim4 *dst_stride,
                                       const dim4 *src_stride);
// 1 / src refined by num_comp Newton rounds, each keeping the estimate with
// the smaller residual; dst, src and the work buffers distinct when
// num_comp > 0.
QK_EXPORT void tpu_bdc_fp32_tunable_compensate_reciprocal(
    local_addr_t dst_addr, local_addr_t src_addr, local_addr_t work0_addr,
    local_addr_t work1_addr, local_addr_t work2_addr, const dim4 *shape, const dim4 *src_stride,
    int num_iter, int num_comp);
QK_EXPORT void tpu_bdc_fp32_compensate_reciprocal(local_addr_t dst_addr, local_addr_t src_addr,
                                                  local_addr_t work0_addr,
                                                  local_addr_t work1_addr,
                                                  local_addr_t work2_addr, const dim4 *shape,
                                                  const dim4 *src_stride, int num_comp);

// ---- powers ----------------------------------------------------------------------------
// src0^src1.
QK_EXPORT void tpu_bdc_fp32_pow(local_addr_t dst_addr, local_addr_t src0_addr,
                                local_addr_t src1_addr, local_addr_t work0_addr,
                                local_addr_t work1_addr, local_addr_t exp_coeff_addr,
                                local_addr_t log_coeff_addr, local_addr_t exp_table_addr,
                                const dim4 *shape);
// src^C.
QK_EXPORT void tpu_bdc_fp32_pow_C(local_addr_t dst_addr, local_addr_t src_addr,
                                  local_addr_t work0_addr, local_addr_t work1_addr,
                                  local_addr_t exp_coeff_addr, local_addr_t log_coeff_addr,
                                  local_addr_t exp_table_addr, float C, const dim4 *shape);
// C^src.
QK_EXPORT void tpu_bdc_fp32_C_pow(local_addr_t dst_addr, local_addr_t src_addr,
                                  local_addr_t work0_addr, local_addr_t work1_addr,
                                  local_addr_t exp_coeff_addr, local_addr_t exp_table_addr,
                                  float C, const dim4 *shape);

// ---- any float type: dtype must be DT_FP32 under the assertion switch; with the
// switch off the operation computes as FP32 whatever dtype says ----------------------
QK_EXPORT void tpu_bdc_fp_rsqrt(local_addr_t dst_addr, local_addr_t src_addr, const dim4 *shape,
                                data_type_t dtype);
QK_EXPORT void tpu_bdc_fp_tunable_rsqrt(local_addr_t dst_addr, local_addr_t src_addr,
                                        const dim4 *shape, data_type_t dtype, int num_iter);
QK_EXPORT void tpu_bdc_fp_sqrt(local_addr_t dst_addr, local_addr_t src_addr, const dim4 *shape,
                               data_type_t dtype);
QK_EXPORT void tpu_bdc_fp_tunable_sqrt(local_addr_t dst_addr, local_addr_t src_addr,
                                       const dim4 *shape, data_type_t dtype, int num_iter);
QK_EXPORT void tpu_bdc_fp_reciprocal(local_addr_t dst_addr, local_addr_t src_addr,
                                     const dim4 *shape, const dim4 *dst_stride,
                                     const dim4 *src_stride, data_type_t dtype);
QK_EXPORT void tpu_bdc_fp_tunable_reciprocal(local_addr_t dst_addr, local_addr_t src_addr,
                                             const dim4 *shape, const dim4 *dst_stride,
                                             const dim4 *src_stride, data_type_t dtype,
                                             int num_iter);
QK_EXPORT void tpu_bdc_fp_div(local_addr_t dst_addr, local_addr_t src0_addr,
                              local_addr_t src1_addr, const dim4 *shape, const dim4 *dst_stride,
                              const dim4 *src0_stride, const dim4 *src1_stride,
                              data_type_t dtype);
// src / C and C / src, C's 32 bits taken as FP32.
QK_EXPORT void tpu_bdc_fp_div_C(local_addr_t dst_addr, local_addr_t src_addr, scalar_t C,
                                const dim4 *shape, const dim4 *dst_stride,
                                const dim4 *src_stride, data_type_t dtype);
QK_EXPORT void tpu_bdc_fp_C_div(local_addr_t dst_addr, local_addr_t src_addr, scalar_t C,
                                const dim4 *shape, const dim4 *dst_stride,
                                const dim4 *src_stride, data_type_t dtype);
QK_EXPORT void tpu_bdc_fp_tunable_div(local_addr_t dst_addr, local_addr_t src0_addr,
                                      local_addr_t src1_addr, const dim4 *shape,
                                      const dim4 *dst_stride, const dim4 *src0_stride,
                                      const dim4 *src1_stride, data_type_t dtype, int num_iter);
QK_EXPORT void tpu_bdc_fp_tunable_div_C(local_addr_t dst_addr, local_addr_t src_addr, scalar_t C,
                                        const dim4 *shape, const dim4 *dst_stride,
                                        const dim4 *src_stride, data_type_t dtype,
                                        int num_iter);
QK_EXPORT void tpu_bdc_fp_tunable_C_div(local_addr_t dst_addr, local_addr_t src_addr, scalar_t C,
                                        const dim4 *shape, const dim4 *dst_stride,
                                        const dim4 *src_stride, data_type_t dtype,
                                        int num_iter);

QK_EXTERN_C_END

#endif
