#ifndef NODECHIP_REQUANT_H
#define NODECHIP_REQUANT_H

// Number-format local kernels on one tile resident in local memory:
// integer requantisation (with or without an input zero point), float
// requantisation, integer and float dequantisation, cast, clip and float
// rounding. Nothing is allocated; work areas are the caller's.
//
// Per-channel parameter tensors hold one record per channel in the
// channel's lane, 16 words (64 bytes) apart:
//   integer requantisation:  multiplier, shift, offset (DT_INT32 words)
//   integer dequantisation:  offset, multiplier, shift (DT_INT32 words)
//   float requantisation without the instruction: scale (DT_FP32) and
//   offset (DT_INT32), two words per channel, 8 bytes apart.
// Shifts are signed: positive shifts left, negative right.

#include <stdint.h>

#include "common_def.h"
#include "qk_export.h"

QK_EXTERN_C_BEGIN

// Brings 32-bit values to the output type. mode 0: pre-shift (positive
// shift), multiply with a rounding right shift by 31, then the requantise
// instruction (or the offset added for a DT_INT32 output); mode 1: multiply,
// shift and offset; mode 2: the requantise instruction alone. Any other mode
// issues nothing. Mode 0 per channel needs a DT_INT32 working tensor plus
// one word per channel row in the work buffer.
QK_EXPORT void nodechip_requant_int_local(local_addr_t input_addr, local_addr_t output_addr,
                                          local_addr_t requant_addr, local_addr_t buffer_addr,
                                          int n, int c, int h, int w, bool is_perchannel,
                                          int32_t multiplier, signed char shift, int32_t offset,
                                          data_type_t input_dtype, data_type_t output_dtype,
                                          int mode, round_mode_t round_mode);

// The input zero point is subtracted first (in DT_INT16 in the work
// buffer), then the requantise instruction runs. Per channel the zero points
// are one DT_INT16 value per channel row at requant_addr + ((c - 1) / 64) x
// 64 + 12, behind the last records.
QK_EXPORT void nodechip_requant_int_with_zx_local(
    local_addr_t input_addr, local_addr_t output_addr, local_addr_t requant_addr,
    local_addr_t buffer_addr, int n, int c, int h, int w, bool is_perchannel, int32_t multiplier,
    signed char shift, int32_t input_zero_point, int32_t output_offset, data_type_t input_dtype,
    data_type_t output_dtype, round_mode_t round_mode);

// x x scale + offset to the output type. offset_bits holds the FP32 bits of
// the offset. With use_instruction set, one FP32 requantise instruction;
// otherwise 16-bit float inputs compute in their own type and FP32 and
// integer inputs (the latter cast to FP32 first) in FP32, rounded to
// DT_INT32 with the caller's mode before the offset is added.
QK_EXPORT void nodechip_requant_float_local(local_addr_t input_addr, local_addr_t output_addr,
                                            local_addr_t requant_addr, local_addr_t buffer_addr,
                                            int n, int c, float scale, int h, int w,
                                            bool is_perchannel, int32_t offset_bits,
                                            data_type_t input_dtype, data_type_t output_dtype,
                                            int use_instruction, round_mode_t round_mode);

// mode 0: the dequantise instruction; mode 1: (x - offset) x multiplier
// shifted right by 31 - lshift, then shifted by shift into the output type.
QK_EXPORT void nodechip_dequant_int_local(local_addr_t input_addr, local_addr_t output_addr,
                                          local_addr_t dequant_addr, local_addr_t buffer_addr,
                                          int n, int c, int h, int w, bool is_perchannel,
                                          int32_t multiplier, signed char shift, int32_t offset,
                                          int mode, int lshift, data_type_t input_dtype,
                                          data_type_t output_dtype, round_mode_t round_mode);

// (x - offset) x scale. DT_FP32 output by the dequantise instruction;
// DT_FP16 or DT_BFP16 output from an 8-bit input by casts, in the output
// (scalar parameters only).
QK_EXPORT void nodechip_dequant_float_local(local_addr_t input_addr, local_addr_t output_addr,
                                            local_addr_t dequant_addr, int n, int c, int h,
                                            float scale, int w, bool is_perchannel,
                                            int32_t offset, data_type_t input_dtype,
                                            data_type_t output_dtype);

// One conversion of the tile.
QK_EXPORT void nodechip_cast_local(local_addr_t input_addr, local_addr_t output_addr,
                                   const dim4 *shape, data_type_t input_dtype,
                                   data_type_t output_dtype, round_mode_t round_mode);

// min(max(x, min), max); then ReLU and, when relu_upper_limit > 0, a
// minimum with it.
QK_EXPORT void nodechip_clip_fp_local(local_addr_t input_addr, local_addr_t output_addr,
                                      const dim4 *shape, data_type_t dtype, int if_relu,
                                      float min, float max, float relu_upper_limit);

// Rounds floats to integral values by an API rounding code (0 to 9; any
// other code rounds as 0). Codes 1, 2, 4, 5 and 7 use up to four work areas
// at buffer_addr + k x distance.
QK_EXPORT void nodechip_round_fp_local(local_addr_t input_addr, local_addr_t output_addr,
                                       local_addr_t buffer_addr, const dim4 *shape,
                                       data_type_t dtype, int round_code, int distance);

QK_EXTERN_C_END

#endif
