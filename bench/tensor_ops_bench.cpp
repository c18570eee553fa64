// Tensor-engine operations through the frame, from the call to the finished
// id: commands per second of small adds, read against the bare hand-off of a
// system command in the same run ("x hand-off"), and the model's own part of
// one (the command decoded and computed on the calling thread); FP32 add and
// multiply on a (1, 64, 56, 56) tile read against a plain loop over the same
// arrays ("x plain loop"); elements per second of the fused front ends on a
// large tile.
#include <benchmark/benchmark.h>


#include "ar_fields.h"
#include "atomic_models.h"
#include "base_def.h"
#include "cmd_fields.h"
#include "cmodel_common.h"
#include "cmodel_memory.h"
#include "cmodel_runtime.h"
#include "cmodel_tensor_view.h"
#include "common_def.h"
#include "hand_off_bench.h"
#include "ratio_bench.h"
#include "tpu_bdc_cmp.h"
#include "tpu_bdc_eltwise.h"
#include "tpu_kernel.h"

namespace {

// Three operands of one large FP32 tile of (1, 64, 16, 1024) fit a lane
// (64 KiB each), so a, b and the result sit 64 KiB apart from lane 0.
constexpr local_addr_t kA = 0, kB = 0x10000, kR = 0x20000, kScale = 0x30000, kBias = 0x30100;

void open_node() {
    cmodel_init(0, 1 << 20);
    set_cur_nodechip_idx(0);
    tpu_initialize();
}

// Wall and process CPU seconds per bare system-command hand-off, measured
// first in the run.
qk_bench::times g_hand_off;

void BM_system_hand_off(benchmark::State &state) {
    cmodel_init(0, 1 << 20);
    reset_all_engine_cmd_id(0);
    const int batch = 1000;
    uint32_t id = 0;
    qk_bench::hand_off_system_commands(batch, id);  // warm-up
    qk_bench::times sum;
    for (auto _ : state)
        sum += qk_bench::times_of([&] { qk_bench::hand_off_system_commands(batch, id); });
    const double count = (double)state.iterations() * batch;
    g_hand_off = {sum.wall / count, sum.cpu / count};
    state.SetItemsProcessed((int64_t)state.iterations() * batch);
    cmodel_deinit(0);
}
BENCHMARK(BM_system_hand_off)->UseRealTime();

// "commands per second": tpu_bdc_fp_add on (1, 64, 1, 16) FP32, back to back,
// closed by tpu_poll; "x hand-off" is the time per add over the time per bare
// system-command hand-off ("(cpu)": process CPU time, engine threads included).
void BM_fp_add_small(benchmark::State &state) {
    open_node();
    const dim4 shape = {1, 64, 1, 16};
    const int batch = 1000;
    const auto run = [&] {
        for (int i = 0; i < batch; i++)
            tpu_bdc_fp_add(kR, kA, kB, &shape, nullptr, nullptr, nullptr, DT_FP32);
        tpu_poll();
    };
    run();  // warm-up
    qk_bench::times sum;
    for (auto _ : state) sum += qk_bench::times_of(run);
    state.SetItemsProcessed((int64_t)state.iterations() * batch);
    const double count = (double)state.iterations() * batch;
    if (g_hand_off.wall > 0) {
        state.counters["x hand-off"] = sum.wall / count / g_hand_off.wall;
        state.counters["x hand-off (cpu)"] = sum.cpu / count / g_hand_off.cpu;
    }
    cmodel_deinit(0);
}
BENCHMARK(BM_fp_add_small)->UseRealTime();

// The model's own part of the small add: the same command on (1, 64, 1, 16)
// FP32, decoded and computed on this thread, without the hand-off.
void BM_fp_add_small_model(benchmark::State &state) {
    cmodel_init(0, 1 << 20);
    uint32_t cmd[32] = {};
    const auto set = [&](uint32_t id, uint64_t v) { set_reg_id_val(cmd, id, v); };
    set(BD_FUNC_F, BD_AR);
    set(BD_EU_TYPE, AR_ADD);
    set(AR_OPD_NUM, 2);
    set(BD_LANE_MASK, ~0ull);
    set(AR_N, 1), set(AR_C, 64), set(AR_H, 1), set(AR_W, 16);
    set(AR_A_PREC, FP32), set(AR_B_PREC, FP32), set(AR_R_PREC, FP32);
    set(AR_A_ADDR, kA), set(AR_B_ADDR, kB), set(AR_R_ADDR, kR);
    set(AR_A_SHORT_STR, STRIDE_MODE_ALIGNED), set(AR_B_SHORT_STR, STRIDE_MODE_ALIGNED);
    set(AR_R_SHORT_STR, STRIDE_MODE_ALIGNED);
    const int batch = 1000;
    for (auto _ : state)
        for (int i = 0; i < batch; i++) atomic_tensor_arithmetic(0, cmd);
    state.SetItemsProcessed((int64_t)state.iterations() * batch);
    cmodel_deinit(0);
}
BENCHMARK(BM_fp_add_small_model)->UseRealTime();

// FP32 add or multiply on a (1, 64, 56, 56) tile at kA, kB and kR, and the
// plain loop over the same lane arrays, each timed in every iteration; the
// reported time is the operation's, "x plain loop" the ratio of the two.
template <bool kMul>
void BM_fp32_tile(benchmark::State &state) {
    open_node();
    const dim4 shape = {1, 64, 56, 56};
    const int count = 56 * 56;
    for (int lane = 0; lane < 64; lane++) {
        float *a = (float *)(get_local_memaddr_by_node(0, lane) + kA);
        float *b = (float *)(get_local_memaddr_by_node(0, lane) + kB);
        for (int i = 0; i < count; i++) {
            a[i] = (float)((i * 37 + lane) % 1024) / 128.0f - 4.0f;
            b[i] = (float)((i * 11 + lane) % 512) / 64.0f + 0.5f;
        }
    }
    const auto op = [&] {
        if (kMul)
            tpu_bdc_fp_mul(kR, kA, kB, &shape, nullptr, nullptr, nullptr, DT_FP32);
        else
            tpu_bdc_fp_add(kR, kA, kB, &shape, nullptr, nullptr, nullptr, DT_FP32);
        tpu_poll();
    };
    const auto loop = [&] {
        for (int lane = 0; lane < 64; lane++) {
            uint8_t *base = get_local_memaddr_by_node(0, lane);
            const float *a = (const float *)(base + kA), *b = (const float *)(base + kB);
            float *r = (float *)(base + kR);
            for (int i = 0; i < count; i++) r[i] = kMul ? a[i] * b[i] : a[i] + b[i];
        }
        benchmark::ClobberMemory();
    };
    qk_bench::time_against(state, "x plain loop", op, loop);
    state.SetItemsProcessed((int64_t)state.iterations() * 64 * count);
    cmodel_deinit(0);
}
BENCHMARK_TEMPLATE(BM_fp32_tile, false)->Name("BM_fp32_add_tile")->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_TEMPLATE(BM_fp32_tile, true)->Name("BM_fp32_mul_tile")->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

// "elements per second" of tpu_bdc_fp_scale_bias in FP16 on (1, 64, 16, 1024).
void BM_fp16_scale_bias(benchmark::State &state) {
    open_node();
    const dim4 shape = {1, 64, 16, 1024};
    for (auto _ : state) {
        tpu_bdc_fp_scale_bias(kR, kA, kScale, kBias, &shape, DT_FP16);
        tpu_poll();
    }
    state.SetItemsProcessed((int64_t)state.iterations() * 64 * 16 * 1024);
    cmodel_deinit(0);
}
BENCHMARK(BM_fp16_scale_bias)->UseRealTime();

// "elements per second" of tpu_bdc_greater_select in FP32 on (1, 64, 16, 1024),
// one tensor and one constant compared, constants selected.
void BM_fp32_greater_select(benchmark::State &state) {
    open_node();
    const dim4 shape = {1, 64, 16, 1024};
    const select_operand_t a = {0, kA}, b = {1, 0x3f800000u}, t = {1, 0x40000000u},
                           f = {1, 0};
    for (auto _ : state) {
        tpu_bdc_greater_select(kR, &a, &b, &t, &f, &shape, DT_FP32, DT_FP32);
        tpu_poll();
    }
    state.SetItemsProcessed((int64_t)state.iterations() * 64 * 16 * 1024);
    cmodel_deinit(0);
}
BENCHMARK(BM_fp32_greater_select)->UseRealTime();

}  // namespace
