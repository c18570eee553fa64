// Sparse 3-D convolution in kernels registered by name, post to poll: 4096
// random sites of a 64 x 64 x 64 grid, kernel 3 x 3 x 3 with pad 1, 16 input
// and 16 output channels; input sites per second.
//
// Submanifold: beside the figure the shares of the pair generation and of
// the matrix stage: a second run with the produced pair table and counts
// given as inputs skips the matching, and the difference is the pair
// generation's time.
//
// Regular (stride 2, through the dynamic entry): beside the figure the
// shares of the index generation, the sort and the matrix stage, from one
// more run watched from a second thread: the sorted keys landing in the rank
// region end the generation (and the sort engine's run), the zero fill of
// the output coordinates ends the ranking, and the return ends the matrix
// stage.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include "base_def.h"
#include "cmodel_memory.h"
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

// N unique random sites of the grid, their features and the weights.
void write_sites(int N, int grid, int channels) {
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
}

void subm_sparse_conv3d(benchmark::State &state) {
    const int N = (int)state.range(0), grid = 64, channels = 16;
    tpu_register_kernel_func("subm_conv3d_bench", subm_kernel);
    qk_host_open(0, 16ull << 20);
    write_sites(N, grid, channels);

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

// ---------------------------------------------------------------------------
// Regular form through the dynamic entry.

constexpr uint64_t kGather = G + (13ull << 20);
constexpr int kMaxOutput = 32 * 32 * 32;  // every output coordinate

struct normal_args {
    int32_t N, channels;
};

void normal_kernel(const void *p) {
    normal_args a;
    memcpy(&a, p, sizeof(a));
    normal_sparse_conv3d_global_param_t r = {};
    r.buffer_addr = kBuffer;
    r.gather_buffer_addr = kGather;
    r.max_output_num = kMaxOutput;
    r.coor_dim = 3;
    r.kernel_num = 27;
    r.output_c = a.channels;
    r.input_c = a.channels;
    for (int d = 0; d < 3; d++) {
        r.kernel[d] = 3;
        r.stride[d] = 2;
        r.pad[d] = 1;
        r.dilation[d] = 1;
        r.output_shape[d] = 32;
    }
    r.dtype = QK_DTYPE_FP32;
    tensor_spec_t in[4] = {}, out[2] = {};
    const uint64_t in_addr[4] = {kFeat, kCoor, kWeight, kMult};
    for (int i = 0; i < 4; i++) {
        in[i].addr = in_addr[i];
        in[i].dims = 2;
        in[i].shape[0] = a.N;
    }
    out[0].addr = kOutFeat;
    out[1].addr = kOutCoor;
    tpu_initialize();
    api_normal_sparse_conv3d_global(in, out, &r);
    tpu_poll();
}

// The first word of a region changing from the guard, seen from a second
// thread: the time since start.
struct watch {
    uint64_t offset;
    std::atomic<double> at{-1.0};
};

void watch_regions(const uint8_t *base, watch *w, int count, std::atomic<bool> *stop,
                   std::chrono::steady_clock::time_point start) {
    while (!stop->load(std::memory_order_acquire)) {
        for (int i = 0; i < count; i++) {
            if (w[i].at.load() >= 0) continue;
            const uint32_t v = __atomic_load_n((const uint32_t *)(base + w[i].offset),
                                               __ATOMIC_RELAXED);
            if (v != 0xa5a5a5a5u)
                w[i].at = std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
                              .count();
        }
    }
}

void normal_sparse_conv3d(benchmark::State &state) {
    const int N = (int)state.range(0), grid = 64, channels = 16;
    tpu_register_kernel_func("normal_conv3d_bench", normal_kernel);
    qk_host_open(0, 24ull << 20);
    write_sites(N, grid, channels);
    const normal_args a = {N, channels};
    const std::vector<uint8_t> msg = qk_bench::zelk_payload("normal_conv3d_bench", a);
    // The rank region of the workspace (after the pair lists, the proposal
    // coordinates, the keys and the coordinate list).
    const uint64_t Npad = (N + 63) / 64 * 64, rb = (4 * Npad + 63) / 64 * 64;
    const uint64_t rank = kBuffer + rb * (3 * 27 + 1) + (12 * Npad + 63) / 64 * 64 +
                          4ull * kMaxOutput + 12ull * kMaxOutput;
    double gen = 0, sort = 0, matrix = 0;
    {
        qk_bench::QuietStdout quiet;
        qk_host_request(0, QK_API_ZELK, msg.data(), (uint32_t)msg.size());  // warm-up
        for (auto _ : state)
            benchmark::DoNotOptimize(
                qk_host_request(0, QK_API_ZELK, msg.data(), (uint32_t)msg.size()));
        const uint32_t guard[16] = {0xa5a5a5a5u, 0xa5a5a5a5u, 0xa5a5a5a5u, 0xa5a5a5a5u,
                                    0xa5a5a5a5u, 0xa5a5a5a5u, 0xa5a5a5a5u, 0xa5a5a5a5u,
                                    0xa5a5a5a5u, 0xa5a5a5a5u, 0xa5a5a5a5u, 0xa5a5a5a5u,
                                    0xa5a5a5a5u, 0xa5a5a5a5u, 0xa5a5a5a5u, 0xa5a5a5a5u};
        qk_host_s2d(0, rank, guard, sizeof(guard));
        qk_host_s2d(0, kOutCoor, guard, sizeof(guard));
        watch w[2];
        w[0].offset = rank - G;
        w[1].offset = kOutCoor - G;
        std::atomic<bool> stop{false};
        const auto start = std::chrono::steady_clock::now();
        std::thread watcher(watch_regions, get_global_memaddr(0), w, 2, &stop, start);
        qk_host_request(0, QK_API_ZELK, msg.data(), (uint32_t)msg.size());
        const double total =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        stop.store(true, std::memory_order_release);
        watcher.join();
        gen = w[0].at / total;
        sort = (w[1].at - w[0].at) / total;
        matrix = (total - w[1].at) / total;
    }
    state.SetItemsProcessed((int64_t)state.iterations() * N);
    state.SetLabel("input sites");
    state.counters["index_generation_share"] = gen;
    state.counters["sort_share"] = sort;
    state.counters["matrix_stage_share"] = matrix;
    qk_host_close(0);
}
BENCHMARK(normal_sparse_conv3d)->Arg(4096)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
