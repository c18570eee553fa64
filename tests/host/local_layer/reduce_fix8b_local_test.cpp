// The integer reduction local kernels on the local-kernel road:
// dequantised sums and means with their scales and divisor, the minimum
// through the plane form for integer and float outputs, the 8-bit maximum
// of wide rows in three poolings, the t9k 32-bit sums, and the refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "host/local_layer/local_kernel_road.h"
#include "nodechip_reduce.h"
#include "pool_fields.h"

namespace host_local_layer_reduce_fix8b_local_test {

namespace {

using namespace qk_local_test;

// Runs the integer reduction kernels on small deterministic tiles and compares what they leave at
// the output address with references computed by plain host loops. Each test fills a Case with its
// input, output and work descriptions, stores the kernel call as a closure and hands it to run;
// output bytes, counters and recorded commands are read only after that. For int8 inputs the
// references come from windows, which lists the reduced elements in the order of the output tile,
// so one index i serves both. The refusal tests instead expect the process to exit with a message
// naming the failed condition.
constexpr local_addr_t kIn = L(0, 0x00000), kOut = L(0, 0x10000);
constexpr local_addr_t kA = L(0, 0x18000), kB = L(0, 0x28000);
// The range spans both work areas: kA runs from 0x18000 up to kB at 0x28000, and kB has the same
// 0x10000 bytes up to 0x38000. Moving either address means moving these bounds too.
constexpr uint32_t kWorkBegin = 0x18000, kWorkEnd = 0x38000;
constexpr const char *kPath = "firmware_core/src/local_layer/nodechip_reduce_fix8b_local";

// Values stay within -100 to 100, since the remainder is 0 to 200; with seed 7 element 0 is 5 -
// 100 = -95 and element 28 wraps to -100. The remainder becomes an int before the subtraction so
// that it goes negative instead of wrapping as a size_t.
std::vector<int8_t> s8(size_t count, int seed) {
    std::vector<int8_t> v(count);
    for (size_t i = 0; i < count; i++) v[i] = (int8_t)((int)((i * seed + 5) % 201) - 100);
    return v;
}

// Per output element, the values of the reduced window (along w or over
// h and w) of an n, c, h, w tile.
std::vector<std::vector<int>> windows(const std::vector<int8_t> &v, const dim4 &s, bool over_hw,
                                      bool along_h = false) {
    std::vector<std::vector<int>> out;
    // v is dense in n, c, h, w order: in a {2, 3, 4, 5} tile the element (1, 2, 3, 4) sits at ((1
    // * 3 + 2) * 4 + 3) * 5 + 4 = 119, the last of 120.
    auto at = [&](int n, int c, int h, int w) {
        return (int)v[(((size_t)n * s.c + c) * s.h + h) * s.w + w];
    };
    for (int n = 0; n < s.n; n++)
        for (int c = 0; c < s.c; c++) {
            if (over_hw) {
                std::vector<int> list;
                for (int h = 0; h < s.h; h++)
                    for (int w = 0; w < s.w; w++) list.push_back(at(n, c, h, w));
                out.push_back(list);
                continue;
            }
            // The kept axis gives the number of lists and the reduced one their length: a {1, 3,
            // 4, 5} tile gives 3 * 4 lists of 5 along w, and 3 * 5 lists of 4 along h.
            const int rows = along_h ? s.w : s.h, len = along_h ? s.h : s.w;
            for (int r = 0; r < rows; r++) {
                std::vector<int> list;
                for (int k = 0; k < len; k++)
                    list.push_back(along_h ? at(n, c, k, r) : at(n, c, r, k));
                out.push_back(list);
            }
        }
    return out;
}

using ReduceFix8b = LocalRoad;

TEST_F(ReduceFix8b, SumWithScalesIntoInt8) {
    const dim4 s = {2, 3, 2, 8};
    const std::vector<int8_t> v = s8(96, 7);
    Case c{{input(kIn, s, DT_INT8, v)}, {output(kOut, {2, 3, 2, 1}, DT_INT8)}};
    c.work = {{kWorkBegin, kWorkEnd}};
    // Mean of x * 0.5 over 8, times 2: exact in FP32, rounded half away.
    c.kernel = [&] {
        nodechip_reduce_fix8b_onedim_local(kIn, kA, kB, kOut, &s, REDUCE_MEAN, 0.5f, 2.0f, 0, 0, 0,
                                           0, RM_HALF_AWAY_FROM_ZERO, DT_INT8, DT_INT8);
    };
    ASSERT_TRUE(run(c));
    EXPECT_EQ(c.changed_outside, 0u) << c.first_changed;
    const auto win = windows(v, s, false);
    const std::vector<int8_t> got = c.out().as<int8_t>();
    ASSERT_EQ(got.size(), win.size());
    for (size_t i = 0; i < win.size(); i++) {
        double sum = 0;
        for (int x : win[i]) sum += x * 0.5;
        // The first window runs from -95 in steps of 7 to -46 and sums to -564, or -282 after the
        // 0.5; divided by 8 and doubled that is -70.5, a true tie. std::round gives -71 like the
        // requested mode, while rounding to even would give -70.
        EXPECT_EQ(got[i], (int8_t)sat((int64_t)std::round(sum / 8 * 2), DT_INT8)) << i;
    }
}

TEST_F(ReduceFix8b, MeanAlongHIntoFloatWithADivisor) {
    const dim4 s = {1, 3, 4, 5};
    const std::vector<int8_t> v = s8(60, 13);
    for (int divisor : {0, 3}) {
        Case c{{input(kIn, s, DT_INT8, v)}, {output(kOut, {1, 3, 1, 5}, DT_FP32)}};
        c.work = {{kWorkBegin, kWorkEnd}};
        c.kernel = [&] {
            nodechip_reduce_fix8b_onedim_local(kIn, kA, kB, kOut, &s, REDUCE_MEAN, 0.25f, 1.0f, 1,
                                               0, 1, divisor, RM_HALF_AWAY_FROM_ZERO, DT_INT8,
                                               DT_FP32);
        };
        ASSERT_TRUE(run(c));
        const auto win = windows(v, s, false, true);
        const std::vector<float> got = c.out().as<float>();
        for (size_t i = 0; i < win.size(); i++) {
            double sum = 0;
            for (int x : win[i]) sum += x * 0.25;
            // Column 0 of channel 0 holds -95, -30, 35 and 100, which sum to 10 and scale to 2.5.
            // A divisor of 0 stands for the window length, so the mean is 2.5 / 4 = 0.625; a
            // divisor of 3 replaces the length and gives 0.8333.
            const double want = sum / (divisor ? divisor : 4);
            EXPECT_NEAR(got[i], want, 1e-6 * std::max(1.0, std::fabs(want))) << divisor << " " << i;
        }
    }
}

TEST_F(ReduceFix8b, MinimumOverThePlaneForIntegerAndFloatOutputs) {
    const dim4 s = {2, 3, 4, 5};  // 20 elements: a partial row of 16
    const std::vector<int8_t> v = s8(120, 31);
    const auto win = windows(v, s, true);
    for (data_type_t out_dt : {DT_INT8, DT_FP32}) {
        Case c{{input(kIn, s, DT_INT8, v)}, {output(kOut, {2, 3, 1, 1}, out_dt)}};
        c.work = {{kWorkBegin, kWorkEnd}};
        c.kernel = [&] {
            nodechip_reduce_fix8b_hw_local(kIn, kA, kB, kOut, &s, REDUCE_MIN, 1.0f, 1.0f,
                                           RM_HALF_AWAY_FROM_ZERO, DT_INT8, out_dt);
        };
        ASSERT_TRUE(run(c)) << out_dt;
        for (size_t i = 0; i < win.size(); i++) {
            // Both scales are 1, so the minimum is one of the input values unchanged, and equality
            // can be exact in the float output as well.
            const int want = *std::min_element(win[i].begin(), win[i].end());
            if (out_dt == DT_INT8)
                EXPECT_EQ(c.out().as<int8_t>()[i], want) << i;
            else
                EXPECT_EQ(c.out().as<float>()[i], (float)want) << i;
        }
    }
}

TEST_F(ReduceFix8b, SumAndMaximumOverThePlane) {
    const dim4 s = {2, 3, 3, 7};
    const std::vector<int8_t> v = s8(126, 17);
    const auto win = windows(v, s, true);
    for (int method : {REDUCE_SUM, REDUCE_MAX}) {
        // The output is 16 bits wide because 21 values of up to 100 in magnitude can sum to 2100,
        // far beyond int8.
        Case c{{input(kIn, s, DT_INT8, v)}, {output(kOut, {2, 3, 1, 1}, DT_INT16)}};
        c.work = {{kWorkBegin, kWorkEnd}};
        c.kernel = [&] {
            nodechip_reduce_fix8b_hw_local(kIn, kA, kB, kOut, &s, method, 1.0f, 1.0f,
                                           RM_HALF_AWAY_FROM_ZERO, DT_INT8, DT_INT16);
        };
        ASSERT_TRUE(run(c)) << method;
        for (size_t i = 0; i < win.size(); i++) {
            int want = method == REDUCE_MAX ? -128 : 0;
            for (int x : win[i]) want = method == REDUCE_MAX ? std::max(want, x) : want + x;
            EXPECT_EQ(c.out().as<int16_t>()[i], want) << method << " " << i;
        }
    }
}

// Along w of width 128 the 8-bit maximum takes three poolings and a copy
// per batch up to 64 channels, one pooling over all batches beyond.
TEST_F(ReduceFix8b, Int8MaximumOfWideRows) {
    for (int ch : {5, 70}) {
        const dim4 s = {2, ch, 2, 128};
        const std::vector<int8_t> v = s8((size_t)2 * ch * 2 * 128, 29);
        Case c{{input(kIn, s, DT_INT8, v)}, {output(kOut, {2, ch, 2, 1}, DT_INT8)}};
        c.work = {{kWorkBegin, kWorkEnd}};
        c.record = true;
        c.kernel = [&] {
            nodechip_reduce_fix8b_onedim_local(kIn, kA, kB, kOut, &s, REDUCE_MAX, 1.0f, 1.0f, 0, 0,
                                               0, 0, RM_HALF_AWAY_FROM_ZERO, DT_INT8, DT_INT8);
        };
        ASSERT_TRUE(run(c)) << ch;
        int pools = 0;
        for (const Cmd &cmd : c.cmds) pools += cmd.f(BD_FUNC_F) == (uint64_t)BD_PD;
        // With two batches, three poolings each make 6, and one copy each brings the commands to
        // 8. Above 64 channels the single pooling is the whole command list, which also shows that
        // no copy follows.
        EXPECT_EQ(pools, ch <= 64 ? 6 : 1) << ch;
        EXPECT_EQ(c.cmds.size(), ch <= 64 ? 8u : 1u) << ch;
        const auto win = windows(v, s, false);
        for (size_t i = 0; i < win.size(); i++)
            ASSERT_EQ(c.out().as<int8_t>()[i], *std::max_element(win[i].begin(), win[i].end()))
                << ch << " " << i;
    }
}

TEST_F(ReduceFix8b, L2ComputesNothing) {
    const dim4 s = {1, 3, 4, 5};
    Case c{{input(kIn, s, DT_INT8, s8(60, 3))}, {}};
    c.kernel = [&] {
        nodechip_reduce_fix8b_onedim_local(kIn, kA, kB, kOut, &s, REDUCE_L2, 1.0f, 1.0f, 0, 0, 0,
                                           0, RM_HALF_AWAY_FROM_ZERO, DT_INT8, DT_INT8);
        nodechip_reduce_fix8b_hw_local(kIn, kA, kB, kOut, &s, REDUCE_L2, 1.0f, 1.0f,
                                       RM_HALF_AWAY_FROM_ZERO, DT_INT8, DT_INT8);
    };
    ASSERT_TRUE(run(c));
    EXPECT_EQ(c.bd_commands, 0u);
    EXPECT_EQ(c.changed_outside, 0u) << c.first_changed;
}

TEST_F(ReduceFix8b, T9kSumsInto32Bits) {
    const dim4 s = {1, 3, 4, 5};
    const std::vector<int8_t> v = s8(60, 41);
    // The one-axis mean (undivided) of DT_INT8 along w as DT_INT32.
    Case c{{input(kIn, s, DT_INT8, v)}, {output(kOut, {1, 3, 4, 1}, DT_INT32)}};
    c.kernel = [&] {
        nodechip_reduce_fix8b_onedim_t9k_local(kIn, kOut, &s, REDUCE_MEAN, 0, 0, 0,
                                               RM_HALF_AWAY_FROM_ZERO, DT_INT8, DT_INT32);
    };
    ASSERT_TRUE(run(c));
    const auto win = windows(v, s, false);
    for (size_t i = 0; i < win.size(); i++) {
        int sum = 0;
        for (int x : win[i]) sum += x;
        // The method passed is the mean, yet the plain sum is expected: the first row is -95, -54,
        // -13, 28, 69, so the result is -65 and not the mean of -13.
        EXPECT_EQ(c.out().as<int32_t>()[i], sum) << i;
    }
    // The plane form: 100 elements, more than the 8-bit EU count, as rows of 64.
    const dim4 p = {1, 3, 10, 10};
    const std::vector<int8_t> pv = s8(300, 43);
    Case d{{input(kIn, p, DT_INT8, pv)}, {output(kOut, {1, 3, 1, 1}, DT_INT32)}};
    d.work = {{kWorkBegin, kWorkEnd}};
    d.kernel = [&] {
        nodechip_reduce_fix8b_hw_t9k_local(kIn, kA, kOut, &p, REDUCE_SUM, RM_HALF_AWAY_FROM_ZERO,
                                           DT_INT8, DT_INT32);
    };
    ASSERT_TRUE(run(d));
    const auto pw = windows(pv, p, true);
    for (size_t i = 0; i < pw.size(); i++) {
        int sum = 0;
        for (int x : pw[i]) sum += x;
        EXPECT_EQ(d.out().as<int32_t>()[i], sum) << i;
    }
}

TEST_F(ReduceFix8b, Int16MaximumAlongH) {
    const dim4 s = {2, 3, 5, 4};
    std::vector<int16_t> v(120);
    // Values rise by 977 per element and wrap once, at i = 62. The columns w = 0 and 1 of batch 1,
    // channel 0 therefore peak in their first row and the other columns in their last, so a kernel
    // that just returned one fixed row would fail.
    for (size_t i = 0; i < v.size(); i++) v[i] = (int16_t)((int)((i * 977 + 31) % 60001) - 30000);
    Case c{{input(kIn, s, DT_INT16, v)}, {output(kOut, {2, 3, 1, 4}, DT_INT16)}};
    c.work = {{kWorkBegin, kWorkEnd}};
    c.kernel = [&] {
        nodechip_reduce_fix8b_onedim_local(kIn, kA, kB, kOut, &s, REDUCE_MAX, 1.0f, 1.0f, 1, 0, 0,
                                           0, RM_HALF_AWAY_FROM_ZERO, DT_INT16, DT_INT16);
    };
    ASSERT_TRUE(run(c));
    EXPECT_EQ(c.changed_outside, 0u) << c.first_changed;
    for (int n = 0; n < 2; n++)
        for (int ch = 0; ch < 3; ch++)
            for (int w = 0; w < 4; w++) {
                // v is indexed with 3 channels, 5 rows and 4 columns; the output index drops the h
                // term because that axis has shrunk to 1.
                int want = INT16_MIN;
                for (int h = 0; h < 5; h++)
                    want = std::max(want, (int)v[((n * 3 + ch) * 5 + h) * 4 + w]);
                EXPECT_EQ(c.out().as<int16_t>()[(n * 3 + ch) * 4 + w], want) << n << ch << w;
            }
}

using ReduceFix8bDeathTest = ReduceFix8b;

TEST_F(ReduceFix8bDeathTest, ProductIsRefusedByEveryIntegerKernel) {
    const dim4 s = {1, 3, 4, 5};
    // The function name goes into the expected message, so each refusal must come from the entry
    // point called and not from another kernel. The closures hold s by reference and are run
    // before it goes out of scope.
    struct refusal {
        const char *func;
        std::function<void()> call;
    };
    const refusal cases[] = {
        {"nodechip_reduce_fix8b_onedim_local",
         [&] {
             nodechip_reduce_fix8b_onedim_local(kIn, kA, kB, kOut, &s, REDUCE_PROD, 1.0f, 1.0f, 0,
                                                0, 0, 0, RM_HALF_AWAY_FROM_ZERO, DT_INT8, DT_INT8);
         }},
        {"nodechip_reduce_fix8b_hw_local",
         [&] {
             nodechip_reduce_fix8b_hw_local(kIn, kA, kB, kOut, &s, REDUCE_PROD, 1.0f, 1.0f,
                                            RM_HALF_AWAY_FROM_ZERO, DT_INT8, DT_INT8);
         }},
        {"nodechip_reduce_fix8b_onedim_t9k_local",
         [&] {
             nodechip_reduce_fix8b_onedim_t9k_local(kIn, kOut, &s, REDUCE_PROD, 0, 0, 0,
                                                    RM_HALF_AWAY_FROM_ZERO, DT_INT8, DT_INT32);
         }},
        {"nodechip_reduce_fix8b_hw_t9k_local",
         [&] {
             nodechip_reduce_fix8b_hw_t9k_local(kIn, kA, kOut, &s, REDUCE_PROD,
                                                RM_HALF_AWAY_FROM_ZERO, DT_INT8, DT_INT32);
         }},
    };
    for (const refusal &r : cases) {
        Case c{{}, {}};
        c.kernel = r.call;
        EXPECT_EXIT(QK_DEATH(run(c)), testing::ExitedWithCode(233),
                    qk_test::request_re(kPath, r.func, "[0-9]+", "method != REDUCE_PROD").substr(1))
            << r.func;
    }
    // The t9k one-axis form supports the mean and the sum only.
    Case c{{}, {}};
    // The maximum gets past the product check and stops at one whose condition is the literal 0,
    // after an error line has been printed; the pattern expects both texts in that order.
    c.kernel = [&] {
        nodechip_reduce_fix8b_onedim_t9k_local(kIn, kOut, &s, REDUCE_MAX, 0, 0, 0,
                                               RM_HALF_AWAY_FROM_ZERO, DT_INT8, DT_INT32);
    };
    EXPECT_EXIT(QK_DEATH(run(c)), testing::ExitedWithCode(233),
                qk_test::re_escape("[ERR] Not support.\n") +
                    qk_test::request_re(kPath, "nodechip_reduce_fix8b_onedim_t9k_local", "[0-9]+",
                                        "0")
                        .substr(1));
}

TEST_F(ReduceFix8b, T9kOtherMethodsComputeNothingWithChecksOff) {
    // This comes before run so that the call which exits in the test above can return instead;
    // what remains to show is that it issues no command.
    forbid_atomic_cmodel_assert();
    const dim4 s = {1, 3, 4, 5};
    Case c{{}, {}};
    c.kernel = [&] {
        nodechip_reduce_fix8b_onedim_t9k_local(kIn, kOut, &s, REDUCE_MAX, 0, 0, 0,
                                               RM_HALF_AWAY_FROM_ZERO, DT_INT8, DT_INT32);
    };
    ASSERT_TRUE(run(c));
    EXPECT_EQ(c.bd_commands, 0u);
}

}  // namespace

}  // namespace host_local_layer_reduce_fix8b_local_test
