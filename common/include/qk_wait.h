#ifndef QK_WAIT_H
#define QK_WAIT_H

// The one wait helper of the system. Every loop that waits for another thread
// (engine queues, finished ids, the message ring, auxiliary-engine completion,
// count queries) goes through wait_until: a short spin with a pause
// instruction, then yields, then sleeps growing to a small cap.
//
// The sleeps are taken on a doorbell: a state change that some thread may be
// waiting for (a finished id published, a command taken from a full queue, a
// register or counter written) rings it, which ends the sleeps at once. So an
// idle thread costs almost no CPU, and a sleeping waiter still wakes within
// microseconds of the change it waits for. A change that forgets to ring is
// still seen, after at most the sleep cap.
//
// Most waits use the process doorbell; the engine runtime gives each engine
// queue a doorbell of its own, so an idle engine is not woken by the traffic
// of the others.

#include <immintrin.h>

#include <atomic>
#include <cstdint>

namespace qk {

class doorbell {
public:
    // Call after publishing the state a waiter polls.
    void ring();
    // Read before testing the predicate.
    uint32_t seq() const { return seq_.load(std::memory_order_seq_cst); }
    // Sleeps until the doorbell moves past seen or timeout_ns passes.
    void sleep(uint32_t seen, long timeout_ns);

private:
    std::atomic<uint32_t> seq_{0};
    std::atomic<int> sleepers_{0};
    // Set once a wake-up is on its way, so a burst of rings costs one call.
    std::atomic<bool> wake_pending_{false};
};

// The process doorbell and its ring.
doorbell &process_doorbell();
inline void doorbell_ring() { process_doorbell().ring(); }

class wait_backoff {
public:
    // One back-off step; seen is the doorbell sequence read before the test.
    void pause(doorbell &db, uint32_t seen) {
        // While the doorbell keeps moving, things progress: stay awake.
        if (seen != last_seen_ && round_ > kSpinRounds) {
            round_ = kSpinRounds;
            sleep_ns_ = kMinSleepNs;
        }
        last_seen_ = seen;
        if (round_ < kSpinRounds) {
            for (int i = 0; i < 8; i++) _mm_pause();
        } else if (round_ < kSpinRounds + kYieldRounds) {
            yield();
        } else {
            db.sleep(seen, sleep_ns_);
            if (sleep_ns_ < kMaxSleepNs) sleep_ns_ *= 2;
        }
        round_++;
    }

private:
    static void yield();
    static constexpr uint32_t kSpinRounds = 128;
    static constexpr uint32_t kYieldRounds = 32;
    static constexpr long kMinSleepNs = 20000;
    static constexpr long kMaxSleepNs = 20000000;
    uint32_t round_ = 0;
    uint32_t last_seen_ = 0;
    long sleep_ns_ = kMinSleepNs;
};

// Waits until done() returns true, sleeping on the given doorbell.
template <typename Pred>
inline void wait_until(doorbell &db, Pred done) {
    wait_backoff b;
    for (;;) {
        uint32_t seen = db.seq();
        if (done()) return;
        b.pause(db, seen);
    }
}

// Waits until done() returns true, sleeping on the process doorbell.
template <typename Pred>
inline void wait_until(Pred done) {
    wait_until(process_doorbell(), done);
}

}  // namespace qk

#endif
