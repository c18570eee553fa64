// Processor-side shape arithmetic: walk, broadcast binary table, reductions,
// activations, ranges, same padding, and the refusals of bad shapes.
#include "host_func.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include "common/death_helpers.h"
#include "common_def.h"
#include "qk_fatal.h"

namespace firmware_core_main_control_host_func_test {

namespace {

using qk_test::assert_re;

// Refusal patterns are built from this text, so it must equal the path in the messages, which has
// no file extension.
constexpr const char *kPath = "firmware_core/src/main_control/host_func";
constexpr int32_t FP = QK_DTYPE_FP32;
constexpr int32_t I32 = QK_DTYPE_INT32;
// NaN compares unequal even to itself, so expectations on it go through isnan or same_bits, not
// EXPECT_EQ on the raw result.
const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

// Matches the request-style message with an exact line number, followed by a stack trace of one to
// ten frames. The number is part of the expected text, so it must agree with the line the message
// reports.
std::string request_re(int line, const std::string &func, const std::string &expr) {
    return "^" + qk_test::re_escape("[ERR] " + std::string(kPath) + ":" + std::to_string(line) +
                                    ": " + func + ": Assertion \"" + expr + "\" failed.") +
           "\nObtained ([1-9]|10) stack frames\\.\n";
}

// A refusal of ours: the path, the function, any line, the expression.
std::string ours_re(const std::string &func, const std::string &expr) {
    return "^" + qk_test::re_escape("ASSERT " + std::string(kPath) + ": " + func + ": ") +
           "[0-9]+" + qk_test::re_escape(": " + expr) + "\nASSERT info: ";
}

// T must be four bytes wide, since the copy is sized as n * 4. The buffer is freed here, so each
// result is taken exactly once. Choosing T reinterprets the stored bits and converts nothing.
template <typename T>
std::vector<T> take(void *p, size_t n) {
    std::vector<T> v(n);
    memcpy(v.data(), p, n * 4);
    free(p);
    return v;
}

// Comparing the bytes tells -0.0 from 0.0, which == treats as equal, and lets a NaN match a NaN
// with the same bits.
bool same_bits(float a, float b) { return memcmp(&a, &b, 4) == 0; }

// Keeps the assertion switch off for one scope. The destructor turns it on again even if a test
// returns early; otherwise later tests in the process that expect a refusal would run with it off.
struct SwitchOff {
    SwitchOff() { forbid_atomic_cmodel_assert(); }
    ~SwitchOff() { allow_atomic_cmodel_assert(); }
};

TEST(HostFuncWalk, IncreaseIndice) {
    const int32_t shape[2] = {2, 3};
    int32_t idx[2] = {0, 2};
    // The last index is at its limit 2, so it wraps to 0 and carries into the first: {0, 2}
    // becomes {1, 0}. The return value 1 means there is another position.
    EXPECT_EQ(increase_indice(idx, shape, 2), 1);
    EXPECT_EQ(idx[0], 1);
    EXPECT_EQ(idx[1], 0);
    // Stepping past the final position clears all indices and returns 0, which is what ends a
    // do-while walk.
    int32_t last[2] = {1, 2};
    EXPECT_EQ(increase_indice(last, shape, 2), 0);
    EXPECT_EQ(last[0], 0);
    EXPECT_EQ(last[1], 0);
    // With no dimensions the index is left alone and 0 comes back. A do-while walk then runs its
    // body once, which suits a scalar with its single element.
    int32_t none[1] = {7};
    EXPECT_EQ(increase_indice(none, shape, 0), 0);
    EXPECT_EQ(none[0], 7);

    // The walk visits every position once, row-major.
    const int32_t s3[3] = {2, 1, 3};
    int32_t i3[3] = {0, 0, 0};
    int visits = 0;
    do {
        // The middle extent is 1, so its index stays 0 and is left out of the sum. The last
        // position {1, 0, 2} gives 1 * 3 + 2 = 5, the sixth visit counted from 0.
        EXPECT_EQ(i3[0] * 3 + i3[2], visits);
        visits++;
    } while (increase_indice(i3, s3, 3));
    EXPECT_EQ(visits, 6);
}

TEST(HostFuncWalk, LogicalHelpers) {
    // 10000 and 10007 sit directly outside the range of comparison codes, so an off-by-one at
    // either end would show.
    for (int32_t op : {10000, 10001, 10006, 10007, 0, 4})
        EXPECT_EQ(is_logical_binary_op(op), op >= 10001 && op <= 10006) << op;
    EXPECT_EQ(logical_dtype(), 6);
}

TEST(HostFuncBroadcast, Shapes) {
    // {3, 1} with {4}: a column against a row.
    const int32_t as[2] = {3, 1}, bs[1] = {4};
    const int32_t a[3] = {10, 20, 30}, b[4] = {1, 2, 3, 4};
    void *out = nullptr;
    int32_t os[8] = {0};
    // Shapes line up at their last dimension, so {4} acts as {1, 4} and the result is {3, 4}. Row
    // 1, column 2 is 20 + 3 = 23.
    ASSERT_EQ(broadcast_data(a, as, 2, b, bs, 1, I32, 0, &out, os), 2);
    EXPECT_EQ(os[0], 3);
    EXPECT_EQ(os[1], 4);
    auto v = take<int32_t>(out, 12);
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 4; j++) EXPECT_EQ(v[i * 4 + j], a[i] + b[j]);

