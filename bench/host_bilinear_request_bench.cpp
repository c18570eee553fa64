// The bilinear-sampling request (id 78) from the host's post to the poll's
// return.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "host_request_bench.h"
#include "nodechip_bilinear_interpolate.h"
#include "qk_api_id.h"
#include "qk_host.h"

namespace {

// Times one bilinear-sampling request over a map and point list that are the same in each run. The
// map, the two coordinate arrays and the output are packed back to back from kG, so each address
// follows from the sizes before it.
constexpr uint64_t kG = 0x100000000ull;
constexpr int kC = 64, kH = 128, kW = 128, kP = 4096;
constexpr uint64_t kMapBytes = 4ull * kC * kH * kW;

// "samples per second" (channels x points): a 64 x 128 x 128 FP32 map
// sampled at 4096 random points inside it.
void BM_bilinear_request(benchmark::State &state) {
    const uint64_t ch = kG + kMapBytes, cw = ch + 4ull * kP, out = cw + 4ull * kP;
    // out is an absolute address, so kG is taken off to get a size: 4 MiB of map, 32 KiB of
    // coordinates, 1 MiB of output and 1 MiB to spare.
    qk_host_open(0, out + 4ull * kC * kP - kG + (1u << 20));
    qk_bench::fill(kG, (size_t)kC * kH * kW, QK_DTYPE_FP32);
    std::mt19937 g(1);
    // Coordinates span -0.5 up to 127.5, so a few fall below index 0 or above index 127.
    std::uniform_real_distribution<float> dh(-0.5f, (float)kH - 0.5f), dw(-0.5f, (float)kW - 0.5f);
    std::vector<float> hs(kP), ws(kP);
    for (int p = 0; p < kP; p++) {
        hs[p] = dh(g);
        ws[p] = dw(g);
    }
    qk_host_s2d(0, ch, hs.data(), hs.size() * 4);
    qk_host_s2d(0, cw, ws.data(), ws.size() * 4);
    qk_api_bilinear_interpolate_t rec = {};
    rec.input_global_addr = kG;
    rec.coord_h_global_addr = ch;
    rec.coord_w_global_addr = cw;
    rec.output_global_addr = out;
    rec.input_c = kC;
    rec.input_h = kH;
    rec.input_w = kW;
    rec.point_num = kP;
    rec.mode = 1;
    rec.border = 0;
    rec.dtype = QK_DTYPE_FP32;
    qk_bench::run_request(state, QK_API_ID_BILINEAR_INTERPOLATE, &rec, sizeof(rec),
                          (int64_t)kC * kP, "samples per second");
}
BENCHMARK(BM_bilinear_request)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
