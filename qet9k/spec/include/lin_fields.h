#ifndef LIN_FIELDS_H
#define LIN_FIELDS_H

// Fields of the tensor engine's fused linear family (bd_func 10), beside the
// header fields of cmd_fields.h. The encoder and the model both name every
// field through these ids.

#include "cmd_fields.h"

inline constexpr uint32_t LIN_PREC = BD_RES0_PREC;  // PREC of every operand and the result
inline constexpr uint32_t LIN_B_CONST = qk_fields::field(85, 1);
inline constexpr uint32_t LIN_C_CONST = qk_fields::field(86, 1);

inline constexpr uint32_t LIN_N = qk_fields::field(256, 16);
inline constexpr uint32_t LIN_C = qk_fields::field(272, 16);
inline constexpr uint32_t LIN_H = qk_fields::field(288, 16);
inline constexpr uint32_t LIN_W = qk_fields::field(304, 16);

// Addresses; B and C carry the constant's bits when flagged constant.
inline constexpr uint32_t LIN_R_ADDR = qk_fields::field(576, 32);
inline constexpr uint32_t LIN_A_ADDR = qk_fields::field(608, 32);
inline constexpr uint32_t LIN_B_ADDR = qk_fields::field(640, 32);
inline constexpr uint32_t LIN_C_ADDR = qk_fields::field(672, 32);

namespace qk_fields {

inline constexpr uint32_t kFusedLinear[] = {
    BD_SHORT_FLAG, BD_CMD_ID,   BD_DEP_GDMA_ID, BD_FUNC_F,  BD_EU_TYPE, BD_DEP_EN,
    LIN_PREC,      LIN_B_CONST, LIN_C_CONST,    BD_LANE_MASK, LIN_N,    LIN_C,
    LIN_H,         LIN_W,       LIN_R_ADDR,     LIN_A_ADDR, LIN_B_ADDR, LIN_C_ADDR,
};
static_assert(disjoint_within(kFusedLinear, 128 * 8));

}  // namespace qk_fields

#endif
