// Integer requantisation local kernel: mode 2 per channel on a resident
// (1, 64, 64, 64) DT_INT32 tile to DT_INT8, timed from the kernel call to
// tpu_poll. Reports output elements per second, beside a plain loop of the
// same requantisation over host arrays as the reference.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "cmodel_memory.h"
#include "nodechip_requant.h"
#include "tpu_kernel.h"

namespace {

constexpr int kC = 64, kH = 64, kW = 64;
constexpr double kElements = (double)kC * kH * kW;
constexpr local_addr_t kIn = 0x0, kOut = 0x10000, kParam = 0x20000;

void BM_requant_int_mode2_per_channel_int32_to_int8(benchmark::State &state) {
    cmodel_init(0, 1 << 20);
    set_cur_nodechip_idx(0);
    tpu_initialize();
    for (int lane = 0; lane < 64; lane++) {
        uint8_t *p = get_local_memaddr_by_node(0, lane);
        for (int i = 0; i < kH * kW; i++) {
            const int32_t v = (i * 7919 + lane * 31) % 2000001 - 1000000;
            memcpy(p + kIn + 4 * i, &v, 4);
        }
        const int32_t rec[3] = {0x40000000 + lane * 4096, -38, lane % 7 - 3};
        memcpy(p + kParam, rec, sizeof(rec));
    }
    const auto kernel = [] {
        nodechip_requant_int_local(kIn, kOut, kParam, 0, 1, kC, kH, kW, true, 0, 0, 0, DT_INT32,
                                   DT_INT8, 2, RM_HALF_AWAY_FROM_ZERO);
        tpu_poll();
    };
    kernel();  // first touch
    for (auto _ : state) kernel();
    state.counters["elements/s"] =
        benchmark::Counter(kElements, benchmark::Counter::kIsIterationInvariantRate);
    cmodel_deinit(0);
}
BENCHMARK(BM_requant_int_mode2_per_channel_int32_to_int8)->UseRealTime();

// The reference: multiply, rounding right shift, offset and saturation as a
// plain loop.
void BM_plain_loop_requant_int32_to_int8(benchmark::State &state) {
    std::vector<int32_t> in((size_t)kC * kH * kW);
    for (size_t i = 0; i < in.size(); i++) in[i] = (int32_t)((i * 7919) % 2000001) - 1000000;
    std::vector<int8_t> out(in.size());
    for (auto _ : state) {
        for (int c = 0; c < kC; c++) {
            const int64_t m = 0x40000000 + c * 4096, off = c % 7 - 3;
            for (int i = 0; i < kH * kW; i++) {
                const int64_t x = in[(size_t)c * kH * kW + i] * m;
                const int64_t a = x < 0 ? -x : x;
                const int64_t q = (a + (1ll << 37)) >> 38;
                out[(size_t)c * kH * kW + i] =
                    (int8_t)std::clamp<int64_t>((x < 0 ? -q : q) + off, -128, 127);
            }
        }
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.counters["elements/s"] =
        benchmark::Counter(kElements, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_plain_loop_requant_int32_to_int8);

}  // namespace
