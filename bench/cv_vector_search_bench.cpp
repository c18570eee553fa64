// Vector searches from the host's named-kernel post to the poll's return, on
// one core's worth of firmware: the asymmetric product-quantisation search
// (m 8, ksub 256, 16 queries, 1000000 vectors) in "query-vector pairs per
// second", the Hamming distance (100000 descriptors of 8 words against 64
// queries, of 32 words against 16 and of one word against 64) and float
// feature matching (d 128, 16 queries, 100000 descriptors) in
// "query-descriptor pairs per second". The search and the Hamming distance
// also time a plain single-thread loop of the same mathematics over the same
// data ("model / plain": the ratio of the median times).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "cv_bench_util.h"
#include "firmware_runtime.h"
#include "qk_api_id.h"
#include "qk_device_cv_vector_search.h"
#include "qk_device_faiss_pq.h"
#include "qk_host.h"

namespace {

constexpr uint64_t kGlobal = 0x100000000ull;
constexpr uint64_t kMemSize = 768ull << 20;

using qk_bench::put_bytes;
using qk_bench::put_floats;
using qk_bench::zelk_payload;


// Posts msg once to warm up, then once per iteration; pairs per iteration
// reported as a rate under counter.
void run_pairs(benchmark::State &state, const std::vector<uint8_t> &msg, double pairs,
               const char *counter) {
    qk_host_request(0, QK_API_ZELK, msg.data(), (uint32_t)msg.size());
    for (auto _ : state)
        benchmark::DoNotOptimize(qk_host_request(0, QK_API_ZELK, msg.data(), (uint32_t)msg.size()));
    state.counters[counter] =
        benchmark::Counter((double)state.iterations() * pairs, benchmark::Counter::kIsRate);
}

// The values put_floats and put_bytes write, for the plain loops.
std::vector<float> floats_of(size_t n, int seed) {
    std::vector<float> v(n);
    for (size_t i = 0; i < n; i++) v[i] = (float)((int)((i * 31 + seed * 7) % 9) - 4);
    return v;
}
std::vector<uint8_t> bytes_of(size_t n, int seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++) v[i] = (uint8_t)(i * 31 + seed);
    return v;
}

