// The command hand-off between sending threads and an engine: the ring
// wrapping under a fast sender and a slow taker, several senders taking the
// write side over from one another, the finished-id waits, and the doorbells
// behind every wait.
// labels: threads
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "base_def.h"
#include "cmd_fields.h"
#include "cmodel_cmd_mapping.h"
#include "cmodel_common.h"
#include "cmodel_memory.h"
#include "cmodel_runtime.h"
#include "qk_wait.h"
#include "runtime_test_cmds.h"
#include "sys_fields.h"

namespace qet9k_cmodel_cmodel_hand_off_test {

namespace {

// Command k of sender s: every third one a short system command carrying k in
// its id and s in its dependency id; the others long commands carrying both
// and a pattern of their own.
Cmd tagged(uint32_t s, uint32_t k) {
    if (k % 3 == 0) return bd_sys(k & 0xfffff, SYS_BARRIER, s);
    Cmd c = bd_long_nop(k & 0xfffff);
    c.w[4] = s;
    c.w[5] = k;
    for (int i = 6; i < 32; i++) c.w[i] = s * 0x9e3779b9u ^ k * 0x85ebca6bu ^ (uint32_t)i;
    return c;
}

uint32_t cmd_len(const void *cmd) { return get_cmd_bytesize(cmd, ENGINE_BD); }

// Sends until the queue takes the command, as a sender whose engine thread
// is stopped must.
void send_retrying(const Cmd &c, std::atomic<int> *refused) {
    for (;;) {
        bool ok = false;
        send_command_to_fifo(0, c.w, ENGINE_BD, &ok);
        if (ok) return;
        refused->fetch_add(1, std::memory_order_relaxed);
        std::this_thread::yield();
    }
}

class HandOffTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(cmodel_init(0, 1 << 20), 0);
        reset_all_engine_cmd_id(0);
    }
    void TearDown() override { cmodel_deinit(0); }

    // With the engine threads stopped the test takes the commands itself.
    void stop_engines() { cmodel_multi_thread_cxt_deinit(0); }
    void restart_engines() { cmodel_multi_thread_cxt_init(0); }

