#ifndef TPU_NODE_H
#define TPU_NODE_H

// The calling thread's node as the firmware above the kernel interface sees
// it: its index, its global memory, the DMA engine's operand check and the
// completion wait of a given id record. The firmware reaches the model's
// memories only through these (and the tpu_* host pointers).

#include <stdint.h>

#include "common_def.h"

namespace qk {

// Index of the calling thread's node.
int node_index();

// Size of the node's global memory in bytes (0 while it has none).
uint64_t global_mem_size();

// Host pointer to the start of the node's global memory.
uint8_t *global_mem_base();

// Host pointer to [addr, addr + len) of the node's global memory, or null
// unless that range lies wholly inside it.
uint8_t *global_mem_range(global_addr_t addr, uint64_t len);

// An operand of len bytes at addr that a layer reads (or writes, is_dst)
// whole, checked before its first command as the DMA engine checks a move:
// one that starts in global memory or L2 SRAM and runs past its end is
// refused with that move's message, whatever the switch.
void gdma_check_operand(global_addr_t addr, uint64_t len, bool is_dst);

// The same for a matrix moved whole by matrix moves (their own message).
void gdma_check_matrix_operand(global_addr_t addr, uint64_t len);

// One move of len bytes of type_len-byte elements at addr, checked before
// its command as the DMA engine checks it when it runs (alignment, the
// memory it starts in, its range), refusing with that move's message.
void gdma_check_move(global_addr_t addr, uint64_t len, uint32_t type_len, bool is_dst);

// One system-to-system move (dst_len and src_len bytes of type_len-byte
// elements), both sides checked in the order the DMA engine checks them
// when it runs, refusing with that move's message.
void gdma_check_copy(global_addr_t dst, uint64_t dst_len, global_addr_t src, uint64_t src_len,
                     uint32_t type_len);

// The address a DMA command carries of addr: its low 40 bits. The checks
// above take the address as the command will carry it.
inline global_addr_t gdma_command_addr(global_addr_t addr) { return addr & ((1ull << 40) - 1); }

// Whether gdma_check_move would refuse that move, without refusing it.
bool gdma_move_refused(global_addr_t addr, uint64_t len, uint32_t type_len, bool is_dst);

// Whether commands run against the memories (false while they are only
// recorded with the model off).
bool commands_execute();

// Waits until the engines have finished every command of ids (which need not
// be the request's own record).
void poll_engines_done(cmd_id_node *ids);

}  // namespace qk

#endif
