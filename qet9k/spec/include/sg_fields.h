#ifndef SG_FIELDS_H
#define SG_FIELDS_H

// Fields of the tensor engine's scatter-gather family (bd_func 6: gathers and
// scatters along w, by (h, w) coordinates, by rectangles and by whole lines,
// masked select and non-zero listing), beside the header fields of
// cmd_fields.h. The encoders and the two scatter-gather models name every
// field through these ids.
//
// Roles: A is the source, B the index, coordinate or mask tensor, R the
// result; mask select and non-zero also write one count per (n, c) at the
// count address.

#include "cmd_fields.h"

inline constexpr uint32_t SG_R_PREC = BD_RES0_PREC;
inline constexpr uint32_t SG_A_PREC = BD_OPD0_PREC;
inline constexpr uint32_t SG_B_PREC = BD_OPD1_PREC;
// A gather writes the fill value where its index is empty.
inline constexpr uint32_t SG_FILL_CONST = qk_fields::field(86, 1);
// Layout of A: 0 aligned, 3 explicit (line forms, 4-bank gather), 4 channel
// stride zero (every channel reads the copy in its own lane).
inline constexpr uint32_t SG_A_SHORT_STR = qk_fields::field(90, 3);
// An index of all ones (0xff / 0xffff) counts as empty.
inline constexpr uint32_t SG_LIMIT_EN = qk_fields::field(126, 1);

// Shapes.
inline constexpr uint32_t SG_R_N = qk_fields::field(256, 16);
inline constexpr uint32_t SG_R_C = qk_fields::field(272, 16);
inline constexpr uint32_t SG_R_H = qk_fields::field(288, 16);
inline constexpr uint32_t SG_R_W = qk_fields::field(304, 16);
inline constexpr uint32_t SG_A_N = qk_fields::field(320, 16);
inline constexpr uint32_t SG_A_C = qk_fields::field(336, 16);
inline constexpr uint32_t SG_A_H = qk_fields::field(352, 16);
inline constexpr uint32_t SG_A_W = qk_fields::field(368, 16);
inline constexpr uint32_t SG_B_N = qk_fields::field(384, 16);
inline constexpr uint32_t SG_B_C = qk_fields::field(400, 16);
inline constexpr uint32_t SG_B_H = qk_fields::field(416, 16);
inline constexpr uint32_t SG_B_W = qk_fields::field(432, 16);

// Unified local addresses and the fill value (a 32-bit pattern; an element
// takes its low 1, 2 or 4 bytes).
inline constexpr uint32_t SG_R_ADDR = qk_fields::field(576, 32);
inline constexpr uint32_t SG_A_ADDR = qk_fields::field(608, 32);
inline constexpr uint32_t SG_B_ADDR = qk_fields::field(640, 32);
inline constexpr uint32_t SG_FILL_VALUE = qk_fields::field(672, 32);
// Count tensor of mask select, non-zero and mask select by lines.
inline constexpr uint32_t SG_MASK_NUM_ADDR = qk_fields::field(960, 32);
// Window of the rectangle gather.
inline constexpr uint32_t SG_KW = qk_fields::field(992, 16);
inline constexpr uint32_t SG_KH = qk_fields::field(1008, 16);

namespace qk_fields {

inline constexpr uint32_t kSg[] = {
    BD_SHORT_FLAG,   BD_CMD_ID,   BD_DEP_GDMA_ID, BD_FUNC_F,     BD_EU_TYPE,
    BD_DEP_EN,       SG_R_PREC,   SG_A_PREC,      SG_B_PREC,     SG_FILL_CONST,
    SG_A_SHORT_STR,  SG_LIMIT_EN, BD_LANE_MASK,   SG_R_N,        SG_R_C,
    SG_R_H,          SG_R_W,      SG_A_N,         SG_A_C,        SG_A_H,
    SG_A_W,          SG_B_N,      SG_B_C,         SG_B_H,        SG_B_W,
    SG_R_ADDR,       SG_A_ADDR,   SG_B_ADDR,      SG_FILL_VALUE, SG_MASK_NUM_ADDR,
    SG_KW,           SG_KH,
};
static_assert(disjoint_within(kSg, 128 * 8));

}  // namespace qk_fields

#endif
