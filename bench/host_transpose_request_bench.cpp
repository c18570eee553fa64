// The transpose request (id 31) from the host's post to the poll's return,
// timed against a plain single-thread loop of the same transpose over the
// same array in host memory ("transpose / plain loop").
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "common_def.h"
#include "nodechip_transpose.h"
#include "qk_api_id.h"
#include "qk_host.h"
#include "ratio_bench.h"

namespace {

constexpr uint64_t kGlobal = 0x100000000ull;
constexpr uint64_t kMemSize = 64ull << 20;
constexpr int kN = 64, kH = 256, kW = 256;
constexpr uint64_t kBytes = 4ull * kN * kH * kW;

// The reference: (n, h, w) to (n, w, h).
void plain_transpose(const float *in, float *out) {
    for (int n = 0; n < kN; n++)
        for (int w = 0; w < kW; w++)
            for (int h = 0; h < kH; h++)
                out[((size_t)n * kW + w) * kH + h] = in[((size_t)n * kH + h) * kW + w];
}

// "transpose bytes per second": an FP32 (64, 256, 256) tensor with order
// (0, 2, 1), which takes the tensor-engine N/W method.
void BM_transpose_request_64x256x256(benchmark::State &state) {
    qk_host_open(0, kMemSize);
    std::vector<float> in((size_t)kN * kH * kW), out(in.size());
    for (size_t i = 0; i < in.size(); i++) in[i] = (float)(i % 1000);
    qk_host_s2d(0, kGlobal, in.data(), kBytes);
    qk_api_transpose_t rec = {};
    rec.input_global_addr = kGlobal;
    rec.output_global_addr = kGlobal + kBytes;
    const int32_t shape[3] = {kN, kH, kW}, order[3] = {0, 2, 1};
    memcpy(rec.input_shape, shape, sizeof(shape));
    memcpy(rec.order, order, sizeof(order));
    rec.dims = 3;
    rec.buffer_global_addr = kGlobal + 2 * kBytes;
    rec.dtype = QK_DTYPE_FP32;
    qk_bench::time_against(
        state, "transpose / plain loop",
        [&] {
            benchmark::DoNotOptimize(qk_host_request(0, QK_API_ID_TRANSPOSE, &rec, sizeof(rec)));
        },
        [&] {
            plain_transpose(in.data(), out.data());
            benchmark::DoNotOptimize(out.data());
        });
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)kBytes);
    qk_host_close(0);
}
BENCHMARK(BM_transpose_request_64x256x256)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
