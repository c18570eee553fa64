// Host copies into and out of global memory, bytes per second.
#include <benchmark/benchmark.h>

#include <vector>

#include "base_def.h"
#include "cmodel_memory.h"

// Copies a buffer into global memory and back out from the same address in each iteration. Both
// directions count, so a 4096-byte run processes 8192 bytes per iteration; the largest length, 16
// MiB, fits the 64 MiB opened.
static void BM_host_copy_round_trip(benchmark::State &state) {
    const uint64_t len = (uint64_t)state.range(0);
    cmodel_init(0, 64ull << 20);
    std::vector<uint8_t> buf(len, 0x5a), back(len);
    for (auto _ : state) {
        host_dma_copy_s2d_cmodel(GLOBAL_MEM_START_ADDR, buf.data(), len, 0);
        host_dma_copy_d2s_cmodel(back.data(), GLOBAL_MEM_START_ADDR, len, 0);
        benchmark::DoNotOptimize(back.data());
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)len * 2);
    cmodel_deinit(0);
}
BENCHMARK(BM_host_copy_round_trip)->Arg(4096)->Arg(1 << 20)->Arg(16 << 20);
