#ifndef ATOMIC_CW_TRANSPOSE_GEN_CMD_H
#define ATOMIC_CW_TRANSPOSE_GEN_CMD_H

// Encoder of the tensor engine's C/W transpose (bd_func 5, eu_type 0
// TRAN_C_W_TRANSPOSE with the source in lane 0, 1 TRAN_W_C_TRANSPOSE with the
// result in lane 0): the local tensor input_n x input_c x input_h x input_w
// at A_addr becomes input_n x input_w x input_h x input_c at Y_addr. dtype is
// a PREC code. Every check is unconditional; the encoder stamps the next BD
// id of pid_node and returns the command's profile record (null while
// profiling is off).

#include <stdint.h>

#include "common_def.h"
#include "firmware_profile.h"
#include "qk_export.h"

QK_EXTERN_C_BEGIN

QK_EXPORT profile_time_record *atomic_cw_transpose_gen_cmd(uint32_t A_addr, uint32_t Y_addr,
                                                           int input_n, int input_c, int input_h,
                                                           int input_w, int dtype, int op,
                                                           cmd_id_node *pid_node);

QK_EXTERN_C_END

#endif
