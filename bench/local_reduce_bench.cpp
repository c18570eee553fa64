// Reduction and softmax local kernels: one tile already resident in local
// memory, timed from the kernel call to tpu_poll on one tensor-engine
// thread. Reports input elements per second.
//   reduce_hw sum: (1, 64, 64, 64) FP32 over h and w (two poolings);
//   softmax along w: (1, 64, 16, 256) FP32 (maximum, x - max, the
//   exponential by table and series, sum, reciprocal, product).
// Plain loops over host arrays of the same element counts are the
// references the ratios are read against.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "local_kernel_bench.h"
#include "nodechip_reduce.h"
#include "nodechip_softmax.h"

namespace {

constexpr local_addr_t kIn = 0x0, kOut = 0x4000, kWork = 0x8000, kWork2 = 0x14000;

using qk_bench::run_resident;

void BM_reduce_hw_sum_fp32(benchmark::State &state) {
    const dim4 s = {1, 64, 64, 64};
    run_resident(state, "elements/s", 64.0 * 64 * 64, [&] {
        nodechip_reduce_hw_local(kIn, kWork, kWork2, kOut, &s, REDUCE_SUM, 0xffffffffu, DT_FP32);
    });
}
BENCHMARK(BM_reduce_hw_sum_fp32)->UseRealTime();

void BM_softmax_w_fp32(benchmark::State &state) {
    run_resident(state, "elements/s", 64.0 * 16 * 256, [&] {
        nodechip_softmax_local(kIn, kOut, kWork, 1, 64, 16, 1.0f, 256, 0, 3, 3, DT_FP32);
    });
}
BENCHMARK(BM_softmax_w_fp32)->UseRealTime();

// References: the same sums and softmax rows as plain loops.
void BM_plain_loop_sum(benchmark::State &state) {
    std::vector<float> x(64 * 64 * 64, 1.5f), r(64);
    for (auto _ : state) {
        for (int c = 0; c < 64; c++) {
            float acc = 0;
            for (int i = 0; i < 4096; i++) acc += x[c * 4096 + i];
            r[c] = acc;
        }
        benchmark::DoNotOptimize(r.data());
        benchmark::ClobberMemory();
    }
    state.counters["elements/s"] =
        benchmark::Counter(64.0 * 4096, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_plain_loop_sum)->UseRealTime();

void BM_plain_loop_softmax(benchmark::State &state) {
    std::vector<float> x(64 * 16 * 256, 1.5f), r(x.size());
    for (auto _ : state) {
        for (size_t row = 0; row < 64 * 16; row++) {
            const float *p = &x[row * 256];
            float *q = &r[row * 256];
            float mx = p[0], sum = 0;
            for (int i = 1; i < 256; i++) mx = std::max(mx, p[i]);
            for (int i = 0; i < 256; i++) sum += q[i] = std::exp(p[i] - mx);
            for (int i = 0; i < 256; i++) q[i] /= sum;
        }
        benchmark::DoNotOptimize(r.data());
        benchmark::ClobberMemory();
    }
    state.counters["elements/s"] =
        benchmark::Counter(64.0 * 16 * 256, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_plain_loop_softmax)->UseRealTime();

}  // namespace
