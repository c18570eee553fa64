// Image geometry kernels from the host's named-kernel post to the poll's
// return, on one core's worth of firmware: "bytes per second" of
// cv_transpose on one 4096 x 4096 f32 plane.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "cv_bench_util.h"
#include "firmware_runtime.h"
#include "qk_api_id.h"
#include "qk_device_cv_geometry.h"
#include "qk_host.h"

namespace {

constexpr uint64_t kGlobal = 0x100000000ull;
constexpr uint64_t kMemSize = 192ull << 20;

using qk_bench::zelk_payload;

void BM_cv_transpose_4096_f32(benchmark::State &state) {
    constexpr int N = 4096;
    constexpr uint64_t kBytes = (uint64_t)N * N * 4;
    qk_host_open(0, kMemSize);
    qk_bench::put_floats(kGlobal, (size_t)N * N, 1);
    cv_transpose_param_t rec = {};
    rec.src_addr = kGlobal;
    rec.dst_addr = kGlobal + kBytes;
    rec.c = 1;
    rec.h = N;
    rec.w = N;
    rec.dtype = 0;
    const std::vector<uint8_t> msg = zelk_payload("cv_transpose", rec);
    qk_host_request(0, QK_API_ZELK, msg.data(), (uint32_t)msg.size());  // warm-up
    for (auto _ : state)
        benchmark::DoNotOptimize(qk_host_request(0, QK_API_ZELK, msg.data(), (uint32_t)msg.size()));
    state.counters["bytes per second"] =
        benchmark::Counter((double)state.iterations() * (double)kBytes, benchmark::Counter::kIsRate);
    qk_host_close(0);
}
BENCHMARK(BM_cv_transpose_4096_f32)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
