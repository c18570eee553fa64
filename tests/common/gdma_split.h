#ifndef QK_TESTS_GDMA_SPLIT_H
#define QK_TESTS_GDMA_SPLIT_H

// Recorded DMA words cut into their commands.

#include <stdint.h>

#include <vector>

#include "cmodel_cmd_mapping.h"
#include "cmodel_common.h"

namespace qk_test {

// The commands of words, each a C built from its words ({std::vector}).
// With group_end, the zero words that pad a group to 128 bytes after a
// command for which it returns true are skipped.
template <class C>
std::vector<C> split_gdma_commands(const std::vector<uint32_t> &words,
                                   bool (*group_end)(const C &) = nullptr) {
    std::vector<C> cmds;
    size_t at = 0;
    while (at < words.size()) {
        const uint32_t len = get_cmd_bytesize(words.data() + at, ENGINE_GDMA) / 4;
        cmds.push_back({std::vector<uint32_t>(words.begin() + at, words.begin() + at + len)});
        at += len;
        if (group_end && group_end(cmds.back()))
            while (at < words.size() && at % 32 != 0) at++;
    }
    return cmds;
}

}  // namespace qk_test

#endif
