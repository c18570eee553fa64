// Command ids of the current request, parallel sections, the overflow guard,
// the completion waits, and the entry points this chip does not have.
#include <cstring>

#include "base_def.h"
#include "cmodel_cmd_id.h"
#include "cmodel_memory.h"
#include "cmodel_runtime.h"
#include "firmware_profile.h"
#include "qk_fatal.h"
#include "qk_wait.h"
#include "store_cmd.h"
#include "tpu_kernel.h"

static constexpr const char *QK_SRC_PATH = "qet9k/firmware_base/src/kernel/zelk";

namespace {

// One record per node: the kernel interface of a node is driven by the one
// thread that issues its commands (its firmware thread, or a host thread in
// its place), so no lock guards it. Each on cache lines of its own: it is
// written for every command, beside data that other threads read.
struct alignas(64) zelk_node_slot {
    qk::zelk_node_state state;
};
zelk_node_slot g_zelk_state[MAX_NODECHIP_NUM];

// Waits for both engines to finish the record's ids (with the model off, only
// the commands actually queued), inside a wait-node profile record.
void wait_all_engines(cmd_id_node *ids) {
    profile_time_record *rec = profile_time_begin_wait_node(ids);
    poll_all_engine_done_internal(ids);
    profile_time_end(rec);
}

// The guard's reset once an id passed the limit: wait, ids to 0, the node's
// finished ids to 0, so issued and finished ids restart together. While
// commands are recorded the restart also closes the recorder's group and
// opens the next, whose commands are numbered from 1 again.
void overflow_reset(qk::zelk_node_state &s) {
    wait_all_engines(&s.id_node);
    qk::recorder_restart_group(&s.id_node);
    s.id_node.bd_cmd_id = 0;
    s.id_node.gdma_cmd_id = 0;
    s.id_node.in_parallel_state = 0;
    qk::reset_node_engine_ids(get_cur_nodechip_idx());
}

bool guard_armed(const qk::zelk_node_state &s) {
    return s.check_id_node && !s.id_node.in_parallel_state;
}

// Waits until the auxiliary engine has finished every command queued to it.
// The one-byte done flag would end the wait early with two commands queued
// (the first one sets it); the counts cannot. With the model off nothing is
// queued, so the wait returns at once.
void wait_aux_engine(int engine) {
    const int node = get_cur_nodechip_idx();
    qk::wait_until([&] {
        return qk::aux_finished_count(node, engine) == qk::aux_issued_count(node, engine);
    });
}

[[noreturn]] void not_supported(const char *func, int line) {
    qk::fatal_assert(QK_SRC_PATH, func, line, "0", "%s is not supported on QET9K\n", func);
}

}  // namespace

namespace qk {

zelk_node_state &zelk_state() { return g_zelk_state[get_cur_nodechip_idx()].state; }

cmd_id_node *bdc_cmd_node() {
    zelk_node_state &s = zelk_state();
    return s.id_node.in_parallel_state ? &s.bdc_id_node : &s.id_node;
}

cmd_id_node *gdma_cmd_node() {
    zelk_node_state &s = zelk_state();
    return s.id_node.in_parallel_state ? &s.gdma_id_node : &s.id_node;
}

void hau_count_add(int engine) {
    QK_ASSERT_INFO(engine >= ENGINE_GDE && engine <= ENGINE_NMS, "engine = %d", engine);
    zelk_state().hau_count[engine - ENGINE_GDE] += 1;
}

}  // namespace qk

// ---- requests and completion --------------------------------------------------

void tpu_initialize(void) {
    qk::zelk_node_state &s = qk::zelk_state();
    s.id_node.bd_cmd_id = 0;
    s.id_node.gdma_cmd_id = 0;
    s.id_node.in_parallel_state = 0;
    qk::reset_node_engine_ids(get_cur_nodechip_idx());
    for (int32_t &count : s.hau_count) count = 0;
}

void tpu_poll(void) {
    qk::zelk_node_state &s = qk::zelk_state();
    QK_REQ_ASSERT_AT(!s.id_node.in_parallel_state, "tpu_poll", __LINE__,
                     "!id_node.in_parallel_state");
    wait_all_engines(&s.id_node);
}

