// The float transposed convolution inside a kernel registered by name, timed
// from the host's post to the poll's return. Reports multiply-accumulates per
// second (GMAC/s), counting those of the stride-1 convolution over the
// zero-inserted input (output positions x input channels x kernel taps):
//  - FP32 (1, 64, 32, 32) to 64 channels, kernel 4, stride 2, pads 1 (a
//    64 x 64 output);
//  - FP32 3-D (1, 32, 8, 16, 16) to 32 channels, kernel 3, stride 2, pads 1
//    and output padding 1 in every dimension, with the DMA commands per
//    second beside it.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "base_def.h"
#include "cmodel_runtime.h"
#include "common_def.h"
#include "firmware_runtime.h"
#include "host_request_bench.h"
#include "nodechip_deconv3d_float_parallel.h"
#include "qk_api_id.h"
#include "qk_host.h"
#include "tpu_kernel.h"

namespace {

constexpr uint64_t kGlobal = GLOBAL_MEM_START_ADDR;
constexpr uint64_t kIn = kGlobal, kW = kGlobal + (16ull << 20), kBias = kGlobal + (20ull << 20);
constexpr uint64_t kOut = kGlobal + (24ull << 20);

struct call {
    int32_t shape[5], oc, k[3], s[3], p[6], op[3];
};

void deconv_bench_kernel(const void *raw) {
    call c;
    memcpy(&c, raw, sizeof(c));
    const int dilation[3] = {1, 1, 1};
    tpu_initialize();
    nodechip_deconv3d_float_parallel(kIn, kW, kBias, kOut, c.shape, 1, c.oc, c.k, c.s, dilation,
                                     c.p, c.op, true, false, DT_FP32, DT_FP32, 0.0f);
    tpu_poll();
}

void run_deconv_bench(benchmark::State &state, const call &c, bool dma_rate) {
    qk_host_open(0, 64ull << 20);
    const size_t in = (size_t)c.shape[0] * c.shape[1] * c.shape[2] * c.shape[3] * c.shape[4];
    qk_bench::fill(kIn, in, QK_DTYPE_FP32);
    qk_bench::fill(kW, (size_t)c.oc * c.shape[1] * c.k[0] * c.k[1] * c.k[2], QK_DTYPE_FP32);
    qk_bench::fill(kBias, c.oc, QK_DTYPE_FP32);
    tpu_register_kernel_func("bench_deconv", deconv_bench_kernel);
    std::vector<uint8_t> p(QK_API_ZELK_ARGS_OFFSET + sizeof(c), 0);
    memcpy(p.data(), "bench_deconv", 13);
    memcpy(p.data() + QK_API_ZELK_ARGS_OFFSET, &c, sizeof(c));
    double dma = 0;
    {
        qk_bench::QuietStdout quiet;
        // Warm up once: first-touch page faults are the machine's.
        qk_host_request(0, QK_API_ZELK, p.data(), (uint32_t)p.size());
        dma = (double)get_sync_id(0, ENGINE_GDMA);
        for (auto _ : state)
            benchmark::DoNotOptimize(
                qk_host_request(0, QK_API_ZELK, p.data(), (uint32_t)p.size()));
    }
    double out = c.oc;
    for (int i = 0; i < 3; i++)
        out *= (double)(c.shape[2 + i] - 1) * c.s[i] + c.k[i] - c.p[2 * i] - c.p[2 * i + 1] +
               c.op[i];
    const double macs = out * c.shape[1] * c.k[0] * c.k[1] * c.k[2];
    state.counters["GMAC/s"] =
        benchmark::Counter(macs / 1e9, benchmark::Counter::kIsIterationInvariantRate);
    if (dma_rate)
        state.counters["DMA commands/s"] =
            benchmark::Counter(dma, benchmark::Counter::kIsIterationInvariantRate);
    qk_host_close(0);
}

void BM_deconv_float_2d(benchmark::State &state) {
    const call c = {{1, 64, 1, 32, 32}, 64, {1, 4, 4}, {1, 2, 2}, {0, 0, 1, 1, 1, 1}, {0, 0, 0}};
    run_deconv_bench(state, c, false);
}

void BM_deconv_float_3d(benchmark::State &state) {
    const call c = {{1, 32, 8, 16, 16}, 32, {3, 3, 3}, {2, 2, 2}, {1, 1, 1, 1, 1, 1}, {1, 1, 1}};
    run_deconv_bench(state, c, true);
}

}  // namespace

BENCHMARK(BM_deconv_float_2d)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_deconv_float_3d)->Unit(benchmark::kMillisecond)->UseRealTime();
