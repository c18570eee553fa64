// The fatal-check kit and the assertion switch.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "common/death_helpers.h"
#include "qk_fatal.h"

namespace common_fatal_test {

// Checks what a failed fatal check prints and the exit code it ends with, running each expected
// exit in a death-test child. The assertion switch is shared state: a test that turns it off turns
// it on again before it ends, because later tests count on finding it on. The path constant feeds
// the expected patterns.
static constexpr const char *QK_SRC_PATH = "tests/common/fatal_test";

namespace {

__attribute__((noinline)) void request_check(int v) { QK_REQ_ASSERT(v == 3); }
__attribute__((noinline)) void dma_check(int v) { QK_ASSERT_FS(v < 2, "v = %d", v); }
// The three levels are not inlined, so they stay separate functions on the way to the failing
// check.
__attribute__((noinline)) void level3(int v) { QK_ASSERT(v != 0); }
__attribute__((noinline)) void level2(int v) { level3(v); }
__attribute__((noinline)) void level1(int v) { level2(v); }

// Each call is doubled to show that a repeat leaves the value at exactly 0 or 1.
TEST(AssertSwitch, SetsAndReads) {
    EXPECT_EQ(get_atomic_cmodel_assert_enable(), 1);
    forbid_atomic_cmodel_assert();
    forbid_atomic_cmodel_assert();
    EXPECT_EQ(get_atomic_cmodel_assert_enable(), 0);
    allow_atomic_cmodel_assert();
    allow_atomic_cmodel_assert();
    EXPECT_EQ(get_atomic_cmodel_assert_enable(), 1);
}

TEST(FatalKit, RequestStyleUnderTheSwitch) {
    EXPECT_EXIT(QK_DEATH(request_check(4)), testing::ExitedWithCode(233),
                "^\\[ERR\\] tests/common/fatal_test:[0-9]+: request_check: Assertion \"v == 3\" "
                "failed\\.\nObtained ([1-9]|10) stack frames\\.\n");
    // With the switch off both failing checks must return, so they run in the parent; one that
    // still fired would end the test program.
    forbid_atomic_cmodel_assert();
    request_check(4);
    dma_check(5);
    allow_atomic_cmodel_assert();
    request_check(3);
}

TEST(FatalKit, DmaEncoderForm) {
    EXPECT_EXIT(QK_DEATH(dma_check(5)), testing::ExitedWithCode(255),
                "^ASSERT_FS tests/common/fatal_test: dma_check: [0-9]+: v < 2\nASSERT info: v = "
                "5\nObtained");
}

TEST(FatalKit, UnconditionalFormPrintsTheStackDeepDown) {
    EXPECT_EXIT(QK_DEATH(level1(0)), testing::ExitedWithCode(255),
                qk_test::assert_re(QK_SRC_PATH, "level3", "[0-9]+", "v != 0", "none.") +
                    "([^\n]*\n){1,10}$");
    // The unconditional form ignores the switch: still exit code 255.
    forbid_atomic_cmodel_assert();
    EXPECT_EXIT(QK_DEATH(level1(0)), testing::ExitedWithCode(255), "ASSERT ");
    allow_atomic_cmodel_assert();
}

TEST(FatalKit, InfoLineEndings) {
    // A text without a line end gets one; one ending in a blank line keeps it.
    EXPECT_EXIT(QK_DEATH(QK_ASSERT_AT(false, "f", 7, "0", "plain")), testing::ExitedWithCode(255),
                "^ASSERT tests/common/fatal_test: f: 7: 0\nASSERT info: plain\nObtained");
    EXPECT_EXIT(QK_DEATH(QK_ASSERT_AT(false, "f", 8, "0", "two\n\n")), testing::ExitedWithCode(255),
                "^ASSERT tests/common/fatal_test: f: 8: 0\nASSERT info: two\n\nObtained");
}

TEST(FatalKit, ThreadsFailingTogetherGiveOneReport) {
    // Eight threads fail at once: one report, whole, and one exit.
    auto fail_together = [] {
        std::atomic<int> ready{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < 8; i++)
            threads.emplace_back([&ready, i] {
                ready++;
                // Spinning holds all threads until the eighth arrives. The 8 must match the thread
                // count, or the wait never ends.
                while (ready.load() < 8) {
                }
                // The thread's index stands in as the line number, hence the [0-7] pattern.
                QK_ASSERT_AT(false, "worker", i, "0", "none.");
            });
        for (std::thread &t : threads) t.join();
    };
    for (int round = 0; round < 5; round++)
        EXPECT_EXIT(QK_DEATH(fail_together()), testing::ExitedWithCode(255),
                    qk_test::assert_re(QK_SRC_PATH, "worker", "[0-7]", "0", "none.") +
                        "([^\n]*\n){1,10}$");
}

}  // namespace

}  // namespace common_fatal_test
