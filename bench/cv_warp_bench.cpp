// Warps from the host's named-kernel post to the poll's return, on one
// core's worth of firmware, in "output megapixels per second" (10^6 output
// pixels, all planes of each counted once): the bilinear affine warp of three
// 8-bit planes of 1280 x 720 and the nearest-neighbour affine warp of three
// planes of 1920 x 1080, both by a slight rotation and scale of a source of
// the same size. Beside each, a plain single-thread loop of the same warp
// over the same planes ("model / plain": the ratio of the median times).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "cv_bench_util.h"
#include "qk_api_id.h"
#include "qk_device_cv_warp.h"
#include "qk_host.h"

namespace {

constexpr uint64_t kGlobal = 0x100000000ull;
constexpr uint64_t kMemSize = 256ull << 20;
constexpr uint64_t kSlot = 32ull << 20;  // every buffer in its own 32 MiB slot

uint64_t slot(int k) { return kGlobal + (uint64_t)k * kSlot; }

std::vector<uint8_t> put_image(uint64_t at, size_t n) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++) v[i] = (uint8_t)(i * 131 + (i >> 9));
    qk_host_s2d(0, at, v.data(), n);
    return v;
}

// The plain loops: three planes of w x h from a source of the same size.
void plain_bilinear(const std::vector<uint8_t> &src, std::vector<uint8_t> &dst, const float *m,
                    int w, int h) {
    const size_t plane = (size_t)w * h;
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            const float X = std::clamp(m[0] * x + m[1] * y + m[2], 0.0f, (float)(w - 1));
            const float Y = std::clamp(m[3] * x + m[4] * y + m[5], 0.0f, (float)(h - 1));
            const int x0 = (int)X, y0 = (int)Y;
            const int x1 = std::min(x0 + 1, w - 1), y1 = std::min(y0 + 1, h - 1);
            const float fx = X - (float)x0, fy = Y - (float)y0;
            for (int p = 0; p < 3; p++) {
                const uint8_t *s = src.data() + p * plane;
                const float v = (1 - fx) * (1 - fy) * s[(size_t)y0 * w + x0] +
                                fx * (1 - fy) * s[(size_t)y0 * w + x1] +
                                (1 - fx) * fy * s[(size_t)y1 * w + x0] +
                                fx * fy * s[(size_t)y1 * w + x1];
                dst[p * plane + (size_t)y * w + x] = (uint8_t)std::min(v + 0.5f, 255.0f);
            }
        }
}

void plain_nearest(const std::vector<uint8_t> &src, std::vector<uint8_t> &dst, const float *m,
                   int w, int h) {
    const size_t plane = (size_t)w * h;
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            const float X = std::clamp(m[0] * x + m[1] * y + m[2] + 0.5f, 0.0f, (float)(w - 1));
            const float Y = std::clamp(m[3] * x + m[4] * y + m[5] + 0.5f, 0.0f, (float)(h - 1));
            const size_t at = (size_t)Y * w + (size_t)X;
            for (int p = 0; p < 3; p++) dst[p * plane + (size_t)y * w + x] = src[p * plane + at];
        }
}

template <typename Rec>
void fill_matrix(Rec &rec, int w, int h) {
    const float c = 0.98f * std::cos(0.1f), s = 0.98f * std::sin(0.1f);
    const float r[6] = {c, -s, 0.05f * (float)w, s, c, -0.05f * (float)h};
    for (int i = 0; i < 6; i++) rec.m[i] = r[i];
}

// The rate of the model's median time.
void set_rate(benchmark::State &state, double pixels) {
    state.counters["output megapixels per second"] =
        pixels / 1e6 / (state.counters["model ms"] / 1e3);
}

void BM_warp_affine_bilinear_u8_3x1280x720(benchmark::State &state) {
    constexpr int w = 1280, h = 720;
    qk_host_open(0, kMemSize);
    cv_api_warp_affine_bilinear_param_t r = {};
    r.src = slot(0), r.dst = slot(1);
    for (int p = 0; p < 3; p++) r.plane_buf[p] = slot(2) + (uint64_t)p * (1 << 20);
    r.gather_buf[0] = slot(3), r.gather_buf[1] = slot(3) + (1 << 20);
    for (int k = 0; k < 4; k++) r.corner_buf[k] = slot(4) + (uint64_t)k * (4 << 20);
    r.src_is_u8 = 1, r.dst_is_u8 = 1;
    fill_matrix(r, w, h);
    r.channels = 3, r.src_h = h, r.src_w = w, r.dst_h = h, r.dst_w = w;
    const std::vector<uint8_t> src = put_image(r.src, 3ull * w * h);
    std::vector<uint8_t> dst(src.size());
    float m[6];
    for (int i = 0; i < 6; i++) m[i] = r.m[i];
    qk_bench::time_against_plain(
        state, qk_bench::zelk_payload("cv_api_warp_affine_bilinear_t9k", r),
        [&] { plain_bilinear(src, dst, m, w, h); });
    set_rate(state, (double)w * h);
    qk_host_close(0);
}
BENCHMARK(BM_warp_affine_bilinear_u8_3x1280x720)
    ->Iterations(7)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_warp_affine_nearest_u8_3x1920x1080(benchmark::State &state) {
    constexpr int w = 1920, h = 1080;
    qk_host_open(0, kMemSize);
    qk_cv_warp_affine_param_t r = {};
    r.src = slot(0), r.dst = slot(1), r.index_buf = slot(2), r.plane_buf = slot(3),
    r.gather_buf = slot(4);
    fill_matrix(r, w, h);
    r.src_h = h, r.src_w = w, r.dst_h = h, r.dst_w = w;
    const std::vector<uint8_t> src = put_image(r.src, 3ull * w * h);
    std::vector<uint8_t> dst(src.size());
    float m[6];
    for (int i = 0; i < 6; i++) m[i] = r.m[i];
    qk_bench::time_against_plain(state, qk_bench::zelk_payload("qk_cv_warp_affine_t9k", r),
                                 [&] { plain_nearest(src, dst, m, w, h); });
    set_rate(state, (double)w * h);
    qk_host_close(0);
}
BENCHMARK(BM_warp_affine_nearest_u8_3x1920x1080)
    ->Iterations(7)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
