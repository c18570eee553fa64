// Tensor-engine operations through the frame, from the call to the finished
// id: commands per second of small adds, elements per second of the fused
// front ends on a large tile.
#include <benchmark/benchmark.h>

#include "cmodel_memory.h"
#include "common_def.h"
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

// "commands per second": tpu_bdc_fp_add on (1, 64, 1, 16) FP32, back to back,
// closed by tpu_poll.
void BM_fp_add_small(benchmark::State &state) {
    open_node();
    const dim4 shape = {1, 64, 1, 16};
    const int batch = 1000;
    for (auto _ : state) {
        for (int i = 0; i < batch; i++)
            tpu_bdc_fp_add(kR, kA, kB, &shape, nullptr, nullptr, nullptr, DT_FP32);
        tpu_poll();
    }
    state.SetItemsProcessed((int64_t)state.iterations() * batch);
    cmodel_deinit(0);
}
BENCHMARK(BM_fp_add_small)->UseRealTime();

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
