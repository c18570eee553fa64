#ifndef CMODEL_CMD_ID_H
#define CMODEL_CMD_ID_H

// Command-id records: their life, the completion poll, the split and merge
// around parallel sections and the reset that keeps ids inside their 20-bit
// command fields.

#include <stdint.h>

#include "common_def.h"
#include "qk_export.h"

// An id above this, after a command outside a parallel section, brings both
// ids and the engines' finished ids back to 0.
#define CMD_ID_OVERFLOW_LIMIT 522500u

QK_EXTERN_C_BEGIN

QK_EXPORT cmd_id_node *create_cmd_id_node(void);
QK_EXPORT void destroy_cmd_id_node(cmd_id_node *node);
// Zeroes the whole record.
QK_EXPORT void reset_cmd_id(cmd_id_node *node);
// Zeroes both ids (the parallel flag stays) and the calling thread's node's
// finished ids.
QK_EXPORT void init_cmd_id_node(cmd_id_node *node);
// The model keeps no id prefix and no cycle counts: these do nothing.
QK_EXPORT void set_cmd_id_prefix(cmd_id_node *node, const char *prefix);
QK_EXPORT void set_cmd_id_cycle(cmd_id_node *node, int cycle);
QK_EXPORT int get_cmd_id_cycle(void);

// Waits until the calling thread's node has finished the record's BD and
// GDMA ids. While the model is switched off it waits only for commands that
// were actually queued (none queued: it returns at once).
QK_EXPORT void poll_all_engine_done_internal(cmd_id_node *node);
// Once either id passed CMD_ID_OVERFLOW_LIMIT: waits for the engines, zeroes
// both ids and the parallel flag, and resets the engines' finished ids.
QK_EXPORT void fix_cmd_node_overflow(cmd_id_node *node);
// Opens a parallel section: both side records start from the record's ids.
QK_EXPORT void cmd_id_divide(cmd_id_node *node, cmd_id_node *bd_node, cmd_id_node *gdma_node);
// Closes it: the record takes the larger id of each engine.
QK_EXPORT void cmd_id_merge(cmd_id_node *node, cmd_id_node *bd_node, cmd_id_node *gdma_node);

QK_EXTERN_C_END

namespace qk {

// Resets the node's finished ids (reset_all_engine_cmd_id, which also forgets
// the ids queued since the last reset).
void reset_node_engine_ids(int node_idx);

// The completion wait of poll_all_engine_done_internal for a given node.
void wait_engines_done(int node_idx, const cmd_id_node *ids);

// Called after the recorder closed a group on id overflow: with the model on,
// waits until the engines finished the ids the record held before the close
// (every one of those commands is queued by now) and resets the finished ids,
// so that they restart with the issued ids. With the model off it does
// nothing: no engine ran those commands.
void finish_recorder_group_close(const cmd_id_node *before);

// The wait that an id overflow forces is a record of the firmware's
// timeline: the firmware's profiler hands over how to open one (null while
// profiling is off) and how to close it. Until it does, the wait is not
// recorded.
using overflow_wait_begin_t = void *(*)(const cmd_id_node *node);
using overflow_wait_end_t = void (*)(void *record);
void set_overflow_wait_recorder(overflow_wait_begin_t begin, overflow_wait_end_t end);

}  // namespace qk

#endif
