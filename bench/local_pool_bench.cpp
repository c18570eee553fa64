// Pooling local kernels on one resident tile (local_kernel_bench.h): a 3 x 3,
// stride 1, pad 1 average with mode 1 border corrections over a (1, 64, 64,
// 64) tile, output 64 x 64. Reports window elements per second (output
// elements x 9):
//   fp32: nodechip_pooling_local in FP32;
//   int8: nodechip_pooling_fix8b_local in INT8 with the border rescaling.
#include <benchmark/benchmark.h>

#include <cstring>

#include "cmodel_memory.h"
#include "local_kernel_bench.h"
#include "nodechip_pooling.h"

namespace {

using qk_bench::run_resident;

constexpr double kWindowElements = 64.0 * 64 * 64 * 9;

void BM_pool_avg3x3_fp32(benchmark::State &state) {
    const dim4 s = {1, 64, 64, 64};
    const local_addr_t in = 0x0, out = 0x4000;
    const auto fill = [] {
        for (int lane = 0; lane < 64; lane++) {
            uint8_t *p = get_local_memaddr_by_node(0, lane);
            for (int i = 0; i < 4096; i++) {
                const float v = (float)((i * 37 + lane) % 256) * 0.25f - 32.0f;
                memcpy(p + 4 * i, &v, 4);
            }
        }
    };
    run_resident(
        state, "elements/s", kWindowElements,
        [&] {
            nodechip_pooling_local(in, out, &s, &s, 3, 3, 0.0f, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0,
                                   DT_FP32);
        },
        fill);
}
BENCHMARK(BM_pool_avg3x3_fp32)->UseRealTime();

void BM_pool_avg3x3_int8(benchmark::State &state) {
    const dim4 s = {1, 64, 64, 64};
    const local_addr_t in = 0x0, out = 0x1000;
    const auto fill = [] {
        for (int lane = 0; lane < 64; lane++) {
            uint8_t *p = get_local_memaddr_by_node(0, lane);
            for (int i = 0; i < 4096; i++) p[i] = (uint8_t)(i * 37 + lane);
        }
    };
    run_resident(
        state, "elements/s", kWindowElements,
        [&] {
            nodechip_pooling_fix8b_local(in, out, &s, &s, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0,
                                         0, DT_INT8, DT_INT8, RM_HALF_AWAY_FROM_ZERO);
        },
        fill);
}
BENCHMARK(BM_pool_avg3x3_int8)->UseRealTime();

}  // namespace
