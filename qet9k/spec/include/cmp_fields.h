#ifndef CMP_FIELDS_H
#define CMP_FIELDS_H

// Fields of the tensor engine's fused compare-select family (bd_func 13),
// beside the header fields of cmd_fields.h. The encoder and the model both
// name every field through these ids. The command carries no stride words:
// the A and B view kinds travel only in their short-stride fields.

#include "cmd_fields.h"

inline constexpr uint32_t CMP_SIGN = qk_fields::field(69, 1);       // A and B are signed
inline constexpr uint32_t CMP_AB_PREC = BD_OPD0_PREC;               // PREC of A, B (and R0 of 22, 25)
inline constexpr uint32_t CMP_CD_PREC = BD_OPD2_PREC;               // PREC of C, D and the selection
inline constexpr uint32_t CMP_A_CONST = qk_fields::field(84, 1);
inline constexpr uint32_t CMP_B_CONST = qk_fields::field(85, 1);
inline constexpr uint32_t CMP_C_CONST = qk_fields::field(86, 1);
inline constexpr uint32_t CMP_A_SHORT_STR = qk_fields::field(90, 3);
inline constexpr uint32_t CMP_B_SHORT_STR = qk_fields::field(93, 3);
inline constexpr uint32_t CMP_D_CONST = qk_fields::field(126, 1);

inline constexpr uint32_t CMP_N = qk_fields::field(256, 16);
inline constexpr uint32_t CMP_C = qk_fields::field(272, 16);
inline constexpr uint32_t CMP_H = qk_fields::field(288, 16);
inline constexpr uint32_t CMP_W = qk_fields::field(304, 16);

// Addresses, or the constant of an operand flagged constant.
inline constexpr uint32_t CMP_R0_ADDR = qk_fields::field(576, 32);
inline constexpr uint32_t CMP_A_ADDR = qk_fields::field(608, 32);
inline constexpr uint32_t CMP_B_ADDR = qk_fields::field(640, 32);
inline constexpr uint32_t CMP_C_ADDR = qk_fields::field(672, 32);
inline constexpr uint32_t CMP_R1_ADDR = qk_fields::field(960, 32);
inline constexpr uint32_t CMP_D_ADDR = qk_fields::field(992, 32);

namespace qk_fields {

inline constexpr uint32_t kFusedCmp[] = {
    BD_SHORT_FLAG, BD_CMD_ID,   BD_DEP_GDMA_ID,  BD_FUNC_F,       BD_EU_TYPE,  BD_DEP_EN,
    CMP_SIGN,      CMP_AB_PREC, CMP_CD_PREC,     CMP_A_CONST,     CMP_B_CONST, CMP_C_CONST,
    CMP_A_SHORT_STR, CMP_B_SHORT_STR, CMP_D_CONST, BD_LANE_MASK,  CMP_N,       CMP_C,
    CMP_H,         CMP_W,       CMP_R0_ADDR,     CMP_A_ADDR,      CMP_B_ADDR,  CMP_C_ADDR,
    CMP_R1_ADDR,   CMP_D_ADDR,
};
static_assert(disjoint_within(kFusedCmp, 128 * 8));

}  // namespace qk_fields

#endif
