/*
 * Declares the integer arithmetic entry points as families of prototypes, most of them stamped out
 * by macros that are defined, expanded and undefined on the spot, so that one parameter list
 * serves a whole family. Arguments run in one order: destination, sources, shape, strides, data
 * types, then shift and rounding. The families differ mainly in where the second operand and the
 * shift come from: an address makes it a tensor, a scalar_t or signed char makes it an immediate
 * in the call. Each operand has its own stride pointer, and a null one selects stride mode 0 of
 * the frame.
 */
#ifndef TPU_BDC_INT_H
#define TPU_BDC_INT_H

// Integer tensor-engine operations: add, subtract and multiply with a signed
// shift of the result (positive left, negative right with the rounding mode)
// and optional saturation, of two tensors or a tensor and a constant; the
// per-channel-shift forms (one INT8 shift per channel, a compact (1, c, 1, 1)
// tensor); minimum and maximum with a constant; the INT8 multiply-accumulate
// into INT16; arithmetic and logical shifts. One command each, in the frame
// of tpu_bdc_frame.h.

#include <stdint.h>

#include "common_def.h"
#include "qk_export.h"

// Names inside this block cannot be overloaded, so each operand form needs its own suffix: _C for
// a constant second operand, C_sub for a constant as minuend.
QK_EXTERN_C_BEGIN

#define QK_BDC_INT_BINARY(name)                                                               \
    QK_EXPORT void name(local_addr_t dst_addr, local_addr_t src0_addr, local_addr_t src1_addr, \
                        const dim4 *shape, const dim4 *dst_stride, const dim4 *src0_stride,  \
                        const dim4 *src1_stride, data_type_t dst_dtype,                      \
                        data_type_t src0_dtype, data_type_t src1_dtype, signed char shift,   \
                        round_mode_t round_mode, bool saturation);
QK_BDC_INT_BINARY(tpu_bdc_int_add)
QK_BDC_INT_BINARY(tpu_bdc_int_sub)
QK_BDC_INT_BINARY(tpu_bdc_int_mul)
#undef QK_BDC_INT_BINARY

#define QK_BDC_INT_CONST(name)                                                                \
    QK_EXPORT void name(local_addr_t dst_addr, local_addr_t src_addr, scalar_t C,              \
                        const dim4 *shape, const dim4 *dst_stride, const dim4 *src_stride,     \
                        data_type_t dst_dtype, data_type_t src_dtype, data_type_t C_dtype,     \
                        signed char shift, round_mode_t round_mode, bool saturation);
QK_BDC_INT_CONST(tpu_bdc_int_add_C)
QK_BDC_INT_CONST(tpu_bdc_int_sub_C)
QK_BDC_INT_CONST(tpu_bdc_int_mul_C)
QK_BDC_INT_CONST(tpu_bdc_int_C_sub)
#undef QK_BDC_INT_CONST

QK_EXPORT void tpu_bdc_int_square(local_addr_t dst_addr, local_addr_t src_addr,
                                  const dim4 *shape, const dim4 *dst_stride,
                                  const dim4 *src_stride, data_type_t dst_dtype,
                                  data_type_t src_dtype, signed char shift,
                                  round_mode_t round_mode, bool saturation);

// shift_addr takes the place of the immediate shift. It comes with neither stride nor type,
// because the layout is fixed: INT8, compact, one value per channel and shared by all batches.
// With shape (2, 8, h, w) the tensor holds 8 shifts, and the fourth applies to channel 3 of both
// batches.
#define QK_BDC_PCS_BINARY(name)                                                               \
    QK_EXPORT void name(local_addr_t dst_addr, local_addr_t src0_addr, local_addr_t src1_addr, \
                        local_addr_t shift_addr, const dim4 *shape, const dim4 *dst_stride,  \
                        const dim4 *src0_stride, const dim4 *src1_stride,                    \
                        data_type_t dst_dtype, data_type_t src0_dtype,                       \
                        data_type_t src1_dtype, round_mode_t round_mode, bool saturation);
// The macro body already ends in a semicolon, so its uses carry none. Add and mul may exchange
// their sources as the frame describes; sub depends on their order and may not.
QK_BDC_PCS_BINARY(tpu_bdc_int_pcs_add)
QK_BDC_PCS_BINARY(tpu_bdc_int_pcs_sub)
QK_BDC_PCS_BINARY(tpu_bdc_int_pcs_mul)
#undef QK_BDC_PCS_BINARY

