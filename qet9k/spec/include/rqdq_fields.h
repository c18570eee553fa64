#ifndef RQDQ_FIELDS_H
#define RQDQ_FIELDS_H

// Fields of the tensor engine's requantisation family (bd_func 4: eu_type 0
// float requantisation, 1 integer requantisation, 3 float dequantisation,
// 4 integer dequantisation), beside the header fields of cmd_fields.h. The
// four encoders and the requantisation model name every field through these
// ids.
//
// The two parameter words hold either the constants or, with B_is_const 0,
// the address of the per-channel parameter tensor B in the first word (the
// second word is then 0). Packing of the constants by eu_type:
//   0  first: scale (FP32)          second: offset (FP32)
//   1  first: multiplier            second: zero point << 16 | shift byte
//   3  first: zero point (16 bits)  second: scale (FP32)
//   4  first: zero point | shift (sign-extended to 16 bits) << 16
//      second: multiplier

#include "cmd_fields.h"

inline constexpr uint32_t RQDQ_A_SIGN = qk_fields::field(69, 1);
inline constexpr uint32_t RQDQ_R_SIGN = qk_fields::field(71, 1);
inline constexpr uint32_t RQDQ_R_PREC = BD_RES0_PREC;
inline constexpr uint32_t RQDQ_A_PREC = BD_OPD0_PREC;
inline constexpr uint32_t RQDQ_B_CONST = qk_fields::field(85, 1);

// Shape of A and R.
inline constexpr uint32_t RQDQ_N = qk_fields::field(256, 16);
inline constexpr uint32_t RQDQ_C = qk_fields::field(272, 16);
inline constexpr uint32_t RQDQ_H = qk_fields::field(288, 16);
inline constexpr uint32_t RQDQ_W = qk_fields::field(304, 16);

// Rounding modes. The encoders write the low mode (i2f_mode of the float
// forms, shift_rd of the integer forms) and f2i_mode of float requantisation;
// the model reads the whole 16-bit field: low 3 bits and bits 3 and up.
inline constexpr uint32_t RQDQ_LOW_MODE = qk_fields::field(544, 3);
inline constexpr uint32_t RQDQ_F2I_MODE = qk_fields::field(547, 3);
inline constexpr uint32_t RQDQ_MODES = qk_fields::field(544, 16);

// Addresses and parameter words.
inline constexpr uint32_t RQDQ_R_ADDR = qk_fields::field(576, 32);
inline constexpr uint32_t RQDQ_A_ADDR = qk_fields::field(608, 32);
inline constexpr uint32_t RQDQ_B_ADDR = qk_fields::field(640, 32);  // or the first constant word
inline constexpr uint32_t RQDQ_PARAM1 = qk_fields::field(672, 32);  // the second constant word

namespace qk_fields {

inline constexpr uint32_t kRqdq[] = {
    BD_SHORT_FLAG, BD_CMD_ID,     BD_DEP_GDMA_ID, BD_FUNC_F,     BD_EU_TYPE,
    BD_DEP_EN,     RQDQ_A_SIGN,   RQDQ_R_SIGN,    RQDQ_R_PREC,   RQDQ_A_PREC,
    RQDQ_B_CONST,  BD_LANE_MASK,  RQDQ_N,         RQDQ_C,        RQDQ_H,
    RQDQ_W,        RQDQ_LOW_MODE, RQDQ_F2I_MODE,  RQDQ_R_ADDR,   RQDQ_A_ADDR,
    RQDQ_B_ADDR,   RQDQ_PARAM1,
};
static_assert(disjoint_within(kRqdq, 128 * 8));
// The model's mode field starts with the two encoder fields.
static_assert(reg_id_offset(RQDQ_MODES) == reg_id_offset(RQDQ_LOW_MODE) &&
              reg_id_offset(RQDQ_F2I_MODE) == reg_id_offset(RQDQ_LOW_MODE) + 3);

}  // namespace qk_fields

#endif
