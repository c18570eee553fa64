#ifndef ATOMIC_GDE_GEN_CMD_H
#define ATOMIC_GDE_GEN_CMD_H

// Encoder of the GDE engine (line gather): copies source rows chosen by a
// list of 32-bit indices into consecutive destination rows; indices outside
// [start_index, end_index] give a row of the constant (fill flag 1) or leave
// the row alone (0). Addresses are 64-bit device addresses, 64-byte aligned;
// data_type 0, 1, 2 selects 1-, 2- or 4-byte elements. The checks are
// unconditional. The command carries no id; it clears g_gde_engine_done when
// it starts. Returns the profile record of a null node (null).

#include <stdint.h>

#include "common_def.h"
#include "firmware_profile.h"
#include "qk_export.h"

QK_EXTERN_C_BEGIN

QK_EXPORT profile_time_record *atomic_gde_gen_cmd(global_addr_t src_data_addr,
                                                  global_addr_t index_addr,
                                                  global_addr_t dst_data_addr, int data_type,
                                                  int src_h, int src_w, int index_size,
                                                  int start_index, int end_index,
                                                  int is_fill_const, int const_value);

QK_EXTERN_C_END

#endif
