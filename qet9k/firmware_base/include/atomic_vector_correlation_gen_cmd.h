#ifndef ATOMIC_VECTOR_CORRELATION_GEN_CMD_H
#define ATOMIC_VECTOR_CORRELATION_GEN_CMD_H

// Encoder of the tensor engine's vector correlation (bd_func 14): every
// element of vector A combined with every element of vector B by the
// arithmetic code op, one result row of B's shape per element of A.
//
// A holds A_len elements as rows of A_w over ceil(A_len / A_w) channels; B
// holds B_len elements as rows of B_w. Addresses are unified local addresses
// aligned to 64 bytes, B and R in one lane. Precisions are PREC codes, signs
// 0 or 1. mode_value is written only with code 23 (else the mode word is 2);
// C_value is the select codes' true value (0 for the others). Every check is
// unconditional; the encoder stamps the next BD id of pid_node and returns
// the command's profile record (null while profiling is off).

#include <stdint.h>

#include "common_def.h"
#include "firmware_profile.h"
#include "qk_export.h"

QK_EXTERN_C_BEGIN

QK_EXPORT profile_time_record *atomic_vector_correlation_gen_cmd(
    uint32_t A_addr, uint32_t B_addr, uint32_t R_addr, int A_len, int B_len, int A_w, int B_w,
    int op, int A_prec, int B_prec, int R_prec, uint32_t mode_value, uint32_t C_value, int A_sign,
    int B_sign, cmd_id_node *pid_node);

QK_EXTERN_C_END

#endif
