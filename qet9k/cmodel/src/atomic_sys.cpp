// System instructions of the tensor engine: only the lane-mask writes have
// an effect in the model.
#include <cstdint>

#include "atomic_models.h"
#include "base_def.h"
#include "cmd_fields.h"
#include "cmodel_common.h"
#include "cmodel_dispatch.h"
#include "cmodel_tensor_view.h"
#include "sys_fields.h"

namespace {

// Bit i set when byte i is non-zero.
uint64_t mask_from_bytes(const uint8_t *bytes) {
    uint64_t mask = 0;
    for (int i = 0; i < NPU_NUM; i++) mask |= (uint64_t)(bytes[i] != 0) << i;
    return mask;
}

}  // namespace

void atomic_sys(int node_idx, const uint32_t *cmd) {
    const uint32_t op = (uint32_t)get_reg_id_val(cmd, BD_EU_TYPE);
    if (op != 2 && op != 3 && op != 4) return;
    set_lterm_valid(get_reg_id_val(cmd, SYS_LTERM_VALID) != 0);
    set_sterm_valid(get_reg_id_val(cmd, SYS_STERM_VALID) != 0);
    if (op == 2) {
        set_lane_mask(get_reg_id_val(cmd, SYS_OPERAND));
        return;
    }
    // One row of 64 bytes in one lane (3), or one byte in each lane (4).
    const uint32_t addr = (uint32_t)get_reg_id_val(cmd, SYS_OPERAND_L32);
    uint8_t bytes[NPU_NUM];
    if (op == 3)
        get_local_mem_tensor_data(bytes, node_idx, 1, 1, 1, NPU_NUM, addr, 0, nullptr, INT8, false);
    else
        get_local_mem_tensor_data(bytes, node_idx, 1, NPU_NUM, 1, 1, addr, 1, nullptr, INT8, false);
    set_lane_mask(mask_from_bytes(bytes));
}
