#ifndef QK_BENCH_HOST_REQUEST_BENCH_H
#define QK_BENCH_HOST_REQUEST_BENCH_H

// Timing one host request from the post to the poll's return: standard
// output muted while timing (the router prints a line per request), one
// warm-up request, the node closed afterwards.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>

#include "qk_host.h"

namespace qk_bench {

// Sends standard output to /dev/null for the life of the object.
class QuietStdout {
public:
    QuietStdout() {
        fflush(stdout);
        saved_ = dup(1);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        close(null);
    }
    ~QuietStdout() {
        fflush(stdout);
        dup2(saved_, 1);
        close(saved_);
    }
    QuietStdout(const QuietStdout &) = delete;
    QuietStdout &operator=(const QuietStdout &) = delete;

private:
    int saved_;
};

// Times the request on node 0, reports elements items per iteration under
// label and closes the node.
inline void run_request(benchmark::State &state, uint32_t id, const void *rec, uint32_t size,
                        int64_t elements, const char *label) {
    {
        QuietStdout quiet;
        qk_host_request(0, id, rec, size);  // warm-up
        for (auto _ : state) benchmark::DoNotOptimize(qk_host_request(0, id, rec, size));
    }
    state.SetItemsProcessed((int64_t)state.iterations() * elements);
    state.SetLabel(label);
    qk_host_close(0);
}

}  // namespace qk_bench

#endif
