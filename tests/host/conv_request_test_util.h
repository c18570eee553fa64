#ifndef QK_TESTS_HOST_CONV_REQUEST_TEST_UTIL_H
#define QK_TESTS_HOST_CONV_REQUEST_TEST_UTIL_H

// Driving a convolution request through node 0's host runtime: tensor bytes
// in and out, one request posted with the recorder attached and standard
// output captured, the convolutions among the recorded commands, and the
// request-form failure text.

#include <gtest/gtest.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "base_def.h"
#include "cmd_fields.h"
#include "cmodel_common.h"
#include "common/death_helpers.h"
#include "firmware_runtime.h"
#include "qet9k/firmware_base/recorder_helpers.h"
#include "qk_fatal.h"
#include "qk_host.h"
#include "store_cmd.h"

namespace qk_test {

inline void put_bytes(uint64_t addr, const std::vector<uint8_t> &b) {
    if (b.empty()) return;
    ASSERT_EQ(qk_host_s2d(0, addr, b.data(), b.size()), 0);
}

inline std::vector<uint8_t> get_bytes(uint64_t addr, size_t n) {
    std::vector<uint8_t> b(n);
    EXPECT_EQ(qk_host_d2s(0, b.data(), addr, n), 0);
    return b;
}

// Commands of n words each.
inline std::vector<std::vector<uint32_t>> split_words(const std::vector<uint32_t> &words,
                                                      size_t n) {
    std::vector<std::vector<uint32_t>> cmds;
    for (size_t i = 0; i + n <= words.size(); i += n)
        cmds.emplace_back(words.begin() + i, words.begin() + i + n);
    return cmds;
}

// What one posted request left: its answer, the printed lines, the
// tensor-engine and DMA commands.
struct posted {
    int32_t ret = -1;
    std::string text;
    std::vector<std::vector<uint32_t>> bd, gdma;
};

inline posted post_recorded(const void *rec, uint32_t size, uint32_t id) {
    posted r;
    SwitchGuard guard;
    allow_store_cmd();
    {
        Recording recording(false, true);
        testing::internal::CaptureStdout();
        r.ret = qk_host_request(0, id, rec, size);
        r.text = testing::internal::GetCapturedStdout();
        forbid_store_cmd();
        r.bd = split_words(recording.bd_words, 32);
        r.gdma = split_words(recording.gdma_words, 24);
    }
    return r;
}

inline std::vector<std::vector<uint32_t>> convs_of(const posted &r) {
    std::vector<std::vector<uint32_t>> out;
    for (const auto &c : r.bd)
        if (get_reg_id_val(c.data(), BD_FUNC_F) == (uint64_t)BD_CONV) out.push_back(c);
    return out;
}

inline std::string lines(const std::vector<std::string> &ls) {
    std::string s;
    for (const std::string &l : ls) s += l + "\n";
    return s;
}

// Posts a request whose output (256 bytes at guard_at) holds a guard
// pattern, with the assertion switch as given; nothing may be issued and the
// guard must stay.
inline posted post_issuing_nothing(const void *rec, uint32_t size, uint32_t id, bool checks,
                                   uint64_t guard_at) {
    put_bytes(guard_at, std::vector<uint8_t>(256, 0xa5));
    if (!checks) forbid_atomic_cmodel_assert();
    const posted r = post_recorded(rec, size, id);
    allow_atomic_cmodel_assert();
    EXPECT_EQ(r.ret, 0);
    EXPECT_TRUE(r.bd.empty());
    EXPECT_TRUE(r.gdma.empty());
    EXPECT_EQ(get_bytes(guard_at, 256), std::vector<uint8_t>(256, 0xa5));
    return r;
}

// The request form of a failed check anywhere in the output (plan lines may
// come first); line is a pattern.
inline std::string request_line_re(const std::string &path, const std::string &line,
                              const std::string &func, const std::string &expr) {
    return re_escape("[ERR] " + path + ":") + line +
           re_escape(": " + func + ": Assertion \"" + expr + "\" failed.") +
           "\nObtained ([1-9]|10) stack frames\\.\n";
}

}  // namespace qk_test

#endif
