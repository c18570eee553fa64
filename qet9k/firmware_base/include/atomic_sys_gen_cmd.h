#ifndef ATOMIC_SYS_GEN_CMD_H
#define ATOMIC_SYS_GEN_CMD_H

// Encoders of the tensor engine's 16-byte system instructions: end of a
// command group, barriers, the id that waits for the DMA engine, and the
// lane-mask writes. Each stamps the next BD id from the node and returns the
// command's profile record (null while profiling is off).

#include <stdint.h>

#include "common_def.h"
#include "firmware_profile.h"
#include "qk_export.h"

QK_EXTERN_C_BEGIN

// Code 31.
QK_EXPORT profile_time_record *atomic_sys_end_gen_cmd(cmd_id_node *pid_node);
// Code 6 for a non-zero flag, else 0.
QK_EXPORT profile_time_record *atomic_sys_barrier_gen_cmd(int32_t flag, cmd_id_node *pid_node);
// Code 1.
QK_EXPORT profile_time_record *atomic_sys_spb_gen_cmd(cmd_id_node *pid_node);
// Lane-mask write, sys_type SWR (the value), SWR_FROM_LMEM (a 64-byte row at
// src_addr) or SWR_COL_FROM_LMEM (one byte per lane at src_addr, lane 0).
// A non-zero short_valid / long_valid sets the register's short-term /
// long-term flag.
QK_EXPORT profile_time_record *atomic_sys_swr_gen_cmd(uint32_t src_addr, int32_t src_is_const,
                                                      uint64_t value, int32_t short_valid,
                                                      int32_t long_valid, int32_t sys_type,
                                                      cmd_id_node *pid_node);
// Code 5: carries the node's GDMA id and the dependency bit, so the tensor
// engine waits for the DMA engine to reach that id.
QK_EXPORT profile_time_record *atomic_sys_id_gen_cmd(cmd_id_node *pid_node);

QK_EXTERN_C_END

#endif
