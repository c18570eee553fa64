#ifndef QK_BENCH_LOCAL_KERNEL_BENCH_H
#define QK_BENCH_LOCAL_KERNEL_BENCH_H

// The frame of the local-kernel benchmarks: node 0 opened as the firmware
// finds it (the special-function tables in static memory), one tile already
// resident in local memory, the kernel timed from its call to tpu_poll, so
// that every command it issues runs on the tensor-engine thread inside the
// iteration.

#include <benchmark/benchmark.h>

#include <stdint.h>
#include <string.h>

#include <functional>

#include "cmodel_memory.h"
#include "smem_lookup_tables.h"
#include "tpu_kernel.h"

namespace qk_bench {

// Normal FP32 numbers of moderate size in the first half of every lane
// (varied bytes for 8-bit kernels).
inline void fill_lanes() {
    for (int lane = 0; lane < 64; lane++) {
        uint8_t *p = get_local_memaddr_by_node(0, lane);
        for (int i = 0; i < 0x20000; i += 4) {
            const uint32_t word = 0x3f800000u | (uint32_t)((i * 7 + lane * 13) & 0x7fff) << 8;
            memcpy(p + i, &word, 4);
        }
    }
}

// Runs the kernel on a fresh node whose lanes fill() wrote (one warm-up call
// first) and reports per_iteration units of the named counter per second.
inline void run_resident(benchmark::State &state, const char *counter, double per_iteration,
                         const std::function<void()> &kernel,
                         const std::function<void()> &fill = fill_lanes) {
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
    state.counters[counter] =
        benchmark::Counter(per_iteration, benchmark::Counter::kIsIterationInvariantRate);
    cmodel_deinit(0);
}

}  // namespace qk_bench

#endif