    // A scalar operand against {5}.
    const float s = 2.0f, f5[5] = {1, 2, 3, 4, 5};
    const int32_t s5[1] = {5};
    out = nullptr;
    // A scalar is passed as a null shape with 0 dims. Its single value is reused for each of the
    // five elements.
    ASSERT_EQ(broadcast_data(&s, nullptr, 0, f5, s5, 1, FP, 2, &out, os), 1);
    EXPECT_EQ(os[0], 5);
    auto fv = take<float>(out, 5);
    for (int i = 0; i < 5; i++) EXPECT_EQ(fv[i], 2.0f * f5[i]);

    // Two scalars: no dims, one element.
    const float t = 3.0f;
    out = nullptr;
    // A result without dimensions still owns a buffer of one element, which has to be freed. Code
    // 1 subtracts: 2 - 3 = -1.
    ASSERT_EQ(broadcast_data(&s, nullptr, 0, &t, nullptr, 0, FP, 1, &out, os), 0);
    EXPECT_EQ(take<float>(out, 1)[0], -1.0f);

    // An empty output: shape and dims written, nothing allocated.
    const int32_t e0[2] = {0, 4}, e1[1] = {4};
    void *sentinel = (void *)&s;
    out = sentinel;
    // Starts at -9 so that the expected extent 0 has to be written by the call and cannot be a
    // leftover zero.
    int32_t es[8] = {-9, -9};
    // {0, 4} against {4} has 0 * 4 = 0 elements. Code 5 is refused once a pair of values is
    // combined, but here there is no pair.
    EXPECT_EQ(broadcast_data(b, e0, 2, b, e1, 1, I32, 5, &out, es), 2);
    EXPECT_EQ(out, sentinel);
    EXPECT_EQ(es[0], 0);
    EXPECT_EQ(es[1], 4);
}

// Reference for the integer operations. It computes in 64 bits and cuts back to 32, so overflow
// wraps: INT32_MAX + 1 gives INT32_MIN. b must not be 0 for the division and remainder codes.
int32_t int_ref(int32_t a, int32_t b, int32_t op) {
    const int64_t wa = a, wb = b;
    switch (op) {
    case 0: return (int32_t)(uint32_t)(wa + wb);
    case 1: return (int32_t)(uint32_t)(wa - wb);
    case 2: return (int32_t)(uint32_t)(wa * wb);
    // Both division codes truncate toward zero, so -7 / 2 is -3 and not -4.
    case 3:
    case 10009: return (int32_t)(wa / wb);
    case 4: return std::max(a, b);
    case 10000: return std::min(a, b);
    case 10001: return a > b;
    case 10002: return a >= b;
    case 10003: return a < b;
    case 10004: return a <= b;
    case 10005: return a == b;
    case 10006: return a != b;
    // The 64-bit square holds for the pairs used here, whose largest difference is 2^31 + 3.
    // INT32_MAX against INT32_MIN would overflow even 64 bits.
    case 10007: return (int32_t)(uint32_t)((wa - wb) * (wa - wb));
    case 10008: return (int32_t)(wa % wb);
    }
    // An unlisted code yields 0 without any error, so a new operation needs its own case before it
    // joins the tested list.
    return 0;
}

// Reference for the float operations. When either operand is NaN the comparisons give 0, except
// for not-equal, which gives 1.
float fp_ref(float a, float b, int32_t op) {
    const bool nan = std::isnan(a) || std::isnan(b);
    switch (op) {
    case 0: return a + b;
    case 1: return a - b;
    case 2: return a * b;
    case 3: return a / b;
    // With a NaN on either side the second operand is returned, so the order matters: (NaN, 4)
    // gives 4, but (1, NaN) gives NaN.
    case 4: return (!nan && a > b) ? a : b;
    case 10000: return (!nan && a < b) ? a : b;
    case 10001: return !nan && a > b;
    case 10002: return !nan && a >= b;
    case 10003: return !nan && a < b;
    case 10004: return !nan && a <= b;
    case 10005: return !nan && a == b;
    case 10006: return nan || a != b;
    case 10007: return (a - b) * (a - b);
    }
    return 0;
}

TEST(HostFuncBroadcast, OperationTable) {
    // Values pair up by index with the next list. INT32_MAX with 1 overflows an addition,
    // INT32_MIN with 3 a subtraction, and the mixed signs show which way division rounds. The
    // second list holds no zero, since dividing by it is refused.
    const std::vector<int32_t> ia = {-7, 7, 5, 0, -3, INT32_MAX, INT32_MIN, 6};
    const std::vector<int32_t> ib = {2, -2, 5, 9, -3, 1, 3, -4};
    // NaN appears once on each side because maximum and minimum depend on the operand order. The
    // pair -0.0 and 0.0 shows which of two equal values is returned.
    const std::vector<float> fa = {-7.5f, 7.0f, 5.0f, kNaN, 1.0f, kInf, -0.0f, 2.5f};
    const std::vector<float> fb = {2.0f, -2.0f, 5.0f, 1.0f, kNaN, 3.0f, 0.0f, 2.5f};
    const int32_t shape[1] = {8};
    const int32_t int_ops[] = {0, 1, 2, 3, 4, 10000, 10001, 10002, 10003, 10004, 10005, 10006,
                               10007, 10008, 10009};
    for (int32_t op : int_ops) {
        void *out = nullptr;
        int32_t os[8];
        broadcast_data(ia.data(), shape, 1, ib.data(), shape, 1, I32, op, &out, os);
        auto v = take<int32_t>(out, 8);
        for (int i = 0; i < 8; i++) EXPECT_EQ(v[i], int_ref(ia[i], ib[i], op)) << op << " " << i;
        // Codes 10008 and 10009 stay integer-only here: fp_ref has no case for them, and 10008 on
        // floats is refused with a fatal message.
        if (op < 10008) {
            out = nullptr;
            broadcast_data(fa.data(), shape, 1, fb.data(), shape, 1, FP, op, &out, os);
            auto f = take<float>(out, 8);
            // Bits are compared first so that the sign of a zero counts. Two NaNs also pass,
            // because their sign and payload bits may differ.
            for (int i = 0; i < 8; i++)
                EXPECT_TRUE(same_bits(f[i], fp_ref(fa[i], fb[i], op)) ||
                            (std::isnan(f[i]) && std::isnan(fp_ref(fa[i], fb[i], op))))
                    << op << " " << i << " " << f[i];
        }
    }
    // The named cases.
    EXPECT_EQ(int_ref(-7, 2, 10008), -1);
    // These lines check the reference functions themselves. A remainder takes the sign of the
    // dividend: 7 / -2 truncates to -3, and 7 - (-3 * -2) = 1.
    EXPECT_EQ(int_ref(7, -2, 10008), 1);
    EXPECT_EQ(fp_ref(kNaN, 4.0f, 4), 4.0f);
    EXPECT_EQ(fp_ref(3.0f, 5.0f, 10007), 4.0f);
}

TEST(HostFuncBroadcast, MostNegativeOverMinusOne) {
    const int32_t a = INT32_MIN, b = -1;
    // The true quotient 2^31 does not fit in 32 bits, and a plain int32_t division would be
    // undefined behaviour. The expected result is the wrapped INT32_MIN, with a remainder of 0.
    for (int32_t op : {3, 10009, 10008}) {
        void *out = nullptr;
        int32_t os[8];
        broadcast_data(&a, nullptr, 0, &b, nullptr, 0, I32, op, &out, os);
        EXPECT_EQ(take<int32_t>(out, 1)[0], op == 10008 ? 0 : INT32_MIN) << op;
    }
}

TEST(HostFuncDeath, UnsupportedBinaryCodes) {
    const float f = 1.0f;
    const int32_t i = 1;
    void *out = nullptr;
    int32_t os[8];
    // Code 10008 works on integers but has no float form, so the float path must refuse it. The
    // integer path refuses code 5 below.
    EXPECT_EXIT(QK_DEATH(broadcast_data(&f, nullptr, 0, &f, nullptr, 0, FP, 10008, &out, os)),
                testing::ExitedWithCode(255),
                assert_re(kPath, "shape_binary_func_fp", "107", "0",
                          "not supported binary_op=10008"));
    EXPECT_EXIT(QK_DEATH(broadcast_data(&i, nullptr, 0, &i, nullptr, 0, I32, 5, &out, os)),
                testing::ExitedWithCode(255),
                assert_re(kPath, "shape_binary_func", "73", "0", "not supported binary_op=5"));
    // An empty output never meets the check.
    const int32_t e[1] = {0};
    EXPECT_EQ(broadcast_data(&i, e, 1, &i, e, 1, I32, 5, &out, os), 1);
}

TEST(HostFuncReduce, Methods) {
    const int32_t s2[1] = {2};
    const int32_t i78[2] = {7, 8};
    const float f78[2] = {7.0f, 8.0f};
    void *out = nullptr;
    int32_t os[8];
    // A null axis list with count 0 reduces over every dimension. The arguments after it are the
    // scale, the method and keep_dims. Method 0 is the mean, and for integers 15 / 2 truncates to
    // 7.
    EXPECT_EQ(reduce_data(i78, s2, 1, I32, nullptr, 0, 1.0f, 0, 1, &out, os), 1);
    EXPECT_EQ(os[0], 1);
    EXPECT_EQ(take<int32_t>(out, 1)[0], 7);
    reduce_data(f78, s2, 1, FP, nullptr, 0, 1.0f, 0, 1, &out, os);
    EXPECT_EQ(take<float>(out, 1)[0], 7.5f);

    // Sum 7 scaled by 0.5 truncates to 3.
    const int32_t i34[2] = {3, 4};
    reduce_data(i34, s2, 1, I32, nullptr, 0, 0.5f, 1, 1, &out, os);
    EXPECT_EQ(take<int32_t>(out, 1)[0], 3);

    // Logical and: one element keeps its raw value, two combine to 1.
    const int32_t s1[1] = {1};
    const int32_t five = 5;
    reduce_data(&five, s1, 1, I32, nullptr, 0, 1.0f, 5, 1, &out, os);
    EXPECT_EQ(take<int32_t>(out, 1)[0], 5);
    const int32_t i53[2] = {5, 3};
    reduce_data(i53, s2, 1, I32, nullptr, 0, 1.0f, 5, 1, &out, os);
    EXPECT_EQ(take<int32_t>(out, 1)[0], 1);
    // Float logical or stores the integer 1 (-0.0 is true).
    const float fz[2] = {0.0f, -0.0f};
    // Numerically both inputs are zero, so the result 1 comes from the sign bit of -0.0. It is
    // taken as int32_t because the stored bits are those of integer 1, not of 1.0f.
    reduce_data(fz, s2, 1, FP, nullptr, 0, 1.0f, 6, 1, &out, os);
    EXPECT_EQ(take<int32_t>(out, 1)[0], 1);

    // Everything reduced with keep_dims 0: no dims, one value.
    const int32_t s23[2] = {2, 3};
    const int32_t six[6] = {1, 2, 3, 4, 5, 6};
    EXPECT_EQ(reduce_data(six, s23, 2, I32, nullptr, 0, 1.0f, 1, 0, &out, os), 0);
    EXPECT_EQ(take<int32_t>(out, 1)[0], 21);
}

// A reference reduction over axes of a {2, 3, 4} tensor, straight loops.
TEST(HostFuncReduce, AxesAgainstLoops) {
    const int32_t shape[3] = {2, 3, 4};
    std::vector<float> x(24);
    // Gives scattered whole numbers from -5 to 5. The sums, products and the division by 8 below
    // are all exact in float, so results can be compared with EXPECT_EQ whatever the order of
    // summation.
    for (int i = 0; i < 24; i++) x[i] = (float)((i * 7) % 11) - 5.0f;
    struct Case {
        std::vector<int32_t> axes;
        int32_t method;
        int32_t keep;
    };
    // Each entry is axes, method, keep. By the loop below, 0 is mean, 1 sum, 2 maximum, 3 minimum,
    // 4 product and 7 sum of squares. The last entry lists its axes out of order on purpose to
    // cover unsorted input.
    const Case cases[] = {{{1}, 1, 1}, {{0, 2}, 2, 0}, {{2}, 3, 0}, {{0}, 4, 1}, {{1, 2}, 7, 0},
                          {{2, 0}, 0, 1}};
    for (const Case &c : cases) {
        bool red[3] = {false, false, false};
        for (int32_t a : c.axes) red[a] = true;
        // Output extents with each reduced dimension set to 1. The element count and order are the
        // same whether or not keep drops those dimensions, so one reference serves both.
        const int R[3] = {red[0] ? 1 : 2, red[1] ? 1 : 3, red[2] ? 1 : 4};
        std::vector<float> ref(R[0] * R[1] * R[2]);
        std::vector<bool> seen(ref.size(), false);
        int cnt = 1;
        for (int d = 0; d < 3; d++)
            if (red[d]) cnt *= shape[d];
        for (int i = 0; i < 2; i++)
            for (int j = 0; j < 3; j++)
                for (int k = 0; k < 4; k++) {
                    // A reduced dimension contributes index 0, so its elements share one output
                    // slot. With axis 1 reduced, R is {2, 1, 4} and input (1, 2, 3) goes to (1 * 1
                    // + 0) * 4 + 3 = 7.
                    const int o = ((red[0] ? 0 : i) * R[1] + (red[1] ? 0 : j)) * R[2] +
                                  (red[2] ? 0 : k);
                    const float v = x[(i * 3 + j) * 4 + k];
                    float &r = ref[o];
                    // The first value seeds its slot. Starting from 0 instead would turn every
                    // product into 0 and hide a negative maximum or a positive minimum.
                    if (!seen[o]) {
                        r = c.method == 7 ? v * v : v;
                        seen[o] = true;
                        continue;
                    }
                    switch (c.method) {
                    case 0:
                    case 1: r += v; break;
                    case 2: r = r > v ? r : v; break;
                    case 3: r = r < v ? r : v; break;
                    case 4: r *= v; break;
                    case 7: r += v * v; break;
                    }
                }
        // The mean divides once, after the whole sum. For axes {2, 0} the divisor is 4 * 2 = 8.
        if (c.method == 0)
            for (float &r : ref) r /= (float)cnt;
        void *out = nullptr;
        int32_t os[8];
        const int32_t dims = reduce_data(x.data(), shape, 3, FP, c.axes.data(),
                                         (int32_t)c.axes.size(), 1.0f, c.method, c.keep, &out, os);
        // Without keep each listed axis removes one dimension, so {0, 2} leaves 3 - 2 = 1. This
        // count needs the axes of a case to be distinct.
        EXPECT_EQ(dims, c.keep ? 3 : 3 - (int32_t)c.axes.size());
        auto v = take<float>(out, ref.size());
        for (size_t i = 0; i < ref.size(); i++) EXPECT_EQ(v[i], ref[i]) << c.method << " " << i;
    }
}

TEST(HostFuncDeath, ReductionMethod) {
    const int32_t s2[1] = {2}, s1[1] = {1};
    const int32_t two[2] = {1, 2};
    void *out = nullptr;
    int32_t os[8];
    // The tests above use methods 0 to 7, so 8 and -1 are the nearest codes outside on either
    // side.
    for (int32_t method : {8, -1})
        EXPECT_EXIT(QK_DEATH(reduce_data(two, s2, 1, I32, nullptr, 0, 1.0f, method, 1, &out, os)),
                    testing::ExitedWithCode(255),
                    assert_re(kPath, "reduce_core", "363", "0 && reduce_method", "none."))
            << method;
    // One element per output never combines, so never checks.
    reduce_data(two, s1, 1, I32, nullptr, 0, 1.0f, 8, 1, &out, os);
    EXPECT_EQ(take<int32_t>(out, 1)[0], 1);
}

// Uses the identity tanh(ln(e)) = 1 - 2 / (e * e + 1) with e = 1 + exp(x), worked out in double
// and rounded once at the end.
float mish_ref(float x) {
    // Above 8 the input is returned unchanged. The limit is strict, so 8 itself still goes through
    // the formula.
    if (x > 8.0f) return x;
    const double e = 1.0 + std::exp((double)x);
    return (float)((double)x * (1.0 - 2.0 / (e * e + 1.0)));
}

TEST(HostFuncActive, NamedPoints) {
    EXPECT_EQ(active_core(16, 8.0f, 0), mish_ref(8.0f));
    // At exactly 8 the formula falls slightly short of 8, by more than a float step. This shows
    // that the cut-off does not include 8.
    EXPECT_NE(active_core(16, 8.0f, 0), 8.0f);
    EXPECT_EQ(active_core(16, 8.5f, 0), 8.5f);
    // Type 18 is x * clamp(x + 3, 0, 6) / 6. For 1 that is 4 / 6, for -4 the clamp gives 0, and
    // for 4 it reaches 6 and returns x itself.
    EXPECT_EQ(active_core(18, 1.0f, 0), 0.6666667f);
    EXPECT_EQ(active_core(18, -4.0f, 0), 0.0f);
    EXPECT_EQ(active_core(18, 4.0f, 0), 4.0f);
    // Compared by bits because EXPECT_EQ would accept -0.0 as well. Both -0.0 and NaN must come
    // out as positive zero.
    EXPECT_TRUE(same_bits(active_core(28, -0.0f, 0), 0.0f));
    EXPECT_TRUE(same_bits(active_core(28, kNaN, 0), 0.0f));
    EXPECT_EQ(active_core(2, kNaN, 0), 0.0f);
    // Type 15 gives 1 for a finite input, even the largest one, but 0 for infinity and NaN.
    EXPECT_EQ(active_core(15, FLT_MAX, 0), 1.0f);
    EXPECT_EQ(active_core(15, kInf, 0), 0.0f);
    EXPECT_EQ(active_core(15, kNaN, 0), 0.0f);
    // Halves round away from zero. Rounding to even would give 2 and -2 instead.
    EXPECT_EQ(active_core(10, 2.5f, 0), 3.0f);
    EXPECT_EQ(active_core(10, -2.5f, 0), -3.0f);
    EXPECT_EQ(active_core(4, -1.0f, 2.0f), (float)(2.0 * (std::exp(-1.0) - 1.0)));
}

TEST(HostFuncActive, EveryTypeAgainstItsFormula) {
    const float xs[] = {-3.5f, -1.0f, -0.25f, 0.0f, 0.3f, 0.75f, 1.5f, 4.0f, 9.5f};
    for (float x : xs) {
        const double d = x;
        const float sig = (float)(1.0 / (1.0 + std::exp(-d)));
        const float swish = (float)(d / (1.0 + std::exp(-d)));
        // Clamps x + 3 to the range 0 to 6 for entry 18 of the table: x = 1.5 gives 4.5, and x = 4
        // gives 6.
        float hs = x + 3.0f;
        hs = hs > 6.0f ? 6.0f : (hs >= 0.0f ? hs : 0.0f);
        // The position in this table is the activation code, so entries must not be reordered.
        // Results are compared by bits, so it matters whether an entry is computed in double and
        // rounded or in float. Entry 8 gives -0.0 at x = 0, and that sign is checked too.
        const float ref[29] = {
            (float)std::tanh(d), sig, x >= 0 ? x : 0.0f, (float)std::exp(d),
            x >= 0 ? x : (float)(0.5 * (std::exp(d) - 1.0)), std::sqrt(x), x * x,
            (float)(1.0 / std::sqrt(d)), x > 0 ? x : -x, (float)std::log(d), std::round(x),
            std::ceil(x), std::floor(x), (float)std::sin(d), (float)std::cos(d), 1.0f,
            mish_ref(x), swish, x * hs / 6.0f, swish, std::asin(x), std::acos(x), std::asinh(x),
            std::acosh(x), std::atanh(x), std::sinh(x), std::cosh(x), std::tan(x),
            x > 0 ? 1.0f : (x < 0 ? -1.0f : 0.0f)};
        for (int t = 0; t < 29; t++) {
            // The last argument 0.5 matches the factor written into entry 4 of the table, so the
            // two have to change together.
            const float got = active_core(t, x, 0.5f);
            EXPECT_TRUE(same_bits(got, ref[t]) || (std::isnan(got) && std::isnan(ref[t])))
                << "type " << t << " x " << x << " got " << got << " ref " << ref[t];
        }
    }
}

TEST(HostFuncDeath, UnknownActivation) {
    // 29 is the first code after the 0 to 28 covered by the table above.
    EXPECT_EXIT(QK_DEATH(active_core(29, 1.0f, 0)), testing::ExitedWithCode(255),
                assert_re(kPath, "active_core", "718", "0", "not known active_type=29"));
}

TEST(HostFuncRange, Values) {
    float out[8];
    // Bytes of 0xff make every float a NaN, so a slot that was not written can be recognised
    // afterwards.
    memset(out, 0xff, sizeof(out));
    range_gen(out, 0.0f, 0.1f, 0.3f);
    // The reference adds the step repeatedly, as begin + i * delta could round differently. The
    // end is excluded, which leaves three values for 0 to 0.3.
    const float v1 = 0.0f + 0.1f, v2 = v1 + 0.1f;
    EXPECT_EQ(out[0], 0.0f);
    EXPECT_EQ(out[1], v1);
    EXPECT_EQ(out[2], v2);
    EXPECT_TRUE(std::isnan(out[3]));  // untouched
    // A negative step counts down to the end: 5, 3, 1, and the next value -1 would already be past
    // 0.
    range_gen(out, 5.0f, -2.0f, 0.0f);
    EXPECT_EQ(out[0], 5.0f);
    EXPECT_EQ(out[1], 3.0f);
    EXPECT_EQ(out[2], 1.0f);

    // The counted form: capped, or only counted.
    float two[2];
    // The range holds five values, but the capacity of 2 stops both the writing and the count.
    // With a null buffer and capacity 0 the full count of 5 is returned.
    EXPECT_EQ(qk::range_gen_counted(two, 2, 0.0f, 1.0f, 5.0f), 2);
    EXPECT_EQ(two[1], 1.0f);
    EXPECT_EQ(qk::range_gen_counted(nullptr, 0, 0.0f, 1.0f, 5.0f), 5);
    // A NaN step gives one value when begin > end, else none.
    EXPECT_EQ(qk::range_gen_counted(nullptr, 0, 3.0f, kNaN, 1.0f), 1);
    EXPECT_EQ(qk::range_gen_counted(nullptr, 0, 1.0f, kNaN, 1.0f), 0);
}

TEST(HostFuncRange, SwitchOffWrongDirectionWritesNothing) {
    // With the switch on, both calls below would end the process, as RangeDirection shows. With it
    // off they return, and must then treat the range as empty.
    SwitchOff off;
    float out[2] = {42.0f, 42.0f};
    range_gen(out, 0.0f, 1.0f, -1.0f);
    range_gen(out, 0.0f, -1.0f, 1.0f);
    // A first value would be written to this slot, so finding 42 here shows that neither call
    // produced one.
    EXPECT_EQ(out[0], 42.0f);
}

TEST(HostFuncDeath, RangeDirection) {
    float out[4];
    // The request-style assertion exits with 233, while the other refusals in these tests exit
    // with 255. Each direction has its own message and line.
    EXPECT_EXIT(QK_DEATH(range_gen(out, 0.0f, 1.0f, -1.0f)), testing::ExitedWithCode(233),
                request_re(740, "range_gen", "begin<=end"));
    EXPECT_EXIT(QK_DEATH(range_gen(out, 0.0f, -1.0f, 1.0f)), testing::ExitedWithCode(233),
                request_re(746, "range_gen", "begin>=end"));
}

TEST(HostFuncPad, SamePad) {
    struct Case {
        int32_t in, stride, kernel, dilation, before, after;
    };
    // An odd total puts the extra cell after the data. For {6, 4, 3, 2} a dilated kernel spans 5
    // cells and two windows at stride 4 cover 9. The 3 missing cells are split into 1 before and 2
    // after.
    const Case cases[] = {{224, 2, 3, 1, 0, 1}, {5, 2, 3, 1, 1, 1}, {7, 3, 2, 1, 0, 0},
                          {9, 1, 1, 1, 0, 0},   {10, 1, 3, 2, 2, 2}, {6, 4, 3, 2, 1, 2}};
    for (const Case &c : cases) {
        // Starting at -1 keeps an output that was not written from passing as a padding of 0.
        int32_t b = -1, a = -1;
        same_pad_calc(c.in, c.stride, c.kernel, c.dilation, &b, &a);
        EXPECT_EQ(b, c.before) << c.in << " " << c.stride << " " << c.kernel;
        EXPECT_EQ(a, c.after) << c.in << " " << c.stride << " " << c.kernel;
    }
}

// Bad shapes and values from a compiled stream are refused before anything
// outside the operands is touched.
TEST(HostFuncDeath, SafeForms) {
    void *out = nullptr;
    int32_t os[16];
    const int32_t nine[9] = {1, 1, 1, 1, 1, 1, 1, 1, 1};
    const int32_t one = 1, zero = 0;
    EXPECT_EXIT(QK_DEATH(broadcast_data(&one, nine, 9, &one, nine, 1, I32, 0, &out, os)),
                testing::ExitedWithCode(255), ours_re("broadcast_data", "dims <= 8"));
    const int32_t s3[1] = {3}, s4[1] = {4};
    const int32_t buf[4] = {1, 2, 3, 4};
    // Extents 3 and 4 differ and neither is 1, so there is no way to stretch one to the other.
    EXPECT_EXIT(QK_DEATH(broadcast_data(buf, s3, 1, buf, s4, 1, I32, 0, &out, os)),
                testing::ExitedWithCode(255),
                ours_re("broadcast_data",
                        "a_shape[i] == b_shape[i] || a_shape[i] == 1 || b_shape[i] == 1"));
    // A zero divisor gets a named refusal in place of the processor's own division fault. The
    // remainder code 10008 below goes through the same check.
    EXPECT_EXIT(QK_DEATH(broadcast_data(&one, nullptr, 0, &zero, nullptr, 0, I32, 3, &out, os)),
                testing::ExitedWithCode(255), ours_re("shape_binary_func", "b != 0"));
    EXPECT_EXIT(QK_DEATH(broadcast_data(&one, nullptr, 0, &zero, nullptr, 0, I32, 10008, &out,
                                        os)),
                testing::ExitedWithCode(255), ours_re("shape_binary_func", "b != 0"));
    const int32_t big[2] = {1 << 15, 1 << 14};  // 2^29 elements, 2^31 bytes
    // 2^31 bytes is one more than INT32_MAX. The first operand is backed by a single int32_t, so
    // the refusal has to come before its elements are read.
    EXPECT_EXIT(QK_DEATH(broadcast_data(&one, big, 2, &one, nullptr, 0, I32, 0, &out, os)),
                testing::ExitedWithCode(255), ours_re("broadcast_data", "out_bytes <= INT32_MAX"));

    const int32_t s2[2] = {2, 2};
    const int32_t axis2 = 2;
    EXPECT_EXIT(QK_DEATH(reduce_data(buf, s2, 2, I32, &axis2, 1, 1.0f, 1, 1, &out, os)),
                testing::ExitedWithCode(255),
                ours_re("reduce_data", "axis >= 0 && axis < dims"));
    // Reducing the empty axis would leave three outputs with no value to start from, so the call
    // is refused. An output that is itself empty is accepted, as EmptyOutputKeepsPointer shows.
    const int32_t s30[2] = {3, 0};
    const int32_t axis1 = 1;
    EXPECT_EXIT(QK_DEATH(reduce_data(buf, s30, 2, I32, &axis1, 1, 1.0f, 0, 1, &out, os)),
                testing::ExitedWithCode(255), ours_re("reduce_data", "shape[axis] > 0"));
    EXPECT_EXIT(QK_DEATH(reduce_data(buf, nine, 9, I32, nullptr, 0, 1.0f, 0, 1, &out, os)),
                testing::ExitedWithCode(255), ours_re("reduce_data", "dims <= 8"));

    float r[4];
    // A zero step from 1 down to 0 has no wrong direction to report, but the value would not move
    // and the loop would not end. The check on progress catches it.
    EXPECT_EXIT(QK_DEATH(range_gen(r, 1.0f, 0.0f, 0.0f)), testing::ExitedWithCode(255),
                ours_re("range_gen", "v + delta != v"));
    // 33554432 is 2^25, where neighbouring floats are 4 apart, so adding 1 rounds back to the same
    // value. The counted form reports this under the name range_gen as well.
    EXPECT_EXIT(QK_DEATH(qk::range_gen_counted(nullptr, 0, 33554432.0f, 1.0f, 33554442.0f)),
                testing::ExitedWithCode(255), ours_re("range_gen", "v + delta != v"));
    int32_t b, a;
    EXPECT_EXIT(QK_DEATH(same_pad_calc(5, 0, 3, 1, &b, &a)), testing::ExitedWithCode(255),
                ours_re("same_pad_calc", "stride != 0"));
}

TEST(HostFuncReduce, EmptyOutputKeepsPointer) {
    // Reducing axis 1 away leaves the shape {0}, which has no elements. The null input is
    // therefore not read, and out keeps its old pointer.
    const int32_t s[2] = {0, 3};
    const int32_t axis1 = 1;
    void *sentinel = (void *)&s;
    void *out = sentinel;
    // Starts at -1 so that the extent 0 checked below has to come from the call.
    int32_t os[8] = {-1, -1};
    EXPECT_EQ(reduce_data(nullptr, s, 2, I32, &axis1, 1, 1.0f, 1, 0, &out, os), 1);
    EXPECT_EQ(out, sentinel);
    EXPECT_EQ(os[0], 0);
}

}  // namespace

}  // namespace firmware_core_main_control_host_func_test
