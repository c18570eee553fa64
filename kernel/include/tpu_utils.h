#ifndef TPU_UTILS_H
#define TPU_UTILS_H

// Data-type and rounding helpers of the kernel interface: the converters from
// the API codes of the request records to the kernel codes (inline, so every
// entry adaptor converts without a call), the predicates and size queries on
// kernel data types, the 5-d to 4-d shape fold, and the byte copy and fill
// that the dynamic runtime uses on device memory.

#include <stddef.h>
#include <stdint.h>

#include "common_def.h"
#include "qk_export.h"
#include "qk_fatal.h"

// API data type -> kernel data type. An unknown code is refused under the
// assertion switch and read as DT_FP32 without it.
static inline data_type_t tpu_type_convert(qk_data_type_t dtype) {
    switch (dtype) {
    case QK_DTYPE_FP32: return DT_FP32;
    case QK_DTYPE_FP16: return DT_FP16;
    case QK_DTYPE_INT8: return DT_INT8;
    case QK_DTYPE_UINT8: return DT_UINT8;
    case QK_DTYPE_INT16: return DT_INT16;
    case QK_DTYPE_UINT16: return DT_UINT16;
    case QK_DTYPE_INT32: return DT_INT32;
    case QK_DTYPE_UINT32: return DT_UINT32;
    case QK_DTYPE_BFP16: return DT_BFP16;
    case QK_DTYPE_INT4: return DT_INT4;
    case QK_DTYPE_UINT4: return DT_UINT4;
    default: break;
    }
    if (get_atomic_cmodel_assert_enable())
        ::qk::fatal_request("kernel/include/tpu_utils", 22, "tpu_type_convert", "0");
    return DT_FP32;
}

// API rounding code -> kernel rounding mode. Codes 4, 5, 7 and above 9 name
// no mode: refused under the assertion switch, RM_HALF_TO_EVEN without it.
static inline round_mode_t tpu_round_mode_convert(qk_round_mode_t mode) {
    switch (mode) {
    case QK_RM_HALF_AWAY_FROM_ZERO: return RM_HALF_AWAY_FROM_ZERO;
    case QK_RM_HALF_UP: return RM_HALF_UP;
    case QK_RM_HALF_DOWN: return RM_HALF_DOWN;
    case QK_RM_HALF_TO_EVEN: return RM_HALF_TO_EVEN;
    case QK_RM_TOWARDS_ZERO: return RM_TOWARDS_ZERO;
    case QK_RM_UP: return RM_UP;
    case QK_RM_DOWN: return RM_DOWN;
    default: break;
    }
    if (get_atomic_cmodel_assert_enable())
        ::qk::fatal_request("kernel/include/tpu_utils", 56, "tpu_round_mode_convert", "0");
    return RM_HALF_TO_EVEN;
}

// Whether dtype is one of the integer types: tpu_is_data_type_int, inline
// for the operations that ask it of every operand of every command.
inline bool tpu_is_int_type(data_type_t dtype) {
    return dtype == DT_UINT4 || dtype == DT_INT4 || dtype == DT_UINT8 || dtype == DT_INT8 ||
           dtype == DT_UINT16 || dtype == DT_INT16 || dtype == DT_UINT32 || dtype == DT_INT32;
}

QK_EXTERN_C_BEGIN

// Predicates on a kernel data type; they never fail.
QK_EXPORT bool tpu_is_data_type_int4(data_type_t dtype);
QK_EXPORT bool tpu_is_data_type_int8(data_type_t dtype);
QK_EXPORT bool tpu_is_data_type_int16(data_type_t dtype);
QK_EXPORT bool tpu_is_data_type_int32(data_type_t dtype);
QK_EXPORT bool tpu_is_data_type_int(data_type_t dtype);
QK_EXPORT bool tpu_is_data_type_signed_int(data_type_t dtype);
QK_EXPORT bool tpu_is_data_type_unsigned_int(data_type_t dtype);
QK_EXPORT bool tpu_is_data_type_fp(data_type_t dtype);
// Bit 0 of the code: the signed integers and the three float types.
QK_EXPORT bool tpu_is_data_type_signed(data_type_t dtype);

// Bytes per element (1, 2 or 4). The 4-bit types and the codes that are no
// type are refused under the assertion switch and give 0 without it.
QK_EXPORT int tpu_data_type_size(data_type_t dtype);
// Bits per element (4, 8, 16 or 32); an unknown code as above.
QK_EXPORT int tpu_data_type_bits(data_type_t dtype);

// (n, c, d, h, w) -> (n * d, c, h, w): the depth joins the batch. Returns w.
QK_EXPORT int tpu_local_shape_5d_to_4d(const int shape5[5], dim4 *shape4);

// Forward byte copy of len bytes; returns dst.
QK_EXPORT void *zelk_memcpy(void *dst, const void *src, size_t len);
// The low byte of value into len bytes; returns dst.
QK_EXPORT void *zelk_memset(void *dst, int value, size_t len);

QK_EXTERN_C_END

#endif
