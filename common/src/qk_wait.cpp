// Doorbells behind the shared wait helper.
#include "qk_wait.h"

#include <linux/futex.h>
#include <linux/membarrier.h>
#include <sched.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

namespace qk {

namespace {

long futex(std::atomic<uint32_t> *addr, int op, uint32_t val, const struct timespec *ts) {
    return syscall(SYS_futex, reinterpret_cast<uint32_t *>(addr), op, val, ts, nullptr, 0);
}

doorbell g_process_doorbell{true};

}  // namespace

bool register_process_barrier() {
    return syscall(SYS_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) == 0;
}

void heavy_fence() {
    if (process_barrier_available())
        syscall(SYS_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0);
    else
        std::atomic_thread_fence(std::memory_order_seq_cst);
}

void doorbell::ring() {
    // On a light doorbell a plain look at the count: its line stays shared
    // between the threads that ring, and no barrier waits for the ringer's
    // stores to drain.
    if (!has_sleepers()) return;
    seq_.fetch_add(1, std::memory_order_seq_cst);
    // The new sequence comes before this look in the single order of the
    // two read-modify-writes: a sleeper counted in blocked_ after the look
    // reads the new sequence before it blocks, and does not block.
    if (blocked_.load(std::memory_order_seq_cst) == 0) return;
    if (!wake_pending_.exchange(true, std::memory_order_seq_cst))
        futex(&seq_, FUTEX_WAKE_PRIVATE, INT32_MAX, nullptr);
}

void doorbell::sleep(uint32_t seen, long timeout_ns) {
    struct timespec ts = {timeout_ns / 1000000000L, timeout_ns % 1000000000L};
    // The next ring wakes this sleep, whatever rings came before.
    wake_pending_.store(false, std::memory_order_seq_cst);
    blocked_.fetch_add(1, std::memory_order_seq_cst);
    // Returns at once when the doorbell has moved since seen (a ring that
    // looked at blocked_ before the count sees it here).
    if (seq_.load(std::memory_order_seq_cst) == seen) futex(&seq_, FUTEX_WAIT_PRIVATE, seen, &ts);
    blocked_.fetch_sub(1, std::memory_order_seq_cst);
}

doorbell &process_doorbell() { return g_process_doorbell; }

long wait_backoff::now_ns() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000000000L + ts.tv_nsec;
}



bool wait_backoff::spin_useful() {
    // The CPU set is read once: threads inherit it from the process.
    static const bool useful = [] {
        cpu_set_t set;
        CPU_ZERO(&set);
        if (sched_getaffinity(0, sizeof(set), &set) != 0) return true;
        return CPU_COUNT(&set) > 1;
    }();
    return useful;
}

}  // namespace qk
