// Data-movement local kernels: one tile already resident in local memory,
// timed from the kernel call to tpu_poll, so that every copy the kernel
// issues runs on the tensor-engine thread inside the iteration. Reports
// bytes moved per second:
//   concat: two (4, 40, 32, 32) FP32 tiles along c, the second by
//           cross-lane copies per batch (input bytes);
//   upsample: size 2 on a (1, 64, 32, 32) FP32 tile (output bytes).
// memcpy of the concatenation's bytes is the reference the ratio is read
// against.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "local_kernel_bench.h"
#include "nodechip_move_local.h"

namespace {

constexpr dim4 kConcatIn = {4, 40, 32, 32};
constexpr double kConcatBytes = 2.0 * 4 * 40 * 32 * 32 * 4;
constexpr dim4 kUpIn = {1, 64, 32, 32};
constexpr double kUpBytes = 64.0 * 64 * 64 * 4;

void BM_concat_c_fp32_cross_lane(benchmark::State &state) {
    const local_addr_t in[2] = {0x0, 0x4000};
    const int *shapes[2] = {&kConcatIn.n, &kConcatIn.n};
    const int skip[2] = {0, 0};
    qk_bench::run_resident(state, "bytes/s", kConcatBytes, [&] {
        nodechip_concat_local_v2(in, 0x8000, shapes, 2, skip, 1, DT_FP32);
    });
}
BENCHMARK(BM_concat_c_fp32_cross_lane)->UseRealTime();

void BM_upsample_size2_fp32(benchmark::State &state) {
    qk_bench::run_resident(state, "bytes/s", kUpBytes,
                           [&] { nodechip_upsample_local(0x0, 0x10000, &kUpIn, 2, 0, DT_FP32); });
}
BENCHMARK(BM_upsample_size2_fp32)->UseRealTime();

// The reference: memcpy of the concatenation's bytes between host arrays.
void BM_memcpy_concat_bytes(benchmark::State &state) {
    std::vector<uint8_t> src((size_t)kConcatBytes, 1), dst(src.size());
    for (auto _ : state) {
        memcpy(dst.data(), src.data(), src.size());
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.counters["bytes/s"] =
        benchmark::Counter(kConcatBytes, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_memcpy_concat_bytes);

}  // namespace
