#ifndef QK_TESTS_KERNEL_BD_RECORD_UTIL_H
#define QK_TESTS_KERNEL_BD_RECORD_UTIL_H

// Kernel-interface tests that look at the commands an operation issues
// rather than at its results.

#include <stdint.h>

#include <functional>
#include <vector>

#include "common_def.h"
#include "qet9k/firmware_base/recorder_helpers.h"
#include "store_cmd.h"
#include "tpu_kernel.h"

namespace qk_test {

// The tensor-engine commands fn issues (32 words each), recorded with the
// model off. Call it only once every earlier command has run.
inline std::vector<std::vector<uint32_t>> recorded_bd_cmds(const std::function<void()> &fn) {
    SwitchGuard guard;
    forbid_atomic_cmodel();
    allow_store_cmd();
    std::vector<std::vector<uint32_t>> cmds;
    Recording rec(false, true);
    // The group holds the request's commands so far.
    cmd_id_node ids;
    tpu_get_id_node(&ids);
    rec.bd_group[0] = ids.bd_cmd_id;
    rec.gdma_group[0] = ids.gdma_cmd_id;
    fn();
    for (size_t i = 0; i + 32 <= rec.bd_words.size(); i += 32)
        cmds.emplace_back(rec.bd_words.begin() + i, rec.bd_words.begin() + i + 32);
    // The recorded commands never run: the request goes on from the old ids.
    tpu_set_id_node(&ids);
    return cmds;
}

}  // namespace qk_test

#endif
