// The reverse request (id 83) from the host's post to the poll's return.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "common_def.h"
#include "nodechip_reverse.h"
#include "qk_api_id.h"
#include "qk_host.h"

namespace {

constexpr uint64_t kGlobal = 0x100000000ull;
constexpr uint64_t kMemSize = 64ull << 20;
constexpr int kOuter = 4096, kR = 1000;
constexpr uint64_t kElems = (uint64_t)kOuter * kR;
constexpr uint64_t kBytes = 4 * kElems;

// "reverse elements per second": FP32 (4096, 1000) on axis 1, 64 tiles of
// 64 rows through the pipeline.
void BM_reverse_request_4096x1000(benchmark::State &state) {
    qk_host_open(0, kMemSize);
    std::vector<float> in(kElems);
    for (size_t i = 0; i < in.size(); i++) in[i] = (float)(i % 1000);
    qk_host_s2d(0, kGlobal, in.data(), kBytes);
    qk_api_reverse_t rec = {};
    rec.input_global_addr = kGlobal;
    rec.output_global_addr = kGlobal + kBytes;
    rec.shape[0] = kOuter;
    rec.shape[1] = kR;
    rec.dims = 2;
    rec.dtype = QK_DTYPE_FP32;
    rec.axis = 1;
    qk_host_request(0, QK_API_ID_REVERSE, &rec, sizeof(rec));  // warm-up
    for (auto _ : state)
        benchmark::DoNotOptimize(qk_host_request(0, QK_API_ID_REVERSE, &rec, sizeof(rec)));
    state.SetItemsProcessed((int64_t)state.iterations() * (int64_t)kElems);
    state.SetLabel("reverse elements per second");
    qk_host_close(0);
}
BENCHMARK(BM_reverse_request_4096x1000)->UseRealTime()->Unit(benchmark::kMillisecond);

// The reference: the same reverse as a plain loop in host memory.
void BM_reverse_plain_loop_4096x1000(benchmark::State &state) {
    std::vector<float> in(kElems), out(kElems);
    for (size_t i = 0; i < in.size(); i++) in[i] = (float)(i % 1000);
    for (auto _ : state) {
        for (int o = 0; o < kOuter; o++)
            for (int r = 0; r < kR; r++)
                out[(size_t)o * kR + r] = in[(size_t)o * kR + (kR - 1 - r)];
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed((int64_t)state.iterations() * (int64_t)kElems);
    state.SetLabel("reverse elements per second");
}
BENCHMARK(BM_reverse_plain_loop_4096x1000)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
