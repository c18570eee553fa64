#ifndef QK_BENCH_DYNAMIC_REQUEST_BENCH_H
#define QK_BENCH_DYNAMIC_REQUEST_BENCH_H

// Shared pieces of the dynamic-network benchmarks on the request road: node
// 0 opened with its firmware thread, messages posted into the ring word by
// word, the node closed with the quit message, and standard output muted
// while timing (the runtime prints a line per group and per step).

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "cmodel_memory.h"
#include "firmware_runtime.h"
#include "qk_api_id.h"
#include "qk_wait.h"

namespace qk_bench {

inline uint32_t dyn_reg(uint32_t idx) { return cmodel_read_share_reg(idx, 0); }

inline void dyn_open_node(uint64_t global_mem_size = 16ull << 20) {
    cmodel_init(0, global_mem_size);
    cmodel_nodechip_runtime_init(0);
    qk::wait_until([] { return dyn_reg(SHARE_REG_FW_STATUS) == FW_STATUS_READY; });
}

inline void dyn_post(uint32_t id, const std::vector<uint8_t> &payload) {
    std::vector<uint32_t> words((payload.size() + 3) / 4, 0);
    if (!payload.empty()) memcpy(words.data(), payload.data(), payload.size());
    const uint32_t wp = dyn_reg(SHARE_REG_MESSAGE_WP);
    cmodel_write_share_memory(wp, id, 0);
    cmodel_write_share_memory((wp + 1) & SHARE_MEM_MASK, (uint32_t)words.size(), 0);
    for (size_t k = 0; k < words.size(); k++)
        cmodel_write_share_memory((wp + 2 + (uint32_t)k) & SHARE_MEM_MASK, words[k], 0);
    cmodel_write_share_reg(SHARE_REG_MESSAGE_WP,
                           (wp + 2 + (uint32_t)words.size()) & SHARE_MEM_MASK, 0);
}

inline void dyn_close_node() {
    dyn_post(QK_API_ID_QUIT, {});
    qk::wait_until([] {
        return dyn_reg(SHARE_REG_MESSAGE_RP) == dyn_reg(SHARE_REG_MESSAGE_WP) &&
               cmodel_nodechip_runtime_ended(0);
    });
    cmodel_deinit(0);
}

// Standard output to /dev/null for the scope.
struct DynQuiet {
    int saved, devnull;
    DynQuiet() {
        fflush(stdout);
        saved = dup(1);
        devnull = open("/dev/null", O_WRONLY);
        dup2(devnull, 1);
    }
    ~DynQuiet() {
        fflush(stdout);
        dup2(saved, 1);
        close(saved);
        close(devnull);
    }
    DynQuiet(const DynQuiet &) = delete;
    DynQuiet &operator=(const DynQuiet &) = delete;
};

}  // namespace qk_bench

#endif
