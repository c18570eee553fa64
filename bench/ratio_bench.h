#ifndef QK_BENCH_RATIO_BENCH_H
#define QK_BENCH_RATIO_BENCH_H

// A figure read against its natural reference in the same run: the
// operation and the reference (memcpy for moves, a plain loop for
// element-wise work) each run once untimed (first-touch page faults are the
// machine's), then both in every iteration, each timed on its own. The
// reported time is the operation's (register the benchmark with
// UseManualTime); the counter named label is the operation's time over the
// reference's, so that a machine's load moves both.

#include <benchmark/benchmark.h>

#include <chrono>
#include <functional>

namespace qk_bench {

inline double seconds_of(const std::function<void()> &f) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

inline void time_against(benchmark::State &state, const char *label,
                         const std::function<void()> &op, const std::function<void()> &reference) {
    op();
    reference();
    double op_seconds = 0, reference_seconds = 0;
    for (auto _ : state) {
        const double s = seconds_of(op);
        op_seconds += s;
        reference_seconds += seconds_of(reference);
        state.SetIterationTime(s);
    }
    state.counters[label] = op_seconds / reference_seconds;
}

}  // namespace qk_bench

#endif
