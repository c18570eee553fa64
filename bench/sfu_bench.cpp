// Special-function throughput, from the encoder call to the finished id on
// the BD engine thread, one core:
//  - "SFU series elements/s": one 16-coefficient FP32 series command over a
//    (1, 64, 32, 128) tile (target: 50 million elements per second);
//  - "exp results/s": tpu_bdc_fp32_exp on a (1, 64, 32, 128) FP32 tile, its
//    nine commands issued through the kernel interface (target: 5 million
//    results per second).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>

#include "atomic_special_func_gen_cmd.h"
#include "base_def.h"
#include "cmodel_memory.h"
#include "cmodel_runtime.h"
#include "qk_wait.h"
#include "smem_lookup_tables.h"
#include "tpu_bdc_seq.h"
#include "tpu_bdc_sfu.h"
#include "tpu_kernel.h"

namespace {

constexpr int N = 1, C = 64, H = 32, W = 128;
constexpr double kElements = (double)N * C * H * W;
// FP32 tiles of 16 KB per lane.
constexpr uint32_t kSrc = 0x0, kDst = 0x4000, kWork0 = 0x8000, kWork1 = 0xc000;
constexpr uint32_t kCoeff = 0x20000, kExpTable = 0x20400;

// Inputs in [-4, 4) in every lane.
void fill_inputs() {
    for (int lane = 0; lane < 64; lane++) {
        float *p = (float *)(get_local_memaddr_by_node(0, lane) + kSrc);
        for (int i = 0; i < H * W; i++) p[i] = (float)((i * 37 + lane) % 1024) / 128.0f - 4.0f;
    }
}

void BM_sfu_series_fp32(benchmark::State &state) {
    cmodel_init(0, 1 << 20);
    set_cur_nodechip_idx(0);
    reset_all_engine_cmd_id(0);
    fill_inputs();
    // 1 / k! in every lane.
    for (int lane = 0; lane < 64; lane++) {
        float *t = (float *)(get_local_memaddr_by_node(0, lane) + kCoeff);
        for (int k = 0; k < 16; k++) t[k] = (float)(1.0 / std::tgamma(k + 1.0));
    }
    cmd_id_node node{};
    for (auto _ : state) {
        atomic_sfu_gen_cmd(kSrc, kDst, N, C, H, W, 16, SFU_TAYLOR_4X, kCoeff, FP32, FP32, &node);
        qk::wait_until([&] { return get_sync_id(0, ENGINE_BD) >= node.bd_cmd_id; });
        if (node.bd_cmd_id > 500000) {
            node.bd_cmd_id = 0;
            reset_all_engine_cmd_id(0);
        }
    }
    state.counters["SFU series elements/s"] =
        benchmark::Counter(kElements, benchmark::Counter::kIsIterationInvariantRate);
    cmodel_deinit(0);
}

void BM_fp32_exp(benchmark::State &state) {
    cmodel_init(0, 1 << 20);
    set_cur_nodechip_idx(0);
    load_lookup_tables();
    tpu_initialize();
    fill_inputs();
    tpu_bdc_load_fp32_exp_coeff(kCoeff);
    tpu_bdc_load_fp32_exp_table(kExpTable);
    tpu_poll();
    const dim4 shape = {N, C, H, W};
    for (auto _ : state) {
        tpu_bdc_fp32_exp(kDst, kSrc, kWork0, kWork1, kCoeff, kExpTable, &shape);
        tpu_poll();
    }
    state.counters["exp results/s"] =
        benchmark::Counter(kElements, benchmark::Counter::kIsIterationInvariantRate);
    cmodel_deinit(0);
}

BENCHMARK(BM_sfu_series_fp32)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_fp32_exp)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
