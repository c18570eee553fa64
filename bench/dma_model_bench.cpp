// DMA model figures, through the DMA engine thread: from cmodel_call_atomic
// to the published finished id, in bytes per second moved, each read against
// memcpy of the same bytes (a plain loop for the fill) in the same run ("x
// memcpy", "x plain loop"); and the round trip of a masked select followed by
// the filter-count query.
#include <benchmark/benchmark.h>

#include <cstring>
#include <functional>

#include "atomic_dma.h"
#include "base_def.h"
#include "cmd_fields.h"
#include "cmodel_common.h"
#include "cmodel_memory.h"
#include "cmodel_runtime.h"
#include "qk_wait.h"
#include "ratio_bench.h"

namespace {

constexpr uint64_t kGlobal = 0x100000000ull;
constexpr uint64_t kLocal = 0x8000000ull;
constexpr uint64_t kMiB16 = 16ull << 20;

struct dma_cmd {
    uint32_t w[24] = {};
    dma_cmd() {
        set(GDMA_DEP_EN, 1);
        set(GDMA_LANE_MASK, ~0ull);
    }
    dma_cmd &set(uint32_t id, uint64_t v) {
        set_reg_id_val(w, id, v);
        return *this;
    }
    dma_cmd &src(uint64_t a) { return set(GDMA_SRC_ADDR_L32, a & 0xffffffff).set(GDMA_SRC_ADDR_H8, a >> 32); }
    dma_cmd &dst(uint64_t a) { return set(GDMA_DST_ADDR_L32, a & 0xffffffff).set(GDMA_DST_ADDR_H8, a >> 32); }
};

// One node with 64 MiB of global memory for the life of a benchmark.
class node {
public:
    node() {
        cmodel_init(0, 64ull << 20);
        reset_all_engine_cmd_id(0);
        memset(get_global_memaddr(0), 0x5a, 64ull << 20);
    }
    ~node() { cmodel_deinit(0); }

