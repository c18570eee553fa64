// Command execution: widen, dispatch to the instruction model, reset the
// tensor engine's per-command system registers.
#include "cmodel_dispatch.h"

#include <cstdlib>
#include <cstring>

#include "atomic_conv.h"
#include "atomic_models.h"
#include "atomic_pooling_depthwise_core.h"
#include "base_def.h"
#include "cmd_fields.h"
#include "cmodel_cmd_mapping.h"
#include "cmodel_common.h"
#include "cmodel_memory.h"
#include "cmodel_runtime.h"

namespace {

constexpr uint64_t kAllLanes = ~0ull;

// Lane-mask registers and the dump switch of one node; only its BD engine
// thread touches them while commands run, for every command: each node's on
// cache lines of its own.
struct alignas(64) sys_regs {
    uint64_t lane_mask = kAllLanes;
    bool long_term_valid = false;
    bool short_term_valid = false;
    bool bdc_data_dump = false;
    int dump_idx = 0;
    // BD id chosen by DUMP_BDCID_DATA when the node started, -1 for none.
    int64_t dump_bd_id = -1;
};

sys_regs g_sys[MAX_NODECHIP_NUM];

sys_regs &regs() { return g_sys[get_cur_nodechip_idx()]; }

uint32_t field(const uint32_t *cmd, uint32_t id) { return (uint32_t)qk::cmd_field(cmd, id); }

// A bounded decimal number, or -1 when the text is not one.
int64_t parse_bd_id(const char *s) {
    if (!s || !*s) return -1;
    int64_t v = 0;
    for (int i = 0; s[i]; i++) {
        if (s[i] < '0' || s[i] > '9' || i >= 9) return -1;
        v = v * 10 + (s[i] - '0');
    }
    return v;
}

using model_fn = void (*)(int, const uint32_t *);

// Tensor-engine model by bd_func and eu_type; null when the command runs none.
model_fn bd_model(uint32_t bd_func, uint32_t eu_type) {
    switch (bd_func) {
    case BD_CONV: return atomic_conv;
    case BD_PD: return atomic_pooling_depthwise;
    case BD_MM:
        if (eu_type >= 1 && eu_type <= 3) return atomic_mm;
        if (eu_type >= 4 && eu_type <= 6) return atomic_mm2;
        return nullptr;
    case BD_AR: return eu_type == 24 || eu_type == 25 ? atomic_sequence_generate : atomic_tensor_arithmetic;
    case BD_RQDQ: return atomic_rqdq;
    case BD_TRANS_BC:
        if (eu_type <= 1) return atomic_cw_transpose;
        if (eu_type <= 5) return atomic_bc;
        return nullptr;
    case BD_SG: return eu_type >= 17 && eu_type <= 19 ? atomic_sgl : atomic_sg;
    case BD_SFU: return atomic_special_func;
    case BD_LIN: return atomic_fused_linear;
    case BD_CMP: return atomic_fused_cmp;
    case BD_VC: return atomic_vector_correlation;
    default: return nullptr;
    }
}

void execute_bd(int node_idx, const uint32_t *cmd, const uint32_t *long_cmd) {
    sys_regs &r = g_sys[node_idx];
    r.bdc_data_dump = r.dump_bd_id >= 0 && field(cmd, BD_CMD_ID) == (uint64_t)r.dump_bd_id;
    const uint32_t bd_func = field(cmd, BD_FUNC_F), eu_type = field(cmd, BD_EU_TYPE);
    if (bd_func == BD_SYS) {
        atomic_sys(node_idx, cmd);
        r.bdc_data_dump = false;
        return;
    }
    if (model_fn fn = bd_model(bd_func, eu_type)) fn(node_idx, long_cmd);
    reset_sys_reg();
    r.bdc_data_dump = false;
}

}  // namespace

