// Matrix multiply model throughput: Y = L x R with M = 64, K = 512, N = 512,
// issued through the kernel interface's operations and timed to tpu_poll on
// the one tensor-engine thread, in GMAC/s (multiply-accumulates per second),
// with the ratios to single-thread sgemm on the same shape and to the FP32
// matrix multiply.
#include <benchmark/benchmark.h>

#include <cstring>
#include <functional>

#include "base_def.h"
#include "cmodel_memory.h"
#include "cmodel_runtime.h"
#include "sgemm_reference.h"
#include "tpu_bdc_mm.h"
#include "tpu_kernel.h"

namespace {

constexpr int M = 64, K = 512, N = 512;

// Fills the first 0x38000 bytes of every lane with a pattern that gives
// normal numbers in every element format and small integers.
void fill_lanes() {
    for (int lane = 0; lane < 64; lane++) {
        uint8_t *p = get_local_memaddr_by_node(0, lane);
        for (int i = 0; i < 0x38000; i += 4) {
            const uint32_t v = 0x3c00u + (uint32_t)((i * 7 + lane * 13) & 0x3ff);
            const uint32_t word = v | (v << 16);
            memcpy(p + i, &word, 4);
        }
    }
}

qk_bench::sgemm_rates sgemm_rate() {
    static const qk_bench::sgemm_rates rate = qk_bench::sgemm_gmacs(M, K, N);
    return rate;
}

void run(benchmark::State &state, const char *name, const std::function<void()> &issue) {
    const qk_bench::sgemm_rates reference = sgemm_rate();
    cmodel_init(0, 1 << 20);
    set_cur_nodechip_idx(0);
    fill_lanes();
    tpu_initialize();
    issue();  // first touch of the model's buffers
    tpu_poll();
    qk_bench::run_compared(state, name, (double)M * K * N, reference,
                           [&] {
                               issue();
                               tpu_poll();
                           },
                           "fp32_mm");
    tpu_initialize();
    cmodel_deinit(0);
}

// FP32 (sub-type 1): L and R 16 columns per lane, with bias.
void BM_fp32_mm(benchmark::State &state) {
    run(state, "fp32_mm", [] {
        tpu_bdc_fp32_mm(0x30000, 0x0, 0x8000, 0x28000, M, K, N, 16, 16, true, false);
    });
}

// INT8 with INT16 bias, shift and saturation (sub-type 2): L 64 columns per
// lane, R and Y 16.
void BM_int8_mm(benchmark::State &state) {
    run(state, "int8_mm", [] {
        tpu_bdc_int8_mm(0x30000, 0x0, 0x8000, 0x28000, M, K, N, 64, 16, DT_INT8, DT_INT8,
                        DT_INT8, DT_INT16, 0, 6, true, false, false);
    });
}

// FP16 operands, FP32 result (the second matrix multiply): one row per lane.
void BM_fp16_mm2(benchmark::State &state) {
    run(state, "fp16_mm2", [] {
        tpu_bdc_fp_mm(0x30000, 0x0, 0x10000, M, K, N, DT_FP32, DT_FP16, false);
    });
}

// BF16 operands, FP32 result.
void BM_bf16_mm2(benchmark::State &state) {
    run(state, "bf16_mm2", [] {
        tpu_bdc_fp_mm(0x30000, 0x0, 0x10000, M, K, N, DT_FP32, DT_BFP16, false);
    });
}

}  // namespace

// Each product runs for at least 2 s. The best figures (and x_fp32, a ratio
// of two of them) are those of the fastest iteration; on a shared machine
// the load comes and goes in stretches of a second or more, so that half a
// second (the default) often holds no undisturbed iteration of the 1 ms
// half-precision products, and 2 s holds one more often. Every product
// gets the same time, so the FP32 figure the ratios divide by is taken the
// same way. The inputs are the same in every run (fill_lanes), and so is
// the work: only the machine makes one run's figures differ from another's.
constexpr double kSeconds = 2.0;

BENCHMARK(BM_fp32_mm)->UseRealTime()->MinTime(kSeconds)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_int8_mm)->UseRealTime()->MinTime(kSeconds)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_fp16_mm2)->UseRealTime()->MinTime(kSeconds)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_bf16_mm2)->UseRealTime()->MinTime(kSeconds)->Unit(benchmark::kMillisecond);
