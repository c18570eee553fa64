#ifndef QK_WAIT_H
#define QK_WAIT_H

// The one wait helper of the system. Every loop that waits for another thread
// (engine queues, finished ids, the message ring, auxiliary-engine completion,
// count queries) goes through wait_until: a spin with a pause instruction,
// bounded in time and cut short once the thread is seen to lose its core,
// then a block on a doorbell (a futex on its sequence word).
//
// A state change that some thread may be waiting for (a command queued, a
// finished id published, a command taken from a full queue, a register or
// counter written) rings the doorbell, which ends the block at once. So an
// idle thread costs no CPU, and a blocked waiter wakes within microseconds of
// the change it waits for. The blocks time out, growing to a cap of a second:
// a change that forgets to ring is still seen, after at most the cap. A ring
// with nobody asleep costs one load, so the hot paths ring freely. On a
// single CPU the spin is skipped: the thread waited for cannot run while the
// waiter spins.
//
// Most waits use the process doorbell; the engine runtime gives each engine
// queue a doorbell of its own, so an idle engine is not woken by the traffic
// of the others, and waits for finished ids a doorbell rung only when an id
// that a waiter asked for is reached. A wait for state that a busy engine
// writes for every command (room in a full queue, a finished id) looks at its
// doorbell alone between rings (wait_until_rung), so that its looks do not
// take that state's lines from the engine.

#include <xmmintrin.h>  // _mm_pause

#include <atomic>
#include <cstdint>

namespace qk {

// Fences for a store-then-look pattern between a hot thread and a rare one:
// the hot thread publishes its state and then looks at a flag (a ring's look
// at the sleeper count), the rare one raises the flag and then looks at the
// state (a waiter about to sleep). The rare side's heavy_fence makes every
// running thread of the process pass a full barrier, so the hot side's
// light_fence needs no barrier instruction of its own; either the hot thread
// sees the flag or the rare one sees the state. Where the kernel cannot make
// that process-wide barrier both are full fences.
bool register_process_barrier();
inline bool process_barrier_available() {
    static const bool registered = register_process_barrier();
    return registered;
}
inline void light_fence() {
    if (process_barrier_available())
        std::atomic_signal_fence(std::memory_order_seq_cst);
    else
        std::atomic_thread_fence(std::memory_order_seq_cst);
}
void heavy_fence();

class doorbell {
public:
    // A light doorbell is one rung from hot paths (for every command): its
    // ring looks at the sleeper count after a light fence, and a sleeper pays
    // a heavy fence. Any other is rung, and its sleepers counted, with
    // read-modify-writes of the count, which pair with no fence at all.
    explicit doorbell(bool light = false) : light_(light) {}
    // Call after publishing the state a waiter polls. Costs one load (one
    // locked instruction unless light) when no waiter sleeps on the doorbell,
    // and makes a wake-up call only when a waiter is blocked in the kernel.
    void ring();
    // Whether a waiter sleeps on the doorbell (or is about to), for a thread
    // that does some work only for sleepers: looks at the count as a ring
    // does, so call it after publishing the state the waiter tests.
    bool has_sleepers() const {
        if (!light_) return sleepers_.fetch_add(0, std::memory_order_seq_cst) != 0;
        light_fence();
        return sleepers_.load(std::memory_order_relaxed) != 0;
    }
    // Read before testing the predicate.
    uint32_t seq() const { return seq_.load(std::memory_order_seq_cst); }
    // Sleeps until the doorbell moves past seen or timeout_ns passes.
    void sleep(uint32_t seen, long timeout_ns);
    // The fence of a counted sleeper before it reads seq and tests its
    // predicate the last time: heavy on a light doorbell, pairing with the
    // light one of its rings.
    void sleeper_fence() const {
        if (light_)
            heavy_fence();
        else
            std::atomic_thread_fence(std::memory_order_seq_cst);
    }

    // A waiter about to sleep: counted from construction, so that a ring
    // made after the waiter's last test of its predicate is not lost. After
    // constructing it, make the sleeper fence, read seq, test the predicate
    // once more, then sleep: either the ringer sees the count, or the
    // waiter's test sees what the ringer published.
    class sleeper {
    public:
        explicit sleeper(doorbell &db) : db_(db) {
            db_.sleepers_.fetch_add(1, std::memory_order_seq_cst);
        }
        ~sleeper() { db_.sleepers_.fetch_sub(1, std::memory_order_seq_cst); }
        sleeper(const sleeper &) = delete;
        sleeper &operator=(const sleeper &) = delete;