namespace qk {

// False outside a node (host tools gather from local memories of their own).
bool bdc_data_dump_enabled() {
    const int node = cur_node_idx_unchecked();
    // The switch first: it is off for every command but the one chosen.
    return node >= 0 && node < MAX_NODECHIP_NUM && g_sys[node].bdc_data_dump &&
           get_nodechip_status(node);
}

int next_bdc_dump_index() { return regs().dump_idx++; }

bool hold_command(int node_idx, const void *cmd_in, const uint32_t *long_cmd,
                  held_commands &held) {
    const uint32_t *cmd = (const uint32_t *)cmd_in;
    if (held.count >= held_commands::kCapacity) return false;
    const uint32_t bd_func = field(cmd, BD_FUNC_F), eu_type = field(cmd, BD_EU_TYPE);
    // The arithmetic commands, and the averages of one tap a window (which
    // compute element by element as they do).
    const bool pool = bd_func == BD_PD && eu_type == PD_AVG;
    if (!pool && (bd_func != BD_AR || bd_model(bd_func, eu_type) != atomic_tensor_arithmetic))
        return false;
    // Those that gain only from the lines the commands before them bring
    // in start no run.
    if (held.count == 0 && (pool || model::tensor_arithmetic_held_behind_others(long_cmd)))
        return false;
    const sys_regs &r = g_sys[node_idx];
    if (r.dump_bd_id >= 0 && field(cmd, BD_CMD_ID) == (uint64_t)r.dump_bd_id) return false;
    const uint32_t room = (uint32_t)(held_commands::kCapacity - held.count);
    const uint32_t n =
        pool ? model::pooling_lane_commands(long_cmd, &held.cmds[held.count],
                                            &held.walks[held.count], room)
             : model::tensor_arithmetic_lane_commands(long_cmd, &held.cmds[held.count],
                                                      &held.walks[held.count], room);
    if (n == 0) return false;
    held.count += n;
    reset_sys_reg();
    return true;
}

void run_held(int node_idx, held_commands &held) {
    if (held.count == 0) return;
    model::tensor_arithmetic_run_lanes(get_local_mem(node_idx), held.cmds, held.count);
    held.count = 0;
}

void dispatch_node_start(int node_idx) {
    sys_regs &r = g_sys[node_idx];
    r = sys_regs{};
    r.dump_bd_id = parse_bd_id(getenv("DUMP_BDCID_DATA"));
    conv_pool_io_dump_node_start(node_idx);
}

}  // namespace qk

void execute_command(int node_idx, const void *cmd, int eng_id) {
    alignas(16) uint32_t long_buf[MAX_CMD_BYTES / 4];
    qk::execute_long_command(node_idx, cmd, cmd_mapping(node_idx, cmd, eng_id, long_buf), eng_id);
}

void qk::execute_long_command(int node_idx, const void *cmd_in, const uint32_t *long_cmd,
                              int eng_id) {
    const uint32_t *cmd = (const uint32_t *)cmd_in;
    switch (eng_id) {
    case ENGINE_BD: execute_bd(node_idx, cmd, long_cmd); break;
    case ENGINE_GDMA: atomic_global_dma(node_idx, long_cmd); break;
    case ENGINE_GDE: atomic_gde(node_idx, long_cmd); break;
    case ENGINE_SORT: atomic_sort(node_idx, long_cmd); break;
    case ENGINE_NMS: atomic_nms(node_idx, long_cmd); break;
    default: break;
    }
}

uint32_t get_cur_atomic_id(const void *cmd, int eng_id) {
    if (eng_id == ENGINE_BD) return field((const uint32_t *)cmd, BD_CMD_ID);
    if (eng_id == ENGINE_GDMA) return field((const uint32_t *)cmd, GDMA_CMD_ID);
    return 0;
}

uint64_t get_lane_mask(const void *cmd_in) {
    const uint32_t *cmd = (const uint32_t *)cmd_in;
    const sys_regs &r = regs();
    if (field(cmd, BD_FUNC_F) == BD_SYS) return r.lane_mask;
    if (r.long_term_valid || r.short_term_valid) return r.lane_mask;
    if (field(cmd, BD_SHORT_FLAG)) return kAllLanes;
    return qk::cmd_field(cmd, BD_LANE_MASK);
}

void set_lane_mask(uint64_t mask) { regs().lane_mask = mask; }
void set_lterm_valid(bool valid) { regs().long_term_valid = valid; }
void set_sterm_valid(bool valid) { regs().short_term_valid = valid; }
bool get_lterm_valid(void) { return regs().long_term_valid; }
bool get_sterm_valid(void) { return regs().short_term_valid; }

void reset_sys_reg(void) {
    sys_regs &r = regs();
    if (!r.long_term_valid) r.lane_mask = kAllLanes;
    r.short_term_valid = false;
}