void BM_pq_adc_m8_ksub256_16x1000000(benchmark::State &state) {
    constexpr int q = 16, ny = 1000000, m = 8, ksub = 256, d = 64, dsub = d / m, k = 100;
    qk_host_open(0, kMemSize);
    faiss_api_indexPQ_ADCsearch_param_t rec = {};
    rec.centroids_addr = kGlobal;
    rec.query_addr = kGlobal + (1 << 20);
    rec.db_codes_addr = kGlobal + (2 << 20);
    rec.distance_addr = rec.db_codes_addr + (uint64_t)ny * m + (1 << 20);
    rec.label_addr = rec.distance_addr + (uint64_t)q * ny * 4;
    rec.d = d, rec.m = m, rec.ksub = ksub, rec.ny = ny, rec.query_vecs_num = q, rec.k = k;
    put_floats(rec.centroids_addr, (size_t)ksub * d, 1);
    put_floats(rec.query_addr, (size_t)q * d, 2);
    put_bytes(rec.db_codes_addr, (size_t)ny * m, 3);
    // Plain: each query's m x ksub table of squared distances, every
    // vector's sum of its m entries, the k smallest with their labels.
    const std::vector<float> cent = floats_of((size_t)ksub * d, 1);
    const std::vector<float> qv = floats_of((size_t)q * d, 2);
    const std::vector<uint8_t> codes = bytes_of((size_t)ny * m, 3);
    std::vector<float> table((size_t)m * ksub);
    std::vector<std::pair<float, int>> top(ny), best((size_t)q * k);
    auto plain = [&] {
        for (int i = 0; i < q; i++) {
            for (int j = 0; j < m; j++)
                for (int c = 0; c < ksub; c++) {
                    float s = 0;
                    for (int t = 0; t < dsub; t++) {
                        const float x = qv[(size_t)i * d + j * dsub + t] -
                                        cent[((size_t)j * ksub + c) * dsub + t];
                        s += x * x;
                    }
                    table[(size_t)j * ksub + c] = s;
                }
            for (int n = 0; n < ny; n++) {
                float s = 0;
                for (int j = 0; j < m; j++)
                    s += table[(size_t)j * ksub + codes[(size_t)n * m + j]];
                top[n] = {s, n};
            }
            std::partial_sort(top.begin(), top.begin() + k, top.end());
            std::copy(top.begin(), top.begin() + k, best.begin() + (size_t)i * k);
        }
    };
    qk_bench::time_against_plain(state, zelk_payload("faiss_api_indexPQ_ADCsearch", rec), plain);
    state.counters["query-vector pairs per second"] =
        (double)q * ny / (state.counters["model ms"] / 1e3);
    qk_host_close(0);
}
BENCHMARK(BM_pq_adc_m8_ksub256_16x1000000)
    ->Iterations(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The Hamming distance of q queries against ny descriptors of d words, with
// the plain loop beside it.
void hamming_against_plain(benchmark::State &state, int q, int ny, int d) {
    qk_host_open(0, kMemSize);
    cv_hanming_distance_param_t rec = {};
    rec.query_addr = kGlobal;
    rec.db_addr = kGlobal + (1 << 20);
    rec.distance_addr = rec.db_addr + (uint64_t)ny * d * 4;
    rec.d = d, rec.query_vecs_num = q, rec.ny = ny;
    put_bytes(rec.query_addr, (size_t)q * d * 4, 1);
    put_bytes(rec.db_addr, (size_t)ny * d * 4, 2);
    // Plain: the popcount of query ^ entry summed over the d words.
    const std::vector<uint8_t> qb = bytes_of((size_t)q * d * 4, 1);
    const std::vector<uint8_t> db = bytes_of((size_t)ny * d * 4, 2);
    std::vector<uint32_t> qw((size_t)q * d), dw((size_t)ny * d), out((size_t)q * ny);
    memcpy(qw.data(), qb.data(), qb.size());
    memcpy(dw.data(), db.data(), db.size());
    auto plain = [&] {
        for (int i = 0; i < q; i++)
            for (int e = 0; e < ny; e++) {
                uint32_t s = 0;
                for (int w = 0; w < d; w++)
                    s += (uint32_t)__builtin_popcount(qw[(size_t)i * d + w] ^
                                                      dw[(size_t)e * d + w]);
                out[(size_t)i * ny + e] = s;
            }
    };
    qk_bench::time_against_plain(state, zelk_payload("cv_hanming_distance_t9k", rec), plain);
    state.counters["query-descriptor pairs per second"] =
        (double)q * ny / (state.counters["model ms"] / 1e3);
    qk_host_close(0);
}

void BM_hamming_d8_64x100000(benchmark::State &state) {
    hamming_against_plain(state, 64, 100000, 8);
}
BENCHMARK(BM_hamming_d8_64x100000)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// Descriptors of 1024 bits: whole vectors of words in every block.
void BM_hamming_d32_16x100000(benchmark::State &state) {
    hamming_against_plain(state, 16, 100000, 32);
}
BENCHMARK(BM_hamming_d32_16x100000)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// Descriptors of one word: one element per block, 20480 of them in one chunk.
void BM_hamming_d1_64x100000(benchmark::State &state) {
    hamming_against_plain(state, 64, 100000, 1);
}
BENCHMARK(BM_hamming_d1_64x100000)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_feature_match_fp32_d128_16x100000(benchmark::State &state) {
    constexpr int q = 16, ny = 100000, d = 128;
    qk_host_open(0, kMemSize);
    cv_feature_match_param_t rec = {};
    rec.query_addr = kGlobal;
    rec.db_scale_addr = kGlobal + (1 << 20);
    rec.best_score_addr = kGlobal + (2 << 20);
    rec.label_addr = kGlobal + (3 << 20);
    rec.db_addr = kGlobal + (4 << 20);
    rec.db_trans_addr = rec.db_addr + (uint64_t)ny * d * 4;
    rec.score_addr = rec.db_trans_addr + (uint64_t)ny * d * 4;
    rec.query_vecs_num = q, rec.d = d, rec.ny = ny;
    put_floats(rec.query_addr, (size_t)q * d, 1);
    put_floats(rec.db_addr, (size_t)ny * d, 2);
    put_floats(rec.db_scale_addr, ny, 3);
    run_pairs(state, zelk_payload("cv_feature_match_t9k", rec), (double)q * ny,
              "query-descriptor pairs per second");
    qk_host_close(0);
}
BENCHMARK(BM_feature_match_fp32_d128_16x100000)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
