// Second-generation Montgomery products of the column hash's field
// arithmetic, issued back to back and closed by tpu_poll on one core, so
// that every command runs on the tensor-engine thread inside the iteration.
// Reports field multiplications per second (n x 64 lanes x W products per
// call):
//   n = 12, W = 128: 98304 products per call, the shape of a full round;
//   n = 12, W = 1: 768 products per call, the shape of one batch of one
//   column per lane (a run of one element per lane and element);
//   n = 1, W = 1: 64 products per call, the per-command overhead.
#include <benchmark/benchmark.h>

#include <cstring>

#include "../firmware_core/src/global_layer/nodechip_fr.h"
#include "cmodel_memory.h"
#include "tpu_kernel.h"

namespace {

void BM_fr_mul_v2(benchmark::State &state) {
    const int n = (int)state.range(0), W = (int)state.range(1);
    const uint32_t a2 = (2u * W + 63) & ~63u, a4 = (4u * W + 63) & ~63u, NS = 16 * a2;
    const local_addr_t X = 12 * NS, Y = 24 * NS, R = 36 * NS, T0 = 48 * NS, q = T0 + 12 * a4,
                       Q = q + 12 * a2, T2 = Q + 12 * a4;
    cmodel_init(0, 1 << 20);
    set_cur_nodechip_idx(0);
    tpu_initialize();
    // Elements below r: limb 15 kept small.
    for (int lane = 0; lane < 64; lane++) {
        uint8_t *p = get_local_memaddr_by_node(0, lane);
        for (uint32_t i = 0; i < R; i += 2) {
            const uint16_t v = (uint16_t)(i * 40503u + lane * 977u) & 0x3fff;
            memcpy(p + i, &v, 2);
        }
    }
    nodechip_fr_mul_v2(R, X, Y, T0, q, Q, T2, n, W);  // first touch
    tpu_poll();
    for (auto _ : state) {
        nodechip_fr_mul_v2(R, X, Y, T0, q, Q, T2, n, W);
        tpu_poll();
    }
    state.counters["field multiplications/s"] =
        benchmark::Counter((double)n * 64 * W, benchmark::Counter::kIsIterationInvariantRate);
    cmodel_deinit(0);
}
BENCHMARK(BM_fr_mul_v2)->Args({12, 128})->Args({12, 1})->Args({1, 1})->UseRealTime();

}  // namespace
