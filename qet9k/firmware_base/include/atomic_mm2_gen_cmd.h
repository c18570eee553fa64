#ifndef ATOMIC_MM2_GEN_CMD_H
#define ATOMIC_MM2_GEN_CMD_H

// Encoders of the tensor engine's second matrix multiply (bd_func 2, eu_type
// 4 to 6): Y = L x R with L_row_num x L_col_num the product's left size and
// R_col_num its column count. Every matrix keeps one row per lane from lane 0
// (the aligned layout of (1, rows, 1, cols)). The operation follows from the
// transpose flags: neither gives NN (4), R alone NT (5, R stored as
// R_col_num rows), both TT (6, L and R stored transposed and Y written
// transposed, R_col_num rows of L_row_num); L alone is refused.
//
// Each encoder checks its arguments whatever the assertion switch, builds one
// long command with the next BD id of pid_node and returns the command's
// profile record (null while profiling is off).

#include <stdint.h>

#include "common_def.h"
#include "firmware_profile.h"
#include "qk_export.h"

QK_EXTERN_C_BEGIN

// FP16 or BFP16 operands (LR_prec), result Y_prec; a constant operand
// carries its 16 bits in the address argument.
QK_EXPORT profile_time_record *atomic_mm2_gen_cmd(uint32_t L_addr, uint32_t R_addr,
                                                  uint32_t Y_addr, int L_row_num, int L_col_num,
                                                  int R_col_num, int is_L_trans, int is_R_trans,
                                                  int is_L_const, int is_R_const,
                                                  int add_result, int LR_prec, int Y_prec,
                                                  cmd_id_node *pid_node);

// INT8 operands, INT32 result: Y = L x (R - zero point), the zero point a
// constant (low byte of zp_addr) or a tensor, signed like R.
QK_EXPORT profile_time_record *atomic_mm2_fix8b_gen_cmd(
    uint32_t L_addr, uint32_t R_addr, uint32_t Y_addr, uint32_t zp_addr, int L_row_num,
    int L_col_num, int R_col_num, int is_L_trans, int is_R_trans, int is_L_const, int is_R_const,
    int is_zp_const, int L_sign, int R_sign, int add_result, cmd_id_node *pid_node);

QK_EXTERN_C_END

#endif