    // Queues the command with the next GDMA id and waits for that id.
    void run(dma_cmd &c) {
        id_ = id_ % 1000000 + 1;
        if (id_ == 1) reset_all_engine_cmd_id(0);
        c.set(GDMA_CMD_ID, id_);
        cmodel_call_atomic(0, c.w, ENGINE_GDMA);
        qk::wait_until([&] { return get_sync_id(0, ENGINE_GDMA) >= id_; });
    }

private:
    uint32_t id_ = 0;
};

// A 1x64x64x1024 FP32 tensor move (16 MiB) with the engine's strides.
dma_cmd tensor_move(uint64_t src, uint64_t dst) {
    dma_cmd c;
    c.set(GDMA_FUNC_F, GDMA_TENSOR).set(GDMA_SRC_FORMAT, FP32).set(GDMA_SHAPE_COPY, 1);
    c.set(GDMA_SRC_N, 1).set(GDMA_SRC_C, 64).set(GDMA_SRC_H, 64).set(GDMA_SRC_W, 1024);
    return c.src(src).dst(dst);
}

void bytes_run(benchmark::State &state, dma_cmd c, uint64_t bytes, const char *label,
               const std::function<void()> &reference) {
    node n;
    qk_bench::time_against(state, label, [&] { n.run(c); }, reference);
    state.SetBytesProcessed((int64_t)(state.iterations() * bytes));
}

uint8_t *global_at(uint64_t offset) { return get_global_memaddr(0) + offset; }

// The 16 MiB tensor's 256 KiB channels between global memory and the lanes.
void copy_lanes(bool to_lanes) {
    constexpr size_t kLane = kMiB16 / NPU_NUM;
    for (int lane = 0; lane < NPU_NUM; lane++) {
        uint8_t *l = get_local_memaddr_by_node(0, lane), *g = global_at(lane * kLane);
        if (to_lanes)
            memcpy(l, g, kLane);
        else
            memcpy(g, l, kLane);
    }
}

void copy_global() {
    memcpy(global_at(kMiB16), global_at(0), kMiB16);
    benchmark::ClobberMemory();
}

// "global-to-global tensor move": 16 MiB FP32, default strides.
void BM_tensor_move_global_to_global(benchmark::State &state) {
    bytes_run(state, tensor_move(kGlobal, kGlobal + kMiB16), kMiB16, "x memcpy", copy_global);
}
BENCHMARK(BM_tensor_move_global_to_global)->Unit(benchmark::kMillisecond)->UseManualTime();

// "global to local": the same shape fills all 64 lanes (256 KiB each).
void BM_tensor_move_global_to_local(benchmark::State &state) {
    bytes_run(state, tensor_move(kGlobal, kLocal), kMiB16, "x memcpy", [] { copy_lanes(true); });
}
BENCHMARK(BM_tensor_move_global_to_local)->Unit(benchmark::kMillisecond)->UseManualTime();

// "local to global": the store back.
void BM_tensor_move_local_to_global(benchmark::State &state) {
    bytes_run(state, tensor_move(kLocal, kGlobal), kMiB16, "x memcpy", [] { copy_lanes(false); });
}
BENCHMARK(BM_tensor_move_local_to_global)->Unit(benchmark::kMillisecond)->UseManualTime();

// "general copy": gdma_func 3, 16 MiB of FP32 elements.
void BM_general_copy(benchmark::State &state) {
    dma_cmd c;
    c.set(GDMA_FUNC_F, GDMA_GENERAL).set(GDMA_SRC_FORMAT, FP32);
    c.set(GDMA_COPY_ELEM_NUM, kMiB16 / 4).src(kGlobal).dst(kGlobal + kMiB16);
    bytes_run(state, c, kMiB16, "x memcpy", copy_global);
}
BENCHMARK(BM_general_copy)->Unit(benchmark::kMillisecond)->UseManualTime();

// "constant fill": FP32 constant into 16 MiB of global memory; the reference
// is a plain loop storing the same word.
void BM_constant_fill_global(benchmark::State &state) {
    dma_cmd c = tensor_move(0, kGlobal + kMiB16);
    c.set(GDMA_FILL_CONST, 1).set(GDMA_CONST_VALUE, 0x3f800000);
    bytes_run(state, c, kMiB16, "x plain loop", [] {
        uint32_t *p = (uint32_t *)global_at(kMiB16);
        for (size_t i = 0; i < kMiB16 / 4; i++) p[i] = 0x3f800000u;
        benchmark::ClobberMemory();
    });
}
BENCHMARK(BM_constant_fill_global)->Unit(benchmark::kMillisecond)->UseManualTime();

// "masked select round trip": 4096 INT32 elements with an INT8 mask that
// selects every other one, then the count (the query reads it once the
// engine has published the command's finished id).
void BM_masked_select_round_trip(benchmark::State &state) {
    node n;
    uint8_t *g = get_global_memaddr(0);
    for (int i = 0; i < 4096; i++) g[0x100000 + i] = (uint8_t)(i & 1);
    dma_cmd c;
    c.set(GDMA_FUNC_F, GDMA_MASK_SELECT).set(GDMA_SRC_FORMAT, INT32).set(GDMA_SECOND_FORMAT, INT8);
    c.set(GDMA_SRC_N, 1).set(GDMA_SRC_C, 1).set(GDMA_SRC_H, 64).set(GDMA_SRC_W, 64);
    c.src(kGlobal).dst(kGlobal + 0x200000);
    c.set(GDMA_THIRD_ADDR_L32, (kGlobal + 0x100000) & 0xffffffff);
    c.set(GDMA_THIRD_ADDR_H8, (kGlobal + 0x100000) >> 32);
    uint32_t count = 0;
    for (auto _ : state) {
        n.run(c);
        count = get_gdma_filter_res_num();
        benchmark::DoNotOptimize(count);
    }
    state.counters["selected"] = count;
}
BENCHMARK(BM_masked_select_round_trip)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

}  // namespace
