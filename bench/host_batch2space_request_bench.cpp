// The batch-to-space request (id 67) from the host's post to the poll's
// return.
#include <benchmark/benchmark.h>

#include <vector>

#include "common_def.h"
#include "nodechip_batch2space.h"
#include "qk_api_id.h"
#include "qk_host.h"

namespace {

constexpr uint64_t kGlobal = 0x100000000ull;
constexpr int kN = 16, kC = 64, kH = 128, kW = 128;
constexpr uint64_t kBytes = 4ull * kN * kC * kH * kW;
constexpr uint64_t kMemSize = 2 * kBytes + (1u << 20);

// "batch-to-space bytes per second": FP32 (16, 64, 128, 128), block 2 x 2,
// no crops.
void BM_batch2space_request(benchmark::State &state) {
    qk_host_open(0, kMemSize);
    std::vector<float> in(kBytes / 4);
    for (size_t i = 0; i < in.size(); i++) in[i] = (float)i;
    qk_host_s2d(0, kGlobal, in.data(), kBytes);
    qk_api_batch2space_t rec = {};
    rec.input_global_addr = kGlobal;
    rec.output_global_addr = kGlobal + kBytes;
    rec.shape[0] = kN;
    rec.shape[1] = kC;
    rec.shape[2] = kH;
    rec.shape[3] = kW;
    rec.dims = 4;
    rec.block[0] = rec.block[1] = 2;
    rec.dtype = QK_DTYPE_FP32;
    qk_host_request(0, QK_API_ID_BATCH2SPACE, &rec, sizeof(rec));  // warm-up
    for (auto _ : state)
        benchmark::DoNotOptimize(qk_host_request(0, QK_API_ID_BATCH2SPACE, &rec, sizeof(rec)));
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)kBytes);
    state.SetLabel("batch-to-space bytes per second");
    qk_host_close(0);
}
BENCHMARK(BM_batch2space_request)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
