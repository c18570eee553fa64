// The grid-sample request (id 68) from the host's post to the poll's return.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "host_request_bench.h"
#include "nodechip_grid_sample.h"
#include "qk_api_id.h"

namespace {

constexpr int kN = 1, kC = 64, kH = 256, kW = 256, kOH = 256, kOW = 256;
constexpr uint64_t kIn = 0x100000000ull;
constexpr uint64_t kInCount = (uint64_t)kN * kC * kH * kW;
constexpr uint64_t kPositions = (uint64_t)kN * kOH * kOW;
constexpr uint64_t kOutCount = kPositions * kC;

// "grid-sample output elements per second": FP32 (1, 64, 256, 256) sampled
// on a 256 x 256 grid (a slightly rotated and scaled copy of the plane, some
// points outside it), zeros padding.
void BM_grid_sample_request(benchmark::State &state) {
    const uint64_t grid = kIn + 4 * kInCount, out = grid + 8 * kPositions;
    qk_host_open(0, out - kIn + 4 * kOutCount + (1u << 20));
    qk_bench::fill(kIn, kInCount, QK_DTYPE_FP32);
    std::vector<float> g(2 * kPositions);
    for (int y = 0; y < kOH; y++)
        for (int x = 0; x < kOW; x++) {
            const float u = 2.0f * (float)x / (float)(kOW - 1) - 1.0f;
            const float v = 2.0f * (float)y / (float)(kOH - 1) - 1.0f;
            g[2 * ((size_t)y * kOW + x)] = 1.1f * (0.98f * u - 0.17f * v);
            g[2 * ((size_t)y * kOW + x) + 1] = 1.1f * (0.17f * u + 0.98f * v);
        }
    qk_host_s2d(0, grid, g.data(), g.size() * sizeof(float));
    qk_api_grid_sample_t rec = {};
    rec.input_global_addr = kIn;
    rec.grid_global_addr = grid;
    rec.output_global_addr = out;
    rec.input_n = kN;
    rec.input_c = kC;
    rec.input_h = kH;
    rec.input_w = kW;
    rec.output_h = kOH;
    rec.output_w = kOW;
    rec.interp_mode = GridSampleNearest;
    rec.dtype = QK_DTYPE_FP32;
    qk_bench::run_request(state, QK_API_ID_GRID_SAMPLE, &rec, sizeof(rec), (int64_t)kOutCount,
                          "grid-sample output elements per second");
}
BENCHMARK(BM_grid_sample_request)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
