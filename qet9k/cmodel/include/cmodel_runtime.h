#ifndef CMODEL_RUNTIME_H
#define CMODEL_RUNTIME_H

// Engine threads of a node: one byte queue per engine, dependency waits on
// the other engine's finished id, and the finished ids the issuing side polls.

#include <stdint.h>

#include "base_def.h"
#include "common_def.h"
#include "qk_export.h"

#define ENGINE_NUM 5
#define MAX_CMD_BYTES 168  // largest command a queue hands out

QK_EXTERN_C_BEGIN

// Queue size in bytes of each engine.
QK_EXPORT extern const int32_t g_cmd_fifo_size[ENGINE_NUM];

// Auxiliary-engine done flags (node 0's): 1 at load, cleared by an encoder when
// it issues a command, set to 1 by the engine's model when it finishes.
QK_EXPORT extern uint8_t g_gde_engine_done;
QK_EXPORT extern uint8_t g_sort_engine_done;
QK_EXPORT extern uint8_t g_nms_engine_done;

// The entries taking an engine id stop the process with "NO SUCH ENGINE ID!"
// (unconditional form) for an id outside 0..4, before anything is touched.
//
// Appends the command when it fits; *accepted tells whether it did.
QK_EXPORT void send_command_to_fifo(int node_idx, const void *cmd, int eng_id, bool *accepted);
// Queues the command to the engine, retrying until the queue takes it.
QK_EXPORT void cmodel_call_atomic(int node_idx, const void *cmd, int eng_id);
QK_EXPORT uint32_t get_sync_id(int node_idx, int eng_id);
QK_EXPORT void set_sync_id(int node_idx, int eng_id, uint32_t id);
QK_EXPORT bool check_all_engine_done(int node_idx, const cmd_id_node *id_node);
QK_EXPORT void reset_all_engine_cmd_id(int node_idx);
QK_EXPORT void show_sync_id(int node_idx, const void *cmd, int eng_id, bool is_read);
// Feeds two prebuilt streams in global memory into the BD and GDMA queues up
// to their end commands.
QK_EXPORT int cmodel_multi_engine(uint64_t bd_addr, uint64_t gdma_addr, bool bd_enable,
                                  bool gdma_enable, int node_idx);

QK_EXTERN_C_END

namespace qk {

// Issued and finished command counts of the auxiliary engines (GDE, SORT, NMS:
// engine 2..4). cmodel_call_atomic counts a command as issued just before it
// enters the queue; the engine's model counts it finished (release) after its
// outputs are written. The auxiliary poll waits for finished == issued.
uint64_t aux_issued_count(int node_idx, int eng_id);
uint64_t aux_finished_count(int node_idx, int eng_id);
void aux_mark_finished(int node_idx, int eng_id);

// Sets an auxiliary done flag atomically (release) / reads it (acquire).
void aux_done_flag_store(uint8_t *flag, uint8_t v);
uint8_t aux_done_flag_load(uint8_t *flag);

// Id of the last BD or GDMA command queued to the node since its finished
// ids were last reset (0: none). With the model switched off, completion
// waits wait only for what was actually queued.
uint32_t last_queued_id(int node_idx, int eng_id);

// Waits until the node's BD finished id has reached bd_id and its GDMA one
// gdma_id (check_all_engine_done). The waiter sleeps on a bell that rings only
// when a finished id reaches what it waits for, not on every command. While
// it waits, it runs on its own thread the queued commands of an engine whose
// thread is not running them (asleep, or off its core on a loaded machine),
// in queue order and with their dependencies, as the engine thread would.
void wait_finished(int node_idx, uint32_t bd_id, uint32_t gdma_id);

// The BD or GDMA commands that waiters ran on their own threads since the
// node started.
uint64_t lent_commands(int node_idx, int eng_id);

// The BD or GDMA commands that the other engine's thread ran since the node
// started: an engine thread with nothing of its own to run runs the other
// engine's commands that can run while nobody runs them.
uint64_t crossed_commands(int node_idx, int eng_id);

// The dependency rule of the engine threads: the id of the other engine that
// a BD or GDMA command waits for (it runs once that engine's finished id has
// reached it); 0 when it never waits (no dependency, a DMA sys command, or a
// BD sys command other than the id wait). Reads only the 16-byte header.
uint32_t cmd_dependency_id(const void *cmd, int eng_id);

// True for the BD end command (sys 31) and the GDMA end command (sys type 0).
bool is_end_command(const void *cmd, int eng_id);

// Ring internals, for the engine thread and for tests that hold an engine
// busy: take the next command (false when empty) and read the offsets. One
// thread takes from a queue at a time: its engine thread, or a test while
// that thread is parked on a dependency or stopped. Any number of threads may
// send.
bool fifo_take(int node_idx, int eng_id, uint8_t *buf);
void fifo_state(int node_idx, int eng_id, int32_t *wpt, int32_t *rpt, int32_t *cnt);

// Ends the node's firmware thread, if one runs (the thread reads the ring and
// drives the engines, so it ends before they do). The firmware hands it over
// when the library loads; until then closing a node stops no firmware thread.
using node_firmware_stop_t = void (*)(int node_idx);
void set_node_firmware_stop(node_firmware_stop_t stop);

}  // namespace qk

#endif
