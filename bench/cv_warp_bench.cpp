// Warps from the host's named-kernel post to the poll's return, on one
// core's worth of firmware, in "output megapixels per second" (10^6 output
// pixels, all planes of each counted once): the bilinear affine warp of three
// 8-bit planes of 1280 x 720 and the nearest-neighbour affine warp of three
// planes of 1920 x 1080, both by a slight rotation and scale of a source of
// the same size.
#include <benchmark/benchmark.h>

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

void put_image(uint64_t at, size_t n) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++) v[i] = (uint8_t)(i * 131 + (i >> 9));
    qk_host_s2d(0, at, v.data(), n);
}

template <typename Rec>
void fill_matrix(Rec &rec, int w, int h) {
    const float c = 0.98f * std::cos(0.1f), s = 0.98f * std::sin(0.1f);
    const float r[6] = {c, -s, 0.05f * (float)w, s, c, -0.05f * (float)h};
    for (int i = 0; i < 6; i++) rec.m[i] = r[i];
}

void run_rate(benchmark::State &state, const std::vector<uint8_t> &msg, double pixels) {
    qk_host_request(0, QK_API_ZELK, msg.data(), (uint32_t)msg.size());
    for (auto _ : state)
        benchmark::DoNotOptimize(qk_host_request(0, QK_API_ZELK, msg.data(), (uint32_t)msg.size()));
    state.counters["output megapixels per second"] = benchmark::Counter(
        (double)state.iterations() * pixels / 1e6, benchmark::Counter::kIsRate);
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
    put_image(r.src, 3ull * w * h);
    run_rate(state, qk_bench::zelk_payload("cv_api_warp_affine_bilinear_t9k", r), (double)w * h);
    qk_host_close(0);
}
BENCHMARK(BM_warp_affine_bilinear_u8_3x1280x720)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_warp_affine_nearest_u8_3x1920x1080(benchmark::State &state) {
    constexpr int w = 1920, h = 1080;
    qk_host_open(0, kMemSize);
    qk_cv_warp_affine_param_t r = {};
    r.src = slot(0), r.dst = slot(1), r.index_buf = slot(2), r.plane_buf = slot(3),
    r.gather_buf = slot(4);
    fill_matrix(r, w, h);
    r.src_h = h, r.src_w = w, r.dst_h = h, r.dst_w = w;
    put_image(r.src, 3ull * w * h);
    run_rate(state, qk_bench::zelk_payload("qk_cv_warp_affine_t9k", r), (double)w * h);
    qk_host_close(0);
}
BENCHMARK(BM_warp_affine_nearest_u8_3x1920x1080)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
