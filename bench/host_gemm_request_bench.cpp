// FP32 GEMM requests (id 39) of n x n by n x n for n = 64 .. 512, posted
// through the host runtime and timed from the post to the poll's return,
// against single-thread OpenBLAS sgemm of the same product in the same run.
// Reports the microseconds per request ("us/request"), the ratio to the
// reference ("x_sgemm", by medians), and the page faults the process takes
// per request in the steady state ("faults/request", from getrusage, engine
// threads included): the matrix model keeps its work buffers between
// commands, so the steady state takes none, and the request time grows with
// the size without a cliff.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "base_def.h"
#include "host_request_bench.h"
#include "nodechip_gemm.h"
#include "qk_api_id.h"
#include "qk_host.h"
#include "sgemm_reference.h"

namespace {

constexpr uint64_t G = GLOBAL_MEM_START_ADDR;
constexpr uint64_t kL = G, kR = G + 0x400000, kY = G + 0x800000;

long faults_now() {
    struct rusage u;
    getrusage(RUSAGE_SELF, &u);
    return u.ru_minflt + u.ru_majflt;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

void BM_GemmFp32(benchmark::State &state) {
    const int n = (int)state.range(0);
    qk_host_open(0, 64ull << 20);
    qk_bench::fill(kL, (size_t)n * n, QK_DTYPE_FP32);
    qk_bench::fill(kR, (size_t)n * n, QK_DTYPE_FP32);
    qk_api_gemm_t r = {};
    r.L_global_addr = kL;
    r.R_global_addr = kR;
    r.Y_global_addr = kY;
    r.L_row_num = n;
    r.L_col_num = n;
    r.R_col_num = n;
    r.L_dtype = QK_DTYPE_FP32;
    r.R_dtype = QK_DTYPE_FP32;
    r.Y_dtype = QK_DTYPE_FP32;
    std::vector<double> times;
    long faults = 0;
    {
        qk_bench::QuietStdout quiet;
        qk_host_request(0, QK_API_ID_GEMM, &r, sizeof(r));  // warm-up
        const long f0 = faults_now();
        for (auto _ : state) {
            const auto t0 = std::chrono::steady_clock::now();
            benchmark::DoNotOptimize(qk_host_request(0, QK_API_ID_GEMM, &r, sizeof(r)));
            times.push_back(
                std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        }
        faults = faults_now() - f0;
    }
    qk_host_close(0);
    const double us = median(times) * 1e6;
    state.counters["us/request"] = us;
    state.counters["faults/request"] = (double)faults / (double)state.iterations();
    const qk_bench::sgemm_figures ref = qk_bench::sgemm_times(n, n, n);
    if (ref.best > 0) {
        state.counters["sgemm_us"] = ref.median * 1e6;
        state.counters["x_sgemm"] = us / (ref.median * 1e6);
    }
    state.SetLabel(qk_bench::openblas_core());
}
BENCHMARK(BM_GemmFp32)
    ->Arg(64)
    ->Arg(128)
    ->Arg(192)
    ->Arg(256)
    ->Arg(320)
    ->Arg(384)
    ->Arg(448)
    ->Arg(512)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
