// The nearest upsample request (id 33) from the host's post to the poll's
// return.
#include <benchmark/benchmark.h>

#include "host_request_bench.h"
#include "nodechip_upsample.h"
#include "qk_api_id.h"

namespace {

// Fills an input tensor in device memory, places the output directly behind it, hands the request
// to run_request for timing and then adds a byte rate.
constexpr int kN = 1, kC = 256, kH = 128, kW = 128, kK = 2;
constexpr uint64_t kIn = 0x100000000ull;
constexpr uint64_t kInCount = (uint64_t)kN * kC * kH * kW;
constexpr uint64_t kOutCount = kInCount * kK * kK;

// "upsample output bytes per second": FP32 (1, 256, 128, 128), k = 2.
void BM_upsample_request(benchmark::State &state) {
    // 4,194,304 input floats take 16 MiB and 16,777,216 output floats 64 MiB; with the spare 1 MiB
    // that makes 81 MiB.
    qk_host_open(0, 4 * (kInCount + kOutCount) + (1u << 20));
    qk_bench::fill(kIn, kInCount, QK_DTYPE_FP32);
    qk_api_upsample_t rec = {};
    rec.input_global_addr = kIn;
    rec.output_global_addr = kIn + 4 * kInCount;
    rec.n = kN;
    rec.c = kC;
    rec.h = kH;
    rec.w = kW;
    rec.size = kK;
    rec.dtype = QK_DTYPE_FP32;
    qk_bench::run_request(state, QK_API_ID_UPSAMPLE, &rec, sizeof(rec), (int64_t)kOutCount,
                          "upsample output bytes per second");
    // Set after run_request so that iterations() covers the finished loop; each iteration counts
    // 64 MiB of output.
    state.SetBytesProcessed((int64_t)state.iterations() * 4 * (int64_t)kOutCount);
}
BENCHMARK(BM_upsample_request)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
