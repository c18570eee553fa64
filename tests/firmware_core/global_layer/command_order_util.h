#ifndef QK_TESTS_COMMAND_ORDER_UTIL_H
#define QK_TESTS_COMMAND_ORDER_UTIL_H

// The commands a global layer issues with the model off, as one letter
// each in the order of issue (from the command-profile text), with the
// global addresses of its loads and stores.

#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

#include "base_def.h"
#include "cmd_fields.h"
#include "cmodel_cmd_mapping.h"
#include "cmodel_common.h"
#include "qet9k/firmware_base/recorder_helpers.h"

namespace qk_test {

// One recorded command: 'L' load, 'S' store, 'D' another DMA, 'B' tensor
// engine; '[' and ']' open and close a parallel section.
struct recorded {
    std::string order;
    std::vector<uint64_t> load_src, store_dst;
    std::vector<uint32_t> gdma_words;
    std::vector<int> bd_funcs;  // the family (bd_func) of every tensor-engine command
    uint32_t gdma_count = 0, bd_count = 0;
};

inline std::vector<const uint32_t *> dma_commands(const std::vector<uint32_t> &words, uint32_t count) {
    std::vector<const uint32_t *> cmds;
    for (size_t at = 0; cmds.size() < count; at += get_cmd_bytesize(words.data() + at, ENGINE_GDMA) / 4)
        cmds.push_back(words.data() + at);
    return cmds;
}

inline uint64_t addr_of(const uint32_t *cmd, uint32_t lo, uint32_t hi) {
    return get_reg_id_val(cmd, lo) | get_reg_id_val(cmd, hi) << 32;
}

inline recorded record(const std::function<void()> &issue) {
    qk_test::MemStream profile;
    enable_profile(true, profile.fp);
    const qk_test::recorded_streams s = qk_test::record_kernel_streams(issue);
    enable_profile(false, nullptr);
    const std::string text = profile.text();
    recorded r;
    r.gdma_count = s.gdma_id - 1;
    r.bd_count = s.bd_id - 1;
    r.gdma_words = s.gdma;
    const std::vector<const uint32_t *> cmds = dma_commands(s.gdma, r.gdma_count);
    size_t dma = 0, bd = 0, at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(at, end - at);
        at = end + 1;
        if (line == "[qeprofile] start parallel.") {
            r.order += '[';
        } else if (line == "[qeprofile] end parallel.") {
            r.order += ']';
        } else if (line.rfind("[qeprofile] bd cmd_id", 0) == 0) {
            if (bd++ < r.bd_count) {  // not the closing end command
                r.order += 'B';
                const size_t f = line.find("bd_func=");
                r.bd_funcs.push_back(f == std::string::npos ? -1 : std::stoi(line.substr(f + 8)));
            }
        } else if (line.rfind("[qeprofile] gdma cmd_id", 0) == 0 && dma < cmds.size()) {
            // Global memory lies above 4 GiB, local memory below.
            const uint64_t src = addr_of(cmds[dma], GDMA_SRC_ADDR_L32, GDMA_SRC_ADDR_H8);
            const uint64_t dst = addr_of(cmds[dma], GDMA_DST_ADDR_L32, GDMA_DST_ADDR_H8);
            dma++;
            const bool load = src >= GLOBAL_MEM_START_ADDR && dst < GLOBAL_MEM_START_ADDR;
            const bool store = src < GLOBAL_MEM_START_ADDR && dst >= GLOBAL_MEM_START_ADDR;
            r.order += load ? 'L' : store ? 'S' : 'D';
            if (load) r.load_src.push_back(src);
            if (store) r.store_dst.push_back(dst);
        }
    }
    return r;
}

}  // namespace qk_test

#endif
