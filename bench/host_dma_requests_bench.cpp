// Memory fill and copy requests from the host's post to the poll's return,
// read against memcpy and a plain fill loop on the same bytes, and
// select-and-count round trips of the kernel interface.
#include <benchmark/benchmark.h>

#include <cstring>
#include <functional>
#include <vector>

#include "cmodel_memory.h"
#include "host_request_bench.h"
#include "ratio_bench.h"
#include "common_def.h"
#include "nodechip_dma.h"
#include "qk_api_id.h"
#include "qk_host.h"
#include "tpu_gdma.h"
#include "tpu_kernel.h"

namespace {

constexpr uint64_t kGlobal = 0x100000000ull;
constexpr uint64_t kMemSize = 64ull << 20;
constexpr uint64_t kBytes = 16ull << 20;

// A 16 MiB request on a node opened once, after one untimed request (the
// first touch of fresh global memory is the machine's page faulting, not the
// copy), read against the reference on the same bytes.
void request_run(benchmark::State &state, uint32_t id, const void *rec, uint32_t size,
                 const char *label, const std::function<void()> &reference) {
    qk_host_open(0, kMemSize);
    {
        qk_bench::QuietStdout quiet;
        qk_bench::time_against(
            state, label, [&] { benchmark::DoNotOptimize(qk_host_request(0, id, rec, size)); },
            reference);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)kBytes);
    qk_host_close(0);
}

uint8_t *global_at(uint64_t offset) { return get_global_memaddr(0) + offset; }

// "bytes per second" of a 16 MiB id-136 copy, and "x memcpy".
void BM_copy_request_16MiB(benchmark::State &state) {
    const qk_api_memcpy_byte_t rec = {kGlobal, kGlobal + kBytes, kBytes};
    request_run(state, 136, &rec, sizeof(rec), "x memcpy", [] {
        memcpy(global_at(kBytes), global_at(0), kBytes);
        benchmark::ClobberMemory();
    });
}
BENCHMARK(BM_copy_request_16MiB)->UseManualTime()->Unit(benchmark::kMillisecond);

// "bytes per second" of a 16 MiB id-1 fill in mode 4 (32-bit elements), and
// "x plain loop" against a loop storing the same word.
void BM_fill_request_16MiB(benchmark::State &state) {
    const qk_api_memset_t rec = {kGlobal, 16, (uint32_t)(kBytes / 16), 4, 0x12345678u};
    request_run(state, 1, &rec, sizeof(rec), "x plain loop", [] {
        uint32_t *p = (uint32_t *)global_at(0);
        for (size_t i = 0; i < kBytes / 4; i++) p[i] = 0x12345678u;
        benchmark::ClobberMemory();
    });
}
BENCHMARK(BM_fill_request_16MiB)->UseManualTime()->Unit(benchmark::kMillisecond);

// "round trips per second" of tpu_gdma_mask_select_S2S_with_ret on the prime
// count 65537: one command and one count query per element.
void BM_mask_select_prime_round_trips(benchmark::State &state) {
    cmodel_init(0, kMemSize);
    set_cur_nodechip_idx(0);
    std::vector<int32_t> src(65537), mask(65537, 1);
    for (size_t i = 0; i < src.size(); i++) src[i] = (int32_t)i;
    host_dma_copy_s2d_cmodel(kGlobal, src.data(), src.size() * 4, 0);
    host_dma_copy_s2d_cmodel(kGlobal + (1 << 20), mask.data(), mask.size() * 4, 0);
    const dim4 shape = {1, 1, 1, 65537};
    for (auto _ : state) {
        tpu_initialize();
        benchmark::DoNotOptimize(tpu_gdma_mask_select_S2S_with_ret(
            kGlobal + (2 << 20), kGlobal, kGlobal + (1 << 20), 0, &shape, DT_INT32, DT_INT32));
    }
    state.SetItemsProcessed((int64_t)state.iterations() * 65537);
    cmodel_deinit(0);
}
BENCHMARK(BM_mask_select_prime_round_trips)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
