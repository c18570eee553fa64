// Requantisation, lane copy and C/W transpose on a 1 x 64 x 64 x 64 tensor,
// each issued through the kernel interface and timed to tpu_poll on the one
// tensor-engine thread: INT32 to INT8 requantisation in elements per second,
// the FP32 cross-lane copy and the FP32 transpose in bytes per second.
#include <benchmark/benchmark.h>

#include <cstring>
#include <functional>

#include "base_def.h"
#include "cmodel_memory.h"
#include "tpu_bdc_rqdq.h"
#include "tpu_bdc_seq.h"
#include "tpu_kernel.h"

namespace {

constexpr int N = 1, C = 64, H = 64, W = 64;
constexpr double kElements = (double)N * C * H * W;
constexpr local_addr_t kSrc = 0x0, kDst = 0x10000, kQuant = 0x1f000;

// Fills the first 0x1f000 bytes of every lane with varied words, and puts
// one requantisation record (multiplier, shift, zero point) per lane at kQuant.
void fill_lanes() {
    for (int lane = 0; lane < 64; lane++) {
        uint8_t *p = get_local_memaddr_by_node(0, lane);
        for (int i = 0; i < (int)kQuant; i += 4) {
            const uint32_t word = (uint32_t)(i * 2654435761u + lane) >> 7;
            memcpy(p + i, &word, 4);
        }
        const uint32_t record[3] = {12345u + (uint32_t)lane, (uint32_t)-15 & 0xff,
                                    (uint32_t)-3 & 0xffff};
        memcpy(p + kQuant, record, sizeof(record));
    }
}

void run(benchmark::State &state, const char *counter, double per_iteration,
         const std::function<void()> &op) {
    cmodel_init(0, 1 << 20);
    set_cur_nodechip_idx(0);
    fill_lanes();
    tpu_initialize();
    for (auto _ : state) {
        op();
        tpu_poll();
    }
    state.counters[counter] =
        benchmark::Counter(per_iteration, benchmark::Counter::kIsIterationInvariantRate);
    cmodel_deinit(0);
}

const dim4 kShape = {N, C, H, W};

void BM_int_requant_int32_to_int8(benchmark::State &state) {
    run(state, "elements_per_second", kElements, [] {
        tpu_bdc_int_requant(kDst, kSrc, &kShape, 12345, -15, -3, DT_INT8, DT_INT32,
                            RM_HALF_TO_EVEN);
    });
}

void BM_int_pc_requant_int32_to_int8(benchmark::State &state) {
    run(state, "elements_per_second", kElements, [] {
        tpu_bdc_int_pc_requant(kDst, kSrc, kQuant, &kShape, DT_INT8, DT_INT32,
                               RM_HALF_TO_EVEN);
    });
}

void BM_cpy_cross_npu_fp32(benchmark::State &state) {
    run(state, "bytes_per_second", kElements * 4,
        [] { tpu_bdc_cpy_cross_npu(kDst, kSrc, &kShape, DT_FP32); });
}

void BM_cw_trans_fp32(benchmark::State &state) {
    run(state, "bytes_per_second", kElements * 4,
        [] { tpu_bdc_cw_trans(kDst, kSrc, &kShape, DT_FP32); });
}

void BM_wc_trans_fp32(benchmark::State &state) {
    run(state, "bytes_per_second", kElements * 4,
        [] { tpu_bdc_wc_trans(kDst, kSrc, &kShape, DT_FP32); });
}

BENCHMARK(BM_int_requant_int32_to_int8)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_int_pc_requant_int32_to_int8)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_cpy_cross_npu_fp32)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_cw_trans_fp32)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_wc_trans_fp32)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
