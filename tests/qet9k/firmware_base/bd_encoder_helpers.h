#ifndef QK_TESTS_BD_ENCODER_HELPERS_H
#define QK_TESTS_BD_ENCODER_HELPERS_H

// Tensor-engine encoder tests: the 32 words an encoder builds, captured from
// the recorder with the model switched off, expected words laid out bit by
// bit from a field table, and refusal tables run as death tests.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "common/death_helpers.h"
#include "common_def.h"
#include "qet9k/firmware_base/recorder_helpers.h"
#include "store_cmd.h"

namespace qk_test {

using Encode = std::function<void(cmd_id_node *)>;

// The words of the one command encode builds, with BD id 9 and GDMA id
// 0x1234 in the node.
inline std::vector<uint32_t> bd_words_of(const Encode &encode) {
    SwitchGuard guard;
    forbid_atomic_cmodel();
    allow_store_cmd();
    Recording rec(false, true);
    rec.bd_group[0] = 8;
    rec.node = {8, 0x1234, 0, 0};
    encode(&rec.node);
    EXPECT_EQ(rec.node.bd_cmd_id, 9u);
    return rec.bd_words;
}

// Expected command words: bits placed one by one at their bit numbers.
struct Words {
    std::vector<uint32_t> w = std::vector<uint32_t>(32, 0);
    Words &set(int offset, int len, uint64_t v) {
        for (int i = 0; i < len; i++)
            if (v >> i & 1) w[(offset + i) / 32] |= 1u << ((offset + i) % 32);
        return *this;
    }
    // Header of a long tensor-engine command with BD id 9, GDMA id 0x1234,
    // dependency enable 1 and the given family, sub-type and lane mask.
    static Words bd(int bd_func, int eu_type, uint64_t lane_mask = ~0ull) {
        Words x;
        x.set(1, 20, 9).set(21, 20, 0x1234).set(41, 4, bd_func).set(45, 5, eu_type);
        x.set(55, 4, 1).set(192, 64, lane_mask);
        return x;
    }
};

// Bits offset .. offset + len - 1 of words.
inline uint64_t bits_of(const std::vector<uint32_t> &w, int offset, int len) {
    uint64_t v = 0;
    for (int i = 0; i < len; i++) v |= (uint64_t)(w[(offset + i) / 32] >> ((offset + i) % 32) & 1) << i;
    return v;
}

struct Refusal {
    const char *name;
    std::function<void()> call;
    const char *func, *expr;
};

// Each call ends in the unconditional form of path with "ASSERT info: none."
// and status 255.
inline void expect_refusals(const char *path, const std::vector<Refusal> &cases) {
    for (const Refusal &c : cases)
        EXPECT_EXIT(QK_DEATH(c.call()), testing::ExitedWithCode(255),
                    assert_re(path, c.func, "[0-9]+", c.expr, "none."))
            << c.name;
}

}  // namespace qk_test

#endif
