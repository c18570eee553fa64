#ifndef ATOMIC_NMS_GEN_CMD_H
#define ATOMIC_NMS_GEN_CMD_H

// Encoders of the NMS engine. Hard NMS reads an n x n byte matrix of
// survive (bit 0 set) / suppress entries; soft NMS reads n scores and an
// n x n FP32 matrix of decay factors. Both write a bit mask of the kept boxes.
// Addresses are 40-bit device addresses; box_num 1..0xffffff, keep_num
// 0..0xffffff (0: no limit). The checks are unconditional. The commands carry
// no id; each clears g_nms_engine_done when it starts. Each returns the
// profile record of a null node (null).

#include <stdint.h>

#include "common_def.h"
#include "firmware_profile.h"
#include "qk_export.h"

QK_EXTERN_C_BEGIN

QK_EXPORT profile_time_record *atomic_hard_nms_gen_cmd(global_addr_t coeff_addr,
                                                       global_addr_t dst_addr, int box_num,
                                                       int keep_num);

QK_EXPORT profile_time_record *atomic_soft_nms_gen_cmd(global_addr_t coeff_addr,
                                                       global_addr_t score_addr,
                                                       global_addr_t res_addr, int box_num,
                                                       int keep_num, float threshold);

QK_EXTERN_C_END

#endif
