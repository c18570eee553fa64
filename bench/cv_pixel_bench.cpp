// Per-pixel image kernels from the host's named-kernel post to the poll's
// return, on one core's worth of firmware: "megapixels per second" of
// cv_absdiff on one 1920 x 1080 plane, and of cv_convert_to from three 8-bit
// planes to f32. The plain host loops over the same pixels run beside them
// for the ratio (kernel rate / loop rate); the absdiff one also in the same
// run ("model / plain": the ratio of the median times).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "cv_bench_util.h"
#include "firmware_runtime.h"
#include "qk_api_id.h"
#include "qk_device_cv_pixel.h"
#include "qk_device_cv_point.h"
#include "qk_host.h"

namespace {

constexpr uint64_t kGlobal = 0x100000000ull;
constexpr uint64_t kMemSize = 64ull << 20;
constexpr int W = 1920, H = 1080;
constexpr int64_t kPixels = (int64_t)W * H;

using qk_bench::zelk_payload;

using qk_bench::pattern;

void set_rate(benchmark::State &state) { qk_bench::set_pixel_rate(state, kPixels); }

void BM_cv_absdiff_1080p(benchmark::State &state) {
    qk_host_open(0, kMemSize);
    const std::vector<uint8_t> a = pattern(kPixels, 1), b = pattern(kPixels, 2);
    cv_absdiff_param_t rec = {};
    rec.channels = 1;
    rec.src0_addr[0] = kGlobal;
    rec.src1_addr[0] = kGlobal + (4 << 20);
    rec.dst_addr[0] = kGlobal + (8 << 20);
    rec.width[0] = W;
    rec.height[0] = H;
    rec.src0_stride[0] = rec.src1_stride[0] = rec.dst_stride[0] = W;
    qk_host_s2d(0, rec.src0_addr[0], a.data(), a.size());
    qk_host_s2d(0, rec.src1_addr[0], b.data(), b.size());
    std::vector<uint8_t> d(kPixels);
    // The plain loop of the same difference over the same planes.
    qk_bench::time_against_plain(state, zelk_payload("cv_absdiff", rec), [&] {
        for (int64_t i = 0; i < kPixels; i++)
            d[i] = (uint8_t)(a[i] > b[i] ? a[i] - b[i] : b[i] - a[i]);
        benchmark::DoNotOptimize(d.data());
    });
    state.counters["megapixels per second"] = kPixels / 1e6 / (state.counters["model ms"] / 1e3);
    qk_host_close(0);
}
BENCHMARK(BM_cv_absdiff_1080p)->Iterations(15)->UseManualTime()->Unit(benchmark::kMillisecond);

// The reference: |a - b| by a plain loop on the host.
void BM_absdiff_plain_loop_1080p(benchmark::State &state) {
    const std::vector<uint8_t> a = pattern(kPixels, 1), b = pattern(kPixels, 2);
    std::vector<uint8_t> d(kPixels);
    for (auto _ : state) {
        for (int64_t i = 0; i < kPixels; i++)
            d[i] = (uint8_t)(a[i] > b[i] ? a[i] - b[i] : b[i] - a[i]);
        benchmark::DoNotOptimize(d.data());
        benchmark::ClobberMemory();
    }
    set_rate(state);
}
BENCHMARK(BM_absdiff_plain_loop_1080p)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_cv_convert_to_1080p_u8x3_to_f32(benchmark::State &state) {
    qk_host_open(0, kMemSize);
    const std::vector<uint8_t> in = pattern(3 * kPixels, 3);
    cv_convert_to_param_t rec = {};
    rec.src_addr = kGlobal;
    rec.width = W;
    rec.img_w_stride = W;
    rec.height = H;
    const float ab[6] = {0.5f, 1.0f, 2.0f, -3.0f, 0.25f, 0.0f};
    memcpy(rec.alpha_beta, ab, sizeof(ab));
    rec.image_num = 1;
    rec.src_format = 1;
    rec.dst_format = 5;
    rec.dst_addr = kGlobal + (8 << 20);
    qk_host_s2d(0, rec.src_addr, in.data(), in.size());
    const std::vector<uint8_t> msg = zelk_payload("cv_convert_to", rec);
    qk_host_request(0, QK_API_ZELK, msg.data(), (uint32_t)msg.size());  // warm-up
    for (auto _ : state)
        benchmark::DoNotOptimize(qk_host_request(0, QK_API_ZELK, msg.data(), (uint32_t)msg.size()));
    set_rate(state);
    qk_host_close(0);
}
BENCHMARK(BM_cv_convert_to_1080p_u8x3_to_f32)->UseRealTime()->Unit(benchmark::kMillisecond);

// The reference: alpha * x + beta per plane to f32 by a plain loop.
void BM_convert_to_plain_loop_1080p(benchmark::State &state) {
    const std::vector<uint8_t> in = pattern(3 * kPixels, 3);
    std::vector<float> out(3 * kPixels);
    const float ab[6] = {0.5f, 1.0f, 2.0f, -3.0f, 0.25f, 0.0f};
    for (auto _ : state) {
        for (int j = 0; j < 3; j++)
            for (int64_t i = 0; i < kPixels; i++)
                out[j * kPixels + i] = (float)in[j * kPixels + i] * ab[2 * j] + ab[2 * j + 1];
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    set_rate(state);
}
BENCHMARK(BM_convert_to_plain_loop_1080p)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
