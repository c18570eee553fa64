// Matrix kernels from the host's named-kernel post to the poll's return, on
// one core's worth of firmware, in "GMAC/s" (multiply-accumulates per
// second): cv_gemm in 32-bit floats and on 16-bit floats with
// M = N = K = 1024, and cv_matmul's 8-bit form with M = 256, K = 1024,
// N = 1024. A plain host loop of the same 32-bit product runs beside them for
// the ratio (kernel rate / loop rate).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "cv_bench_util.h"
#include "firmware_runtime.h"
#include "qk_api_id.h"
#include "qk_device_cv_matmul.h"
#include "qk_host.h"

namespace {

constexpr uint64_t kGlobal = 0x100000000ull;
constexpr uint64_t kMemSize = 64ull << 20;

using qk_bench::run_kernel;
using qk_bench::set_rate;
using qk_bench::zelk_payload;

// Small integers as floats, halves (0x3c00 + a few ulps) or bytes.
std::vector<float> floats(size_t n, int seed) {
    std::vector<float> v(n);
    for (size_t i = 0; i < n; i++) v[i] = (float)((int)((i * 31 + seed * 7) % 9) - 4);
    return v;
}

void gemm(benchmark::State &state, bool half) {
    constexpr int S = 1024;
    qk_host_open(0, kMemSize);
    const size_t n = (size_t)S * S, esize = half ? 2 : 4;
    cv_gemm_param_t rec = {};
    rec.L_addr = kGlobal;
    rec.R_addr = kGlobal + n * esize;
    rec.C_addr = kGlobal + 2 * n * esize;
    rec.Y_addr = kGlobal + 3 * n * esize;
    rec.L_row_num = rec.R_col_num = rec.L_col_num = S;
    rec.alpha = 1.0f;
    rec.beta = 1.0f;
    rec.in_dtype = rec.out_dtype = half ? 5 : 0;
    for (uint64_t at : {rec.L_addr, rec.R_addr, rec.C_addr}) {
        if (half) {
            std::vector<uint16_t> h(n);
            for (size_t i = 0; i < n; i++) h[i] = (uint16_t)(0x3c00u + (i % 7));
            qk_host_s2d(0, at, h.data(), n * 2);
        } else {
            const std::vector<float> f = floats(n, (int)(at >> 20));
            qk_host_s2d(0, at, f.data(), n * 4);
        }
    }
    run_kernel(state, zelk_payload("cv_gemm", rec), (double)S * S * S);
    qk_host_close(0);
}

void BM_cv_gemm_fp32_1024(benchmark::State &state) { gemm(state, false); }
BENCHMARK(BM_cv_gemm_fp32_1024)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_cv_gemm_fp16_1024(benchmark::State &state) { gemm(state, true); }
BENCHMARK(BM_cv_gemm_fp16_1024)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_cv_matmul_int8_256x1024x1024(benchmark::State &state) {
    constexpr int M = 256, K = 1024, N = 1024;
    qk_host_open(0, kMemSize);
    cv_matmul_param_t rec = {};
    rec.L_row_num = M;
    rec.R_col_num = N;
    rec.L_col_num = K;
    rec.L_addr = kGlobal;
    rec.R_addr = kGlobal + (1 << 20);
    rec.Y_addr = kGlobal + (4 << 20);
    rec.L_sign = rec.R_sign = 1;
    rec.rshift_num = 8;
    rec.mode = 0;
    std::vector<uint8_t> l((size_t)M * K), r((size_t)K * N);
    for (size_t i = 0; i < l.size(); i++) l[i] = (uint8_t)(i * 31 + 3);
    for (size_t i = 0; i < r.size(); i++) r[i] = (uint8_t)(i * 17 + 5);
    qk_host_s2d(0, rec.L_addr, l.data(), l.size());
    qk_host_s2d(0, rec.R_addr, r.data(), r.size());
    run_kernel(state, zelk_payload("cv_matmul", rec), (double)M * K * N);
    qk_host_close(0);
}
BENCHMARK(BM_cv_matmul_int8_256x1024x1024)->UseRealTime()->Unit(benchmark::kMillisecond);

// The reference: the same 32-bit product by a plain i-k-j loop on the host.
void BM_gemm_plain_loop_fp32_1024(benchmark::State &state) {
    constexpr int S = 1024;
    const std::vector<float> L = floats((size_t)S * S, 1), R = floats((size_t)S * S, 2);
    std::vector<float> Y((size_t)S * S);
    for (auto _ : state) {
        std::fill(Y.begin(), Y.end(), 0.0f);
        for (int i = 0; i < S; i++)
            for (int k = 0; k < S; k++) {
                const float a = L[(size_t)i * S + k];
                const float *r = &R[(size_t)k * S];
                float *y = &Y[(size_t)i * S];
                for (int j = 0; j < S; j++) y[j] += a * r[j];
            }
        benchmark::DoNotOptimize(Y.data());
        benchmark::ClobberMemory();
    }
    set_rate(state, (double)S * S * S);
}
BENCHMARK(BM_gemm_plain_loop_fp32_1024)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
