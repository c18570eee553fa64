// The resize request (id 38) from the host's post to the poll's return:
// (1, 64, 256, 256) to (1, 64, 500, 500) on the two general paths, and
// integral factors on the integer paths. The FP32 bilinear request is also
// timed against a plain single-thread loop of the same resize over the same
// array ("bilinear / plain loop").
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "common_def.h"
#include "nodechip_interp_parallel.h"
#include "qk_api_id.h"
#include "qk_host.h"
#include "ratio_bench.h"

namespace {

constexpr uint64_t kGlobal = 0x100000000ull;
constexpr uint64_t kMemSize = 128ull << 20;
constexpr int kC = 64, kIn = 256, kOut = 500;
constexpr int64_t kOutElems = (int64_t)kC * kOut * kOut;

struct resize_size {
    int in, out;
};

void run_resize(benchmark::State &state, int mode, int32_t dtype, size_t elem, const char *name,
                resize_size sz = {kIn, kOut}) {
    qk_host_open(0, kMemSize);
    const size_t in_bytes = (size_t)kC * sz.in * sz.in * elem;
    std::vector<uint8_t> in(in_bytes);
    for (size_t i = 0; i < in.size(); i++) in[i] = (uint8_t)(i * 37 % 61);  // finite floats
    qk_host_s2d(0, kGlobal, in.data(), in.size());
    qk_api_interp_parallel_t rec = {};
    rec.input_global_addr = kGlobal;
    rec.output_global_addr = kGlobal + ((in_bytes + 4095) & ~(size_t)4095);
    rec.input_n = 1;
    rec.input_c = kC;
    rec.input_h = rec.input_w = sz.in;
    rec.output_h = rec.output_w = sz.out;
    rec.platform_sp = mode;
    rec.dtype = dtype;
    qk_host_request(0, QK_API_ID_INTERP_PARALLEL, &rec, sizeof(rec));  // warm-up
    for (auto _ : state)
        benchmark::DoNotOptimize(
            qk_host_request(0, QK_API_ID_INTERP_PARALLEL, &rec, sizeof(rec)));
    state.counters[name] =
        benchmark::Counter((double)state.iterations() * (double)kC * sz.out * sz.out,
                           benchmark::Counter::kIsRate);
    qk_host_close(0);
}

// The reference: the same bilinear resize (source = x * in / out, clamped to
// the last row and column) as a plain loop in host memory.
void plain_bilinear(const float *in, float *out, int C, int in_size, int out_size) {
    const float scale = (float)in_size / (float)out_size;
    for (int c = 0; c < C; c++)
        for (int y = 0; y < out_size; y++) {
            const float sy = std::min((float)y * scale, (float)(in_size - 1));
            const int y0 = (int)sy, y1 = std::min(y0 + 1, in_size - 1);
            const float fy = sy - (float)y0;
            const float *r0 = &in[((size_t)c * in_size + y0) * in_size];
            const float *r1 = &in[((size_t)c * in_size + y1) * in_size];
            for (int x = 0; x < out_size; x++) {
                const float sx = std::min((float)x * scale, (float)(in_size - 1));
                const int x0 = (int)sx, x1 = std::min(x0 + 1, in_size - 1);
                const float fx = sx - (float)x0;
                const float top = r0[x0] + (r0[x1] - r0[x0]) * fx;
                const float bottom = r1[x0] + (r1[x1] - r1[x0]) * fx;
                out[((size_t)c * out_size + y) * out_size + x] = top + (bottom - top) * fy;
            }
        }
}

// "bilinear / plain loop": the FP32 mode 1 request against the plain loop.
void BM_resize_bilinear_fp32_vs_plain(benchmark::State &state) {
    qk_host_open(0, kMemSize);
    std::vector<float> in((size_t)kC * kIn * kIn), out((size_t)kOutElems);
    for (size_t i = 0; i < in.size(); i++) in[i] = (float)(i * 37 % 1000) * 0.25f;
    const uint64_t in_bytes = in.size() * 4;
    qk_host_s2d(0, kGlobal, in.data(), in_bytes);
    qk_api_interp_parallel_t rec = {};
    rec.input_global_addr = kGlobal;
    rec.output_global_addr = kGlobal + ((in_bytes + 4095) & ~(uint64_t)4095);
    rec.input_n = 1;
    rec.input_c = kC;
    rec.input_h = rec.input_w = kIn;
    rec.output_h = rec.output_w = kOut;
    rec.platform_sp = 1;
    rec.dtype = QK_DTYPE_FP32;
    qk_bench::time_against(
        state, "bilinear / plain loop",
        [&] {
            benchmark::DoNotOptimize(
                qk_host_request(0, QK_API_ID_INTERP_PARALLEL, &rec, sizeof(rec)));
        },
        [&] {
            plain_bilinear(in.data(), out.data(), kC, kIn, kOut);
            benchmark::DoNotOptimize(out.data());
        });
    qk_host_close(0);
}
BENCHMARK(BM_resize_bilinear_fp32_vs_plain)->UseManualTime()->Unit(benchmark::kMillisecond);

// "bilinear output elements per second": FP32, mode 1 without aligned corners.
void BM_resize_bilinear_fp32(benchmark::State &state) {
    run_resize(state, 1, QK_DTYPE_FP32, 4, "bilinear output elements per second");
}
BENCHMARK(BM_resize_bilinear_fp32)->UseRealTime()->Unit(benchmark::kMillisecond);

// "nearest output elements per second": INT8, mode 5 (general path: 500 is
// no multiple of 256).
void BM_resize_nearest_int8(benchmark::State &state) {
    run_resize(state, 5, QK_DTYPE_INT8, 1, "nearest output elements per second");
}
BENCHMARK(BM_resize_nearest_int8)->UseRealTime()->Unit(benchmark::kMillisecond);

// "integer bilinear output elements per second": FP32 128 x 128 to 256 x 256,
// mode 4 without aligned corners (the integer path).
void BM_resize_integer_bilinear_fp32(benchmark::State &state) {
    run_resize(state, 4, QK_DTYPE_FP32, 4, "integer bilinear output elements per second",
               {128, 256});
}
BENCHMARK(BM_resize_integer_bilinear_fp32)->UseRealTime()->Unit(benchmark::kMillisecond);

// "integer nearest output elements per second": INT8 256 x 256 to 512 x 512,
// mode 5.
void BM_resize_integer_nearest_int8(benchmark::State &state) {
    run_resize(state, 5, QK_DTYPE_INT8, 1, "integer nearest output elements per second",
               {256, 512});
}
BENCHMARK(BM_resize_integer_nearest_int8)->UseRealTime()->Unit(benchmark::kMillisecond);


}  // namespace
