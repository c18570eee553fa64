// The float depthwise convolution request (id 16) from the host's post to
// the poll's return: a (1, 256, 56, 56) input, 3 x 3, stride 1, pads 1, with
// bias and relu, in FP32 and FP16; and the large-window path, a 31 x 31
// kernel with stride 16 over a (1, 64, 512, 512) FP32 input. Reports
// multiply-accumulates per second (GMAC/s) and, for the large-window path,
// commands per second beside it.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "base_def.h"
#include "cmodel_runtime.h"
#include "common_def.h"
#include "host_request_bench.h"
#include "nodechip_depthwise.h"
#include "qk_api_id.h"
#include "qk_host.h"

namespace {

constexpr uint64_t kGlobal = GLOBAL_MEM_START_ADDR;
constexpr uint64_t kMemSize = 256ull << 20;

struct dw_shape {
    int c, h, w, k, stride, pad;
    qk_data_type_t dt;
    int oh() const { return (h + 2 * pad - k) / stride + 1; }
    int ow() const { return (w + 2 * pad - k) / stride + 1; }
    double macs() const { return (double)c * oh() * ow() * k * k; }
};

using qk_bench::fill;

void run(benchmark::State &state, const dw_shape &s, bool count_commands) {
    qk_host_open(0, kMemSize);
    const uint64_t x = kGlobal, w = kGlobal + (96ull << 20), b = kGlobal + (112ull << 20),
                   y = kGlobal + (128ull << 20);
    fill(x, (size_t)s.c * s.h * s.w, s.dt);
    // Enough for either weight layout.
    fill(w, (size_t)(s.c + 64) * s.k * s.k * 2, s.dt);
    fill(b, (size_t)s.c, s.dt);
    qk_api_depthwise_normal_t rec;
    memset(&rec, 0, sizeof(rec));
    rec.input_global_addr = x;
    rec.weight_global_addr = w;
    rec.bias_global_addr = b;
    rec.output_global_addr = y;
    rec.n = 1;
    rec.c = s.c;
    rec.h = s.h;
    rec.w = s.w;
    rec.kh = rec.kw = s.k;
    rec.stride_h = rec.stride_w = s.stride;
    rec.dilation_h = rec.dilation_w = 1;
    rec.pad_top = rec.pad_bottom = rec.pad_left = rec.pad_right = s.pad;
    rec.has_bias = 1;
    rec.do_relu = 1;
    rec.dtype = s.dt;
    // Warm up once: first-touch page faults are the machine's.
    qk_host_request(0, QK_API_ID_DEPTHWISE_NORMAL, &rec, sizeof(rec));
    const double commands = (double)get_sync_id(0, ENGINE_BD) + get_sync_id(0, ENGINE_GDMA);
    for (auto _ : state)
        benchmark::DoNotOptimize(
            qk_host_request(0, QK_API_ID_DEPTHWISE_NORMAL, &rec, sizeof(rec)));
    state.counters["GMAC/s"] =
        benchmark::Counter(s.macs() / 1e9, benchmark::Counter::kIsIterationInvariantRate);
    if (count_commands)
        state.counters["commands/s"] =
            benchmark::Counter(commands, benchmark::Counter::kIsIterationInvariantRate);
    qk_host_close(0);
}

void BM_depthwise_request_fp32(benchmark::State &state) {
    run(state, {256, 56, 56, 3, 1, 1, QK_DTYPE_FP32}, false);
}
void BM_depthwise_request_fp16(benchmark::State &state) {
    run(state, {256, 56, 56, 3, 1, 1, QK_DTYPE_FP16}, false);
}
void BM_depthwise_request_stride16(benchmark::State &state) {
    run(state, {64, 512, 512, 31, 16, 0, QK_DTYPE_FP32}, true);
}

}  // namespace

BENCHMARK(BM_depthwise_request_fp32)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_depthwise_request_fp16)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_depthwise_request_stride16)->Unit(benchmark::kMillisecond)->UseRealTime();
