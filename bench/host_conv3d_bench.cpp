// The 3-D convolutions inside a kernel registered by name, timed from the
// host's post to the poll's return: (1, 32, 16, 56, 56) to 32 channels,
// kernel (3, 3, 3), stride 1, pads 1. Reports multiply-accumulates per
// second (GMAC/s):
//  - FP32 with an FP32 bias and relu;
//  - INT8 with a constant zero point and pad value and an INT32 bias.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "base_def.h"
#include "common_def.h"
#include "firmware_runtime.h"
#include "host_request_bench.h"
#include "nodechip_conv3d.h"
#include "qk_api_id.h"
#include "qk_host.h"
#include "tpu_kernel.h"

namespace {

constexpr uint64_t kGlobal = GLOBAL_MEM_START_ADDR;
constexpr uint64_t kIn = kGlobal, kW = kGlobal + (16ull << 20), kBias = kGlobal + (20ull << 20);
constexpr uint64_t kOut = kGlobal + (24ull << 20);
constexpr int kShape[5] = {1, 32, 16, 56, 56};
constexpr int kOc = 32;

struct call {
    int32_t int8;
};

void conv3d_bench_kernel(const void *raw) {
    call c;
    memcpy(&c, raw, sizeof(c));
    const int kernel[3] = {3, 3, 3}, stride[3] = {1, 1, 1}, dilation[3] = {1, 1, 1};
    const int pad[6] = {1, 1, 1, 1, 1, 1};
    tpu_initialize();
    if (c.int8)
        nodechip_conv3d_quant_asym_parallel(kIn, kW, kBias, 0, 0, kOut, kShape, 1, kOc, kernel,
                                            stride, dilation, pad, true, 1, 1, 1, 2, DT_INT8,
                                            DT_INT8, DT_INT32, DT_INT8);
    else
        nodechip_conv3d_float_parallel(kIn, kW, kBias, kOut, kShape, 1, kOc, kernel, stride,
                                       dilation, pad, true, true, DT_FP32, DT_FP32, 0.0f);
    tpu_poll();
}

// Varied small values of the layer's element size.
void fill_bytes(uint64_t addr, size_t count, bool int8) {
    if (!int8) {
        qk_bench::fill(addr, count, QK_DTYPE_FP32);
        return;
    }
    std::vector<uint8_t> b(count);
    for (size_t i = 0; i < count; i++) b[i] = (uint8_t)((int)(i * 7 % 13) - 6);
    qk_host_s2d(0, addr, b.data(), b.size());
}

// state.range(0): 1 for INT8, 0 for FP32.
void BM_conv3d(benchmark::State &state) {
    const bool int8 = state.range(0) != 0;
    qk_host_open(0, 64ull << 20);
    const size_t in = (size_t)kShape[0] * kShape[1] * kShape[2] * kShape[3] * kShape[4];
    fill_bytes(kIn, in, int8);
    fill_bytes(kW, (size_t)kOc * 96 * 27, int8);  // rows of up to 128 channels x 27 taps
    fill_bytes(kBias, kOc, int8);
    tpu_register_kernel_func("bench_conv3d", conv3d_bench_kernel);
    const call c = {int8 ? 1 : 0};
    std::vector<uint8_t> p(QK_API_ZELK_ARGS_OFFSET + sizeof(c), 0);
    memcpy(p.data(), "bench_conv3d", 13);
    memcpy(p.data() + QK_API_ZELK_ARGS_OFFSET, &c, sizeof(c));
    {
        qk_bench::QuietStdout quiet;
        // Warm up once: first-touch page faults are the machine's.
        qk_host_request(0, QK_API_ZELK, p.data(), (uint32_t)p.size());
        for (auto _ : state)
            benchmark::DoNotOptimize(
                qk_host_request(0, QK_API_ZELK, p.data(), (uint32_t)p.size()));
    }
    const double macs = (double)kOc * 16 * 56 * 56 * kShape[1] * 27;
    state.counters["GMAC/s"] =
        benchmark::Counter(macs / 1e9, benchmark::Counter::kIsIterationInvariantRate);
    state.SetLabel(int8 ? "INT8, constant zero point and pad, INT32 bias" : "FP32, bias, relu");
    qk_host_close(0);
}

}  // namespace

BENCHMARK(BM_conv3d)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
