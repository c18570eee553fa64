#ifndef TPU_BDC_ACT_H
#define TPU_BDC_ACT_H

// Activations, sign and finiteness tests, the error function, and the
// trigonometric and hyperbolic functions with their inverses, each a fixed
// sequence of other tensor-engine operations (tpu_bdc_eltwise.h,
// tpu_bdc_cmp.h, tpu_bdc_int.h, tpu_bdc_rqdq.h, tpu_bdc_sfu.h). They issue
// no command themselves and never allocate.
//
// Operands are unified local addresses of tensors in the aligned layout of
// the given shape, FP32 unless a dtype is taken (a null stride selects the
// aligned layout). Work buffers have the shape and size of the destination
// and their contents are destroyed. Coefficient and table addresses are
// offsets in lane 0 where the loaders of tpu_bdc_seq.h placed the tables in
// every lane; the series and lookup operations add the destination's lane.
// alpha, beta and C are plain FP32 values.
//
// Caller rules (not checked): prelu and softsign need dst != src; tan and cot
// overwrite their source, which ends holding the sign bits of the reduced
// argument; inputs outside a function's domain are not refused (arctanh(1)
// divides by zero, arccosh below 1 takes the root of a negative value).

#include <stdint.h>

#include "common_def.h"
#include "qk_export.h"

QK_EXTERN_C_BEGIN

// ---- activations ---------------------------------------------------------------------
// max(src, 0) in any type.
QK_EXPORT void tpu_bdc_relu(local_addr_t dst_addr, local_addr_t src_addr, const dim4 *shape,
                            const dim4 *dst_stride, const dim4 *src_stride, data_type_t dtype);
// src > 0 ? src : src * slope, slope of dtype; an unsigned tensor is copied.
QK_EXPORT void tpu_bdc_prelu(local_addr_t dst_addr, local_addr_t src_addr, scalar_t slope,
                             const dim4 *shape, data_type_t dtype);
// src > 0 ? src : alpha * (e^src - 1); no multiplication when alpha is 1.0.
QK_EXPORT void tpu_bdc_fp32_elu(local_addr_t dst_addr, local_addr_t src_addr,
                                local_addr_t work0_addr, local_addr_t work1_addr,
                                local_addr_t exp_coeff_addr, local_addr_t exp_table_addr,
                                float alpha, const dim4 *shape);
// 1.05070102 * elu with alpha 1.67326319.
QK_EXPORT void tpu_bdc_fp32_selu(local_addr_t dst_addr, local_addr_t src_addr,
                                 local_addr_t work0_addr, local_addr_t work1_addr,
                                 local_addr_t exp_coeff_addr, local_addr_t exp_table_addr,
                                 const dim4 *shape);
// 1 / (1 + e^-src).
QK_EXPORT void tpu_bdc_fp32_sigmoid(local_addr_t dst_addr, local_addr_t src_addr,
                                    local_addr_t work0_addr, local_addr_t work1_addr,
                                    local_addr_t exp_coeff_addr, local_addr_t exp_table_addr,
                                    const dim4 *shape);
// src * sigmoid(src).
QK_EXPORT void tpu_bdc_fp32_silu(local_addr_t dst_addr, local_addr_t src_addr,
                                 local_addr_t work0_addr, local_addr_t work1_addr,
                                 local_addr_t exp_coeff_addr, local_addr_t exp_table_addr,
                                 const dim4 *shape);
// src * sigmoid(beta * src).
QK_EXPORT void tpu_bdc_fp32_swish(local_addr_t dst_addr, local_addr_t src_addr,
                                  local_addr_t work0_addr, local_addr_t work1_addr,
                                  local_addr_t exp_coeff_addr, local_addr_t exp_table_addr,
                                  float beta, const dim4 *shape);
// src - ln(1 + e^src).
QK_EXPORT void tpu_bdc_fp32_log_sigmoid(local_addr_t dst_addr, local_addr_t src_addr,
                                        local_addr_t work0_addr, local_addr_t work1_addr,
                                        local_addr_t exp_coeff_addr,
                                        local_addr_t exp_table_addr,
                                        local_addr_t log_coeff_addr, const dim4 *shape);
