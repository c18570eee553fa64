// The small element-wise local kernels on the local-kernel road: table
// lookup (chunks, in place or through the work area, casts), PReLU in float
// and 8 bits, ReLU with a limit, select with tensor and constant branches,
// triangularise, the YOLO region activation, and their refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "host/local_layer/local_float_values.h"
#include "host/local_layer/local_kernel_road.h"
#include "nodechip_elementwise.h"
#include "nodechip_triangularize.h"
#include "qet9k/cmodel/conv_test_util.h"

namespace host_local_layer_elementwise_local_test {

namespace {

using namespace qk_local_test;
using conv_test::f16_of;
using conv_test::f16_to;

// Input, second operand and result are 0x4000 bytes apart in the lane. A test with a larger plane
// or a table chooses its own addresses instead.
constexpr local_addr_t kA = L(0, 0x1000), kB = L(0, 0x5000), kR = L(0, 0x9000);
constexpr local_addr_t kWork = L(0, 0x10000);
constexpr uint32_t kWorkEnd = 0x20000;

// Repeatable integer data: element i is (i x mul + add) % mod + base. With mul 53, add 11, mod 256
// and base -128 the first element is -117. An odd mul with mod 256 runs through all 256 values
// before repeating. mod must not be 0.
template <typename T>
std::vector<T> pattern(size_t count, int mul, int add, int mod, int base) {
    std::vector<T> v(count);
    for (size_t i = 0; i < count; i++) v[i] = (T)((int)((i * mul + add) % mod) + base);
    return v;
}

// Values between base and base + 100 x step in a scattered order. As 101 is prime, the first 101
// elements are all different, which makes a misplaced element visible.
std::vector<float> floats(size_t count, float step, float base) {
    std::vector<float> v(count);
    for (size_t i = 0; i < count; i++) v[i] = base + step * (float)((i * 37) % 101);
    return v;
}

// The road with the kernels' request-style refusal (exit 233) at path:line
// in func.
class RefusalRoad : public LocalRoad {
protected:
    // path is relative to the local_layer source directory, and line may be a pattern such as
    // "[0-9]+" where the position of the check is not to be pinned.
    static void expect_refusal(Case &c, const std::string &path, const std::string &func,
                               const std::string &line, const std::string &expr) {
        EXPECT_EXIT(QK_DEATH(run(c)), testing::ExitedWithCode(233),
                    qk_test::request_re("firmware_core/src/local_layer/" + path, func, line, expr)
                        .substr(1))
            << expr;
    }
};

// ---- lookup -----------------------------------------------------------------------------

using Lookup = LocalRoad;

TEST_F(Lookup, LargePlaneRunsInChunksOfLanesAndRuns) {
    // h x w = 70000 over 100 channels: two lane groups (64, 36) and two runs
    // (65472, 4528) each; the index is looked up in place.
    const dim4 s = {1, 100, 2, 35000};
    const size_t count = 100 * 70000;
    // The index occupies 2 x 70016 = 140032 bytes per lane, so the table is placed far above at
    // 0x3f000. kWork at 65536 falls inside the index plane, so any use of the work area here would
    // damage the data being checked.
    const local_addr_t index = L(0, 0), table = L(0, 0x3f000);
    const std::vector<uint8_t> idx = pattern<uint8_t>(count, 7, 3, 256, 0);
    std::vector<uint8_t> tab(256);
    // The factor 3 is odd, so the 256 entries are all different and a lookup with a wrong index
    // cannot give the right value by chance. Entry 100 is 255 - 300 = -45, stored as 211.
    for (int k = 0; k < 256; k++) tab[k] = (uint8_t)(255 - k * 3);
    Case c{{input(index, s, DT_UINT8, idx), input(table, {1, 1, 1, 256}, DT_UINT8, tab)},
           {output(index, s, DT_UINT8)}};
    // The 256 bytes of the table count as a work range because the kernel copies the table to the
    // same offset in the other lanes.
    c.work = {{0x3f000, 0x3f100}};
    c.record = true;
    c.kernel = [&] {
        nodechip_lut_local(index, table, index, kWork, &s, 256, DT_UINT8, DT_UINT8, DT_UINT8,
                           false);
    };
    ASSERT_TRUE(run(c));
    EXPECT_EQ(c.changed_outside, 0u) << c.first_changed;
    // The table copied to the 64 lanes, then four lookups at the chunks'
    // aligned positions: channel row stride 70016 (70000 rounded up to 64).
    ASSERT_EQ(c.cmds.size(), 5u);
    EXPECT_EQ(c.cmds[0].f(AR_R_ADDR), table);
    // 65472 is 1023 x 64, so the second run begins on a 64-byte boundary. The order also fixes the
    // loop nesting: both runs of the first lane group come before the second group starts.
    const uint64_t at[4] = {0, 65472, 70016, 70016 + 65472};
    for (int k = 0; k < 4; k++) EXPECT_EQ(c.cmds[1 + k].f(AR_R_ADDR), at[k]) << k;
    const std::vector<uint8_t> got = c.out().as<uint8_t>();
    for (size_t i = 0; i < count; i++) ASSERT_EQ(got[i], tab[idx[i]]) << i;
}

TEST_F(Lookup, Int8TableIntoUint8LooksUpInPlaceAndCasts) {
    const dim4 s = {2, 3, 4, 5};
    // The first index is -117, which is read as 139.
    const std::vector<int8_t> idx = pattern<int8_t>(120, 53, 11, 256, -128);  // read unsigned
    std::vector<int8_t> tab(256);
    for (int k = 0; k < 256; k++) tab[k] = (int8_t)((k * 37) % 256 - 128);
    const local_addr_t table = L(0, 0x3f000);
    Case c{{input(kA, s, DT_INT8, idx), input(table, {1, 1, 1, 256}, DT_INT8, tab)},
           {output(kR, s, DT_UINT8)}};
    // kWork is not declared, so a write there would count as a change outside the allowed ranges.
    // Table and output elements are both one byte, which lets the lookup write straight to kR and
    // the cast run in place.
    c.work = {{0x3f000, 0x3f100}};
    c.record = true;
    c.kernel = [&] {
        nodechip_lut_local(kA, table, kR, kWork, &s, 256, DT_INT8, DT_INT8, DT_UINT8, false);
    };
    ASSERT_TRUE(run(c));
    EXPECT_EQ(c.changed_outside, 0u) << c.first_changed;
    ASSERT_EQ(c.cmds.size(), 3u);  // table copy, lookup, cast
    EXPECT_EQ(c.cmds[1].f(AR_R_ADDR), kR);
    EXPECT_EQ(c.cmds[2].f(AR_R_ADDR), kR);
    EXPECT_EQ(c.cmds[2].f(AR_A_ADDR), kR);
    const std::vector<uint8_t> got = c.out().as<uint8_t>();
    int clipped = 0;
    for (size_t i = 0; i < idx.size(); i++) {
        // The cast to uint8_t reproduces the unsigned reading of the index. For index -117 the
        // entry is tab[139] = 5143 % 256 - 128 = -105, which the cast to DT_UINT8 clips to 0.
        const int v = tab[(uint8_t)idx[i]];
        ASSERT_EQ(got[i], sat(v, 0, 255)) << i;
        clipped += v < 0;
    }
    // Guards the test data: without negative entries the saturation of the final cast would go
    // unchecked.
    EXPECT_GT(clipped, 0);
}

TEST_F(Lookup, Fp32TableIntoFp16GoesThroughTheWorkArea) {
    // The table already in every lane (no copy); 16-bit indices read unsigned.
    const dim4 s = {1, 70, 3, 4};
    // More than 256 entries, so an index cut to 8 bits would read the wrong entry.
    const int len = 300;
    std::vector<float> row(len), tab;
    for (int k = 0; k < len; k++) row[k] = -30.0f + 0.25f * (float)k;  // exact in FP16
    // One copy of the row per lane, matching the {1, 64, 1, len} shape and the true flag in the
    // call. This is why the expected commands contain no table copy.
    for (int ch = 0; ch < 64; ch++) tab.insert(tab.end(), row.begin(), row.end());
    const std::vector<int16_t> idx = pattern<int16_t>(70 * 12, 97, 5, len, 0);
    const local_addr_t table = L(0, 0x3e000);
    Case c{{input(kA, s, DT_INT16, idx), input(table, {1, 64, 1, len}, DT_FP32, tab)},
           {output(kR, s, DT_FP16)}};
    // The mask keeps the offset within the lane, the form in which work ranges are given. FP32
    // results take twice the space of the FP16 output, so they cannot be looked up straight into
    // kR.
    c.work = {{kWork & 0x3ffff, kWorkEnd}};
    c.record = true;
    c.kernel = [&] {
        nodechip_lut_local(kA, table, kR, kWork, &s, len, DT_INT16, DT_FP32, DT_FP16, true);
    };
    ASSERT_TRUE(run(c));
    EXPECT_EQ(c.changed_outside, 0u) << c.first_changed;
    ASSERT_EQ(c.cmds.size(), 2u);  // lookup into the work area, cast into the output
    EXPECT_EQ(c.cmds[0].f(AR_R_ADDR), kWork);
    EXPECT_EQ(c.cmds[1].f(AR_R_ADDR), kR);
    EXPECT_EQ(c.cmds[1].f(AR_A_ADDR), kWork);
    const std::vector<uint16_t> got = c.out().as<uint16_t>();
    for (size_t i = 0; i < idx.size(); i++) ASSERT_EQ(got[i], f16_of(row[idx[i]])) << i;
}

using LookupDeathTest = RefusalRoad;

TEST_F(LookupDeathTest, Int32IndexIsRefused) {
    // Shape and addresses are valid, so the DT_INT32 index is the only thing to refuse.
    const dim4 s = {1, 1, 2, 2};
    Case c{{}, {}};
    c.kernel = [&] {
        nodechip_lut_local(kA, kB, kR, kWork, &s, 16, DT_INT32, DT_FP32, DT_FP32, true);
    };
    expect_refusal(c, "nodechip_lut_local", "nodechip_lut_local", "106",
                   "0 && \"not supported data type for lut\"");
}

// ---- PReLU and ReLU ---------------------------------------------------------------------

using Prelu = LocalRoad;

TEST_F(Prelu, SharedSlopeZeroEqualsRelu) {
    const dim4 s = {2, 5, 3, 4};
    // Runs from -18 to +19, so the data has values below 0, between 0 and the limit 6, and above
    // it.
    const std::vector<float> x = floats(120, 0.37f, -18.0f);
    for (float limit : {0.0f, 6.0f}) {
        Case p{{input(kA, s, DT_FP32, x)}, {output(kR, s, DT_FP32)}};
        // The width 4 follows the slope and the limit here, whereas nodechip_relu_local takes it
        // next to the height.
        p.kernel = [&] { nodechip_prelu_local(kA, kR, kB, 2, 5, 3, 0.0f, limit, 4, 1, DT_FP32); };
        Case r{{input(kA, s, DT_FP32, x)}, {output(kR, s, DT_FP32)}};
        r.kernel = [&] { nodechip_relu_local(kA, kR, 2, 5, 3, 4, limit, DT_FP32); };
        ASSERT_TRUE(run(p));
        ASSERT_TRUE(run(r));
        // Comparing bytes is stricter than comparing floats: a negative input times slope 0 may
        // give -0.0, which equals 0.0 as a float but has other bits than the result of relu.
        EXPECT_EQ(p.out().bytes, r.out().bytes) << limit;
        const std::vector<float> got = p.out().as<float>();
        for (size_t i = 0; i < x.size(); i++) {
            const float want = limit > 0 ? std::min(std::max(x[i], 0.0f), limit)
                                         : std::max(x[i], 0.0f);
            ASSERT_EQ(got[i], want) << i;
        }
    }
}

TEST_F(Prelu, FloatSlopesSharedAndPerChannel) {
    const dim4 s = {2, 70, 2, 3};  // two channel rows per lane
    const std::vector<float> x = floats(2 * 70 * 6, 0.5f, -25.0f);
    std::vector<float> slope(70);
    // The slopes run from -0.25 to 0.75 in steps of 0.125 and include 0. Inputs are multiples of
    // 0.5, so each product is exact in FP32 and can be compared without tolerance.
    for (int k = 0; k < 70; k++) slope[k] = 0.125f * (float)(k % 9) - 0.25f;
    const dim4 ss = {1, 70, 1, 1};
    for (int shared : {1, 0}) {
        Case c{{input(kA, s, DT_FP32, x), input(kB, ss, DT_FP32, slope, true)},
               {output(kR, s, DT_FP32)}};
        c.kernel = [&] {
            nodechip_prelu_local(kA, kR, kB, 2, 70, 2, 0.375f, 10.0f, 3, shared, DT_FP32);
        };
        ASSERT_TRUE(run(c));
        EXPECT_EQ(c.changed_outside, 0u) << c.first_changed;
        const std::vector<float> got = c.out().as<float>();
        for (size_t i = 0; i < x.size(); i++) {
            // A plane has 2 x 3 = 6 elements. Element 425 gives 425 / 6 = 70 and 70 % 70 = 0,
            // channel 0 of the second batch, which shares its slope with the first.
            const int ch = (int)(i / 6) % 70;
            const float a = shared ? 0.375f : slope[ch];
            // The limit is applied after the choice between x and x times slope, so it bounds both
            // branches.
            const float want = std::min(x[i] > 0 ? x[i] : x[i] * a, 10.0f);
            ASSERT_EQ(got[i], want) << "shared " << shared << " at " << i;
        }
    }
}

TEST_F(Prelu, Int8SlopesShiftAndRound) {
    const dim4 s = {1, 6, 3, 5};
    const std::vector<int8_t> x = pattern<int8_t>(90, 29, 7, 256, -128);
    const std::vector<int8_t> slope = {3, -7, 77, 127, -128, 50};
    const dim4 ss = {1, 6, 1, 1};
    // A shared slope of 0 in the last two cases is a filler, because those read the slope tensor.
    // A shift of 0 leaves the product unscaled, which drives many values into saturation.
    const struct {
        int shared;
        int shared_slope, rshift;
        round_mode_t rm;
    } cases[] = {{1, 77, 5, RM_HALF_UP}, {1, -45, 3, RM_HALF_AWAY_FROM_ZERO}, {0, 0, 4, RM_HALF_UP},
                 {0, 0, 0, RM_HALF_UP}};
    for (const auto &k : cases) {
        Case c{{input(kA, s, DT_INT8, x), input(kB, ss, DT_INT8, slope, true)},
               {output(kR, s, DT_INT8)}};
        c.kernel = [&] {
            nodechip_prelu_fix8b_local(kA, kR, kB, 1, 6, 3, 5, k.shared, k.shared_slope, k.rshift,
                                       0, k.rm, DT_INT8);
        };
        ASSERT_TRUE(run(c));
        EXPECT_EQ(c.changed_outside, 0u) << c.first_changed;
        const std::vector<int8_t> got = c.out().as<int8_t>();
        for (size_t i = 0; i < x.size(); i++) {
            // 15 is the size of the 3 x 5 plane, so i / 15 is the channel.
            const int a = k.shared ? k.shared_slope : slope[i / 15];
            const int64_t prod = (int64_t)x[i] * a;
            const int64_t r =
                k.rm == RM_HALF_UP ? half_up(prod, k.rshift) : half_away(prod, k.rshift);
            // Positive inputs pass unscaled, and only the others take slope, shift and saturation.
            // With slope 77 and shift 5, x = -48 gives -3696 / 32 = -115.5, which half-up rounds
            // to -115. With slope -128 and shift 0, each negative x gives at least 128 and is
            // clipped to 127.
            const int64_t want = x[i] > 0 ? x[i] : sat(r, DT_INT8);
            ASSERT_EQ(got[i], want) << "slope " << a << " shift " << k.rshift << " x " << (int)x[i];
        }
    }
}

TEST_F(Prelu, Uint8CopiesAndTheLimitRangeDependsOnTheType) {
    const dim4 s = {1, 4, 2, 8};
    const std::vector<uint8_t> ux = pattern<uint8_t>(64, 41, 3, 256, 0);
    const std::vector<int8_t> sx = pattern<int8_t>(64, 41, 3, 256, -128);
    for (int limit : {0, 200}) {
        Case u{{input(kA, s, DT_UINT8, ux)}, {output(kR, s, DT_UINT8)}};
        u.kernel = [&] {
            // Slope 5 and shift 2 are given on purpose although unsigned data has no negative
            // values to scale. The expected result is a copy, clipped at 200 when the limit is
            // set.
            nodechip_prelu_fix8b_local(kA, kR, kB, 1, 4, 2, 8, 1, 5, 2, limit, RM_HALF_UP,
                                       DT_UINT8);
        };
        ASSERT_TRUE(run(u));
        const std::vector<uint8_t> got = u.out().as<uint8_t>();
        for (size_t i = 0; i < ux.size(); i++)
            ASSERT_EQ(got[i], limit ? std::min<int>(ux[i], limit) : ux[i]) << i;
    }
    // On DT_INT8 a limit of 200 lies outside (0, 127]: no clipping.
    Case a{{input(kA, s, DT_INT8, sx)}, {output(kR, s, DT_INT8)}};
    a.kernel = [&] {
        nodechip_prelu_fix8b_local(kA, kR, kB, 1, 4, 2, 8, 1, 0, 0, 200, RM_HALF_UP, DT_INT8);
    };
    // Copied before either case has run, so both start from the same inputs and differ only in the
    // limit given to the kernel.
    Case b = a;
    b.kernel = [&] {
        nodechip_prelu_fix8b_local(kA, kR, kB, 1, 4, 2, 8, 1, 0, 0, 0, RM_HALF_UP, DT_INT8);
    };
    ASSERT_TRUE(run(a));
    ASSERT_TRUE(run(b));
    EXPECT_EQ(a.out().bytes, b.out().bytes);
    const std::vector<int8_t> got = a.out().as<int8_t>();
    // With slope 0 the negative values become 0, so the unclipped result equals a plain relu.
    for (size_t i = 0; i < sx.size(); i++) ASSERT_EQ(got[i], std::max<int>(sx[i], 0)) << i;
}

using PreluDeathTest = RefusalRoad;

TEST_F(PreluDeathTest, SixteenBitDataIsRefused) {
    Case c{{}, {}};
    c.kernel = [&] {
        // DT_INT16 is the one argument out of range, and the empty case suffices because the type
        // is checked before any data is needed.
        nodechip_prelu_fix8b_local(kA, kR, kB, 1, 1, 2, 2, 1, 3, 0, 0, RM_HALF_UP, DT_INT16);
    };
    expect_refusal(c, "nodechip_prelu_fix8b_local", "nodechip_prelu_fix8b_local", "19",
                   "dtype == DT_INT8 || dtype == DT_UINT8");
}

using Relu = LocalRoad;

TEST_F(Relu, LimitZeroClampsOnlyBelow) {
    const dim4 s = {1, 3, 4, 4};
    // Multiples of 1.5 between -60 and 90 at most, all exact in FP16 too.
    const std::vector<float> x = floats(48, 1.5f, -60.0f);
    for (data_type_t dt : {DT_FP32, DT_FP16}) {
        for (float limit : {0.0f, 20.0f}) {
            Case c{{fp_input(kA, s, dt, x)}, {output(kR, s, dt)}};
            c.kernel = [&] { nodechip_relu_local(kA, kR, 1, 3, 4, 4, limit, dt); };
            ASSERT_TRUE(run(c));
            int above = 0;
            for (size_t i = 0; i < x.size(); i++) {
                const float xi = round_to(x[i], dt);
                float want = std::max(xi, 0.0f);
                // A limit of 0 means no upper bound: an input of 30 stays 30 with limit 0 and
                // becomes 20 with limit 20.
                if (limit > 0) want = std::min(want, limit);
                above += xi > 20.0f;
                ASSERT_EQ(fp_at(c.out(), i), want) << i;
            }
            // Makes sure some inputs exceed 20. Otherwise the runs with and without a limit could
            // not be told apart.
            EXPECT_GT(above, 0);
        }
    }
}

// ---- select -----------------------------------------------------------------------------

using Select = LocalRoad;

TEST_F(Select, EveryMixOfTensorAndConstantBranches) {
    const dim4 s = {2, 3, 2, 5};
    std::vector<int8_t> cond(60);
    // Cycles through 0, -5 and 9, so that a negative condition is shown to select the first branch
    // just like a positive one. Only 0 selects the second.
    for (int i = 0; i < 60; i++) cond[i] = (int8_t)(i % 3 == 0 ? 0 : i % 3 == 1 ? -5 : 9);
    const std::vector<float> a = floats(60, 0.5f, -10.0f), b = floats(60, -0.75f, 30.0f);
    const local_addr_t cond_addr = L(0, 0xd000);
    for (int first_const : {0, 1})
        for (int second_const : {0, 1}) {
            Case c{{input(cond_addr, s, DT_INT8, cond), input(kA, s, DT_FP32, a),
                    input(kB, s, DT_FP32, b)},
                   {output(kR, s, DT_FP32)}};
            c.kernel = [&] {
                // The constants 2.5 and -7.25 and both tensors are supplied for each mix, so a
                // wrong reading of a flag picks a value from the wrong source and fails the
                // comparison.
                nodechip_select_local_fp(cond_addr, kR, kA, first_const, kB, second_const, 2.5f,
                                         -7.25f, &s, DT_INT8, DT_FP32);
            };
            ASSERT_TRUE(run(c));
            // A constant branch is expected to cost nothing extra, not even a fill of a temporary
            // tensor.
            EXPECT_EQ(c.bd_commands, 1u);
            const std::vector<float> got = c.out().as<float>();
            for (int i = 0; i < 60; i++) {
                const float first = first_const ? 2.5f : a[i];
                const float second = second_const ? -7.25f : b[i];
                ASSERT_EQ(got[i], cond[i] != 0 ? first : second)
                    << first_const << second_const << " at " << i;
            }
        }
}

// ---- triangularise ----------------------------------------------------------------------

using Triangularize = LocalRoad;

struct tri_case {
    // The offsets give the position of this tile in the larger matrix, so the diagonal is measured
    // in the coordinates of the whole.
    int upper, diagonal, row_offset, col_offset;
};

// Input element (k, i, j) is nonzero; the reference keeps it when
// (j + col_offset) - (i + row_offset) >= diagonal (upper) or <= diagonal.
TEST_F(Triangularize, KeepsTheTriangleForEachTypeAndOffset) {
    // The third case, {1, 0, 2, 1}, keeps (j + 1) - (i + 2) >= 0, that is j >= i + 1: element (3,
    // 4) stays and element (3, 3) becomes 0.
    const tri_case cases[] = {{1, 1, 0, 0}, {0, 0, 0, 0}, {1, 0, 2, 1}, {0, 0, 2, 1},
                              {1, -2, 0, 3}, {0, 3, 1, 0}};
    const int N = 2, H = 70, W = 9;  // more rows than lanes
    // The kernel receives the logical shape, N matrices of H x W, while the tensors are laid out
    // with the rows on the channel axis and the columns on the width axis. With H = 70 the rows
    // wrap past the 64 lanes.
    const dim4 shape = {N, H, W, 1}, tile = {N, H, 1, W};
    const size_t count = (size_t)N * H * W;
    for (data_type_t dt : {DT_FP32, DT_FP16, DT_INT8}) {
        std::vector<int> val(count);
        std::vector<float> fval(count);
        std::vector<uint8_t> in(count);
        for (size_t e = 0; e < count; e++) {
            // Values run from 1 to 97. They are never 0, so a kept element cannot be mistaken for
            // a cleared one, and they fit into DT_INT8.
            val[e] = (int)(e % 97) + 1;
            fval[e] = (float)val[e];
            in[e] = (uint8_t)val[e];
        }
        // For DT_INT8 the raw bytes filled above are used directly. The floating types replace
        // them with their encoded form.
        if (dt != DT_INT8) in = fp_bytes(fval, dt);
        for (const tri_case &k : cases) {
            Case c{{input(kA, tile, dt, in)}, {output(kR, tile, dt)}};
            c.work = {{kWork & 0x3ffff, kWorkEnd}};
            c.kernel = [&] {
                nodechip_triangularize_local(kA, kR, kWork, &shape, k.upper, k.diagonal,
                                             k.row_offset, k.col_offset, dt);
            };
            ASSERT_TRUE(run(c));
            EXPECT_EQ(c.changed_outside, 0u) << c.first_changed;
            int kept = 0, zeroed = 0;
            for (size_t e = 0; e < count; e++) {
                const int i = (int)(e / W) % H, j = (int)(e % W);
                const int d = (j + k.col_offset) - (i + k.row_offset);
                const bool keep = k.upper ? d >= k.diagonal : d <= k.diagonal;
                const int got = dt == DT_INT8 ? (int8_t)c.out().bytes[e] : (int)fp_at(c.out(), e);
                ASSERT_EQ(got, keep ? val[e] : 0)
                    << "type " << dt << " upper " << k.upper << " diagonal " << k.diagonal
                    << " offsets " << k.row_offset << "," << k.col_offset << " at " << i << ","
                    << j;
                kept += keep, zeroed += !keep;
            }
            // Both counts must be positive, or a case would pass with a kernel that merely copies
            // or merely clears.
            EXPECT_GT(kept, 0);
            EXPECT_GT(zeroed, 0);
        }
    }
}

using TriangularizeDeathTest = RefusalRoad;

TEST_F(TriangularizeDeathTest, ExtentsAbove65535AreRefused) {
    // Each shape pushes one extent just past the bound, 65536 against 65535, and keeps the other
    // two small. No tensor of that size is ever created.
    const struct {
        dim4 shape;
        const char *expr;
    } cases[] = {{{65536, 2, 2, 1}, "N <= (65535)"},
                 {{1, 65536, 2, 1}, "H <= (65535)"},
                 {{1, 2, 65536, 1}, "W <= (65535)"}};
    for (const auto &k : cases) {
        Case c{{}, {}};
        c.kernel = [&] {
            nodechip_triangularize_local(kA, kR, kWork, &k.shape, 1, 0, 0, 0, DT_FP32);
        };
        expect_refusal(c, "nodechip_triangularize_local", "nodechip_triangularize_local", "[0-9]+",
                       k.expr);
    }
}

// ---- YOLO -------------------------------------------------------------------------------

using Yolo = LocalRoad;

struct yolo_geometry {
    int n, c, h, w, num, classes, coords, background;
};

// Channels whose raw value the kernel keeps: 2 .. coords + background - 1 of
// each anchor group, and those past the groups.
bool raw_channel(const yolo_geometry &g, int ch) {
    const int feat = g.classes + g.coords + 1;
    if (ch >= g.num * feat) return true;
    const int k = ch % feat;
    return k >= 2 && k < g.coords + g.background;
}

TEST_F(Yolo, SigmoidExceptTheRawCoordinateChannels) {
    // The first geometry fills its channels exactly, 3 x 85 = 255. The second has 7 channels to
    // spare and a background of 1, which widens the raw range to k = 2 .. 4.
    const yolo_geometry cases[] = {{1, 255, 2, 3, 3, 80, 4, 0}, {2, 21, 3, 3, 2, 2, 4, 1}};
    for (const yolo_geometry &g : cases) {
        // The h x w plane is flattened into one column, so the tensor shape differs from the
        // separate h and w passed to the kernel.
        const dim4 s = {g.n, g.c, g.h * g.w, 1};
        const size_t count = (size_t)g.n * g.c * g.h * g.w;
        std::vector<float> x(count);
        for (size_t e = 0; e < count; e++) x[e] = -6.0f + 0.125f * (float)((e * 13) % 97);
        Case c{{input(kA, s, DT_FP32, x)}, {output(kR, s, DT_FP32)}};
        c.work = {{kWork & 0x3ffff, kWorkEnd}};
        c.kernel = [&] {
            nodechip_yolo_local(kA, kR, kWork, g.n, g.c, g.h, g.w, g.num, g.classes, g.coords,
                                g.background, 0, DT_FP32);
        };
        ASSERT_TRUE(run(c));
        EXPECT_EQ(c.changed_outside, 0u) << c.first_changed;
        const std::vector<float> got = c.out().as<float>();
        int raw = 0;
        for (size_t e = 0; e < count; e++) {
            const int ch = (int)(e / (size_t)(g.h * g.w)) % g.c;
            if (raw_channel(g, ch)) {
                // Raw channels must match exactly, since they are copies of the input. The sigmoid
                // channels are allowed 1e-6 for the approximation of the exponential.
                ASSERT_EQ(got[e], x[e]) << "channel " << ch;
                raw++;
            } else {
                ASSERT_NEAR(got[e], 1.0 / (1.0 + std::exp(-(double)x[e])), 1e-6)
                    << "channel " << ch;
            }
        }
        EXPECT_GT(raw, 0);
    }
}

TEST_F(Yolo, NoCopyBackWhenTheCountIsNotPositive) {
    // The group size is 3 and two anchors use all 6 channels, so there are none past the groups
    // either. Each channel is therefore expected to hold the sigmoid.
    const yolo_geometry g = {1, 6, 1, 2, 2, 1, 1, 0};  // coords + background - 2 = -1
    const dim4 s = {1, 6, 2, 1};
    const std::vector<float> x = {-1, 0, 1, 2, 3, 4, -2, -3, 0.5f, 0.25f, 5, 6};
    Case c{{input(kA, s, DT_FP32, x)}, {output(kR, s, DT_FP32)}};
    c.work = {{kWork & 0x3ffff, kWorkEnd}};
    c.kernel = [&] {
        nodechip_yolo_local(kA, kR, kWork, g.n, g.c, g.h, g.w, g.num, g.classes, g.coords,
                            g.background, 0, DT_FP32);
    };
    ASSERT_TRUE(run(c));
    const std::vector<float> got = c.out().as<float>();
    for (size_t e = 0; e < x.size(); e++)
        ASSERT_NEAR(got[e], 1.0 / (1.0 + std::exp(-(double)x[e])), 1e-6) << e;
}

using YoloDeathTest = LocalRoad;

TEST_F(YoloDeathTest, RefusalsWhateverTheSwitch) {
    const char *path = "firmware_core/src/local_layer/nodechip_yolo_local";
    // With 80 classes and 4 coordinates a group has 85 channels. Classes -5 gives a group size of
    // 0, which must be caught before it is used as a divisor. 250 % 85 = 80 fails the divisibility
    // check, reported ahead of the size check that 250 < 255 would fail as well. 170 is divisible
    // but holds two groups where num asks for three.
    const struct {
        int c, classes, coords, num, use_softmax;
        data_type_t dt;
        const char *expr;
    } cases[] = {
        {255, 80, 4, 3, 0, DT_FP16, "dtype == DT_FP32"},
        {255, 80, 4, 3, 1, DT_FP32, "use_softmax == 0"},
        {255, -5, 4, 3, 0, DT_FP32, "num_feat > 0"},
        {250, 80, 4, 3, 0, DT_FP32, "input_c % num_feat == 0"},
        {170, 80, 4, 3, 0, DT_FP32, "input_c >= num * num_feat"},
    };
    // The second round repeats all rows with the assert switch forbidden, and the same exit status
    // and message are expected.
    for (bool checks : {true, false}) {
        for (const auto &k : cases) {
            Case c{{}, {}};
            c.kernel = [&] {
                nodechip_yolo_local(kA, kR, kWork, 1, k.c, 2, 2, k.num, k.classes, k.coords, 0,
                                    k.use_softmax, k.dt);
            };
            if (!checks) forbid_atomic_cmodel_assert();
            EXPECT_EXIT(QK_DEATH(run(c)), testing::ExitedWithCode(255),
                        qk_test::assert_re(path, "nodechip_yolo_local", "[0-9]+", k.expr, "none.")
                            .substr(1))
                << k.expr;
            // The switch is set in the test process itself, so it has to be restored after each
            // row. Otherwise later tests would run with it still forbidden.
            allow_atomic_cmodel_assert();
        }
    }
}

}  // namespace

}  // namespace host_local_layer_elementwise_local_test
