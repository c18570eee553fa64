// Scatter-gather and auxiliary engines:
//  - "auxiliary round trip": one small GDE command issued and tpu_hau_poll
//    returned, wall time in microseconds (the median of the repetitions);
//  - "batch-broadcast gather elements/s": code 5, FP32, a (1, 64, 1, 4096)
//    output from a 4096-wide table, from the operation call to the finished
//    id, per second of wall time;
//  - "sort with indices": 65536 FP32 keys without NaN, top-k 1000, issued and
//    polled, wall time in milliseconds.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "base_def.h"
#include "cmodel_memory.h"
#include "cmodel_runtime.h"
#include "tpu_bdc_sg.h"
#include "tpu_hau.h"
#include "tpu_kernel.h"

namespace {

constexpr uint64_t G = 0x100000000ull;

void open_node() {
    cmodel_init(0, 64ull << 20);
    set_cur_nodechip_idx(0);
    tpu_initialize();
}

void BM_auxiliary_round_trip(benchmark::State &state) {
    open_node();
    std::vector<uint32_t> index = {3, 1, 0, 2};
    host_dma_copy_s2d_cmodel(G + 0x1000, index.data(), 16, 0);
    for (auto _ : state) {
        tpu_hau_line_gather(G + 0x2000, G, G + 0x1000, 0, 4, 16, 4, 0, 3, DT_FP32, 0);
        tpu_hau_poll();
    }
    cmodel_deinit(0);
}
BENCHMARK(BM_auxiliary_round_trip)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->Repetitions(9)
    ->ReportAggregatesOnly(true);

void BM_batch_broadcast_gather(benchmark::State &state) {
    open_node();
    constexpr int C = 64, W = 4096;
    // Output in bank 0, the UINT16 index in bank 2, the table (one channel,
    // shared by every output channel) in banks 4 to 7: the plain code 5.
    const local_addr_t out = 0x0, index = 0x8000, table = 0x10000;
    std::mt19937 rng(1);
    for (int lane = 0; lane < 64; lane++) {
        uint8_t *p = get_local_memaddr_by_node(0, lane);
        for (int w = 0; w < W; w++) {
            const uint16_t i = (uint16_t)(rng() % W);
            const float v = (float)w * 0.5f;
            memcpy(p + index + 2 * w, &i, 2);
            memcpy(p + table + 4 * w, &v, 4);
        }
    }
    const dim4 shape{1, C, 1, W};
    for (auto _ : state) {
        tpu_bdc_batch_bcast_w_gather(out, table, index, &shape, W, DT_FP32, DT_UINT16, true);
        tpu_poll();
    }
    state.counters["elements_per_second"] =
        benchmark::Counter((double)C * W, benchmark::Counter::kIsIterationInvariantRate);
    cmodel_deinit(0);
}
BENCHMARK(BM_batch_broadcast_gather)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_sort_with_indices(benchmark::State &state) {
    open_node();
    constexpr int len = 65536, k = 1000;
    std::vector<float> keys(len);
    std::mt19937 rng(2);
    for (float &x : keys) x = (float)(rng() % 20000) * 0.01f - 100.0f;  // many equal keys
    host_dma_copy_s2d_cmodel(G, keys.data(), keys.size() * 4, 0);
    for (auto _ : state) {
        tpu_hau_sort_natural_index(G + 0x100000, G + 0x200000, G, len, k, 1, DT_FP32);
        tpu_hau_poll();
    }
    cmodel_deinit(0);
}
BENCHMARK(BM_sort_with_indices)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
