// Special functions of the kernel interface: the series, exponent-part,
// table-lookup and reciprocal-square-root primitives, the FP32 exponential,
// logarithm, roots, reciprocals and powers against double-precision
// references, their edge values, the number of commands each issues, and
// their refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "base_def.h"
#include "common/death_helpers.h"
#include "kernel/sfu_test_util.h"
#include "qet9k/cmodel/move_test_util.h"
#include "qk_fatal.h"
#include "tpu_bdc_eltwise.h"
#include "tpu_bdc_rqdq.h"
#include "tpu_bdc_sfu.h"

namespace kernel_tpu_bdc_sfu_test {

namespace {

using namespace qk_move_test;
using namespace qk_sfu_test;

// Operands: (1, 8, 1, 16) FP32 tensors from lane 0, one 64-byte row per lane.
const local_addr_t kSrc = L(0, 0x0), kSrc1 = L(0, 0x1000), kDst = L(0, 0x2000),
                   kWork0 = L(0, 0x3000), kWork1 = L(0, 0x4000), kWork2 = L(0, 0x5000);
// Tables, as lane-0 offsets; the loaders copy them into every lane.
constexpr local_addr_t kExpCoeff = EXP_COEFF, kExpTable = EXP_TABLE, kLogCoeff = LOG_COEFF;
// kCount below has to stay the product of these extents, 1 * 8 * 1 * 16 = 128. A row is 16 * 4 =
// 64 bytes per lane, so the 0x1000 spacing of the operand offsets keeps the buffers from
// overlapping.
const dim4 kShape = {1, 8, 1, 16};
constexpr int kCount = 8 * 16;

// The last field is the element size in bytes. The extents repeat kShape by hand, so a change to
// one needs the other.
View fp32_view(local_addr_t addr) { return View{addr, 1, 8, 1, 16, 4}; }

// Fixture for the engine tests. A test writes operands with put, calls an operation, which issues
// commands, then calls wait() before get reads local memory back. Reading before wait() could see
// the old contents. The work buffers can be read the same way, which ExponentialEdges uses to look
// at intermediate values.
class SfuOps : public SfuTablesNode {
protected:
    // x holds kCount values in row-major order: element 17 is channel 1, column 1, and so lies in
    // lane 1.
    void put(local_addr_t addr, const std::vector<float> &x) { store(fp32_view(addr), x); }
    std::vector<float> get(local_addr_t addr) { return load<float>(fp32_view(addr)); }
    // One value in every element of src, op run, element 0 of dst returned.
    float one(float x, const std::function<void()> &op, local_addr_t out = kDst) {
        // The whole tensor is filled because the operations run on kShape, not on a single
        // element.
        put(kSrc, std::vector<float>(kCount, x));
        op();
        wait();
        // out selects the buffer that is read and nothing more; op carries its own addresses, so a
        // caller whose op writes elsewhere than kDst has to pass that address here too.
        return get(out)[0];
    }
};

// count values from lo to hi, evenly or geometrically spaced.
std::vector<float> grid(double lo, double hi, bool geometric) {
    // Both ends are included. Geometric spacing needs lo and hi nonzero and of the same sign,
    // since it raises hi / lo to a fraction.
    std::vector<float> v(kCount);
    for (int i = 0; i < kCount; i++) {
        // t goes from 0 to 1 in 127 steps. Because 127 is odd, an even grid symmetric about zero
        // has no zero in it: grid(-1e3, 1e3) passes from -7.87 at i = 63 to 7.87 at i = 64, so 1 /
        // x stays finite.
        const double t = (double)i / (kCount - 1);
        // For lo = 1e-3 and hi = 1e6 the ratio is 1e9, and neighbours differ by the factor
        // 1e9^(1/127), about 1.18.
        v[i] = (float)(geometric ? lo * std::pow(hi / lo, t) : lo + (hi - lo) * t);
    }
    return v;
}

// These wrappers issue commands and return without waiting. After completion kWork0 holds the
// series' value of the reduced argument and kWork1 the table's power of e.
void run_exp() { tpu_bdc_fp32_exp(kDst, kSrc, kWork0, kWork1, kExpCoeff, kExpTable, &kShape); }
void run_log() { tpu_bdc_fp32_log(kDst, kSrc, kWork0, kLogCoeff, &kShape); }
void run_sqrt() { tpu_bdc_fp32_sqrt(kDst, kSrc, &kShape); }

// ---- settings -------------------------------------------------------------------------

TEST(SfuSettings, IterationCountsAndSeriesLengths) {
    // Header settings are read here and no command is issued, so a plain TEST without a node is
    // enough.
    EXPECT_EQ(RCP_NUM_ITER, 3);
    EXPECT_EQ(div_iter_num, 3);
    EXPECT_EQ(rsqrt_iter_num, 3);
    const int lengths[] = {sfu_taylor_exp_len, sfu_taylor_log_len, sfu_taylor_sin_len,
                           sfu_taylor_cos_len, sfu_taylor_tan_len, sfu_taylor_arcsin_len};
    for (const int len : lengths) EXPECT_EQ(len, 16);
}

// ---- primitives ---------------------------------------------------------------------

TEST_F(SfuOps, SeriesReadsTheTableOfTheDestinationLane) {
    // Lane 0 holds 1 + 2x + 3x^2, lane 5 holds 4 - x; a destination in lane 5
    // with the lane-0 offset reads lane 5's table.
    const uint32_t table = 0x31000;
    // Coefficients stand in ascending order of power. With x = 2 lane 0 gives 1 + 4 + 12 = 17 and
    // with x = -3 it gives 1 - 6 + 27 = 22; lane 5 gives 2 and 7.
    const float t0[2 * 16] = {1, 2, 3, 0};
    const float t5[2 * 16] = {4, -1};
    std::vector<uint8_t> zero(64, 0);
    // The tables are written straight into lane memory from the host, which has to happen before
    // the series commands are issued. The 64-byte row is cleared first, as the copies below fill
    // just its first 16 and 8 bytes.
    memcpy(get_local_memaddr_by_node(0, 0) + table, zero.data(), 64);
    memcpy(get_local_memaddr_by_node(0, 5) + table, zero.data(), 64);
    memcpy(get_local_memaddr_by_node(0, 0) + table, t0, 4 * 4);
    memcpy(get_local_memaddr_by_node(0, 5) + table, t5, 2 * 4);
    const dim4 s = {1, 1, 1, 4};
    const std::vector<float> x = {0.0f, 1.0f, 2.0f, -3.0f};
    // Both lanes get the same x, so a difference between the results can come only from the
    // tables.
    store(View{L(0, 0), 1, 1, 1, 4, 4}, x);
    store(View{L(5, 0), 1, 1, 1, 4, 4}, x);
    // The count 4 takes in the stored zero as the cubic coefficient, which leaves the quadratic
    // unchanged.
    tpu_bdc_fp_taylor(L(0, 0x100), L(0, 0), table, &s, 4, DT_FP32);
    // The table argument is the same number as in the call above; the destination's lane 5 is what
    // selects the other table.
    tpu_bdc_fp_taylor(L(5, 0x100), L(5, 0), table, &s, 2, DT_FP32);
    wait();
    const std::vector<float> r0 = load<float>(View{L(0, 0x100), 1, 1, 1, 4, 4});
    const std::vector<float> r5 = load<float>(View{L(5, 0x100), 1, 1, 1, 4, 4});
    for (int i = 0; i < 4; i++) {
        // Exact comparison is possible because inputs, coefficients and partial sums are small
        // integers, which FP32 holds without rounding.
        EXPECT_EQ(r0[i], 1 + 2 * x[i] + 3 * x[i] * x[i]) << i;
        EXPECT_EQ(r5[i], 4 - x[i]) << i;
    }
}

// The result is a signed power of two near the input. For positive values a large enough fraction
// moves it up to the next power: 1.3 stays at 1 and 1.34 goes to 2, so the threshold lies between
// them. 6.0 is 1.5 * 2^2 and becomes 2^3 = 8, while -1.9 keeps its own exponent and becomes -1.
TEST_F(SfuOps, ExponentPart) {
    const dim4 s = {1, 1, 1, 4};
    const View in{L(2, 0), 1, 1, 1, 4, 4}, out{L(2, 0x100), 1, 1, 1, 4, 4};
    store(in, std::vector<float>{1.3f, 1.34f, -1.9f, 6.0f});
    tpu_bdc_fp_exponent_part(out.addr, in.addr, &s, DT_FP32, DT_FP32);
    wait();
    EXPECT_EQ(load<float>(out), (std::vector<float>{1.0f, 2.0f, -1.0f, 8.0f}));
    // The same source is used again with an integer destination, which overwrites out; the FP32
    // result therefore had to be loaded first. An integer destination receives the exponent field,
    // without the sign.
    tpu_bdc_fp_exponent_part(out.addr, in.addr, &s, DT_INT32, DT_FP32);
    wait();
    // Biased exponents: 127, 127 + 1, 127 (negative: no round-up), 129 + 1.
    EXPECT_EQ(load<int32_t>(out), (std::vector<int32_t>{127, 128, 127, 130}));
}

TEST_F(SfuOps, TableLookupIsPerLaneAndShared) {
    // Lane 0 and lane 1 hold different 4-entry tables; two channels per lane.
    const uint32_t table = 0x31000;
    // The tens digit tells the tables apart: a value in the twenties can come from lane 1 alone.
    const float tab0[4] = {10, 11, 12, 13}, tab1[4] = {20, 21, 22, 23};
    memcpy(get_local_memaddr_by_node(0, 0) + table, tab0, sizeof(tab0));
    memcpy(get_local_memaddr_by_node(0, 1) + table, tab1, sizeof(tab1));
    const dim4 s = {1, 2, 2, 3};
    // Channel 0 of the index tensor lies in lane 0 and channel 1 in lane 1, with 2 x 3 UINT16
    // indices in each.
    const View idx{L(0, 0), 1, 2, 2, 3, 2}, out{L(0, 0x200), 1, 2, 2, 3, 4};
    // The first six indices belong to channel 0 and the last six to channel 1. Index 2 thus gives
    // 12 as the second element but 22 as the seventh.
    store(idx, std::vector<uint16_t>{3, 2, 1, 0, 0, 1, 2, 3, 3, 3, 0, 2});
    // The argument 4 is the table length, so valid indices are 0 to 3.
    tpu_bdc_table_lookup(out.addr, idx.addr, table, &s, 4, DT_FP32, DT_UINT16);
    wait();
    EXPECT_EQ(load<float>(out),
              (std::vector<float>{13, 12, 11, 10, 10, 11, 22, 23, 23, 23, 20, 22}));
}

// An H x W past the int range wraps to the row width the gather command
// carries, which its encoder refuses, with the switch off as well.
TEST_F(SfuOps, TableLookupRowPastTheIntRangeReachesTheEncoder) {
    // The product is 2^16 * 2^16 = 2^32, whose low 32 bits are 0, so it is the "greater than 0"
    // half of the encoder's condition that fails.
    const dim4 s = {1, 1, 1 << 16, 1 << 16};
    // The switch is turned off inside the death statement, which runs in a child process, so the
    // parent's switch stays as it was. Exit code 255 is that of the encoder's refusal; a refusal
    // under the switch ends with 233.
    EXPECT_EXIT(QK_DEATH({
                    forbid_atomic_cmodel_assert();
                    tpu_bdc_table_lookup(L(0, 0x200), L(0, 0), 0x31000, &s, 4, DT_FP32, DT_UINT16);
                }),
                testing::ExitedWithCode(255),
                qk_test::assert_re("qet9k/firmware_base/src/atomic/atomic_sg_gen_cmd",
                                   "atomic_pes_sg_d1hzd_gen_cmd", "[0-9]+",
                                   "tensorR_w < (1 << 16) && tensorR_w > 0", "none."));
}

TEST_F(SfuOps, ReciprocalSquareRootMapsInfinityToZero) {
    // For -1 the seed is 0x5f3759df - 0xdfc00000 = 0x7f7759df; the first
    // step's product overflows and the instruction gives +infinity.
    const std::vector<float> x = {4.0f, -1.0f, 0.25f, 100.0f};
    const dim4 s = {1, 1, 1, 4};
    const View in{L(1, 0), 1, 1, 1, 4, 4}, out{L(1, 0x100), 1, 1, 1, 4, 4};
    store(in, x);
    tpu_bdc_fp32_rsqrt(out.addr, in.addr, &s);
    wait();
    const std::vector<float> r = load<float>(out);
    EXPECT_NEAR(r[0], 0.5f, 1e-6f);
    // The bits are compared because -0.0f == 0.0f holds; this requires positive zero.
    EXPECT_EQ(fbits(r[1]), 0u);
    EXPECT_NEAR(r[2], 2.0f, 1e-6f);
    EXPECT_NEAR(r[3], 0.1f, 1e-7f);
}

// ---- composites against double-precision references ------------------------------------

// Tolerances measured once on this model (largest error seen times about
// two) and kept as the baseline: |got - ref| <= abs + rel |ref|.
TEST_F(SfuOps, CompositesMatchDoubleReferences) {
    // One row of the accuracy table. op has to leave its result in kDst. ref is computed in double
    // from the same float inputs, and an empty y marks a one-source operation, whose ref gets 0.0
    // and ignores it. rel scales with the reference; abs is needed where the reference passes
    // through zero, as ln x does at x = 1, since a relative bound alone shrinks to nothing there.
    struct Case {
        const char *name;
        std::vector<float> x, y;  // y: second source (kSrc1) where used
        std::function<void()> op;
        std::function<double(double, double)> ref;
        double rel, abs;
    } cases[] = {
        {"exp", grid(-20, 20, false), {}, run_exp, [](double x, double) { return std::exp(x); },
         2.5e-7, 0},
        // Results below the smallest normal flush to zero on the engine.
        {"exp near the normal range's end", grid(-87, -60, false), {}, run_exp,
         [](double x, double) { return std::exp(x); }, 3e-7, 0},
        {"expm1", grid(-5, 5, false), {},
         [] { tpu_bdc_fp32_expm1(kDst, kSrc, kWork0, kWork1, kExpCoeff, kExpTable, &kShape); },
         [](double x, double) { return std::expm1(x); }, 2.5e-7, 2.5e-7},
        {"log", grid(1e-3, 1e6, true), {}, run_log, [](double x, double) { return std::log(x); },
         2.5e-7, 4e-7},
        {"log in place", grid(0.5, 2, false), {},
         [] {
             // The copy makes the destination its own source. The logarithm accepts this because
             // it requires just dst and the work buffer to differ.
             tpu_bdc_cpy(kDst, kSrc, &kShape, nullptr, nullptr, DT_FP32);
             tpu_bdc_fp32_log(kDst, kDst, kWork0, kLogCoeff, &kShape);
         },
         [](double x, double) { return std::log(x); }, 2.5e-7, 4e-7},
        {"logx base 10", grid(1e-3, 1e6, true), {},
         [] { tpu_bdc_fp32_logx(kDst, kSrc, kWork0, kLogCoeff, 10.0f, &kShape); },
         [](double x, double) { return std::log10(x); }, 2.5e-7, 4e-7},
        {"log1p", grid(-0.9, 100, false), {},
         [] { tpu_bdc_fp32_log1p(kDst, kSrc, kWork0, kLogCoeff, &kShape); },
         [](double x, double) { return std::log1p(x); }, 2.5e-7, 4e-7},
        {"sqrt", grid(1e-4, 1e6, true), {}, run_sqrt,
         [](double x, double) { return std::sqrt(x); }, 2.5e-7, 0},
        {"tunable sqrt, 1 iteration", grid(1e-4, 1e6, true), {},
         [] { tpu_bdc_fp32_tunable_sqrt(kDst, kSrc, &kShape, 1); },
         [](double x, double) { return std::sqrt(x); }, 4e-3, 0},
        {"rsqrt", grid(1e-4, 1e6, true), {},
         [] { tpu_bdc_fp32_rsqrt(kDst, kSrc, &kShape); },
         [](double x, double) { return 1 / std::sqrt(x); }, 2.5e-7, 0},
        {"square", grid(-100, 100, false), {},
         [] { tpu_bdc_fp_square(kDst, kSrc, &kShape, nullptr, nullptr, DT_FP32); },
         [](double x, double) { return x * x; }, 1.2e-7, 0},
        {"reciprocal", grid(1e-3, 1e3, true), {},
         [] { tpu_bdc_fp32_reciprocal(kDst, kSrc, &kShape, nullptr, nullptr); },
         [](double x, double) { return 1 / x; }, 4e-7, 0},
        {"compensated reciprocal", grid(-1e3, 1e3, false), {},
         [] {
             // Two correction rounds bring the relative bound to 1.2e-7, about one FP32 step
             // (2^-23), against 4e-7 for the plain reciprocal above.
             tpu_bdc_fp32_compensate_reciprocal(kDst, kSrc, kWork0, kWork1, kWork2, &kShape,
                                                nullptr, 2);
         },
         [](double x, double) { return 1 / x; }, 1.2e-7, 0},
        {"pow", grid(0.1, 10, true), grid(-3, 3, false),
         [] {
             // Base and exponent rise together: log10 of the base is 2t - 1 and the exponent is
             // 3(2t - 1), so the results are 10^(3(2t - 1)^2). They run from 1000 down to about 1
             // and back up to 1000, with no tiny values for the relative bound.
             tpu_bdc_fp32_pow(kDst, kSrc, kSrc1, kWork0, kWork1, kExpCoeff, kLogCoeff, kExpTable,
                              &kShape);
         },
         [](double x, double y) { return std::pow(x, y); }, 1.2e-6, 0},
        {"pow_C 2.5", grid(0.1, 10, true), {},
         [] {
             // The exponent 2.5 is repeated in the reference below, so the two must change
             // together.
             tpu_bdc_fp32_pow_C(kDst, kSrc, kWork0, kWork1, kExpCoeff, kLogCoeff, kExpTable,
                                2.5f, &kShape);
         },
         [](double x, double) { return std::pow(x, 2.5); }, 1.5e-6, 0},
        {"C_pow 3", grid(-5, 5, false), {},
         [] {
             // Here the constant is the base and x the exponent, so negative x is valid: the
             // results run from 3^-5, about 0.0041, to 3^5 = 243. No logarithm table is passed.
             tpu_bdc_fp32_C_pow(kDst, kSrc, kWork0, kWork1, kExpCoeff, kExpTable, 3.0f,
                                &kShape);
         },
         [](double x, double) { return std::pow(3.0, x); }, 6e-7, 0},
        {"fp_div", grid(-50, 50, false), grid(0.5, 7, false),
         [] {
             // The divisors in kSrc1 run from 0.5 to 7, which keeps them away from zero while the
             // dividends change sign.
             tpu_bdc_fp_div(kDst, kSrc, kSrc1, &kShape, nullptr, nullptr, nullptr, DT_FP32);
         },
         [](double x, double y) { return x / y; }, 4e-7, 0},
        {"fp_C_div 3", grid(0.5, 7, false), {},
         [] {
             scalar_t c;
             // The scalar is set through the member that matches DT_FP32.
             c.f32 = 3.0f;
             tpu_bdc_fp_C_div(kDst, kSrc, c, &kShape, nullptr, nullptr, DT_FP32);
         },
         [](double x, double) { return 3.0 / x; }, 4e-7, 0},
    };
    // Sources are loaded afresh for each case, so the cases don't depend on their order.
    for (const Case &k : cases) {
        put(kSrc, k.x);
        if (!k.y.empty()) put(kSrc1, k.y);
        k.op();
        wait();
        const std::vector<float> got = get(kDst);
        for (int i = 0; i < kCount; i++) {
            const double y = k.y.empty() ? 0.0 : k.y[i];
            // The float inputs are widened to double here, so the rounding in grid affects both
            // sides equally and isn't counted as an error of the engine.
            const double want = k.ref(k.x[i], y);
            // The bound for exp at x = 20 is 2.5e-7 * 4.85e8, about 121. A NaN result fails as
            // well, because a comparison with NaN is false.
            EXPECT_LE(std::fabs(got[i] - want), k.abs + k.rel * std::fabs(want))
                << k.name << " at x = " << k.x[i] << " y = " << y << ": got " << got[i]
                << ", want " << want;
        }
    }
}

// ---- edge values ----------------------------------------------------------------------

TEST_F(SfuOps, ExponentialEdges) {
    // Zero reduces to r = 0 and n = 0, and the result has to be 1 exactly.
    EXPECT_EQ(one(0.0f, run_exp), 1.0f);
    // The result at 88 is the reference for the upper clamp. e^88 is about 1.65e38, still below
    // the FP32 maximum of 3.4e38.
    const uint32_t at88 = fbits(one(88.0f, run_exp));
    EXPECT_EQ(fbits(one(88.7f, run_exp)), at88);
    // Without the clamp 1e30 would overflow; equal bits show that both larger inputs are treated
    // as 88.
    EXPECT_EQ(fbits(one(1e30f, run_exp)), at88);
    // At the lower end just equality is checked: e^-103 is about 1.9e-45, far under the smallest
    // normal, so there is no normal result to compare with.
    const uint32_t at_low = fbits(one(-103.0f, run_exp));
    EXPECT_EQ(fbits(one(-200.0f, run_exp)), at_low);
    EXPECT_NEAR(std::exp(88.0), bitsf(at88), 1e-6 * std::exp(88.0));
    // 0.5 rounds half away from zero to n = 1: the series sees r = -0.5 and
    // the table gives e^1.
    one(0.5f, run_exp);
    // one() returned kDst and its value was dropped; the buffers still hold that run's data. The
    // two factors multiply to the result: 0.60653 * 2.71828 = 1.64872.
    EXPECT_NEAR(get(kWork0)[0], std::exp(-0.5), 1e-7);
    EXPECT_NEAR(get(kWork1)[0], std::exp(1.0), 1e-6);
    EXPECT_NEAR(get(kDst)[0], std::exp(0.5), 1e-6);
}

TEST_F(SfuOps, LogarithmEdges) {
    // The engine's division gives 1 / 1 as 1 - 2^-23 (the square of a
    // reciprocal square root), so ln 1 comes out one step below 0.
    EXPECT_NEAR(one(1.0f, run_log), 0.0f, 1.2e-7);
    // A power of two is exact up to the product (e - 127) ln 2 and the
    // division's last bit.
    EXPECT_NEAR(one(8.0f, run_log), 3.0f * 0.693147182f, 2.4e-7);
    // 0.25 is 2^-2 with the biased exponent 125, so the product is (125 - 127) ln 2, about -1.386.
    EXPECT_NEAR(one(0.25f, run_log), -2.0f * 0.693147182f, 2.4e-7);
    // The smallest normal and twice it: the division keeps these under
    // flush-to-zero.
    EXPECT_NEAR(one(1.17549435e-38f, run_log), std::log(1.17549435e-38), 1e-4);
    // This is 2^-125, whose logarithm is about -86.64, one ln 2 above the floor of the next test.
    EXPECT_NEAR(one(2.3509887e-38f, run_log), std::log(2.3509887e-38), 1e-4);
}

// Zero and negative inputs are raised to the smallest normal 2^-126 first,
// so they give ln 2^-126, about -87.34, and never an infinity or NaN.
TEST_F(SfuOps, LogarithmOfZeroIsLnOfTheSmallestNormal) {
    // The expected value is the same for zero and for -5, which also rules out a logarithm of the
    // magnitude: ln 5 would be 1.61.
    const double floor_ln = std::log(1.17549435e-38);
    EXPECT_NEAR(one(0.0f, run_log), floor_ln, 1e-4);
    EXPECT_NEAR(one(-5.0f, run_log), floor_ln, 1e-4);
}

TEST_F(SfuOps, SquareRootOfZeros) {
    // The sign of zero matters here, and since -0.0f == 0.0f the results are compared as bits. The
    // root is the source times its reciprocal root, so the factor has to be finite for a zero
    // source: 0 times infinity would be NaN.
    const uint32_t pos = fbits(one(0.0f, run_sqrt));
    const uint32_t neg = fbits(one(-0.0f, run_sqrt));
    EXPECT_EQ(pos, 0x00000000u);
    // The last step multiplies by the source: -0.0 gives -0.0.
    EXPECT_EQ(neg, 0x80000000u);
    EXPECT_NEAR(one(4.0f, run_sqrt), 2.0f, 2.4e-7);
}

TEST_F(SfuOps, PowerKeepsItsExponentWhenItSharesABuffer) {
    // src1 may be dst or work0: the logarithm then goes elsewhere.
    const std::vector<float> base = grid(0.5, 4, false), expo = grid(-2, 2, false);
    // The exponent is placed first in the destination, then in the first work buffer. A logarithm
    // written over it before the product is taken would lose the exponent and give a wrong power.
    for (const local_addr_t src1 : {kDst, kWork0}) {
        // Both operands are stored again in each round, because the call overwrites the buffer
        // that held the exponent.
        put(kSrc, base);
        put(src1, expo);
        tpu_bdc_fp32_pow(kDst, kSrc, src1, kWork0, kWork1, kExpCoeff, kLogCoeff, kExpTable,
                         &kShape);
        wait();
        const std::vector<float> got = get(kDst);
        for (int i = 0; i < kCount; i++) {
            const double want = std::pow((double)base[i], (double)expo[i]);
            // The results are positive, from 0.5^-2 = 4 at the first element to 4^2 = 16 at the
            // last, so 8e-6 * want is a valid relative bound.
            EXPECT_NEAR(got[i], want, 8e-6 * want) << "src1 " << std::hex << src1 << " i " << i;
        }
    }
}

// ---- command counts --------------------------------------------------------------------

TEST_F(SfuOps, CommandCounts) {
    // One load serves the whole table, and kSrc1 stays unset for pow: the counts depend on what is
    // issued, not on the values computed.
    put(kSrc, grid(0.5, 2, false));
    struct Case {
        const char *name;
        std::function<void()> op;
        // Tensor-engine commands that one call issues, counted by the change in the command id.
        uint32_t commands;
    } cases[] = {
        {"exp", run_exp, 9},
        {"log", run_log, 10},
        {"sqrt", run_sqrt, 5},
        {"rsqrt", [] { tpu_bdc_fp32_rsqrt(kDst, kSrc, &kShape); }, 2},
        {"compensated reciprocal, 2 rounds",
         [] {
             tpu_bdc_fp32_compensate_reciprocal(kDst, kSrc, kWork0, kWork1, kWork2, &kShape,
                                                nullptr, 2);
         },
         19},
        {"compensated reciprocal, 0 rounds",
         [] {
             // Zero rounds come down to one command, the plain reciprocal, with the work buffers
             // unused.
             tpu_bdc_fp32_compensate_reciprocal(kDst, kSrc, kWork0, kWork1, kWork2, &kShape,
                                                nullptr, 0);
         },
         1},
        {"pow",
         [] {
             // Its 20 commands equal the 10 of the logarithm, the 9 of the exponential and one
             // more.
             tpu_bdc_fp32_pow(kDst, kSrc, kSrc1, kWork0, kWork1, kExpCoeff, kLogCoeff, kExpTable,
                              &kShape);
         },
         20},
    };
    for (const Case &k : cases) {
        // The difference is taken because earlier cases have already advanced the id. It can be
        // read before wait(), since issuing a command is what advances it.
        const uint32_t before = bd_commands();
        k.op();
        EXPECT_EQ(bd_commands() - before, k.commands) << k.name;
        wait();
    }
    // After tpu_initialize the ids start again from zero.
    tpu_initialize();
    run_exp();
    // No difference is needed here: after the reset the id itself equals the nine commands of one
    // exponential.
    EXPECT_EQ(bd_commands(), 9u);
}

// ---- checks -----------------------------------------------------------------------------

TEST_F(SfuOps, SwitchStyleRefusals) {
    // Five addresses form 5 * 4 / 2 = 10 pairs, and all must differ. The text has to match the
    // refusal message character for character, including the order of the pairs.
    const char *ten_way =
        "dst_addr != src_addr && dst_addr != work0_addr && dst_addr != work1_addr && "
        "dst_addr != work2_addr && src_addr != work0_addr && src_addr != work1_addr && "
        "src_addr != work2_addr && work0_addr != work1_addr && work0_addr != work2_addr && "
        "work1_addr != work2_addr";
    // src_addr is absent: this condition covers the destination and the two work buffers alone.
    const char *three_way =
        "dst_addr != work0_addr && dst_addr != work1_addr && work0_addr != work1_addr";
    // Each row pairs a call that breaks one condition with the function and expression its message
    // must name. The last three exponent-part rows show that the source type decides which
    // destination types are allowed: the floating type itself or the integer of the same width.
    struct Gated {
        const char *func, *expr;
        std::function<void()> call;
    } gated[] = {
        {"tpu_bdc_fp32_logx", "x > 0",
         [] { tpu_bdc_fp32_logx(kDst, kSrc, kWork0, kLogCoeff, 0.0f, &kShape); }},
        {"tpu_bdc_fp32_exp", three_way,
         [] { tpu_bdc_fp32_exp(kDst, kSrc, kDst, kWork1, kExpCoeff, kExpTable, &kShape); }},
        {"tpu_bdc_fp32_expm1", three_way,
         [] { tpu_bdc_fp32_expm1(kDst, kSrc, kWork0, kWork0, kExpCoeff, kExpTable, &kShape); }},
        {"tpu_bdc_fp32_log", "dst_addr != work_addr",
         [] { tpu_bdc_fp32_log(kDst, kSrc, kDst, kLogCoeff, &kShape); }},
        {"tpu_bdc_fp32_sqrt", "dst_addr != src_addr",
         [] { tpu_bdc_fp32_sqrt(kSrc, kSrc, &kShape); }},
        {"tpu_bdc_fp32_tunable_sqrt", "dst_addr != src_addr",
         [] { tpu_bdc_fp32_tunable_sqrt(kSrc, kSrc, &kShape, 2); }},
        {"tpu_bdc_fp_rsqrt", "dtype == DT_FP32",
         [] { tpu_bdc_fp_rsqrt(kDst, kSrc, &kShape, DT_FP16); }},
        {"tpu_bdc_fp_div_C", "dtype == DT_FP32",
         [] {
             scalar_t c;
             c.f32 = 2.0f;
             tpu_bdc_fp_div_C(kDst, kSrc, c, &kShape, nullptr, nullptr, DT_BFP16);
         }},
        {"tpu_bdc_fp32_compensate_reciprocal", "num_comp >= 0",
         [] {
             // A negative count is refused, while zero is a valid count, as the command counts
             // show.
             tpu_bdc_fp32_compensate_reciprocal(kDst, kSrc, kWork0, kWork1, kWork2, &kShape,
                                                nullptr, -1);
         }},
        {"tpu_bdc_fp32_tunable_compensate_reciprocal", ten_way,
         [] {
             // Passing kWork0 twice breaks one of the ten pairs. The final argument asks for one
             // round; with zero rounds the pairs aren't checked.
             tpu_bdc_fp32_tunable_compensate_reciprocal(kDst, kSrc, kWork0, kWork0, kWork2,
                                                        &kShape, nullptr, 3, 1);
         }},
        {"tpu_bdc_fp_taylor", "tpu_is_data_type_fp(dtype)",
         [] { tpu_bdc_fp_taylor(kDst, kSrc, kExpCoeff, &kShape, 4, DT_INT32); }},
        {"tpu_bdc_fp_exponent_part", "tpu_is_data_type_fp(src_dtype)",
         [] { tpu_bdc_fp_exponent_part(kDst, kSrc, &kShape, DT_INT32, DT_INT32); }},
        {"tpu_bdc_fp_exponent_part", "dst_dtype == DT_FP32 || dst_dtype == DT_INT32",
         [] { tpu_bdc_fp_exponent_part(kDst, kSrc, &kShape, DT_INT16, DT_FP32); }},
        {"tpu_bdc_fp_exponent_part", "dst_dtype == DT_FP16 || dst_dtype == DT_INT16",
         [] { tpu_bdc_fp_exponent_part(kDst, kSrc, &kShape, DT_BFP16, DT_FP16); }},
        {"tpu_bdc_fp_exponent_part", "dst_dtype == DT_BFP16 || dst_dtype == DT_INT16",
         [] { tpu_bdc_fp_exponent_part(kDst, kSrc, &kShape, DT_FP16, DT_BFP16); }},
    };
    // Exit code 233 and the message together identify a refusal under the switch, and each call
    // dies in its own child process.
    for (const Gated &g : gated)
        EXPECT_EXIT(QK_DEATH(g.call()), testing::ExitedWithCode(233),
                    request_re(g.func, g.expr))
            << g.func << ": " << g.expr;
    // The encoder behind the primitives checks unconditionally.
    EXPECT_EXIT(QK_DEATH(tpu_bdc_fp32_tunable_rsqrt(kDst, kSrc, &kShape, 5)),
                testing::ExitedWithCode(255),
                qk_test::assert_re("qet9k/firmware_base/src/atomic/atomic_special_func_gen_cmd",
                                   "atomic_sfu_gen_cmd", "[0-9]+", "1 <= n && n <= 4", "none."));
}

TEST_F(SfuOps, RoundsOfZeroSkipTheDistinctnessCheck) {
    // num_comp 0 is the plain reciprocal: overlapping work buffers pass.
    put(kSrc, grid(1, 8, false));
    // The destination serves as two of the work buffers and the source as the third, which the
    // ten-way condition would refuse for any nonzero count of rounds.
    tpu_bdc_fp32_tunable_compensate_reciprocal(kDst, kSrc, kDst, kDst, kSrc, &kShape, nullptr, 3,
                                               0);
    wait();
    // The inputs are built again from grid instead of being read from kSrc, which the call also
    // received as a work buffer.
    const std::vector<float> x = grid(1, 8, false), got = get(kDst);
    for (int i = 0; i < kCount; i++) EXPECT_NEAR(got[i], 1.0 / x[i], 2.4e-7 / x[i]) << i;
}

TEST_F(SfuOps, ForwardersComputeAsFp32WithTheSwitchOff) {
    const std::vector<float> x = grid(0.25, 64, true);
    put(kSrc, x);
    // With the switch on this call is refused, because the function requires DT_FP32. With it off
    // the DT_FP16 argument has no effect on the computation, and the data are handled as FP32.
    forbid_atomic_cmodel_assert();
    tpu_bdc_fp_rsqrt(kDst, kSrc, &kShape, DT_FP16);
    // The commands finish before the switch is turned on again, so the whole operation runs under
    // the same setting.
    wait();
    allow_atomic_cmodel_assert();
    const std::vector<float> got = get(kDst);
    for (int i = 0; i < kCount; i++)
        EXPECT_NEAR(got[i], 1.0 / std::sqrt((double)x[i]), 4e-7 / std::sqrt((double)x[i])) << i;
}

}  // namespace

}  // namespace kernel_tpu_bdc_sfu_test
