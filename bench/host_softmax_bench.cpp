// Softmax requests from the host's post to the poll's return: the float
// softmax (id 20, FP32, 4096 rows of 1000) and the int8 table softmax
// (id 22, INT8 (1, 1000, 64, 64), the lane-folded road). The float one is
// read against a plain loop of the same mathematics over the same array.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "common_def.h"
#include "host_request_bench.h"
#include "host_request_ratio.h"
#include "nodechip_softmax.h"
#include "nodechip_softmax_tflite_fix8b.h"
#include "qk_api_id.h"
#include "qk_host.h"

namespace {

// Measures two softmax requests that both process 4,096,000 elements. The float case also passes a
// host loop to its runner, which computes the softmax row by row from x into y. The int8 case
// first uploads an exponential table and then quantised input, and its record points at both. Both
// cases place their data in the same regions, each after opening the device itself.
constexpr uint64_t kGlobal = 0x100000000ull;
constexpr uint64_t kMemSize = 64ull << 20;
// The table takes 1,024 of its 0x1000 bytes. The float input of 16,384,000 bytes is the largest
// and ends before the 24 MiB mark where the output starts.
constexpr uint64_t kTable = kGlobal, kIn = kGlobal + 0x1000, kOut = kGlobal + (24ull << 20);

// "softmax elements per second": id 20, FP32 (4096, 1000, 1).
void BM_softmax_fp32_request(benchmark::State &state) {
    qk_host_open(0, kMemSize);
    const int outer = 4096, chns = 1000;
    qk_bench::fill(kIn, (size_t)outer * chns, QK_DTYPE_FP32);
    qk_api_softmax_t rec = {};
    rec.input_global_addr = kIn;
    rec.output_global_addr = kOut;
    rec.outer_num = outer;
    rec.chns = chns;
    rec.inner_num = 1;
    rec.scale = 1.0f;
    rec.dtype = QK_DTYPE_FP32;
    const std::vector<float> x = qk_bench::filled_floats((size_t)outer * chns);
    std::vector<float> y(x.size());
    qk_bench::run_request_against(
        state, QK_API_ID_SOFTMAX, &rec, sizeof(rec), (int64_t)outer * chns,
        "softmax elements per second", [&] {
            for (int r = 0; r < outer; r++) {
                const float *xr = &x[(size_t)r * chns];
                float *yr = &y[(size_t)r * chns];
                // Subtracting the row maximum makes each exponent zero or negative, so exp cannot
                // overflow. The largest element adds exp(0) = 1, which also keeps the sum s from
                // being zero.
                float m = xr[0];
                for (int i = 1; i < chns; i++) m = xr[i] > m ? xr[i] : m;
                float s = 0.0f;
                for (int i = 0; i < chns; i++) s += (yr[i] = std::exp(xr[i] - m));
                const float inv = 1.0f / s;
                for (int i = 0; i < chns; i++) yr[i] *= inv;
            }
            benchmark::ClobberMemory();
        });
}
// With manual time the reported figure comes from the times set for each iteration, not from the
// clock around the loop.
BENCHMARK(BM_softmax_fp32_request)->UseManualTime()->Unit(benchmark::kMillisecond);

// "softmax elements per second": id 22, INT8 (1, 1000, 64, 64).
void BM_softmax_int8_table_request(benchmark::State &state) {
    qk_host_open(0, kMemSize);
    std::vector<float> table(256);
    // Entry i holds exp(-i / 24), falling from 1 at entry 0 to about 0.368 at entry 24.
    for (int i = 0; i < 256; i++) table[i] = std::exp(-(float)i / 24.0f);
    qk_host_s2d(0, kTable, table.data(), table.size() * 4);
    const int c = 1000, hw = 64 * 64;
    std::vector<int8_t> in((size_t)c * hw);
    // Residues run from 0 to 250, and those above 127 wrap to negative values: i = 4 gives 148,
    // stored as -108.
    for (size_t i = 0; i < in.size(); i++) in[i] = (int8_t)(i * 37 % 251);
    qk_host_s2d(0, kIn, in.data(), in.size());
    qk_api_softmax_tflite_fix8b_t rec = {};
    rec.input_global_addr = kIn;
    rec.output_global_addr = kOut;
    rec.table_global_addr = kTable;
    rec.n = 1;
    rec.c = c;
    rec.h = 64;
    rec.w = 64;
    rec.output_scale = 1.0f / 256;
    rec.input_dtype = QK_DTYPE_INT8;
    rec.output_dtype = QK_DTYPE_INT8;
    qk_bench::run_request(state, QK_API_ID_SOFTMAX_TFLITE_FIX8B, &rec, sizeof(rec),
                          (int64_t)c * hw, "softmax elements per second");
}
BENCHMARK(BM_softmax_int8_table_request)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

