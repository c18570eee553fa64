#ifndef VC_FIELDS_H
#define VC_FIELDS_H

// Fields of the tensor engine's vector-correlation family (bd_func 14),
// beside the header fields of cmd_fields.h. The family reuses the arithmetic
// codes and, where the meaning is the same, the arithmetic family's fields;
// the encoder and the model name every field through these ids.
//
// A is a vector of A_c rows of A_w elements (the last row holding A_LAST_W of
// them), B a vector of B_c rows of B_w elements; R has one row of B's shape
// per element of A.

#include "ar_fields.h"

inline constexpr uint32_t VC_A_SIGN = AR_A_SIGN;
inline constexpr uint32_t VC_B_SIGN = AR_B_SIGN;
inline constexpr uint32_t VC_R_PREC = AR_R_PREC;
inline constexpr uint32_t VC_A_PREC = AR_A_PREC;
inline constexpr uint32_t VC_B_PREC = AR_B_PREC;

// B's geometry in R's channel and width fields.
inline constexpr uint32_t VC_B_C = AR_C;
inline constexpr uint32_t VC_B_W = AR_W;
// A's geometry.
inline constexpr uint32_t VC_A_C = qk_fields::field(336, 16);
inline constexpr uint32_t VC_A_W = qk_fields::field(368, 16);
inline constexpr uint32_t VC_A_LAST_W = qk_fields::field(432, 16);

// Mode word: 2, or the caller's mode value for code 23. The model reads its
// low 16 bits as the rounding mode.
inline constexpr uint32_t VC_MODE_WORD = AR_MODE_WORD;
inline constexpr uint32_t VC_ROUND_MODE = qk_fields::field(544, 16);

inline constexpr uint32_t VC_R_ADDR = AR_R_ADDR;
inline constexpr uint32_t VC_A_ADDR = AR_A_ADDR;
inline constexpr uint32_t VC_B_ADDR = AR_B_ADDR;
// The true value of the select codes 10, 11 and 13.
inline constexpr uint32_t VC_C_VALUE = AR_C_ADDR;

namespace qk_fields {

inline constexpr uint32_t kVectorCorrelation[] = {
    BD_SHORT_FLAG, BD_CMD_ID, BD_DEP_GDMA_ID, BD_FUNC_F,   BD_EU_TYPE,  BD_DEP_EN,
    VC_A_SIGN,     VC_B_SIGN, VC_R_PREC,      VC_A_PREC,   VC_B_PREC,   BD_LANE_MASK,
    VC_B_C,        VC_B_W,    VC_A_C,         VC_A_W,      VC_A_LAST_W, VC_MODE_WORD,
    VC_R_ADDR,     VC_A_ADDR, VC_B_ADDR,      VC_C_VALUE,
};
static_assert(disjoint_within(kVectorCorrelation, 128 * 8));
static_assert(reg_id_offset(VC_ROUND_MODE) == reg_id_offset(VC_MODE_WORD));

}  // namespace qk_fields

#endif
