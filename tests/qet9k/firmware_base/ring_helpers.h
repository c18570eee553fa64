#ifndef QK_TESTS_RING_HELPERS_H
#define QK_TESTS_RING_HELPERS_H

// A minimal host for tests of the firmware loop: opens node 0 with its
// firmware thread, posts messages word by word through the exported ring
// functions, polls, and quits cleanly.

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "cmodel_memory.h"
#include "firmware_runtime.h"
#include "qk_wait.h"

namespace qk_test {

constexpr uint64_t kNodeMem = 16ull << 20;

inline uint32_t reg(uint32_t idx) { return cmodel_read_share_reg(idx, 0); }

// Waits until the firmware thread has written the ready word.
inline void wait_ready() {
    qk::wait_until([] { return reg(SHARE_REG_FW_STATUS) == FW_STATUS_READY; });
}

// cmodel_init and the firmware thread.
inline void open_node() {
    ASSERT_EQ(cmodel_init(0, kNodeMem), 0);
    ASSERT_EQ(cmodel_nodechip_runtime_init(0), 0);
    wait_ready();
}

// Writes the message words at the write pointer (after waiting for room) and
// then advances register 0. n is the length word as written.
inline void post_words(uint32_t id, uint32_t n, const uint32_t *payload, uint32_t count) {
    const uint32_t wp = reg(SHARE_REG_MESSAGE_WP);
    qk::wait_until([&] {
        const uint32_t used = (wp - reg(SHARE_REG_MESSAGE_RP)) & SHARE_MEM_MASK;
        return SHARE_MEM_WORDS - 1 - used >= count + 2;
    });
    cmodel_write_share_memory(wp, id, 0);
    cmodel_write_share_memory((wp + 1) & SHARE_MEM_MASK, n, 0);
    for (uint32_t k = 0; k < count; k++)
        cmodel_write_share_memory((wp + 2 + k) & SHARE_MEM_MASK, payload[k], 0);
    cmodel_write_share_reg(SHARE_REG_MESSAGE_WP, (wp + count + 2) & SHARE_MEM_MASK, 0);
}

// Posts a payload of whole words.
inline void post(uint32_t id, const void *payload, uint32_t bytes) {
    std::vector<uint32_t> words((bytes + 3) / 4, 0);
    if (bytes) memcpy(words.data(), payload, bytes);
    post_words(id, (uint32_t)words.size(), words.data(), (uint32_t)words.size());
}

// api_poll, then the router's result.
inline int32_t poll() {
    api_poll(0);
    return (int32_t)reg(SHARE_REG_MESSAGE_RESULT);
}

inline int32_t request(uint32_t id, const void *payload, uint32_t bytes) {
    post(id, payload, bytes);
    return poll();
}

// Quit message, end of the loop and of the thread, cmodel_deinit.
inline void close_node() {
    post_words(QK_API_ID_QUIT, 0, nullptr, 0);
    qk::wait_until([] {
        return reg(SHARE_REG_MESSAGE_RP) == reg(SHARE_REG_MESSAGE_WP) &&
               cmodel_nodechip_runtime_ended(0);
    });
    cmodel_deinit(0);
}

}  // namespace qk_test

#endif