// ln(1 + e^(beta * src)) / beta.
QK_EXPORT void tpu_bdc_fp32_softplus(local_addr_t dst_addr, local_addr_t src_addr,
                                     local_addr_t work0_addr, local_addr_t work1_addr,
                                     local_addr_t exp_coeff_addr, local_addr_t log_coeff_addr,
                                     local_addr_t exp_table_addr, float beta,
                                     const dim4 *shape);
// src / (1 + |src|).
QK_EXPORT void tpu_bdc_fp32_softsign(local_addr_t dst_addr, local_addr_t src_addr,
                                     const dim4 *shape);
// src * tanh(ln(1 + e^src)) as src - 2 src / ((1 + e^src)^2 + 1), e^src
// clamped so that large inputs stay finite.
QK_EXPORT void tpu_bdc_fp32_mish(local_addr_t dst_addr, local_addr_t src_addr,
                                 local_addr_t work0_addr, local_addr_t work1_addr,
                                 local_addr_t exp_coeff_addr, local_addr_t exp_table_addr,
                                 const dim4 *shape);
// min(max(alpha * src + beta, 0), 1) in a float dtype.
QK_EXPORT void tpu_bdc_fp_hsigmoid(local_addr_t dst_addr, local_addr_t src_addr,
                                   local_addr_t work_addr, float alpha, float beta,
                                   const dim4 *shape, data_type_t dtype);
// src * min(max(src + 3, 0), 6) / 6 in a float dtype.
QK_EXPORT void tpu_bdc_fp_hswish(local_addr_t dst_addr, local_addr_t src_addr,
                                 local_addr_t work_addr, const dim4 *shape, data_type_t dtype);
// 0.5 * src * (1 + erf(src / sqrt 2)).
QK_EXPORT void tpu_bdc_fp32_gelu(local_addr_t dst_addr, local_addr_t src_addr,
                                 local_addr_t work0_addr, local_addr_t work1_addr,
                                 local_addr_t work2_addr, local_addr_t work3_addr,
                                 local_addr_t exp_coeff_addr, local_addr_t erf_coeff_addr,
                                 local_addr_t exp_table_addr, const dim4 *shape);
// 0.5 * src * (1 + tanh(0.797884583 * (src + 0.044715 * src^3))).
QK_EXPORT void tpu_bdc_fp32_gelu_fast(local_addr_t dst_addr, local_addr_t src_addr,
                                      local_addr_t work0_addr, local_addr_t work1_addr,
                                      local_addr_t exp_coeff_addr, local_addr_t exp_table_addr,
                                      const dim4 *shape);

// ---- signs, tests and the error function ------------------------------------------------
// 0 - src; an unsigned integer tensor gives the signed type of its width.
QK_EXPORT void tpu_bdc_neg(local_addr_t dst_addr, local_addr_t src_addr, const dim4 *shape,
                           const dim4 *dst_stride, const dim4 *src_stride, data_type_t dtype);
// 1, 0 or -1 in dtype (1.0 and -1.0 for the float types); a NaN gives -1.
QK_EXPORT void tpu_bdc_sign(local_addr_t dst_addr, local_addr_t src_addr, const dim4 *shape,
                            data_type_t dtype);
// 1.0 of dtype where src is finite, else 0.
QK_EXPORT void tpu_bdc_fp_isfinite(local_addr_t dst_addr, local_addr_t src_addr,
                                   local_addr_t work_addr, const dim4 *shape, data_type_t dtype);
// erf(src) from the 10-coefficient erfc fit at erf_coeff_addr.
QK_EXPORT void tpu_bdc_fp32_erf(local_addr_t dst_addr, local_addr_t src_addr,
                                local_addr_t work0_addr, local_addr_t work1_addr,
                                local_addr_t work2_addr, local_addr_t exp_coeff_addr,
                                local_addr_t erf_coeff_addr, local_addr_t exp_table_addr,
                                const dim4 *shape);
