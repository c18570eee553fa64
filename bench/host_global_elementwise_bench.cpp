// The element-wise global layers over 4 Mi elements, from the host's post to
// the poll's return: activation (id 30: absolute value, sigmoid, GELU, ELU,
// swish) and clip (id 88), each with its ratio to a plain loop of the same
// mathematics over a host copy of the input, relu with a limit (id 15), and
// the cast layer (INT8 to FP32) through a named kernel, beside a plain loop
// over the same data in host memory.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common_def.h"
#include "firmware_runtime.h"
#include "host_request_bench.h"
#include "nodechip_active_global.h"
#include "nodechip_cast.h"
#include "nodechip_clip.h"
#include "nodechip_relu_parallel.h"
#include "qk_api_id.h"
#include "qk_host.h"
#include "tpu_kernel.h"

namespace {

constexpr uint64_t kGlobal = 0x100000000ull;
constexpr uint64_t kMemSize = 64ull << 20;
constexpr int kElems = 4 << 20;
constexpr uint64_t kIn = kGlobal, kOut = kGlobal + 4ull * kElems;
constexpr const char *kCastKernel = "bench_cast_int8_fp32";

void open_with_input() {
    qk_host_open(0, kMemSize);
    std::vector<float> in(kElems);
    for (int i = 0; i < kElems; i++) in[i] = (float)(i % 2001) * 0.01f - 10.0f;
    qk_host_s2d(0, kIn, in.data(), in.size() * 4);
}

void run_request(benchmark::State &state, uint32_t id, const void *rec, uint32_t size,
                 const char *label) {
    qk_bench::run_request(state, id, rec, size, kElems, label);
}

qk_api_active_t active_record(int code) {
    qk_api_active_t rec = {};
    rec.input_global_addr = kIn;
    rec.output_global_addr = kOut;
    rec.shape[0] = kElems;
    rec.dims = 1;
    rec.active_type = code;
    rec.coef[0] = 1.0f;  // the ELU's alpha, the swish's beta
    rec.dtype = QK_DTYPE_FP32;
    return rec;
}

float sigmoid_of(float x) { return 1.0f / (1.0f + std::exp(-x)); }

// The activations timed, each with its plain loop.
struct active_case {
    const char *name;
    int code;
    float (*f)(float);
};
const active_case kActive[] = {
    {"abs", 8, [](float x) { return std::fabs(x); }},
    {"sigmoid", 1, sigmoid_of},
    {"gelu", 29, [](float x) { return 0.5f * x * (1.0f + std::erf(x * 0.70710678f)); }},
    {"elu", 4, [](float x) { return x > 0 ? x : std::exp(x) - 1.0f; }},
    {"swish", 17, [](float x) { return x * sigmoid_of(x); }},
};

// "activation elements per second": id 30 with the code of kActive[arg],
// FP32, against its plain loop over a host copy of the input ("x plain
// loop").
void BM_activation_request(benchmark::State &state) {
    const active_case &k = kActive[state.range(0)];
    open_with_input();
    const qk_api_active_t rec = active_record(k.code);
    const std::vector<float> x = qk_bench::read_back<float>(kIn, kElems);
    std::vector<float> y(kElems);
    const auto plain = [&] {
        for (int i = 0; i < kElems; i++) y[i] = k.f(x[i]);
    };
    const std::string label = std::string("activation elements per second, ") + k.name;
    qk_bench::run_request_against(state, QK_API_ID_ACTIVE, &rec, sizeof(rec), kElems,
                                  label.c_str(), plain);
}
BENCHMARK(BM_activation_request)->DenseRange(0, 4)->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// "clip elements per second": id 88, FP32, to [-2, 3], against its plain
// loop ("x plain loop").
void BM_clip_request(benchmark::State &state) {
    open_with_input();
    qk_api_clip_float_t rec = {};
    rec.input_global_addr = kIn;
    rec.output_global_addr = kOut;
    rec.shape[0] = kElems;
    rec.dims = 1;
    rec.min = -2.0f;
    rec.max = 3.0f;
    rec.dtype = QK_DTYPE_FP32;
    const std::vector<float> x = qk_bench::read_back<float>(kIn, kElems);
    std::vector<float> y(kElems);
    const auto plain = [&] {
        for (int i = 0; i < kElems; i++) y[i] = std::min(std::max(x[i], -2.0f), 3.0f);
    };
    qk_bench::run_request_against(state, QK_API_ID_CLIP_FLOAT, &rec, sizeof(rec), kElems,
                                  "clip elements per second", plain);
}
BENCHMARK(BM_clip_request)->UseManualTime()->Unit(benchmark::kMillisecond);

// "relu elements per second": id 15, limit 6, FP32.
void BM_relu_request(benchmark::State &state) {
    open_with_input();
    qk_api_relu_t rec = {};
    rec.input_global_addr = kIn;
    rec.output_global_addr = kOut;
    rec.n = 1;
    rec.c = 1;
    rec.h = 1;
    rec.w = kElems;
    rec.upper_limit = 6.0f;
    rec.dtype = QK_DTYPE_FP32;
    run_request(state, QK_API_ID_RELU, &rec, sizeof(rec), "relu elements per second");
}
BENCHMARK(BM_relu_request)->UseRealTime()->Unit(benchmark::kMillisecond);

void cast_kernel(const void *) {
    const int shape[1] = {kElems};
    tpu_initialize();
    nodechip_cast(kIn, kOut, shape, 1, DT_INT8, DT_FP32, RM_HALF_AWAY_FROM_ZERO);
    tpu_poll();
}

// "cast elements per second": INT8 to FP32 through a named kernel.
void BM_cast_int8_fp32_kernel(benchmark::State &state) {
    tpu_register_kernel_func(kCastKernel, cast_kernel);
    qk_host_open(0, kMemSize);
    std::vector<int8_t> in(kElems);
    for (int i = 0; i < kElems; i++) in[i] = (int8_t)(i * 7);
    qk_host_s2d(0, kIn, in.data(), in.size());
    std::vector<uint8_t> msg(QK_API_ZELK_ARGS_OFFSET, 0);
    memcpy(msg.data(), kCastKernel, strlen(kCastKernel));
    run_request(state, QK_API_ZELK, msg.data(), (uint32_t)msg.size(), "cast elements per second");
}
BENCHMARK(BM_cast_int8_fp32_kernel)->UseRealTime()->Unit(benchmark::kMillisecond);

// The references: the same work as plain loops in host memory.
void BM_plain_loops(benchmark::State &state) {
    std::vector<float> in(kElems), out(kElems);
    for (int i = 0; i < kElems; i++) in[i] = (float)(i % 2001) * 0.01f - 10.0f;
    for (auto _ : state) {
        for (int i = 0; i < kElems; i++) out[i] = std::min(std::max(in[i], 0.0f), 6.0f);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed((int64_t)state.iterations() * kElems);
    state.SetLabel("relu elements per second, plain loop");
}
BENCHMARK(BM_plain_loops)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
