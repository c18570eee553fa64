#ifndef MM_FIELDS_H
#define MM_FIELDS_H

// Fields of the tensor engine's matrix multiply family (bd_func 2), beside
// the header fields of cmd_fields.h. Sub-types 1 to 3 (MM: L spread over
// lanes, R, bias and Y from Y's lane) and 4 to 6 (MM2: one matrix row per
// lane from lane 0) share the word layout; where the two read a position
// differently it has one name per reading. The encoders and the models both
// name every field through these ids.

#include "cmd_fields.h"

// Flags and precisions (word 2).
inline constexpr uint32_t MM_ADD_RESULT = qk_fields::field(64, 1);
inline constexpr uint32_t MM_L_TRANS = qk_fields::field(66, 1);
inline constexpr uint32_t MM_L_SIGN = qk_fields::field(69, 1);
inline constexpr uint32_t MM_R_SIGN = qk_fields::field(70, 1);
// MM: the bias is signed (sub-types 2, 3) or the shift is (INT32 sub-type 1).
inline constexpr uint32_t MM_BIAS_SIGN = qk_fields::field(71, 1);
inline constexpr uint32_t MM_Y_PREC = BD_RES0_PREC;   // bits 72..74
inline constexpr uint32_t MM_LR_PREC = BD_OPD0_PREC;  // bits 75..77
inline constexpr uint32_t MM_L_CONST = qk_fields::field(84, 1);
inline constexpr uint32_t MM2_R_CONST = qk_fields::field(85, 1);
// MM: bias or shift held in MM_BIAS_ADDR; MM2: zero point held in MM2_ZP_ADDR.
inline constexpr uint32_t MM_BIAS_CONST = qk_fields::field(86, 1);
inline constexpr uint32_t MM2_ZP_CONST = MM_BIAS_CONST;

// Sizes (words 8 to 13), 16 bits each.
inline constexpr uint32_t MM_R_TENSOR_C = qk_fields::field(272, 16);  // lanes of R
inline constexpr uint32_t MM_R_TENSOR_W = qk_fields::field(304, 16);  // columns of R per lane
// Rows of L as stored: L_row_num, or L_col_num when L is transposed.
inline constexpr uint32_t MM_L_ROW_NUM = qk_fields::field(320, 16);
inline constexpr uint32_t MM_L_TENSOR_C = qk_fields::field(336, 16);  // lanes of L
inline constexpr uint32_t MM_L_TENSOR_W = qk_fields::field(368, 16);  // columns of L per lane
inline constexpr uint32_t MM_L_LAST_W = qk_fields::field(432, 16);    // columns in L's last lane

// The same positions as MM2 reads them.
inline constexpr uint32_t MM2_Y_ROWS = MM_R_TENSOR_C;  // rows of Y as stored, one per lane
inline constexpr uint32_t MM2_Y_COLS = MM_R_TENSOR_W;  // columns of Y as stored
inline constexpr uint32_t MM2_R_ROWS = qk_fields::field(400, 16);  // rows of R as stored
inline constexpr uint32_t MM2_R_COLS = MM_L_LAST_W;    // columns of R as stored

// MM, INT32 operands: the rounding mode of the shift. The integer encoder
// fills the whole word; the model reads its low 3 bits.
inline constexpr uint32_t MM_ROUND_WORD = qk_fields::field(544, 32);
inline constexpr uint32_t MM_ROUND_MODE = qk_fields::field(544, 3);

// Addresses (unified local addresses), or the constants of operands flagged
// constant.
inline constexpr uint32_t MM_Y_ADDR = qk_fields::field(576, 32);
inline constexpr uint32_t MM_L_ADDR = qk_fields::field(608, 32);
inline constexpr uint32_t MM_R_ADDR = qk_fields::field(640, 32);
inline constexpr uint32_t MM_BIAS_ADDR = qk_fields::field(672, 32);  // bias or shift
inline constexpr uint32_t MM2_ZP_ADDR = MM_BIAS_ADDR;

// MM sub-types 2 and 3: left shift of the previous result, final right shift.
inline constexpr uint32_t MM_LSHIFT = qk_fields::field(992, 8);
inline constexpr uint32_t MM_RSHIFT = qk_fields::field(1000, 8);

// Sub-types (eu_type) of the family.
typedef enum MM_OP : int32_t {
    MM_NORMAL = 1,     // FP32 with bias, or integer with an INT32 result
    MM_WRQ = 2,        // INT8 with INT16 bias, shifts and saturation
    MM_WRQ_RELU = 3,   // as 2 with relu and an unsigned result
    MM_NN = 4,         // MM2: Y = L x R
    MM_NT = 5,         // MM2: R stored transposed
    MM_TT = 6,         // MM2: L and R stored transposed, Y written transposed
} MM_OP;

namespace qk_fields {

inline constexpr uint32_t kMatrixMultiply[] = {
    BD_SHORT_FLAG, BD_CMD_ID,     BD_DEP_GDMA_ID, BD_FUNC_F,     BD_EU_TYPE,   BD_DEP_EN,
    MM_ADD_RESULT, MM_L_TRANS,    MM_L_SIGN,      MM_R_SIGN,     MM_BIAS_SIGN, MM_Y_PREC,
    MM_LR_PREC,    MM_L_CONST,    MM2_R_CONST,    MM_BIAS_CONST, BD_LANE_MASK, MM_R_TENSOR_C,
    MM_R_TENSOR_W, MM_L_ROW_NUM,  MM_L_TENSOR_C,  MM_L_TENSOR_W, MM2_R_ROWS,   MM_L_LAST_W,
    MM_ROUND_WORD, MM_Y_ADDR,     MM_L_ADDR,      MM_R_ADDR,     MM_BIAS_ADDR, MM_LSHIFT,
    MM_RSHIFT,
};
static_assert(disjoint_within(kMatrixMultiply, 128 * 8));

}  // namespace qk_fields

#endif
