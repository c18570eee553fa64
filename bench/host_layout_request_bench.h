#ifndef QK_BENCH_HOST_LAYOUT_REQUEST_BENCH_H
#define QK_BENCH_HOST_LAYOUT_REQUEST_BENCH_H

// Frame of the data-layout request benchmarks: a dense FP32 input at the
// start of global memory, an output of the same size right after it, and
// one request timed from the host's post to the poll's return.

#include <benchmark/benchmark.h>

#include <stdint.h>

#include <vector>

#include "qk_host.h"

namespace qk_bench {

constexpr uint64_t kLayoutIn = 0x100000000ull;

// Where the output of an input of bytes bytes goes.
constexpr uint64_t layout_out(uint64_t bytes) { return kLayoutIn + bytes; }

// Opens node 0, fills the input, posts the record once to warm up and then
// times it; bytes per second count the input's bytes.
inline void time_layout_request(benchmark::State &state, uint32_t id, const void *rec,
                                uint32_t size, uint64_t bytes, const char *label) {
    qk_host_open(0, 2 * bytes + (1u << 20));
    std::vector<float> in(bytes / 4);
    for (size_t i = 0; i < in.size(); i++) in[i] = (float)i;
    qk_host_s2d(0, kLayoutIn, in.data(), bytes);
    qk_host_request(0, id, rec, size);
    for (auto _ : state) benchmark::DoNotOptimize(qk_host_request(0, id, rec, size));
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)bytes);
    state.SetLabel(label);
    qk_host_close(0);
}

}  // namespace qk_bench

#endif
