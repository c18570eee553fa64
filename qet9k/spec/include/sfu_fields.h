#ifndef SFU_FIELDS_H
#define SFU_FIELDS_H

// Fields of the tensor engine's special-function family (bd_func 9), beside
// the header fields of cmd_fields.h. The encoder and the special-function
// model both name every field through these ids.

#include "cmd_fields.h"

inline constexpr uint32_t SFU_R_PREC = BD_RES0_PREC;
inline constexpr uint32_t SFU_A_PREC = BD_OPD0_PREC;

// The two window-stride fields of the convolution layout (written as 1).
inline constexpr uint32_t SFU_WIN_STR_H = qk_fields::field(160, 4);
inline constexpr uint32_t SFU_WIN_STR_W = qk_fields::field(164, 4);

// Shape of R (and of A).
inline constexpr uint32_t SFU_N = qk_fields::field(256, 16);
inline constexpr uint32_t SFU_C = qk_fields::field(272, 16);
inline constexpr uint32_t SFU_H = qk_fields::field(288, 16);
inline constexpr uint32_t SFU_W = qk_fields::field(304, 16);

// A's own shape fields (written as 1).
inline constexpr uint32_t SFU_A_N = qk_fields::field(320, 16);
inline constexpr uint32_t SFU_A_C = qk_fields::field(336, 16);
inline constexpr uint32_t SFU_A_H = qk_fields::field(352, 16);
inline constexpr uint32_t SFU_A_W = qk_fields::field(368, 16);

// The table's shape: its n field is the coefficient count.
inline constexpr uint32_t SFU_TABLE_LEN = qk_fields::field(384, 16);
inline constexpr uint32_t SFU_B_C = qk_fields::field(400, 16);
inline constexpr uint32_t SFU_B_H = qk_fields::field(416, 16);
inline constexpr uint32_t SFU_B_W = qk_fields::field(432, 16);

// N- and C-stride fields of R, A and B (written as 1).
inline constexpr uint32_t SFU_R_NSTR = qk_fields::field(448, 16);
inline constexpr uint32_t SFU_R_CSTR = qk_fields::field(464, 16);
inline constexpr uint32_t SFU_A_NSTR = qk_fields::field(480, 16);
inline constexpr uint32_t SFU_A_CSTR = qk_fields::field(496, 16);
inline constexpr uint32_t SFU_B_NSTR = qk_fields::field(512, 16);
inline constexpr uint32_t SFU_B_CSTR = qk_fields::field(528, 16);

// Iteration count minus one (the encoder writes n - 1 for every code) and
// the 16-bit field after it (written as 1).
inline constexpr uint32_t SFU_ITER = qk_fields::field(544, 16);
inline constexpr uint32_t SFU_ITER_HI = qk_fields::field(560, 16);

// Addresses.
inline constexpr uint32_t SFU_R_ADDR = qk_fields::field(576, 32);
inline constexpr uint32_t SFU_A_ADDR = qk_fields::field(608, 32);
inline constexpr uint32_t SFU_TABLE_ADDR = qk_fields::field(640, 32);

// H- and W-stride words of R, A, B and the two words after them (each 1).
inline constexpr uint32_t SFU_STRIDE_WORDS[8] = {
    qk_fields::field(704, 32), qk_fields::field(736, 32), qk_fields::field(768, 32),
    qk_fields::field(800, 32), qk_fields::field(832, 32), qk_fields::field(864, 32),
    qk_fields::field(896, 32), qk_fields::field(928, 32),
};

#endif
