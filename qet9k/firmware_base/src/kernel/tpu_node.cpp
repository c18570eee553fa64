// The calling thread's node as the firmware above the kernel interface sees it.
#include "tpu_node.h"

#include "atomic_dma.h"
#include "cmodel_cmd_id.h"
#include "cmodel_memory.h"
#include "store_cmd.h"

// Forwards node, memory, DMA-check and completion requests to the chip model, turning bool
// arguments into 1 or 0 and int answers back into bool. The node index is looked up afresh on each
// memory call and nothing is cached, so the answer follows the thread that asks.
int qk::node_index() { return get_cur_nodechip_idx(); }

uint64_t qk::global_mem_size() { return cmodel_get_global_mem_size(get_cur_nodechip_idx()); }

uint8_t *qk::global_mem_base() { return get_global_memaddr(get_cur_nodechip_idx()); }

// Takes a device address and length and yields a host pointer, with the lookup limited to global
// memory by MEM_TYPE_GLOBAL.
uint8_t *qk::global_mem_range(global_addr_t addr, uint64_t len) {
    return device_range_ptr(get_cur_nodechip_idx(), addr, len, MEM_TYPE_GLOBAL);
}

void qk::gdma_check_operand(global_addr_t addr, uint64_t len, bool is_dst) {
    cmodel_dma_check_operand(addr, len, is_dst ? 1 : 0);
}

void qk::gdma_check_matrix_operand(global_addr_t addr, uint64_t len) {
    cmodel_dma_check_matrix_operand(addr, len);
}

void qk::gdma_check_move(global_addr_t addr, uint64_t len, uint32_t type_len, bool is_dst) {
    cmodel_dma_check_move(addr, len, type_len, is_dst ? 1 : 0);
}

void qk::gdma_check_copy(global_addr_t dst, uint64_t dst_len, global_addr_t src,
                         uint64_t src_len, uint32_t type_len) {
    cmodel_dma_check_copy(dst, dst_len, src, src_len, type_len);
}

// Takes the same arguments as gdma_check_move but reports the outcome to the caller as a bool.
bool qk::gdma_move_refused(global_addr_t addr, uint64_t len, uint32_t type_len, bool is_dst) {
    return cmodel_dma_move_refused(addr, len, type_len, is_dst ? 1 : 0) != 0;
}

bool qk::commands_execute() { return get_atomic_cmodel_enable() != 0; }

void qk::poll_engines_done(cmd_id_node *ids) { poll_all_engine_done_internal(ids); }
