// The float convolution request (id 18) from the host's post to the poll's
// return: a (1, 64, 56, 56) input to 64 channels, 3 x 3, stride 1, pads 1,
// with bias and relu, in FP32 and with FP16 input and FP32 output; and the
// large-stride path, a 16 x 16 kernel with stride 16 over a (1, 64, 256, 256)
// FP32 input to 64 channels. Reports multiply-accumulates per second
// (GMAC/s) and, for the large-stride path, commands per second beside it.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "base_def.h"
#include "cmodel_runtime.h"
#include "common_def.h"
#include "host_request_bench.h"
#include "nodechip_conv_float_parallel.h"
#include "qk_api_id.h"
#include "qk_host.h"

namespace {

constexpr uint64_t kGlobal = GLOBAL_MEM_START_ADDR;
constexpr uint64_t kMemSize = 128ull << 20;

struct conv_shape {
    int c, h, w, oc, k, stride, pad;
    qk_data_type_t idt, odt;
    int oh() const { return (h + 2 * pad - k) / stride + 1; }
    int ow() const { return (w + 2 * pad - k) / stride + 1; }
    double macs() const { return (double)oc * oh() * ow() * c * k * k; }
};

using qk_bench::fill;

void run(benchmark::State &state, const conv_shape &s, bool count_commands) {
    qk_host_open(0, kMemSize);
    const uint64_t x = kGlobal, w = kGlobal + (32ull << 20), b = kGlobal + (64ull << 20),
                   y = kGlobal + (80ull << 20);
    fill(x, (size_t)s.c * s.h * s.w, s.idt);
    // Enough for either weight layout.
    fill(w, (size_t)64 * s.oc * s.c * s.k * s.k / 64 + 64 * s.c * s.k * s.k, s.idt);
    fill(b, (size_t)s.oc, QK_DTYPE_FP32);
    qk_api_conv_float_t rec;
    memset(&rec, 0, sizeof(rec));
    rec.input_global_addr = x;
    rec.weight_global_addr = w;
    rec.bias_global_addr = b;
    rec.output_global_addr = y;
    rec.input_shape[0] = 1;
    rec.input_shape[1] = s.c;
    rec.input_shape[2] = s.h;
    rec.input_shape[3] = s.w;
    rec.groups = 1;
    rec.output_c = s.oc;
    rec.kernel[0] = rec.kernel[1] = s.k;
    rec.stride[0] = rec.stride[1] = s.stride;
    rec.dilation[0] = rec.dilation[1] = 1;
    rec.pad[0] = rec.pad[1] = rec.pad[2] = rec.pad[3] = s.pad;
    rec.has_bias = 1;
    rec.do_relu = 1;
    rec.input_dtype = s.idt;
    rec.output_dtype = s.odt;
    // Warm up once: first-touch page faults are the machine's.
    qk_host_request(0, QK_API_ID_CONV_FLOAT, &rec, sizeof(rec));
    const double commands = (double)get_sync_id(0, ENGINE_BD) + get_sync_id(0, ENGINE_GDMA);
    for (auto _ : state)
        benchmark::DoNotOptimize(qk_host_request(0, QK_API_ID_CONV_FLOAT, &rec, sizeof(rec)));
    state.counters["GMAC/s"] =
        benchmark::Counter(s.macs() / 1e9, benchmark::Counter::kIsIterationInvariantRate);
    if (count_commands)
        state.counters["commands/s"] =
            benchmark::Counter(commands, benchmark::Counter::kIsIterationInvariantRate);
    qk_host_close(0);
}

void BM_conv_float_request_fp32(benchmark::State &state) {
    run(state, {64, 56, 56, 64, 3, 1, 1, QK_DTYPE_FP32, QK_DTYPE_FP32}, false);
}
void BM_conv_float_request_fp16_to_fp32(benchmark::State &state) {
    run(state, {64, 56, 56, 64, 3, 1, 1, QK_DTYPE_FP16, QK_DTYPE_FP32}, false);
}
void BM_conv_float_request_stride16(benchmark::State &state) {
    run(state, {64, 256, 256, 64, 16, 16, 0, QK_DTYPE_FP32, QK_DTYPE_FP32}, true);
}

}  // namespace

BENCHMARK(BM_conv_float_request_fp32)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_conv_float_request_fp16_to_fp32)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_conv_float_request_stride16)->Unit(benchmark::kMillisecond)->UseRealTime();
