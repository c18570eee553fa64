// Window model throughput on a 1 x 64 x 64 x 64 FP32 input: a 3 x 3, stride
// 1, pad 1 depthwise convolution (GMAC/s) and a 3 x 3, stride 1, pad 1 max
// pooling (window elements per second), each issued through the kernel
// interface's operation and timed to tpu_poll, so that gather, unfolding,
// arithmetic and scatter on the one tensor-engine thread are all counted.
#include <benchmark/benchmark.h>

#include <cstring>
#include <functional>
#include <limits>

#include "base_def.h"
#include "cmodel_memory.h"
#include "tpu_bdc_pool.h"
#include "tpu_kernel.h"

namespace {

constexpr int N = 1, C = 64, H = 64, W = 64, K = 3;
// Every output position reads K x K taps: the MACs of the depthwise, the
// window elements of the pooling.
constexpr double kTaps = (double)N * C * H * W * K * K;
constexpr uint32_t kIn = 0x0, kW = 0x8000, kBias = 0x9000, kOut = 0x10000;

// Fills every lane with normal FP32 numbers of moderate size.
void fill_lanes() {
    for (int lane = 0; lane < 64; lane++) {
        uint8_t *p = get_local_memaddr_by_node(0, lane);
        for (int i = 0; i < 0x20000; i += 4) {
            const float v = (float)((i / 4 * 7 + lane * 13) % 201 - 100) / 64.0f;
            memcpy(p + i, &v, 4);
        }
    }
}

void run(benchmark::State &state, const char *counter, const std::function<void()> &op) {
    cmodel_init(0, 1 << 20);
    set_cur_nodechip_idx(0);
    tpu_initialize();
    fill_lanes();
    for (auto _ : state) {
        op();
        tpu_poll();
    }
    state.counters[counter] =
        benchmark::Counter(kTaps / 1e9, benchmark::Counter::kIsIterationInvariantRate);
    cmodel_deinit(0);
}

const dim4 kShape = {N, C, H, W};
const dim2 kKernel = {K, K}, kOne = {1, 1};
const padding_t kPad = {1, 1, 1, 1};

void BM_depthwise_3x3_fp32(benchmark::State &state) {
    run(state, "GMAC/s", [] {
        tpu_bdc_fp_depthwise2d(kOut, kIn, kW, kBias, &kShape, &kKernel, &kPad, &kOne, &kOne,
                               DT_FP32, true);
    });
}

void BM_max_pool_3x3_fp32(benchmark::State &state) {
    scalar_t pad;
    const float ninf = -std::numeric_limits<float>::infinity();
    memcpy(&pad.u32, &ninf, 4);
    run(state, "G window elements/s", [=] {
        tpu_bdc_fp_max_pool2d(kOut, kIn, &kShape, &kKernel, &kPad, &kOne, &kOne, DT_FP32, pad);
    });
}

}  // namespace

BENCHMARK(BM_depthwise_3x3_fp32)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_max_pool_3x3_fp32)->Unit(benchmark::kMillisecond)->UseRealTime();
