// The command recorder and the model switches.
#include "store_cmd.h"

#include <atomic>
#include <cstdio>
#include <vector>

#include "base_def.h"
#include "cmd_fields.h"
#include "cmodel_cmd_mapping.h"
#include "cmodel_common.h"
#include "qk_fatal.h"

// Records the command streams of two engines into files, word vectors and counters that the host
// owns and must register through the set functions first. A command passes from store_cmd through
// store_cmd_inst to record_cmd, which updates the engine's counts and appends the words. The ids
// in the host's node are then compared with a limit; past it, both engines get an end command,
// their ids restart and a new group opens. The targets are plain pointers without a lock, so
// changing them must not overlap recording, whereas the switches are atomic.
static constexpr const char *QK_SRC_PATH = "qet9k/cmodel/src/store_cmd";

namespace {

using u32vec = std::vector<uint32_t>;

// Switches: set by the host, read by the issuing thread for every command.
std::atomic<int> store_cmd_enable{0};
std::atomic<int> atomic_cmodel_enable{1};
// The flag and the file below are separate relaxed atomics, so a reader may see one change without
// the other; write_profile_line therefore tests both.
std::atomic<bool> b_enable_profile{false};
std::atomic<FILE *> fp_profile{nullptr};

// One engine's recording targets, all owned by the host.
struct engine_targets {
    FILE *cmd_file = nullptr;
    u32vec *buffer = nullptr;
    // Bytes recorded per group, including the end command and its padding.
    u32vec *cmd_len = nullptr;
    // Commands recorded per group; the current entry must equal the id of the newest command.
    u32vec *group_id = nullptr;
    // Commands recorded over all groups; a group change does not reset it.
    int32_t *total_id = nullptr;
};

engine_targets m_bdc;
engine_targets m_gdma;
// Number of the current group, counted from 1 and shared by both engines.
int32_t *m_cmdid_groupnum = nullptr;
cmd_id_node *m_cmdid_node = nullptr;

// The printed texts of one engine's checks.
struct engine_texts {
    const char *func;
    const char *total_set;
    const char *group_set;
    const char *group_fits;
    const char *len_set;
    const char *len_fits;
    const char *count_limit;
    const char *count_is_id;
};

// Initialised by position, so the strings must keep the member order of engine_texts.
constexpr engine_texts kBdcTexts = {
    "bdc_des_mapping",
    "m_bdc_total_id != __null",
    "m_cmdid_groupnum != __null && m_bdc_group_id != __null",
    "group_idx < (*(vector < u32>*)m_bdc_group_id).size()",
    "m_bdc_cmd_len != __null",
    "group_idx < (*(vector < u32>*)m_bdc_cmd_len).size()",
    "(*(vector < u32>*)m_bdc_group_id)[group_idx] <= 1048575",
    "(*(vector < u32>*)m_bdc_group_id)[group_idx] == tpu_id",
};

constexpr engine_texts kGdmaTexts = {
    "gdma_des_mapping",
    "m_gdma_total_id != __null",
    "m_cmdid_groupnum != __null && m_gdma_group_id != __null",
    "group_idx < (*(vector < u32>*)m_gdma_group_id).size()",
    "m_gdma_cmd_len != __null",
    "group_idx < (*(vector < u32>*)m_gdma_cmd_len).size()",
    "(*(vector < u32>*)m_gdma_group_id)[group_idx] <= 1048575",
    "(*(vector < u32>*)m_gdma_group_id)[group_idx] == gdma_id",
};

// The "[qeprofile] " line of a recorded command. Its fields are header
// fields, at the same bits in the long and the short forms, so they are read
// from the command as recorded.
void write_profile_line(const uint32_t *cmd, int eng_id) {
    if (!b_enable_profile.load(std::memory_order_relaxed)) return;
    FILE *fp = fp_profile.load(std::memory_order_relaxed);
    if (!fp) return;
    if (eng_id == ENGINE_BD) {
        fprintf(fp, "[qeprofile] bd cmd_id bd_id=%d gdma_id=%d bd_func=%d\n",
                (int)get_reg_id_val(cmd, BD_CMD_ID), (int)get_reg_id_val(cmd, BD_DEP_GDMA_ID),
                (int)get_reg_id_val(cmd, BD_FUNC_F));
    } else {
        fprintf(fp, "[qeprofile] gdma cmd_id bd_id=%d gdma_id=%d gdma_dir=%d gdma_func=%d\n",
                (int)get_reg_id_val(cmd, GDMA_DEP_BD_ID), (int)get_reg_id_val(cmd, GDMA_CMD_ID), 0,
                (int)get_reg_id_val(cmd, GDMA_FUNC_F));
    }
}

// Index of the current group in the engine's group-count and length vectors.
uint32_t current_group_idx(const engine_targets &t, const engine_texts &tx) {
    QK_ASSERT_AT(m_cmdid_groupnum != nullptr && t.group_id != nullptr, tx.func, __LINE__,
                 tx.group_set, "none.");
    // Group 1 is index 0. A group number of 0 wraps to 0xffffffff and fails the size check below.
    const uint32_t group_idx = (uint32_t)(*m_cmdid_groupnum - 1);
    QK_ASSERT_AT(group_idx < t.group_id->size(), tx.func, __LINE__, tx.group_fits,
                 "group %d of %zu", *m_cmdid_groupnum, t.group_id->size());
    return group_idx;
}

// Records one command of len bytes into one engine's targets.
void record_cmd(const uint32_t *cmd, uint32_t len, int eng_id, engine_targets &t,
                const engine_texts &tx) {
    QK_ASSERT_AT(t.total_id != nullptr, tx.func, __LINE__, tx.total_set, "none.");
    write_profile_line(cmd, eng_id);
    *t.total_id += 1;
    const uint32_t group_idx = current_group_idx(t, tx);
    (*t.group_id)[group_idx] += 1;
    QK_ASSERT_AT(t.cmd_len != nullptr, tx.func, __LINE__, tx.len_set, "none.");
    // The host may hand over an empty length vector: the first group's entry is created here,
    // later ones by open_next_group. The group_id vector gets no such help and must already hold
    // an entry.
    if (group_idx == 0 && t.cmd_len->empty()) t.cmd_len->push_back(0);
    QK_ASSERT_AT(group_idx < t.cmd_len->size(), tx.func, __LINE__, tx.len_fits, "group %u of %zu",
                 group_idx + 1, t.cmd_len->size());
    (*t.cmd_len)[group_idx] += len;

    // The count already includes this command, so ids within a group must run 1, 2, 3 without
    // gaps: the third BD command has to carry BD_CMD_ID 3.
    const uint32_t count = (*t.group_id)[group_idx];
    QK_ASSERT_AT(count <= STORE_CMD_GROUP_MAX_CMDS, tx.func, __LINE__, tx.count_limit, "none.");
    const uint32_t id = (uint32_t)get_reg_id_val(cmd, eng_id == ENGINE_BD ? BD_CMD_ID : GDMA_CMD_ID);
    if (count != id) {
        if (eng_id == ENGINE_BD)
            printf("m_bdc_group_id %d cmd_bdc_id %d\n", (int)count, (int)id);
        else
            printf("gdma should be %d actural %d\n", (int)count, (int)id);
        qk::fatal_assert(QK_SRC_PATH, tx.func, __LINE__, tx.count_is_id, "none.");
    }

    const uint32_t nwords = len / 4;
    // File and buffer are independent, and whichever is set receives the words; the file gets one
    // 8-digit hex word per line.
    if (t.cmd_file)
        for (uint32_t i = 0; i < nwords; i++) fprintf(t.cmd_file, "%8.8x\n", cmd[i]);
    if (t.buffer) t.buffer->insert(t.buffer->end(), cmd, cmd + nwords);
}

// Appends the engine's end command with the record's next id, then pads the
// group's length, and its word vector, to a multiple of 128 bytes.
void insert_end_cmd(int eng_id, cmd_id_node *node) {
    uint32_t words[4];
    if (eng_id == ENGINE_BD) {
        node->bd_cmd_id += 1;
        qk::make_bd_end_cmd(words, node->bd_cmd_id);
    } else {
        node->gdma_cmd_id += 1;
        qk::make_gdma_end_cmd(words, node->gdma_cmd_id);
    }
    // Going through store_cmd_inst counts and checks the end command like any other. store_cmd
    // would test the limit again, while the ids are still past it, and come back here.
    store_cmd_inst(words, eng_id);

    engine_targets &t = eng_id == ENGINE_BD ? m_bdc : m_gdma;
    const engine_texts &tx = eng_id == ENGINE_BD ? kBdcTexts : kGdmaTexts;
    const uint32_t group_idx = current_group_idx(t, tx);
    const uint32_t old_len = (*t.cmd_len)[group_idx];
    // Rounds up to a multiple of 128: 300 becomes 384, and 384 stays 384. The length is read after
    // the store above so that it includes the end command.
    const uint32_t padded = (old_len + 127u) & ~127u;
    (*t.cmd_len)[group_idx] = padded;
    // Growing from 300 to 384 bytes adds 21 zero words. The text file gets no padding.
    if (t.buffer) t.buffer->insert(t.buffer->end(), (padded - old_len) / 4, 0u);
}

// Opens the next group: one 0 entry in each count and length vector.
void open_next_group() {
    QK_ASSERT_AT(m_cmdid_groupnum != nullptr, "cmdid_overflow_reset", __LINE__,
                 "m_cmdid_groupnum != __null", "none.");
    *m_cmdid_groupnum += 1;
    // All four vectors grow together, so the new group number is a valid index for both engines.
    for (u32vec *v : {m_bdc.group_id, m_gdma.group_id, m_bdc.cmd_len, m_gdma.cmd_len}) {
        QK_ASSERT_AT(v != nullptr, "cmdid_overflow_reset", __LINE__, "group vectors set", "none.");
        v->push_back(0);
    }
}

}  // namespace

