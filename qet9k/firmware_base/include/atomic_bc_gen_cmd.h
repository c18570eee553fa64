#ifndef ATOMIC_BC_GEN_CMD_H
#define ATOMIC_BC_GEN_CMD_H

// Encoders of the tensor engine's lane moves (bd_func 5, eu_type 2 to 5):
// lane copy, lane broadcast, static broadcast and static distribute.
//
// src_addr and dst_addr are unified local addresses, except the source of the
// two static moves, which is a static-memory device address
// (0x9000000 | offset). prec is a PREC code (0 to 7 admitted). Lane copy
// writes an all-ones lane mask; the other three write the caller's. Every
// check is unconditional; each encoder stamps the next BD id of pid_node and
// returns the command's profile record (null while profiling is off).

#include <stdint.h>

#include "common_def.h"
#include "firmware_profile.h"
#include "qk_export.h"

QK_EXTERN_C_BEGIN

// eu_type 2: the N x C x H x W tensor at src copied to the lanes from dst's.
QK_EXPORT profile_time_record *atomic_lane_copy_gen_cmd(uint32_t src_addr, uint32_t dst_addr,
                                                        int N, int C, int H, int W, int prec,
                                                        cmd_id_node *pid_node);

// eu_type 3: the one-channel N x 1 x H x W tensor at src into dst_C lanes.
QK_EXPORT profile_time_record *atomic_lane_broad_gen_cmd(uint32_t src_addr, uint32_t dst_addr,
                                                         int N, int H, int W, int dst_C,
                                                         uint64_t lane_mask, int prec,
                                                         cmd_id_node *pid_node);

// eu_type 4: W static-memory elements into each of C lanes from dst's.
QK_EXPORT profile_time_record *atomic_static_broad_gen_cmd(uint32_t src_addr, uint32_t dst_addr,
                                                           int C, int W, uint64_t lane_mask,
                                                           int prec, cmd_id_node *pid_node);

// eu_type 5: C static-memory elements, element k into lane k (dst in lane 0).
QK_EXPORT profile_time_record *atomic_static_distribute_gen_cmd(uint32_t src_addr,
                                                                uint32_t dst_addr, int C,
                                                                uint64_t lane_mask, int prec,
                                                                cmd_id_node *pid_node);

QK_EXTERN_C_END

#endif
