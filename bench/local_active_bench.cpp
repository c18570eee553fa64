// Activation and lookup local kernels on one resident tile
// (resident_tile_bench.h):
//   sigmoid: code 1, per-batch flag 0, a (1, 64, 32, 32) FP32 tile, the
//            tables loaded by the kernel in every iteration; results/s;
//   lookup:  INT8 indices into a 256-entry FP32 table already in every lane,
//            a (1, 64, 64, 64) tile; elements/s.
#include <benchmark/benchmark.h>

#include <cstring>

#include "cmodel_memory.h"
#include "local_kernel_bench.h"
#include "nodechip_active.h"
#include "nodechip_elementwise.h"

namespace {

using qk_bench::run_resident;

void BM_active_sigmoid_fp32(benchmark::State &state) {
    const dim4 s = {1, 64, 32, 32};
    const local_addr_t in = 0x0, out = 0x1000, work = 0x4000;
    const auto fill = [] {
        for (int lane = 0; lane < 64; lane++) {
            uint8_t *p = get_local_memaddr_by_node(0, lane);
            for (int i = 0; i < 1024; i++) {
                const float v = -8.0f + 16.0f * (float)((i * 37 + lane) % 1024) / 1024.0f;
                memcpy(p + 4 * i, &v, 4);
            }
        }
    };
    run_resident(
        state, "elements/s", 64.0 * 32 * 32,
        [&] { nodechip_active_local(in, out, work, &s, DT_FP32, ACTIVE_SIGMOID, 0, nullptr); },
        fill);
}
BENCHMARK(BM_active_sigmoid_fp32)->UseRealTime();

void BM_lut_int8_index_fp32_table(benchmark::State &state) {
    const dim4 s = {1, 64, 64, 64};
    const local_addr_t index = 0x0, table = 0x1000, out = 0x2000, work = 0x6000;
    const auto fill = [] {
        for (int lane = 0; lane < 64; lane++) {
            uint8_t *p = get_local_memaddr_by_node(0, lane);
            for (int i = 0; i < 4096; i++) p[i] = (uint8_t)(i * 7 + lane);
            for (int k = 0; k < 256; k++) {
                const float v = 0.5f * (float)k - 64.0f;
                memcpy(p + 0x1000 + 4 * k, &v, 4);
            }
        }
    };
    run_resident(
        state, "elements/s", 64.0 * 64 * 64,
        [&] {
            nodechip_lut_local(index, table, out, work, &s, 256, DT_INT8, DT_FP32, DT_FP32, true);
        },
        fill);
}
BENCHMARK(BM_lut_int8_index_fp32_table)->UseRealTime();

}  // namespace