void poll_gde_engine_done(void) {
    profile_time_record *rec = profile_time_begin_gde(nullptr);
    wait_aux_engine(ENGINE_GDE);
    profile_time_end(rec);
}

void poll_sort_engine_done(void) {
    profile_time_record *rec = profile_time_begin_sort(nullptr);
    wait_aux_engine(ENGINE_SORT);
    profile_time_end(rec);
}

void poll_nms_engine_done(void) {
    profile_time_record *rec = profile_time_begin_nms(nullptr);
    wait_aux_engine(ENGINE_NMS);
    profile_time_end(rec);
}

void (*const hau_poll_func[3])(void) = {poll_gde_engine_done, poll_sort_engine_done,
                                        poll_nms_engine_done};

void tpu_hau_poll(void) {
    qk::zelk_node_state &s = qk::zelk_state();
    for (int i = 0; i < 3; i++) {
        if (s.hau_count[i] <= 0) continue;
        hau_poll_func[i]();
        s.hau_count[i] = 0;
    }
}

int check_bdc_overflow(void) {
    qk::zelk_node_state &s = qk::zelk_state();
    if (guard_armed(s) && s.id_node.bd_cmd_id > CMD_ID_OVERFLOW_LIMIT) overflow_reset(s);
    return 0;
}

int check_gdma_overflow(void) {
    qk::zelk_node_state &s = qk::zelk_state();
    if (guard_armed(s) && s.id_node.gdma_cmd_id > CMD_ID_OVERFLOW_LIMIT) overflow_reset(s);
    return 0;
}

// ---- parallel sections ---------------------------------------------------------

void tpu_parallel_start(void) {
    qk::zelk_node_state &s = qk::zelk_state();
    QK_REQ_ASSERT_AT(!s.id_node.in_parallel_state, "tpu_parallel_start", __LINE__,
                     "!id_node.in_parallel_state");
    cmd_id_divide(&s.id_node, &s.bdc_id_node, &s.gdma_id_node);
}

void tpu_parallel_end(void) {
    qk::zelk_node_state &s = qk::zelk_state();
    QK_REQ_ASSERT_AT(s.id_node.in_parallel_state, "tpu_parallel_end", __LINE__,
                     "id_node.in_parallel_state");
    cmd_id_merge(&s.id_node, &s.bdc_id_node, &s.gdma_id_node);
    if (s.check_id_node && (s.id_node.gdma_cmd_id > CMD_ID_OVERFLOW_LIMIT ||
                            s.id_node.bd_cmd_id > CMD_ID_OVERFLOW_LIMIT))
        overflow_reset(s);
}

int tpu_is_parallel_state(void) { return qk::zelk_state().id_node.in_parallel_state; }

void tpu_set_id_node(const cmd_id_node *node) { memcpy(&qk::zelk_state().id_node, node, sizeof(*node)); }

void tpu_get_id_node(cmd_id_node *node) { memcpy(node, &qk::zelk_state().id_node, sizeof(*node)); }

void tpu_set_parallel_id_node(const cmd_id_node *bd_ptr, const cmd_id_node *gdma_ptr) {
    qk::zelk_node_state &s = qk::zelk_state();
    if (bd_ptr) {
        QK_REQ_ASSERT_AT(bd_ptr->in_parallel_state, "tpu_set_parallel_id_node", __LINE__,
                         "bd_ptr->in_parallel_state");
        memcpy(&s.bdc_id_node, bd_ptr, sizeof(*bd_ptr));
    }
    if (!gdma_ptr) return;
    QK_REQ_ASSERT_AT(gdma_ptr->in_parallel_state, "tpu_set_parallel_id_node", __LINE__,
                     "gdma_ptr->in_parallel_state");
    memcpy(&s.gdma_id_node, gdma_ptr, sizeof(*gdma_ptr));
    if (bd_ptr)
        QK_REQ_ASSERT_AT(bd_ptr->bd_cmd_id >= gdma_ptr->bd_cmd_id &&
                             gdma_ptr->gdma_cmd_id >= bd_ptr->gdma_cmd_id,
                         "tpu_set_parallel_id_node", __LINE__,
                         "bd_ptr->bd_cmd_id>=gdma_ptr->bd_cmd_id && "
                         "gdma_ptr->gdma_cmd_id>=bd_ptr->gdma_cmd_id");
}

