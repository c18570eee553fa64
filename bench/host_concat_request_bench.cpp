// The concat request (id 32) from the host's post to the poll's return,
// timed against a plain single-thread loop of the same interleave over the
// same arrays in host memory ("concat / plain loop").
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "common_def.h"
#include "nodechip_concat.h"
#include "qk_api_id.h"
#include "qk_host.h"
#include "ratio_bench.h"

namespace {

constexpr uint64_t kGlobal = 0x100000000ull;
constexpr uint64_t kMemSize = 96ull << 20;
constexpr int kOuter = 1048576, kA = 2, kB = 3;
constexpr uint64_t kOutBytes = 4ull * kOuter * (kA + kB);

// The reference: row o of the output is row o of a, then row o of b.
void plain_concat(const float *a, const float *b, float *out) {
    for (size_t o = 0; o < (size_t)kOuter; o++) {
        memcpy(&out[o * (kA + kB)], &a[o * kA], kA * 4);
        memcpy(&out[o * (kA + kB) + kA], &b[o * kB], kB * 4);
    }
}

// "concat output bytes per second": FP32 (1048576, 2) and (1048576, 3) along
// axis 1, the channel-split scheme over several slices.
void BM_concat_request_1048576(benchmark::State &state) {
    qk_host_open(0, kMemSize);
    std::vector<float> a((size_t)kOuter * kA), b((size_t)kOuter * kB);
    std::vector<float> plain_out((size_t)kOuter * (kA + kB));
    for (size_t i = 0; i < a.size(); i++) a[i] = (float)i;
    for (size_t i = 0; i < b.size(); i++) b[i] = -(float)i;
    const uint64_t in_a = kGlobal, in_b = in_a + a.size() * 4, out = in_b + b.size() * 4;
    qk_host_s2d(0, in_a, a.data(), a.size() * 4);
    qk_host_s2d(0, in_b, b.data(), b.size() * 4);
    qk_api_concat_t rec = {};
    rec.input_global_addrs[0] = in_a;
    rec.input_global_addrs[1] = in_b;
    rec.output_global_addr = out;
    rec.input_shapes[0][0] = rec.input_shapes[1][0] = kOuter;
    rec.input_shapes[0][1] = kA;
    rec.input_shapes[1][1] = kB;
    rec.input_num = 2;
    rec.concat_axis = 1;
    rec.dims = 2;
    rec.dtype = QK_DTYPE_FP32;
    qk_bench::time_against(
        state, "concat / plain loop",
        [&] { benchmark::DoNotOptimize(qk_host_request(0, QK_API_ID_CONCAT, &rec, sizeof(rec))); },
        [&] {
            plain_concat(a.data(), b.data(), plain_out.data());
            benchmark::DoNotOptimize(plain_out.data());
        });
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)kOutBytes);
    state.SetLabel("concat output bytes per second");
    qk_host_close(0);
}
BENCHMARK(BM_concat_request_1048576)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
