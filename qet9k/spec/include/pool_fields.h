#ifndef POOL_FIELDS_H
#define POOL_FIELDS_H

// Fields of the tensor engine's pooling/depthwise family (bd_func 1, eu_type
// a PD_OP), beside the header fields of cmd_fields.h. The six encoders and the
// pooling, depthwise, ROI depthwise and ROI pooling models name every field
// through these ids.
//
// The window, sign, precision, shape and address fields sit where the
// convolution family keeps them, so they are the convolution's ids under the
// names of this family. Where one set of bits has several meanings by
// eu_type, every meaning is declared for the same bits:
//   bits 640..671  average: constant kernel value (the scale);
//                  depthwise, ROI depthwise: kernel address or constant
//   bits 672..703  average: right shift; depthwise: bias address or constant;
//                  ROI forms: value of taps outside a region
//   bits 960..991  constant insert value; for a depthwise over INT8 input
//                  the low byte is the insert value and the next byte the
//                  right shift
//   bits 992..1023 pad/insert pairs or constant pad value; ROI forms: the ROI
//                  table

#include "conv_fields.h"

// Flags, signs and precisions.
inline constexpr uint32_t POOL_PAD_MODE = WIN_PAD_MODE;                  // PAD_MODE
inline constexpr uint32_t POOL_KERNEL_ROTATE = CONV_KERNEL_ROTATE;       // depthwise forms
inline constexpr uint32_t POOL_INPUT_SIGN = CONV_INPUT_SIGN;
inline constexpr uint32_t POOL_WEIGHT_SIGN = CONV_WEIGHT_SIGN;           // depthwise forms
inline constexpr uint32_t POOL_BIAS_SIGN = CONV_BIAS_SIGN;               // depthwise
inline constexpr uint32_t POOL_OUTPUT_PREC = CONV_OUTPUT_PREC;
inline constexpr uint32_t POOL_INPUT_PREC = CONV_INPUT_PREC;             // input, kernel, pad values
inline constexpr uint32_t POOL_KERNEL_IS_CONST = CONV_KERNEL_IS_CONST;   // always 1 for averages
inline constexpr uint32_t POOL_BIAS_IS_CONST = CONV_BIAS_IS_CONST;       // always 1 for ROI forms
inline constexpr uint32_t POOL_PAD_INS_IS_CONST = CONV_PAD_INS_IS_CONST;

// Window: insertions (0..7 here), dilations (stored minus one), pads, strides.
inline constexpr uint32_t POOL_INS_W = CONV_INS_W;
inline constexpr uint32_t POOL_INS_H = CONV_INS_H;
inline constexpr uint32_t POOL_DILATION_W = CONV_DILATION_W;
inline constexpr uint32_t POOL_DILATION_H = CONV_DILATION_H;
inline constexpr uint32_t POOL_PAD_H_T = CONV_PAD_H_T;
inline constexpr uint32_t POOL_PAD_H_B = CONV_PAD_H_B;
inline constexpr uint32_t POOL_PAD_W_L = CONV_PAD_W_L;
inline constexpr uint32_t POOL_PAD_W_R = CONV_PAD_W_R;
inline constexpr uint32_t POOL_STRIDE_W = CONV_STRIDE_W;
inline constexpr uint32_t POOL_STRIDE_H = CONV_STRIDE_H;

// Shapes. Input and result share batch and channels; the ROI forms write
// output height 1 and the number of regions as output width.
inline constexpr uint32_t POOL_INPUT_N = CONV_INPUT_N;
inline constexpr uint32_t POOL_INPUT_C = CONV_OUTPUT_C;
inline constexpr uint32_t POOL_OUTPUT_H = CONV_OUTPUT_H;
inline constexpr uint32_t POOL_OUTPUT_W = CONV_OUTPUT_W;
inline constexpr uint32_t POOL_INPUT_H = CONV_INPUT_H;
inline constexpr uint32_t POOL_INPUT_W = CONV_INPUT_W;
inline constexpr uint32_t POOL_KH = CONV_KH;
inline constexpr uint32_t POOL_KW = CONV_KW;

// Rounding mode word: the averages write 5 (ROUND_HALF_UP), the depthwise its
// round_mode; the depthwise model reads the low 16 bits, the pooling model
// nothing (it always rounds half up).
inline constexpr uint32_t POOL_ROUND_MODE = qk_fields::field(544, 32);
inline constexpr uint32_t POOL_DW_ROUND_MODE = qk_fields::field(544, 16);

// Addresses.
inline constexpr uint32_t POOL_OUTPUT_ADDR = CONV_OUTPUT_ADDR;
inline constexpr uint32_t POOL_INPUT_ADDR = CONV_INPUT_ADDR;

