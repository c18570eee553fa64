// The batch-to-space request (id 67) from the host's post to the poll's
// return.
#include <benchmark/benchmark.h>

#include "host_layout_request_bench.h"
#include "nodechip_batch2space.h"
#include "qk_api_id.h"

namespace {

constexpr int kN = 16, kC = 64, kH = 128, kW = 128;
constexpr uint64_t kBytes = 4ull * kN * kC * kH * kW;

// "batch-to-space bytes per second": FP32 (16, 64, 128, 128), block 2 x 2,
// no crops.
void BM_batch2space_request(benchmark::State &state) {
    qk_api_batch2space_t rec = {};
    rec.input_global_addr = qk_bench::kLayoutIn;
    rec.output_global_addr = qk_bench::layout_out(kBytes);
    rec.shape[0] = kN;
    rec.shape[1] = kC;
    rec.shape[2] = kH;
    rec.shape[3] = kW;
    rec.dims = 4;
    rec.block[0] = rec.block[1] = 2;
    rec.dtype = QK_DTYPE_FP32;
    qk_bench::time_layout_request(state, QK_API_ID_BATCH2SPACE, &rec, sizeof(rec), kBytes,
                                  "batch-to-space bytes per second");
}
BENCHMARK(BM_batch2space_request)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
