#ifndef CMODEL_DISPATCH_H
#define CMODEL_DISPATCH_H

// Command execution: widening, dispatch to the instruction models, the tensor
// engine's lane-mask registers and the per-command data-dump switch.

#include <stdint.h>

#include "atomic_tensor_arithmetic.h"
#include "qk_export.h"

QK_EXTERN_C_BEGIN

QK_EXPORT void execute_command(int node_idx, const void *cmd, int eng_id);
// The command's own id: BD bits 1..20, GDMA bits 9..28, 0 for engines 2..4.
QK_EXPORT uint32_t get_cur_atomic_id(const void *cmd, int eng_id);

// Lane-mask registers of the calling thread's node.
QK_EXPORT uint64_t get_lane_mask(const void *cmd);
QK_EXPORT void set_lane_mask(uint64_t mask);
QK_EXPORT void set_lterm_valid(bool valid);
QK_EXPORT void set_sterm_valid(bool valid);
QK_EXPORT bool get_lterm_valid(void);
QK_EXPORT bool get_sterm_valid(void);
QK_EXPORT void reset_sys_reg(void);

QK_EXTERN_C_END

namespace qk {

// True while the BD command chosen by DUMP_BDCID_DATA executes on the calling
// thread's node; every gather then also writes its data to a file.
bool bdc_data_dump_enabled();
// Next dump file index of the calling thread's node (0, 1, 2, ...).
int next_bdc_dump_index();

// Resets the node's system registers and reads DUMP_BDCID_DATA once, when
// the node's engines start.
void dispatch_node_start(int node_idx);

// Tensor-engine commands that the engine thread holds to compute them
// lane after lane (tensor_arithmetic_run_lanes). A run brings each lane's
// lines in once: the longer the run, the fewer lines a command costs (a
// full queue holds some 250 long commands).
struct held_commands {
    static constexpr uint64_t kCapacity = model::kMaxHeldCommands;
    uint64_t count = 0;
    model::lane_command cmds[kCapacity];
    model::lane_block walks[kCapacity];  // the block walks of cmds
};

// Holds the BD command cmd (long_cmd its long form, from cmd_mapping) when
// it is one of those (the lane mask registers then reset as after any
// command); false, nothing done, otherwise. The caller runs the held
// commands before any other command and before it waits for anything.
bool hold_command(int node_idx, const void *cmd, const uint32_t *long_cmd, held_commands &held);
// execute_command on a command already in its long form.
void execute_long_command(int node_idx, const void *cmd, const uint32_t *long_cmd, int eng_id);
// Computes the held commands; none are held after.
void run_held(int node_idx, held_commands &held);

}  // namespace qk

#endif
