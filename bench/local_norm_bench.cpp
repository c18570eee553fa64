// Normalisation local kernels: one tile already resident in local memory,
// timed from the kernel call to tpu_poll on one tensor-engine thread.
// Reports input elements per second.
//   layer norm: (1, 64, 1, 32, 32) FP32 over axis 3 (h and w) with weight
//   and bias;
//   batchnorm v2: (1, 64, 32, 32) FP16 with ReLU, upper limit and a buffer.
// A plain loop over a host array of the same element count is the
// reference the ratios are read against.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "local_kernel_bench.h"
#include "nodechip_norm.h"

namespace {

using qk_bench::run_resident;

// FP16 values 1.0 .. 2.0 in the first half of every lane.
void fill_fp16() {
    for (int lane = 0; lane < 64; lane++) {
        uint8_t *p = get_local_memaddr_by_node(0, lane);
        for (int i = 0; i < 0x20000; i += 2) {
            const uint16_t half = (uint16_t)(0x3c00u | ((i * 7 + lane * 13) & 0x3ff));
            memcpy(p + i, &half, 2);
        }
    }
}

void BM_layer_norm_axis3_fp32(benchmark::State &state) {
    const int shape[5] = {1, 64, 1, 32, 32};
    run_resident(state, "elements/s", 64.0 * 32 * 32, [&] {
        nodechip_layer_norm_local(0x0, 0x1000, 0x2000, 0x3000, 0xffffffffu, 0xffffffffu, 1e-5f,
                                  0x4000, shape, 3, 3, 0, 0, DT_FP32);
    });
}
BENCHMARK(BM_layer_norm_axis3_fp32)->UseRealTime();

void BM_batchnorm_v2_fp16_relu_limit(benchmark::State &state) {
    run_resident(
        state, "elements/s", 64.0 * 32 * 32,
        [&] {
            nodechip_batchnorm_layer_local_v2(0x0, 0x800, 0x1000, 0x1040, 1, 64, 6.0f, 32, 32, 1,
                                              DT_FP16, 0x2000);
        },
        fill_fp16);
}
BENCHMARK(BM_batchnorm_v2_fp16_relu_limit)->UseRealTime();

// Reference: the layer normalisation of 64 rows of 1024 values, plain loops.
void BM_plain_loop_layer_norm(benchmark::State &state) {
    std::vector<float> x(64 * 1024), y(x.size()), wt(1024, 1.25f), bs(1024, 0.5f);
    for (size_t i = 0; i < x.size(); i++) x[i] = 1.0f + (float)(i % 97) / 97.0f;
    for (auto _ : state) {
        for (int c = 0; c < 64; c++) {
            const float *p = &x[c * 1024];
            float m = 0, v = 0;
            for (int i = 0; i < 1024; i++) m += p[i];
            m /= 1024;
            for (int i = 0; i < 1024; i++) v += (p[i] - m) * (p[i] - m);
            const float r = 1.0f / std::sqrt(v / 1024 + 1e-5f);
            for (int i = 0; i < 1024; i++) y[c * 1024 + i] = (p[i] - m) * r * wt[i] + bs[i];
        }
        benchmark::DoNotOptimize(y.data());
        benchmark::ClobberMemory();
    }
    state.counters["elements/s"] =
        benchmark::Counter(64.0 * 1024, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_plain_loop_layer_norm)->UseRealTime();

}  // namespace
