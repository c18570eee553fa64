#ifndef QK_BENCH_RECORDING_BENCH_H
#define QK_BENCH_RECORDING_BENCH_H

// A command recording into word vectors, with the model switched off, for
// benchmarks that time the encoders alone or replay the recorded words: from
// construction on every command an encoder builds is recorded and none is
// queued; destruction switches recording off and the model on again.

#include <stdint.h>

#include <vector>

#include "common_def.h"
#include "store_cmd.h"

namespace qk_bench {

struct recording {
    int32_t bd_total = 0, gdma_total = 0, groupnum = 1;
    std::vector<uint32_t> bd_group{0}, gdma_group{0}, bd_len, gdma_len, bd_words, gdma_words;
    cmd_id_node node{};

    recording() {
        set_total_id_ptr(&gdma_total, &bd_total, &node, &gdma_group, &bd_group, &groupnum);
        set_cmd_len_ptr(&gdma_len, &bd_len);
        set_cmd_buffer_ptr(&gdma_words, &bd_words);
        forbid_atomic_cmodel();
        allow_store_cmd();
    }
    ~recording() {
        forbid_store_cmd();
        use_atomic_cmodel();
        set_total_id_ptr(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
        set_cmd_len_ptr(nullptr, nullptr);
        set_cmd_buffer_ptr(nullptr, nullptr);
    }
    recording(const recording &) = delete;
    recording &operator=(const recording &) = delete;

    // Starts afresh: no command recorded, ids from 0.
    void clear() {
        node = cmd_id_node{};
        bd_group.assign(1, 0);
        gdma_group.assign(1, 0);
        bd_len.clear();
        gdma_len.clear();
        bd_words.clear();
        gdma_words.clear();
        groupnum = 1;
    }
};

}  // namespace qk_bench

#endif
