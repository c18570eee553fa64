// Filter and colour kernels from the host's named-kernel post to the poll's
// return, on one core's worth of firmware: "megapixels per second" of
// cv_gaussinan_blur_ with a 5 x 5 kernel and of cv_laplacian on one
// 1920 x 1080 plane, and of cv_yuv2rgb of a 1920 x 1080 4:2:0 image. The
// blur and one pyramid step (cv_pyramid, 1920 x 1080 to 960 x 540) also time
// a plain single-thread loop of the same filter over the same plane
// ("model / plain": the ratio of the median times).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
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

// Row and column indices of a 5-tap window mirrored at the borders
// (... 2 1 | 0 1 2 ...), for positions -2 .. n + 1.
std::vector<int> mirrored(int n) {
    std::vector<int> v(n + 4);
    for (int i = -2; i < n + 2; i++)
        v[i + 2] = std::clamp(i < 0 ? -i : i >= n ? 2 * n - 2 - i : i, 0, n - 1);
    return v;
}

// The plain 5 x 5 float filter of an 8-bit plane with mirrored borders at
// the given output step, scaled, rounded half away from zero and saturated.
void plain_filter5(const std::vector<uint8_t> &src, std::vector<uint8_t> &dst, const float *k,
                   int step, float scale) {
    const std::vector<int> ry = mirrored(H), rx = mirrored(W);
    const int ow = (W + step - 1) / step, oh = (H + step - 1) / step;
    for (int y = 0; y < oh; y++)
        for (int x = 0; x < ow; x++) {
            float s = 0;
            for (int i = 0; i < 5; i++) {
                const uint8_t *row = src.data() + (size_t)ry[y * step + i] * W;
                for (int j = 0; j < 5; j++) s += k[i * 5 + j] * (float)row[rx[x * step + j]];
            }
            const float r = std::round(s * scale);
            dst[(size_t)y * ow + x] = (uint8_t)std::clamp(r, 0.0f, 255.0f);
        }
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
    std::vector<uint8_t> out(kPixels);
    qk_bench::time_against_plain(state, zelk_payload("cv_gaussinan_blur_", rec),
                                 [&] { plain_filter5(img, out, k.data(), 1, 1.0f); });
    state.counters["megapixels per second"] = kPixels / 1e6 / (state.counters["model ms"] / 1e3);
    qk_host_close(0);
}
BENCHMARK(BM_cv_gaussinan_blur_5x5_1080p)
    ->Iterations(9)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_cv_pyramid_1080p(benchmark::State &state) {
    qk_host_open(0, kMemSize);
    const std::vector<uint8_t> img = pattern(kPixels, 2);
    std::vector<float> k(25);
    const float taps[5] = {1, 4, 6, 4, 1};
    for (int i = 0; i < 25; i++) k[i] = taps[i / 5] * taps[i % 5];
    cv_pyramid_param_t rec = {};
    rec.src_addr = kGlobal;
    rec.kernel_addr = kGlobal + (4 << 20);
    rec.dst_addr = kGlobal + (8 << 20);
    rec.width = W, rec.height = H, rec.dst_width = W / 2;
    rec.src_stride = W, rec.dst_stride = W / 2;
    qk_host_s2d(0, rec.src_addr, img.data(), img.size());
    qk_host_s2d(0, rec.kernel_addr, k.data(), k.size() * sizeof(float));
    std::vector<uint8_t> out(kPixels / 4);
    qk_bench::time_against_plain(state, zelk_payload("cv_pyramid", rec),
                                 [&] { plain_filter5(img, out, k.data(), 2, 1.0f / 256); });
    state.counters["megapixels per second"] = kPixels / 1e6 / (state.counters["model ms"] / 1e3);
    qk_host_close(0);
}
BENCHMARK(BM_cv_pyramid_1080p)->Iterations(9)->UseManualTime()->Unit(benchmark::kMillisecond);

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

