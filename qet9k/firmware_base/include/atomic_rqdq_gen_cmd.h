#ifndef ATOMIC_RQDQ_GEN_CMD_H
#define ATOMIC_RQDQ_GEN_CMD_H

// Encoders of the tensor engine's requantisation family (bd_func 4).
//
// A (source), B (per-channel parameters) and R (result) are unified local
// addresses in one lane group; all share the shape N x C x H x W. With
// B_is_const 1 the parameters travel in the command and B_addr is neither
// tested nor written; with 0 B_addr names the parameter tensor and the
// constants are ignored. Precisions are PREC codes, signs 0 or 1, modes
// ROUND_MODE codes. Every check is unconditional; each encoder stamps the
// next BD id of pid_node and returns the command's profile record (null
// while profiling is off).

#include <stdint.h>

#include "common_def.h"
#include "firmware_profile.h"
#include "qk_export.h"

QK_EXTERN_C_BEGIN

// eu_type 0: INT16 / INT32 A to float, times scale plus offset, to an INT8 or
// INT16 R by f2i_mode.
QK_EXPORT profile_time_record *atomic_rq_f32mode_gen_cmd(
    uint32_t A_addr, uint32_t B_addr, uint32_t R_addr, int N, int C, int H, int W, int B_is_const,
    float scale, float offset, int A_sign, int R_sign, int A_prec, int R_prec, int i2f_mode,
    int f2i_mode, cmd_id_node *pid_node);

// eu_type 1: multiplier, shift (low 8 bits used) and zero point (low 16 bits).
QK_EXPORT profile_time_record *atomic_rq_i32mode_gen_cmd(
    uint32_t A_addr, uint32_t B_addr, uint32_t R_addr, int N, int C, int H, int W, int B_is_const,
    int multiplier, int shift, int zero_point, int A_sign, int R_sign, int A_prec, int R_prec,
    int shift_rd, cmd_id_node *pid_node);

// eu_type 3: (INT8 / INT16 A minus zero point) times scale, FP32 result.
QK_EXPORT profile_time_record *atomic_dq_f32mode_gen_cmd(
    uint32_t A_addr, uint32_t B_addr, uint32_t R_addr, int N, int C, int H, int W, int B_is_const,
    int zero_point, float scale, int A_sign, int R_sign, int A_prec, int i2f_mode,
    cmd_id_node *pid_node);

// eu_type 4: zero point, multiplier and a signed 8-bit shift; INT16 or INT32 R.
QK_EXPORT profile_time_record *atomic_dq_i32mode_gen_cmd(
    uint32_t A_addr, uint32_t B_addr, uint32_t R_addr, int N, int C, int H, int W, int B_is_const,
    int zero_point, int multiplier, int shift, int A_sign, int R_sign, int A_prec, int R_prec,
    int shift_rd, cmd_id_node *pid_node);

QK_EXTERN_C_END

#endif
