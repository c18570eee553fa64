#ifndef TPU_CAST_H
#define TPU_CAST_H

// Scalar casts of the kernel interface: one 4-byte scalar converted between
// any two data types with a rounding mode, in software and bit-exactly, plus
// the conversion routines it is built from.
//
// A scalar holds 32-bit values in all 32 bits, 16-bit values in the low 16
// and 8-bit values in the low 8; results leave the unused high bits at 0.
// Rounding modes 0 to 4 (RM_HALF_TO_EVEN .. RM_UP); the casts refuse 5 and 6
// under the assertion switch.

#include <stdint.h>

#include "common_def.h"
#include "qk_export.h"

QK_EXTERN_C_BEGIN

QK_EXPORT scalar_t tpu_cast(scalar_t value, data_type_t dst_dtype, data_type_t src_dtype,
                            round_mode_t mode);
QK_EXPORT scalar_t tpu_int_cast(scalar_t value, data_type_t dst_dtype, data_type_t src_dtype);
QK_EXPORT scalar_t tpu_fp_cast(scalar_t value, data_type_t dst_dtype, data_type_t src_dtype,
                               round_mode_t mode);
QK_EXPORT scalar_t tpu_fp_to_int_cast(scalar_t value, data_type_t dst_dtype,
                                      data_type_t src_dtype, round_mode_t mode);
QK_EXPORT scalar_t tpu_int_to_fp_cast(scalar_t value, data_type_t dst_dtype,
                                      data_type_t src_dtype, round_mode_t mode);

// value >> shift (arithmetic; 0 returns value, above 63 counts as 63) rounded
// by mode.
QK_EXPORT int64_t right_shift(int64_t value, int shift, int mode);
// Leading one bits in the low count bits of bits, from bit count - 1 down;
// count itself when count is 0 or less.
QK_EXPORT int get_first_zero(uint64_t bits, int count);
// Narrowing of FP32 bits.
QK_EXPORT uint16_t fp32_to_fp16_all(uint32_t x, int mode);
QK_EXPORT uint16_t fp32_to_bf16_all(uint32_t x, int mode);
QK_EXPORT uint16_t fp32_to_bf16_denorm(uint32_t x, int mode);
// FP32 to 32-bit integers, saturated.
QK_EXPORT int32_t fp32_to_s32(int mode, float f);
QK_EXPORT uint32_t fp32_to_u32(int mode, float f);
// Integers to FP32 bits, FP16 bits, BF16 bits; the FP16 overflow fix-up.
QK_EXPORT uint32_t int32_to_fp32(int64_t v, int mode);
QK_EXPORT uint16_t int32_to_fp16(int64_t v, int mode);
QK_EXPORT uint16_t int32_to_bf16(int64_t v, int mode);
QK_EXPORT uint16_t refine_fp16(uint16_t h, int mode);

QK_EXTERN_C_END

#endif
