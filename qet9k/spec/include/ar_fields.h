#ifndef AR_FIELDS_H
#define AR_FIELDS_H

// Fields of the tensor engine's arithmetic family (bd_func 3), beside the
// header fields of cmd_fields.h. The encoders and the arithmetic model both
// name every field through these ids.
//
// Explicit strides are 18-bit element counts. The H and W strides fill bits
// 0..17 of their 32-bit words; the N and C strides keep their low 16 bits in
// a 16-bit field and their bits 16..17 in bits 18..19 of the H-stride word
// (N) or the W-stride word (C) of the same operand.

#include "cmd_fields.h"

inline constexpr uint32_t AR_OPD_NUM = qk_fields::field(51, 2);  // tensor operands: 1, 2 or 3
inline constexpr uint32_t AR_A_SIGN = qk_fields::field(69, 1);
inline constexpr uint32_t AR_B_SIGN = qk_fields::field(70, 1);
inline constexpr uint32_t AR_C_SIGN = qk_fields::field(71, 1);   // conversion: result's sign
inline constexpr uint32_t AR_R_PREC = BD_RES0_PREC;
inline constexpr uint32_t AR_A_PREC = BD_OPD0_PREC;
inline constexpr uint32_t AR_B_PREC = BD_OPD1_PREC;
inline constexpr uint32_t AR_C_PREC = BD_OPD2_PREC;
inline constexpr uint32_t AR_A_CONST = qk_fields::field(84, 1);
inline constexpr uint32_t AR_B_CONST = qk_fields::field(85, 1);
inline constexpr uint32_t AR_C_CONST = qk_fields::field(86, 1);
inline constexpr uint32_t AR_R_SHORT_STR = qk_fields::field(87, 3);
inline constexpr uint32_t AR_A_SHORT_STR = qk_fields::field(90, 3);
inline constexpr uint32_t AR_B_SHORT_STR = qk_fields::field(93, 3);

// Shape of R and A.
inline constexpr uint32_t AR_N = qk_fields::field(256, 16);
inline constexpr uint32_t AR_C = qk_fields::field(272, 16);
inline constexpr uint32_t AR_H = qk_fields::field(288, 16);
inline constexpr uint32_t AR_W = qk_fields::field(304, 16);

// Low 16 bits of the N and C strides.
inline constexpr uint32_t AR_R_NSTR_L16 = qk_fields::field(448, 16);
inline constexpr uint32_t AR_R_CSTR_L16 = qk_fields::field(464, 16);
inline constexpr uint32_t AR_A_NSTR_L16 = qk_fields::field(480, 16);
inline constexpr uint32_t AR_A_CSTR_L16 = qk_fields::field(496, 16);
inline constexpr uint32_t AR_B_NSTR_L16 = qk_fields::field(512, 16);
inline constexpr uint32_t AR_B_CSTR_L16 = qk_fields::field(528, 16);

// Mode word: the rounding mode (low 3 bits read) or, for division, the
// iteration count minus one (low 2 bits read).
inline constexpr uint32_t AR_MODE_WORD = qk_fields::field(544, 32);
inline constexpr uint32_t AR_ROUND_MODE = qk_fields::field(544, 3);
inline constexpr uint32_t AR_DIV_ITER = qk_fields::field(544, 2);

// Addresses, or the constant of an operand flagged constant; C also carries
// the true value of the select forms and the two shifts of the integer
// multiply-accumulate.
inline constexpr uint32_t AR_R_ADDR = qk_fields::field(576, 32);
inline constexpr uint32_t AR_A_ADDR = qk_fields::field(608, 32);
inline constexpr uint32_t AR_B_ADDR = qk_fields::field(640, 32);
inline constexpr uint32_t AR_C_ADDR = qk_fields::field(672, 32);

// H- and W-stride words, whole and split.
inline constexpr uint32_t AR_R_HSTR_WORD = qk_fields::field(704, 32);
inline constexpr uint32_t AR_R_WSTR_WORD = qk_fields::field(736, 32);
inline constexpr uint32_t AR_A_HSTR_WORD = qk_fields::field(768, 32);
inline constexpr uint32_t AR_A_WSTR_WORD = qk_fields::field(800, 32);
inline constexpr uint32_t AR_B_HSTR_WORD = qk_fields::field(832, 32);
inline constexpr uint32_t AR_B_WSTR_WORD = qk_fields::field(864, 32);

