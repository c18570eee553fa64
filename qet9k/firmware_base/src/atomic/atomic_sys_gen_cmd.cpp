// Encoders of the tensor engine's system instructions (bd_func 15).
#include "atomic_sys_gen_cmd.h"

#include "base_def.h"
#include "cmd_fields.h"
#include "cmodel_common.h"
#include "gen_cmd_utils.h"
#include "qk_fatal.h"
#include "sys_fields.h"

// Encodes the system commands: end, barrier, software register writes and the rest. Each public
// function reduces its arguments to a sys_cmd_fields value, and one shared builder writes and
// hands off the command, so a change to the layout belongs in that builder. Only the register
// write checks its arguments, and it does so before the builder runs.
static constexpr const char *QK_SRC_PATH = "qet9k/firmware_base/src/atomic/atomic_sys_gen_cmd";

namespace {

// Fields of one system command beyond its id.
struct sys_cmd_fields {
    // Callers fill this struct by position, so reordering the members would silently move values
    // into other fields.
    int32_t code;
    uint32_t short_valid;
    uint32_t long_valid;
    uint64_t value;
    bool wait_gdma;  // the id command: GDMA id and dependency bit
};

// Builds the 16-byte command in words 0 to 3 (the rest of the buffer stays
// zero) and hands it on. Ids are placed as the node holds them, cut to their
// 20-bit fields.
profile_time_record *sys_gen_cmd(const sys_cmd_fields &f, cmd_id_node *node) {
    gen_cmd_t *rec = qk::bd_gen_cmd();
    uint32_t *cmd = qk::begin_cmd(rec, node);
    // The mask keeps the low 20 bits, so an id of 0x100005 is written as 5.
    set_reg_id_val(cmd, BD_CMD_ID, node->bd_cmd_id & 0xfffff);
    // Without this flag both dependency fields stay zero and the command names no GDMA id to wait
    // for.
    if (f.wait_gdma) {
        set_reg_id_val(cmd, BD_DEP_GDMA_ID, node->gdma_cmd_id & 0xfffff);
        set_reg_id_val(cmd, BD_DEP_EN, 1);
    }
    set_reg_id_val(cmd, BD_FUNC_F, BD_SYS);
    set_reg_id_val(cmd, BD_EU_TYPE, (uint64_t)f.code);
    set_reg_id_val(cmd, SYS_STERM_VALID, f.short_valid);
    set_reg_id_val(cmd, SYS_LTERM_VALID, f.long_valid);
    set_reg_id_val(cmd, SYS_OPERAND, f.value);
    return qk::hand_off_cmd(rec, cmd, ENGINE_BD, node);
}

}  // namespace

profile_time_record *atomic_sys_end_gen_cmd(cmd_id_node *pid_node) {
    return sys_gen_cmd({SYS_END, 0, 0, 0, false}, pid_node);
}

profile_time_record *atomic_sys_barrier_gen_cmd(int32_t flag, cmd_id_node *pid_node) {
    // Any nonzero flag picks the same code; its value is not carried in the command.
    return sys_gen_cmd({flag != 0 ? SYS_BARRIER_FLAG : SYS_BARRIER, 0, 0, 0, false}, pid_node);
}

profile_time_record *atomic_sys_spb_gen_cmd(cmd_id_node *pid_node) {
    return sys_gen_cmd({SYS_SPB, 0, 0, 0, false}, pid_node);
}

profile_time_record *atomic_sys_swr_gen_cmd(uint32_t src_addr, int32_t src_is_const,
                                            uint64_t value, int32_t short_valid,
                                            int32_t long_valid, int32_t sys_type,
                                            cmd_id_node *pid_node) {
    // sys_type is also written as the command code, so no value beyond these three may pass.
    QK_ASSERT_AT(sys_type == SWR || sys_type == SWR_FROM_LMEM || sys_type == SWR_COL_FROM_LMEM,
                 "atomic_sys_swr_gen_cmd", __LINE__,
                 "sys_type == SWR || sys_type == SWR_FROM_LMEM || sys_type == SWR_COL_FROM_LMEM",
                 "none.");
    if (sys_type == SWR)
        QK_ASSERT_AT(src_is_const, "atomic_sys_swr_gen_cmd", __LINE__, "src_is_const", "none.");
    if (sys_type == SWR_FROM_LMEM)
        QK_ASSERT_AT(src_addr % EU_BYTES == 0, "atomic_sys_swr_gen_cmd", __LINE__,
                     "src_addr % ((1<<(4)) * sizeof(float)) == 0", "none.");
    // The column form takes an offset within the first lane: 0x3ffff passes, while 0x40000 shifts
    // down to 1 and stops.
    if (sys_type == SWR_COL_FROM_LMEM)
        QK_ASSERT_AT(src_addr >> NPU_SHIFT == 0, "atomic_sys_swr_gen_cmd", __LINE__,
                     "src_addr >> 18 == 0", "none.");
    // The operand field holds either the constant or the source address, so src_addr is ignored
    // for SWR and value for the other two.
    const uint64_t operand = sys_type == SWR ? value : (uint64_t)src_addr;
    // The valid arguments are reduced to 0 or 1, so a caller's 2 sets the flag as 1 does.
    return sys_gen_cmd({sys_type, short_valid != 0 ? 1u : 0u, long_valid != 0 ? 1u : 0u, operand,
                        false},
                       pid_node);
}

profile_time_record *atomic_sys_id_gen_cmd(cmd_id_node *pid_node) {
    return sys_gen_cmd({SYS_ID, 0, 0, 0, true}, pid_node);
}
