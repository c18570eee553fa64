// Group and layer normalisation requests from post to poll, in normalised
// elements per second: id 81 on FP32 (4096, 1024) rows with weight and bias,
// id 80 on FP32 (8, 256, 56, 56) in 32 groups with the per-channel affine
// step.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "base_def.h"
#include "host_request_bench.h"
#include "nodechip_group_norm.h"
#include "qk_api_id.h"
#include "qk_host.h"

namespace {

constexpr uint64_t kMemSize = 256ull << 20;
constexpr uint64_t G = GLOBAL_MEM_START_ADDR;
constexpr uint64_t kShape = G, kW = G + 0x10000, kB = G + 0x20000, kMean = G + 0x30000,
                   kRstd = G + 0x40000, kIn = G + (1ull << 20), kOut = G + (128ull << 20);

void open_with(const std::vector<int32_t> &shape, int64_t elements, int64_t channels) {
    qk_host_open(0, kMemSize);
    qk_host_s2d(0, kShape, shape.data(), shape.size() * 4);
    qk_bench::fill(kIn, (size_t)elements, QK_DTYPE_FP32);
    qk_bench::fill(kW, (size_t)channels, QK_DTYPE_FP32);
    qk_bench::fill(kB, (size_t)channels, QK_DTYPE_FP32);
}

void BM_layer_norm_request(benchmark::State &state) {
    const int64_t rows = 4096, inner = 1024;
    open_with({(int)rows, (int)inner}, rows * inner, inner);
    qk_api_layer_norm_t r = {};
    r.input_global_addr = kIn;
    r.weight_global_addr = kW;
    r.bias_global_addr = kB;
    r.output_global_addr = kOut;
    r.mean_global_addr = kMean;
    r.rstd_global_addr = kRstd;
    r.shape_global_addr = kShape;
    r.dims = 2;
    r.axis = 1;
    r.eps = 1e-5f;
    r.affine = 3;
    r.dtype = QK_DTYPE_FP32;
    qk_bench::run_request(state, QK_API_ID_LAYER_NORM, &r, sizeof(r), rows * inner,
                          "normalised elements per second");
}
BENCHMARK(BM_layer_norm_request)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_group_norm_request(benchmark::State &state) {
    const int64_t n = 8, c = 256, hw = 56 * 56;
    open_with({(int)n, (int)c, 56, 56}, n * c * hw, c);
    qk_api_group_norm_t r = {};
    r.input_global_addr = kIn;
    r.weight_global_addr = kW;
    r.bias_global_addr = kB;
    r.output_global_addr = kOut;
    r.shape_global_addr = kShape;
    r.dims = 4;
    r.axis = 1;
    r.group_num = 32;
    r.eps = 1e-5f;
    r.affine = 3;
    r.dtype = QK_DTYPE_FP32;
    qk_bench::run_request(state, QK_API_ID_GROUP_NORM, &r, sizeof(r), n * c * hw,
                          "normalised elements per second");
}
BENCHMARK(BM_group_norm_request)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
