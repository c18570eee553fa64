// The indexing and selection requests from the host's post to the poll's
// return: where (id 53) over 4 Mi FP32 elements of which 10 % are non-zero,
// as a (1024, 4096) tensor so that both passes run; arg max over W of a
// (1, 1024, 64, 64) FP32 tensor (id 43); masked fill (id 66) of a
// (64, 256, 256) FP32 tensor under a (256, 256) mask; adaptive average
// pooling (id 70) of a (1, 256, 56, 56) FP32 tensor to 7 x 7. Reports input
// elements per second. The arg request is read against a plain loop over the
// same array.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "base_def.h"
#include "nodechip_adaptive_pool.h"
#include "nodechip_arg_parallel.h"
#include "nodechip_masked_fill.h"
#include "nodechip_where.h"
#include "qk_api_id.h"
#include "qk_host.h"
#include "ratio_bench.h"

namespace {

constexpr uint64_t G = GLOBAL_MEM_START_ADDR;
constexpr uint64_t kMemSize = 128ull << 20;
constexpr uint64_t kIn = G, kOut = G + (32ull << 20), kAux = G + (80ull << 20);

std::vector<float> put_floats(uint64_t addr, size_t count, int every) {
    std::vector<float> x(count, 0.0f);
    for (size_t i = 0; i < count; i++)
        if (every <= 1 || i % (size_t)every == 3) x[i] = (float)((int)(i % 97) - 48) + 0.5f;
    qk_host_s2d(0, addr, x.data(), x.size() * sizeof(float));
    return x;
}

template <typename Rec>
void run(benchmark::State &state, uint32_t id, const Rec &rec, double elements) {
    // Warm up once: first-touch page faults are the machine's.
    qk_host_request(0, id, &rec, sizeof(rec));
    for (auto _ : state) benchmark::DoNotOptimize(qk_host_request(0, id, &rec, sizeof(rec)));
    state.counters["elements/s"] =
        benchmark::Counter(elements, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_where_request(benchmark::State &state) {
    qk_host_open(0, kMemSize);
    const int h = 1024, w = 4096;
    put_floats(kIn, (size_t)h * w, 10);
    qk_api_where_t rec = {};
    rec.input_global_addr = kIn;
    rec.output_global_addr = kOut;
    rec.count_global_addr = kAux;
    rec.buffer_global_addr = kAux + 64;
    rec.shape[0] = h;
    rec.shape[1] = w;
    rec.dims = 2;
    rec.dtype = QK_DTYPE_FP32;
    run(state, QK_API_ID_WHERE, rec, (double)h * w);
    qk_host_close(0);
}

void BM_arg_request(benchmark::State &state) {
    qk_host_open(0, kMemSize);
    const std::vector<float> x = put_floats(kIn, (size_t)1024 * 64 * 64, 1);
    qk_api_arg_t rec = {};
    rec.input_global_addr = kIn;
    rec.index_global_addr = kOut;
    rec.value_global_addr = kAux;
    rec.n = 1, rec.c = 1024, rec.h = 64, rec.w = 64;
    rec.axis = 3;
    rec.index_is_int32 = 1;
    rec.dtype = QK_DTYPE_FP32;
    // The plain loop: the first largest value of every row of 64 and its
    // index.
    std::vector<int32_t> index(1024 * 64);
    std::vector<float> value(index.size());
    qk_host_request(0, QK_API_ID_ARG, &rec, sizeof(rec));  // warm-up
    qk_bench::time_against(
        state, "x plain loop",
        [&] { benchmark::DoNotOptimize(qk_host_request(0, QK_API_ID_ARG, &rec, sizeof(rec))); },
        [&] {
            for (size_t r = 0; r < index.size(); r++) {
                const float *xr = &x[r * 64];
                int best = 0;
                for (int i = 1; i < 64; i++)
                    if (xr[i] > xr[best]) best = i;
                index[r] = best;
                value[r] = xr[best];
            }
            benchmark::ClobberMemory();
        });
    state.counters["elements/s"] =
        benchmark::Counter(1024.0 * 64 * 64, benchmark::Counter::kIsIterationInvariantRate);
    qk_host_close(0);
}

void BM_masked_fill_request(benchmark::State &state) {
    qk_host_open(0, kMemSize);
    put_floats(kIn, (size_t)64 * 256 * 256, 1);
    put_floats(kAux, (size_t)256 * 256, 2);
    qk_api_masked_fill_t rec = {};
    rec.input_global_addr = kIn;
    rec.mask_global_addr = kAux;
    rec.output_global_addr = kOut;
    rec.input_shape[0] = 64, rec.input_shape[1] = 256, rec.input_shape[2] = 256;
    rec.mask_shape[0] = 256, rec.mask_shape[1] = 256;
    rec.input_dims = 3;
    rec.mask_dims = 2;
    rec.value = -1.0f;
    rec.dtype = QK_DTYPE_FP32;
    run(state, QK_API_ID_MASKED_FILL, rec, 64.0 * 256 * 256);
    qk_host_close(0);
}

void BM_adaptive_pool_request(benchmark::State &state) {
    qk_host_open(0, kMemSize);
    put_floats(kIn, (size_t)256 * 56 * 56, 1);
    qk_api_adaptive_pool_t rec = {};
    rec.input_global_addr = kIn;
    rec.output_global_addr = kOut;
    rec.shape[0] = 1, rec.shape[1] = 256, rec.shape[2] = 56, rec.shape[3] = 56;
    rec.dims = 4;
    rec.output_h = rec.output_w = 7;
    rec.kind = 0;
    rec.dtype = QK_DTYPE_FP32;
    run(state, QK_API_ID_ADAPTIVE_POOL, rec, 256.0 * 56 * 56);
    qk_host_close(0);
}

}  // namespace

BENCHMARK(BM_where_request)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_arg_request)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_masked_fill_request)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_adaptive_pool_request)->Unit(benchmark::kMillisecond)->UseRealTime();
