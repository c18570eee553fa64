#ifndef QK_BENCH_RATIO_BENCH_H
#define QK_BENCH_RATIO_BENCH_H

// A figure read against its natural reference in the same run: the
// operation and the reference (memcpy for moves, a plain loop for
// element-wise work) each run once untimed (first-touch page faults are the
// machine's), then both in every iteration, each timed on its own. The
// reported time is the operation's (register the benchmark with
// UseManualTime); the counter named label is the operation's time over the
// reference's, so that a machine's load moves both. On a crowded machine the
// engine threads wait for a core, so the counter named label + " (cpu)" also
// gives the ratio of the process's CPU time (engine threads included), which
// such waits do not inflate.

#include <benchmark/benchmark.h>

#include <time.h>

#include <chrono>
#include <functional>
#include <string>

namespace qk_bench {

inline double seconds_of(const std::function<void()> &f) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

inline double process_cpu_seconds() {
    struct timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
}

// Wall and process CPU seconds of one call.
struct times {
    double wall = 0, cpu = 0;
    times &operator+=(const times &o) {
        wall += o.wall;
        cpu += o.cpu;
        return *this;
    }
};
inline times times_of(const std::function<void()> &f) {
    const double c0 = process_cpu_seconds();
    const double wall = seconds_of(f);
    return {wall, process_cpu_seconds() - c0};
}

inline void time_against(benchmark::State &state, const char *label,
                         const std::function<void()> &op, const std::function<void()> &reference) {
    op();
    reference();
    times op_t, reference_t;
    for (auto _ : state) {
        const times t = times_of(op);
        op_t += t;
        reference_t += times_of(reference);
        state.SetIterationTime(t.wall);
    }
    state.counters[label] = op_t.wall / reference_t.wall;
    state.counters[std::string(label) + " (cpu)"] = op_t.cpu / reference_t.cpu;
}

}  // namespace qk_bench

#endif
