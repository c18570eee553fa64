// The quantised-division request (id 64) from the host's post to the poll's
// return: 4 Mi DT_INT32 elements divided by 7 in mode 2 (rounded half away
// from zero), streamed through local memory by the layer's pipeline.
// Reports elements per second, beside a plain loop of the same division.
// The layer's split iterator prints its "[DBG] " lines on standard output.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "common_def.h"
#include "nodechip_quant_div.h"
#include "qk_api_id.h"
#include "qk_host.h"

namespace {

constexpr uint64_t kGlobal = 0x100000000ull;
constexpr uint64_t kMemSize = 64ull << 20;
constexpr uint64_t kCount = 4ull << 20;

void BM_quant_div_request_4Mi_int32_mode2(benchmark::State &state) {
    qk_host_open(0, kMemSize);
    std::vector<int32_t> in(kCount);
    for (size_t i = 0; i < in.size(); i++) in[i] = (int32_t)((i * 7919) % 2000001) - 1000000;
    qk_host_s2d(0, kGlobal, in.data(), kCount * 4);
    qk_api_quant_div_t rec = {};
    rec.input_global_addr = kGlobal;
    rec.output_global_addr = kGlobal + kCount * 4;
    rec.count = kCount;
    rec.divisor = 7;
    rec.quant_mode = 2;
    rec.input_dtype = rec.output_dtype = QK_DTYPE_INT32;
    qk_host_request(0, QK_API_ID_QUANT_DIV, &rec, sizeof(rec));  // warm-up
    for (auto _ : state)
        benchmark::DoNotOptimize(qk_host_request(0, QK_API_ID_QUANT_DIV, &rec, sizeof(rec)));
    state.counters["elements/s"] =
        benchmark::Counter((double)kCount, benchmark::Counter::kIsIterationInvariantRate);
    qk_host_close(0);
}
BENCHMARK(BM_quant_div_request_4Mi_int32_mode2)->UseRealTime()->Unit(benchmark::kMillisecond);

// The reference: the same division as a plain loop in host memory.
void BM_quant_div_plain_loop_4Mi(benchmark::State &state) {
    std::vector<int32_t> in(kCount), out(kCount);
    for (size_t i = 0; i < in.size(); i++) in[i] = (int32_t)((i * 7919) % 2000001) - 1000000;
    for (auto _ : state) {
        for (size_t i = 0; i < kCount; i++) out[i] = (int32_t)std::round((float)in[i] / 7.0f);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.counters["elements/s"] =
        benchmark::Counter((double)kCount, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_quant_div_plain_loop_4Mi)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
