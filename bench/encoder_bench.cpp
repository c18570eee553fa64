// The encoder hand-off, commands per second:
//   "encode to finished id": system commands encoded with the model on, timed
//     until the tensor engine's finished id reaches the last one;
//   "record only": commands appended to the recorder's word vectors with the
//     model off.
#include <benchmark/benchmark.h>

#include "atomic_sys_gen_cmd.h"
#include "base_def.h"
#include "cmodel_cmd_id.h"
#include "cmodel_memory.h"
#include "cmodel_runtime.h"
#include "qk_wait.h"
#include "recording_bench.h"

namespace {

constexpr int kBatch = 4096;

void BM_encode_to_finished_id(benchmark::State &state) {
    cmodel_init(0, 1 << 20);
    cmd_id_node node{};
    init_cmd_id_node(&node);
    for (auto _ : state) {
        for (int i = 0; i < kBatch; i++) atomic_sys_barrier_gen_cmd(0, &node);
        const uint32_t last = node.bd_cmd_id;
        qk::wait_until([&] { return get_sync_id(0, ENGINE_BD) >= last; });
        // Keep ids far from their limits; the engines are idle here.
        if (node.bd_cmd_id > 500000) init_cmd_id_node(&node);
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
    cmodel_deinit(0);
}
BENCHMARK(BM_encode_to_finished_id)->Name("encode to finished id")->UseRealTime();

void BM_record_only(benchmark::State &state) {
    qk_bench::recording rec;
    rec.bd_words.reserve(4 * kBatch);
    for (auto _ : state) {
        for (int i = 0; i < kBatch; i++) atomic_sys_barrier_gen_cmd(0, &rec.node);
        state.PauseTiming();
        // A fresh recording for the next batch.
        rec.clear();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_record_only)->Name("record only");

}  // namespace
