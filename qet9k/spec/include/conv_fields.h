#ifndef CONV_FIELDS_H
#define CONV_FIELDS_H

// Fields of the tensor engine's convolution family (bd_func 0), beside the
// header fields of cmd_fields.h. The three convolution encoders and the
// convolution model name every field through these ids.
//
// One layout serves the three convolutions: the symmetric int8 form (bias,
// right shift), the asymmetric int8 form (kernel zero point, pad and insert
// values) and the float form (bias, pad and insert values). Where a field has
// two meanings, both names are declared for the same bits.
//
// WIN_PAD_MODE is a window field shared with the pooling and depthwise
// family (bd_func 1): it is declared here once, and that family's field ids
// use this declaration.

#include "cmd_fields.h"

// Pad mode of a window command (2 bits): what a tap outside the image reads.
typedef enum PAD_MODE : int32_t {
    PAD_CONSTANT = 0,   // the channel's pad value
    PAD_REFLECT = 1,    // mirrored, the edge not repeated
    PAD_REPLICATE = 2,  // the nearest edge element
    PAD_CIRCULAR = 3,   // wrapped around
} PAD_MODE;

// Shared with the pooling and depthwise family.
inline constexpr uint32_t WIN_PAD_MODE = qk_fields::field(53, 2);

inline constexpr uint32_t CONV_RESULT_ADD = qk_fields::field(64, 1);     // add into the output
inline constexpr uint32_t CONV_KERNEL_ROTATE = qk_fields::field(68, 1);  // kernel turned 180 degrees
inline constexpr uint32_t CONV_INPUT_SIGN = qk_fields::field(69, 1);
inline constexpr uint32_t CONV_WEIGHT_SIGN = qk_fields::field(70, 1);
inline constexpr uint32_t CONV_KZP_SIGN = qk_fields::field(71, 1);       // asymmetric: zero points
inline constexpr uint32_t CONV_BIAS_SIGN = CONV_KZP_SIGN;                // symmetric: bias
inline constexpr uint32_t CONV_OUTPUT_PREC = BD_RES0_PREC;               // PREC of the result
inline constexpr uint32_t CONV_INPUT_PREC = BD_OPD0_PREC;                // input, kernel, pad values
inline constexpr uint32_t CONV_KERNEL_IS_CONST = qk_fields::field(85, 1);
inline constexpr uint32_t CONV_KZP_IS_CONST = qk_fields::field(86, 1);   // asymmetric
inline constexpr uint32_t CONV_BIAS_IS_CONST = CONV_KZP_IS_CONST;        // symmetric and float
// Stride kind of the input view: 0 aligned, 3 the four strides below.
inline constexpr uint32_t CONV_INPUT_SHORT_STR = qk_fields::field(90, 3);
inline constexpr uint32_t CONV_PAD_INS_IS_CONST = qk_fields::field(126, 1);

// Window: insertions, dilations (stored minus one), pads and strides.
inline constexpr uint32_t CONV_INS_W = qk_fields::field(128, 4);
inline constexpr uint32_t CONV_INS_H = qk_fields::field(132, 4);
inline constexpr uint32_t CONV_DILATION_W = qk_fields::field(136, 4);
inline constexpr uint32_t CONV_DILATION_H = qk_fields::field(140, 4);
inline constexpr uint32_t CONV_PAD_H_T = qk_fields::field(144, 4);
inline constexpr uint32_t CONV_PAD_H_B = qk_fields::field(148, 4);
inline constexpr uint32_t CONV_PAD_W_L = qk_fields::field(152, 4);
inline constexpr uint32_t CONV_PAD_W_R = qk_fields::field(156, 4);
inline constexpr uint32_t CONV_STRIDE_W = qk_fields::field(160, 4);
inline constexpr uint32_t CONV_STRIDE_H = qk_fields::field(164, 4);

