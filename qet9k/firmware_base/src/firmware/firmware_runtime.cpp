// Share registers, the message ring, the firmware loop and its completion
// signal, and the message road of zelk_main.
#include "firmware_runtime.h"

#include <pthread.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cmodel_memory.h"
#include "cmodel_runtime.h"
#include "qk_fatal.h"
#include "qk_wait.h"
#include "smem_lookup_tables.h"

static constexpr const char *QK_SRC_PATH = "qet9k/firmware_base/src/firmware/firmware_runtime";

namespace {

// Per node: the registers, the completion count, the firmware thread's record.
// The completion lock and condition are plain statically initialised POSIX
// objects that are never destroyed: a fatal check may end the process from
// the firmware thread while the host sleeps in api_poll, and destroying a
// condition variable with a waiter at exit would block that exit.
struct node_share_state {
    // Release on write, acquire on read: ring words written before register 0
    // are visible to the thread that sees the new register value.
    std::atomic<uint32_t> share_reg[SHARE_REG_NUM];
    pthread_mutex_t msg_done_mutex = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t msg_done_cond = PTHREAD_COND_INITIALIZER;
    // Raised under the lock; atomic so that api_poll may look at it, and
    // take a completion it finds, without the lock while it spins.
    std::atomic<int32_t> msg_done{0};
    cmodel_nodechip nodechip{};
    // Set while the node is being closed under a running firmware thread: the
    // loop ends after the message it serves, as on the quit message.
    std::atomic<bool> stop{false};
    // The buffer a message is copied into for its handler: its payload words,
    // zeros after them up to the end. Only the firmware thread of the node
    // uses it. msg_words is how many words at its start the last message
    // wrote; every word after them is zero, so the next message clears only
    // those of them that its own payload does not cover.
    alignas(64) uint32_t msg_buf[MSG_BUFFER_SIZE / sizeof(uint32_t)];
    uint32_t msg_words = 0;
};

node_share_state g_share[MAX_NODECHIP_NUM];
std::atomic<qk::firmware_route_t> g_route{nullptr};  // qk::firmware_set_router
std::atomic<qk::firmware_start_t> g_start{nullptr};

void check_node(int node_idx, const char *func) {
    QK_ASSERT_AT(node_idx >= 0 && node_idx < MAX_NODECHIP_NUM, func, __LINE__,
                 "node_idx < MAX_NODECHIP_NUM", "node_idx = %d", node_idx);
}

void check_reg_index(uint32_t idx, const char *func) {
    QK_ASSERT_AT(idx < SHARE_REG_NUM, func, __LINE__, "idx < 14", "share register index %u", idx);
}

void write_reg(uint32_t idx, uint32_t val, int node_idx, const char *func) {
    check_node(node_idx, func);
    check_reg_index(idx, func);
    g_share[node_idx].share_reg[idx].store(val, std::memory_order_release);
    qk::doorbell_ring();
}

uint32_t read_reg(uint32_t idx, int node_idx) {
    return g_share[node_idx].share_reg[idx].load(std::memory_order_acquire);
}

bool thread_ended(const cmodel_nodechip &rec) {
    int32_t &ended = const_cast<int32_t &>(rec.ended);
    return std::atomic_ref<int32_t>(ended).load(std::memory_order_acquire) != 0;
}

// Copies the n payload words of the message at rp out of the ring into the
// buffer, splitting the copy at the ring end. Refuses a message above the
// ring's message limit before anything is routed.
void copy_message_from_sharemem(const uint32_t *ring, uint32_t rp, uint32_t n, uint32_t *buf) {
    if (n > MSG_MAX_WORDS - 2) {
        printf("[FW ERR] qefw: api size  = 0x%x is too large than max size!\n", n + 2);
        QK_ASSERT_AT(false, "copy_message_from_sharemem", __LINE__, "0", "none.");
    }
    const uint32_t start = (rp + 2) & SHARE_MEM_MASK;
    const uint32_t first = n < SHARE_MEM_WORDS - start ? n : SHARE_MEM_WORDS - start;
    memcpy(buf, ring + start, sizeof(uint32_t) * first);
    memcpy(buf + first, ring, sizeof(uint32_t) * (n - first));
}

// Makes the buffer hold the message's n payload words (none for the quit
// message) and zeros after them, as a buffer cleared whole and then filled
// would: only the words of the last message that this one does not cover
// are cleared.
void load_message(node_share_state &st, const uint32_t *ring, uint32_t rp, uint32_t n,
                  bool quit) {
    const uint32_t words = quit ? 0 : n;
    if (!quit) copy_message_from_sharemem(ring, rp, n, st.msg_buf);
    if (st.msg_words > words)
        memset(st.msg_buf + words, 0, sizeof(uint32_t) * (st.msg_words - words));
    st.msg_words = words;
}

// Serves the message at the read pointer: copy, route, advance register 1,
// publish the result and count the completion (not for the quit message).
void serve_message(cmodel_nodechip *rec, const uint32_t *ring) {
    const int node = rec->nodechip_idx;
    node_share_state &st = g_share[node];
    const uint32_t rp = read_reg(SHARE_REG_MESSAGE_RP, node) & SHARE_MEM_MASK;
    const uint32_t id = ring[rp];
    const uint32_t n = ring[(rp + 1) & SHARE_MEM_MASK];
    const bool quit = id == QK_API_ID_QUIT;
    if (quit) rec->quit = 1;
    load_message(st, ring, rp, n, quit);
    const int32_t result = g_route.load(std::memory_order_acquire)(id, st.msg_buf, n * 4);
    // The loop itself ignores the result; the host reads it from register 2.
    if (!quit) nodechip_write_share_reg(SHARE_REG_MESSAGE_RESULT, (uint32_t)result, node);
    nodechip_write_share_reg(SHARE_REG_MESSAGE_RP, (rp + n + 2) & SHARE_MEM_MASK, node);
    if (!quit) {
        pthread_mutex_lock(&st.msg_done_mutex);
        st.msg_done.fetch_add(1, std::memory_order_release);
        pthread_mutex_unlock(&st.msg_done_mutex);
        pthread_cond_signal(&st.msg_done_cond);
    }
}

// Takes one completion from the count when it shows one.
bool take_completion(std::atomic<int32_t> &count) {
    int32_t n = count.load(std::memory_order_acquire);
    while (n > 0)
        if (count.compare_exchange_weak(n, n - 1, std::memory_order_acq_rel,
                                        std::memory_order_acquire))
            return true;
    return false;
}

void *firmware_thread_entry(void *arg) {
    cmodel_nodechip *rec = (cmodel_nodechip *)arg;
    firmware_main(rec);
    std::atomic_ref<int32_t>(rec->ended).store(1, std::memory_order_release);
    qk::doorbell_ring();
    return nullptr;
}

}  // namespace

