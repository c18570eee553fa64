// The tile layer inside a registered kernel, from the host's post to the
// poll's return.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "common_def.h"
#include "firmware_runtime.h"
#include "nodechip_tile.h"
#include "qk_api_id.h"
#include "qk_host.h"
#include "tpu_kernel.h"

namespace {

// Compares tiling a matrix twice along both axes in a registered kernel with plain row copies on
// the host. The benchmark registers tile_kernel under kName, uploads the input, and posts a
// payload carrying that name and the three addresses. The kernel unpacks the addresses and runs
// the layer between initialisation and poll. Shape and coefficients are not in the payload; the
// kernel takes them from constants.
constexpr uint64_t kGlobal = 0x100000000ull;
constexpr uint64_t kMemSize = 64ull << 20;
constexpr int kRows = 1024, kCols = 1024;
constexpr uint64_t kInBytes = 4ull * kRows * kCols;
constexpr uint64_t kOutBytes = 4 * kInBytes;
constexpr const char *kName = "tile_layer_bench";

// Host and kernel exchange this struct as raw bytes, so it must stay trivially copyable.
struct tile_args {
    uint64_t in, buf, out;
};

void tile_kernel(const void *record) {
    tile_args a;
    memcpy(&a, record, sizeof(a));
    const int shape[2] = {kRows, kCols}, coeff[2] = {2, 2};
    tpu_initialize();
    nodechip_tile(a.in, a.buf, a.out, shape, coeff, 2, 0, DT_FP32);
    tpu_poll();
}

// "tile output bytes per second": FP32 (1024, 1024) with coefficients (2, 2).
void BM_tile_layer_1024x1024_by_2x2(benchmark::State &state) {
    tpu_register_kernel_func(kName, tile_kernel);
    qk_host_open(0, kMemSize);
    std::vector<float> in((size_t)kRows * kCols);
    for (size_t i = 0; i < in.size(); i++) in[i] = (float)(i % 1000);
    qk_host_s2d(0, kGlobal, in.data(), kInBytes);
    // Offsets are 0 for the input, 4 MiB for the buffer and 20 MiB for the output, which ends at
    // 36 MiB.
    const tile_args args = {kGlobal, kGlobal + kInBytes, kGlobal + kInBytes + kOutBytes};
    // The zero fill terminates the copied name, since strlen leaves out the final null; the name
    // must therefore be shorter than the argument offset.
    std::vector<uint8_t> p(QK_API_ZELK_ARGS_OFFSET + sizeof(args), 0);
    memcpy(p.data(), kName, strlen(kName));
    memcpy(p.data() + QK_API_ZELK_ARGS_OFFSET, &args, sizeof(args));
    qk_host_request(0, QK_API_ZELK, p.data(), (uint32_t)p.size());  // warm-up
    for (auto _ : state)
        benchmark::DoNotOptimize(qk_host_request(0, QK_API_ZELK, p.data(), (uint32_t)p.size()));
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)kOutBytes);
    qk_host_close(0);
}
BENCHMARK(BM_tile_layer_1024x1024_by_2x2)->UseRealTime()->Unit(benchmark::kMillisecond);

// The reference: the same tile as row copies in host memory.
void BM_tile_plain_copies_1024x1024_by_2x2(benchmark::State &state) {
    std::vector<float> in((size_t)kRows * kCols), out(4 * in.size());
    for (size_t i = 0; i < in.size(); i++) in[i] = (float)(i % 1000);
    for (auto _ : state) {
        // Each output row is two copies of one input row, and r % kRows restarts the input for the
        // lower half: r = 1025 copies input row 1.
        for (int r = 0; r < 2 * kRows; r++)
            for (int k = 0; k < 2; k++)
                memcpy(&out[((size_t)r * 2 + k) * kCols], &in[(size_t)(r % kRows) * kCols],
                       4 * kCols);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)kOutBytes);
}
BENCHMARK(BM_tile_plain_copies_1024x1024_by_2x2)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
