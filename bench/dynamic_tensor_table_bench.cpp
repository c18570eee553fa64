// Global tensor table of a dynamic run: find_info and set_info pairs per
// second, as a controller does for every tensor it registers, over 2000 live
// tensors whose ids spread over the 64 buckets. A pair walks one bucket twice
// and allocates nothing.
#include <benchmark/benchmark.h>

#include <vector>

#include "dynamic_context.h"

namespace {

constexpr int kLive = 2000;

void BM_GlobalTableFindSetInfo(benchmark::State &state) {
    global_tensor_table_t *table = global_tensor_head_create();
    int32_t shape[4] = {1, 64, 56, 56};
    for (int id = 0; id < kLive; id++) {
        dynamic_tensor_info_t info{};
        info.tensor_id = id;
        info.addr = 0x100000000ull + (uint64_t)id * 0x10000;
        info.dtype = 0;
        info.dims = 4;
        info.shape = shape;
        global_tensor_node_push_front_info(table, (uint32_t)id << 16 | 1, &info, nullptr);
    }
    // A spread visiting order: consecutive pairs land in different buckets.
    std::vector<int32_t> order(kLive);
    for (int i = 0; i < kLive; i++) order[i] = (int32_t)((i * 7919) % kLive);
    size_t pos = 0;
    for (auto _ : state) {
        dynamic_tensor_info_t info{};
        info.tensor_id = order[pos];
        global_tensor_node_find_info(table, &info);
        info.dims = 4;
        benchmark::DoNotOptimize(global_tensor_node_set_info(table, &info));
        if (++pos == order.size()) pos = 0;
    }
    state.SetItemsProcessed(state.iterations());
    state.SetLabel("global-table find and set_info pairs per second");
    global_tensor_node_destroy(table, 1);
}
BENCHMARK(BM_GlobalTableFindSetInfo);

}  // namespace
