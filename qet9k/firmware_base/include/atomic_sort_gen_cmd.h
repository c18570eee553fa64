#ifndef ATOMIC_SORT_GEN_CMD_H
#define ATOMIC_SORT_GEN_CMD_H

// Encoders of the SORT engine: top-k sort (optionally with indices), unique
// values with their counts, the k-th smallest value, and the most frequent
// values. Keys, indices and counts are 32-bit words at 4-byte aligned 40-bit
// device addresses; data_type 0 FP32, 1 INT32, 2 UINT32. The checks are
// unconditional. The commands carry no id; each clears g_sort_engine_done
// when it starts.

#include <stdint.h>

#include "common_def.h"
#include "firmware_profile.h"
#include "qk_export.h"

QK_EXTERN_C_BEGIN

// Always builds the command (whatever the switches) and makes no profile
// record.
QK_EXPORT void atomic_sort_gen_cmd(global_addr_t src_data_addr, global_addr_t src_idx_addr,
                                   global_addr_t dst_data_addr, global_addr_t dst_idx_addr,
                                   int data_type, int len, int is_descend, int idx_enable,
                                   int idx_auto, int topk);

QK_EXPORT profile_time_record *atomic_unique_gen_cmd(global_addr_t src_data_addr,
                                                     global_addr_t dst_data_addr,
                                                     global_addr_t cnt_addr, int data_type,
                                                     int len, int sorted, int return_cnt);

QK_EXPORT profile_time_record *atomic_kthvalue_gen_cmd(global_addr_t src_data_addr,
                                                       global_addr_t src_idx_addr,
                                                       global_addr_t dst_data_addr,
                                                       global_addr_t dst_idx_addr, int data_type,
                                                       int len, int idx_enable, int idx_auto,
                                                       int kth);

QK_EXPORT profile_time_record *atomic_mode_gen_cmd(global_addr_t src_data_addr,
                                                   global_addr_t src_idx_addr,
                                                   global_addr_t dst_data_addr,
                                                   global_addr_t dst_idx_addr, int len,
                                                   int idx_enable, int idx_auto);

QK_EXTERN_C_END

namespace qk {

// The checks atomic_sort_gen_cmd makes of its arguments, in its order and
// with its messages, without building a command: a caller that knows its
// sort's arguments before its first command refuses them there.
void atomic_sort_check(global_addr_t src_data_addr, global_addr_t src_idx_addr,
                       global_addr_t dst_data_addr, global_addr_t dst_idx_addr, int data_type,
                       int len, int is_descend, int idx_enable, int idx_auto, int topk);

}  // namespace qk

#endif
