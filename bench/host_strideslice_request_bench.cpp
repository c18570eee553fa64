// The strided-slice request (id 65) from the host's post to the poll's return.
#include <benchmark/benchmark.h>

#include <vector>

#include "common_def.h"
#include "nodechip_strideslice.h"
#include "qk_api_id.h"
#include "qk_host.h"

namespace {

// Compares a strided-slice request with a host loop that takes every second element of the last
// axis. The request benchmark uploads a patterned tensor and posts one record repeatedly, while
// the reference works on its own host vectors and needs no device. Both report kOutBytes per
// iteration, so their rates count bytes written, not bytes read.
constexpr uint64_t kGlobal = 0x100000000ull;
constexpr uint64_t kMemSize = 128ull << 20;
constexpr int kC = 64, kH = 512, kW = 512;
constexpr uint64_t kInElems = (uint64_t)kC * kH * kW;
constexpr uint64_t kOutBytes = 4 * kInElems / 2;

// "strided-slice output bytes per second": FP32 (1, 64, 512, 512) with
// strides (1, 1, 1, 2), through the local pipeline.
void BM_strideslice_request_64x512x512(benchmark::State &state) {
    qk_host_open(0, kMemSize);
    std::vector<float> in(kInElems);
    for (size_t i = 0; i < in.size(); i++) in[i] = (float)(i % 4093);
    qk_host_s2d(0, kGlobal, in.data(), in.size() * 4);
    qk_api_strideslice_t rec = {};
    rec.input_global_addr = kGlobal;
    // The input fills exactly 64 MiB, so the output starts right behind it and its 32 MiB end at
    // 96 MiB, within kMemSize.
    rec.output_global_addr = kGlobal + in.size() * 4;
    const int shape[4] = {1, kC, kH, kW};
    // Each axis ends at its full size with stride 1; only the last stride is then raised to 2,
    // which leaves 512 / 2 = 256 elements per row.
    for (int i = 0; i < 4; i++) {
        rec.input_shape[i] = shape[i];
        rec.end_index[i] = shape[i];
        rec.strides[i] = 1;
    }
    rec.strides[3] = 2;
    rec.dims = 4;
    rec.dtype = QK_DTYPE_FP32;
    qk_host_request(0, QK_API_ID_STRIDESLICE, &rec, sizeof(rec));  // warm-up
    for (auto _ : state)
        benchmark::DoNotOptimize(qk_host_request(0, QK_API_ID_STRIDESLICE, &rec, sizeof(rec)));
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)kOutBytes);
    state.SetLabel("strided-slice output bytes per second");
    qk_host_close(0);
}
BENCHMARK(BM_strideslice_request_64x512x512)->UseRealTime()->Unit(benchmark::kMillisecond);

// The reference: the same slice as a plain loop in host memory.
void BM_strideslice_plain_loop_64x512x512(benchmark::State &state) {
    std::vector<float> in(kInElems, 1.0f), out(kInElems / 2);
    for (auto _ : state) {
        // The leading axes collapse into 64 * 512 = 32,768 rows. For r = 1 and x = 3, out[259]
        // takes in[518].
        for (size_t r = 0; r < (size_t)kC * kH; r++)
            for (size_t x = 0; x < (size_t)kW / 2; x++) out[r * (kW / 2) + x] = in[r * kW + 2 * x];
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)kOutBytes);
    state.SetLabel("strided-slice output bytes per second");
}
BENCHMARK(BM_strideslice_plain_loop_64x512x512)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
