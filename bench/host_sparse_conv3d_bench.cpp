// Submanifold sparse 3-D convolution in a kernel registered by name, post to
// poll: 4096 random sites of a 64 x 64 x 64 grid, kernel 3 x 3 x 3 with pad 1,
// 16 input and 16 output channels; sites per second. Beside it the shares of
// the pair generation and of the matrix stage: a second run with the produced
// pair table and counts given as inputs skips the matching, and the
// difference is the pair generation's time.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "base_def.h"
#include "cv_bench_util.h"
#include "host_request_bench.h"
#include "nodechip_sparse_conv3d.h"
#include "qk_api_id.h"
#include "qk_host.h"
#include "tpu_kernel.h"

namespace {

constexpr uint64_t G = GLOBAL_MEM_START_ADDR;
constexpr uint64_t kFeat = G, kCoor = G + (1ull << 20), kMult = G + (2ull << 20),
                   kWeight = G + (3ull << 20), kOutFeat = G + (4ull << 20),
                   kOutCoor = G + (5ull << 20), kTable = G + (6ull << 20),
                   kNum = G + (7ull << 20), kGivenTable = G + (8ull << 20),
                   kGivenNum = G + (9ull << 20), kBuffer = G + (10ull << 20);

struct subm_args {
    uint64_t given_table, given_num;
    int32_t N, channels, has_indices;
};

void subm_kernel(const void *p) {
    subm_args a;
    memcpy(&a, p, sizeof(a));
    tpu_initialize();
    const int kernel[3] = {3, 3, 3}, ones[3] = {1, 1, 1}, zeros[3] = {0, 0, 0};
    nodechip_subm_sparse_conv3d_float(kFeat, kCoor, a.given_table, a.given_num, kWeight, kMult,
                                      kBuffer, kOutFeat, kOutCoor, kTable, kNum, -1, a.N, 1, 3,
                                      a.channels, a.channels, 27, 0, kernel, ones, ones, ones,
                                      false, a.has_indices != 0, zeros, DT_FP32);
    tpu_poll();
}

double seconds_of(const std::vector<uint8_t> &msg, int runs) {
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < runs; i++) qk_host_request(0, QK_API_ZELK, msg.data(), (uint32_t)msg.size());
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / runs;
}

void subm_sparse_conv3d(benchmark::State &state) {
    const int N = (int)state.range(0), grid = 64, channels = 16;
    tpu_register_kernel_func("subm_conv3d_bench", subm_kernel);
    qk_host_open(0, 16ull << 20);
    std::mt19937 rng(1);
    std::vector<int> cells(grid * grid * grid);
    for (size_t i = 0; i < cells.size(); i++) cells[i] = (int)i;
    std::shuffle(cells.begin(), cells.end(), rng);
    std::vector<int32_t> coor;
    for (int i = 0; i < N; i++) {
        const int c = cells[i];
        coor.insert(coor.end(), {0, c / (grid * grid), c / grid % grid, c % grid});
    }
    qk_host_s2d(0, kCoor, coor.data(), coor.size() * 4);
    const int32_t mult[3] = {128 * 128, 128, 1};
    qk_host_s2d(0, kMult, mult, sizeof(mult));
    qk_bench::fill(kFeat, (size_t)N * channels, QK_DTYPE_FP32);
    qk_bench::fill(kWeight, (size_t)27 * channels * channels, QK_DTYPE_FP32);

    const subm_args full = {0, 0, N, channels, 0};
    const subm_args given = {kGivenTable, kGivenNum, N, channels, 1};
    const std::vector<uint8_t> msg = qk_bench::zelk_payload("subm_conv3d_bench", full);
    const std::vector<uint8_t> given_msg = qk_bench::zelk_payload("subm_conv3d_bench", given);
    double full_s = 0, given_s = 0;
    {
        qk_bench::QuietStdout quiet;
        qk_host_request(0, QK_API_ZELK, msg.data(), (uint32_t)msg.size());  // warm-up
        for (auto _ : state)
            benchmark::DoNotOptimize(
                qk_host_request(0, QK_API_ZELK, msg.data(), (uint32_t)msg.size()));
        // The produced pairs as inputs of the matrix-stage-only runs.
        const size_t table_bytes = 2ull * 14 * ((N + 63) / 64 * 64) * 4;
        std::vector<uint8_t> buf(table_bytes);
        qk_host_d2s(0, buf.data(), kTable, table_bytes);
        qk_host_s2d(0, kGivenTable, buf.data(), table_bytes);
        qk_host_d2s(0, buf.data(), kNum, 64);
        qk_host_s2d(0, kGivenNum, buf.data(), 64);
        full_s = seconds_of(msg, 2);
        given_s = seconds_of(given_msg, 2);
    }
    state.SetItemsProcessed((int64_t)state.iterations() * N);
    state.SetLabel("sites");
    const double matrix = std::min(1.0, given_s / full_s);
    state.counters["pair_generation_share"] = 1.0 - matrix;
    state.counters["matrix_stage_share"] = matrix;
    qk_host_close(0);
}
BENCHMARK(subm_sparse_conv3d)->Arg(4096)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
