// Tensor-engine operations through the frame, from the call to the finished
// id: commands per second of small adds, read against the bare hand-off of a
// system command in the same run ("x hand-off"), and the model's own part of
// one (the command decoded and computed on the calling thread); the same for
// the column commands of a separable resize pass, with the firmware's own
// share of them; FP32 add and
// multiply on a (1, 64, 56, 56) tile read against a plain loop over the same
// arrays ("x plain loop"); elements per second of the fused front ends on a
// large tile.
#include <benchmark/benchmark.h>

#include <vector>

#include "ar_fields.h"
#include "atomic_models.h"
#include "base_def.h"
#include "cmd_fields.h"
#include "cmodel_cmd_mapping.h"
#include "cmodel_common.h"
#include "cmodel_memory.h"
#include "cmodel_runtime.h"
#include "cmodel_tensor_view.h"
#include "common_def.h"
#include "hand_off_bench.h"
#include "ratio_bench.h"
#include "recording_bench.h"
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

// The adds of (1, 64, 1, 16) FP32 at kA, kB and kR as a plain loop over the
// lane arrays, repeated count times: a floor that no command can go under.
// The lanes lie 256 KiB apart, so the 64 rows of one operand fall into one
// set of the host's first-level cache, and this loop already costs several
// bare hand-offs.
void plain_small_adds(int count) {
    for (int k = 0; k < count; k++) {
        for (int lane = 0; lane < 64; lane++) {
            uint8_t *base = get_local_memaddr_by_node(0, lane);
            const float *a = (const float *)(base + kA), *b = (const float *)(base + kB);
            float *r = (float *)(base + kR);
            for (int i = 0; i < 16; i++) r[i] = a[i] + b[i];
        }
        benchmark::ClobberMemory();
    }
}

// "commands per second": tpu_bdc_fp_add on (1, 64, 1, 16) FP32, back to back,
// closed by tpu_poll; "x hand-off" is the time per add over the time per bare
// system-command hand-off ("(cpu)": process CPU time, engine threads
// included); "x plain loop" the time per add over that of the same adds as a
// plain loop, and "plain loop x hand-off" the time of one add of that loop
// over the bare hand-off: the part of the ratio that no command can remove.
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
    plain_small_adds(batch);
    qk_bench::times sum;
    double plain = 0;
    for (auto _ : state) {
        const qk_bench::times t = qk_bench::times_of(run);
        sum += t;
        state.SetIterationTime(t.wall);
        plain += qk_bench::seconds_of([&] { plain_small_adds(batch); });
    }
    state.SetItemsProcessed((int64_t)state.iterations() * batch);
    const double count = (double)state.iterations() * batch;
    if (g_hand_off.wall > 0) {
        state.counters["x hand-off"] = sum.wall / count / g_hand_off.wall;
        state.counters["x hand-off (cpu)"] = sum.cpu / count / g_hand_off.cpu;
    }
    state.counters["x plain loop"] = sum.wall / plain;
    if (g_hand_off.wall > 0) state.counters["plain loop x hand-off"] = plain / count / g_hand_off.wall;
    cmodel_deinit(0);
}
BENCHMARK(BM_fp_add_small)->UseManualTime();

// The column commands of a separable resize pass: one FP32 multiply by a
// constant and one multiply-accumulate per output column, on (1, 3, 5, 1)
// with rows 1920 elements apart, over 1280 columns.
constexpr int kColumns = 1280;

void issue_column_pass() {
    const dim4 shape = {1, 3, 5, 1};
    const dim4 in_stride = {0, 16384, 1920, 1}, out_stride = {0, 16384, 1280, 1};
    for (int k = 0; k < kColumns; k++)
        tpu_bdc_fp_mul_C(kR + k * 4, kA + (k * 3 / 2) * 4, scalar_t{.f32 = 0.75f}, &shape,
                         &out_stride, &in_stride, DT_FP32);
    for (int k = 0; k < kColumns; k++)
        tpu_bdc_fp32_mac_C(kR + k * 4, kA + (k * 3 / 2 + 1) * 4, 0.25f, &shape, &out_stride,
                           &in_stride);
}

// "commands per second" of the column pass, back to back and closed by
// tpu_poll; "x hand-off" as for the small add. With the argument 1 the model
// is switched off: the firmware's own share (checks and encoding).
void BM_column_pass(benchmark::State &state) {
    open_node();
    const bool encoding_only = state.range(0) != 0;
    if (encoding_only) forbid_atomic_cmodel();
    const auto run = [&] {
        issue_column_pass();
        tpu_poll();
    };
    run();  // warm-up
    qk_bench::times sum;
    for (auto _ : state) sum += qk_bench::times_of(run);
    if (encoding_only) use_atomic_cmodel();
    const double count = (double)state.iterations() * 2 * kColumns;
    state.SetItemsProcessed((int64_t)count);
    if (g_hand_off.wall > 0) {
        state.counters["x hand-off"] = sum.wall / count / g_hand_off.wall;
        state.counters["x hand-off (cpu)"] = sum.cpu / count / g_hand_off.cpu;
    }
    cmodel_deinit(0);
}
BENCHMARK(BM_column_pass)->Arg(0)->Arg(1)->UseRealTime();

// The model's own part of the column pass: the same commands, recorded
// once, then decoded and computed on this thread without the hand-off.
void BM_column_pass_model(benchmark::State &state) {
    open_node();
    std::vector<uint32_t> words;
    {
        qk_bench::recording rec;
        issue_column_pass();
        words = rec.bd_words;
    }
    std::vector<const uint32_t *> cmds;
    for (size_t at = 0; at < words.size();) {
        const uint32_t *c = words.data() + at;
        if (get_reg_id_val(c, BD_FUNC_F) != BD_AR) break;
        cmds.push_back(c);
        at += get_cmd_bytesize(c, ENGINE_BD) / 4;
    }
    for (auto _ : state)
        for (const uint32_t *c : cmds) atomic_tensor_arithmetic(0, c);
    state.SetItemsProcessed((int64_t)state.iterations() * (int64_t)cmds.size());
    state.counters["commands"] = (double)cmds.size();
    cmodel_deinit(0);
}
BENCHMARK(BM_column_pass_model)->UseRealTime();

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
