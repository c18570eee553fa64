// The spin bound that each waiting thread learns: waits that outlast the spin
// shrink it to the floor, waits that end while the waiter spins bring it back
// to the full spin. Each case runs on a thread of its own, whose bound starts
// full.
// labels: threads
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "qk_wait.h"

namespace {

using qk::wait_backoff;

// Waits on a doorbell for a flag that another thread raises, and rings, only
// once the waiter has tested it twice (so the wait has begun to spin) and
// then far longer than the full spin has passed.
void long_wait(qk::doorbell &db) {
    std::atomic<bool> flag{false};
    std::atomic<int> tests{0};
    std::thread setter([&] {
        while (tests.load(std::memory_order_acquire) < 2) std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        flag.store(true, std::memory_order_release);
        db.ring();
    });
    qk::wait_until(db, [&] {
        tests.fetch_add(1, std::memory_order_acq_rel);
        return flag.load(std::memory_order_acquire);
    });
    setter.join();
}

// A wait whose condition holds at its third test: it ends while spinning,
// unless the thread loses its processor between two looks.
void short_wait(qk::doorbell &db) {
    int tests = 0;
    qk::wait_until(db, [&] { return ++tests >= 3; });
}

TEST(WaitSpin, LongWaitsShrinkTheSpinToItsFloor) {
    if (!wait_backoff::spin_useful()) GTEST_SKIP() << "one CPU: waits never spin";
    std::thread([] {
        qk::doorbell db;
        EXPECT_EQ(wait_backoff::spin_budget_ns(), wait_backoff::kSpinNs);
        long previous = wait_backoff::spin_budget_ns();
        for (int i = 0; i < 8; i++) {
            long_wait(db);
            const long now = wait_backoff::spin_budget_ns();
            EXPECT_LE(now, previous) << "wait " << i;
            previous = now;
        }
        EXPECT_EQ(wait_backoff::spin_budget_ns(), wait_backoff::kMinSpinNs);
    }).join();
}

TEST(WaitSpin, WaitsEndingWhileSpinningRestoreTheSpin) {
    if (!wait_backoff::spin_useful()) GTEST_SKIP() << "one CPU: waits never spin";
    std::thread([] {
        qk::doorbell db;
        for (int i = 0; i < 8; i++) long_wait(db);
        ASSERT_EQ(wait_backoff::spin_budget_ns(), wait_backoff::kMinSpinNs);
        // A wait that loses its processor halves the bound again, so allow
        // a busy machine many tries; on a quiet one six waits suffice.
        for (int i = 0; i < 10000 && wait_backoff::spin_budget_ns() < wait_backoff::kSpinNs; i++)
            short_wait(db);
        EXPECT_EQ(wait_backoff::spin_budget_ns(), wait_backoff::kSpinNs);
        // A wait that ends at its first test has not spun: it teaches nothing.
        qk::wait_until(db, [] { return true; });
        EXPECT_EQ(wait_backoff::spin_budget_ns(), wait_backoff::kSpinNs);
    }).join();
}

}  // namespace
