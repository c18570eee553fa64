#ifndef ATOMIC_FUSED_LINEAR_GEN_CMD_H
#define ATOMIC_FUSED_LINEAR_GEN_CMD_H

// Encoder of the tensor engine's fused linear family (bd_func 10): LIN_MAC
// A x B + C, LIN_ADD_SQR (A + B)^2, LIN_SUB_SQR (A - B)^2. A and R are
// aligned N x C x H x W tensors; B and C hold one element per channel or are
// constants carried in their address argument. prec is the PREC of every
// operand (FP32, FP16 or BFP16). Every check is unconditional; returns the
// profile record of the hand-off (null while profiling is off).

#include <stdint.h>

#include "common_def.h"
#include "firmware_profile.h"
#include "qk_export.h"

QK_EXTERN_C_BEGIN

QK_EXPORT profile_time_record *atomic_fused_linear_gen_cmd(
    uint32_t A_addr, uint32_t B_addr, uint32_t C_addr, uint32_t R_addr, int input_n, int input_c,
    int input_h, int input_w, int B_is_const, int C_is_const, int prec, int op,
    cmd_id_node *pid_node);

QK_EXTERN_C_END

#endif
