#ifndef ATOMIC_CONV_GEN_CMD_H
#define ATOMIC_CONV_GEN_CMD_H

// Encoders of the tensor engine's convolution (bd_func 0): the symmetric int8
// form (eu_type 1, 2 with relu), the asymmetric int8 form and the float form
// (eu_type 0). Each derives the output height and width, checks its
// arguments whatever the assertion switch, builds one long command with the
// next BD id of pid_node and returns the command's profile record (null while
// profiling is off).
//
// Addresses are unified local addresses (lane << 18 | offset); an operand
// flagged constant carries its value in the address argument (the low byte
// or the low 16 bits where the operand is narrower). input_stride is null
// (aligned input) or four element strides N, C, H, W; the N stride goes out
// as 0 for one batch, the C stride as 0 while the input's channels stay in
// lanes 0..63. ins_h / ins_w count the rows / columns inserted between input
// elements; dilations are full (1 = none); pad_mode is a PAD_MODE; precisions
// are PREC codes. Output size per direction:
//     (pad_first + (in - 1) * (ins + 1) + pad_last - dilation * (k - 1)) / stride + 1

#include <stdint.h>

#include "common_def.h"
#include "firmware_profile.h"
#include "qk_export.h"

QK_EXTERN_C_BEGIN

// int8 input and kernel, an int16 bias per output channel (or constant),
// rounding right shift 0..32, INT8 or INT16 result; do_relu selects relu.
QK_EXPORT profile_time_record *atomic_conv_quant_sym_gen_cmd(
    uint32_t input_addr, uint32_t weight_addr, uint32_t bias_addr, uint32_t output_addr,
    int input_n, int input_c, int input_h, int input_w, int output_c, int kh, int kw,
    int stride_h, int stride_w, int ins_h, int ins_w, int dilation_h, int dilation_w,
    int pad_h_t, int pad_h_b, int pad_w_l, int pad_w_r, int kernel_is_const, int bias_is_const,
    int kernel_rotate, int do_relu, int rshift_num, int input_sign, int weight_sign,
    int bias_sign, const uint32_t *input_stride, int output_prec, int pad_mode,
    cmd_id_node *pid_node);

// int8 input and kernel, an int8 kernel zero point per output channel (or
// constant), int8 pad/insert pairs per input channel (or the constant pad
// value and ins_const_val), INT16 or INT32 result, accumulation into INT32.
QK_EXPORT profile_time_record *atomic_conv_quant_asym_gen_cmd(
    uint32_t input_addr, uint32_t weight_addr, uint32_t kzp_addr, uint32_t pad_ins_addr,
    uint32_t output_addr, int input_n, int input_c, int input_h, int input_w, int output_c,
    int kh, int kw, int stride_h, int stride_w, int ins_h, int ins_w, int dilation_h,
    int dilation_w, int pad_h_t, int pad_h_b, int pad_w_l, int pad_w_r, int kernel_is_const,
    int kzp_is_const, int pad_ins_is_const, int kernel_rotate, int result_add,
    uint32_t ins_const_val, int input_sign, int weight_sign, int kzp_sign,
    const uint32_t *input_stride, int output_prec, int pad_mode, cmd_id_node *pid_node);

// FP32, FP16 or BFP16 input, an fp32 bias per output channel (or constant),
// pad/insert pairs in the input's format (or constants), an FP32 result or
// one in the input's format, accumulation into FP32.
QK_EXPORT profile_time_record *atomic_conv_gen_cmd(
    uint32_t input_addr, uint32_t weight_addr, uint32_t bias_addr, uint32_t pad_ins_addr,
    uint32_t output_addr, int input_n, int input_c, int input_h, int input_w, int output_c,
    int kh, int kw, int stride_h, int stride_w, int ins_h, int ins_w, int dilation_h,
    int dilation_w, int pad_h_t, int pad_h_b, int pad_w_l, int pad_w_r, int kernel_is_const,
    int bias_is_const, int pad_ins_is_const, int kernel_rotate, int result_add,
    uint32_t ins_const_val, const uint32_t *input_stride, int input_prec, int output_prec,
    int pad_mode, cmd_id_node *pid_node);

QK_EXTERN_C_END

#endif