int32_t qk::pending_completions(int node_idx) {
    check_node(node_idx, "pending_completions");
    node_share_state &st = g_share[node_idx];
    pthread_mutex_lock(&st.msg_done_mutex);
    const int32_t pending = st.msg_done.load(std::memory_order_relaxed);
    pthread_mutex_unlock(&st.msg_done_mutex);
    return pending;
}

// ---- node runtime ---------------------------------------------------------------

int cmodel_nodechip_runtime_init(int node_idx) {
    check_node(node_idx, "cmodel_nodechip_runtime_init");
    QK_ASSERT_AT(get_nodechip_status(node_idx) == 1, "cmodel_nodechip_runtime_init", __LINE__,
                 "get_nodechip_status(node_idx) == 1", "node %d is not initialised", node_idx);
    node_share_state &st = g_share[node_idx];
    cmodel_nodechip &rec = st.nodechip;
    QK_ASSERT_AT(!rec.started || thread_ended(rec), "cmodel_nodechip_runtime_init", __LINE__,
                 "the node's firmware thread has ended", "node %d runs a firmware thread",
                 node_idx);
    for (std::atomic<uint32_t> &reg : st.share_reg) reg.store(0, std::memory_order_release);
    // Set up before the thread starts, so that an early api_poll finds it.
    pthread_mutex_lock(&st.msg_done_mutex);
    st.msg_done.store(0, std::memory_order_relaxed);
    pthread_mutex_unlock(&st.msg_done_mutex);
    rec.nodechip_idx = node_idx;
    rec.quit = 0;
    rec.started = 1;
    st.stop.store(false, std::memory_order_release);
    std::atomic_ref<int32_t>(rec.ended).store(0, std::memory_order_release);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    const int ret = pthread_create(&rec.thread, &attr, firmware_thread_entry, &rec);
    pthread_attr_destroy(&attr);
    QK_ASSERT_AT(ret == 0, "cmodel_nodechip_runtime_init", __LINE__, "ret == 0",
                 "cannot start the firmware thread of node %d", node_idx);
    return 0;
}

void cmodel_nodechip_runtime_exit(void) {}

int cmodel_nodechip_runtime_ended(int node_idx) {
    check_node(node_idx, "cmodel_nodechip_runtime_ended");
    const cmodel_nodechip &rec = g_share[node_idx].nodechip;
    return !rec.started || thread_ended(rec);
}

// ---- share registers and ring words ---------------------------------------------------

void cmodel_write_share_reg(uint32_t idx, uint32_t val, int node_idx) {
    write_reg(idx, val, node_idx, "cmodel_write_share_reg");
}

void nodechip_write_share_reg(uint32_t idx, uint32_t val, int node_idx) {
    write_reg(idx, val, node_idx, "nodechip_write_share_reg");
}

uint32_t cmodel_read_share_reg(uint32_t idx, int node_idx) {
    check_node(node_idx, "cmodel_read_share_reg");
    check_reg_index(idx, "cmodel_read_share_reg");
    return read_reg(idx, node_idx);
}

uint32_t *cmodel_get_share_memory_addr(uint32_t idx, int node_idx) {
    QK_ASSERT_AT(idx < SHARE_MEM_WORDS, "cmodel_get_share_memory_addr", __LINE__, "idx < 2048",
                 "ring word index %u", idx);
    return get_share_memaddr(node_idx) + idx;
}