// Bits 640..671.
inline constexpr uint32_t POOL_KERNEL_CONST_VAL = CONV_WEIGHT_ADDR;      // average: the scale
inline constexpr uint32_t POOL_WEIGHT_ADDR = CONV_WEIGHT_ADDR;           // or the constant kernel
// Bits 672..703.
inline constexpr uint32_t POOL_RSHIFT_NUM = CONV_KZP_ADDR;               // average
inline constexpr uint32_t POOL_BIAS_ADDR = CONV_BIAS_ADDR;               // depthwise, or the constant
inline constexpr uint32_t POOL_ROI_CONST_VAL = CONV_KZP_ADDR;            // ROI forms
// Bits 960..991.
inline constexpr uint32_t POOL_INS_CONST_VAL = CONV_INS_CONST_VAL;
// Depthwise over INT8 input: insert value and right shift share the word.
inline constexpr uint32_t POOL_DW_INS_CONST_VAL8 = qk_fields::field(960, 8);
inline constexpr uint32_t POOL_DW_RSHIFT_NUM = qk_fields::field(968, 8);
// Bits 992..1023.
inline constexpr uint32_t POOL_PAD_INS_ADDR = CONV_PAD_INS_ADDR;         // or the constant pad value
inline constexpr uint32_t POOL_ROI_ADDR = CONV_PAD_INS_ADDR;             // ROI forms

namespace qk_fields {

// The windowed layout (max, average, depthwise): one name per set of bits.
inline constexpr uint32_t kPoolWindow[] = {
    BD_SHORT_FLAG,       BD_CMD_ID,          BD_DEP_GDMA_ID,       BD_FUNC_F,
    BD_EU_TYPE,          POOL_PAD_MODE,      BD_DEP_EN,            POOL_KERNEL_ROTATE,
    POOL_INPUT_SIGN,     POOL_WEIGHT_SIGN,   POOL_BIAS_SIGN,       POOL_OUTPUT_PREC,
    POOL_INPUT_PREC,     POOL_KERNEL_IS_CONST, POOL_BIAS_IS_CONST, POOL_PAD_INS_IS_CONST,
    POOL_INS_W,          POOL_INS_H,         POOL_DILATION_W,      POOL_DILATION_H,
    POOL_PAD_H_T,        POOL_PAD_H_B,       POOL_PAD_W_L,         POOL_PAD_W_R,
    POOL_STRIDE_W,       POOL_STRIDE_H,      BD_LANE_MASK,         POOL_INPUT_N,
    POOL_INPUT_C,        POOL_OUTPUT_H,      POOL_OUTPUT_W,        POOL_INPUT_H,
    POOL_INPUT_W,        POOL_KH,            POOL_KW,              POOL_ROUND_MODE,
    POOL_OUTPUT_ADDR,    POOL_INPUT_ADDR,    POOL_WEIGHT_ADDR,     POOL_BIAS_ADDR,
    POOL_INS_CONST_VAL,  POOL_PAD_INS_ADDR,
};
static_assert(disjoint_within(kPoolWindow, 128 * 8));

// The ROI layout.
inline constexpr uint32_t kPoolRoi[] = {
    BD_SHORT_FLAG,       BD_CMD_ID,          BD_DEP_GDMA_ID,       BD_FUNC_F,
    BD_EU_TYPE,          BD_DEP_EN,          POOL_KERNEL_ROTATE,   POOL_INPUT_SIGN,
    POOL_WEIGHT_SIGN,    POOL_OUTPUT_PREC,   POOL_INPUT_PREC,      POOL_KERNEL_IS_CONST,
    POOL_BIAS_IS_CONST,  BD_LANE_MASK,       POOL_INPUT_N,         POOL_INPUT_C,
    POOL_OUTPUT_H,       POOL_OUTPUT_W,      POOL_INPUT_H,         POOL_INPUT_W,
    POOL_KH,             POOL_KW,            POOL_OUTPUT_ADDR,     POOL_INPUT_ADDR,
    POOL_WEIGHT_ADDR,    POOL_ROI_CONST_VAL, POOL_ROI_ADDR,
};
static_assert(disjoint_within(kPoolRoi, 128 * 8));

// The INT8 depthwise's split of the insert word, and the depthwise model's
// view of the rounding word, start where the whole fields start.
inline constexpr uint32_t kPoolDwInsWord[] = {POOL_DW_INS_CONST_VAL8, POOL_DW_RSHIFT_NUM};
static_assert(disjoint_within(kPoolDwInsWord, 128 * 8));
static_assert(reg_id_offset(POOL_DW_INS_CONST_VAL8) == reg_id_offset(POOL_INS_CONST_VAL) &&
              reg_id_offset(POOL_DW_RSHIFT_NUM) == reg_id_offset(POOL_INS_CONST_VAL) + 8);
static_assert(reg_id_offset(POOL_DW_ROUND_MODE) == reg_id_offset(POOL_ROUND_MODE));

}  // namespace qk_fields

#endif