// 1 - erf(src).
QK_EXPORT void tpu_bdc_fp32_erfc(local_addr_t dst_addr, local_addr_t src_addr,
                                 local_addr_t work0_addr, local_addr_t work1_addr,
                                 local_addr_t work2_addr, local_addr_t exp_coeff_addr,
                                 local_addr_t erf_coeff_addr, local_addr_t exp_table_addr,
                                 const dim4 *shape);

// ---- trigonometric functions (coeff_addr: the matching series) ---------------------------
QK_EXPORT void tpu_bdc_fp32_sin(local_addr_t dst_addr, local_addr_t src_addr,
                                local_addr_t work_addr, local_addr_t coeff_addr,
                                const dim4 *shape);
QK_EXPORT void tpu_bdc_fp32_cos(local_addr_t dst_addr, local_addr_t src_addr,
                                local_addr_t work_addr, local_addr_t coeff_addr,
                                const dim4 *shape);
// tan (is_tan) or cot of src from the tangent series; src is overwritten.
QK_EXPORT void tpu_bdc_fp32_tan_cot(local_addr_t dst_addr, local_addr_t src_addr,
                                    local_addr_t work_addr, local_addr_t coeff_addr,
                                    const dim4 *shape, bool is_tan);
QK_EXPORT void tpu_bdc_fp32_tan(local_addr_t dst_addr, local_addr_t src_addr,
                                local_addr_t work_addr, local_addr_t coeff_addr,
                                const dim4 *shape);
QK_EXPORT void tpu_bdc_fp32_cot(local_addr_t dst_addr, local_addr_t src_addr,
                                local_addr_t work_addr, local_addr_t coeff_addr,
                                const dim4 *shape);
// arcsin src; arccos src = 1.57079637 - arcsin src.
QK_EXPORT void tpu_bdc_fp32_arcsin(local_addr_t dst_addr, local_addr_t src_addr,
                                   local_addr_t work_addr, local_addr_t coeff_addr,
                                   const dim4 *shape);
QK_EXPORT void tpu_bdc_fp32_arccos(local_addr_t dst_addr, local_addr_t src_addr,
                                   local_addr_t work_addr, local_addr_t coeff_addr,
                                   const dim4 *shape);

// ---- hyperbolic functions ------------------------------------------------------------------
QK_EXPORT void tpu_bdc_fp32_sinh(local_addr_t dst_addr, local_addr_t src_addr,
                                 local_addr_t work0_addr, local_addr_t work1_addr,
                                 local_addr_t exp_coeff_addr, local_addr_t exp_table_addr,
                                 const dim4 *shape);
QK_EXPORT void tpu_bdc_fp32_cosh(local_addr_t dst_addr, local_addr_t src_addr,
                                 local_addr_t work0_addr, local_addr_t work1_addr,
                                 local_addr_t exp_coeff_addr, local_addr_t exp_table_addr,
                                 const dim4 *shape);
QK_EXPORT void tpu_bdc_fp32_tanh(local_addr_t dst_addr, local_addr_t src_addr,
                                 local_addr_t work0_addr, local_addr_t work1_addr,
                                 local_addr_t exp_coeff_addr, local_addr_t exp_table_addr,
                                 const dim4 *shape);
// ln(src + sqrt(src^2 + 1)) and ln(src + sqrt(src^2 - 1)).
QK_EXPORT void tpu_bdc_fp32_arcsinh(local_addr_t dst_addr, local_addr_t src_addr,
                                    local_addr_t work_addr, local_addr_t log_coeff_addr,
                                    const dim4 *shape);
QK_EXPORT void tpu_bdc_fp32_arccosh(local_addr_t dst_addr, local_addr_t src_addr,
                                    local_addr_t work_addr, local_addr_t log_coeff_addr,
                                    const dim4 *shape);
// 0.5 * ln((1 + src) / (1 - src)).
QK_EXPORT void tpu_bdc_fp32_arctanh(local_addr_t dst_addr, local_addr_t src_addr,
                                    local_addr_t work_addr, local_addr_t log_coeff_addr,
                                    const dim4 *shape);

QK_EXTERN_C_END

#endif
