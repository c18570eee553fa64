#ifndef STORE_CMD_H
#define STORE_CMD_H

// The command recorder and the process-wide model switches.
//
// Recording: every BD and GDMA command an encoder builds is appended, word by
// word, to host-supplied text streams and/or word vectors, in groups that end
// with one 16-byte end command per engine and are padded to 128-byte
// multiples. The targets belong to the host; the recorder only appends to
// them and is used by one issuing thread at a time (no locks).
//
// Host set-up before the first recorded command: set_total_id_ptr and
// set_cmd_len_ptr, then set_cmd_file_ptr and/or set_cmd_buffer_ptr; the
// group-number counter at 1 and both group-count vectors holding one 0 entry.
// Vector targets are std::vector<uint32_t>; every setter takes the GDMA target
// first, then the BD target.

#include <stdint.h>
#include <stdio.h>

#include "common_def.h"
#include "qk_export.h"

// Either id above this, outside a parallel section, closes the recording group.
#define STORE_CMD_GROUP_ID_LIMIT 1045000u
// Most commands one group holds per engine.
#define STORE_CMD_GROUP_MAX_CMDS 1048575u

QK_EXTERN_C_BEGIN

// Recording switch (0 at load): encoders call store_cmd while it is 1.
QK_EXPORT void allow_store_cmd(void);
QK_EXPORT void forbid_store_cmd(void);
QK_EXPORT int get_store_cmd_enable(void);

// Model switch (1 at load): encoders hand commands to the engines while it is 1.
QK_EXPORT void use_atomic_cmodel(void);
QK_EXPORT void forbid_atomic_cmodel(void);
QK_EXPORT int get_atomic_cmodel_enable(void);

// Command profiling: one "[qeprofile] " line per recorded command and per
// parallel section boundary, written to the host's stream.
QK_EXPORT void enable_profile(bool enable, FILE *fp);
QK_EXPORT bool get_enable_profile(void);
QK_EXPORT FILE *get_profile_file(void);

// Targets. group_id and cmd_len vectors: std::vector<uint32_t>, index = group - 1.
QK_EXPORT void set_total_id_ptr(int32_t *gdma_total_id, int32_t *bdc_total_id,
                                cmd_id_node *cmdid_node, void *gdma_group_id,
                                void *bdc_group_id, int32_t *cmdid_groupnum);
QK_EXPORT void set_cmd_len_ptr(void *gdma_cmd_len, void *bdc_cmd_len);
QK_EXPORT void set_cmd_file_ptr(FILE *gdma_file, FILE *bdc_file);
QK_EXPORT void set_cmd_buffer_ptr(void *gdma_buffer, void *bdc_buffer);

// Records one command when both streams or both word vectors are set, then
// closes the group if an id passed STORE_CMD_GROUP_ID_LIMIT.
QK_EXPORT void store_cmd(const void *cmd, int eng_id);
// Records one command (BD or GDMA only).
QK_EXPORT void store_cmd_inst(const void *cmd, int eng_id);
// Closes the group of both engines when recording is on, the record is
// outside a parallel section and an id passed STORE_CMD_GROUP_ID_LIMIT; the
// record's ids restart at 0 in a new group.
QK_EXPORT void cmdid_overflow_reset(cmd_id_node *node);
// Closes the current group of both engines; the host calls it once at the end.
QK_EXPORT void store_cmd_end(void);

QK_EXTERN_C_END

namespace qk {

// store_cmd for the encoder hand-off: returns true when recording the command
// closed a group, with the ids the recorder's record held just before the
// close in *before.
bool store_cmd_checked(const void *cmd, int eng_id, cmd_id_node *before);

// cmdid_overflow_reset that tells whether it closed a group, and with which ids.
bool cmdid_overflow_reset_checked(cmd_id_node *node, cmd_id_node *before);

// Whether store_cmd records: both text streams or both word vectors are set.
bool recorder_attached();

// An id restart of the kernel interface's overflow guard while commands are
// recorded: the ids restart only at a group boundary, so the current group of
// both engines is closed with end commands carrying node's next ids, node's
// ids go back to 0 and the next group is opened (its commands start at id 1).
// Nothing while recording is off or no target is attached.
void recorder_restart_group(cmd_id_node *node);

// The 16-byte end commands the recorder closes a group with.
void make_bd_end_cmd(uint32_t words[4], uint32_t bd_id);
void make_gdma_end_cmd(uint32_t words[4], uint32_t gdma_id);

}  // namespace qk

#endif
