#ifndef QK_TESTS_RUNTIME_TEST_CMDS_H
#define QK_TESTS_RUNTIME_TEST_CMDS_H

// Tensor-engine commands for the engine-runtime suites: short system commands
// and long commands of a family that runs no model.

#include <stdint.h>

#include "cmd_fields.h"
#include "cmodel_common.h"

namespace {

struct Cmd {
    uint32_t w[32] = {};
    void set(uint32_t id, uint64_t v) { set_reg_id_val(w, id, v); }
};

// A 16-byte tensor-engine system command.
inline Cmd bd_sys(uint32_t bd_id, uint32_t op, uint32_t dep_gdma_id = 0, uint32_t dep_en = 0) {
    Cmd c;
    c.set(BD_CMD_ID, bd_id);
    c.set(BD_DEP_GDMA_ID, dep_gdma_id);
    c.set(BD_FUNC_F, BD_SYS);
    c.set(BD_EU_TYPE, op);
    c.set(BD_DEP_EN, dep_en);
    return c;
}

// A long tensor-engine command of a family that runs no model.
inline Cmd bd_long_nop(uint32_t bd_id, uint32_t bd_func = 7, uint32_t eu_type = 0) {
    Cmd c;
    c.set(BD_CMD_ID, bd_id);
    c.set(BD_FUNC_F, bd_func);
    c.set(BD_EU_TYPE, eu_type);
    c.set(BD_DEP_EN, 1);
    c.set(BD_LANE_MASK, 0x00ff00ff00ff00ffull);
    return c;
}

}  // namespace

#endif
