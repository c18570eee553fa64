// Filter and colour kernels from the host's named-kernel post to the poll's
// return, on one core's worth of firmware: "megapixels per second" of
// cv_gaussinan_blur_ with a 5 x 5 kernel and of cv_laplacian on one
// 1920 x 1080 plane, and of cv_yuv2rgb of a 1920 x 1080 4:2:0 image.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "cv_bench_util.h"
#include "firmware_runtime.h"
#include "qk_api_id.h"
#include "qk_device_cv_color.h"
#include "qk_device_cv_filter.h"
#include "qk_host.h"

namespace {

constexpr uint64_t kGlobal = 0x100000000ull;
constexpr uint64_t kMemSize = 64ull << 20;
constexpr int W = 1920, H = 1080;
constexpr int64_t kPixels = (int64_t)W * H;

using qk_bench::zelk_payload;

using qk_bench::pattern;

// Posts the message once to warm up, then once per iteration; the rate in
// megapixels of the 1920 x 1080 image per second.
void run_timed(benchmark::State &state, const std::vector<uint8_t> &msg) {
    qk_host_request(0, QK_API_ZELK, msg.data(), (uint32_t)msg.size());
    for (auto _ : state)
        benchmark::DoNotOptimize(qk_host_request(0, QK_API_ZELK, msg.data(), (uint32_t)msg.size()));
    qk_bench::set_pixel_rate(state, kPixels);
}

void BM_cv_gaussinan_blur_5x5_1080p(benchmark::State &state) {
    qk_host_open(0, kMemSize);
    const std::vector<uint8_t> img = pattern(kPixels, 1);
    std::vector<float> k(25, 1.0f / 32);
    cv_gaussinan_blur_param_t rec = {};
    rec.channels = 1;
    rec.src_addr[0] = kGlobal;
    rec.kernel_addr = kGlobal + (4 << 20);
    rec.dst_addr[0] = kGlobal + (8 << 20);
    rec.width[0] = W;
    rec.height[0] = H;
    rec.kw = rec.kh = 5;
    rec.src_stride[0] = rec.dst_stride[0] = W;
    qk_host_s2d(0, rec.src_addr[0], img.data(), img.size());
    qk_host_s2d(0, rec.kernel_addr, k.data(), k.size() * sizeof(float));
    run_timed(state, zelk_payload("cv_gaussinan_blur_", rec));
    qk_host_close(0);
}
BENCHMARK(BM_cv_gaussinan_blur_5x5_1080p)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_cv_laplacian_1080p(benchmark::State &state) {
    qk_host_open(0, kMemSize);
    const std::vector<uint8_t> img = pattern(kPixels, 4);
    const int8_t k[9] = {0, 1, 0, 1, -4, 1, 0, 1, 0};
    cv_laplacian_param_t rec = {};
    rec.channels = 1;
    rec.src_addr[0] = kGlobal;
    rec.kernel_addr = kGlobal + (4 << 20);
    rec.dst_addr[0] = kGlobal + (8 << 20);
    rec.width[0] = W;
    rec.height[0] = H;
    qk_host_s2d(0, rec.src_addr[0], img.data(), img.size());
    qk_host_s2d(0, rec.kernel_addr, k, sizeof(k));
    run_timed(state, zelk_payload("cv_laplacian", rec));
    qk_host_close(0);
}
BENCHMARK(BM_cv_laplacian_1080p)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_cv_yuv2rgb_420_1080p(benchmark::State &state) {
    qk_host_open(0, kMemSize);
    const std::vector<uint8_t> y = pattern(kPixels, 2), uv = pattern(kPixels / 4, 3);
    cv_yuv2rgb_param_t rec = {};
    rec.y_addr = kGlobal;
    rec.u_addr = kGlobal + (4 << 20);
    rec.v_addr = kGlobal + (6 << 20);
    rec.dst_addr = kGlobal + (8 << 20);
    rec.width = W;
    rec.height = H;
    rec.format = 0;
    qk_host_s2d(0, rec.y_addr, y.data(), y.size());
    qk_host_s2d(0, rec.u_addr, uv.data(), uv.size());
    qk_host_s2d(0, rec.v_addr, uv.data(), uv.size());
    run_timed(state, zelk_payload("cv_yuv2rgb", rec));
    qk_host_close(0);
}
BENCHMARK(BM_cv_yuv2rgb_420_1080p)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

