// Group and layer normalisation requests from post to poll, in normalised
// elements per second: id 81 on FP32 (4096, 1024) rows with weight and bias,
// id 80 on FP32 (8, 256, 56, 56) in 32 groups with the per-channel affine
// step. Each is read against a plain loop of the same mathematics over the
// same arrays.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "base_def.h"
#include "host_request_bench.h"
#include "host_request_ratio.h"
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

// The plain loop: rows of inner elements to zero mean and unit variance,
// then y x w + b with w and b per element of the row (layer) or per
// channel of hw elements (group, channel_of(row, i)).
struct norm_reference {
    int64_t rows, inner;
    std::vector<float> x, w, b, y, mean, rstd;
    norm_reference(int64_t r, int64_t n, int64_t channels)
        : rows(r), inner(n), x(qk_bench::filled_floats((size_t)(r * n))),
          w(qk_bench::filled_floats((size_t)channels)), b(w), y(x.size()), mean((size_t)r),
          rstd((size_t)r) {}
    template <typename Channel>
    void run(float eps, Channel channel_of) {
        for (int64_t r = 0; r < rows; r++) {
            const float *xr = &x[(size_t)(r * inner)];
            float *yr = &y[(size_t)(r * inner)];
            float s = 0.0f;
            for (int64_t i = 0; i < inner; i++) s += xr[i];
            const float m = s / (float)inner;
            float v = 0.0f;
            for (int64_t i = 0; i < inner; i++) v += (xr[i] - m) * (xr[i] - m);
            const float rs = 1.0f / std::sqrt(v / (float)inner + eps);
            for (int64_t i = 0; i < inner; i++) {
                const int64_t c = channel_of(r, i);
                yr[i] = (xr[i] - m) * rs * w[(size_t)c] + b[(size_t)c];
            }
            mean[(size_t)r] = m;
            rstd[(size_t)r] = rs;
        }
        benchmark::ClobberMemory();
    }
};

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
    norm_reference ref(rows, inner, inner);
    qk_bench::run_request_against(state, QK_API_ID_LAYER_NORM, &r, sizeof(r), rows * inner,
                                  "normalised elements per second", [&] {
                                      ref.run(r.eps, [](int64_t, int64_t i) { return i; });
                                  });
}
BENCHMARK(BM_layer_norm_request)->UseManualTime()->Unit(benchmark::kMillisecond);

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
    const int64_t groups = 32, per_group = c / groups;
    norm_reference ref(n * groups, per_group * hw, c);
    qk_bench::run_request_against(state, QK_API_ID_GROUP_NORM, &r, sizeof(r), n * c * hw,
                                  "normalised elements per second", [&] {
                                      ref.run(r.eps, [&](int64_t row, int64_t i) {
                                          return row % groups * per_group + i / hw;
                                      });
                                  });
}
BENCHMARK(BM_group_norm_request)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
