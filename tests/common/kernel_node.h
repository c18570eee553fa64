#ifndef QK_TESTS_KERNEL_NODE_H
#define QK_TESTS_KERNEL_NODE_H

// Tests that drive the kernel interface directly take the firmware thread's
// place: they open the node as the firmware would find it when it starts.

#include <stdint.h>

#include "cmodel_memory.h"
#include "smem_lookup_tables.h"
#include "tpu_kernel.h"

namespace qk_test {

// cmodel_init of the node, the node as the calling thread's, the
// special-function tables in its static memory (the firmware writes them when
// its thread starts) and fresh command ids. 0, or -1 when the node cannot be
// initialised.
inline int open_kernel_node(uint64_t global_mem_size, int node_idx = 0) {
    if (cmodel_init(node_idx, global_mem_size) != 0) return -1;
    set_cur_nodechip_idx(node_idx);
    load_lookup_tables();
    tpu_initialize();
    return 0;
}

}  // namespace qk_test

#endif
