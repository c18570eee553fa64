#ifndef QK_BENCH_SGEMM_REFERENCE_H
#define QK_BENCH_SGEMM_REFERENCE_H

// The reference of the convolution and matrix benchmarks: single-thread
// OpenBLAS sgemm on the same shape in the same program, so that each model
// figure is printed next to its ratio to the reference ("x_sgemm") and, for
// the half-precision and integer forms, to the same shape's FP32 model rate
// ("x_fp32"). Each ratio is printed twice: of the fastest runs ("x_sgemm",
// which a busy machine disturbs least) and of the mean times ("x_sgemm_mean").
// The reference runs the kernel OpenBLAS picks for this processor: an
// OPENBLAS_CORETYPE override in the environment is removed by running the
// program again without it before OpenBLAS starts, and the core in use is
// printed as the benchmarks' label. The program also runs with
// OPENBLAS_NUM_THREADS=1: OpenBLAS otherwise starts a worker for each
// processor when it loads, and the idle workers spin for a while after it
// starts, on the processors the model's engine threads run on. Built without
// OpenBLAS, the reference reads 0 and the sgemm ratios are left out.

#include <benchmark/benchmark.h>

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#if QK_BENCH_HAVE_OPENBLAS
#include <cblas.h>

// OpenBLAS reads its core override and its thread count when it is loaded,
// before any code of the program runs; so the program, on finding an
// override or a thread count other than one, starts again without the
// override (noting the removed value for the label) and with one thread.
// The loader passes the program's arguments to this constructor.
__attribute__((constructor)) static void qk_bench_openblas_environment(int argc, char **argv,
                                                                       char **) {
    const char *core = getenv("OPENBLAS_CORETYPE");
    const char *threads = getenv("OPENBLAS_NUM_THREADS");
    const bool one_thread = threads != nullptr && std::string(threads) == "1";
    if ((core == nullptr && one_thread) || argc < 1) return;
    if (core != nullptr) {
        setenv("QK_BENCH_REMOVED_CORETYPE", core, 1);
        unsetenv("OPENBLAS_CORETYPE");
    }
    setenv("OPENBLAS_NUM_THREADS", "1", 1);
    execv("/proc/self/exe", argv);
    perror("execv");  // runs on as it started, and says so in the label
    if (const char *removed = getenv("QK_BENCH_REMOVED_CORETYPE")) {
        setenv("OPENBLAS_CORETYPE", removed, 1);
        unsetenv("QK_BENCH_REMOVED_CORETYPE");
    }
}
#endif

namespace qk_bench {

// "OpenBLAS core: <name>", with the override removed from the environment
// or still in force; empty without OpenBLAS.
inline std::string openblas_core() {
#if QK_BENCH_HAVE_OPENBLAS
    std::string s = std::string("OpenBLAS core: ") + openblas_get_corename();
    if (const char *removed = getenv("QK_BENCH_REMOVED_CORETYPE"))
        s += std::string(" (OPENBLAS_CORETYPE=") + removed + " removed)";
    else if (const char *kept = getenv("OPENBLAS_CORETYPE"))
        s += std::string(" (OPENBLAS_CORETYPE=") + kept + " in force)";
    return s;
#else
    return "";
#endif
}

// Wall-clock seconds of fn over a few repetitions after one warm-up run.
struct sgemm_figures {
    double best = 0, mean = 0, median = 0;
};

inline sgemm_figures time_reps(const std::function<void()> &fn, int reps = 15) {
    fn();
    std::vector<double> t;
    for (int r = 0; r < reps; r++) {
        const auto t0 = std::chrono::steady_clock::now();
        fn();
        const std::chrono::duration<double> d = std::chrono::steady_clock::now() - t0;
        t.push_back(d.count());
    }
    std::sort(t.begin(), t.end());
    sgemm_figures f;
    f.best = t.front();
    f.median = t[t.size() / 2];
    for (double x : t) f.mean += x / (double)t.size();
    return f;
}

inline double best_seconds(const std::function<void()> &fn, int reps = 15) {
    return time_reps(fn, reps).best;
}

#if QK_BENCH_HAVE_OPENBLAS
inline void sgemm_one_thread(int M, int K, int N, const float *A, const float *B, float *C) {
    openblas_set_num_threads(1);
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, M, N, K, 1.0f, A, K, B, N, 0.0f, C, N);
}
#endif

