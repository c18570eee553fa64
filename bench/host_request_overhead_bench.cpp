// The fixed cost of a request through the host runtime, each figure printed
// with its ratio to a reference timed in the same run (medians of many
// requests):
//
//   "ring round trip": an unknown id with no payload, post to poll; the
//   reference of the others.
//   "empty request": pooling with n = 0; counter x_round_trip.
//   "gemm request/<size>": an FP32 GEMM of size^3 (id 39); counters
//   x_sgemm_plus_trip (to single-thread sgemm of the same product plus one
//   round trip, when OpenBLAS is there) and faults_per_request (minor and
//   major page faults per request in the steady state, from getrusage).
//   "gemm request under load": the 64^3 GEMM with 8 threads of CPU load;
//   counter x_quiet (to the same request's quiet median, measured alongside).
//   "idle node CPU": an open node doing nothing for 2 s; counters
//   cpu_percent (process CPU time from getrusage, in percent of one core:
//   it includes the idle threads that the reference library may keep) and
//   node_cpu_percent (the node's own threads alone).
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "common_def.h"
#include "host_request_bench.h"
#include "nodechip_gemm.h"
#include "nodechip_pooling_parallel.h"
#include "qk_api_id.h"
#include "qk_host.h"
#include "sgemm_reference.h"

namespace {

constexpr uint64_t kGlobal = 0x100000000ull;
constexpr uint64_t kMemSize = 16ull << 20;
constexpr uint32_t kUnknownId = 90;

double median_us(int reps, const std::function<void()> &fn) {
    std::vector<double> us(reps);
    for (int i = 0; i < reps; i++) {
        const auto t0 = std::chrono::steady_clock::now();
        fn();
        us[i] = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0)
                    .count();
    }
    std::sort(us.begin(), us.end());
    return us[reps / 2];
}

long faults() {
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_minflt + ru.ru_majflt;
}

