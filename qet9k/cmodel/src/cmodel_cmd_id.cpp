// Command-id records, the completion poll, parallel-section split and merge,
// and the id overflow reset (whose wait the firmware's profiler records through
// the hooks it hands over).
#include "cmodel_cmd_id.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "base_def.h"
#include "cmd_fields.h"
#include "cmodel_common.h"
#include "cmodel_memory.h"
#include "cmodel_runtime.h"
#include "qk_fatal.h"
#include "store_cmd.h"

static constexpr const char *QK_SRC_PATH = "qet9k/cmodel/src/cmodel_cmd_id";

namespace {

// With the model off, an id the record holds but no engine was given can
// never finish: wait only up to the last id queued. A mark above the record
// belongs to an earlier epoch whose reset did not pass here; nothing of the
// current epoch was queued then.
uint32_t queued_target(uint32_t record_id, uint32_t mark) {
    if (mark > record_id) return 0;
    return mark;
}

// Whether an initialised node has a BD or GDMA command queued since its
// last id reset.
bool any_queued_mark() {
    for (int node = 0; node < MAX_NODECHIP_NUM; node++) {
        if (!get_nodechip_status(node)) continue;
        if (qk::last_queued_id(node, ENGINE_BD) || qk::last_queued_id(node, ENGINE_GDMA)) return true;
    }
    return false;
}

}  // namespace

namespace qk {

void reset_node_engine_ids(int node_idx) { reset_all_engine_cmd_id(node_idx); }

void wait_engines_done(int node_idx, const cmd_id_node *ids) {
    cmd_id_node target = *ids;
    if (!get_atomic_cmodel_enable()) {
        target.bd_cmd_id = queued_target(ids->bd_cmd_id, last_queued_id(node_idx, ENGINE_BD));
        target.gdma_cmd_id = queued_target(ids->gdma_cmd_id, last_queued_id(node_idx, ENGINE_GDMA));
    }
    wait_finished(node_idx, target.bd_cmd_id, target.gdma_cmd_id);
}

void finish_recorder_group_close(const cmd_id_node *before) {
    if (!get_atomic_cmodel_enable()) return;
    const int node_idx = get_cur_nodechip_idx();
    wait_engines_done(node_idx, before);
    reset_node_engine_ids(node_idx);
}

}  // namespace qk

cmd_id_node *create_cmd_id_node(void) {
    cmd_id_node *node = (cmd_id_node *)calloc(1, sizeof(cmd_id_node));
    QK_ASSERT_INFO(node != nullptr, "out of memory for cmd_id_node");
    return node;
}

void destroy_cmd_id_node(cmd_id_node *node) { free(node); }

void reset_cmd_id(cmd_id_node *node) { *node = cmd_id_node{}; }

void init_cmd_id_node(cmd_id_node *node) {
    node->bd_cmd_id = 0;
    node->gdma_cmd_id = 0;
    qk::reset_node_engine_ids(get_cur_nodechip_idx());
}

void set_cmd_id_prefix(cmd_id_node *, const char *) {}

void set_cmd_id_cycle(cmd_id_node *, int) {}

int get_cmd_id_cycle(void) { return 0; }

void poll_all_engine_done_internal(cmd_id_node *node) {
    // Model off and nothing ever queued: nothing to wait for (the node need
    // not even be initialised for a recording-only run).
    if (!get_atomic_cmodel_enable() && !any_queued_mark()) return;
    qk::wait_engines_done(get_cur_nodechip_idx(), node);
}

namespace {

// The timeline hooks of the overflow wait (set once when the library loads).
std::atomic<qk::overflow_wait_begin_t> g_wait_begin{nullptr};
std::atomic<qk::overflow_wait_end_t> g_wait_end{nullptr};

}  // namespace

void fix_cmd_node_overflow(cmd_id_node *node) {
    if (node->gdma_cmd_id <= CMD_ID_OVERFLOW_LIMIT && node->bd_cmd_id <= CMD_ID_OVERFLOW_LIMIT)
        return;
    const qk::overflow_wait_begin_t begin = g_wait_begin.load(std::memory_order_acquire);
    const qk::overflow_wait_end_t end = g_wait_end.load(std::memory_order_acquire);
    void *rec = begin ? begin(node) : nullptr;
    poll_all_engine_done_internal(node);
    if (end) end(rec);
    node->bd_cmd_id = 0;
    node->gdma_cmd_id = 0;
    node->in_parallel_state = 0;
    qk::reset_node_engine_ids(get_cur_nodechip_idx());
}

void cmd_id_divide(cmd_id_node *node, cmd_id_node *bd_node, cmd_id_node *gdma_node) {
    if (get_enable_profile()) {
        FILE *fp = get_profile_file();
        if (fp) fputs("[qeprofile] start parallel.\n", fp);
    }
    bd_node->bd_cmd_id = node->bd_cmd_id;
    bd_node->gdma_cmd_id = node->gdma_cmd_id;
    node->in_parallel_state = 1;
    gdma_node->bd_cmd_id = node->bd_cmd_id;
    gdma_node->gdma_cmd_id = node->gdma_cmd_id;
}

void cmd_id_merge(cmd_id_node *node, cmd_id_node *bd_node, cmd_id_node *gdma_node) {
    node->bd_cmd_id = std::max(bd_node->bd_cmd_id, gdma_node->bd_cmd_id);
    node->gdma_cmd_id = std::max(bd_node->gdma_cmd_id, gdma_node->gdma_cmd_id);
    node->in_parallel_state = 0;
    // Every command of the section is queued by now: when the recorder closes
    // its group here, the engines' finished ids follow the record back to 0.
    cmd_id_node before;
    if (qk::cmdid_overflow_reset_checked(node, &before)) qk::finish_recorder_group_close(&before);
    if (get_enable_profile()) {
        FILE *fp = get_profile_file();
        if (fp) fputs("[qeprofile] end parallel.\n", fp);
    }
}

void qk::set_overflow_wait_recorder(overflow_wait_begin_t begin, overflow_wait_end_t end) {
    g_wait_end.store(end, std::memory_order_release);
    g_wait_begin.store(begin, std::memory_order_release);
}
