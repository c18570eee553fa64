// The sort requests from the host's post to the poll's return: the batched
// top-k (id 37) and the sort along one dimension (id 46).
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "base_def.h"
#include "host_request_bench.h"
#include "nodechip_sort_per_dim.h"
#include "nodechip_topk.h"
#include "qk_api_id.h"

namespace {

constexpr uint64_t G = GLOBAL_MEM_START_ADDR;

// Random FP32 values at addr.
void random_fill(uint64_t addr, size_t count) {
    std::mt19937 g(1);
    std::vector<float> v(count);
    for (float &x : v) x = (float)(int32_t)g() * 1e-6f;
    qk_host_s2d(0, addr, v.data(), v.size() * 4);
}

// "top-k rows per second": 4096 FP32 rows of 1024, k 16.
void BM_topk_request(benchmark::State &state) {
    constexpr int kRows = 4096, kLen = 1024, kK = 16;
    constexpr uint64_t kIn = G, kOut = G + 4ull * kRows * kLen, kIdx = kOut + 4ull * kRows * kK;
    qk_host_open(0, 32ull << 20);
    random_fill(kIn, (size_t)kRows * kLen);
    qk_api_topk_t rec = {};
    rec.input_data_addr = kIn;
    rec.output_data_addr = kOut;
    rec.output_index_addr = kIdx;
    rec.k = kK;
    rec.descending = 1;
    rec.batch = kRows;
    rec.length = kLen;
    rec.stride = kLen;
    rec.dtype = QK_DTYPE_FP32;
    qk_bench::run_request(state, QK_API_ID_TOPK, &rec, sizeof(rec), kRows,
                          "top-k rows per second");
}
BENCHMARK(BM_topk_request)->UseRealTime()->Unit(benchmark::kMillisecond);

// "sort elements per second": FP32 (512, 1024) along dim 0.
void BM_sort_per_dim_request(benchmark::State &state) {
    constexpr int kA = 512, kB = 1024;
    constexpr uint64_t kCount = (uint64_t)kA * kB;
    constexpr uint64_t kIn = G, kOut = G + 4 * kCount, kIdx = kOut + 4 * kCount,
                       kBuf = kIdx + 4 * kCount;
    qk_host_open(0, 48ull << 20);
    random_fill(kIn, kCount);
    qk_api_sort_per_dim_t rec = {};
    rec.input_addr = kIn;
    rec.output_addr = kOut;
    rec.output_index_addr = kIdx;
    rec.buffer_addr = kBuf;
    rec.shape[0] = kA;
    rec.shape[1] = kB;
    rec.dims = 2;
    rec.dim = 0;
    rec.dtype = QK_DTYPE_FP32;
    qk_bench::run_request(state, QK_API_ID_SORT_PER_DIM, &rec, sizeof(rec), (int64_t)kCount,
                          "sort elements per second");
}
BENCHMARK(BM_sort_per_dim_request)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
