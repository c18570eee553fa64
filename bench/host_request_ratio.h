#ifndef QK_BENCH_HOST_REQUEST_RATIO_H
#define QK_BENCH_HOST_REQUEST_RATIO_H

// A request timed from the post to the poll's return on a warm node against
// a plain single-thread loop of the same mathematics over the same arrays,
// both in the same run (ratio_bench.h): the counter "x plain loop" is the
// request's time over the loop's. Standard output is muted while timing,
// since the router prints a line per request; the node is closed afterwards.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <functional>

#include "host_request_bench.h"
#include "qk_host.h"
#include "ratio_bench.h"

namespace qk_bench {

inline void run_request_against(benchmark::State &state, uint32_t id, const void *rec,
                                uint32_t size, int64_t elements, const char *label,
                                const std::function<void()> &reference) {
    {
        QuietStdout quiet;
        time_against(
            state, "x plain loop",
            [&] { benchmark::DoNotOptimize(qk_host_request(0, id, rec, size)); }, reference);
    }
    state.SetItemsProcessed((int64_t)state.iterations() * elements);
    state.SetLabel(label);
    qk_host_close(0);
}

// The elements fill() writes, read back as floats for a reference loop.
inline std::vector<float> filled_floats(size_t count) {
    std::vector<float> v(count);
    for (size_t i = 0; i < count; i++) v[i] = (float)((int)(i % 7) - 3);
    return v;
}

}  // namespace qk_bench

#endif
