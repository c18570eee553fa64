// The ROI pooling (id 48) and PS-ROI pooling (id 54) requests from the
// host's post to the poll's return.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "host_request_bench.h"
#include "nodechip_psroi_pooling.h"
#include "nodechip_roi_pooling.h"
#include "qk_api_id.h"

namespace {

// Measures two ROI pooling variants that share one global memory layout and one ROI generator.
// Each benchmark opens the device, fills the feature map, writes the ROIs, and then hands a filled
// record to the common request runner with the output element count of one request. The device has
// to be open before the fill and put_rois, since put_rois copies straight into its memory.
constexpr uint64_t kBase = 0x100000000ull;
constexpr uint64_t kIn = kBase;
constexpr uint64_t kRois = kBase + 0x1000000;
// The larger output, 300 * 256 * 49 floats or 15,052,800 bytes, just fits the 0xF00000
// (15,728,640) bytes before kScratch, so more ROIs or channels need a new layout.
constexpr uint64_t kOut = kBase + 0x1100000;
constexpr uint64_t kScratch = kBase + 0x2000000;
constexpr int kRoiNum = 300;

// kRoiNum five-value ROIs inside a map of w x h (scaled by 1 / scale).
void put_rois(int w, int h, float scale) {
    std::mt19937 rng(1);
    // The shares 0.6 and 0.4 add up to the whole image side: w 50 at scale 0.0625 gives 800, so x1
    // stays within 480, the extent within 320 and x2 within 800. The scale must match the record's
    // spatial_scale.
    std::uniform_real_distribution<float> fx(0.0f, w / scale * 0.6f), fy(0.0f, h / scale * 0.6f);
    std::uniform_real_distribution<float> ex(4.0f, w / scale * 0.4f), ey(4.0f, h / scale * 0.4f);
    std::vector<float> r;
    for (int i = 0; i < kRoiNum; i++) {
        const float x1 = fx(rng), y1 = fy(rng);
        r.insert(r.end(), {0.0f, x1, y1, x1 + ex(rng), y1 + ey(rng)});
    }
    qk_host_s2d(0, kRois, r.data(), r.size() * sizeof(float));
}

// "ROI pooling output elements per second": FP32 (1, 256, 38, 50), 300 ROIs, 7 x 7.
void BM_roi_pooling_request(benchmark::State &state) {
    qk_host_open(0, 128ull << 20);
    const int C = 256, H = 38, W = 50;
    qk_bench::fill(kIn, (size_t)C * H * W, QK_DTYPE_FP32);
    put_rois(W, H, 0.0625f);
    qk_api_roi_pooling_t rec = {};
    rec.input_addr = kIn, rec.rois_addr = kRois, rec.output_addr = kOut;
    rec.input_n = 1, rec.input_c = C, rec.input_h = H, rec.input_w = W;
    rec.roi_num = kRoiNum, rec.roi_len = 5, rec.pooled_h = 7, rec.pooled_w = 7;
    rec.spatial_scale = 0.0625f, rec.dtype = QK_DTYPE_FP32;
    // The 49 is pooled_h * pooled_w and has to follow those two fields.
    qk_bench::run_request(state, QK_API_ID_ROI_POOLING, &rec, sizeof(rec),
                          (int64_t)kRoiNum * C * 49, "ROI pooling output elements per second");
}
BENCHMARK(BM_roi_pooling_request)->UseRealTime()->Unit(benchmark::kMillisecond);

// "PS-ROI pooling output elements per second": D 10, G 7, H 20, W 20, 300 ROIs.
void BM_psroi_pooling_request(benchmark::State &state) {
    qk_host_open(0, 128ull << 20);
    const int D = 10, G = 7, H = 20, W = 20;
    qk_bench::fill(kIn, (size_t)D * G * G * H * W, QK_DTYPE_FP32);
    put_rois(W, H, 0.0625f);
    qk_api_psroi_pooling_t rec = {};
    rec.input_addr = kIn, rec.output_addr = kOut, rec.rois_addr = kRois;
    rec.scratch_addr = kScratch;
    // Each of the D outputs has its own channel for each of the G * G bins, hence 10 * 49 = 490
    // input channels.
    rec.input_n = 1, rec.input_c = D * G * G, rec.input_h = H, rec.input_w = W;
    rec.output_dim = D, rec.group_size = G, rec.roi_num = kRoiNum;
    rec.spatial_scale = 0.0625f, rec.dtype = QK_DTYPE_FP32;
    qk_bench::run_request(state, QK_API_ID_PSROI_POOLING, &rec, sizeof(rec),
                          (int64_t)kRoiNum * D * G * G, "PS-ROI pooling output elements per second");
}
BENCHMARK(BM_psroi_pooling_request)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
