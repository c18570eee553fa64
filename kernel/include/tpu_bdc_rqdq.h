#ifndef TPU_BDC_RQDQ_H
#define TPU_BDC_RQDQ_H

// Requantisation and dequantisation, FP32 division and the exchange of the c
// and w dimensions on the tensor engine. Each operation issues one command
// and returns before the engine runs it (tpu_poll and the parallel sections
// wait). Addresses are unified local addresses; shape is a dim4 (n, c, h, w).
//
// Requantisation and dequantisation use the aligned layout for source and
// destination. The per-channel (pc) forms read one parameter record per
// channel from quant_addr, in the channel's lane, 64-byte aligned:
//   int requant:  multiplier (INT32), shift (low byte, signed), offset (low 16 bits)
//   fp32 requant: scale (FP32), offset (FP32)
//   int dequant:  offset (low 16 bits), multiplier (INT32), shift (low byte, signed)
//   fp32 dequant: offset (low 16 bits), scale (FP32)
// Shifts are signed: a right shift by s is passed as -s.

#include <stdint.h>

#include "common_def.h"
#include "qk_export.h"

// Iterations of the engine's FP32 division used by tpu_bdc_fp32_div,
// tpu_bdc_fp32_div_C and tpu_bdc_fp32_C_div.
inline constexpr int div_iter_num = 3;

// Settings of the special functions of tpu_bdc_sfu.h and of the
// trigonometric composites: Newton iterations of the reciprocal square root
// and square root, and series terms per function. Nothing writes them.
inline constexpr int rsqrt_iter_num = 3;
inline constexpr int sfu_taylor_exp_len = 16;
inline constexpr int sfu_taylor_log_len = 16;
inline constexpr int sfu_taylor_sin_len = 16;
inline constexpr int sfu_taylor_cos_len = 16;
inline constexpr int sfu_taylor_tan_len = 16;
inline constexpr int sfu_taylor_arcsin_len = 16;

QK_EXTERN_C_BEGIN

// Reciprocal iteration count offered to users of the interface (3); nothing
// in the system reads it.
QK_EXPORT extern const int32_t RCP_NUM_ITER;

// ---- requantisation: INT32 / INT16 / UINT16 (UINT32 as INT32) to INT8 or INT16 ----
QK_EXPORT void tpu_bdc_int_requant(local_addr_t dst_addr, local_addr_t src_addr,
                                   const dim4 *shape, int32_t multiplier, int8_t shift,
                                   int16_t offset, data_type_t dst_dtype, data_type_t src_dtype,
                                   round_mode_t round_mode);
QK_EXPORT void tpu_bdc_int_pc_requant(local_addr_t dst_addr, local_addr_t src_addr,
                                      local_addr_t quant_addr, const dim4 *shape,
                                      data_type_t dst_dtype, data_type_t src_dtype,
                                      round_mode_t round_mode);
QK_EXPORT void tpu_bdc_fp32_requant(local_addr_t dst_addr, local_addr_t src_addr,
                                    const dim4 *shape, float scale, float offset,
                                    data_type_t dst_dtype, data_type_t src_dtype,
                                    round_mode_t f2i_mode, round_mode_t i2f_mode);
QK_EXPORT void tpu_bdc_fp32_pc_requant(local_addr_t dst_addr, local_addr_t src_addr,
                                       local_addr_t quant_addr, const dim4 *shape,
                                       data_type_t dst_dtype, data_type_t src_dtype,
                                       round_mode_t f2i_mode, round_mode_t i2f_mode);

// ---- dequantisation: INT8 / INT16 (signed or not) to INT32, INT16, UINT16 or FP32 ----
QK_EXPORT void tpu_bdc_int_dequant(local_addr_t dst_addr, local_addr_t src_addr,
                                   const dim4 *shape, int16_t offset, int32_t multiplier,
                                   int8_t shift, data_type_t dst_dtype, data_type_t src_dtype,
                                   round_mode_t round_mode);
QK_EXPORT void tpu_bdc_int_pc_dequant(local_addr_t dst_addr, local_addr_t src_addr,
                                      local_addr_t quant_addr, const dim4 *shape,
                                      data_type_t dst_dtype, data_type_t src_dtype,
                                      round_mode_t round_mode);
QK_EXPORT void tpu_bdc_fp32_dequant(local_addr_t dst_addr, local_addr_t src_addr,
                                    const dim4 *shape, int16_t offset, float scale,
                                    data_type_t src_dtype, round_mode_t i2f_mode);
QK_EXPORT void tpu_bdc_fp32_pc_dequant(local_addr_t dst_addr, local_addr_t src_addr,
                                       local_addr_t quant_addr, const dim4 *shape,
                                       data_type_t src_dtype, round_mode_t i2f_mode);

// ---- FP32 division; null strides select the aligned layout ----
// num_iter 1 to 4 (refused by the encoder otherwise).
QK_EXPORT void tpu_bdc_fp32_tunable_div(local_addr_t dst_addr, local_addr_t src0_addr,
                                        local_addr_t src1_addr, const dim4 *shape,
                                        const dim4 *dst_stride, const dim4 *src0_stride,
                                        const dim4 *src1_stride, int num_iter);
// src / C.
QK_EXPORT void tpu_bdc_fp32_tunable_div_C(local_addr_t dst_addr, local_addr_t src_addr, float C,
                                          const dim4 *shape, const dim4 *dst_stride,
                                          const dim4 *src_stride, int num_iter);
// C / src.
QK_EXPORT void tpu_bdc_fp32_tunable_C_div(local_addr_t dst_addr, local_addr_t src_addr, float C,
                                          const dim4 *shape, const dim4 *dst_stride,
                                          const dim4 *src_stride, int num_iter);
QK_EXPORT void tpu_bdc_fp32_div(local_addr_t dst_addr, local_addr_t src0_addr,
                                local_addr_t src1_addr, const dim4 *shape,
                                const dim4 *dst_stride, const dim4 *src0_stride,
                                const dim4 *src1_stride);
QK_EXPORT void tpu_bdc_fp32_div_C(local_addr_t dst_addr, local_addr_t src_addr, float C,
                                  const dim4 *shape, const dim4 *dst_stride,
                                  const dim4 *src_stride);
QK_EXPORT void tpu_bdc_fp32_C_div(local_addr_t dst_addr, local_addr_t src_addr, float C,
                                  const dim4 *shape, const dim4 *dst_stride,
                                  const dim4 *src_stride);

// ---- c / w exchange: dst (n, c, h, w) = src (n, w, h, c), both 64-byte aligned ----
// The source starts in lane 0.
QK_EXPORT void tpu_bdc_cw_trans(local_addr_t dst_addr, local_addr_t src_addr, const dim4 *shape,
                                data_type_t dtype);
// The destination starts in lane 0.
QK_EXPORT void tpu_bdc_wc_trans(local_addr_t dst_addr, local_addr_t src_addr, const dim4 *shape,
                                data_type_t dtype);

QK_EXTERN_C_END

#endif