#define QK_BDC_PCS_CONST(name)                                                                \
    QK_EXPORT void name(local_addr_t dst_addr, local_addr_t src_addr, local_addr_t shift_addr, \
                        scalar_t C, const dim4 *shape, const dim4 *dst_stride,                 \
                        const dim4 *src_stride, data_type_t dst_dtype, data_type_t src_dtype,  \
                        data_type_t C_dtype, round_mode_t round_mode, bool saturation);
QK_BDC_PCS_CONST(tpu_bdc_int_pcs_add_C)
QK_BDC_PCS_CONST(tpu_bdc_int_pcs_sub_C)
QK_BDC_PCS_CONST(tpu_bdc_int_pcs_mul_C)
QK_BDC_PCS_CONST(tpu_bdc_int_pcs_C_sub)
#undef QK_BDC_PCS_CONST

QK_EXPORT void tpu_bdc_int_min_C(local_addr_t dst_addr, local_addr_t src_addr, scalar_t C,
                                 const dim4 *shape, const dim4 *dst_stride,
                                 const dim4 *src_stride, data_type_t dtype, signed char shift,
                                 round_mode_t round_mode);
// One dtype covers source, constant and result. The larger of two values always fits their type,
// so only a left shift can leave the range: for INT8, max(100, 50) shifted left by 1 is 200, past
// 127, and this form has no saturation argument.
QK_EXPORT void tpu_bdc_int_max_C(local_addr_t dst_addr, local_addr_t src_addr, scalar_t C,
                                 const dim4 *shape, const dim4 *dst_stride,
                                 const dim4 *src_stride, data_type_t dtype, signed char shift,
                                 round_mode_t round_mode);

// dst (INT16) = ((dst << lshift) + src0 x src1) >> rshift, rounded by the mode.
QK_EXPORT void tpu_bdc_int8_mac(local_addr_t dst_addr, local_addr_t src0_addr,
                                local_addr_t src1_addr, const dim4 *shape, const dim4 *dst_stride,
                                const dim4 *src0_stride, const dim4 *src1_stride,
                                data_type_t src0_dtype, data_type_t src1_dtype,
                                unsigned char lshift, unsigned char rshift,
                                round_mode_t round_mode);
// C stands in for src1. The destination is read before it is written, so it must hold a valid
// INT16 accumulator on entry. With dst 10, lshift 2, src 5, C 6 and rshift 1 the result is (40 +
// 30) >> 1 = 35. Both shifts are unsigned because each has a fixed direction.
QK_EXPORT void tpu_bdc_int8_mac_C(local_addr_t dst_addr, local_addr_t src_addr, scalar_t C,
                                  const dim4 *shape, const dim4 *dst_stride,
                                  const dim4 *src_stride, data_type_t src_dtype,
                                  data_type_t C_dtype, unsigned char lshift, unsigned char rshift,
                                  round_mode_t round_mode);

// Unlike the per-channel forms, the shift amounts here are a full operand with a stride and type
// of their own.
#define QK_BDC_SHIFT(name)                                                                    \
    QK_EXPORT void name(local_addr_t dst_addr, local_addr_t src_addr, local_addr_t shift_addr, \
                        const dim4 *shape, const dim4 *dst_stride, const dim4 *src_stride,     \
                        const dim4 *shift_stride, data_type_t dst_dtype,                       \
                        data_type_t src_dtype, data_type_t shift_dtype,                        \
                        round_mode_t round_mode);
// The two differ in what a right shift brings in at the top: copies of the sign bit or zeros. The
// INT8 pattern 0xF0 shifted right by 2 gives 0xFC (-4) arithmetically and 0x3C (60) logically.
// Rounding matters only when nonzero bits are shifted out.
QK_BDC_SHIFT(tpu_bdc_arithmetic_shift)
QK_BDC_SHIFT(tpu_bdc_logical_shift)
#undef QK_BDC_SHIFT

#define QK_BDC_SHIFT_C(name)                                                                  \
    QK_EXPORT void name(local_addr_t dst_addr, local_addr_t src_addr, signed char C,           \
                        const dim4 *shape, const dim4 *dst_stride, const dim4 *src_stride,     \
                        data_type_t dst_dtype, data_type_t src_dtype, round_mode_t round_mode);
QK_BDC_SHIFT_C(tpu_bdc_arithmetic_shift_C)
QK_BDC_SHIFT_C(tpu_bdc_logical_shift_C)
#undef QK_BDC_SHIFT_C

QK_EXTERN_C_END

#endif
