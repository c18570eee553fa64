// The ROI align request (id 52) from the host's post to the poll's return.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "common_def.h"
#include "nodechip_roi_align.h"
#include "qk_api_id.h"
#include "qk_host.h"

namespace {

// Measures the rate of one ROI align request on device 0 with synthetic data. The benchmark opens
// the device, copies a seeded random map and ROI list into global memory, and describes them in
// one zeroed record. That same record is posted for the warm-up and in each timed iteration, so
// setup and close stay outside the measurement.
constexpr uint64_t kGlobal = 0x100000000ull;
constexpr uint64_t kMemSize = 64ull << 20;
constexpr int kC = 256, kH = 50, kW = 50, kRois = 300, kP = 7;

// "ROI align output elements per second": FP32 input (1, 256, 50, 50), 300
// ROIs, 7 x 7 bins, sampling_ratio 2.
void BM_roi_align_request(benchmark::State &state) {
    qk_host_open(0, kMemSize);
    std::mt19937 rng(1);
    // Origins up to 120 plus extents up to 80 keep corners within 200, and 200 * spatial_scale
    // 0.25 = 50, the map's height and width.
    std::uniform_real_distribution<float> v(-1.0f, 1.0f), pos(0.0f, 120.0f), ext(8.0f, 80.0f);
    std::vector<float> in((size_t)kC * kH * kW);
    for (float &x : in) x = v(rng);
    std::vector<float> rois;
    for (int i = 0; i < kRois; i++) {
        const float x1 = pos(rng), y1 = pos(rng);
        rois.insert(rois.end(), {0.0f, x1, y1, x1 + ext(rng), y1 + ext(rng)});
    }
    // The gaps must hold the data: 2,560,000 input bytes in 0x1000000 and 6,000 ROI bytes in
    // 0x10000.
    const uint64_t in_at = kGlobal, roi_at = in_at + 0x1000000, out_at = roi_at + 0x10000;
    qk_host_s2d(0, in_at, in.data(), in.size() * 4);
    qk_host_s2d(0, roi_at, rois.data(), rois.size() * 4);
    qk_api_roi_align_t rec = {};
    rec.input_addr = in_at;
    rec.rois_addr = roi_at;
    rec.output_addr = out_at;
    rec.input_n = 1, rec.input_c = kC, rec.input_h = kH, rec.input_w = kW;
    rec.roi_num = kRois, rec.roi_len = 5, rec.pooled_height = kP, rec.pooled_width = kP;
    rec.spatial_scale = 0.25f;
    rec.sampling_ratio = 2;
    rec.dtype = QK_DTYPE_FP32;
    qk_host_request(0, QK_API_ID_ROI_ALIGN, &rec, sizeof(rec));  // warm-up
    for (auto _ : state)
        benchmark::DoNotOptimize(qk_host_request(0, QK_API_ID_ROI_ALIGN, &rec, sizeof(rec)));
    state.SetItemsProcessed((int64_t)state.iterations() * kRois * kC * kP * kP);
    state.SetLabel("ROI align output elements per second");
    qk_host_close(0);
}
BENCHMARK(BM_roi_align_request)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
