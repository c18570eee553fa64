#ifndef ATOMIC_SPECIAL_FUNC_GEN_CMD_H
#define ATOMIC_SPECIAL_FUNC_GEN_CMD_H

// Encoder of the tensor engine's special-function instruction (bd_func 9):
// power series over a per-lane coefficient table (SFU_TAYLOR_4X 12,
// SFU_TAYLOR 13), the exponent part (SFU_NORM 15) and the reciprocal square
// root (SFU_RSQ 17).
//
// Addresses are unified local addresses (lane << 18 | offset). n is the
// coefficient count of a series or the iteration count (1 to 4) of SFU_RSQ.
// Every check is unconditional; the command takes the next BD id of
// pid_node and the function returns its profile record (null while
// profiling is off).

#include <stdint.h>

#include "common_def.h"
#include "firmware_profile.h"
#include "qk_export.h"

QK_EXTERN_C_BEGIN

QK_EXPORT profile_time_record *atomic_sfu_gen_cmd(uint32_t A_addr, uint32_t Y_addr, int input_n,
                                                  int input_c, int input_h, int input_w, int n,
                                                  int sfu_op, uint32_t table_start_addr,
                                                  int res0_prec, int opd0_prec,
                                                  cmd_id_node *pid_node);

QK_EXTERN_C_END

#endif
