// The host runtime over the model library's exported interface.
#include "qk_host.h"

#include <cstdio>
#include <cstring>
#include <mutex>

#include "base_def.h"
#include "cmodel_memory.h"
#include "firmware_runtime.h"
#include "qk_wait.h"

namespace {

uint32_t read_reg(int node_idx, uint32_t idx) { return cmodel_read_share_reg(idx, node_idx); }

// Free ring words behind the write pointer. One word always stays free, so a
// full ring never looks empty: the words from register 1 up to the write
// pointer are the firmware's until it has read them.
uint32_t free_words(int node_idx, uint32_t wp) {
    const uint32_t used = (wp - read_reg(node_idx, SHARE_REG_MESSAGE_RP)) & SHARE_MEM_MASK;
    return SHARE_MEM_WORDS - 1 - used;
}

// Writes the message (id, length, payload words) from wp, then publishes it
// by advancing register 0 after the words. The words go straight into the
// ring, the payload in at most two copies split at the ring end.
void write_message(int node_idx, uint32_t api_id, const void *payload, uint32_t words) {
    const uint32_t wp = read_reg(node_idx, SHARE_REG_MESSAGE_WP) & SHARE_MEM_MASK;
    qk::wait_until([&] { return free_words(node_idx, wp) >= words + 2; });
    uint32_t *ring = cmodel_get_share_memory_addr(0, node_idx);
    ring[wp] = api_id;
    ring[(wp + 1) & SHARE_MEM_MASK] = words;
    const uint32_t start = (wp + 2) & SHARE_MEM_MASK;
    const uint32_t first = words < SHARE_MEM_WORDS - start ? words : SHARE_MEM_WORDS - start;
    if (words != 0) {
        memcpy(ring + start, payload, sizeof(uint32_t) * first);
        memcpy(ring, (const uint8_t *)payload + sizeof(uint32_t) * first,
               sizeof(uint32_t) * (words - first));
    }
    cmodel_write_share_reg(SHARE_REG_MESSAGE_WP, (wp + words + 2) & SHARE_MEM_MASK, node_idx);
}

// One per node: the lock that serialises the node's ring traffic between host
// threads (write pointer read, ring words, pointer publish, completion wait),
// and whether qk_host_open has opened the node.
struct host_node {
    std::mutex lock;
    bool open = false;
};

host_node g_nodes[MAX_NODECHIP_NUM];

host_node *node_of(int node_idx) {
    if (node_idx >= 0 && node_idx < MAX_NODECHIP_NUM) return &g_nodes[node_idx];
    fprintf(stderr, "qk_host: there is no node %d\n", node_idx);
    return nullptr;
}

// A node released under qk_host (cmodel_deinit called directly, with or
// without requests in flight) is no longer open: its firmware thread has
// ended and its memories are gone, so nothing may be posted to it and the
// next open starts it afresh.
void forget_released(host_node &n, int node_idx) {
    if (n.open && get_nodechip_status(node_idx) != 1) n.open = false;
}

// True when the node is open; else a message and false.
bool check_open(host_node &n, int node_idx) {
    forget_released(n, node_idx);
    if (n.open) return true;
    fprintf(stderr, "qk_host: node %d is not open\n", node_idx);
    return false;
}

bool payload_ok(uint32_t api_id, const void *payload, uint32_t bytes) {
    if (api_id == QK_API_ID_QUIT) {
        fprintf(stderr, "qk_host: the quit message is posted by qk_host_close\n");
        return false;
    }
    if (bytes % 4 != 0 || bytes > MSG_MAX_PAYLOAD_BYTES) {
        fprintf(stderr, "qk_host: a payload of %u bytes is not a whole number of words up to %d\n",
                bytes, MSG_MAX_PAYLOAD_BYTES);
        return false;
    }
    if (bytes && !payload) {
        fprintf(stderr, "qk_host: no payload\n");
        return false;
    }
    return true;
}

int32_t poll_result(int node_idx) {
    api_poll(node_idx);
    return (int32_t)read_reg(node_idx, SHARE_REG_MESSAGE_RESULT);
}

}  // namespace

