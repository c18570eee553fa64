// "gather and scatter": an aligned FP32 (1, 128, 32, 32) local-memory view
// gathered into a host array and scattered back under an all-lanes mask.
// Reports bytes per second each way.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "base_def.h"
#include "cmodel_memory.h"
#include "cmodel_tensor_view.h"

namespace {

// Times each copy direction in its own benchmark, which starts the model, describes the view and
// allocates the host array before the timed loop and shuts the model down after it, so only the
// copy is measured.
constexpr uint32_t kN = 1, kC = 128, kH = 32, kW = 32;
// The cast comes first so the whole product is 64-bit: 131072 elements x 4 bytes = 524288 bytes
// per pass.
constexpr int64_t kBytes = (int64_t)kN * kC * kH * kW * 4;

void BM_GatherFp32Aligned(benchmark::State &state) {
    cmodel_init(0, 1 << 20);
    tensor_info info;
    tensor_info_generate(kN, kC, kH, kW, 0, 0, nullptr, FP32, &info);
    std::vector<float> host(kN * kC * kH * kW);
    local_mem *lm = get_local_mem(0);
    for (auto _ : state) {
        gather_data_from_lmem(lm, &info, host.data(), false);
        // Makes the gathered array count as used, so the compiler cannot drop the copy's writes.
        benchmark::DoNotOptimize(host.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * kBytes);
    cmodel_deinit(0);
}
BENCHMARK(BM_GatherFp32Aligned);

void BM_ScatterFp32Aligned(benchmark::State &state) {
    cmodel_init(0, 1 << 20);
    tensor_info info;
    tensor_info_generate(kN, kC, kH, kW, 0, 0, nullptr, FP32, &info);
    // Filled before timing, so the scatter reads ordinary 1.0f values.
    std::vector<float> host(kN * kC * kH * kW, 1.0f);
    local_mem *lm = get_local_mem(0);
    for (auto _ : state) {
        scatter_data_to_lmem(lm, &info, host.data(), ~0ull, true, false);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * kBytes);
    cmodel_deinit(0);
}
BENCHMARK(BM_ScatterFp32Aligned);

}  // namespace
