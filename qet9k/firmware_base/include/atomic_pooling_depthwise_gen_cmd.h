#ifndef ATOMIC_POOLING_DEPTHWISE_GEN_CMD_H
#define ATOMIC_POOLING_DEPTHWISE_GEN_CMD_H

// Encoders of the tensor engine's pooling/depthwise family (bd_func 1): the
// windowed max and average pooling and depthwise convolution, and their ROI
// forms, which take window positions from a table of regions in lane 0
// (four INT16 values per region, 8-byte aligned). Each checks its arguments
// whatever the assertion switch, builds one long command with the next BD id
// of pid_node and returns the command's profile record (null while profiling
// is off).
//
// Addresses are unified local addresses (lane << 18 | offset); the input, the
// result and every tensor operand but the ROI table start in the same lane.
// An operand flagged constant carries its value in the address argument.
// ins_h / ins_w count the rows / columns inserted between input elements
// (0..7); dh / dw are full dilations (1 = none); pad_mode is a PAD_MODE;
// precisions are PREC codes. Output size per direction, truncating division,
// formed without overflow:
//     ((ins + 1) * (in - 1) + pad_first + pad_last - dilation * (k - 1)) / stride + 1
// A zero stride is reported by the stride check, not divided by.
//
// Depthwise: has_bias 0 writes a zero constant bias (bias_addr 0, bias_sign
// 0, bias_is_const 1) whatever was passed; the bias is INT32 for an INT8
// input, else in the input's format. do_relu nonzero selects the relu form;
// do_relu 1 needs INT8 input and result. For an INT8 input the insert word
// carries rshift_num << 8 | (ins_const_val & 0xff).

#include <stdint.h>

#include "common_def.h"
#include "firmware_profile.h"
#include "qk_export.h"

QK_EXTERN_C_BEGIN

QK_EXPORT profile_time_record *atomic_max_pooling_gen_cmd(
    uint32_t input_addr, uint32_t pad_ins_addr, uint32_t output_addr, int input_n, int input_c,
    int input_h, int input_w, int kh, int kw, int stride_h, int stride_w, int ins_h, int ins_w,
    int dh, int dw, int pad_h_t, int pad_h_b, int pad_w_l, int pad_w_r, int pad_ins_is_const,
    uint32_t ins_const_val, int input_sign, int input_prec, int pad_mode,
    cmd_id_node *pid_node);

QK_EXPORT profile_time_record *atomic_avg_pooling_gen_cmd(
    uint32_t input_addr, uint32_t pad_ins_addr, uint32_t output_addr, int input_n, int input_c,
    int input_h, int input_w, int kh, int kw, int stride_h, int stride_w, int ins_h, int ins_w,
    int dh, int dw, int pad_h_t, int pad_h_b, int pad_w_l, int pad_w_r, int pad_ins_is_const,
    uint32_t kernel_const_val, uint32_t ins_const_val, int rshift_num, int input_sign,
    int input_prec, int output_prec, int pad_mode, cmd_id_node *pid_node);

QK_EXPORT profile_time_record *atomic_depthwise_gen_cmd(
    uint32_t input_addr, uint32_t weight_addr, uint32_t bias_addr, uint32_t pad_ins_addr,
    uint32_t output_addr, int input_n, int input_c, int input_h, int input_w, int kh, int kw,
    int stride_h, int stride_w, int ins_h, int ins_w, int dh, int dw, int pad_h_t, int pad_h_b,
    int pad_w_l, int pad_w_r, int kernel_is_const, int bias_is_const, int pad_ins_is_const,
    uint32_t ins_const_val, int kernel_rotate, int rshift_num, int input_sign, int weight_sign,
    int bias_sign, int has_bias, int do_relu, int input_prec, int output_prec, int pad_mode,
    int round_mode, cmd_id_node *pid_node);

QK_EXPORT profile_time_record *atomic_roi_max_pooling_gen_cmd(
    uint32_t input_addr, uint32_t roi_addr, uint32_t output_addr, int input_n, int input_c,
    int input_h, int input_w, int output_w, int kh, int kw, uint32_t roi_const_val,
    int input_sign, int input_prec, cmd_id_node *pid_node);

QK_EXPORT profile_time_record *atomic_roi_avg_pooling_gen_cmd(
    uint32_t input_addr, uint32_t roi_addr, uint32_t output_addr, int input_n, int input_c,
    int input_h, int input_w, int output_w, int kh, int kw, uint32_t kernel_const_val,
    uint32_t roi_const_val, int input_sign, int input_prec, int output_prec,
    cmd_id_node *pid_node);

QK_EXPORT profile_time_record *atomic_roi_depthwise_gen_cmd(
    uint32_t input_addr, uint32_t weight_addr, uint32_t roi_addr, uint32_t output_addr,
    int input_n, int input_c, int input_h, int input_w, int output_w, int kh, int kw,
    uint32_t roi_const_val, int kernel_is_const, int kernel_rotate, int input_sign,
    int weight_sign, int input_prec, int output_prec, cmd_id_node *pid_node);

QK_EXTERN_C_END

#endif