    // Takes count commands as a slow engine would, checking that the
    // commands of every sender arrive whole and in their order.
    void take_in_order(int senders, uint32_t count_each) {
        std::vector<uint32_t> next(senders, 0);
        alignas(16) uint8_t buf[MAX_CMD_BYTES];
        for (uint32_t got = 0; got < (uint32_t)senders * count_each;) {
            if (!qk::fifo_take(0, ENGINE_BD, buf)) {
                std::this_thread::yield();
                continue;
            }
            // A short command carries its sender in the dependency id, a
            // long one in word 4.
            const bool is_short = cmd_len(buf) == 16;
            uint32_t s = 0;
            if (is_short) {
                s = (uint32_t)qk::cmd_field((const uint32_t *)buf, BD_DEP_GDMA_ID);
            } else {
                memcpy(&s, buf + 16, 4);
            }
            ASSERT_LT(s, (uint32_t)senders) << "command " << got;
            const Cmd want = tagged(s, next[s]);
            ASSERT_EQ(cmd_len(buf), cmd_len(want.w)) << "sender " << s << " command " << next[s];
            ASSERT_EQ(memcmp(buf, want.w, cmd_len(want.w)), 0)
                << "sender " << s << " command " << next[s];
            next[s]++;
            got++;
            // Slower than the senders: they find the queue full again and again.
            if (got % 64 == 0) std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
        for (int s = 0; s < senders; s++) EXPECT_EQ(next[s], count_each) << "sender " << s;
    }
};

TEST_F(HandOffTest, RingWrapsUnderAFastSenderAndASlowTaker) {
    stop_engines();
    constexpr uint32_t kCount = 20000;  // about 55 passes over the ring
    std::atomic<int> refused{0};
    std::thread sender([&] {
        for (uint32_t k = 0; k < kCount; k++) send_retrying(tagged(0, k), &refused);
    });
    take_in_order(1, kCount);
    sender.join();
    EXPECT_GT(refused.load(), 0);  // the sender did find the queue full
    int32_t w, r, cnt;
    qk::fifo_state(0, ENGINE_BD, &w, &r, &cnt);
    EXPECT_EQ(cnt, 0);
    EXPECT_EQ(w, r);
    uint8_t buf[MAX_CMD_BYTES];
    EXPECT_FALSE(qk::fifo_take(0, ENGINE_BD, buf));
    restart_engines();
}

TEST_F(HandOffTest, SeveralSendersKeepEachOnesCommandsWholeAndInOrder) {
    stop_engines();
    constexpr int kSenders = 4;
    constexpr uint32_t kCount = 3000;
    std::atomic<int> refused{0};
    std::vector<std::thread> senders;
    for (int s = 0; s < kSenders; s++)
        senders.emplace_back([&, s] {
            for (uint32_t k = 0; k < kCount; k++) send_retrying(tagged((uint32_t)s, k), &refused);
        });
    take_in_order(kSenders, kCount);
    for (std::thread &t : senders) t.join();
    int32_t w, r, cnt;
    qk::fifo_state(0, ENGINE_BD, &w, &r, &cnt);
    EXPECT_EQ(cnt, 0);
    restart_engines();
}

// Senders that take turns with a running engine: every command is executed,
// and a command sent after them all publishes its id last.
TEST_F(HandOffTest, SeveralSendersToARunningEngine) {
    constexpr int kSenders = 3;
    constexpr uint32_t kCount = 2000;
    std::vector<std::thread> senders;
    for (int s = 0; s < kSenders; s++)
        senders.emplace_back([s] {
            for (uint32_t k = 1; k <= kCount; k++) {
                Cmd c = bd_sys((uint32_t)s * kCount + k, SYS_BARRIER);
                cmodel_call_atomic(0, c.w, ENGINE_BD);
            }
        });
    for (std::thread &t : senders) t.join();
    Cmd last = bd_sys(999999, SYS_BARRIER);
    cmodel_call_atomic(0, last.w, ENGINE_BD);
    qk::wait_finished(0, 999999, 0);
    EXPECT_EQ(get_sync_id(0, ENGINE_BD), 999999u);
    int32_t w, r, cnt;
    qk::fifo_state(0, ENGINE_BD, &w, &r, &cnt);
    EXPECT_EQ(cnt, 0);
    EXPECT_EQ(w, (int32_t)((kSenders * kCount + 1) * 16 % 32768));
}

// Waiters for different ids on both engines return once, and only once, the
// ids they wait for are reached.
TEST_F(HandOffTest, FinishedWaitsReturnWhenTheirIdsAreReached) {
    struct waiter {
        uint32_t bd, gdma;
        std::atomic<bool> done{false};
    };
    waiter ws[4] = {{3, 0}, {0, 2}, {6, 2}, {1, 1}};
    std::vector<std::thread> threads;
    for (waiter &w : ws)
        threads.emplace_back([&w] {
            qk::wait_finished(0, w.bd, w.gdma);
            EXPECT_GE(get_sync_id(0, ENGINE_BD), w.bd);
            EXPECT_GE(get_sync_id(0, ENGINE_GDMA), w.gdma);
            w.done.store(true, std::memory_order_release);
        });
    // Gives the waiters time to return early, which they must not, or to
    // fall asleep.
    const auto settle = [] { std::this_thread::sleep_for(std::chrono::milliseconds(2)); };
    const auto returns = [](waiter &w) {
        qk::wait_until([&] { return w.done.load(std::memory_order_acquire); });
    };
    settle();
    for (uint32_t id = 1; id <= 6; id++) {
        set_sync_id(0, ENGINE_BD, id);
        if (id == 3) returns(ws[0]);
        settle();
        if (id < 3) {
            EXPECT_FALSE(ws[0].done.load()) << "BD id " << id;
        }
        EXPECT_FALSE(ws[1].done.load()) << "BD id " << id;
        EXPECT_FALSE(ws[2].done.load()) << "BD id " << id;
        EXPECT_FALSE(ws[3].done.load()) << "BD id " << id;
    }
    set_sync_id(0, ENGINE_GDMA, 1);
    returns(ws[3]);
    settle();
    EXPECT_FALSE(ws[1].done.load());
    EXPECT_FALSE(ws[2].done.load());
    set_sync_id(0, ENGINE_GDMA, 2);
    for (std::thread &t : threads) t.join();
    for (waiter &w : ws) EXPECT_TRUE(w.done.load());
    reset_all_engine_cmd_id(0);
}

// Two threads hand a token back and forth through two doorbells, kRounds
// times each way: wait(db, done) waits for the token, pause(i, side) runs
// before each move and ring(db) after it. A ring lost between a waiter's last
// test and its sleep would stall the exchange until the sleep cap.
template <typename Wait, typename Pause, typename Ring>
void pass_token(int rounds, Wait wait, Pause pause, Ring ring, qk::doorbell &to_a,
                qk::doorbell &to_b) {
    std::atomic<int> token{0};
    auto side = [&](int self, qk::doorbell &mine, qk::doorbell &other) {
        for (int i = 0; i < rounds; i++) {
            wait(mine, [&] { return token.load(std::memory_order_acquire) == 2 * i + self; });
            pause(i, self);
            token.store(2 * i + self + 1, std::memory_order_release);
            ring(other);
        }
    };
    std::thread b([&] { side(1, to_b, to_a); });
    side(0, to_a, to_b);
    b.join();
    EXPECT_EQ(token.load(), 2 * rounds);
}

void plain_wait(qk::doorbell &db, const std::function<bool()> &done) { qk::wait_until(db, done); }
void rung_wait(qk::doorbell &db, const std::function<bool()> &done) {
    qk::wait_until_rung(db, done, [] {});
}
void ring_if_counted(qk::doorbell &db) {
    if (db.has_sleepers()) db.ring();
}
// Each side stops now and then, so that the other goes to sleep.
auto pause_every(int n) {
    return [n](int i, int side) {
        if ((i + side * n / 2) % n == 0)
            std::this_thread::sleep_for(std::chrono::microseconds(300));
    };
}

TEST(DoorbellTest, TokenPassesBackAndForth) {
    qk::doorbell to_a, to_b;
    pass_token(3000, plain_wait, [](int, int) {}, [](qk::doorbell &db) { db.ring(); }, to_a, to_b);
}

// The same exchange on light doorbells, with rings made only where
// has_sleepers() says a waiter sleeps or is about to: the light fence of the
// look and the heavy one of the sleeper pair, so no ring is skipped for a
// waiter that then sleeps through its change.
TEST(DoorbellTest, LightRingsForSleepersOnlyLoseNoWaiter) {
    qk::doorbell to_a{true}, to_b{true};
    pass_token(2000, plain_wait, pause_every(64), ring_if_counted, to_a, to_b);
    EXPECT_FALSE(to_a.has_sleepers());
    EXPECT_FALSE(to_b.has_sleepers());
}

// The same through rung waits, each side ringing only where has_sleepers()
// counts a waiter: a rung waiter is counted from the start, so no ring is
// skipped for it, whether it spins or sleeps.
TEST(DoorbellTest, RungWaitsLoseNoRing) {
    qk::doorbell to_a, to_b;
    pass_token(3000, rung_wait, pause_every(256), ring_if_counted, to_a, to_b);
    EXPECT_FALSE(to_a.has_sleepers());
    EXPECT_FALSE(to_b.has_sleepers());
}

// A waiter that registers a condition before each sleep is rung only when the
// condition holds; it sees every step of a counter it waits for.
TEST(DoorbellTest, AnnouncedWaitsSeeEachStep) {
    qk::doorbell bell;
    std::atomic<uint32_t> value{0}, wanted{0};
    std::atomic<int> announced{0};
    constexpr uint32_t kSteps = 200;
    std::thread waiter([&] {
        for (uint32_t v = 1; v <= kSteps; v++) {
            qk::wait_until(
                bell, [&] { return value.load(std::memory_order_acquire) >= v; },
                [&] {
                    wanted.exchange(v, std::memory_order_seq_cst);
                    announced.fetch_add(1, std::memory_order_relaxed);
                });
        }
    });
    for (uint32_t v = 1; v <= kSteps; v++) {
        // Every 20th step only once the waiter has gone to sleep for it.
        if (v % 20 == 0)
            qk::wait_until([&] {
                return announced.load(std::memory_order_relaxed) > 0 &&
                       wanted.load(std::memory_order_seq_cst) == v;
            });
        value.store(v, std::memory_order_release);
        if (wanted.fetch_add(0, std::memory_order_seq_cst) <= v) bell.ring();
    }
    waiter.join();
    EXPECT_EQ(value.load(), kSteps);
    EXPECT_GE(announced.load(), (int)kSteps / 20);
}

// Between rings a rung waiter tests its state only when a sleep runs out: a
// change made without a ring is seen late, after a few tests at most.
TEST(DoorbellTest, RungWaitTestsTheStateOnlyAfterRingsOrSleeps) {
    qk::doorbell bell;
    std::atomic<bool> flag{false};
    std::atomic<int> tests{0};
    std::thread waiter([&] {
        qk::wait_until_rung(
            bell,
            [&] {
                tests.fetch_add(1, std::memory_order_relaxed);
                return flag.load(std::memory_order_acquire);
            },
            [] {});
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    flag.store(true, std::memory_order_release);
    waiter.join();
    // Sleeps from 20 us doubling towards the cap: some ten of them before the
    // change, where a wait that spun on the state would test it many times
    // over.
    EXPECT_LE(tests.load(), 20);
}

// A waiter with nothing to wait for blocks: once its spin is over it tests
// its state only when a timed-out block ends, and those grow towards a cap of
// a second, so a long idle spell costs a handful of wake-ups. The ring of the
// change ends the block at once, long before it would run out.
TEST(DoorbellTest, IdleWaitBlocksUntilRung) {
    qk::doorbell bell;
    std::atomic<bool> flag{false};
    std::atomic<int> tests{0};
    std::atomic<int64_t> returned_ns{0};
    const auto now_ns = [] {
        return (int64_t)std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    };
    std::thread waiter([&] {
        qk::wait_until(bell, [&] {
            tests.fetch_add(1, std::memory_order_relaxed);
            return flag.load(std::memory_order_acquire);
        });
        returned_ns.store(now_ns(), std::memory_order_release);
    });
    // Past the spin and the first short blocks.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const int before = tests.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Blocks of 82 ms and more by now: a wait that polled every few
    // milliseconds would have tested the flag dozens of times.
    EXPECT_LE(tests.load() - before, 4);
    const int64_t rung_ns = now_ns();
    flag.store(true, std::memory_order_release);
    bell.ring();
    waiter.join();
    // The block under way runs until some 750 ms after the start: the wait
    // returned on the ring.
    EXPECT_LT(returned_ns.load() - rung_ns, 300 * 1000000LL);
}

}  // namespace

}  // namespace qet9k_cmodel_cmodel_hand_off_test
