#ifndef QK_BENCH_RESIDENT_TILE_BENCH_H
#define QK_BENCH_RESIDENT_TILE_BENCH_H

// The loop of the local-kernel benchmarks: node 0 opened as the firmware
// finds it (the special-function tables in static memory), the tile written
// into local memory by fill, then the kernel timed from its call to
// tpu_poll, so that every command it issues runs on the tensor-engine thread
// inside the iteration. Reports elements per second.

#include <benchmark/benchmark.h>

#include <functional>

#include "cmodel_memory.h"
#include "smem_lookup_tables.h"
#include "tpu_kernel.h"

namespace qk_bench {

inline void run_resident_tile(benchmark::State &state, double elements,
                              const std::function<void()> &fill,
                              const std::function<void()> &kernel) {
    cmodel_init(0, 1 << 20);
    set_cur_nodechip_idx(0);
    load_lookup_tables();
    tpu_initialize();
    fill();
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

}  // namespace qk_bench

#endif
