#ifndef ATOMIC_FUSED_CMP_GEN_CMD_H
#define ATOMIC_FUSED_CMP_GEN_CMD_H

// Encoder of the tensor engine's fused compare-select family (bd_func 13,
// sub-types 22 to 26). A is compared with B and C or D is selected; 22 and
// 25 also write max / min of A and B into R0 and the selection into R1.
// Addresses are unified local addresses, or the constant's bits for an
// operand flagged constant. A_short_str / B_short_str: 0 aligned view, 3 one
// value per lane (the command carries no strides). AB_dtype / CD_dtype are
// PREC codes. Every check is unconditional; returns the profile record of
// the hand-off (null while profiling is off).

#include <stdint.h>

#include "common_def.h"
#include "firmware_profile.h"
#include "qk_export.h"

QK_EXTERN_C_BEGIN

QK_EXPORT profile_time_record *atomic_fused_cmp_gen_cmd(
    uint32_t tensorA_addr, uint32_t tensorB_addr, uint32_t tensorC_addr, uint32_t tensorD_addr,
    uint32_t tensorR0_addr, uint32_t tensorR1_addr, int N, int C, int H, int W,
    int A_is_constant, int B_is_constant, int C_is_constant, int D_is_constant, int sign,
    int A_short_str, int B_short_str, int AB_dtype, int CD_dtype, int op, cmd_id_node *pid_node);

QK_EXTERN_C_END

#endif