void tpu_get_parallel_id_node(cmd_id_node *bd_ptr, cmd_id_node *gdma_ptr) {
    qk::zelk_node_state &s = qk::zelk_state();
    if (bd_ptr) memcpy(bd_ptr, &s.bdc_id_node, sizeof(*bd_ptr));
    if (gdma_ptr) memcpy(gdma_ptr, &s.gdma_id_node, sizeof(*gdma_ptr));
}

void tpu_enable_check_id_node(void) { qk::zelk_state().check_id_node = 1; }

void tpu_disable_check_id_node(void) { qk::zelk_state().check_id_node = 0; }

// ---- entry points this chip does not have ------------------------------------------

void tpu_bdc_send_msg(int, int) { not_supported("tpu_bdc_send_msg", __LINE__); }
void tpu_bdc_wait_msg(int, int) { not_supported("tpu_bdc_wait_msg", __LINE__); }
void tpu_gdma_send_msg(int, int) { not_supported("tpu_gdma_send_msg", __LINE__); }
void tpu_gdma_wait_msg(int, int) { not_supported("tpu_gdma_wait_msg", __LINE__); }
void tpu_hau_send_msg(int, int) { not_supported("tpu_hau_send_msg", __LINE__); }
void tpu_hau_wait_msg(int, int) { not_supported("tpu_hau_wait_msg", __LINE__); }
void tpu_bdc_set_base_msg_id(int) { not_supported("tpu_bdc_set_base_msg_id", __LINE__); }
void tpu_gdma_set_base_msg_id(int) { not_supported("tpu_gdma_set_base_msg_id", __LINE__); }
void tpu_hau_set_base_msg_id(int) { not_supported("tpu_hau_set_base_msg_id", __LINE__); }

void tpu_gdma_reverse_S2S(global_addr_t, global_addr_t, const dim4 *, const dim4 *, const dim4 *,
                          int, data_type_t) {
    not_supported("tpu_gdma_reverse_S2S", __LINE__);
}

void tpu_gdma_reverse_S2L(local_addr_t, global_addr_t, const dim4 *, const dim4 *, const dim4 *,
                          int, data_type_t) {
    not_supported("tpu_gdma_reverse_S2L", __LINE__);
}

void tpu_gdma_reverse_L2S(global_addr_t, local_addr_t, const dim4 *, const dim4 *, const dim4 *,
                          int, data_type_t) {
    not_supported("tpu_gdma_reverse_L2S", __LINE__);
}

void tpu_gdma_reverse_L2L(local_addr_t, local_addr_t, const dim4 *, const dim4 *, const dim4 *,
                          int, data_type_t) {
    not_supported("tpu_gdma_reverse_L2L", __LINE__);
}

void tpu_gdma_compress_normal_L2S(global_addr_t, local_addr_t, const dim4 *, const dim4 *,
                                  data_type_t) {
    not_supported("tpu_gdma_compress_normal_L2S", __LINE__);
}

void tpu_gdma_decompress_normal_S2L(local_addr_t, global_addr_t, const dim4 *, const dim4 *,
                                    data_type_t) {
    not_supported("tpu_gdma_decompress_normal_S2L", __LINE__);
}

void tpu_gdma_compress_RACU_L2S(global_addr_t, global_addr_t, local_addr_t, const dim4 *,
                                const dim4 *, data_type_t) {
    not_supported("tpu_gdma_compress_RACU_L2S", __LINE__);
}

void tpu_gdma_decompress_RACU_S2L(local_addr_t, global_addr_t, global_addr_t, const dim4 *,
                                  const dim4 *, data_type_t) {
    not_supported("tpu_gdma_decompress_RACU_S2L", __LINE__);
}

int tpu_gdma_compress_RACU_max_meta_bytes(const dim4 *) {
    not_supported("tpu_gdma_compress_RACU_max_meta_bytes", __LINE__);
}

int tpu_gdma_compress_RACU_max_racu_bytes(const dim4 *, data_type_t) {
    not_supported("tpu_gdma_compress_RACU_max_racu_bytes", __LINE__);
}

int tpu_gdma_compress_normal_max_bytes(const dim4 *, data_type_t) {
    not_supported("tpu_gdma_compress_normal_max_bytes", __LINE__);
}
