#ifndef TRANS_BC_FIELDS_H
#define TRANS_BC_FIELDS_H

// Fields of the tensor engine's transpose and lane-move family (bd_func 5:
// eu_type 0 and 1 the C/W transposes, 2 lane copy, 3 lane broadcast, 4 static
// broadcast, 5 static distribute), beside the header fields of cmd_fields.h.
// The five encoders and the two models name every field through these ids.
//
// The result shape is N, C, H, W; the source keeps its own C and W (its N and
// H fields stay 0). A static-memory source is a device address
// (0x9000000 + offset) in the source address field.

#include "cmd_fields.h"

inline constexpr uint32_t TBC_PREC = BD_RES0_PREC;

// Result shape.
inline constexpr uint32_t TBC_N = qk_fields::field(256, 16);
inline constexpr uint32_t TBC_C = qk_fields::field(272, 16);
inline constexpr uint32_t TBC_H = qk_fields::field(288, 16);
inline constexpr uint32_t TBC_W = qk_fields::field(304, 16);
// Source shape.
inline constexpr uint32_t TBC_SRC_N = qk_fields::field(320, 16);
inline constexpr uint32_t TBC_SRC_C = qk_fields::field(336, 16);
inline constexpr uint32_t TBC_SRC_H = qk_fields::field(352, 16);
inline constexpr uint32_t TBC_SRC_W = qk_fields::field(368, 16);

inline constexpr uint32_t TBC_DST_ADDR = qk_fields::field(576, 32);
inline constexpr uint32_t TBC_SRC_ADDR = qk_fields::field(608, 32);

namespace qk_fields {

inline constexpr uint32_t kTransBc[] = {
    BD_SHORT_FLAG, BD_CMD_ID, BD_DEP_GDMA_ID, BD_FUNC_F,    BD_EU_TYPE, BD_DEP_EN,
    TBC_PREC,      BD_LANE_MASK, TBC_N,       TBC_C,        TBC_H,      TBC_W,
    TBC_SRC_N,     TBC_SRC_C, TBC_SRC_H,      TBC_SRC_W,    TBC_DST_ADDR, TBC_SRC_ADDR,
};
static_assert(disjoint_within(kTransBc, 128 * 8));

}  // namespace qk_fields

#endif
