#ifndef QK_BENCH_CV_BENCH_UTIL_H
#define QK_BENCH_CV_BENCH_UTIL_H

// The named-kernel message of the image and matrix kernel benchmarks, the
// timed loop of one message with its "GMAC/s" rate, a pixel pattern and the
// "megapixels per second" rate.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <vector>

#include "firmware_runtime.h"
#include "qk_api_id.h"
#include "qk_host.h"

namespace qk_bench {

// The name from byte 0, the record at QK_API_ZELK_ARGS_OFFSET.
template <typename Rec>
std::vector<uint8_t> zelk_payload(const char *name, const Rec &rec) {
    std::vector<uint8_t> p(QK_API_ZELK_ARGS_OFFSET + sizeof(rec), 0);
    memcpy(p.data(), name, strlen(name));
    memcpy(p.data() + QK_API_ZELK_ARGS_OFFSET, &rec, sizeof(rec));
    return p;
}

// The iterations' multiply-accumulates per second, in units of 1e9.
inline void set_rate(benchmark::State &state, double macs) {
    state.counters["GMAC/s"] = benchmark::Counter((double)state.iterations() * macs / 1e9,
                                                  benchmark::Counter::kIsRate);
}

// Small integers as floats, or bytes, written to node 0 at at.
inline void put_floats(uint64_t at, size_t n, int seed) {
    std::vector<float> v(n);
    for (size_t i = 0; i < n; i++) v[i] = (float)((int)((i * 31 + seed * 7) % 9) - 4);
    qk_host_s2d(0, at, v.data(), n * 4);
}
inline void put_bytes(uint64_t at, size_t n, int seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++) v[i] = (uint8_t)(i * 31 + seed);
    qk_host_s2d(0, at, v.data(), n);
}

// n bytes of a fixed pattern that varies along and across rows.
inline std::vector<uint8_t> pattern(size_t n, int seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++) v[i] = (uint8_t)(i * 31 + seed * 7 + (i >> 9));
    return v;
}

// The iterations' pixels per second, in units of 1e6.
inline void set_pixel_rate(benchmark::State &state, int64_t pixels) {
    state.counters["megapixels per second"] = benchmark::Counter(
        (double)state.iterations() * (double)pixels / 1e6, benchmark::Counter::kIsRate);
}

// Posts msg to node 0 once to warm up, then once per iteration.
inline void run_kernel(benchmark::State &state, const std::vector<uint8_t> &msg, double macs) {
    qk_host_request(0, QK_API_ZELK, msg.data(), (uint32_t)msg.size());
    for (auto _ : state)
        benchmark::DoNotOptimize(qk_host_request(0, QK_API_ZELK, msg.data(), (uint32_t)msg.size()));
    set_rate(state, macs);
}

// Each iteration posts msg to node 0 (timed) and then runs plain, a plain
// single-thread loop of the same mathematics over the same data; after a
// warm-up of both, the medians of the two times and their ratio are
// reported as "model ms", "plain ms" and "model / plain".
template <typename Plain>
void time_against_plain(benchmark::State &state, const std::vector<uint8_t> &msg, Plain plain) {
    using clock = std::chrono::steady_clock;
    qk_host_request(0, QK_API_ZELK, msg.data(), (uint32_t)msg.size());
    plain();
    std::vector<double> model_ms, plain_ms;
    for (auto _ : state) {
        const auto t0 = clock::now();
        benchmark::DoNotOptimize(qk_host_request(0, QK_API_ZELK, msg.data(), (uint32_t)msg.size()));
        const auto t1 = clock::now();
        plain();
        benchmark::ClobberMemory();
        const auto t2 = clock::now();
        model_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        plain_ms.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
        state.SetIterationTime(model_ms.back() / 1e3);
    }
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v.empty() ? 0.0 : v[v.size() / 2];
    };
    const double m = median(model_ms), p = median(plain_ms);
    state.counters["model ms"] = m;
    state.counters["plain ms"] = p;
    state.counters["model / plain"] = p > 0 ? m / p : 0.0;
}

}  // namespace qk_bench

#endif