namespace qk {

void make_bd_end_cmd(uint32_t words[4], uint32_t bd_id) {
    // Clearing first makes every field not set below read as 0. The id is cut to 20 bits, at most
    // 1048575.
    words[0] = words[1] = words[2] = words[3] = 0;
    set_reg_id_val(words, BD_CMD_ID, bd_id & 0xfffff);
    set_reg_id_val(words, BD_FUNC_F, BD_SYS);
    set_reg_id_val(words, BD_EU_TYPE, SYS_END);
}

void make_gdma_end_cmd(uint32_t words[4], uint32_t gdma_id) {
    words[0] = words[1] = words[2] = words[3] = 0;
    set_reg_id_val(words, GDMA_SHORT_FLAG, 1);
    set_reg_id_val(words, GDMA_DEP_EN, 1);
    set_reg_id_val(words, GDMA_CMD_ID, gdma_id & 0xfffff);
    set_reg_id_val(words, GDMA_FUNC_F, GDMA_SYS);
    set_reg_id_val(words, GDMA_SPECIAL_FUNC, 0);
}

// Changes group once either id exceeds the limit, and returns true only then. Both engines are
// closed because they share one group number. The before record is filled only on true, with the
// ids as they were ahead of the end commands.
bool cmdid_overflow_reset_checked(cmd_id_node *node, cmd_id_node *before) {
    if (node == nullptr || !get_store_cmd_enable() || node->in_parallel_state != 0) return false;
    if (node->bd_cmd_id <= STORE_CMD_GROUP_ID_LIMIT && node->gdma_cmd_id <= STORE_CMD_GROUP_ID_LIMIT)
        return false;
    *before = *node;
    // The end commands belong to the old group, so they must precede open_next_group. The ids go
    // back to 0 so that the next command, numbered 1, matches the new group's count.
    insert_end_cmd(ENGINE_BD, node);
    insert_end_cmd(ENGINE_GDMA, node);
    node->bd_cmd_id = 0;
    node->gdma_cmd_id = 0;
    open_next_group();
    return true;
}

// Both engines need the same kind of target: a file for one and a buffer for the other does not
// count as attached.
bool recorder_attached() {
    const bool files = m_bdc.cmd_file != nullptr && m_gdma.cmd_file != nullptr;
    const bool buffers = m_bdc.buffer != nullptr && m_gdma.buffer != nullptr;
    return files || buffers;
}

// Closes the group whatever the ids or the parallel state. Once past the first test it uses node
// without a null check, so the caller must supply one.
void recorder_restart_group(cmd_id_node *node) {
    if (!get_store_cmd_enable() || !recorder_attached()) return;
    insert_end_cmd(ENGINE_BD, node);
    insert_end_cmd(ENGINE_GDMA, node);
    node->bd_cmd_id = 0;
    node->gdma_cmd_id = 0;
    open_next_group();
}

// Without attached targets nothing is counted or written. The store switch does not gate the
// recording here, only the group change after it.
bool store_cmd_checked(const void *cmd, int eng_id, cmd_id_node *before) {
    if (!recorder_attached()) return false;
    store_cmd_inst(cmd, eng_id);
    return cmdid_overflow_reset_checked(m_cmdid_node, before);
}

}  // namespace qk

