#ifndef QK_BENCH_RECORDING_BENCH_H
#define QK_BENCH_RECORDING_BENCH_H

// A command recording into word vectors, with the model switched off, for
// benchmarks that time the encoders alone or replay the recorded words: from
// construction on every command an encoder builds is recorded and none is
// queued; destruction switches recording off and the model on again.

#include <stdint.h>

#include <vector>

#include "base_def.h"
#include "cmd_fields.h"
#include "cmodel_cmd_mapping.h"
#include "cmodel_common.h"
#include "common_def.h"
#include "store_cmd.h"

namespace qk_bench {

// The other engine's id a command waits for (0: none).
inline uint32_t dependency_of(const uint32_t *c, int eng) {
    if (eng == ENGINE_BD) {
        if (get_reg_id_val(c, BD_FUNC_F) == BD_SYS && get_reg_id_val(c, BD_EU_TYPE) != SYS_ID)
            return 0;
        return get_reg_id_val(c, BD_DEP_EN) ? (uint32_t)get_reg_id_val(c, BD_DEP_GDMA_ID) : 0;
    }
    if (get_reg_id_val(c, GDMA_FUNC_F) == GDMA_SYS) return 0;
    return get_reg_id_val(c, GDMA_DEP_EN) ? (uint32_t)get_reg_id_val(c, GDMA_DEP_BD_ID) : 0;
}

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
