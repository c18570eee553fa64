// The float reduction local kernels on the local-kernel road: every method
// along w and along h in FP32 and FP16, the product's halving tree, the
// two-stage form for wide rows and its channel limit, plane and volume
// reductions with their tail fills and work areas.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "host/local_layer/local_kernel_road.h"
#include "host/local_layer/reduce_test_util.h"
#include "nodechip_reduce.h"
#include "pool_fields.h"

namespace host_local_layer_reduce_local_test {

namespace {

using namespace qk_local_test;
using namespace qk_reduce_test;

// Checks the float kernels by value, against reductions done in double on the host, and in several
// tests also by the commands issued. A tile is made by values, packed by encode, reduced by the
// kernel, unpacked by decode and compared with reference by expect_near_all. The bare method
// numbers tie these helpers together: 0 is the mean, 1 the sum, 2 the maximum, 3 the minimum, 4
// the product, 5 the root of the sum of squares and 6 the sum of absolute values. The command
// checks set c.record before run.
constexpr local_addr_t kIn = L(0, 0x00000), kOut = L(0, 0x10000);
// kNeg lies 0x8000 bytes into the space that starts at kW2, so in calls that pass both, the second
// work area has only those 0x8000 bytes before it runs into the negation area. The range below
// covers all three.
constexpr local_addr_t kW1 = L(0, 0x18000), kW2 = L(0, 0x28000), kNeg = L(0, 0x30000);
constexpr uint32_t kWorkBegin = 0x18000, kWorkEnd = 0x38000;

const char *type_name(data_type_t dt) { return dt == DT_FP32 ? "FP32" : "FP16"; }

// The input depends on the method. For the product the magnitudes repeat 1, 1, 2 and each i with i
// % 5 == 1 is negative; the other methods get whole numbers from -11 to 11, starting 0, -9. In
// these small tiles, results that need no division or root are therefore exact even in FP16.
std::vector<float> values(int method, size_t count) {
    std::vector<float> v(count);
    for (size_t i = 0; i < count; i++) v[i] = value_for(method, i);
    return v;
}

// Reference: every output element of the reduced axes (w, h, or both with
// depth folded over batches).
enum Axes { ALONG_W, ALONG_H, OVER_HW };
std::vector<double> reference(const std::vector<float> &v, const dim4 &s, int method, Axes axes,
                              int depth = 1) {
    std::vector<double> out;
    const int n = s.n / depth;
    auto at = [&](int b, int c, int h, int w) {
        return (double)v[(((size_t)b * s.c + c) * s.h + h) * s.w + w];
    };
    for (int b = 0; b < n; b++)
        for (int c = 0; c < s.c; c++) {
            if (axes == OVER_HW) {
                std::vector<double> list;
                // Depth is the outer part of the batch index: with depth 2 and n 2, output batch 1
                // gathers input batches 1 and 3, not 2 and 3.
                for (int d = 0; d < depth; d++)
                    for (int h = 0; h < s.h; h++)
                        for (int w = 0; w < s.w; w++) list.push_back(at(d * n + b, c, h, w));
                out.push_back(reduce_list(list, method));
                continue;
            }
            // The lists follow the kept axis, matching the output tile: for {2, 3, 4, 6} there are
            // 4 lists of 6 per channel along w and 6 lists of 4 along h.
            const int rows = axes == ALONG_W ? s.h : s.w, len = axes == ALONG_W ? s.w : s.h;
            for (int r = 0; r < rows; r++) {
                std::vector<double> list;
                for (int k = 0; k < len; k++)
                    list.push_back(axes == ALONG_W ? at(b, c, r, k) : at(b, c, k, r));
                out.push_back(reduce_list(list, method));
            }
        }
    return out;
}

// The mean divides and method 5 takes a root, so only those two round; the other methods give
// small whole numbers and must match exactly. The value is scaled by max(1, |want|) in
// expect_near_all: an FP16 mean of 10 may be off by 0.04, one of 0.5 by 0.004.
double tolerance(int method, data_type_t dt) {
    if (dt == DT_FP16) return method == 0 || method == 5 ? 4e-3 : 0;
    return method == 0 || method == 5 ? 4e-7 : 0;
}

// Works on the recorded command list. An empty list also counts as 0 poolings, so a test that
// expects 0 has to check separately that commands were recorded.
int count_pools(const Case &c) {
    int k = 0;
    for (const Cmd &cmd : c.cmds) k += cmd.f(BD_FUNC_F) == (uint64_t)BD_PD;
    return k;
}

using ReduceOneDim = LocalRoad;

TEST_F(ReduceOneDim, EveryMethodAlongWAndHInFp32AndFp16) {
    const dim4 s = {2, 3, 4, 6};
    for (data_type_t dt : {DT_FP32, DT_FP16})
        for (int axis : {0, 1})
            for (int method = 0; method <= 6; method++) {
                const std::vector<float> v = values(method, 144);
                const dim4 os = {2, 3, axis == 0 ? 4 : 1, axis == 0 ? 1 : 6};
                Case c{{input(kIn, s, dt, encode(v, dt))}, {output(kOut, os, dt)}};
                c.work = {{kWorkBegin, kWorkEnd}};
                c.kernel = [&] {
                    nodechip_reduce_onedim_local(kIn, kW1, kOut, &s, method, (unsigned char)axis,
                                                 kW2, dt);
                };
                const std::string what = std::string(type_name(dt)) + " axis " +
                                         std::to_string(axis) + " method " +
                                         std::to_string(method);
                ASSERT_TRUE(run(c)) << what;
                EXPECT_EQ(c.changed_outside, 0u) << what << " " << c.first_changed;
                expect_near_all(decode(c.out().bytes, dt),
                                reference(v, s, method, axis == 0 ? ALONG_W : ALONG_H),
                                tolerance(method, dt), what);
            }
}

TEST_F(ReduceOneDim, ProductOfWidthSixFoldsThenHalves) {
    const dim4 s = {1, 2, 3, 6};
    const std::vector<float> v = values(4, 36);
    Case c{{input(kIn, s, DT_FP32, encode(v, DT_FP32))}, {output(kOut, {1, 2, 3, 1}, DT_FP32)}};
    c.work = {{kWorkBegin, kWorkEnd}};
    c.record = true;
    c.kernel = [&] { nodechip_reduce_onedim_local(kIn, kW1, kOut, &s, 4, 0, kW2, DT_FP32); };
    ASSERT_TRUE(run(c));
    expect_near_all(decode(c.out().bytes, DT_FP32), reference(v, s, 4, ALONG_W), 0, "prod");
    // Columns 4, 5 into 0, 1; columns 2, 3 copied; then 4 -> 2 -> 1; the
    // last column copied out.
    struct step {
        int op;
        local_addr_t r, a;
        int w;
    };
    // Addresses count bytes, so FP32 column k is at 4 * k: kIn + 8 is column 2. The first row is
    // 1, -1, 2, 1, 1, 2; folding gives 1, -2 beside the copied 2, 1, the next step 2, -2, and the
    // last -4, the product of all six.
    const step want[] = {{AR_MUL, kW1, kIn, 2},     {AR_COPY, kW1 + 8, kIn + 8, 2},
                         {AR_MUL, kW1, kW1, 2},     {AR_MUL, kW1, kW1, 1},
                         {AR_COPY, kOut, kW1, 1}};
    ASSERT_EQ(c.cmds.size(), 5u);
    for (size_t i = 0; i < 5; i++) {
        EXPECT_EQ(c.cmds[i].f(BD_EU_TYPE), (uint64_t)want[i].op) << i;
        EXPECT_EQ(c.cmds[i].f(AR_R_ADDR), want[i].r) << i;
        EXPECT_EQ(c.cmds[i].f(AR_A_ADDR), want[i].a) << i;
        EXPECT_EQ(c.cmds[i].f(AR_W), (uint64_t)want[i].w) << i;
    }
    // The second operand is checked for the three multiplications only; commands 1 and 4 are
    // copies.
    EXPECT_EQ(c.cmds[0].f(AR_B_ADDR), kIn + 16);  // column 4
    EXPECT_EQ(c.cmds[2].f(AR_B_ADDR), kW1 + 8);   // column 2 of the work area
    EXPECT_EQ(c.cmds[3].f(AR_B_ADDR), kW1 + 4);
}

TEST_F(ReduceOneDim, ProductOfWidth32TakesTheHalvingForm) {
    const dim4 s = {2, 3, 2, 32};
    const std::vector<float> v = values(4, 384);
    Case c{{input(kIn, s, DT_FP32, encode(v, DT_FP32))}, {output(kOut, {2, 3, 2, 1}, DT_FP32)}};
    c.work = {{kWorkBegin, kWorkEnd}};
    c.record = true;
    c.kernel = [&] { nodechip_reduce_onedim_local(kIn, kW1, kOut, &s, 4, 0, kW2, DT_FP32); };
    ASSERT_TRUE(run(c));
    expect_near_all(decode(c.out().bytes, DT_FP32), reference(v, s, 4, ALONG_W), 0, "prod");
    ASSERT_EQ(c.cmds.size(), 6u);  // halves 16, 8, 4, 2, 1 and the copy
    // The size check above guards this one, since an empty list would count 0 poolings too. Width
    // 32 sends the other methods to pooling, but the product multiplies halves instead; as 32 is a
    // power of two it needs no folding step, so the first command is 16 wide.
    EXPECT_EQ(count_pools(c), 0);
    EXPECT_EQ(c.cmds[0].f(AR_W), 16u);
}

// Wide rows (W a multiple of EU, W > EU) take two poolings per batch for
// every method but the product while c <= 64, one pooling in all otherwise.
TEST_F(ReduceOneDim, WideRowsTakeTwoPoolingsPerBatchUpTo64Channels) {
    struct wide_case {
        int c, w, method;
        int pools;
    };
    // Two batches with two poolings each make 4. 64 channels sit right on the limit and still take
    // the two-stage form; 70 and 100 are past it and take one pooling for the whole tile.
    const wide_case cases[] = {
        {64, 64, 2, 4},  {100, 64, 2, 1}, {5, 32, 0, 4},  {5, 32, 1, 4},
        {5, 32, 3, 4},   {5, 32, 5, 4},   {5, 32, 6, 4},  {70, 32, 3, 1},
    };
    for (const wide_case &k : cases) {
        const dim4 s = {2, k.c, 2, k.w};
        const size_t count = (size_t)2 * k.c * 2 * k.w;
        const std::vector<float> v = values(k.method, count);
        Case c{{input(kIn, s, DT_FP32, encode(v, DT_FP32))},
               {output(kOut, {2, k.c, 2, 1}, DT_FP32)}};
        c.work = {{kWorkBegin, kWorkEnd}};
        c.record = true;
        c.kernel = [&] {
            nodechip_reduce_onedim_local(kIn, kW1, kOut, &s, k.method, 0, kW2, DT_FP32);
        };
        const std::string what = "c " + std::to_string(k.c) + " w " + std::to_string(k.w) +
                                 " method " + std::to_string(k.method);
        ASSERT_TRUE(run(c)) << what;
        EXPECT_EQ(count_pools(c), k.pools) << what;
        expect_near_all(decode(c.out().bytes, DT_FP32), reference(v, s, k.method, ALONG_W),
                        tolerance(k.method, DT_FP32), what);
    }
}

// Callers may hand the input as the first work area (the input is scratch):
// every method, in the general and the two-stage form, stays right with
// several batches.
TEST_F(ReduceOneDim, InputAsTheWorkArea) {
    // Width 6 takes the general form and 32 the two-stage one. Three batches matter, since scratch
    // written for one batch could spoil the input of a later one.
    for (int w : {6, 32})
        for (int method = 0; method <= 6; method++) {
            const dim4 s = {3, 5, 2, w};
            const std::vector<float> v = values(method, (size_t)30 * w);
            Case c{{input(kIn, s, DT_FP32, encode(v, DT_FP32))},
                   {output(kOut, {3, 5, 2, 1}, DT_FP32)}};
            c.work = {{kWorkBegin, kWorkEnd}};
            c.kernel = [&] {
                nodechip_reduce_onedim_local(kIn, kIn, kOut, &s, method, 0, kW2, DT_FP32);
            };
            const std::string what = "w " + std::to_string(w) + " method " +
                                     std::to_string(method);
            ASSERT_TRUE(run(c)) << what;
            EXPECT_EQ(c.changed_outside, 0u) << what << " " << c.first_changed;
            expect_near_all(decode(c.out().bytes, DT_FP32), reference(v, s, method, ALONG_W),
                            tolerance(method, DT_FP32), what);
        }
}

using ReducePlane = LocalRoad;

TEST_F(ReducePlane, EveryMethodOverHwInFp32AndFp16) {
    const dim4 s = {2, 3, 4, 5};
    for (data_type_t dt : {DT_FP32, DT_FP16})
        for (bool neg_is_input : {false, true})
            for (int method = 0; method <= 6; method++) {
                const std::vector<float> v = values(method, 120);
                Case c{{input(kIn, s, dt, encode(v, dt))}, {output(kOut, {2, 3, 1, 1}, dt)}};
                c.work = {{kWorkBegin, kWorkEnd}};
                const local_addr_t neg = neg_is_input ? kIn : kNeg;
                c.kernel = [&] {
                    nodechip_reduce_hw_local(kIn, kW1, neg, kOut, &s, method, kW2, dt);
                };
                const std::string what = std::string(type_name(dt)) + " method " +
                                         std::to_string(method) +
                                         (neg_is_input ? " negated in place" : "");
                ASSERT_TRUE(run(c)) << what;
                EXPECT_EQ(c.changed_outside, 0u) << what << " " << c.first_changed;
                expect_near_all(decode(c.out().bytes, dt), reference(v, s, method, OVER_HW),
                                tolerance(method, dt), what);
            }
}

TEST_F(ReducePlane, MaximumOver20ElementsFillsTheTailWithTheLowestFloat) {
    const dim4 s = {1, 3, 4, 5};
    const std::vector<float> v = values(2, 60);
    // The input tile read back with its padding: 32 elements per channel.
    Case c{{input(kIn, s, DT_FP32, encode(v, DT_FP32))},
           {output(kOut, {1, 3, 1, 1}, DT_FP32), output(kIn, {1, 3, 1, 32}, DT_FP32)}};
    c.work = {{kWorkBegin, kWorkEnd}};
    c.kernel = [&] { nodechip_reduce_hw_local(kIn, kW1, kNeg, kOut, &s, 2, kW2, DT_FP32); };
    ASSERT_TRUE(run(c));
    const std::vector<uint32_t> plane = c.out(1).as<uint32_t>();
    // Elements 20 to 31 pad the plane to 32. The fill is checked by its bits because the maximum
    // alone would not show a wrong one: 20 consecutive values are distinct within -11 to 11, so
    // their maximum is at least 8 and a tail of zeros would go unnoticed.
    for (int ch = 0; ch < 3; ch++)
        for (int i = 20; i < 32; i++) EXPECT_EQ(plane[ch * 32 + i], 0xff7fffffu) << ch << " " << i;
    expect_near_all(decode(c.out().bytes, DT_FP32), reference(v, s, 2, OVER_HW), 0, "max");
}

TEST_F(ReducePlane, MinimumOfPositiveValuesWithAPartialRow) {
    const dim4 s = {2, 4, 3, 7};  // 21 elements: a partial second row
    std::vector<float> v(168);
    // Every value is from 5 to 21, so a zero taken in from the unused end of the second row would
    // become the minimum and fail the comparison.
    for (size_t i = 0; i < v.size(); i++) v[i] = (float)(5 + (i * 13) % 17);
    Case c{{input(kIn, s, DT_FP32, encode(v, DT_FP32))}, {output(kOut, {2, 4, 1, 1}, DT_FP32)}};
    c.work = {{kWorkBegin, kWorkEnd}};
    c.kernel = [&] { nodechip_reduce_hw_local(kIn, kW1, kIn, kOut, &s, 3, kW2, DT_FP32); };
    ASSERT_TRUE(run(c));
    expect_near_all(decode(c.out().bytes, DT_FP32), reference(v, s, 3, OVER_HW), 0, "min");
}

TEST_F(ReducePlane, EveryMethodOverDepthHeightAndWidth) {
    // (d, n) = (2, 1) and (2, 2) over a 3 x 4 plane: the mean divides by 24.
    for (int n : {1, 2})
        for (int method = 0; method <= 6; method++) {
            const dim4 s = {2 * n, 3, 3, 4};
            const std::vector<float> v = values(method, (size_t)2 * n * 36);
            Case c{{input(kIn, s, DT_FP32, encode(v, DT_FP32))},
                   {output(kOut, {n, 3, 1, 1}, DT_FP32)}};
            c.work = {{kWorkBegin, kWorkEnd}};
            c.kernel = [&] {
                nodechip_reduce_dhw_local(kIn, kW1, kIn, kOut, &s, 2, method, kW2, DT_FP32);
            };
            const std::string what = "n " + std::to_string(n) + " method " +
                                     std::to_string(method);
            ASSERT_TRUE(run(c)) << what;
            EXPECT_EQ(c.changed_outside, 0u) << what << " " << c.first_changed;
            expect_near_all(decode(c.out().bytes, DT_FP32), reference(v, s, method, OVER_HW, 2),
                            tolerance(method, DT_FP32), what);
        }
}

// Byte ranges [begin, end) of one pooling or arithmetic operand in lane 0.
struct span {
    uint32_t begin, end;
};
// The ends are exclusive, so ranges that only touch do not count: [0, 64) and [64, 128) give
// false.
bool overlap(span a, span b) { return a.begin < b.end && b.begin < a.end; }

// As the global reduce layer calls it (the negation area is the input
// tile), every pooling of L2 and every halving step of the product writes a
// first work area apart from what it reads.
TEST_F(ReducePlane, FirstWorkAreasOverlapNoOperand) {
    const dim4 s = {2, 3, 4, 5};
    const uint32_t in_bytes = 2 * 32 * 4;  // two batches of 32 FP32 elements
    for (int method : {4, 5}) {
        const std::vector<float> v = values(method, 120);
        Case c{{input(kIn, s, DT_FP32, encode(v, DT_FP32))},
               {output(kOut, {2, 3, 1, 1}, DT_FP32)}};
        c.work = {{kWorkBegin, kWorkEnd}};
        c.record = true;
        c.kernel = [&] { nodechip_reduce_hw_local(kIn, kW1, kIn, kOut, &s, method, kW2, DT_FP32); };
        ASSERT_TRUE(run(c));
        expect_near_all(decode(c.out().bytes, DT_FP32), reference(v, s, method, OVER_HW),
                        tolerance(method, DT_FP32), "method " + std::to_string(method));
        int checked = 0;
        for (const Cmd &cmd : c.cmds) {
            const bool pool = cmd.f(BD_FUNC_F) == (uint64_t)BD_PD;
            // Multiplications whose first operand is also their result are skipped, as later
            // halving steps work in place; the check is about steps that take data from one area
            // to another.
            const bool mul = !pool && cmd.f(BD_EU_TYPE) == (uint64_t)AR_MUL &&
                             cmd.f(AR_A_ADDR) != cmd.f(AR_R_ADDR);
            if (!pool && !mul) continue;
            const uint32_t r = (uint32_t)cmd.f(pool ? POOL_OUTPUT_ADDR : AR_R_ADDR);
            const uint32_t a = (uint32_t)cmd.f(pool ? POOL_INPUT_ADDR : AR_A_ADDR);
            // Each step's source and result lie in one of the input, the
            // output, or the stage-one work area; they must be different ones.
            auto area = [&](uint32_t x) -> span {
                // Addresses are sorted into areas through the order kIn < kOut < kW1, and anything
                // from kW1 on counts as the stage-one area. Whole areas are returned, not the
                // bytes of one step, so two operands in the same area overlap even at different
                // offsets. A step from kIn to kW1 compares offsets [0, 0x100) with [0x18000,
                // 0x18040) and passes.
                if (x < kOut) return {kIn, kIn + in_bytes};
                if (x < kW1) return {kOut, kOut + 2 * 64};
                return {kW1, kW1 + 64};
            };
            EXPECT_FALSE(overlap(area(r), area(a))) << "method " << method << " r " << r << " a "
                                                    << a;
            checked++;
        }
        // Without this the test would pass even if the filter above had skipped every command.
        EXPECT_GT(checked, 0);
    }
}

}  // namespace

}  // namespace host_local_layer_reduce_local_test