double cpu_seconds() {
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return (double)(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           (double)(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) * 1e-6;
}

void round_trip() { qk_host_request(0, kUnknownId, nullptr, 0); }

// An FP32 GEMM record of size^3 with its operands written.
qk_api_gemm_t gemm_record(int size) {
    const uint64_t elems = (uint64_t)size * size;
    qk_api_gemm_t g = {};
    g.L_global_addr = kGlobal;
    g.R_global_addr = kGlobal + elems * 4;
    g.Y_global_addr = kGlobal + elems * 8;
    g.L_row_num = g.L_col_num = g.R_col_num = size;
    g.L_dtype = g.R_dtype = g.Y_dtype = QK_DTYPE_FP32;
    qk_bench::fill(g.L_global_addr, elems, QK_DTYPE_FP32);
    qk_bench::fill(g.R_global_addr, elems, QK_DTYPE_FP32);
    return g;
}

double sgemm_us(int size) {
#if QK_BENCH_HAVE_OPENBLAS
    const size_t elems = (size_t)size * size;
    std::vector<float> a(elems, 0.5f), b(elems, 0.25f), c(elems);
    return median_us(size <= 128 ? 2000 : 50, [&] {
        qk_bench::sgemm_one_thread(size, size, size, a.data(), b.data(), c.data());
    });
#else
    (void)size;
    return 0;
#endif
}

int reps_of(int size) { return size <= 64 ? 3000 : size <= 128 ? 1000 : size <= 256 ? 200 : 30; }

void BM_round_trip(benchmark::State &state) {
    qk_host_open(0, kMemSize);
    double trip = 0;
    {
        qk_bench::QuietStdout quiet;
        for (int i = 0; i < 200; i++) round_trip();
        for (auto _ : state) trip = median_us(20000, round_trip);
    }
    qk_host_close(0);
    state.counters["median_us"] = trip;
}
BENCHMARK(BM_round_trip)->Name("ring round trip")->Iterations(1)->UseRealTime();

void BM_empty_request(benchmark::State &state) {
    qk_host_open(0, kMemSize);
    qk_api_pooling_parallel_t p = {};
    p.n = 0, p.c = 1, p.h = p.w = 2, p.output_h = p.output_w = 1, p.kh = p.kw = 2;
    p.stride_h = p.stride_w = 2, p.dilation_h = p.dilation_w = 1, p.dtype = QK_DTYPE_FP32;
    const auto empty = [&] { qk_host_request(0, QK_API_ID_POOLING_PARALLEL, &p, sizeof(p)); };
    double trip = 0, req = 0;
    {
        qk_bench::QuietStdout quiet;
        for (int i = 0; i < 200; i++) round_trip(), empty();
        for (auto _ : state) {
            trip = median_us(20000, round_trip);
            req = median_us(20000, empty);
        }
    }
    qk_host_close(0);
    state.counters["median_us"] = req;
    state.counters["trip_us"] = trip;
    state.counters["x_round_trip"] = req / trip;
}
BENCHMARK(BM_empty_request)->Name("empty request")->Iterations(1)->UseRealTime();

void BM_gemm_request(benchmark::State &state) {
    const int size = (int)state.range(0);
    qk_host_open(0, 64ull << 20);
    const qk_api_gemm_t g = gemm_record(size);
    const auto gemm = [&] { qk_host_request(0, QK_API_ID_GEMM, &g, sizeof(g)); };
    const int reps = reps_of(size);
    double trip = 0, req = 0, per_request_faults = 0;
    {
        qk_bench::QuietStdout quiet;
        // Warm-up long enough that every thread which may run the engines'
        // commands (the engine threads, or a waiter that runs them) has run
        // some and set up its own work arrays before the faults are counted.
        for (int i = 0; i < std::max(20, reps / 5); i++) gemm(), round_trip();
        for (auto _ : state) {
            trip = median_us(5000, round_trip);
            const long f0 = faults();
            req = median_us(reps, gemm);
            per_request_faults = (double)(faults() - f0) / reps;
        }
    }
    qk_host_close(0);
    const double blas = sgemm_us(size);
    state.counters["median_us"] = req;
    state.counters["trip_us"] = trip;
    state.counters["faults_per_request"] = per_request_faults;
    if (blas > 0) {
        state.counters["sgemm_us"] = blas;
        state.counters["x_sgemm_plus_trip"] = req / (blas + trip);
    }
}
BENCHMARK(BM_gemm_request)
    ->Name("gemm request")
    ->Arg(64)
    ->Arg(128)
    ->Arg(256)
    ->Arg(512)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

void BM_gemm_under_load(benchmark::State &state) {
    qk_host_open(0, kMemSize);
    const qk_api_gemm_t g = gemm_record(64);
    const auto gemm = [&] { qk_host_request(0, QK_API_ID_GEMM, &g, sizeof(g)); };
    double quiet_us = 0, loaded_us = 0;
    {
        qk_bench::QuietStdout quiet;
        for (int i = 0; i < 50; i++) gemm();
        for (auto _ : state) {
            quiet_us = median_us(2000, gemm);
            std::atomic<bool> stop{false};
            std::vector<std::thread> load;
            for (int t = 0; t < 8; t++)
                load.emplace_back([&] {
                    volatile uint64_t x = 0;
                    while (!stop.load(std::memory_order_relaxed)) x = x + 1;
                });
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            loaded_us = median_us(2000, gemm);
            stop.store(true);
            for (auto &t : load) t.join();
        }
    }
    qk_host_close(0);
    state.counters["median_us"] = loaded_us;
    state.counters["quiet_us"] = quiet_us;
    state.counters["x_quiet"] = loaded_us / quiet_us;
}
BENCHMARK(BM_gemm_under_load)->Name("gemm request under load")->Iterations(1)->UseRealTime();

// The ids of the calling process's threads.
std::vector<pid_t> thread_ids() {
    std::vector<pid_t> ids;
    if (DIR *d = opendir("/proc/self/task")) {
        while (const dirent *e = readdir(d))
            if (e->d_name[0] != '.') ids.push_back((pid_t)atoi(e->d_name));
        closedir(d);
    }
    std::sort(ids.begin(), ids.end());
    return ids;
}

// CPU seconds of the given threads, from their per-thread clocks.
double threads_cpu_seconds(const std::vector<pid_t> &ids) {
    double sum = 0;
    for (pid_t tid : ids) {
        // The kernel's per-thread scheduler clock of tid.
        const clockid_t clock = (clockid_t)((~(unsigned)tid << 3) | 6);
        timespec ts;
        if (clock_gettime(clock, &ts) == 0) sum += (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
    }
    return sum;
}

void BM_idle_node(benchmark::State &state) {
    const std::vector<pid_t> before = thread_ids();
    qk_host_open(0, kMemSize);
    // The node's own threads (firmware and engines), apart from the threads
    // of the program and its libraries, which the process figure includes.
    std::vector<pid_t> node;
    for (pid_t tid : thread_ids())
        if (!std::binary_search(before.begin(), before.end(), tid)) node.push_back(tid);
    {
        // A request first, so the threads have run and gone idle since.
        qk_bench::QuietStdout quiet;
        round_trip();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    double percent = 0, node_percent = 0;
    for (auto _ : state) {
        const double c0 = cpu_seconds(), n0 = threads_cpu_seconds(node);
        const auto t0 = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(2));
        const double wall =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        percent = 100.0 * (cpu_seconds() - c0) / wall;
        node_percent = 100.0 * (threads_cpu_seconds(node) - n0) / wall;
    }
    qk_host_close(0);
    state.counters["cpu_percent"] = percent;
    state.counters["node_threads"] = (double)node.size();
    state.counters["node_cpu_percent"] = node_percent;
}
BENCHMARK(BM_idle_node)->Name("idle node CPU")->Iterations(1)->UseRealTime();

}  // namespace
