#ifndef QK_BENCH_LOCAL_KERNEL_BENCH_H
#define QK_BENCH_LOCAL_KERNEL_BENCH_H

// The frame of the local-kernel benchmarks: a node whose lanes hold normal
// FP32 numbers between 1 and 2 (varied bytes for 8-bit operands), the
// special-function tables loaded, and the kernel timed from its call to
// tpu_poll after one untimed first-touch run. Reports elements per second.

#include <benchmark/benchmark.h>

#include <cstring>
#include <functional>

#include "cmodel_memory.h"
#include "smem_lookup_tables.h"
#include "tpu_kernel.h"

namespace qk_local_bench {

inline void fill_lanes() {
    for (int lane = 0; lane < 64; lane++) {
        uint8_t *p = get_local_memaddr_by_node(0, lane);
        for (int i = 0; i < 0x20000; i += 4) {
            const uint32_t word = 0x3f800000u | (uint32_t)((i * 7 + lane * 13) & 0x7fff) << 8;
            memcpy(p + i, &word, 4);
        }
    }
}

inline void run(benchmark::State &state, double elements, const std::function<void()> &kernel) {
    cmodel_init(0, 1 << 20);
    set_cur_nodechip_idx(0);
    load_lookup_tables();
    tpu_initialize();
    fill_lanes();
    kernel();  // first touch
    tpu_poll();
    for (auto _ : state) {
        kernel();
        tpu_poll();
    }
    state.counters["elements/s"] =
        benchmark::Counter(elements, benchmark::Counter::kIsIterationInvariantRate);
    cmodel_deinit(0);
}

}  // namespace qk_local_bench

#endif
