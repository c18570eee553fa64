// The softmax local kernel on the local-kernel road: softmax and
// log-softmax along w, along h and over both, for FP32 and dequantised INT8
// input, against a double-precision reference; the clamp of the
// exponential's argument, the two-level reduction of long rows, where the
// exponentials of log-softmax go, empty batches and the axis check.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "host/local_layer/local_kernel_road.h"
#include "host/local_layer/reduce_test_util.h"
#include "nodechip_softmax.h"
#include "pool_fields.h"

namespace host_local_layer_softmax_local_test {

namespace {

using namespace qk_local_test;
using qk_reduce_test::expect_near_all;

constexpr local_addr_t kIn = L(0, 0x00000), kOut = L(0, 0x08000), kBuf = L(0, 0x10000);
constexpr uint32_t kBufEnd = 0x20000;
constexpr const char *kPath = "firmware_core/src/local_layer/nodechip_softmax_local";

// Softmax (or log-softmax) of x over the axes: for each n, c the set of
// elements that share the other coordinates.
std::vector<double> reference(const std::vector<double> &x, const dim4 &s, int begin, int end,
                              bool log) {
    std::vector<double> out(x.size());
    auto idx = [&](int n, int c, int h, int w) {
        return (((size_t)n * s.c + c) * s.h + h) * s.w + w;
    };
    for (int n = 0; n < s.n; n++)
        for (int c = 0; c < s.c; c++) {
            // Groups: one per w (softmax along h), per h (along w), or one.
            const int groups = begin == end ? (begin == 2 ? s.w : s.h) : 1;
            for (int g = 0; g < groups; g++) {
                std::vector<size_t> members;
                for (int h = 0; h < s.h; h++)
                    for (int w = 0; w < s.w; w++) {
                        if (begin == end && begin == 2 && w != g) continue;
                        if (begin == end && begin == 3 && h != g) continue;
                        members.push_back(idx(n, c, h, w));
                    }
                double mx = -INFINITY, sum = 0;
                for (size_t i : members) mx = std::max(mx, x[i]);
                for (size_t i : members) sum += std::exp(x[i] - mx);
                for (size_t i : members)
                    out[i] = log ? x[i] - mx - std::log(sum) : std::exp(x[i] - mx) / sum;
            }
        }
    return out;
}

using Softmax = LocalRoad;

TEST_F(Softmax, EveryAxisFp32AndInt8SoftmaxAndLog) {
    const dim4 s = {2, 3, 5, 24};
    const size_t count = 720;
    const float scale = 0.05f;
    std::vector<float> xf(count);
    std::vector<int8_t> xq(count);
    for (size_t i = 0; i < count; i++) {
        xf[i] = (float)((int)((i * 37 + 11) % 23) - 11) * 0.37f;
        xq[i] = (int8_t)((int)((i * 53 + 7) % 201) - 100);
    }
    const int axes[][2] = {{3, 3}, {2, 2}, {2, 3}};
    for (data_type_t dt : {DT_FP32, DT_INT8})
        for (const auto &ax : axes)
            for (int log : {0, 1}) {
                std::vector<double> x(count);
                for (size_t i = 0; i < count; i++)
                    x[i] = dt == DT_FP32 ? (double)xf[i] : (double)((float)xq[i] * scale);
                Case c{{dt == DT_FP32 ? input(kIn, s, dt, xf) : input(kIn, s, dt, xq)},
                       {output(kOut, s, DT_FP32)}};
                c.work = {{0x10000, kBufEnd}};
                c.kernel = [&] {
                    nodechip_softmax_local(kIn, kOut, kBuf, 2, 3, 5, scale, 24,
                                           (unsigned char)log, ax[0], ax[1], dt);
                };
                const std::string what = std::string(dt == DT_FP32 ? "FP32" : "INT8") +
                                         " axes " + std::to_string(ax[0]) +
                                         std::to_string(ax[1]) + (log ? " log" : "");
                ASSERT_TRUE(run(c)) << what;
                EXPECT_EQ(c.changed_outside, 0u) << what << " " << c.first_changed;
                expect_near_all(c.out().as<float>(), reference(x, s, ax[0], ax[1], log), 1e-5,
                                what);
            }
}

TEST_F(Softmax, ArgumentsBelowMinus103AreClamped) {
    const dim4 s = {1, 2, 1, 2};
    const std::vector<float> x = {0, -200, 0, -103};
    Case c{{input(kIn, s, DT_FP32, x)}, {output(kOut, s, DT_FP32)}};
    c.work = {{0x10000, kBufEnd}};
    c.kernel = [&] { nodechip_softmax_local(kIn, kOut, kBuf, 1, 2, 1, 1.0f, 2, 0, 3, 3, DT_FP32); };
    ASSERT_TRUE(run(c));
    const std::vector<uint32_t> y = c.out().as<uint32_t>();
    EXPECT_EQ(y[0], y[2]);
    EXPECT_EQ(y[1], y[3]);
    EXPECT_NEAR(c.out().as<float>()[0], 1.0f, 1e-6);  // e^-103 is below the normal floats
}

// Along w a row of 32 (> 16 + 32 / 16) is first reduced in blocks of 16
// across the vector; a row of 16 is reduced in one window.
TEST_F(Softmax, LongRowsTakeTheTwoLevelReduction) {
    for (int w : {32, 16}) {
        const dim4 s = {1, 2, 3, w};
        std::vector<float> x((size_t)6 * w);
        for (size_t i = 0; i < x.size(); i++) x[i] = (float)((i * 11) % 13) * 0.25f;
        Case c{{input(kIn, s, DT_FP32, x)}, {output(kOut, s, DT_FP32)}};
        c.work = {{0x10000, kBufEnd}};
        c.record = true;
        c.kernel = [&] {
            nodechip_softmax_local(kIn, kOut, kBuf, 1, 2, 3, 1.0f, w, 0, 3, 3, DT_FP32);
        };
        ASSERT_TRUE(run(c)) << w;
        std::vector<double> xd(x.begin(), x.end());
        expect_near_all(c.out().as<float>(), reference(xd, s, 3, 3, false), 1e-5,
                        std::to_string(w));
        const Cmd *first = nullptr;
        int pools = 0;
        for (const Cmd &cmd : c.cmds) {
            if (cmd.f(BD_FUNC_F) != (uint64_t)BD_PD) continue;
            if (!first) first = &cmd;
            pools++;
        }
        ASSERT_NE(first, nullptr);
        if (w == 32) {
            EXPECT_EQ(pools, 4);  // two per reduction
            EXPECT_EQ(first->f(POOL_KH), 2u);
            EXPECT_EQ(first->f(POOL_INPUT_W), 16u);
        } else {
            EXPECT_EQ(pools, 2);
            EXPECT_EQ(first->f(POOL_KW), 16u);
        }
    }
}

// Log-softmax keeps x - max in the output and takes the exponentials into
// work2, after the reduced values, tables, work0 and work1.
TEST_F(Softmax, LogSoftmaxLeavesTheExponentialsInWork2) {
    const dim4 s = {2, 3, 5, 24};
    std::vector<float> x(720);
    for (size_t i = 0; i < x.size(); i++) x[i] = (float)((int)(i % 17) - 8) * 0.5f;
    // R (1, 3, 5, 1): 64 bytes; coefficients 128; table 768; work0, work1
    // 512 each.
    const local_addr_t work2 = kBuf + 64 + 128 + 768 + 2 * 512;
    const dim4 one = {1, 3, 5, 24};
    Case c{{input(kIn, s, DT_FP32, x)}, {output(kOut, s, DT_FP32), output(work2, one, DT_FP32)}};
    c.work = {{0x10000, kBufEnd}};
    c.kernel = [&] {
        nodechip_softmax_local(kIn, kOut, kBuf, 2, 3, 5, 1.0f, 24, 1, 3, 3, DT_FP32);
    };
    ASSERT_TRUE(run(c));
    std::vector<double> xd(x.begin(), x.end());
    expect_near_all(c.out().as<float>(), reference(xd, s, 3, 3, true), 1e-5, "log");
    // Work2 holds the last batch's e^(x - max).
    std::vector<double> want;
    for (int ch = 0; ch < 3; ch++)
        for (int h = 0; h < 5; h++) {
            const size_t row = ((size_t)(3 + ch) * 5 + h) * 24;
            double mx = -INFINITY;
            for (int w = 0; w < 24; w++) mx = std::max(mx, xd[row + w]);
            for (int w = 0; w < 24; w++) want.push_back(std::exp(xd[row + w] - mx));
        }
    expect_near_all(c.out(1).as<float>(), want, 1e-5, "work2");
}

// A softmax along an axis of extent 1 is 1 everywhere, whatever the other
// axis holds (not a softmax over the other axis).
TEST_F(Softmax, AxisOfExtentOne) {
    struct one_case {
        dim4 s;
        int axis;
    };
    const one_case cases[] = {{{2, 3, 4, 1}, 3}, {{2, 3, 1, 5}, 2}};
    for (const one_case &k : cases) {
        std::vector<float> x((size_t)k.s.n * k.s.c * k.s.h * k.s.w);
        for (size_t i = 0; i < x.size(); i++) x[i] = (float)i * 0.5f;
        Case c{{input(kIn, k.s, DT_FP32, x)}, {output(kOut, k.s, DT_FP32)}};
        c.work = {{0x10000, kBufEnd}};
        c.kernel = [&] {
            nodechip_softmax_local(kIn, kOut, kBuf, k.s.n, k.s.c, k.s.h, 1.0f, k.s.w, 0, k.axis,
                                   k.axis, DT_FP32);
        };
        ASSERT_TRUE(run(c)) << k.axis;
        for (float y : c.out().as<float>()) EXPECT_NEAR(y, 1.0f, 1e-6) << k.axis;
    }
}

TEST_F(Softmax, NoBatchesIssueNothing) {
    Case c{{}, {}};
    c.kernel = [&] {
        nodechip_softmax_local(kIn, kOut, kBuf, 0, 3, 5, 1.0f, 24, 0, 3, 3, DT_FP32);
    };
    ASSERT_TRUE(run(c));
    EXPECT_EQ(c.bd_commands, 0u);
}

using SoftmaxDeathTest = LocalRoad;

TEST_F(SoftmaxDeathTest, AxesOtherThanHAndWAreRefused) {
    Case c{{}, {}};
    c.kernel = [&] {
        nodechip_softmax_local(kIn, kOut, kBuf, 1, 3, 5, 1.0f, 24, 0, 1, 3, DT_FP32);
    };
    EXPECT_EXIT(QK_DEATH(run(c)), testing::ExitedWithCode(233),
                qk_test::request_re(kPath, "softmax_local_perbatch", "177",
                                    "begin_axis >= 2 && begin_axis <= end_axis && end_axis <= 3 "
                                    "&& \"local softmax only support h/w dim\"")
                    .substr(1));
}

}  // namespace

}  // namespace host_local_layer_softmax_local_test