void allow_store_cmd(void) { store_cmd_enable.store(1, std::memory_order_relaxed); }

void forbid_store_cmd(void) { store_cmd_enable.store(0, std::memory_order_relaxed); }

int get_store_cmd_enable(void) { return store_cmd_enable.load(std::memory_order_relaxed); }

void use_atomic_cmodel(void) { atomic_cmodel_enable.store(1, std::memory_order_relaxed); }

void forbid_atomic_cmodel(void) { atomic_cmodel_enable.store(0, std::memory_order_relaxed); }

int get_atomic_cmodel_enable(void) { return atomic_cmodel_enable.load(std::memory_order_relaxed); }

void enable_profile(bool enable, FILE *fp) {
    puts("in cmodel, enable profile.");
    fp_profile.store(fp, std::memory_order_relaxed);
    b_enable_profile.store(enable, std::memory_order_relaxed);
}

bool get_enable_profile(void) { return b_enable_profile.load(std::memory_order_relaxed); }

FILE *get_profile_file(void) { return fp_profile.load(std::memory_order_relaxed); }

// Keeps the pointers without copying, so the host's objects must outlive the recording. Each void
// pointer has to address a std::vector<uint32_t>, which the cast cannot verify.
void set_total_id_ptr(int32_t *gdma_total_id, int32_t *bdc_total_id, cmd_id_node *cmdid_node,
                      void *gdma_group_id, void *bdc_group_id, int32_t *cmdid_groupnum) {
    m_gdma.total_id = gdma_total_id;
    m_bdc.total_id = bdc_total_id;
    m_cmdid_node = cmdid_node;
    m_gdma.group_id = (u32vec *)gdma_group_id;
    m_bdc.group_id = (u32vec *)bdc_group_id;
    m_cmdid_groupnum = cmdid_groupnum;
}

