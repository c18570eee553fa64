#ifndef QK_BENCH_HOST_REQUEST_BENCH_H
#define QK_BENCH_HOST_REQUEST_BENCH_H

// Shared pieces of the request benchmarks that post through the host
// runtime: tensor data written to node 0's global memory, and the timing of
// one request from the post to the poll's return (standard output muted
// while timing, since the router prints a line per request; one warm-up
// request; the node closed afterwards).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <vector>

#include "common_def.h"
#include "qk_host.h"
#include "ratio_bench.h"

namespace qk_bench {

inline int elem(qk_data_type_t t) { return t == QK_DTYPE_FP32 ? 4 : 2; }

// Small integers in FP32, and for the 16-bit types the bits of values in
// 1.0 .. 2.0 ranges, written to node 0's global memory.
inline void fill(uint64_t addr, size_t count, qk_data_type_t t) {
    std::vector<uint8_t> b(count * elem(t));
    for (size_t i = 0; i < count; i++) {
        if (t == QK_DTYPE_FP32) {
            const float v = (float)((int)(i % 7) - 3);
            memcpy(&b[i * 4], &v, 4);
        } else {
            const uint16_t v = (uint16_t)(0x3c00u + (i % 5) * 0x100u);
            memcpy(&b[i * 2], &v, 2);
        }
    }
    qk_host_s2d(0, addr, b.data(), b.size());
}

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

// count elements of type T read back from node 0's global memory at addr.
template <typename T>
std::vector<T> read_back(uint64_t addr, size_t count) {
    std::vector<T> v(count);
    qk_host_d2s(0, v.data(), addr, count * sizeof(T));
    return v;
}

// Times the request on node 0 and, in every iteration, reference: a plain
// single-thread loop of the same mathematics over host copies of the same
// arrays. The reported time is the request's (register the benchmark with
// UseManualTime); "x plain loop" is the request's time over the loop's
// ("(cpu)": process CPU time, engine threads included). Reports elements
// items per iteration under label and closes the node.
inline void run_request_against(benchmark::State &state, uint32_t id, const void *rec,
                                uint32_t size, int64_t elements, const char *label,
                                const std::function<void()> &reference) {
    {
        QuietStdout quiet;
        time_against(
            state, "x plain loop",
            [&] { benchmark::DoNotOptimize(qk_host_request(0, id, rec, size)); },
            [&] {
                reference();
                benchmark::ClobberMemory();
            });
    }
    state.SetItemsProcessed((int64_t)state.iterations() * elements);
    state.SetLabel(label);
    qk_host_close(0);
}

}  // namespace qk_bench

#endif
