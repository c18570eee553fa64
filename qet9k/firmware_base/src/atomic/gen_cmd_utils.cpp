// The encoder core: operations records, the field writer, gen and the hand-off.
#include "gen_cmd_utils.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base_def.h"
#include "cmodel_cmd_id.h"
#include "cmodel_common.h"
#include "cmodel_memory.h"
#include "cmodel_runtime.h"
#include "qk_fatal.h"
#include "qk_tls.h"
#include "store_cmd.h"

// Builds command words for five engines and passes them to the command recorder, the software
// model or both. An engine is described by a per-thread record of function pointers, which gen
// drives in a fixed order: buffer, id step, id fields, common fields, the caller's packs, start.
// begin_cmd and begin_cmd_from are the shorter path: they prepare the record's scratch buffer and
// step the ids, leaving the fields to the encoder. Both paths end in hand_off_cmd, which disposes
// of the buffer and returns the profiling record.
static constexpr const char *QK_SRC_PATH = "qet9k/firmware_base/src/atomic/gen_cmd_utils";

namespace {

// The field writer's two refusals print these lines.
constexpr int kWriteCmdLenLine = 10;
constexpr int kWriteCmdValLine = 21;

// These settings belong to the calling thread, so a setter affects that thread's later commands.
// They reach a command through the common step of gen; begin_cmd skips that step, so its encoders
// write such fields themselves.
thread_local uint64_t g_bd_lane = ~0ull;
thread_local uint32_t g_gdma_lane[2] = {~0u, ~0u};
thread_local uint8_t g_gdma_des_intr_flag = 0;

constexpr uint32_t kBdWords = 32, kGdmaWords = 24, kSortWords = 36, kGdeWords = 40,
                   kNmsWords = 33;
static_assert(kGdeWords == GEN_CMD_MAX_WORDS);

void cmd_write(uint32_t *buf, uint32_t idx, uint32_t val) { buf[idx] = val; }
uint32_t cmd_read(const uint32_t *buf, uint32_t idx) { return buf[idx]; }

template <uint32_t Words>
uint32_t *cmd_buf() {
    // Zeroed so that fields no step writes read as 0.
    uint32_t *buf = (uint32_t *)calloc(Words, sizeof(uint32_t));
    QK_ASSERT_INFO(buf != nullptr, "no memory for a command");
    return buf;
}

void put(gen_cmd_t *rec, uint32_t field, uint64_t val) {
    const reg_pack_t pack = {reg_id_unpack(field), val};
    qk::write_cmd(rec, &pack);
}

// Id steps.
void bd_cmd_id_proc(cmd_id_pair *pair, cmd_id_node *node) {
    // Steps the engine's own counter and takes the other engine's latest id as the dependency.
    // From bd 4 and gdma 7, the command gets id 5 and depends on gdma 7, and the node is left at 5
    // and 7.
    node->bd_cmd_id += 1;
    pair->bd_id = node->bd_cmd_id;
    pair->gdma_id = node->gdma_cmd_id;
}

void gdma_cmd_id_proc(cmd_id_pair *pair, cmd_id_node *node) {
    node->gdma_cmd_id += 1;
    pair->bd_id = node->bd_cmd_id;
    pair->gdma_id = node->gdma_cmd_id;
}

void aux_cmd_id_proc(cmd_id_pair *, cmd_id_node *) {}

// Set-id steps: the ids pass the 20-bit range test of the field writer.
void bd_set_id(gen_cmd_t *rec, const cmd_id_pair *pair) {
    put(rec, BD_DEP_GDMA_ID, pair->gdma_id);
    put(rec, BD_CMD_ID, pair->bd_id);
}

void gdma_set_id(gen_cmd_t *rec, const cmd_id_pair *pair) {
    put(rec, GDMA_DEP_BD_ID, pair->bd_id);
    put(rec, GDMA_CMD_ID, pair->gdma_id);
}

void aux_set_id(gen_cmd_t *, const cmd_id_pair *) {}

// Common steps.
void bd_common(gen_cmd_t *rec) {
    put(rec, BD_DEP_EN, 1);
    put(rec, BD_LANE_MASK, g_bd_lane);
}

void gdma_common(gen_cmd_t *rec) {
    put(rec, GDMA_INTR_EN, g_gdma_des_intr_flag);
    put(rec, GDMA_DEP_EN, 1);
    // Word 1 is the upper half. The cast must precede the shift, since shifting a 32-bit value by
    // 32 is undefined.
    put(rec, GDMA_LANE_MASK, (uint64_t)g_gdma_lane[1] << 32 | g_gdma_lane[0]);
}

void aux_common(gen_cmd_t *rec) {
    put(rec, AUX_W0_BIT0, 1);
    put(rec, AUX_W0_BIT1, 0);
    put(rec, AUX_W16_BIT24, 1);
    put(rec, AUX_W16_BIT16, 1);
    put(rec, AUX_W16_BIT8, 0);
}

// Start steps: the auxiliary engines start and their done flag drops until
// the engine's model raises it again.
void no_start(gen_cmd_t *) {}

void sort_start(gen_cmd_t *rec) {
    put(rec, AUX_W16_START, 1);
    // The flag drops while the command is still being built, before hand_off_cmd can run it;
    // dropped later, it could erase the model's completion signal.
    qk::aux_done_flag_store(&g_sort_engine_done, 0);
}

void gde_start(gen_cmd_t *rec) {
    put(rec, AUX_W16_START, 1);
    qk::aux_done_flag_store(&g_gde_engine_done, 0);
}

void nms_start(gen_cmd_t *rec) {
    put(rec, AUX_W16_START, 1);
    qk::aux_done_flag_store(&g_nms_engine_done, 0);
}

gen_cmd_t make_record(uint32_t words, uint32_t *(*buf)(void),
                      void (*id_proc)(cmd_id_pair *, cmd_id_node *),
                      void (*set_id)(gen_cmd_t *, const cmd_id_pair *),
                      void (*common)(gen_cmd_t *), void (*start)(gen_cmd_t *)) {
    gen_cmd_t rec = {};
    rec.cur_buf = nullptr;
    // Bounds the field check in write_cmd and sets how many scratch words begin_cmd clears, so it
    // must agree with the size buf allocates.
    rec.word_num = words;
    rec.write = cmd_write;
    rec.read = cmd_read;
    rec.buf = buf;
    rec.id_proc = id_proc;
    rec.set_id = set_id;
    rec.common = common;
    rec.start = start;
    return rec;
}

// The calling thread's record of each engine, built on the thread's first
// command. They live on the heap so that the thread-local block of the
// library stays small; a command reads only the pointer to them.
struct encoder_records {
    gen_cmd_t bd, gdma, sort, gde, nms;
};

QK_HOT_TLS thread_local encoder_records *t_records = nullptr;
thread_local qk::thread_owned<encoder_records> t_records_owner;

[[gnu::noinline]] encoder_records *build_records() {
    encoder_records *r = new encoder_records{
        make_record(kBdWords, cmd_buf<kBdWords>, bd_cmd_id_proc, bd_set_id, bd_common, no_start),
        make_record(kGdmaWords, cmd_buf<kGdmaWords>, gdma_cmd_id_proc, gdma_set_id, gdma_common,
                    no_start),
        make_record(kSortWords, cmd_buf<kSortWords>, aux_cmd_id_proc, aux_set_id, aux_common,
                    sort_start),
        make_record(kGdeWords, cmd_buf<kGdeWords>, aux_cmd_id_proc, aux_set_id, aux_common,
                    gde_start),
        make_record(kNmsWords, cmd_buf<kNmsWords>, aux_cmd_id_proc, aux_set_id, aux_common,
                    nms_start),
    };
    return t_records_owner.adopt(r, &t_records);
}

inline encoder_records &records() {
    encoder_records *r = t_records;
    return r ? *r : *build_records();
}

}  // namespace