void set_cmd_len_ptr(void *gdma_cmd_len, void *bdc_cmd_len) {
    m_gdma.cmd_len = (u32vec *)gdma_cmd_len;
    m_bdc.cmd_len = (u32vec *)bdc_cmd_len;
}

void set_cmd_file_ptr(FILE *gdma_file, FILE *bdc_file) {
    m_gdma.cmd_file = gdma_file;
    m_bdc.cmd_file = bdc_file;
}

void set_cmd_buffer_ptr(void *gdma_buffer, void *bdc_buffer) {
    m_gdma.buffer = (u32vec *)gdma_buffer;
    m_bdc.buffer = (u32vec *)bdc_buffer;
}

void store_cmd(const void *cmd, int eng_id) {
    cmd_id_node before;
    qk::store_cmd_checked(cmd, eng_id, &before);
}

// Records without testing for attached targets and never changes group. The length check matters
// because record_cmd copies whole words and would drop a remainder.
void store_cmd_inst(const void *cmd, int eng_id) {
    const uint32_t len = get_cmd_bytesize(cmd, eng_id);
    QK_ASSERT_AT(len % sizeof(uint32_t) == 0, "store_cmd_inst", __LINE__,
                 "cmd_sz % sizeof(u32) == 0", "none.");
    const uint32_t *words = (const uint32_t *)cmd;
    if (eng_id == ENGINE_BD) {
        record_cmd(words, len, eng_id, m_bdc, kBdcTexts);
    } else if (eng_id == ENGINE_GDMA) {
        record_cmd(words, len, eng_id, m_gdma, kGdmaTexts);
    } else {
        printf("unknown engine id\n");
        qk::fatal_assert(QK_SRC_PATH, "store_cmd_inst", __LINE__, "0", "none.");
    }
}

void cmdid_overflow_reset(cmd_id_node *node) {
    cmd_id_node before;
    qk::cmdid_overflow_reset_checked(node, &before);
}

// Closes the last group without opening another, so the ids and the group number stay as the end
// commands leave them. Neither the store switch nor the attached targets are tested first.
void store_cmd_end(void) {
    QK_ASSERT_AT(m_cmdid_node != nullptr, "store_cmd_end", __LINE__, "m_cmdid_node != __null",
                 "none.");
    insert_end_cmd(ENGINE_BD, m_cmdid_node);
    insert_end_cmd(ENGINE_GDMA, m_cmdid_node);
}