// Seconds (fastest, mean and median of the repetitions) of single-thread
// sgemm C (M x N) = A (M x K) x B (K x N). prepare, when given, writes the B
// operand (an unfolding, say) and is timed with the product. Zeros without
// OpenBLAS.
inline sgemm_figures sgemm_times(int M, int K, int N,
                                 const std::function<void(float *B)> &prepare = nullptr,
                                 int reps = 15) {
#if QK_BENCH_HAVE_OPENBLAS
    std::vector<float> A((size_t)M * K), B((size_t)K * N), C((size_t)M * N);
    for (size_t i = 0; i < A.size(); i++) A[i] = 0.5f + (float)(i % 61) / 64.0f;
    for (size_t i = 0; i < B.size(); i++) B[i] = 0.25f + (float)(i % 53) / 64.0f;
    return time_reps(
        [&] {
            if (prepare) prepare(B.data());
            sgemm_one_thread(M, K, N, A.data(), B.data(), C.data());
        },
        reps);
#else
    (void)M, (void)K, (void)N, (void)prepare, (void)reps;
    return {};
#endif
}

// The reference rate, multiply-accumulates per second (in units of 1e9), of
// the fastest and of the mean run; 0 without OpenBLAS.
struct sgemm_rates {
    double best = 0, mean = 0;
};

inline sgemm_rates sgemm_gmacs(int M, int K, int N,
                               const std::function<void(float *B)> &prepare = nullptr) {
    const sgemm_figures f = sgemm_times(M, K, N, prepare, 40);
    if (f.best <= 0) return {};
    const double macs = (double)M * K * N;
    return {macs / f.best * 1e-9, macs / f.mean * 1e-9};
}

// The model rates measured so far in this run, by name.
inline std::map<std::string, double> &model_rates() {
    static std::map<std::string, double> rates;
    return rates;
}

// Runs issue (which ends at the model's completion) in the benchmark loop
// and reports "GMAC/s" for macs per iteration (mean over the iterations),
// "best_GMAC/s" (the fastest iteration), "sgemm_GMAC/s" (the reference's
// fastest run), the ratios of the fastest runs, which a busy machine
// disturbs least: "x_sgemm" to the reference and "x_fp32" to the best rate
// recorded under fp32_name earlier in the run, and the same ratios of the
// mean rates ("x_sgemm_mean", "x_fp32_mean"). The rates are recorded under
// name; the label names the OpenBLAS core.
inline void run_compared(benchmark::State &state, const std::string &name, double macs,
                         sgemm_rates sgemm_rate, const std::function<void()> &issue,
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
    model_rates()[name + " mean"] = rate;
    state.counters["GMAC/s"] = rate;
    state.counters["best_GMAC/s"] = best_rate;
    if (sgemm_rate.best > 0) {
        state.counters["sgemm_GMAC/s"] = sgemm_rate.best;
        state.counters["x_sgemm"] = best_rate / sgemm_rate.best;
        state.counters["x_sgemm_mean"] = rate / sgemm_rate.mean;
    }
    const auto it = fp32_name.empty() ? model_rates().end() : model_rates().find(fp32_name);
    if (it != model_rates().end() && it->second > 0) {
        state.counters["x_fp32"] = best_rate / it->second;
        state.counters["x_fp32_mean"] = rate / model_rates()[fp32_name + " mean"];
    }
    state.SetLabel(openblas_core());
}

}  // namespace qk_bench

#endif