inline constexpr uint32_t AR_R_HSTR = qk_fields::field(704, 18);
inline constexpr uint32_t AR_R_NSTR_H2 = qk_fields::field(722, 2);
inline constexpr uint32_t AR_R_WSTR = qk_fields::field(736, 18);
inline constexpr uint32_t AR_R_CSTR_H2 = qk_fields::field(754, 2);
inline constexpr uint32_t AR_A_HSTR = qk_fields::field(768, 18);
inline constexpr uint32_t AR_A_NSTR_H2 = qk_fields::field(786, 2);
inline constexpr uint32_t AR_A_WSTR = qk_fields::field(800, 18);
inline constexpr uint32_t AR_A_CSTR_H2 = qk_fields::field(818, 2);
inline constexpr uint32_t AR_B_HSTR = qk_fields::field(832, 18);
inline constexpr uint32_t AR_B_NSTR_H2 = qk_fields::field(850, 2);
inline constexpr uint32_t AR_B_WSTR = qk_fields::field(864, 18);
inline constexpr uint32_t AR_B_CSTR_H2 = qk_fields::field(882, 2);

// Stride fields of one operand, in the order N, C, H, W.
struct ar_stride_fields {
    uint32_t n_l16, n_h2, c_l16, c_h2, h, w;
    uint32_t h_word, w_word;
};
inline constexpr ar_stride_fields AR_A_STRIDES = {AR_A_NSTR_L16, AR_A_NSTR_H2, AR_A_CSTR_L16,
                                                  AR_A_CSTR_H2,  AR_A_HSTR,    AR_A_WSTR,
                                                  AR_A_HSTR_WORD, AR_A_WSTR_WORD};
inline constexpr ar_stride_fields AR_B_STRIDES = {AR_B_NSTR_L16, AR_B_NSTR_H2, AR_B_CSTR_L16,
                                                  AR_B_CSTR_H2,  AR_B_HSTR,    AR_B_WSTR,
                                                  AR_B_HSTR_WORD, AR_B_WSTR_WORD};
inline constexpr ar_stride_fields AR_R_STRIDES = {AR_R_NSTR_L16, AR_R_NSTR_H2, AR_R_CSTR_L16,
                                                  AR_R_CSTR_H2,  AR_R_HSTR,    AR_R_WSTR,
                                                  AR_R_HSTR_WORD, AR_R_WSTR_WORD};

namespace qk_fields {

inline constexpr uint32_t kArithmetic[] = {
    BD_SHORT_FLAG,  BD_CMD_ID,      BD_DEP_GDMA_ID, BD_FUNC_F,      BD_EU_TYPE,
    AR_OPD_NUM,     BD_DEP_EN,      AR_A_SIGN,      AR_B_SIGN,      AR_C_SIGN,
    AR_R_PREC,      AR_A_PREC,      AR_B_PREC,      AR_C_PREC,      AR_A_CONST,
    AR_B_CONST,     AR_C_CONST,     AR_R_SHORT_STR, AR_A_SHORT_STR, AR_B_SHORT_STR,
    BD_LANE_MASK,   AR_N,           AR_C,           AR_H,           AR_W,
    AR_R_NSTR_L16,  AR_R_CSTR_L16,  AR_A_NSTR_L16,  AR_A_CSTR_L16,  AR_B_NSTR_L16,
    AR_B_CSTR_L16,  AR_MODE_WORD,   AR_R_ADDR,      AR_A_ADDR,      AR_B_ADDR,
    AR_C_ADDR,      AR_R_HSTR_WORD, AR_R_WSTR_WORD, AR_A_HSTR_WORD, AR_A_WSTR_WORD,
    AR_B_HSTR_WORD, AR_B_WSTR_WORD,
};
static_assert(disjoint_within(kArithmetic, 128 * 8));

// The split stride fields tile their words' low 20 bits.
inline constexpr uint32_t kArithmeticStrideSplit[] = {
    AR_R_HSTR, AR_R_NSTR_H2, AR_R_WSTR, AR_R_CSTR_H2, AR_A_HSTR, AR_A_NSTR_H2,
    AR_A_WSTR, AR_A_CSTR_H2, AR_B_HSTR, AR_B_NSTR_H2, AR_B_WSTR, AR_B_CSTR_H2,
};
static_assert(disjoint_within(kArithmeticStrideSplit, 128 * 8));
static_assert(total_len(kArithmeticStrideSplit) == 6 * 20);

}  // namespace qk_fields

#endif
