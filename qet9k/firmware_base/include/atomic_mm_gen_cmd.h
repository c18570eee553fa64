#ifndef ATOMIC_MM_GEN_CMD_H
#define ATOMIC_MM_GEN_CMD_H

// Encoders of the tensor engine's first matrix multiply (bd_func 2, eu_type
// 1 to 3): Y = L x R (+ bias), L with L_row_num rows and L_col_num columns as
// the product sees it, laid over L_tensor_C lanes of L_tensor_W columns (the
// last lane holding the remainder); R, the bias or shift vector and Y lie in
// the lanes that start at Y's lane, R_tensor_W columns per lane.
//
// Addresses are unified local addresses (lane << 18 | offset); an operand
// flagged constant carries its bits in the address argument. Each encoder
// checks its arguments whatever the assertion switch, builds one long command
// with the next BD id of pid_node and returns the command's profile record
// (null while profiling is off).

#include <stdint.h>

#include "common_def.h"
#include "firmware_profile.h"
#include "qk_export.h"

QK_EXTERN_C_BEGIN

// FP32 operands, FP32 bias and result (sub-type 1).
QK_EXPORT profile_time_record *atomic_mm_gen_cmd(uint32_t L_addr, uint32_t R_addr,
                                                 uint32_t Y_addr, uint32_t bias_addr,
                                                 int L_tensor_W, int L_tensor_C, int R_tensor_W,
                                                 int R_tensor_C, int L_row_num, int L_col_num,
                                                 int is_L_trans, int is_L_const,
                                                 int is_bias_const, int add_result,
                                                 cmd_id_node *pid_node);

// Integer operands of one PREC, INT32 result (sub-type 1). For INT32
// operands the sum is shifted by the signed shift byte (a constant or one
// INT8 per column) with the rounding mode in opd2_n_stride.
QK_EXPORT profile_time_record *atomic_mm_int_gen_cmd(uint32_t L_addr, uint32_t R_addr,
                                                     uint32_t Y_addr, uint32_t shift_addr,
                                                     int L_tensor_W, int L_tensor_C,
                                                     int R_tensor_W, int R_tensor_C,
                                                     int L_row_num, int L_col_num,
                                                     int is_L_trans, int is_L_const,
                                                     int is_shift_const, int L_sign, int R_sign,
                                                     int LR_prec, int opd2_n_stride,
                                                     cmd_id_node *pid_node);

// INT8 operands, INT16 bias, INT8 or INT16 result (sub-type 2, or 3 with
// do_relu): the previous result shifted left by lshift when add_result, plus
// the bias and the products, relu, rounding right shift by rshift,
// saturation.
QK_EXPORT profile_time_record *atomic_mm_quant_gen_cmd(
    uint32_t L_addr, uint32_t R_addr, uint32_t Y_addr, uint32_t bias_addr, int L_tensor_W,
    int L_tensor_C, int R_tensor_W, int R_tensor_C, int L_row_num, int L_col_num, int is_L_trans,
    int is_L_const, int L_sign, int R_sign, int bias_sign, int is_bias_const, int lshift,
    int rshift, int add_result, int do_relu, int Y_prec, cmd_id_node *pid_node);

QK_EXTERN_C_END

#endif
