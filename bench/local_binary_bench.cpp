// Broadcast binary local kernels: one tile already resident in local
// memory, timed from the kernel call to tpu_poll, so that every command the
// kernel issues runs on the tensor-engine thread inside the iteration.
// Reports output elements per second.
//   fp32 add: A (1, 64, 32, 32) + B (1, 64, 1, 32) broadcast over h;
//   int8 add: A x 3 + B x 5 (two pre-scalings into 16 bits, the add in
//             16 bits, the cast into the UINT8 output).
// The plain loop of the FP32 broadcast add over the same element count is
// the reference the ratio is read against.
#include <benchmark/benchmark.h>

#include <cstring>
#include <functional>
#include <vector>

#include "local_kernel_bench.h"
#include "nodechip_binary.h"

namespace {

constexpr dim4 kOut = {1, 64, 32, 32};
constexpr double kElements = 64.0 * 32 * 32;
constexpr local_addr_t kA = 0x0, kB = 0x8000, kR = 0x10000, kWork = 0x18000;

void run(benchmark::State &state, const std::function<void()> &kernel) {
    qk_bench::run_resident(state, "elements/s", kElements, kernel);
}

void BM_bcbinary_fp32_add_h_broadcast(benchmark::State &state) {
    const dim4 a = kOut, b = {1, 64, 1, 32};
    run(state, [&] {
        nodechip_bcbinary_fp_local(kA, kB, kR, &a, &b, BINARY_ADD, 0.0f, DT_FP32, 0, 0, 0);
    });
}
BENCHMARK(BM_bcbinary_fp32_add_h_broadcast)->UseRealTime();

void BM_bcbinary_int8_add_scaled(benchmark::State &state) {
    run(state, [&] {
        nodechip_bcbinary_fix8b_local(kA, kB, kR, kWork, &kOut, &kOut, 0, 0, 3, 5, BINARY_ADD,
                                      DT_INT8, DT_INT8, DT_UINT8, 0, 0, 0, 0);
    });
}
BENCHMARK(BM_bcbinary_int8_add_scaled)->UseRealTime();

// The reference: the same broadcast add as a plain loop over host arrays.
void BM_plain_loop_fp32_add_h_broadcast(benchmark::State &state) {
    std::vector<float> a(64 * 32 * 32, 1.5f), b(64 * 32, 0.25f), r(a.size());
    for (auto _ : state) {
        for (int c = 0; c < 64; c++)
            for (int h = 0; h < 32; h++)
                for (int w = 0; w < 32; w++)
                    r[(c * 32 + h) * 32 + w] = a[(c * 32 + h) * 32 + w] + b[c * 32 + w];
        benchmark::DoNotOptimize(r.data());
        benchmark::ClobberMemory();
    }
    state.counters["elements/s"] =
        benchmark::Counter(kElements, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_plain_loop_fp32_add_h_broadcast);

}  // namespace