    private:
        doorbell &db_;
    };

private:
    const bool light_;
    mutable std::atomic<int> sleepers_{0};
    // The counted waiters blocked in the kernel (or about to block there):
    // a ring that finds none wakes nobody, and makes no call, as the
    // counted waiters that still spin see the new sequence by themselves.
    std::atomic<int> blocked_{0};
    // Set once a wake-up is on its way, so a burst of rings costs one call.
    std::atomic<bool> wake_pending_{false};
    // On a line of its own: a waiter that looks at the sequence between rings
    // (wait_until_rung) leaves the count's line to a ringer that looks at it
    // with a read-modify-write for every command.
    alignas(64) std::atomic<uint32_t> seq_{0};
};

// The process doorbell (a light one) and its ring.
doorbell &process_doorbell();
inline void doorbell_ring() { process_doorbell().ring(); }

class wait_backoff {
public:
    // One spin step; false once the wait should sleep instead.
    bool step() {
        if (spinning_ && !spin_useful()) spinning_ = false;
        if (!spinning_) return false;
        // The waiter looks often at first, then less and less often: a
        // long wait takes the line it looks at away from the thread that
        // writes it (a busy engine, for every command) a few times a
        // microsecond at most.
        for (uint32_t i = 0; i < pauses_; i++) _mm_pause();
        if (++looks_ >= kFineRounds && pauses_ < kMaxPauses) pauses_ *= 2;
        // The spin is bounded in time, whatever a pause costs on this
        // processor: the clock is read once per look.
        const long now = now_ns();
        if (start_ns_ < 0)
            start_ns_ = now;
        else if (now - start_ns_ >= kSpinNs || now - last_ns_ >= kOffCoreNs)
            spinning_ = false;
        last_ns_ = now;
        return true;
    }
    // One sleep on the doorbell; seen is its sequence read before the last
    // test of the predicate. True when the doorbell was rung: the sleeps
    // start short again (a ring that did not end the wait is no reason to
    // spin once more).
    bool sleep(doorbell &db, uint32_t seen) {
        db.sleep(seen, sleep_ns_);
        if (db.seq() != seen) {
            sleep_ns_ = kMinSleepNs;
            return true;
        }
        sleep_ns_ = sleep_ns_ < kMaxSleepNs / kSleepGrowth ? sleep_ns_ * kSleepGrowth : kMaxSleepNs;
        return false;
    }
    // False once step() has said the wait should sleep.
    bool spinning() const { return spinning_; }
    // False when the process may run on one CPU only: there, spinning only
    // delays the thread it waits for, so the wait sleeps at once.
    static bool spin_useful();

private:
    static long now_ns();
    // How long a wait spins before it sleeps: long enough to cover the
    // hand-offs inside one request (an engine waiting for the other's
    // command, the firmware for a short layer), short enough that an idle
    // thread leaves its core soon after the traffic ends.
    static constexpr long kSpinNs = 50000;
    // Two looks further apart than this mean the thread lost its core in
    // between: more threads want to run than there are cores, and a spin
    // then only takes a core from the thread waited for (or from the one
    // that wakes it). The wait sleeps instead, and the ring of the change it
    // waits for wakes it.
    static constexpr long kOffCoreNs = 10000;
    // Pauses per look: kMinPauses for the first kFineRounds looks, then
    // doubling up to kMaxPauses. A pause takes some 20 to 50 ns by the
    // processor, so a long wait still looks a few times a microsecond:
    // looks further apart would add their half interval to every hand-off
    // that a request's engines and firmware make to each other.
    static constexpr uint32_t kMinPauses = 2;
    static constexpr uint32_t kFineRounds = 16;
    static constexpr uint32_t kMaxPauses = 8;
    // The sleeps start short and grow to the cap: a waiter is woken by the
    // ring of the change it waits for, so the cap only bounds how late a
    // change that is not rung is seen, and how often an idle thread wakes.
    static constexpr long kMinSleepNs = 20000;
    static constexpr long kMaxSleepNs = 1000000000;
    static constexpr long kSleepGrowth = 8;
    bool spinning_ = true;
    uint32_t pauses_ = kMinPauses;
    uint32_t looks_ = 0;
    long start_ns_ = -1;
    long last_ns_ = 0;
    long sleep_ns_ = kMinSleepNs;
};

// Waits until done() returns true, sleeping on the given doorbell. Before
// the sleeps, announce() runs once the waiter is counted as a sleeper: a
// waiter that asks to be rung only on some condition registers it there
// (the sleeper fence that follows covers it too).
// The waiter stays counted, and its request stands, over the sleeps that end
// by their timeout; a ring ends them all.
template <typename Pred, typename Announce>
inline void wait_until(doorbell &db, Pred done, Announce announce) {
    wait_backoff b;
    for (;;) {
        if (done()) return;
        if (b.step()) continue;
        doorbell::sleeper counted(db);
        announce();
        db.sleeper_fence();
        uint32_t seen = db.seq();
        for (;;) {
            if (done()) return;
            if (b.sleep(db, seen)) break;
            seen = db.seq();
        }
    }
}

// Waits until done() returns true, sleeping on the given doorbell.
template <typename Pred>
inline void wait_until(doorbell &db, Pred done) {
    wait_until(db, done, [] {});
}

// The wait for state that a busy thread writes for every command (a queue's
// taken count, an engine's finished id): the waiter is counted as a sleeper,
// and announces, from the start, and between tests of done() it spins and
// blocks looking only at the doorbell's sequence. So its looks do
// not take those lines from the busy thread, which must ring the doorbell
// whenever done() may have become true while a waiter is counted (a change
// that does not ring is still seen after the sleep cap). Each test of done()
// that fails after a ring counts and announces again. Costs a sleeper fence
// per test: meant for doorbells that are not light. Given a backoff b, the
// wait goes on with the spin of a wait that came before it on b, so that the
// two together spin no longer than one wait.
template <typename Pred, typename Announce>
inline void wait_until_rung(doorbell &db, Pred done, Announce announce, wait_backoff &b) {
    if (done()) return;
    for (;;) {
        doorbell::sleeper counted(db);
        announce();
        db.sleeper_fence();
        const uint32_t seen = db.seq();
        if (done()) return;
        while (db.seq() == seen) {
            if (b.step()) continue;
            b.sleep(db, seen);
            if (done()) return;
        }
    }
}

template <typename Pred, typename Announce>
inline void wait_until_rung(doorbell &db, Pred done, Announce announce) {
    wait_backoff b;
    wait_until_rung(db, done, announce, b);
}

// Waits until done() returns true, sleeping on the process doorbell.
template <typename Pred>
inline void wait_until(Pred done) {
    wait_until(process_doorbell(), done);
}

}  // namespace qk

#endif
