#ifndef QK_BENCH_HAND_OFF_BENCH_H
#define QK_BENCH_HAND_OFF_BENCH_H

// The bare hand-off of 16-byte system commands to the tensor-engine thread,
// from cmodel_call_atomic to the published finished id: the fixed cost that
// every command pays, and the reference the small-command figures are read
// against.

#include <stdint.h>

#include "base_def.h"
#include "cmd_fields.h"
#include "cmodel_common.h"
#include "cmodel_runtime.h"
#include "qk_wait.h"

namespace qk_bench {

// Issues count system commands to node 0's tensor engine and waits for the
// last; id carries the command id across calls (ids restart below 1000000).
inline void hand_off_system_commands(int count, uint32_t &id) {
    uint32_t cmd[4] = {};
    set_reg_id_val(cmd, BD_FUNC_F, BD_SYS);
    set_reg_id_val(cmd, BD_EU_TYPE, 0);
    for (int i = 0; i < count; i++) {
        id = id % 1000000 + 1;
        if (id == 1) reset_all_engine_cmd_id(0);
        set_reg_id_val(cmd, BD_CMD_ID, id);
        cmodel_call_atomic(0, cmd, ENGINE_BD);
    }
    qk::wait_until([&] { return get_sync_id(0, ENGINE_BD) == id; });
}

}  // namespace qk_bench

#endif
