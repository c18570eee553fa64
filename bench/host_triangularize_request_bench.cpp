// The triangularize request (id 73) from the host's post to the poll's
// return.
#include <benchmark/benchmark.h>

#include <stdint.h>

#include <vector>

#include "host_layout_request_bench.h"
#include "nodechip_triangularize.h"
#include "qk_api_id.h"
#include "qk_host.h"

namespace {

// Uploads one ramp tensor, posts the same request record again and again, and turns the iteration
// count into elements per second; open, upload, requests and close have to keep that order.
constexpr int kN = 16, kH = 1024, kW = 1024;
constexpr uint64_t kElements = (uint64_t)kN * kH * kW;
constexpr uint64_t kBytes = 4 * kElements;

// "triangularize elements per second": FP32 (16, 1024, 1024), upper,
// diagonal 0.
void BM_triangularize_request(benchmark::State &state) {
    qk_api_triangularize_t rec = {};
    rec.input_global_addr = qk_bench::kLayoutIn;
    rec.output_global_addr = qk_bench::layout_out(kBytes);
    rec.shape[0] = kN;
    rec.shape[1] = kH;
    rec.shape[2] = kW;
    rec.dims = 3;
    rec.is_upper = 1;
    rec.diagonal = 0;
    rec.dtype = QK_DTYPE_FP32;
    // Room for the 64 MiB input and the 64 MiB output, with 1 MiB to spare.
    qk_host_open(0, 2 * kBytes + (1u << 20));
    std::vector<float> in(kElements);
    // The largest index is 2^24 - 1, so every float here is exact and no two elements are equal.
    for (size_t i = 0; i < in.size(); i++) in[i] = (float)i;
    qk_host_s2d(0, qk_bench::kLayoutIn, in.data(), kBytes);
    // An untimed first request keeps first-run costs out of the loop.
    qk_host_request(0, QK_API_ID_TRIANGULARIZE, &rec, sizeof(rec));
    for (auto _ : state)
        benchmark::DoNotOptimize(qk_host_request(0, QK_API_ID_TRIANGULARIZE, &rec, sizeof(rec)));
    state.SetItemsProcessed((int64_t)state.iterations() * (int64_t)kElements);
    state.SetLabel("triangularize elements per second");
    qk_host_close(0);
}
BENCHMARK(BM_triangularize_request)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