// Shapes: the batch of input and result, the result's channels and plane, the
// input's channels and plane, the kernel.
inline constexpr uint32_t CONV_INPUT_N = qk_fields::field(256, 16);
inline constexpr uint32_t CONV_OUTPUT_C = qk_fields::field(272, 16);
inline constexpr uint32_t CONV_OUTPUT_H = qk_fields::field(288, 16);
inline constexpr uint32_t CONV_OUTPUT_W = qk_fields::field(304, 16);
inline constexpr uint32_t CONV_INPUT_C = qk_fields::field(336, 16);
inline constexpr uint32_t CONV_INPUT_H = qk_fields::field(352, 16);
inline constexpr uint32_t CONV_INPUT_W = qk_fields::field(368, 16);
inline constexpr uint32_t CONV_KH = qk_fields::field(416, 16);
inline constexpr uint32_t CONV_KW = qk_fields::field(432, 16);

// Explicit input strides in elements.
inline constexpr uint32_t CONV_INPUT_NSTR = qk_fields::field(480, 16);
inline constexpr uint32_t CONV_INPUT_CSTR = qk_fields::field(496, 16);
inline constexpr uint32_t CONV_INPUT_HSTR = qk_fields::field(768, 32);
inline constexpr uint32_t CONV_INPUT_WSTR = qk_fields::field(800, 32);

// Addresses, or the constant of an operand flagged constant.
inline constexpr uint32_t CONV_OUTPUT_ADDR = qk_fields::field(576, 32);
inline constexpr uint32_t CONV_INPUT_ADDR = qk_fields::field(608, 32);
inline constexpr uint32_t CONV_WEIGHT_ADDR = qk_fields::field(640, 32);
inline constexpr uint32_t CONV_KZP_ADDR = qk_fields::field(672, 32);     // asymmetric
inline constexpr uint32_t CONV_BIAS_ADDR = CONV_KZP_ADDR;                // symmetric and float
// The constant insert value (asymmetric and float; 0 in the symmetric form).
inline constexpr uint32_t CONV_INS_CONST_VAL = qk_fields::field(960, 32);
// The pad/insert pairs, or the constant pad value (asymmetric and float) ...
inline constexpr uint32_t CONV_PAD_INS_ADDR = qk_fields::field(992, 32);
// ... and in the same bits the right shift of the symmetric form.
inline constexpr uint32_t CONV_RSHIFT_NUM = CONV_PAD_INS_ADDR;

namespace qk_fields {

inline constexpr uint32_t kConvolution[] = {
    BD_SHORT_FLAG,         BD_CMD_ID,          BD_DEP_GDMA_ID,     BD_FUNC_F,
    BD_EU_TYPE,            WIN_PAD_MODE,       BD_DEP_EN,          CONV_RESULT_ADD,
    CONV_KERNEL_ROTATE,    CONV_INPUT_SIGN,    CONV_WEIGHT_SIGN,   CONV_KZP_SIGN,
    CONV_OUTPUT_PREC,      CONV_INPUT_PREC,    CONV_KERNEL_IS_CONST, CONV_KZP_IS_CONST,
    CONV_INPUT_SHORT_STR,  CONV_PAD_INS_IS_CONST, CONV_INS_W,      CONV_INS_H,
    CONV_DILATION_W,       CONV_DILATION_H,    CONV_PAD_H_T,       CONV_PAD_H_B,
    CONV_PAD_W_L,          CONV_PAD_W_R,       CONV_STRIDE_W,      CONV_STRIDE_H,
    BD_LANE_MASK,          CONV_INPUT_N,       CONV_OUTPUT_C,      CONV_OUTPUT_H,
    CONV_OUTPUT_W,         CONV_INPUT_C,       CONV_INPUT_H,       CONV_INPUT_W,
    CONV_KH,               CONV_KW,            CONV_INPUT_NSTR,    CONV_INPUT_CSTR,
    CONV_OUTPUT_ADDR,      CONV_INPUT_ADDR,    CONV_WEIGHT_ADDR,   CONV_KZP_ADDR,
    CONV_INPUT_HSTR,       CONV_INPUT_WSTR,    CONV_INS_CONST_VAL, CONV_PAD_INS_ADDR,
};
static_assert(disjoint_within(kConvolution, 128 * 8));

}  // namespace qk_fields

#endif
