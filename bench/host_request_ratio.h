#ifndef QK_BENCH_HOST_REQUEST_RATIO_H
#define QK_BENCH_HOST_REQUEST_RATIO_H

// The normalisation, reduction and softmax benchmarks time their requests
// against plain loops with run_request_against (host_request_bench.h); their
// reference loops read the filled elements back as floats.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "host_request_bench.h"

namespace qk_bench {

// The elements fill() writes, read back as floats for a reference loop.
inline std::vector<float> filled_floats(size_t count) {
    std::vector<float> v(count);
    for (size_t i = 0; i < count; i++) v[i] = (float)((int)(i % 7) - 3);
    return v;
}

}  // namespace qk_bench

#endif
