#ifndef ATOMIC_SEQUENCE_GENERATE_GEN_CMD_H
#define ATOMIC_SEQUENCE_GENERATE_GEN_CMD_H

// Encoder of the tensor engine's index sequences (bd_func 3, eu_type 24
// AR_EU_IDX_GEN: positions 0 .. output_w - 1 in every channel; 25
// AR_NPU_IDX_GEN: each channel's index, one element per channel from lane 0).
// Y_addr is a unified local address, dtype a PREC code (INT8, INT16 or
// INT32). Every check is unconditional; the encoder stamps the next BD id of
// pid_node and returns the command's profile record (null while profiling is
// off).

#include <stdint.h>

#include "common_def.h"
#include "firmware_profile.h"
#include "qk_export.h"

QK_EXTERN_C_BEGIN

QK_EXPORT profile_time_record *atomic_sequence_generate_gen_cmd(uint32_t Y_addr, int output_c,
                                                                int output_w, int dtype, int op,
                                                                cmd_id_node *pid_node);

QK_EXTERN_C_END

#endif
