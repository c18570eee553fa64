// The float convolution request (id 18) from the host's post to the poll's
// return: a (1, 64, 56, 56) input to 64 channels, 3 x 3, stride 1, pads 1,
// with bias and relu, in FP32 and with FP16 input and FP32 output; and the
// large-stride path, a 16 x 16 kernel with stride 16 over a (1, 64, 256, 256)
// FP32 input to 64 channels. Reports multiply-accumulates per second
// (GMAC/s) and, for the large-stride path, commands per second beside it.
// The stride-1 FP32 request is read against a plain reference in the same
// run: the same convolution by unfolding plus single-thread OpenBLAS sgemm,
// bias and relu ("ref_ms", "x_reference" by medians, the goal at most 2).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

#include "base_def.h"
#include "cmodel_runtime.h"
#include "common_def.h"
#include "host_request_bench.h"
#include "nodechip_conv_float_parallel.h"
#include "qk_api_id.h"
#include "qk_host.h"
#include "sgemm_reference.h"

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

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

// Median seconds of the plain reference: the input unfolded (c x k x k rows
// of oh x ow), sgemm with the oc x (c x k x k) weights, bias and relu. 0
// without OpenBLAS.
double reference_seconds(const conv_shape &s) {
#if QK_BENCH_HAVE_OPENBLAS
    const int OH = s.oh(), OW = s.ow(), K = s.c * s.k * s.k;
    std::vector<float> x((size_t)s.c * s.h * s.w), w((size_t)s.oc * K), b((size_t)s.oc),
        cols((size_t)K * OH * OW), y((size_t)s.oc * OH * OW);
    for (size_t i = 0; i < x.size(); i++) x[i] = (float)((int)(i % 7) - 3);
    for (size_t i = 0; i < w.size(); i++) w[i] = (float)((int)(i % 5) - 2) * 0.25f;
    for (size_t i = 0; i < b.size(); i++) b[i] = 0.5f;
    auto once = [&] {
        for (int c = 0; c < s.c; c++)
            for (int ky = 0; ky < s.k; ky++)
                for (int kx = 0; kx < s.k; kx++) {
                    float *row = cols.data() + (size_t)((c * s.k + ky) * s.k + kx) * OH * OW;
                    for (int oy = 0; oy < OH; oy++) {
                        const int iy = oy * s.stride - s.pad + ky;
                        for (int ox = 0; ox < OW; ox++) {
                            const int ix = ox * s.stride - s.pad + kx;
                            row[oy * OW + ox] = iy >= 0 && iy < s.h && ix >= 0 && ix < s.w
                                                    ? x[((size_t)c * s.h + iy) * s.w + ix]
                                                    : 0.0f;
                        }
                    }
                }
        qk_bench::sgemm_one_thread(s.oc, K, OH * OW, w.data(), cols.data(), y.data());
        for (int o = 0; o < s.oc; o++)
            for (int p = 0; p < OH * OW; p++) {
                float &v = y[(size_t)o * OH * OW + p];
                v = std::max(v + b[o], 0.0f);
            }
    };
    return qk_bench::time_reps(once, 15).median;
#else
    (void)s;
    return 0.0;
#endif
}

void run(benchmark::State &state, const conv_shape &s, bool count_commands,
         bool compare = false) {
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
    std::vector<double> times;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(qk_host_request(0, QK_API_ID_CONV_FLOAT, &rec, sizeof(rec)));
        times.push_back(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    state.counters["GMAC/s"] =
        benchmark::Counter(s.macs() / 1e9, benchmark::Counter::kIsIterationInvariantRate);
    if (count_commands)
        state.counters["commands/s"] =
            benchmark::Counter(commands, benchmark::Counter::kIsIterationInvariantRate);
    qk_host_close(0);
    const double ref = compare ? reference_seconds(s) : 0.0;
    if (ref > 0) {
        state.counters["ref_ms"] = ref * 1e3;
        state.counters["x_reference"] = median(times) / ref;
        state.SetLabel(qk_bench::openblas_core());
    }
}

void BM_conv_float_request_fp32(benchmark::State &state) {
    run(state, {64, 56, 56, 64, 3, 1, 1, QK_DTYPE_FP32, QK_DTYPE_FP32}, false, true);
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
