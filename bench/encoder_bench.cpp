// The encoder hand-off, commands per second:
//   "encode to finished id": system commands encoded with the model on, timed
//     until the tensor engine's finished id reaches the last one;
//   "record only": commands appended to the recorder's word vectors with the
//     model off.
#include <benchmark/benchmark.h>

#include <vector>

#include "atomic_sys_gen_cmd.h"
#include "base_def.h"
#include "cmodel_cmd_id.h"
#include "cmodel_memory.h"
#include "cmodel_runtime.h"
#include "qk_wait.h"
#include "store_cmd.h"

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
    int32_t bd_total = 0, gdma_total = 0, groupnum = 1;
    std::vector<uint32_t> bd_group{0}, gdma_group{0}, bd_len, gdma_len, bd_words, gdma_words;
    cmd_id_node node{};
    set_total_id_ptr(&gdma_total, &bd_total, &node, &gdma_group, &bd_group, &groupnum);
    set_cmd_len_ptr(&gdma_len, &bd_len);
    set_cmd_buffer_ptr(&gdma_words, &bd_words);
    bd_words.reserve(4 * kBatch);
    forbid_atomic_cmodel();
    allow_store_cmd();
    for (auto _ : state) {
        for (int i = 0; i < kBatch; i++) atomic_sys_barrier_gen_cmd(0, &node);
        state.PauseTiming();
        // A fresh recording for the next batch.
        node = cmd_id_node{};
        bd_group.assign(1, 0);
        gdma_group.assign(1, 0);
        bd_len.clear();
        gdma_len.clear();
        bd_words.clear();
        gdma_words.clear();
        groupnum = 1;
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
    forbid_store_cmd();
    use_atomic_cmodel();
    set_total_id_ptr(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    set_cmd_len_ptr(nullptr, nullptr);
    set_cmd_buffer_ptr(nullptr, nullptr);
}
BENCHMARK(BM_record_only)->Name("record only");

}  // namespace
