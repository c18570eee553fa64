#ifndef CMODEL_MEMORY_H
#define CMODEL_MEMORY_H

// The four simulated memories of a chip node and the node bookkeeping.
// Every part of the model reaches device memory through these accessors.

#include <stddef.h>
#include <stdint.h>

#include "base_def.h"
#include "common_def.h"
#include "qk_export.h"

#define MAX_NODECHIP_NUM 1
#define CONTINUOUS_MEM_NUM 4
#define ARRANGE_REG_SIZE 4096

// Local memory seen as lanes.
typedef struct local_mem {
    uint8_t *raw_ptr;
    uint8_t **mem_arr;
    int32_t count;
    int32_t size_per_mem;
    int32_t bank_num;
    bool own_buffer;
} local_mem;

// One simulated memory.
typedef struct CONTINUOUS_MEM {
    uint8_t *raw_ptr;
    uint64_t start_addr;
    uint64_t size;
    MEM_TYPE type;
    local_mem *local_view;
} CONTINUOUS_MEM;

QK_EXTERN_C_BEGIN

// Four records per node: global, static, L2, local.
QK_EXPORT extern CONTINUOUS_MEM continuous_mem[MAX_NODECHIP_NUM][CONTINUOUS_MEM_NUM];

// Node life.
QK_EXPORT int cmodel_init(int node_idx, uint64_t global_mem_size);
QK_EXPORT int cmodel_init_without_smem_fill(int node_idx, uint64_t global_mem_size);
QK_EXPORT void cmodel_deinit(int node_idx);
QK_EXPORT int get_nodechip_status(int node_idx);
QK_EXPORT int get_cur_nodechip_idx(void);
QK_EXPORT void set_cur_nodechip_idx(int node_idx);
QK_EXPORT uint32_t get_chip_id(void);

// Accessors of an initialised node.
QK_EXPORT uint8_t *get_global_memaddr(int node_idx);
QK_EXPORT uint8_t *get_static_memaddr_by_node(int node_idx);
QK_EXPORT uint8_t *get_l2_sram(int node_idx);
QK_EXPORT uint32_t *get_share_memaddr(int node_idx);
QK_EXPORT uint8_t *get_arrange_reg(int node_idx);
QK_EXPORT local_mem *get_local_mem(int node_idx);
QK_EXPORT uint8_t *get_local_memaddr_by_node(int node_idx, int lane);
QK_EXPORT uint64_t cmodel_get_global_mem_size(int node_idx);

QK_EXPORT local_mem *get_cur_local_mem(void);
QK_EXPORT uint8_t *get_local_memaddr(local_mem *mem, int lane);
QK_EXPORT CONTINUOUS_MEM *get_continuous_mem(int node_idx, uint64_t addr);
QK_EXPORT uint8_t *get_continuous_mem_ptr(int node_idx, uint64_t addr);
QK_EXPORT CONTINUOUS_MEM *get_continuous_mem_by_type(int node_idx, MEM_TYPE type);
QK_EXPORT CONTINUOUS_MEM *get_continuous_mem_by_ptr(int node_idx, const void *ptr);
QK_EXPORT local_mem *get_local_mem_from_continuous(CONTINUOUS_MEM *mem);

// Building blocks.
QK_EXPORT uint8_t *alloc_continuous_mem(CONTINUOUS_MEM *mem, uint64_t start_addr, uint64_t size,
                                        MEM_TYPE type);
QK_EXPORT void free_continuous_mem(CONTINUOUS_MEM *mem);
QK_EXPORT uint8_t **make_local_mem_from_continuous(local_mem *mem, int count, int size_per_mem,
                                                   int bank_num, CONTINUOUS_MEM *con_mem);
QK_EXPORT uint8_t **alloc_local_mem(local_mem *mem, int count, int size_per_mem, int bank_num);
QK_EXPORT void free_local_mem(local_mem *mem);
QK_EXPORT void fill_local_mem(int node_idx);
QK_EXPORT void clear_local_mem(int node_idx);

// Host copies into and out of global memory. An extent that is not wholly
// inside the node's global memory is refused before anything is copied.
QK_EXPORT void host_dma_copy_s2d_cmodel(uint64_t dst_addr, const void *src, uint64_t len,
                                        int node_idx);
QK_EXPORT void host_dma_copy_d2s_cmodel(void *dst, uint64_t src_addr, uint64_t len, int node_idx);
QK_EXPORT void host_dma_copy_cmodel(void *dst, const void *src, uint64_t len);

// Engine context of a node (engine threads and their queues).
QK_EXPORT void cmodel_multi_thread_cxt_init(int node_idx);
QK_EXPORT void cmodel_multi_thread_cxt_deinit(int node_idx);

QK_EXTERN_C_END

namespace qk {

// The calling thread's node index without the initialised check.
int cur_node_idx_unchecked();

// Host pointer of [addr, addr + len) when the whole extent lies inside one of
// the node's memories (of the given type, or any type when type < 0); null
// otherwise. This is the check every device address from outside input goes
// through before it becomes a host pointer.
uint8_t *device_range_ptr(int node_idx, uint64_t addr, uint64_t len, int type = -1);

}  // namespace qk

#endif
