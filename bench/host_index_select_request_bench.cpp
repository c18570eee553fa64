// The index-select request (id 29) from the host's post to the poll's
// return.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "host_request_bench.h"
#include "nodechip_index_select.h"
#include "qk_api_id.h"
#include "qk_host.h"

namespace {

// Measures gathering random rows of a matrix by a posted request. Input, output and index list lie
// back to back in global memory, and the record carries their addresses and shape. The post before
// the loop leaves first-request costs out of the timing.
constexpr uint64_t kG = 0x100000000ull;
constexpr int kRows = 1024, kCols = 4096, kK = 1024;
constexpr uint64_t kBytes = 4ull * kRows * kCols;

// "index-select output bytes per second": FP32 (1024, 4096), 1024 random
// indices on axis 0.
void BM_index_select_request(benchmark::State &state) {
    qk_host_open(0, 2 * kBytes + (1u << 20));
    qk_bench::fill(kG, (size_t)kRows * kCols, QK_DTYPE_FP32);
    std::mt19937 g(1);
    std::vector<int32_t> idx(kK);
    // The remainder keeps each index within 0 .. 1023; duplicates can occur, and the fixed seed
    // repeats the same list every run.
    for (int32_t &v : idx) v = (int32_t)(g() % kRows);
    // Input and output take 16 MiB each, as kK equals kRows; the 4096 index bytes use the spare 1
    // MiB.
    const uint64_t index = kG + 2 * kBytes;
    qk_host_s2d(0, index, idx.data(), idx.size() * 4);
    qk_api_index_select_t rec = {};
    rec.input_global_addr = kG;
    rec.index_global_addr = index;
    rec.output_global_addr = kG + kBytes;
    rec.shape[0] = kRows;
    rec.shape[1] = kCols;
    rec.dims = 2;
    rec.index_num = kK;
    rec.axis = 0;
    rec.dtype = QK_DTYPE_FP32;
    {
        qk_bench::QuietStdout quiet;
        qk_host_request(0, QK_API_ID_INDEX_SELECT, &rec, sizeof(rec));
        for (auto _ : state)
            benchmark::DoNotOptimize(qk_host_request(0, QK_API_ID_INDEX_SELECT, &rec, sizeof(rec)));
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)(4ull * kK * kCols));
    state.SetLabel("index-select output bytes per second");
    qk_host_close(0);
}
BENCHMARK(BM_index_select_request)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
