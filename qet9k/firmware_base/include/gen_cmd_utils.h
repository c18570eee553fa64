#ifndef GEN_CMD_UTILS_H
#define GEN_CMD_UTILS_H

// The encoder core: the per-engine operations every encoder shares to build
// one command (buffer, id step, set-id, common and start steps), the generic
// field writer gen, and the hand-off every encoder ends with.
//
// A BD or DMA encoder:
//     gen_cmd_t *rec = qk::bd_gen_cmd();
//     uint32_t *cmd = qk::begin_cmd(rec, node);   // zeroed, node's BD id advanced
//     ... write every field of the command, ids read back from node ...
//     return qk::hand_off_cmd(rec, cmd, ENGINE_BD, node);
// A gen-based encoder (auxiliary engines, mask select by line):
//     return qk::gen_hand_off(qk::gde_gen_cmd(), packs, count, nullptr, ENGINE_GDE);

#include <stdint.h>

#include "cmd_fields.h"
#include "common_def.h"
#include "firmware_profile.h"
#include "qk_export.h"

// Ids issued for one command: the BD id, then the GDMA id.
typedef struct cmd_id_pair {
    uint32_t bd_id;
    uint32_t gdma_id;
} cmd_id_pair;

// One element of a gen list: a field and its value.
typedef struct reg_pack_t {
    REG_ID id;
    uint64_t val;
} reg_pack_t;

// Largest command in words (GDE).
#define GEN_CMD_MAX_WORDS 40

// The operations record of one engine, one per thread.
typedef struct gen_cmd_t gen_cmd_t;
struct gen_cmd_t {
    uint32_t *cur_buf;  // the command being built; null between commands
    uint32_t word_num;  // long size in words
    void (*write)(uint32_t *buf, uint32_t idx, uint32_t val);
    uint32_t (*read)(const uint32_t *buf, uint32_t idx);
    uint32_t *(*buf)(void);  // a new zero-filled long command (malloc)
    void (*id_proc)(cmd_id_pair *pair, cmd_id_node *node);
    void (*set_id)(gen_cmd_t *rec, const cmd_id_pair *pair);
    void (*common)(gen_cmd_t *rec);
    void (*start)(gen_cmd_t *rec);
    // The per-thread buffer begin_cmd hands out instead of a new allocation.
    uint32_t scratch[GEN_CMD_MAX_WORDS];
};

QK_EXTERN_C_BEGIN

// Per-thread settings applied by gen: the BD lane mask, the two DMA lane-mask
// words and the DMA interrupt flag (0 or 1).
QK_EXPORT uint64_t get_bd_lane(void);
QK_EXPORT void set_bd_lane(uint64_t lane);
QK_EXPORT uint32_t get_gdma_lane(int idx);
QK_EXPORT void set_gdma_lane(uint32_t lane, int idx);
QK_EXPORT uint8_t get_gdma_des_intr_enable(void);
QK_EXPORT void set_gdma_des_intr_enable(uint8_t flag);

QK_EXTERN_C_END

namespace qk {

// The calling thread's operations record of each engine.
gen_cmd_t *bd_gen_cmd();
gen_cmd_t *gdma_gen_cmd();
gen_cmd_t *gde_gen_cmd();
gen_cmd_t *sort_gen_cmd();
gen_cmd_t *nms_gen_cmd();

// Writes one field into the record's current buffer. Refuses a length
// outside 1..32 and 64, and a value too wide for its field ("[FW ERR]" line).
void write_cmd(gen_cmd_t *rec, const reg_pack_t *pack);

// Builds a whole command: new buffer, id step on node (null for the auxiliary
// engines), set-id, common step, the pairs in order, start step. The caller
// owns the returned buffer (free, or pass it to hand_off_cmd).
uint32_t *gen(gen_cmd_t *rec, const reg_pack_t *packs, int32_t count, cmd_id_node *node);

// Starts a command that the encoder writes word by word: the record's
// zero-filled per-thread buffer becomes current and the engine's id step runs
// on node. Returns the buffer.
uint32_t *begin_cmd(gen_cmd_t *rec, cmd_id_node *node);
// begin_cmd with the buffer filled from words (the record's word count of
// them) rather than zeroed: an encoder that repeats a command it built
// before changes only the fields that differ.
uint32_t *begin_cmd_from(gen_cmd_t *rec, cmd_id_node *node, const uint32_t *words);

// The hand-off every encoder ends with, once its command is complete:
//   1. when recording is on (get_store_cmd_enable), the recorder takes it;
//   2. when the model is on (get_atomic_cmodel_enable), cmodel_call_atomic
//      queues it to the calling thread's node; if the recorder closed its
//      group on id overflow in step 1, the engines' finished ids are then
//      reset once they have finished the closed group's ids;
//   3. the buffer is released (freed unless it is the record's own buffer)
//      and the record's current buffer is null again;
//   4. returns profile_time_begin_set_node (node, engine): the command's
//      profile record, null while profiling is off or for a null node.
profile_time_record *hand_off_cmd(gen_cmd_t *rec, uint32_t *cmd, int engine, cmd_id_node *node);

// A gen-built command from build to hand-off. With recording and the model
// both off no command is built: only the id step runs.
profile_time_record *gen_hand_off(gen_cmd_t *rec, const reg_pack_t *packs, int32_t count,
                                  cmd_id_node *node, int engine);

}  // namespace qk

#endif
