// The shared integer kit: rounded-up quotient and multiple, saturating product
// and sum, over the inputs the layers, the encoders and the models pass:
// negative extents of unchecked records, zero, and sizes at the top of each
// type. Expected values are written out by hand.
#include <gtest/gtest.h>

#include <stdint.h>

#include "common/death_helpers.h"
#include "qk_check.h"
#include "qk_kit.h"

namespace common_kit_test {

namespace {

// Runs tables of inputs through the integer helpers, then drives the three check functions under
// both settings of the assertion switch. The arithmetic tests share nothing and can run in any
// order. The check test changes the shared switch for each row, keeps the failures that exit
// inside a death-test child, and leaves the switch on when it ends. A few results are repeated at
// compile time.
constexpr int64_t kMax = INT64_MAX;
constexpr int64_t kMin = INT64_MIN;

// Rounding goes towards positive infinity, so a truncated quotient needs one more only when the
// division is inexact and the signs agree. 65 / 64 truncates to 1 and must give 2; -65 / 64
// truncates to -1 and stays there; -7 / -2 truncates to 3 and must give 4.
TEST(Kit, CeilDivSigned) {
    struct Case {
        int64_t a, b, want;
    };
    // The rows at kMax rule out computing (a + b - 1) / b directly, since that sum would overflow.
    const Case cases[] = {
        {0, 1, 0},
        {0, 64, 0},
        {1, 64, 1},
        {64, 64, 1},
        {65, 64, 2},
        {7, 2, 4},
        {-1, 2, 0},
        {-3, 2, -1},
        {-4, 2, -2},
        {-5, 2, -2},
        {-64, 64, -1},
        {-65, 64, -1},
        {7, -2, -3},
        {-7, -2, 4},
        {kMax, 1, kMax},
        {kMax, 2, kMax / 2 + 1},
        {kMax - 1, 2, kMax / 2},
        {kMax, 64, 144115188075855872},
        {kMax, kMax, 1},
        {kMax - 1, kMax, 1},
        {kMin, 2, kMin / 2},
        {kMin, kMax, -1},
        {kMin + 1, kMax, -1},
        {2147483647, 64, 33554432},
        {(int64_t)2147483647 * 2147483647, 2147483647, 2147483647},
    };
    for (const Case &c : cases) {
        // Puts the row's operands into a failure message; the trace ends with the iteration, so it
        // never labels another row.
        SCOPED_TRACE(testing::Message() << c.a << " / " << c.b);
        EXPECT_EQ(qk::ceil_div(c.a, c.b), c.want);
    }
}

TEST(Kit, CeilDivUnsigned) {
    struct Case64 {
        uint64_t a, b, want;
    };
    const Case64 cases64[] = {
        {0, 1, 0},
        {1, 8, 1},
        {8, 8, 1},
        {9, 8, 2},
        {UINT64_MAX, 1, UINT64_MAX},
        {UINT64_MAX, 2, UINT64_MAX / 2 + 1},
        {UINT64_MAX, 64, 288230376151711744ull},
        {UINT64_MAX - 1, UINT64_MAX, 1},
    };
    for (const Case64 &c : cases64) {
        SCOPED_TRACE(testing::Message() << c.a << " / " << c.b);
        EXPECT_EQ(qk::ceil_div_u64(c.a, c.b), c.want);
    }
    struct Case32 {
        uint32_t a, b, want;
    };
    // UINT32_MAX - 62 is 64 * 67108863 + 1, the smallest value that rounds up to 67108864, and
    // UINT32_MAX itself gives the same quotient.
    const Case32 cases32[] = {
        {0, 64, 0},
        {1, 64, 1},
        {4096, 64, 64},
        {4097, 64, 65},
        {UINT32_MAX, 1, UINT32_MAX},
        {UINT32_MAX, 64, 67108864},
        {UINT32_MAX - 62, 64, 67108864},
        {UINT32_MAX, UINT32_MAX, 1},
    };
    for (const Case32 &c : cases32) {
        SCOPED_TRACE(testing::Message() << c.a << " / " << c.b);
        EXPECT_EQ(qk::ceil_div_u32(c.a, c.b), c.want);
    }
}

TEST(Kit, AlignUp) {
    struct Case {
        int64_t v, a, want;
    };
    // A zero or negative alignment returns the value unchanged. Near the top, kMax - 63 is already
    // a multiple of 64 and stays, while kMax - 62 would need 2^63 and is held at kMax, so a
    // clamped result need not be a multiple.
    const Case cases[] = {
        {0, 16, 0},
        {1, 16, 16},
        {16, 16, 16},
        {17, 16, 32},
        {17, 24, 24},  // not a power of two
        {100, 0, 100},  // no lane layout: left as it is
        {100, -4, 100},
        {-1, 16, 0},
        {-16, 16, -16},
        {-17, 16, -16},
        {kMax - 14, 16, kMax},  // the multiple past the range holds at the top
        {kMax, 16, kMax},
        {kMax - 62, 64, kMax},
        {kMax - 63, 64, kMax - 63},
        {kMax / 64 * 64, 64, kMax / 64 * 64},
        {kMax, 1, kMax},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.v << " up to " << c.a);
        EXPECT_EQ(qk::align_up(c.v, c.a), c.want);
    }
    struct Case64 {
        uint64_t v, a, want;
    };
    const Case64 cases64[] = {
        {0, 64, 0},
        {1, 64, 64},
        {4095, 4096, 4096},
        {5, 0, 5},
        {UINT64_MAX - 62, 64, UINT64_MAX},
        {UINT64_MAX / 64 * 64, 64, UINT64_MAX / 64 * 64},
    };
    for (const Case64 &c : cases64) {
        SCOPED_TRACE(testing::Message() << c.v << " up to " << c.a);
        EXPECT_EQ(qk::align_up_u64(c.v, c.a), c.want);
    }
    struct Case32 {
        uint32_t v, a, want;
    };
    // UINT32_MAX - 10 would round to 2^32, one past the type, so it is held at UINT32_MAX.
    const Case32 cases32[] = {
        {0, 64, 0},
        {63, 64, 64},
        {64, 32, 64},
        {7, 0, 7},
        {UINT32_MAX - 10, 64, UINT32_MAX},
        {UINT32_MAX / 64 * 64, 64, UINT32_MAX / 64 * 64},
    };
    for (const Case32 &c : cases32) {
        SCOPED_TRACE(testing::Message() << c.v << " up to " << c.a);
        EXPECT_EQ(qk::align_up_u32(c.v, c.a), c.want);
    }
}

TEST(Kit, SaturatingProductAndSum) {
    struct Case {
        int64_t a, b, mul, add;
    };
    // The clamp follows the sign of the true result. kMax / 2 + 1 times 2 is 2^63, one too many,
    // so it gives kMax, and kMin times -1 reaches the same value. kMax + kMin fits and gives
    // exactly -1.
    const Case cases[] = {
        {0, 0, 0, 0},
        {0, kMax, 0, kMax},
        {3, 4, 12, 7},
        {-3, 4, -12, 1},
        {-3, -4, 12, -7},
        {2147483647, 2147483647, 4611686014132420609, 4294967294},
        {kMax, 2, kMax, kMax},
        {kMax, 1, kMax, kMax},
        {kMax / 2 + 1, 2, kMax, kMax / 2 + 3},
        {-kMax, 2, kMin, -kMax + 2},
        {kMin, -1, kMax, kMin},
        {kMin, 1, kMin, kMin + 1},
        {kMax, kMax, kMax, kMax},
        {kMin, kMin, kMax, kMin},
        {kMax, kMin, kMin, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.a << ", " << c.b);
        EXPECT_EQ(qk::mul_sat(c.a, c.b), c.mul);
        // The operands are swapped as well, so a range test that treats its two arguments
        // differently shows up.
        EXPECT_EQ(qk::mul_sat(c.b, c.a), c.mul);
        EXPECT_EQ(qk::add_sat(c.a, c.b), c.add);
        EXPECT_EQ(qk::add_sat(c.b, c.a), c.add);
    }
    struct CaseU {
        uint64_t a, b, mul, add;
    };
    // 2^32 * 2^31 still fits as 2^63; 2^32 * 2^32 is 2^64 and clamps.
    const CaseU ucases[] = {
        {0, UINT64_MAX, 0, UINT64_MAX},
        {1ull << 32, 1ull << 31, 1ull << 63, (1ull << 32) + (1ull << 31)},
        {1ull << 32, 1ull << 32, UINT64_MAX, 1ull << 33},
        {UINT64_MAX, 1, UINT64_MAX, UINT64_MAX},
        {UINT64_MAX - 1, 1, UINT64_MAX - 1, UINT64_MAX},
    };
    for (const CaseU &c : ucases) {
        SCOPED_TRACE(testing::Message() << c.a << ", " << c.b);
        EXPECT_EQ(qk::mul_sat_u64(c.a, c.b), c.mul);
        EXPECT_EQ(qk::add_sat_u64(c.a, c.b), c.add);
    }
}

// The checks that take their printed path, function, line and text: each
// form under each setting of the assertion switch. A passing check prints
// nothing and returns.
TEST(KitCheckDeathTest, EachFormUnderEachSwitch) {
    enum form { ALWAYS, REQUEST, ASSERT };
    struct Case {
        form f;
        bool switch_on;
        int status;  // -1: the check returns
        // Picks the report pattern for a row that exits; the row that returns does not use it.
        bool request_form;
    };
    // The first form changes both exit code and report with the switch, the second exits only
    // while it is on, and the third ignores it.
    const Case cases[] = {
        {ALWAYS, true, 233, true},  {ALWAYS, false, 255, false}, {REQUEST, true, 233, true},
        {REQUEST, false, -1, false}, {ASSERT, true, 255, false},  {ASSERT, false, 255, false},
    };
    // Only the REQUEST branch passes on a result from its check; the other two return true if the
    // check lets them continue.
    auto run = [](form f, bool ok) {
        switch (f) {
        case ALWAYS:
            qk::check_always(ok, "a/kit_user", "plan_rows", 41, "rows > 0");
            return true;
        case REQUEST:
            return qk::check_request(ok, "a/kit_user", "plan_rows", 41, "rows > 0");
        case ASSERT:
            qk::check_assert(ok, "a/kit_user", "plan_rows", 41, "rows > 0");
            return true;
        }
        return true;
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.f << " switch " << c.switch_on);
        // Set for every row and before the child starts, so the child fails under the row's own
        // setting and no row inherits the last one.
        if (c.switch_on)
            allow_atomic_cmodel_assert();
        else
            forbid_atomic_cmodel_assert();
        // A passing check runs in the parent, where one that fired by mistake would end the test
        // program.
        EXPECT_TRUE(run(c.f, true));
        if (c.status < 0) {
            // With the switch off, a failed request check reports through its return value, so the
            // caller must look at it.
            EXPECT_FALSE(run(c.f, false));
        } else {
            const std::string re =
                c.request_form ? qk_test::request_re("a/kit_user", "plan_rows", "41", "rows > 0")
                               : qk_test::assert_re("a/kit_user", "plan_rows", "41", "rows > 0",
                                                    "none.");
            // If run came back instead of exiting, EXPECT_EXIT would fail the row.
            EXPECT_EXIT(QK_DEATH(run(c.f, false)), testing::ExitedWithCode(c.status), re);
        }
    }
    // The last row leaves the switch off, which would carry over to later tests in this process.
    allow_atomic_cmodel_assert();
}

// The helpers fold at compile time, so tables and constants can use them.
static_assert(qk::ceil_div(65, 64) == 2);
static_assert(qk::align_up(65, 64) == 128);
// Signed overflow is not allowed in a constant expression, so this line compiles only if the
// helper clamps without overflowing.
static_assert(qk::mul_sat(INT64_MAX, 2) == INT64_MAX);

}  // namespace

}  // namespace common_kit_test
