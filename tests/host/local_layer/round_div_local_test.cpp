// The float rounding kernel (every rounding code, FP32 and FP16) and the
// quantised-division kernel on the local-kernel road.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "host/local_layer/local_kernel_road.h"
#include "nodechip_quant_div.h"
#include "nodechip_requant.h"
#include "qet9k/cmodel/conv_test_util.h"

namespace host_local_layer_round_div_local_test {

namespace {

using namespace qk_local_test;
using conv_test::f16_of;
using conv_test::f16_to;

// Input, output and work area start 0x4000 bytes apart in lane 0. The largest tensor here has 25
// FP32 values per channel, 100 bytes, so nothing reaches the next range.
constexpr local_addr_t kIn = L(0, 0x0000), kOut = L(0, 0x4000), kWork = L(0, 0x8000);
constexpr int kDistance = 0x1000;  // between the rounding kernel's work areas
// Leaves room for four areas of kDistance bytes, 0x8000 to 0xc000. It follows kDistance, so the
// declared work range grows with the spacing handed to the kernel.
constexpr uint32_t kWorkEnd = 0x8000 + 4 * kDistance;

// The rounding codes, written out: ties decided by the code, all else to
// nearest (codes 6 to 9 are plain directed roundings). add_half is x + 0.5
// (x - 0.5) as the type computes it.
double ref_round(double x, int code, double (*in_type)(double)) {
    // Starting from the floor keeps fr in 0 to below 1 for negative x as well: -2.5 gives fl = -3
    // and fr = 0.5. Halves are exact in binary, so comparing with 0.5 needs no tolerance.
    const double fl = std::floor(x), fr = x - fl;
    const bool tie = fr == 0.5;
    const double nearest = fr < 0.5 ? fl : fl + 1;
    switch (code) {
    // The sum is rounded to the tested type before the floor, because that can change the result.
    // For the FP32 value 0.5 - 2^-25 the sum 1 - 2^-25 rounds to 1, so code 1 gives 1, although
    // the floor of the exact sum is 0.
    case 1: return std::floor(in_type(x + 0.5));
    // Ties go down here and up in code 1: 2.5 gives 2 and -2.5 gives -3, against 3 and -2.
    case 2: return std::ceil(in_type(x - 0.5));
    case 3: return tie ? (std::fmod(fl, 2) == 0 ? fl : fl + 1) : nearest;
    // Ties go to the odd neighbour. std::fmod keeps the sign of fl and returns -1 for -3, so the
    // test compares with 0 and not with 1; -2.5 stays at -3, while 2.5 moves up from 2 to 3.
    case 4: return tie ? (std::fmod(fl, 2) != 0 ? fl : fl + 1) : nearest;
    // Ties go towards zero, so 2.5 gives 2 and -2.5 gives -2. std::round would send them away from
    // zero and is used only where there is no tie.
    case 5: return tie ? std::trunc(x) : std::round(x);
    case 6: return std::trunc(x);
    // Rounds away from zero, so -2.1 gives -3. Zero takes the floor branch and stays 0.
    case 7: return x > 0 ? std::ceil(x) : std::floor(x);
    case 8: return std::ceil(x);
    case 9: return std::floor(x);
    default: return std::round(x);  // half away from zero, codes 0 and other
    }
}
double as_fp32(double v) { return (float)v; }
double as_fp16(double v) { return f16_to(f16_of((float)v)); }

// Values around every half from -6 to 6: the halves themselves and their
// neighbours a quarter and one step of the type away.
std::vector<double> around_halves(double step) {
    std::vector<double> v;
    // 25 halves with five values each make 125 elements. EveryCodeOnFp32AndFp16 spreads them over
    // 5 channels, so the count has to stay a multiple of 5.
    for (int k = -12; k <= 12; k++) {
        const double h = k * 0.5;
        for (double d : {0.0, step, -step, 0.25, -0.25}) v.push_back(h + d);
    }
    return v;
}

using RoundFp = LocalRoad;

TEST_F(RoundFp, NamedCases) {
    struct named {
        int code;
        float x, want;
    };
    // These results are written out as constants and do not pass through ref_round, so codes 4, 5
    // and 7 are pinned even if the reference is changed.
    const named cases[] = {{4, 2.5f, 3.0f},   {4, -2.5f, -3.0f}, {4, 2.4f, 2.0f},
                           {5, 2.5f, 2.0f},   {5, -2.5f, -2.0f}, {7, -2.1f, -3.0f}};
    const dim4 s = {1, 1, 1, 1};
    for (const named &k : cases) {
        Case c{{input(kIn, s, DT_FP32, std::vector<float>{k.x})}, {output(kOut, s, DT_FP32)}};
        c.work = {{0x8000, kWorkEnd}};
        c.kernel = [&] { nodechip_round_fp_local(kIn, kOut, kWork, &s, DT_FP32, k.code, kDistance); };
        ASSERT_TRUE(run(c));
        EXPECT_EQ(c.out().as<float>()[0], k.want) << "code " << k.code << " of " << k.x;
    }
}

TEST_F(RoundFp, EveryCodeOnFp32AndFp16) {
    for (data_type_t dt : {DT_FP32, DT_FP16}) {
        const bool f16 = dt == DT_FP16;
        // The smallest step of the type at magnitude 4 to 8.
        const std::vector<double> x = around_halves(f16 ? 1.0 / 128 : 1.0 / (1 << 21));
        const dim4 s = {1, 5, 1, (int)x.size() / 5};
        ASSERT_EQ(x.size() % 5, 0u);
        // The element vector differs by type, uint16_t bit patterns for FP16 and float for FP32,
        // so each branch fills its own vector in a lambda that is called at once.
        Tensor in = f16 ? [&] {
            std::vector<uint16_t> v;
            for (double d : x) v.push_back(f16_of((float)d));
            return input(kIn, s, DT_FP16, v);
        }()
                        : [&] {
                              std::vector<float> v;
                              for (double d : x) v.push_back((float)d);
                              return input(kIn, s, DT_FP32, v);
                          }();
        // Code 12 has no case in ref_round and takes the default, so the kernel has to round it as
        // it does code 0, half away from zero.
        for (int code : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 12}) {
            Case c{{in}, {output(kOut, s, dt)}};
            c.work = {{0x8000, kWorkEnd}};
            c.kernel = [&] { nodechip_round_fp_local(kIn, kOut, kWork, &s, dt, code, kDistance); };
            ASSERT_TRUE(run(c));
            EXPECT_EQ(c.changed_outside, 0u) << c.first_changed;
            for (size_t i = 0; i < x.size(); i++) {
                const double got = f16 ? f16_to(c.out().as<uint16_t>()[i]) : c.out().as<float>()[i];
                // The reference starts from the value as stored in the tested type, so a
                // conversion error in the input could not be taken for a rounding error.
                const double xi = f16 ? f16_to(f16_of((float)x[i])) : (float)x[i];
                // -0.0 and 0.0 compare equal, so the sign of a zero result is not checked; code 6
                // of -0.25 is -0.0 in the reference.
                ASSERT_EQ(got, ref_round(xi, code, f16 ? as_fp16 : as_fp32))
                    << (f16 ? "FP16" : "FP32") << " code " << code << " of " << xi;
            }
        }
    }
}

using QuantDivLocal = LocalRoad;

TEST_F(QuantDivLocal, SevenAndMinusSevenByTwo) {
    const dim4 s = {1, 1, 1, 2};
    const std::vector<int32_t> x = {7, -7};
    struct div_case {
        int mode;
        data_type_t out;
        float want7, want_minus7;
    };
    // Both quotients are ties, 3.5 and -3.5, and the negative one separates the integer modes:
    // mode 1 rounds half up to -3, mode 2 half away from zero to -4. Mode 0 keeps the fraction and
    // needs the float output.
    const div_case cases[] = {{0, DT_FP32, 3.5f, -3.5f}, {1, DT_INT32, 4, -3}, {2, DT_INT32, 4, -4}};
    for (const div_case &k : cases) {
        Case c{{input(kIn, s, DT_INT32, x)}, {output(kOut, s, k.out)}};
        // Only 0x40 bytes of work are declared for the two 32-bit elements; using more would show
        // up in changed_outside.
        c.work = {{0x8000, 0x8040}};
        c.kernel = [&] { nodechip_quant_div_local(kIn, kOut, kWork, 2, &s, k.mode, DT_INT32, k.out); };
        ASSERT_TRUE(run(c));
        EXPECT_EQ(c.changed_outside, 0u) << c.first_changed;
        if (k.out == DT_FP32) {
            // The engine divides by an iterated reciprocal: within a few
            // units in the last place of the exact quotient.
            const float tol = 3.5f * std::ldexp(1.0f, -21);
            // tol is about 1.7e-6, which is seven steps of FP32 at 3.5.
            EXPECT_NEAR(c.out().as<float>()[0], k.want7, tol);
            EXPECT_NEAR(c.out().as<float>()[1], k.want_minus7, tol);
        } else {
            EXPECT_EQ(c.out().as<int32_t>()[0], (int32_t)k.want7) << "mode " << k.mode;
            EXPECT_EQ(c.out().as<int32_t>()[1], (int32_t)k.want_minus7) << "mode " << k.mode;
        }
    }
}

// The type and mode checks hold whatever the assertion switch says.
TEST_F(QuantDivLocal, RefusesTypesAndModeInBothSwitchStates) {
    struct refusal {
        data_type_t in, out;
        int mode;
        const char *expr;
    };
    // Each row breaks one of the three conditions and meets the other two, so the expected text
    // does not depend on the order in which the kernel tests them.
    const refusal cases[] = {
        {DT_INT8, DT_INT32, 2, "in_dtype == DT_INT32 || in_dtype == DT_UINT32"},
        {DT_INT32, DT_INT16, 2, "out_dtype == DT_INT32 || out_dtype == DT_UINT32 || out_dtype == DT_FP32"},
        {DT_INT32, DT_INT32, 0,
         "(quant_mode == 0 && out_dtype == DT_FP32) || (quant_mode != 0 && out_dtype != DT_FP32)"},
        {DT_INT32, DT_FP32, 1,
         "(quant_mode == 0 && out_dtype == DT_FP32) || (quant_mode != 0 && out_dtype != DT_FP32)"},
    };
    const dim4 s = {1, 1, 1, 4};
    for (bool on : {true, false}) {
        for (const refusal &k : cases) {
            Case c{{input(kIn, s, DT_INT32, std::vector<int32_t>{1, 2, 3, 4})}, {}};
            // The tensor stays DT_INT32 whatever k.in says; only the type named to the kernel
            // changes, since the refusal concerns the arguments.
            c.kernel = [&] { nodechip_quant_div_local(kIn, kOut, kWork, 3, &s, k.mode, k.in, k.out); };
            const std::string re = qk_test::assert_re(
                "firmware_core/src/local_layer/nodechip_quant_div_local", "nodechip_quant_div_local",
                "[0-9]+", k.expr, "none.");
            // The switch is turned off inside the death statement, so the change stays in the
            // child process and does not leak into later rows or tests. The expected status is
            // 255.
            EXPECT_EXIT(QK_DEATH({
                            if (!on) forbid_atomic_cmodel_assert();
                            run(c);
                        }),
                        ::testing::ExitedWithCode(255), re.substr(1))
                << k.expr << " switch " << on;
        }
    }
}

}  // namespace

}  // namespace host_local_layer_round_div_local_test
