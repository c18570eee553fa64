#ifndef ATOMIC_TENSOR_ARITHMETIC_GEN_CMD_H
#define ATOMIC_TENSOR_ARITHMETIC_GEN_CMD_H

// Encoders of the tensor engine's element-wise arithmetic family (bd_func 3).
//
// Operands are unified local addresses (lane << 18 | offset); an operand
// flagged constant carries its 32-bit pattern in the address argument. Short
// stride modes: 0 aligned (strides ignored, fields zero), 3 explicit strides
// n, c, h, w in elements, each 0 to 0x3ffff. Precisions are PREC codes, signs
// 0 or 1. Each encoder checks its arguments whatever the assertion switch,
// builds one long command with the next BD id of pid_node and returns the
// command's profile record (null while profiling is off).

#include <stdint.h>

#include "common_def.h"
#include "firmware_profile.h"
#include "qk_export.h"

QK_EXTERN_C_BEGIN

// R = A op B. Short_str, Sign and Prec: A, B, R (Sign: A, B).
QK_EXPORT profile_time_record *atomic_tensor_arithmetic_gen_cmd(
    uint32_t A_addr, uint32_t B_addr, uint32_t R_addr, int N, int C, int H, int W,
    const int *tensor_A_stride, const int *tensor_B_stride, const int *tensor_R_stride,
    int A_is_const, int B_is_const, const int *Short_str, const int *Sign, const int *Prec,
    int op, cmd_id_node *pid_node);

// R = A op B with a rounding mode (the shift operations).
QK_EXPORT profile_time_record *atomic_tensor_arithmetic_with_round_gen_cmd(
    uint32_t A_addr, uint32_t B_addr, uint32_t R_addr, int N, int C, int H, int W,
    const int *tensor_A_stride, const int *tensor_B_stride, const int *tensor_R_stride,
    int A_is_const, int B_is_const, const int *Short_str, const int *Sign, const int *Prec,
    int op, int round_mode, cmd_id_node *pid_node);

// R = A / B in FP32 with 1 to 4 iterations.
QK_EXPORT profile_time_record *atomic_tensor_arithmetic_div_gen_cmd(
    uint32_t A_addr, uint32_t B_addr, uint32_t R_addr, int N, int C, int H, int W,
    const int *tensor_A_stride, const int *tensor_B_stride, const int *tensor_R_stride,
    int A_is_const, int B_is_const, const int *Short_str, int iter, cmd_id_node *pid_node);

// R = A op B with a per-channel (compact) or constant third operand C.
// Prec: A, B, C, R.
QK_EXPORT profile_time_record *atomic_tensor_arithmetic_ternary_gen_cmd(
    uint32_t A_addr, uint32_t B_addr, uint32_t C_addr, uint32_t R_addr, int N, int C, int H,
    int W, const int *tensor_A_stride, const int *tensor_B_stride, const int *tensor_R_stride,
    int A_is_const, int B_is_const, int C_is_const, const int *Short_str, const int *Sign,
    const int *Prec, int op, int round_mode, cmd_id_node *pid_node);

// R = (A cmp B) ? true_val : 0. Prec: inputs, result.
QK_EXPORT profile_time_record *atomic_tensor_arithmetic_select_gen_cmd(
    uint32_t A_addr, uint32_t B_addr, uint32_t true_val, uint32_t R_addr, int N, int C, int H,
    int W, const int *tensor_A_stride, const int *tensor_B_stride, const int *tensor_R_stride,
    int A_is_const, int B_is_const, const int *Short_str, const int *Sign, const int *Prec,
    int op, cmd_id_node *pid_node);

// Not, copy (also constant fill), absolute value, copy into four places one
// eighth of a lane apart. Short_str: A, R.
QK_EXPORT profile_time_record *atomic_tensor_arithmetic_single_opd_gen_cmd(
    uint32_t A_addr, uint32_t R_addr, int N, int C, int H, int W, const int *tensor_A_stride,
    const int *tensor_R_stride, int A_is_const, const int *Short_str, int Sign, int Prec, int op,
    cmd_id_node *pid_node);

// Conversion between precisions and signedness. Sign and Prec: A, R.
QK_EXPORT profile_time_record *atomic_tensor_arithmetic_dtype_convert_gen_cmd(
    uint32_t A_addr, uint32_t R_addr, int N, int C, int H, int W, const int *tensor_A_stride,
    const int *tensor_R_stride, int A_is_const, const int *Short_str, const int *Sign,
    const int *Prec, int round_mode, cmd_id_node *pid_node);

// Leading zero or one bits of integer elements. Prec: A, R.
QK_EXPORT profile_time_record *atomic_tensor_arithmetic_get_first_gen_cmd(
    uint32_t A_addr, uint32_t R_addr, int N, int C, int H, int W, const int *tensor_A_stride,
    const int *tensor_R_stride, int A_is_const, const int *Short_str, const int *Prec, int op,
    cmd_id_node *pid_node);

QK_EXTERN_C_END

namespace qk {

// The two- and one-operand encoders start a command that repeats one of the
// calling thread's recent commands from that command's words. Forgets them
// all, so that the thread's next command of each key is encoded field by
// field: for tests that compare a repeated command with one on its own.
void forget_tensor_arithmetic_repeats();

}  // namespace qk

#endif
