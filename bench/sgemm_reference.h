#ifndef QK_BENCH_SGEMM_REFERENCE_H
#define QK_BENCH_SGEMM_REFERENCE_H

// The reference of the convolution and matrix benchmarks: single-thread
// OpenBLAS sgemm on the same shape in the same program, so that each model
// figure is printed next to its ratio to the reference ("x_sgemm") and, for
// the half-precision and integer forms, to the same shape's FP32 model rate
// ("x_fp32"). Ratios compare fastest runs with fastest runs. Built without OpenBLAS, the reference reads 0 and the sgemm
// ratio is left out.

#include <benchmark/benchmark.h>

#include <stdint.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#if QK_BENCH_HAVE_OPENBLAS
#include <cblas.h>
#endif

namespace qk_bench {

// Wall-clock seconds of fn, best of a few repetitions after one warm-up run.
inline double best_seconds(const std::function<void()> &fn, int reps = 15) {
    fn();
    double best = 1e30;
    for (int r = 0; r < reps; r++) {
        const auto t0 = std::chrono::steady_clock::now();
        fn();
        const std::chrono::duration<double> d = std::chrono::steady_clock::now() - t0;
        best = std::min(best, d.count());
    }
    return best;
}

#if QK_BENCH_HAVE_OPENBLAS
inline void sgemm_one_thread(int M, int K, int N, const float *A, const float *B, float *C) {
    openblas_set_num_threads(1);
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, M, N, K, 1.0f, A, K, B, N, 0.0f, C, N);
}
#endif

// Multiply-accumulates per second (in units of 1e9) of single-thread sgemm
// C (M x N) = A (M x K) x B (K x N). prepare, when given, writes the B
// operand (an unfolding, say) and is timed with the product. 0 without
// OpenBLAS.
inline double sgemm_gmacs(int M, int K, int N,
                          const std::function<void(float *B)> &prepare = nullptr) {
#if QK_BENCH_HAVE_OPENBLAS
    std::vector<float> A((size_t)M * K), B((size_t)K * N), C((size_t)M * N);
    for (size_t i = 0; i < A.size(); i++) A[i] = 0.5f + (float)(i % 61) / 64.0f;
    for (size_t i = 0; i < B.size(); i++) B[i] = 0.25f + (float)(i % 53) / 64.0f;
    const double s = best_seconds([&] {
        if (prepare) prepare(B.data());
        sgemm_one_thread(M, K, N, A.data(), B.data(), C.data());
    });
    return (double)M * K * N / s * 1e-9;
#else
    (void)M, (void)K, (void)N, (void)prepare;
    return 0.0;
#endif
}

// The model rates measured so far in this run, by name.
inline std::map<std::string, double> &model_rates() {
    static std::map<std::string, double> rates;
    return rates;
}

// Runs issue (which ends at the model's completion) in the benchmark loop
// and reports "GMAC/s" for macs per iteration (mean over the iterations),
// "best_GMAC/s" (the fastest iteration), "sgemm_GMAC/s" (the reference's
// fastest run), and the ratios of the fastest runs, which a busy machine
// disturbs least: "x_sgemm" to the reference and "x_fp32" to the best rate
// recorded under fp32_name earlier in the run. The best rate is recorded
// under name.
inline void run_compared(benchmark::State &state, const std::string &name, double macs,
                         double sgemm_rate, const std::function<void()> &issue,
                         const std::string &fp32_name = "") {
    double seconds = 0, best = 1e30;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        issue();
        const std::chrono::duration<double> d = std::chrono::steady_clock::now() - t0;
        seconds += d.count();
        best = std::min(best, d.count());
    }
    if (state.iterations() == 0 || seconds <= 0) return;
    const double rate = macs * (double)state.iterations() / seconds * 1e-9;
    const double best_rate = macs / best * 1e-9;
    model_rates()[name] = best_rate;
    state.counters["GMAC/s"] = rate;
    state.counters["best_GMAC/s"] = best_rate;
    if (sgemm_rate > 0) {
        state.counters["sgemm_GMAC/s"] = sgemm_rate;
        state.counters["x_sgemm"] = best_rate / sgemm_rate;
    }
    const auto it = fp32_name.empty() ? model_rates().end() : model_rates().find(fp32_name);
    if (it != model_rates().end() && it->second > 0) state.counters["x_fp32"] = best_rate / it->second;
}

}  // namespace qk_bench

#endif
