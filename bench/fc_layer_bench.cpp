// Fully connected layer throughput through request id 7: each iteration
// routes one request (the router starts the request, the layer issues its
// tiles, the router polls), timed from the route call to the poll's return.
// Reports "fc GMAC/s" (multiply-accumulates per second).
//   - FP32 L (256 x 1024), R (1024 x 1024) with a bias: the tiled product;
//   - FP16 L (64 x 256), R (256 x 65536), FP32 Y, no bias: the large-weight
//     product.
#include <benchmark/benchmark.h>

#include <stdio.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "api_route.h"
#include "cmodel_memory.h"
#include "cmodel_runtime.h"
#include "nodechip_fc.h"
#include "qk_api_id.h"
#include "tpu_kernel.h"

namespace {

constexpr uint64_t kGlobal = 0x100000000ull;
constexpr uint64_t kMemSize = 128ull << 20;
constexpr uint64_t kL = kGlobal, kR = kGlobal + (8ull << 20), kB = kGlobal + (48ull << 20),
                   kY = kGlobal + (56ull << 20);

// Small integers in the operand's format: 0x3c00 + i is 1.0 and up in FP16.
void fill(uint64_t addr, size_t count, bool half) {
    if (half) {
        std::vector<uint16_t> v(count);
        for (size_t i = 0; i < count; i++) v[i] = (uint16_t)(0x3c00 + (i * 7) % 64);
        host_dma_copy_s2d_cmodel(addr, v.data(), v.size() * 2, 0);
        return;
    }
    std::vector<float> v(count);
    for (size_t i = 0; i < count; i++) v[i] = (float)((int)((i * 7) % 9) - 4);
    host_dma_copy_s2d_cmodel(addr, v.data(), v.size() * 4, 0);
}

void run(benchmark::State &state, int M, int K, int N, bool bias, qk_data_type_t L,
         qk_data_type_t Y) {
    cmodel_init(0, kMemSize);
    set_cur_nodechip_idx(0);
    const bool half = L == QK_DTYPE_FP16;
    fill(kL, (size_t)M * K, half);
    fill(kR, (size_t)K * N, half);
    fill(kB, (size_t)N, half);
    qk_api_fc_t rec = {};
    rec.L_global_addr = kL;
    rec.R_global_addr = kR;
    rec.bias_global_addr = kB;
    rec.Y_global_addr = kY;
    rec.L_row_num = M;
    rec.L_col_num = K;
    rec.R_col_num = N;
    rec.have_bias = bias;
    rec.L_dtype = rec.R_dtype = L;
    rec.Y_dtype = Y;
    // The router's two lines per request would swamp the report.
    fflush(stdout);
    const int saved = dup(1);
    FILE *null_out = fopen("/dev/null", "w");
    dup2(fileno(null_out), 1);
    api_route(QK_API_ID_FC, &rec, sizeof(rec));  // warm-up: first touch of the memories
    for (auto _ : state) benchmark::DoNotOptimize(api_route(QK_API_ID_FC, &rec, sizeof(rec)));
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
    fclose(null_out);
    state.counters["fc GMAC/s"] = benchmark::Counter(
        (double)M * K * N * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
    cmodel_deinit(0);
}

void BM_fc_fp32_256x1024x1024_bias(benchmark::State &state) {
    run(state, 256, 1024, 1024, true, QK_DTYPE_FP32, QK_DTYPE_FP32);
}
BENCHMARK(BM_fc_fp32_256x1024x1024_bias)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_fc_fp16_64x256x65536_large_weight(benchmark::State &state) {
    run(state, 64, 256, 65536, false, QK_DTYPE_FP16, QK_DTYPE_FP32);
}
BENCHMARK(BM_fc_fp16_64x256x65536_large_weight)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
