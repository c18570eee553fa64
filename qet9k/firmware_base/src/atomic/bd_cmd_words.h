#ifndef BD_CMD_WORDS_H
#define BD_CMD_WORDS_H

// What the tensor-engine encoders that write their command field by field
// share: the masked field write, the opening fields of every such command,
// and the flag and size checks.

#include <stdint.h>

#include "base_def.h"
#include "cmodel_common.h"
#include "gen_cmd_utils.h"
#include "qk_fatal.h"

namespace qk_bd {

// Writes the low bits of v that fit the field: the direct writers of the
// tensor-engine encoders place every value unchecked.
inline void put(uint32_t *cmd, uint32_t field, uint64_t v) {
    const uint32_t len = reg_id_len(field);
    qk::write_field(cmd, field, len >= 64 ? v : v & ((1ull << len) - 1));
}

// Opens a tensor-engine command: the long form, the ids from the node after
// its id step, the function and its operation, the dependency enabled.
inline uint32_t *begin(gen_cmd_t *rec, cmd_id_node *node, uint32_t func, uint32_t eu_type) {
    uint32_t *cmd = qk::begin_cmd(rec, node);
    put(cmd, BD_SHORT_FLAG, 0);
    put(cmd, BD_CMD_ID, node->bd_cmd_id);
    put(cmd, BD_DEP_GDMA_ID, node->gdma_cmd_id);
    put(cmd, BD_FUNC_F, func);
    put(cmd, BD_EU_TYPE, eu_type);
    put(cmd, BD_DEP_EN, 1);
    return cmd;
}

}  // namespace qk_bd

// A one-bit argument: "name < (1 << 1) && name >= 0", printed under the
// encoder's function name fn and the line of the check.
#define BD_CHECK_BIT(fn, name)                                                       \
    QK_ASSERT_AT((name) < (1 << 1) && (name) >= 0, fn, __LINE__,                     \
                 #name " < (1 << 1) && " #name " >= 0", "none.")

// A size field of 16 bits: "name < (1 << 16) && name > 0".
#define BD_CHECK_DIM(fn, name)                                                       \
    QK_ASSERT_AT((name) < (1 << 16) && (name) > 0, fn, __LINE__,                     \
                 #name " < (1 << 16) && " #name " > 0", "none.")

#endif  // BD_CMD_WORDS_H
