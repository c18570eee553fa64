#ifndef ATOMIC_CONV_H
#define ATOMIC_CONV_H

// The convolution instruction of the tensor engine (bd_func 0): its command
// record and the three model entries by the element width of the input.
// The engine's dispatch calls atomic_conv (atomic_models.h), which reads the
// record and runs atomic_conv_binary8 for INT8 input, atomic_conv_binary16
// for FP16 and BFP16 and atomic_conv_binary32 for FP32; any other input
// precision has no effect.
//
// Before it touches a buffer, every entry refuses (unconditional form, path
// qet9k/cmodel/src/atomic_conv) a zero stride, an empty input plane or
// kernel, output sizes that differ from the window formula, reflect or
// circular taps that would fall outside the inserted image, float precision
// pairs other than FP32/FP32, FP16/FP16, FP16/FP32, BFP16/BFP16 and
// BFP16/FP32, and an input, kernel or result that would need more than
// 0x40000 bytes in one lane. Local-memory bounds are the tensor views'.

#include <stdint.h>

#include "qk_export.h"

// The command's fields as the model uses them. Flags are 0 or 1; where one
// field serves two forms both names are given.
typedef struct CONV_PARAM {
    uint32_t pad_mode;  // PAD_MODE
    uint32_t eu_type;   // 0 float or asymmetric, 1 symmetric, 2 symmetric with relu
    uint8_t kernel_rotate;
    uint8_t input_sign;
    uint8_t weight_sign;
    union {
        uint8_t kzp_sign;   // asymmetric
        uint8_t bias_sign;  // symmetric
    };
    uint32_t input_prec;   // PREC of input, kernel and pad values
    uint32_t output_prec;  // PREC of the result
    uint8_t kernel_is_const;
    union {
        uint8_t kzp_is_const;   // asymmetric
        uint8_t bias_is_const;  // symmetric and float
    };
    uint8_t pad_ins_is_const;
    uint32_t ins_w;
    uint32_t ins_h;
    uint32_t dilation_w;  // full dilation: the field plus one
    uint32_t dilation_h;
    uint32_t pad_w_l;
    uint32_t pad_w_r;
    uint32_t pad_h_t;
    uint32_t pad_h_b;
    uint32_t stride_w;
    uint32_t stride_h;
    uint32_t input_n;
    uint32_t input_c;
    uint32_t input_h;
    uint32_t input_w;
    uint32_t output_c;
    uint32_t output_h;
    uint32_t output_w;
    uint32_t kw;
    uint32_t kh;
    uint32_t output_addr;
    uint32_t input_addr;
    uint32_t input_short_str;   // stride kind of the input view
    uint32_t input_stride[4];   // n, c, h, w in elements (kind 3)
    uint32_t weight_addr;       // or the constant kernel value
    union {
        uint32_t kzp_addr;   // asymmetric: zero points, or the constant
        uint32_t bias_addr;  // symmetric and float: bias, or the constant
    };
    union {
        uint32_t pad_ins_addr;  // pad/insert pairs, or the constant pad value
        uint32_t rshift_num;    // symmetric: the right shift
    };
    uint32_t ins_const_val;
    uint8_t result_add;
    uint8_t relu;        // eu_type 2
    uint64_t lane_mask;  // lanes that receive the result
    uint32_t cmd_id;     // the BD id of the command
} CONV_PARAM;

QK_EXTERN_C_BEGIN

// Fills the record from the long command (lane mask and id of the calling
// thread's node).
QK_EXPORT void read_conv_reg(const uint32_t *cmd, CONV_PARAM *param);

// Compute, store the result under the lane mask, return 0.
QK_EXPORT int atomic_conv_binary8(int node_idx, CONV_PARAM param);
QK_EXPORT int atomic_conv_binary16(int node_idx, CONV_PARAM param);
QK_EXPORT int atomic_conv_binary32(int node_idx, CONV_PARAM param);

QK_EXTERN_C_END

namespace qk {

// The instruction dump switch of the convolution and pooling models: reads
// QECOMPILER_SAVE_ATOMIC_IO (set or not) for the node. Called when the node
// starts; until then the dump is off.
void conv_pool_io_dump_node_start(int node_idx);

// True when the calling thread's node dumps instruction inputs and results
// ("BD_" id "_CONV8" ... "_i" / "_o" files in the working directory).
bool conv_pool_io_dump_enabled();

}  // namespace qk

#endif