namespace qk {

gen_cmd_t *bd_gen_cmd() { return &records().bd; }
gen_cmd_t *gdma_gen_cmd() { return &records().gdma; }
gen_cmd_t *sort_gen_cmd() { return &records().sort; }
gen_cmd_t *gde_gen_cmd() { return &records().gde; }
gen_cmd_t *nms_gen_cmd() { return &records().nms; }

void write_cmd(gen_cmd_t *rec, const reg_pack_t *pack) {
    const uint32_t len = pack->id.len, offset = pack->id.offset;
    QK_ASSERT_AT(len > 0 && (len <= 32 || len == 64), "write_cmd", kWriteCmdLenLine,
                 "pack->id.len > 0 && (pack->id.len <= (32) || pack->id.len == (64))", "none.");
    // A 20-bit field takes values up to 0xfffff; 0x100000 stops here. Widths of 32 and 64 skip the
    // test.
    if (len < 32 && pack->val >= (1ull << len)) {
        printf("[FW ERR] val = %lld, bit len = %d bit where is %d\n", (long long)pack->val,
               (int)len, (int)offset);
        qk::fatal_assert(QK_SRC_PATH, "write_cmd", kWriteCmdValLine, "0", "none.");
    }
    // The field must lie inside the command being built.
    const uint32_t first = offset / 32;
    // Counts the words touched from first on. A 20-bit field at bit 48 starts 16 bits into word 1,
    // so (16 + 20 + 31) / 32 = 2 words, and the command needs at least 3.
    const uint32_t words = len == 64 ? 2 : (offset % 32 + len + 31) / 32;
    QK_ASSERT_AT(first + words <= rec->word_num, "write_cmd", __LINE__,
                 "pack->id.offset + pack->id.len <= cmd->word_num * 32",
                 "field at bit %u of %u bits, command of %u words", offset, len, rec->word_num);
    set_reg_id_val(rec->cur_buf, reg_id_pack(offset, len), pack->val);
}

// Returns a heap buffer that the caller must pass to hand_off_cmd or free. The id step precedes
// set_id, which writes its results, and the start step comes last, once the caller's fields are in
// place. A count of zero adds no packs.
uint32_t *gen(gen_cmd_t *rec, const reg_pack_t *packs, int32_t count, cmd_id_node *node) {
    rec->cur_buf = rec->buf();
    cmd_id_pair pair = {0, 0};
    rec->id_proc(&pair, node);
    rec->set_id(rec, &pair);
    rec->common(rec);
    for (int32_t i = 0; i < count; i++) write_cmd(rec, &packs[i]);
    rec->start(rec);
    uint32_t *cmd = rec->cur_buf;
    rec->cur_buf = nullptr;
    return cmd;
}

namespace {

// The record's buffer, filled, made current, and the engine's id step run.
uint32_t *start_cmd(gen_cmd_t *rec, cmd_id_node *node) {
    rec->cur_buf = rec->scratch;
    // Left unset because it is not read: this path runs the id step for its effect on the node,
    // and the encoder takes the ids from there.
    cmd_id_pair pair;
    rec->id_proc(&pair, node);
    return rec->cur_buf;
}

}  // namespace

// The returned buffer is the record's own scratch, so the next begin on the same engine and thread
// overwrites it; hand off one command before starting another.
uint32_t *begin_cmd(gen_cmd_t *rec, cmd_id_node *node) {
    memset(rec->scratch, 0, rec->word_num * sizeof(uint32_t));
    return start_cmd(rec, node);
}

// The source must supply word_num words and must not overlap scratch. Ids in it are copied as they
// stand, so the encoder still has to write the new ones.
uint32_t *begin_cmd_from(gen_cmd_t *rec, cmd_id_node *node, const uint32_t *words) {
    memcpy(rec->scratch, words, rec->word_num * sizeof(uint32_t));
    return start_cmd(rec, node);
}

// Takes over cmd: a buffer from gen is freed, a scratch buffer stays with the record, and in both
// cases the caller must not use cmd afterwards.
profile_time_record *hand_off_cmd(gen_cmd_t *rec, uint32_t *cmd, int engine, cmd_id_node *node) {
    cmd_id_node closed_ids;
    bool closed = false;
    if (get_store_cmd_enable()) closed = store_cmd_checked(cmd, engine, &closed_ids);
    if (get_atomic_cmodel_enable()) {
        const int node_idx = get_cur_nodechip_idx();
        cmodel_call_atomic(node_idx, cmd, engine);
        // The recorder zeroed the ids before this command was queued; the
        // engines' finished ids follow once the closed group has run.
        if (closed) finish_recorder_group_close(&closed_ids);
    }
    if (cmd != rec->scratch) free(cmd);
    rec->cur_buf = nullptr;
    return profile_time_begin_set_node(node, engine);
}

profile_time_record *gen_hand_off(gen_cmd_t *rec, const reg_pack_t *packs, int32_t count,
                                  cmd_id_node *node, int engine) {
    // With neither consumer on, no words are built and the field checks do not run, but the id
    // step still does, so the node counts the command.
    if (!get_store_cmd_enable() && !get_atomic_cmodel_enable()) {
        cmd_id_pair pair;
        rec->id_proc(&pair, node);
        return profile_time_begin_set_node(node, engine);
    }
    return hand_off_cmd(rec, gen(rec, packs, count, node), engine, node);
}

}  // namespace qk

uint64_t get_bd_lane(void) { return g_bd_lane; }

void set_bd_lane(uint64_t lane) { g_bd_lane = lane; }

uint32_t get_gdma_lane(int idx) {
    QK_ASSERT_INFO(idx == 0 || idx == 1, "gdma lane word %d", idx);
    return g_gdma_lane[idx];
}

void set_gdma_lane(uint32_t lane, int idx) {
    QK_ASSERT_INFO(idx == 0 || idx == 1, "gdma lane word %d", idx);
    g_gdma_lane[idx] = lane;
}

uint8_t get_gdma_des_intr_enable(void) { return g_gdma_des_intr_flag; }

void set_gdma_des_intr_enable(uint8_t flag) { g_gdma_des_intr_flag = flag; }
