// The activation local kernel on the local-kernel road: the direct codes
// (exact or within a few units in the last place), the batch loop with its
// steps, work areas and tables, every composite against the double-precision
// function, and the refusals with the checks on and off.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "host/local_layer/local_float_values.h"
#include "host/local_layer/local_kernel_road.h"
#include "nodechip_active.h"
#include "trans_bc_fields.h"

namespace host_local_layer_active_local_test {

namespace {

using namespace qk_local_test;

// The three regions leave 0x7000 bytes for the input before the output starts and 0x8000 for the
// output before the work area. A larger tile must still fit these gaps, or the regions overlap and
// the outside-change counts lose their meaning.
constexpr local_addr_t kIn = L(0, 0x1000), kOut = L(0, 0x8000), kWork = L(0, 0x10000);
// One past the last usable offset: 0x40000 is 2^18, which matches the 18-bit mask put on kWork
// wherever a work window is declared.
constexpr uint32_t kWorkEnd = 0x40000;
constexpr const char *kPath = "firmware_core/src/local_layer/nodechip_active_local";

// count values spread evenly over [lo, hi].
std::vector<float> spread(size_t count, double lo, double hi) {
    // Both ends are included: element 0 is lo and element count - 1 is hi. The divisor is count -
    // 1, so count must be at least 2. For 105 values over [-50, 50], element 52 is -50 + 100 * 52
    // / 104 = 0.
    std::vector<float> v(count);
    for (size_t i = 0; i < count; i++)
        v[i] = (float)(lo + (hi - lo) * (double)i / (double)(count - 1));
    return v;
}

// One activation call over an FP32 tile; the output values.
struct ActiveRun {
    int type;
    dim4 shape;
    // Holds one value per element of shape, so its length must be the product of the four extents.
    std::vector<float> in;
    // Zero runs the tile as one step; one makes the kernel step through the batches, with smaller
    // work areas that are reused by each step.
    int per_batch = 0;
    // Only the pointer is kept, so the caller's array must outlive the run of the case, not just
    // the call that builds it.
    const float *coef = nullptr;
    // Needed by a test that inspects c.cmds after the run.
    bool record = false;
};

Case active_case(const ActiveRun &r) {
    Case c{{input(kIn, r.shape, DT_FP32, r.in)}, {output(kOut, r.shape, DT_FP32)}};
    // The mask keeps the offset part of the address, since the window is given as a begin and end
    // offset. Writes of intermediate values and tables between the two are allowed; without the
    // window they would count as changes outside the output.
    c.work = {{kWork & 0x3ffff, kWorkEnd}};
    c.record = r.record;
    // r is captured by value because callers pass a temporary that is gone before run() invokes
    // the kernel. &r.shape then points into the lambda's own copy.
    c.kernel = [r] {
        nodechip_active_local(kIn, kOut, kWork, &r.shape, DT_FP32, r.type, r.per_batch, r.coef);
    };
    return c;
}

// Units in the last place between two floats of the same sign.
int64_t ulps(float a, float b) {
    // For floats of one sign, the bit patterns read as integers are ordered by magnitude, and
    // neighbours differ by one: 1.0f is 0x3f800000 and the next float is 0x3f800001, a distance of
    // 1.
    int32_t ia, ib;
    memcpy(&ia, &a, 4);
    memcpy(&ib, &b, 4);
    // Widening before the subtraction keeps patterns of opposite sign from overflowing. Such a
    // distance is not a meaningful error, though: +0 and -0 come out 2^31 apart, so callers handle
    // results near zero separately.
    return std::llabs((int64_t)ia - ib);
}

// Both fields are needed: the function code selects the command family and the second field the
// static form within it. The batch test uses this to separate table loads from arithmetic
// commands, whose address fields have other names.
bool is_static_load(const Cmd &cmd) {
    return cmd.f(BD_FUNC_F) == (uint64_t)BD_TRANS_BC &&
           cmd.f(BD_EU_TYPE) == (uint64_t)BC_STATIC_BROAD;
}

using ActiveDirect = LocalRoad;

TEST_F(ActiveDirect, AbsSignSquareAndIsfiniteAreExact) {
    const float inf = std::numeric_limits<float>::infinity(),
                nan = std::numeric_limits<float>::quiet_NaN();
    // Sixteen values for the 1 x 4 x 2 x 2 tile. The finite extremes keep the square a normal
    // float: 1e18 squared is 1e36, below the FP32 maximum, and 3e-19 squared is 9e-38, above the
    // smallest normal value of about 1.18e-38.
    const std::vector<float> x = {-3.5f, -1.0f, -0.0f, 0.0f, 0.25f, 1.0f, 7.75f, -1e10f,
                                  1e18f, -2.5e-3f, 123.456f, -65504.0f, inf, -inf, nan, 3e-19f};
    const dim4 s = {1, 4, 2, 2};
    struct code_case {
        int type;
        std::function<float(float)> ref;
        // Set for sign and square, whose results on infinities and NaN are left unchecked.
        // Absolute value and the finite test are checked on them too.
        bool finite_only;
    };
    const code_case cases[] = {
        {ACTIVE_ABSVAL, [](float v) { return std::fabs(v); }, false},
        {ACTIVE_SIGN, [](float v) { return v > 0 ? 1.0f : v < 0 ? -1.0f : 0.0f; }, true},
        {ACTIVE_SQUARE, [](float v) { return v * v; }, true},
        {ACTIVE_IS_FINITE, [](float v) { return std::isfinite(v) ? 1.0f : 0.0f; }, false},
    };
    for (const code_case &k : cases) {
        Case c = active_case({k.type, s, x});
        ASSERT_TRUE(run(c));
        EXPECT_EQ(c.changed_outside, 0u) << c.first_changed;
        const std::vector<float> got = c.out().as<float>();
        for (size_t i = 0; i < x.size(); i++) {
            if (k.finite_only && !std::isfinite(x[i])) continue;
            const float want = k.ref(x[i]);
            // NaN never compares equal to itself, so an equality check would fail even on the
            // right answer.
            if (std::isnan(want)) {
                EXPECT_TRUE(std::isnan(got[i])) << k.type << " at " << i;
                continue;
            }
            // Float equality treats -0 and +0 as the same, so the sign of a zero result is not
            // checked here.
            EXPECT_EQ(got[i], want) << "code " << k.type << " x " << x[i];
        }
    }
}

TEST_F(ActiveDirect, RoundCeilAndFloorAreExactOnEveryFloatType) {
    // The halves carry the rounding rule: roundf takes ties away from zero, so 2.5 gives 3 and
    // -2.5 gives -3, where ties to even would give 2 and -2.
    const std::vector<float> x = {-1.5f, 1.5f, -2.5f, 2.5f, -0.5f, 0.5f,  0.4f,  -0.4f,
                                  3.75f, -3.75f, 7.0f, -8.0f, 100.25f, -99.5f, 0.0f, 1023.5f};
    const dim4 s = {2, 2, 2, 2};
    const struct {
        int type;
        float (*ref)(float);
    } codes[] = {{ACTIVE_ROUND, roundf}, {ACTIVE_CEIL, ceilf}, {ACTIVE_FLOOR, floorf}};
    for (data_type_t dt : {DT_FP32, DT_FP16, DT_BFP16}) {
        for (const auto &k : codes) {
            Case c{{fp_input(kIn, s, dt, x)}, {output(kOut, s, dt)}};
            const int type = k.type;
            c.kernel = [dt, type, s] {
                nodechip_active_local(kIn, kOut, kWork, &s, dt, type, 0, nullptr);
            };
            ASSERT_TRUE(run(c));
            EXPECT_EQ(c.changed_outside, 0u) << c.first_changed;
            for (size_t i = 0; i < x.size(); i++) {
                // The reference must see the stored value, not the literal. BFP16 has 8
                // significant bits, so between 512 and 1024 its values lie 4 apart and 1023.5
                // cannot be held, while FP16 with 11 bits holds it exactly.
                const float xi = round_to(x[i], dt);  // the value as the type holds it
                EXPECT_EQ(fp_at(c.out(), i), k.ref(xi))
                    << "type " << dt << " code " << type << " x " << xi;
            }
        }
    }
}

TEST_F(ActiveDirect, CeilFloorAndRoundOfMinusOneAndAHalf) {
    const dim4 s = {1, 1, 1, 1};
    const float want[] = {-2.0f, -1.0f, -2.0f};  // round, ceil, floor
    for (int k = 0; k < 3; k++) {
        // Adding k relies on the round, ceil and floor codes being consecutive in that order, the
        // same order as want. Renumbering them would pair a code with the wrong expected value.
        Case c = active_case({ACTIVE_ROUND + k, s, {-1.5f}});
        ASSERT_TRUE(run(c));
        EXPECT_EQ(c.out().as<float>()[0], want[k]) << ACTIVE_ROUND + k;
    }
}

TEST_F(ActiveDirect, HsigmoidClampsTheLine) {
    // The offset comes first and the slope second: the line is 0.2 x + 0.5, which reaches 0 at x =
    // -2.5 and 1 at x = 2.5.
    const float coef[2] = {0.5f, 0.2f};
    const dim4 s = {1, 3, 4, 5};
    // Reaching from -6 to 6 passes both corners of the clamp, and 60 is the element count of the 1
    // x 3 x 4 x 5 tile.
    const std::vector<float> x = spread(60, -6.0, 6.0);
    Case c = active_case({ACTIVE_HSIGMOID, s, x, 0, coef});
    c.work = {{kWork & 0x3ffff, kWorkEnd}};
    ASSERT_TRUE(run(c));
    const std::vector<float> got = c.out().as<float>();
    // These counts prove that the inputs reached both flat parts; without them a narrower range
    // would pass while testing only the sloped line.
    int low = 0, high = 0;
    for (size_t i = 0; i < x.size(); i++) {
        const double want = std::min(std::max(0.2 * x[i] + 0.5, 0.0), 1.0);
        EXPECT_NEAR(got[i], want, 1e-6) << x[i];
        // Comparing with == is sound here because a clamped value is the literal 0.0 or 1.0, not a
        // computed neighbour.
        low += want == 0.0, high += want == 1.0;
    }
    EXPECT_GT(low, 0);
    EXPECT_GT(high, 0);
}

TEST_F(ActiveDirect, RootsHswishAndSoftsignLieWithinAFewUlps) {
    const dim4 s = {1, 5, 3, 7};
    const size_t n = 105;
    const struct {
        int type;
        // The root ranges start above zero, where the reciprocal root is finite. The hswish range
        // passes -3 and 3, so it covers the zero part, the curve and the identity part.
        double lo, hi;
        double (*ref)(double);
    } cases[] = {
        {ACTIVE_SQRT, 0.01, 1000.0, [](double v) { return std::sqrt(v); }},
        {ACTIVE_RSQRT, 0.01, 1000.0, [](double v) { return 1.0 / std::sqrt(v); }},
        {ACTIVE_HSWISH, -5.0, 5.0,
         [](double v) { return v * std::min(std::max(v + 3.0, 0.0), 6.0) / 6.0; }},
        {ACTIVE_SOFT_SIGN, -50.0, 50.0, [](double v) { return v / (1.0 + std::fabs(v)); }},
    };
    for (const auto &k : cases) {
        std::vector<float> x = spread(n, k.lo, k.hi);
        Case c = active_case({k.type, s, x});
        ASSERT_TRUE(run(c));
        EXPECT_EQ(c.changed_outside, 0u) << c.first_changed;
        const std::vector<float> got = c.out().as<float>();
        for (size_t i = 0; i < n; i++) {
            // The reference takes the float that was stored in the tile, works in double and
            // rounds once at the end, so the distance is measured from a nearly correctly rounded
            // result.
            const float want = (float)k.ref(x[i]);
            // Units in the last place say nothing useful around zero. Below -3 the hswish
            // reference is -0, which is 2^31 steps from a +0 result, and softsign has an input of
            // exactly 0 in the middle of its range. An absolute bound replaces the count there.
            if (std::fabs(want) < 1e-6f) {
                EXPECT_NEAR(got[i], want, 1e-6) << k.type << " x " << x[i];
                continue;
            }
            EXPECT_LE(ulps(got[i], want), 4) << "code " << k.type << " x " << x[i] << " got "
                                              << got[i] << " want " << want;
        }
    }
}

using ActiveBatch = LocalRoad;

TEST_F(ActiveBatch, PerBatchSigmoidRunsOneStepPerBatchAndMatchesTheWholeTile) {
    // Three batches of 64 channels with 8 x 8 values each; the extent of 3 is what the per-batch
    // run splits on.
    const dim4 s = {3, 64, 8, 8};
    const std::vector<float> x = spread(3 * 64 * 64, -9.0, 9.0);
    Case whole = active_case({ACTIVE_SIGMOID, s, x, 0, nullptr, true});
    Case steps = active_case({ACTIVE_SIGMOID, s, x, 1, nullptr, true});
    ASSERT_TRUE(run(whole));
    ASSERT_TRUE(run(steps));
    EXPECT_EQ(whole.changed_outside, 0u) << whole.first_changed;
    EXPECT_EQ(steps.changed_outside, 0u) << steps.first_changed;
    // The bytes are compared, not the values within a tolerance: splitting the batches must not
    // change even the last bit of a result.
    EXPECT_EQ(steps.out().bytes, whole.out().bytes);

    // FP32 n stride of a (1, 64, 8, 8) step: one row of 64 elements.
    const uint32_t batch_bytes = 64 * 4, group = 3 * batch_bytes;
    // Flag 0: one step, its two tables loaded once at W2 = the second bank
    // boundary after the work address and just behind it.
    std::vector<uint64_t> loads;
    for (const Cmd &cmd : whole.cmds)
        if (is_static_load(cmd)) loads.push_back(cmd.f(TBC_DST_ADDR));
    const uint32_t bank = 0x4000;
    // Rounds up to a bank boundary. With offsets from kWork, the first group ends at 0x300, which
    // gives W1 = 0x4000; the next ends at 0x4300, which gives W2 = 0x8000.
    const local_addr_t W1 = (kWork + group + bank - 1) / bank * bank;
    const local_addr_t W2 = (W1 + group + bank - 1) / bank * bank;
    EXPECT_EQ(W1, kWork + bank);
    // An assertion, not an expectation, because the next two checks index the list.
    ASSERT_EQ(loads.size(), 2u);
    EXPECT_EQ(loads[0], W2);
    EXPECT_EQ(loads[1], W2 + 128);
    bool uses_w1 = false, reads_in = false, writes_out = false;
    for (const Cmd &cmd : whole.cmds) {
        // Loads are left out before the arithmetic fields are read, since their destination is
        // taken from a different field.
        if (is_static_load(cmd)) continue;
        // The flags gather over the whole stream because one sigmoid takes several commands, and
        // it is enough that some command touches each area.
        uses_w1 |= cmd.f(AR_R_ADDR) == W1 || cmd.f(AR_A_ADDR) == W1;
        reads_in |= cmd.f(AR_A_ADDR) == kIn || cmd.f(AR_B_ADDR) == kIn;
        writes_out |= cmd.f(AR_R_ADDR) == kOut;
    }
    EXPECT_TRUE(uses_w1);
    EXPECT_TRUE(reads_in);
    EXPECT_TRUE(writes_out);

    // Flag 1: three equal steps, each loading its two tables once at the
    // 64-byte aligned W2 and addressing batch j at j x 256 bytes.
    ASSERT_EQ(steps.cmds.size() % 3, 0u);
    const size_t per = steps.cmds.size() / 3;
    // A single batch costs as many commands as the whole tile, so the per-batch run issues three
    // times the commands in exchange for a smaller work area.
    EXPECT_EQ(per, whole.cmds.size());
    // The work areas are packed with no bank rounding: w1 is kWork + 0x100 and w2 is kWork +
    // 0x200, the same in each step. The second table follows at kWork + 0x280.
    const local_addr_t w1 = kWork + batch_bytes, w2 = w1 + batch_bytes;
    for (uint32_t j = 0; j < 3; j++) {
        std::vector<uint64_t> step_loads;
        bool step_in = false, step_out = false, other_batch = false;
        // Relies on the steps being issued in batch order, so that slice j belongs to batch j.
        for (size_t k = j * per; k < (j + 1) * per; k++) {
            const Cmd &cmd = steps.cmds[k];
            if (is_static_load(cmd)) {
                step_loads.push_back(cmd.f(TBC_DST_ADDR));
                continue;
            }
            step_in |= cmd.f(AR_A_ADDR) == kIn + j * batch_bytes ||
                       cmd.f(AR_B_ADDR) == kIn + j * batch_bytes;
            step_out |= cmd.f(AR_R_ADDR) == kOut + j * batch_bytes;
            // Catches a step that writes the start of a different batch's output, which the final
            // bytes alone might hide if a later step overwrote it.
            for (uint32_t o = 0; o < 3; o++)
                if (o != j) other_batch |= cmd.f(AR_R_ADDR) == kOut + o * batch_bytes;
        }
        ASSERT_EQ(step_loads.size(), 2u) << j;
        EXPECT_EQ(step_loads[0], w2) << j;
        EXPECT_EQ(step_loads[1], w2 + 128) << j;
        EXPECT_TRUE(step_in) << j;
        EXPECT_TRUE(step_out) << j;
        EXPECT_FALSE(other_batch) << j;
    }
}

TEST_F(ActiveBatch, CompositesFollowTheirFunctions) {
    // The ELU and swish references capture these by reference while the kernel gets their
    // addresses, so both sides use the same number. They must stay alive through the loop.
    const float alpha = 1.5f, beta = 0.7f;
    const struct {
        int type;
        // Each range stays inside the domain and off the poles: the logarithm starts at 0.01,
        // arccosh just above 1, and the tangent stops at 1.4, short of pi/2 at about 1.571.
        double lo, hi;
        std::function<double(double)> ref;
        const float *coef;
    } cases[] = {
        {ACTIVE_TANH, -5, 5, [](double v) { return std::tanh(v); }, nullptr},
        {ACTIVE_SIGMOID, -9, 9, [](double v) { return 1 / (1 + std::exp(-v)); }, nullptr},
        {ACTIVE_EXP, -10, 10, [](double v) { return std::exp(v); }, nullptr},
        {ACTIVE_ELU, -5, 5, [&](double v) { return v > 0 ? v : alpha * std::expm1(v); }, &alpha},
        {ACTIVE_LN, 0.01, 100, [](double v) { return std::log(v); }, nullptr},
        {ACTIVE_SIN, -3, 3, [](double v) { return std::sin(v); }, nullptr},
        {ACTIVE_COS, -3, 3, [](double v) { return std::cos(v); }, nullptr},
        {ACTIVE_MISH, -5, 5, [](double v) { return v * std::tanh(std::log1p(std::exp(v))); },
         nullptr},
        {ACTIVE_SWISH, -5, 5, [&](double v) { return v / (1 + std::exp(-beta * v)); }, &beta},
        {ACTIVE_SILU, -5, 5, [](double v) { return v / (1 + std::exp(-v)); }, nullptr},
        {ACTIVE_ARCSIN, -0.99, 0.99, [](double v) { return std::asin(v); }, nullptr},
        {ACTIVE_ARCCOS, -0.99, 0.99, [](double v) { return std::acos(v); }, nullptr},
        {ACTIVE_ARCSINH, -5, 5, [](double v) { return std::asinh(v); }, nullptr},
        {ACTIVE_ARCCOSH, 1.01, 10, [](double v) { return std::acosh(v); }, nullptr},
        {ACTIVE_ARCTANH, -0.95, 0.95, [](double v) { return std::atanh(v); }, nullptr},
        {ACTIVE_SINH, -5, 5, [](double v) { return std::sinh(v); }, nullptr},
        {ACTIVE_COSH, -5, 5, [](double v) { return std::cosh(v); }, nullptr},
        {ACTIVE_TAN, -1.4, 1.4, [](double v) { return std::tan(v); }, nullptr},
        {ACTIVE_GELU, -5, 5, [](double v) { return 0.5 * v * (1 + std::erf(v / std::sqrt(2.0))); },
         nullptr},
        {ACTIVE_ERF, -3, 3, [](double v) { return std::erf(v); }, nullptr},
        {ACTIVE_LOG_SIGMOID, -9, 9, [](double v) { return -std::log1p(std::exp(-v)); }, nullptr},
        {ACTIVE_SOFT_PLUS, -9, 9, [](double v) { return std::log1p(std::exp(v)); }, nullptr},
    };
    const dim4 s = {2, 3, 4, 10};
    for (const auto &k : cases) {
        const std::vector<float> x = spread(240, k.lo, k.hi);
        Case c = active_case({k.type, s, x, 0, k.coef});
        ASSERT_TRUE(run(c)) << k.type;
        EXPECT_EQ(c.changed_outside, 0u) << k.type << " " << c.first_changed;
        const std::vector<float> got = c.out().as<float>();
        double worst = 0;
        for (size_t i = 0; i < x.size(); i++) {
            const double want = k.ref(x[i]);
            // Relative error with a floor on the divisor. Where the reference is below 0.01 in
            // size the test becomes absolute: the limit of 3e-4 then allows 3e-6. Without the
            // floor, a zero of the sine or the logarithm would blow up a tiny error.
            const double err = std::fabs(got[i] - want) / std::max(std::fabs(want), 1e-2);
            worst = std::max(worst, err);
        }
        // The arcsine series is the least close, near |x| = 1 (below 2e-4).
        EXPECT_LT(worst, 3e-4) << "code " << k.type;
    }
}

TEST_F(ActiveBatch, SoftplusIgnoresTheCallersCoefficients) {
    // Values that would visibly change the result if the kernel read them; the expected curve is
    // still plain log(1 + e^x).
    const float coef[2] = {3.0f, 3.0f};
    const dim4 s = {1, 2, 1, 8};
    const std::vector<float> x = spread(16, -4, 4);
    Case c = active_case({ACTIVE_SOFT_PLUS, s, x, 0, coef});
    ASSERT_TRUE(run(c));
    const std::vector<float> got = c.out().as<float>();
    for (size_t i = 0; i < x.size(); i++)
        EXPECT_NEAR(got[i], std::log1p(std::exp((double)x[i])), 1e-4) << x[i];
}

TEST_F(ActiveBatch, EmptyExtentsIssueNothing) {
    // One extent in each position, n, c, h and w, is zero or negative. The kernel must return
    // before it issues a command, for composite and direct codes alike.
    const dim4 shapes[] = {{0, 4, 2, 2}, {2, 0, 2, 2}, {2, 4, -1, 2}, {2, 4, 2, 0}};
    for (const dim4 &s : shapes)
        for (int type : {(int)ACTIVE_SIGMOID, (int)ACTIVE_ABSVAL, (int)ACTIVE_LN}) {
            // No input or output is declared, as an empty tile has no values to place or compare;
            // the command count is the only evidence.
            Case c{{}, {}};
            c.kernel = [&] {
                nodechip_active_local(kIn, kOut, kWork, &s, DT_FP32, type, 1, nullptr);
            };
            ASSERT_TRUE(run(c));
            EXPECT_EQ(c.bd_commands, 0u) << type;
        }
}

TEST_F(ActiveBatch, StandaloneExponential) {
    const dim4 s = {1, 8, 2, 4};
    const std::vector<float> x = spread(64, -20, 20);
    // Two scratch areas 0x1000 bytes apart, then 0x80 bytes for the coefficients before the table.
    // This caller lays out the work memory itself, where the activation kernel derives its layout
    // from the single work address.
    const local_addr_t w0 = kWork, w1 = kWork + 0x1000, coeff = kWork + 0x2000,
                       table = kWork + 0x2080;
    Case c{{input(kIn, s, DT_FP32, x)}, {output(kOut, s, DT_FP32)}};
    c.work = {{kWork & 0x3ffff, kWorkEnd}};
    c.kernel = [&] { nodechip_exp(kIn, kOut, w0, w1, coeff, table, 1, 8, 2, 4); };
    ASSERT_TRUE(run(c));
    const std::vector<float> got = c.out().as<float>();
    // The ratio is checked because exp runs from about 2e-9 to 4.9e8 over [-20, 20], so no single
    // absolute bound would suit both ends.
    for (size_t i = 0; i < x.size(); i++)
        EXPECT_NEAR(got[i] / std::exp((double)x[i]), 1.0, 1e-5) << x[i];
}

// ---- refusals ----------------------------------------------------------------------------

using ActiveDeathTest = LocalRoad;

TEST_F(ActiveDeathTest, Refusals) {
    const dim4 s = {1, 2, 2, 2};
    const struct {
        int type;
        data_type_t dt;
        // The function name shows where a check sits: direct codes such as hsigmoid are refused in
        // the outer kernel, composites such as ELU, and unknown codes, in the per-batch routine.
        const char *func, *expr;
    } cases[] = {
        {2, DT_FP32, "active_local_perbatch", "0 && \"not supported active type\""},
        {35, DT_FP32, "active_local_perbatch", "0 && \"not supported active type\""},
        {ACTIVE_HSWISH, DT_INT8, "nodechip_active_local",
         "tpu_is_data_type_fp(dtype) && \"active_hswish only support float type.\""},
        {ACTIVE_SQRT, DT_FP16, "nodechip_active_local",
         "dtype == DT_FP32 && \"active_sqrt only support float32\""},
        {ACTIVE_HSIGMOID, DT_FP32, "nodechip_active_local",
         "coef!=((void *)0) && \"active_hsigmoid need 2 coeff.\""},
        {ACTIVE_SIGMOID, DT_FP16, "active_local_perbatch",
         "dtype == DT_FP32 && \"active only support float32\""},
        {ACTIVE_SIN, DT_BFP16, "active_local_perbatch",
         "dtype == DT_FP32 && \"only support float32\""},
        {ACTIVE_ELU, DT_FP32, "active_local_perbatch",
         "coef!=((void *)0) && \"active_elu need 1 coeff.\""},
        {ACTIVE_SWISH, DT_FP32, "active_local_perbatch",
         "coef!=((void *)0) && \"active_swish need 1 coeff.\""},
    };
    for (const auto &k : cases) {
        Case c{{}, {}};
        c.kernel = [&] { nodechip_active_local(kIn, kOut, kWork, &s, k.dt, k.type, 0, nullptr); };
        // The kernel runs in a child process, so each row starts from the same state of the
        // parent. The line number is matched by a pattern, while the function and the expression
        // must match exactly.
        EXPECT_EXIT(QK_DEATH(run(c)), testing::ExitedWithCode(233),
                    qk_test::request_re(kPath, k.func, "[0-9]+", k.expr).substr(1))
            << k.type;
    }
}

TEST_F(ActiveBatch, RefusedCodesAndMissingCoefficientsIssueNothingWithChecksOff) {
    const dim4 s = {2, 2, 2, 2};
    forbid_atomic_cmodel_assert();
    // The first three codes are not supported; the last three are supported but get a null
    // coefficient pointer. With the switch off the call has to return normally, without reading
    // that pointer or issuing commands for either of the two batches.
    for (int type : {2, 35, -1, (int)ACTIVE_ELU, (int)ACTIVE_SWISH, (int)ACTIVE_HSIGMOID}) {
        Case c{{}, {}};
        c.kernel = [&] { nodechip_active_local(kIn, kOut, kWork, &s, DT_FP32, type, 1, nullptr); };
        ASSERT_TRUE(run(c));
        EXPECT_EQ(c.bd_commands, 0u) << type;
    }
}

}  // namespace

}  // namespace host_local_layer_active_local_test