void cmodel_write_share_memory(uint32_t idx, uint32_t val, int node_idx) {
    QK_ASSERT_AT(idx < SHARE_MEM_WORDS, "cmodel_write_share_memory", __LINE__, "idx < 2048",
                 "ring word index %u", idx);
    get_share_memaddr(node_idx)[idx] = val;
}

int cmodel_share_reg_message_wp(void) { return SHARE_REG_MESSAGE_WP; }

int cmodel_share_reg_message_rp(void) { return SHARE_REG_MESSAGE_RP; }

int cmodel_share_reg_fw_status(void) { return SHARE_REG_FW_STATUS; }

void cmodel_wait_share_reg_equal(void) {}

void fw_enable_tpu_auto_clk(void) {}

// ---- completion -------------------------------------------------------------------------

void api_poll(int node_idx) {
    check_node(node_idx, "api_poll");
    node_share_state &st = g_share[node_idx];
    // A completion that comes soon is taken without a block: a bounded spin
    // that takes a completion it sees without the lock (the firmware may
    // still hold the lock it counted it under: taking the lock then would
    // block on it), then the wait on the condition. The count only grows
    // under the lock, so a waiter that tests it there misses no signal,
    // whatever is taken beside the lock.
    qk::wait_backoff spin;
    while (!take_completion(st.msg_done))
        if (!spin.step()) {
            pthread_mutex_lock(&st.msg_done_mutex);
            while (!take_completion(st.msg_done))
                pthread_cond_wait(&st.msg_done_cond, &st.msg_done_mutex);
            pthread_mutex_unlock(&st.msg_done_mutex);
            return;
        }
}

// ---- the firmware loop -------------------------------------------------------------------

int firmware_main(cmodel_nodechip *record) {
    const int node = record->nodechip_idx;
    check_node(node, "firmware_main");
    set_cur_nodechip_idx(node);
    load_lookup_tables();
    // A node that starts has issued nothing: its command ids start from 0, so
    // a request that keeps the caller's ids never waits for those of a node
    // closed earlier.
    g_start.load(std::memory_order_acquire)();
    nodechip_write_share_reg(SHARE_REG_FW_STATUS, FW_STATUS_READY, node);
    const uint32_t *ring = get_share_memaddr(node);
    const std::atomic<bool> &stop = g_share[node].stop;
    while (!record->quit) {
        uint32_t wp = 0;
        qk::wait_until([&] {
            wp = read_reg(SHARE_REG_MESSAGE_WP, node);
            return stop.load(std::memory_order_acquire) ||
                   wp != read_reg(SHARE_REG_MESSAGE_RP, node);
        });
        if (stop.load(std::memory_order_acquire)) break;
        // Register 0 is the host's: a value past the ring never equals the
        // reduced read pointer, so it is refused before anything is served.
        QK_ASSERT_AT(wp < SHARE_MEM_WORDS, "firmware_main", __LINE__, "wp < 2048",
                     "ring write pointer %u", wp);
        serve_message(record, ring);
    }
    return 0;
}

void qk::firmware_stop(int node_idx) {
    check_node(node_idx, "firmware_stop");
    node_share_state &st = g_share[node_idx];
    const cmodel_nodechip &rec = st.nodechip;
    if (!rec.started || thread_ended(rec)) return;
    // Called from the firmware thread itself (a handler closing its node):
    // the loop cannot be waited for from inside; it ends after this message.
    const bool self = pthread_equal(pthread_self(), rec.thread) != 0;
    st.stop.store(true, std::memory_order_release);
    if (self) return;
    qk::doorbell_ring();
    qk::wait_until([&] { return thread_ended(rec); });
    st.stop.store(false, std::memory_order_release);
}

void zelk_init(void) { load_lookup_tables(); }

int32_t zelk_main(const void *message) {
    zelk_message_t head;
    memcpy(&head, message, sizeof(head));
    QK_ASSERT_AT(head.size <= MSG_MAX_PAYLOAD_BYTES, "zelk_main", __LINE__, "size <= 4084",
                 "payload of %u bytes", head.size);
    uint8_t *buf = (uint8_t *)calloc(1, MSG_BUFFER_SIZE);
    QK_ASSERT_AT(buf != nullptr, "zelk_main", __LINE__, "buf", "no memory for a message");
    memcpy(buf, (const uint8_t *)message + sizeof(head), head.size);
    const int32_t result = g_route.load(std::memory_order_acquire)(head.api_id, buf, head.size);
    free(buf);
    return result;
}

void qk::firmware_set_router(firmware_route_t route, firmware_start_t start) {
    g_start.store(start, std::memory_order_release);
    g_route.store(route, std::memory_order_release);
}

namespace {

// The model closes a node through this: its firmware thread ends before the
// engines stop.
__attribute__((constructor)) void hand_over_firmware_stop() {
    qk::set_node_firmware_stop(qk::firmware_stop);
}

}  // namespace