int qk_host_open(int node_idx, uint64_t global_mem_size) {
    host_node *n = node_of(node_idx);
    if (!n) return -1;
    std::lock_guard<std::mutex> guard(n->lock);
    forget_released(*n, node_idx);
    if (n->open) {
        fprintf(stderr, "qk_host: node %d is open already\n", node_idx);
        return -1;
    }
    if (get_nodechip_status(node_idx) == 1 && !cmodel_nodechip_runtime_ended(node_idx)) {
        fprintf(stderr, "qk_host: a firmware thread already runs on node %d\n", node_idx);
        return -1;
    }
    if (cmodel_init(node_idx, global_mem_size) != 0) {
        fprintf(stderr, "qk_host: cannot initialise node %d with %llu bytes of global memory\n",
                node_idx, (unsigned long long)global_mem_size);
        return -1;
    }
    cmodel_nodechip_runtime_init(node_idx);
    qk::wait_until([&] { return read_reg(node_idx, SHARE_REG_FW_STATUS) == FW_STATUS_READY; });
    n->open = true;
    return 0;
}

int qk_host_post(int node_idx, uint32_t api_id, const void *payload, uint32_t bytes) {
    host_node *n = node_of(node_idx);
    if (!n) return -1;
    std::lock_guard<std::mutex> guard(n->lock);
    if (!check_open(*n, node_idx) || !payload_ok(api_id, payload, bytes)) return -1;
    write_message(node_idx, api_id, payload, bytes / 4);
    return 0;
}

int32_t qk_host_poll(int node_idx) {
    host_node *n = node_of(node_idx);
    if (!n) return -1;
    std::lock_guard<std::mutex> guard(n->lock);
    if (!check_open(*n, node_idx)) return -1;
    return poll_result(node_idx);
}

uint32_t qk_host_result_count(int node_idx) { return read_reg(node_idx, SHARE_REG_MESSAGE_COUNT); }

int32_t qk_host_request(int node_idx, uint32_t api_id, const void *payload, uint32_t bytes) {
    host_node *n = node_of(node_idx);
    if (!n) return -1;
    // Post and wait under one hold of the lock: the completion and the result
    // register then belong to this request.
    std::lock_guard<std::mutex> guard(n->lock);
    if (!check_open(*n, node_idx) || !payload_ok(api_id, payload, bytes)) return -1;
    write_message(node_idx, api_id, payload, bytes / 4);
    return poll_result(node_idx);
}

bool qk_host_global_range_ok(int node_idx, uint64_t addr, uint64_t len) {
    if (get_nodechip_status(node_idx) != 1) return false;
    const uint64_t size = cmodel_get_global_mem_size(node_idx);
    return addr >= GLOBAL_MEM_START_ADDR && len <= size && addr - GLOBAL_MEM_START_ADDR <= size - len;
}

namespace {

// True (after a message) when the copy's range is not inside global memory.
bool copy_refused(int node_idx, uint64_t addr, uint64_t len) {
    if (qk_host_global_range_ok(node_idx, addr, len)) return false;
    fprintf(stderr, "qk_host: [0x%llx, +%llu) is not inside global memory\n",
            (unsigned long long)addr, (unsigned long long)len);
    return true;
}

}  // namespace

int qk_host_s2d(int node_idx, uint64_t dst_addr, const void *src, uint64_t len) {
    host_node *n = node_of(node_idx);
    if (!n) return -1;
    std::lock_guard<std::mutex> guard(n->lock);
    if (copy_refused(node_idx, dst_addr, len)) return -1;
    host_dma_copy_s2d_cmodel(dst_addr, src, len, node_idx);
    return 0;
}

int qk_host_d2s(int node_idx, void *dst, uint64_t src_addr, uint64_t len) {
    host_node *n = node_of(node_idx);
    if (!n) return -1;
    std::lock_guard<std::mutex> guard(n->lock);
    if (copy_refused(node_idx, src_addr, len)) return -1;
    host_dma_copy_d2s_cmodel(dst, src_addr, len, node_idx);
    return 0;
}

int qk_host_close(int node_idx) {
    host_node *n = node_of(node_idx);
    if (!n) return -1;
    std::lock_guard<std::mutex> guard(n->lock);
    if (!check_open(*n, node_idx)) return -1;
    write_message(node_idx, QK_API_ID_QUIT, nullptr, 0);
    qk::wait_until([&] {
        return read_reg(node_idx, SHARE_REG_MESSAGE_RP) == read_reg(node_idx, SHARE_REG_MESSAGE_WP) &&
               cmodel_nodechip_runtime_ended(node_idx);
    });
    cmodel_deinit(node_idx);
    n->open = false;
    return 0;
}
