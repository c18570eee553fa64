// The int8 pooling local kernels on the local-kernel road: the division
// tables against their rule, 2-D average by multiplier and shift with the
// border rescaling, max pad values, the area check; 3-D pooling with its 2-D
// shortcut, quantisation modes, rounding tricks, requantisation and the type
// and mode checks. References are plain loops over the windows.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "host/local_layer/local_kernel_road.h"
#include "host/local_layer/pool_test_axis.h"
#include "nodechip_pooling.h"

namespace host_local_layer_pool_fix8b_local_test {

namespace {

using namespace qk_local_test;

constexpr local_addr_t kIn = L(0, 0x0000), kOut = L(0, 0x10000), kBuf = L(0, 0x20000);
constexpr uint32_t kBufEnd = 0x40000;
constexpr const char *k2dPath = "firmware_core/src/local_layer/nodechip_pooling_fix8b_local";
constexpr const char *k3dPath = "firmware_core/src/local_layer/nodechip_pool3d_fix8b_local";

class PoolFix8b : public LocalRoad {
public:
    using LocalRoad::run;
};

// The division rule, computed plainly: the largest E with round(2^E / k) <=
// 255, then halved while even.
struct Divisor {
    int m, e;
};
Divisor rule(int k) {
    if (k == 0) return {1, 0};
    if (k > 225) return {0, 0};
    int e = 0;
    while (std::floor(std::ldexp(1.0, e + 1) / k + 0.5) <= 255) e++;
    int m = (int)std::floor(std::ldexp(1.0, e) / k + 0.5);
    while (m % 2 == 0 && e > 0) {
        m /= 2;
        e--;
    }
    return {m, e};
}

TEST(PoolTables, EntriesFollowTheRule) {
    EXPECT_EQ(dev_table_i[3], 171);
    EXPECT_EQ(dev_table_e[3], 9);
    EXPECT_EQ(255 * dev_table_i[3] >> dev_table_e[3], 85);
    const struct {
        int k, m, e;
    } listed[] = {{4, 1, 2},   {5, 205, 10}, {7, 73, 9},  {9, 57, 9}, {19, 27, 9},
                  {225, 73, 14}, {226, 0, 0}, {0, 1, 0}, {1, 1, 0}, {2, 1, 1}};
    for (const auto &l : listed) {
        EXPECT_EQ(dev_table_i[l.k], l.m) << l.k;
        EXPECT_EQ(dev_table_e[l.k], l.e) << l.k;
    }
    for (int k = 0; k < 256; k++) {
        EXPECT_EQ(dev_table_i[k], rule(k).m) << k;
        EXPECT_EQ(dev_table_e[k], rule(k).e) << k;
    }
}

std::vector<int8_t> bytes_of(size_t count, int seed, bool is_unsigned) {
    std::vector<int8_t> v(count);
    for (size_t i = 0; i < count; i++) {
        const int x = (int)(((int64_t)i * seed * 7919 + seed * 31) % 256);
        v[i] = (int8_t)(is_unsigned ? x : x - 128);
    }
    return v;
}

int64_t val(const std::vector<int8_t> &v, size_t i, bool is_unsigned) {
    return is_unsigned ? (int64_t)(uint8_t)v[i] : (int64_t)v[i];
}

// Sum (or maximum, `none` when no real input) of the window of (y, x).
int64_t window(const std::vector<int8_t> &v, size_t base, bool is_unsigned, const Axis &h,
               const Axis &w, int y, int x, bool avg, int64_t none) {
    int64_t acc = avg ? 0 : INT64_MIN;
    const bool any = for_window(h, w, y, x, [&](int r, int q) {
        const int64_t e = val(v, base + r * w.in + q, is_unsigned);
        acc = avg ? acc + e : std::max(acc, e);
    });
    return avg || any ? acc : none;
}

int64_t read_int(const Tensor &t, size_t i) {
    switch (t.dtype) {
    case DT_INT8: return t.as<int8_t>()[i];
    case DT_UINT8: return t.as<uint8_t>()[i];
    case DT_INT16: return t.as<int16_t>()[i];
    case DT_UINT16: return t.as<uint16_t>()[i];
    default: return t.as<int32_t>()[i];
    }
}

// ---- 2-D -------------------------------------------------------------------------------

struct Pool2d {
    data_type_t in_dt, out_dt;
    dim4 in;
    Axis h, w;
    bool avg;
    int mode;
    int mult = 0, shift = 0;
    round_mode_t rm = RM_HALF_AWAY_FROM_ZERO;
};

Case pool2d_case(const Pool2d &k, const std::vector<int8_t> &x) {
    const dim4 out = {k.in.n, k.in.c, k.h.out, k.w.out};
    Case c{{input(kIn, k.in, k.in_dt, x)}, {output(kOut, out, k.out_dt)}};
    c.kernel = [k, out] {
        nodechip_pooling_fix8b_local(kIn, kOut, &k.in, &out, k.h.k, k.w.k, k.h.first, k.h.last,
                                     k.w.first, k.w.last, k.h.s, k.w.s, k.h.d, k.w.d, k.avg,
                                     k.mode, 0, k.mult, k.shift, k.out_dt, k.in_dt, k.rm);
    };
    return c;
}

// x / 2^s with the rounding mode (x itself for s <= 0).
int64_t shift_round(int64_t x, int s, round_mode_t rm) {
    if (s <= 0) return x;
    if (rm == RM_HALF_UP) return half_up(x, s);
    return half_away(x, s);
}

// The reference of the 2-D kernel: (sum x m) >> e rounded half up and
// saturated (the pooling instruction), then, with a non-zero mode, the rows
// and columns whose windows are cut multiplied by k x i[count] and shifted
// right by e[count] with the rounding mode and saturation.
void run_pool2d(const Pool2d &k, int seed) {
    const bool uns = !(k.in_dt & 1);
    const std::vector<int8_t> x = bytes_of((size_t)k.in.n * k.in.c * k.in.h * k.in.w, seed, uns);
    Case c = pool2d_case(k, x);
    ASSERT_TRUE(PoolFix8b::run(c));
    EXPECT_EQ(c.changed_outside, 0u) << c.first_changed;
    int m = k.mult, e = k.shift;
    if (m == 0 && e == 0) {
        const int area = k.h.k * k.w.k;
        if (area < 256) {
            m = rule(area).m;
            e = rule(area).e;
        } else {
            m = 1;
            e = (int)std::lround(std::log2((double)area));
        }
    }
    const size_t plane = (size_t)k.in.h * k.in.w, oplane = (size_t)k.h.out * k.w.out;
    const int64_t none = k.in_dt == DT_INT8 ? -128 : 0;
    for (int p = 0; p < k.in.n * k.in.c; p++)
        for (int y = 0; y < k.h.out; y++)
            for (int xx = 0; xx < k.w.out; xx++) {
                int64_t ref = window(x, p * plane, uns, k.h, k.w, y, xx, k.avg, none);
                if (k.avg) {
                    ref = sat(half_up(ref * m, e), k.out_dt);
                    if (k.mode) {
                        const int ch = k.h.count(y), cw = k.w.count(xx);
                        if (ch != k.h.k && ch > 0)
                            ref = sat(shift_round(ref * k.h.k * rule(ch).m, rule(ch).e, k.rm),
                                      k.out_dt);
                        if (cw != k.w.k && cw > 0)
                            ref = sat(shift_round(ref * k.w.k * rule(cw).m, rule(cw).e, k.rm),
                                      k.out_dt);
                    }
                }
                ASSERT_EQ(read_int(c.out(), p * oplane + y * k.w.out + xx), ref)
                    << "plane " << p << " (" << y << ", " << xx << ")";
            }
}

// A 16 x 16 window (area 256): multiplier 1 and shift 8.
TEST_F(PoolFix8b, AreaOf256ShiftsByEight) {
    run_pool2d({DT_INT8, DT_INT8, {1, 3, 16, 16}, {16, 1, 16, 1, 1, 0, 0}, {16, 1, 16, 1, 1, 0, 0},
                true, 0},
               3);
}

// A 15 x 20 window (area 300, not a power of two) fails the area check.
TEST_F(PoolFix8b, AreaOf300FailsTheCheck) {
    Case c = pool2d_case({DT_INT8, DT_INT8, {1, 1, 15, 20}, {15, 1, 15, 1, 1, 0, 0},
                          {20, 1, 20, 1, 1, 0, 0}, true, 0},
                         std::vector<int8_t>(300, 1));
    EXPECT_EXIT(QK_DEATH(PoolFix8b::run(c)), testing::ExitedWithCode(233),
                qk_test::request_re(k2dPath, "nodechip_pooling_fix8b_local", "92",
                                    "fabs(x - floor(x + 0.5)) < 0.1")
                    .substr(1));
}

// 3 x 3 average with pad 1: the tables give (171, 9); with a non-zero mode
// the border rows and columns (2 real inputs) are multiplied by 3 x 1 >> 1.
TEST_F(PoolFix8b, AverageRescalesBorderRowsAndColumns) {
    for (int mode : {0, 1, 3})
        for (round_mode_t rm : {RM_HALF_AWAY_FROM_ZERO, RM_HALF_UP})
            run_pool2d({DT_INT8, DT_INT8, {2, 67, 6, 5}, {6, 6, 3, 1, 1, 1, 1},
                        {5, 5, 3, 1, 1, 1, 1}, true, mode, 0, 0, rm},
                       5 + mode);
    // Unsigned input into a 16-bit output, a caller's multiplier and shift.
    run_pool2d({DT_UINT8, DT_UINT16, {1, 3, 6, 5}, {6, 3, 2, 2, 1, 0, 0}, {5, 3, 2, 2, 1, 0, 1},
                true, 1, 3, 2},
               11);
}

// Max pooling pads with -128 for DT_INT8 and 0 for DT_UINT8: the first row's
// windows lie in the padding only.
TEST_F(PoolFix8b, MaxPadValues) {
    for (data_type_t dt : {DT_INT8, DT_UINT8})
        run_pool2d({dt, dt, {1, 66, 4, 4}, {4, 5, 2, 1, 1, 2, 0}, {4, 3, 2, 1, 1, 0, 0}, false, 0},
                   13);
}

// Pads that put a whole output row's window beyond the input: the row is not
// rescaled (no table index below 0).
TEST_F(PoolFix8b, WindowsWithoutRealInputAreNotRescaled) {
    run_pool2d({DT_INT8, DT_INT8, {1, 3, 3, 4}, {3, 5, 2, 1, 1, 2, 1}, {4, 3, 2, 1, 1, 0, 0},
                true, 1},
               17);
}

// ---- 3-D -------------------------------------------------------------------------------

struct Pool3d {
    data_type_t in_dt, out_dt;
    int n, c;
    Axis d, h, w;
    bool avg;
    int avg_mode;
    int quant_mode;
    bool requant;
    round_mode_t rm = RM_HALF_TO_EVEN;
    float scale = 1, offset = 0;
    int relu = 0, limit = 0;
};

Case pool3d_case(const Pool3d &k, const std::vector<int8_t> &x) {
    const dim4 in4 = {k.d.in * k.n, k.c, k.h.in, k.w.in};
    const dim4 out4 = {k.d.out * k.n, k.c, k.h.out, k.w.out};
    Case c{{input(kIn, in4, k.in_dt, x)}, {output(kOut, out4, k.out_dt)}};
    c.work = {{kBuf & 0x3ffff, kBufEnd}};
    c.kernel = [k] {
        const int shape[5] = {k.n, k.c, k.d.in, k.h.in, k.w.in};
        const int kernel[3] = {k.d.k, k.h.k, k.w.k}, stride[3] = {k.d.s, k.h.s, k.w.s};
        const int dil[3] = {k.d.d, k.h.d, k.w.d};
        const int pads[6] = {k.d.first, k.d.last, k.h.first, k.h.last, k.w.first, k.w.last};
        nodechip_pool3d_local_fix8b(kIn, kOut, kBuf, shape, k.d.out, k.h.out, k.scale, k.offset,
                                    k.w.out, kernel, stride, dil, pads, k.avg, k.avg_mode, k.rm,
                                    k.relu, k.limit, k.in_dt, k.out_dt, k.quant_mode, k.requant);
    };
    return c;
}

// A float rounded to an integer with the rounding mode.
int64_t round_float(double v, round_mode_t rm) {
    switch (rm) {
    case RM_HALF_UP: return (int64_t)std::floor(v + 0.5);
    case RM_HALF_DOWN: return (int64_t)std::ceil(v - 0.5);
    case RM_HALF_AWAY_FROM_ZERO: return (int64_t)std::round(v);
    case RM_TOWARDS_ZERO: return (int64_t)std::trunc(v);
    case RM_DOWN: return (int64_t)std::floor(v);
    case RM_UP: return (int64_t)std::ceil(v);
    default: return (int64_t)std::nearbyint(v);  // half to even
    }
}

// The reference: window sums (or maxima) over the valid depth taps; mode 1
// divides by the real-input counts of each direction (mode 1) or the whole
// kernel, in FP32 where the steps are exact, and rounds; mode 2 requantises
// or keeps the sums.
void run_pool3d(const Pool3d &k, int seed, uint32_t expect_cmds = 0) {
    const bool uns = !(k.in_dt & 1);
    const std::vector<int8_t> x =
        bytes_of((size_t)k.d.in * k.n * k.c * k.h.in * k.w.in, seed, uns);
    Case c = pool3d_case(k, x);
    ASSERT_TRUE(PoolFix8b::run(c));
    EXPECT_EQ(c.changed_outside, 0u) << c.first_changed;
    if (expect_cmds) {
        EXPECT_EQ(c.bd_commands, expect_cmds);
    }
    const size_t plane = (size_t)k.h.in * k.w.in;
    const int64_t none = k.in_dt == DT_INT8 ? -128 : 0;
    for_outputs(k.n, k.c, k.d, k.h, k.w, [&](int ni, int od, int ch, int y, int xx, size_t at) {
        if (::testing::Test::HasFailure()) return;
        int64_t acc = k.avg ? 0 : INT64_MIN;
        const bool any = for_depth(k.d, od, [&](int dd) {
            const size_t base = ((size_t)(dd * k.n + ni) * k.c + ch) * plane;
            const int64_t v = window(x, base, uns, k.h, k.w, y, xx, k.avg, none);
            acc = k.avg ? acc + v : std::max(acc, v);
        });
        int64_t ref = acc;
        if (!any) {
            ref = 0;
        } else if (k.avg && k.quant_mode == 1) {
            const double div = k.d.divisor(od, k.avg_mode) * k.h.divisor(y, k.avg_mode) *
                               k.w.divisor(xx, k.avg_mode);
            ref = sat(round_float((double)acc / div, k.rm), k.out_dt);
        } else if (k.avg && k.requant) {
            ref = sat(round_float((double)acc * k.scale + k.offset, k.rm), k.out_dt);
        } else if (k.avg) {
            ref = sat(acc, k.out_dt);
        }
        if (k.relu) {
            ref = std::max<int64_t>(ref, 0);
            if (k.limit > 0) ref = std::min<int64_t>(ref, k.limit);
        }
        ASSERT_EQ(read_int(c.out(), at), ref)
            << "n " << ni << " d " << od << " c " << ch << " (" << y << ", " << xx << ")";
    });
}

// kd 1, stride_d 1 and no depth pads: the 2-D shortcut pools every plane in
// one command (max).
TEST_F(PoolFix8b, DepthOneTakesTheShortcut) {
    run_pool3d({DT_INT8, DT_INT8, 2, 3, {2, 2, 1, 1, 1, 0, 0}, {5, 3, 2, 2, 1, 0, 0},
                {5, 3, 2, 2, 1, 0, 0}, false, 0, 1, false},
               19, 1);
}

// The shortcut's max refuses different input and output types; the 3-D
// path does not check them.
TEST_F(PoolFix8b, ShortcutMaxRefusesDifferentTypes) {
    const Pool3d k = {DT_INT8, DT_INT16, 1, 2, {2, 2, 1, 1, 1, 0, 0}, {4, 2, 2, 2, 1, 0, 0},
                      {4, 2, 2, 2, 1, 0, 0}, false, 0, 1, false};
    Case c = pool3d_case(k, std::vector<int8_t>(2 * 2 * 16, 1));
    EXPECT_EXIT(QK_DEATH(PoolFix8b::run(c)), testing::ExitedWithCode(233),
                qk_test::request_re(k3dPath, "nodechip_pool2d_local_fix8b", "[0-9]+",
                                    "in_dtype == out_dtype && \"max pool output_dtype must be "
                                    "same with input_dtype\"")
                    .substr(1));
    Pool3d deep = k;
    deep.d = {2, 1, 2, 1, 1, 0, 0};
    Case d = pool3d_case(deep, std::vector<int8_t>(2 * 2 * 16, 1));
    EXPECT_TRUE(PoolFix8b::run(d));
}

// Quantisation modes other than 1 and 2 fail their check.
TEST_F(PoolFix8b, QuantModeThreeFails) {
    const Pool3d k = {DT_INT8, DT_INT8, 1, 2, {2, 2, 1, 1, 1, 0, 0}, {4, 2, 2, 2, 1, 0, 0},
                      {4, 2, 2, 2, 1, 0, 0}, true, 0, 3, false};
    Case c = pool3d_case(k, std::vector<int8_t>(2 * 2 * 16, 1));
    EXPECT_EXIT(QK_DEATH(PoolFix8b::run(c)), testing::ExitedWithCode(233),
                qk_test::request_re(k3dPath, "nodechip_pool3d_local_fix8b", "[0-9]+",
                                    "avg_pool_quant_mode == 1 || avg_pool_quant_mode == 2")
                    .substr(1));
}

// Mode 1 in the shortcut: 2 x 2 windows (quarters, exact in FP32) with each
// rounding mode, half up and half down done by +-0.5 and a directed cast.
TEST_F(PoolFix8b, ModeOneRoundsWithTheHalfTricks) {
    for (round_mode_t rm : {RM_HALF_UP, RM_HALF_DOWN, RM_HALF_AWAY_FROM_ZERO, RM_HALF_TO_EVEN,
                            RM_TOWARDS_ZERO, RM_DOWN, RM_UP}) {
        Pool3d k = {DT_INT8, DT_INT8, 1, 3, {2, 2, 1, 1, 1, 0, 0}, {4, 2, 2, 2, 1, 0, 0},
                    {6, 3, 2, 2, 1, 0, 0}, true, 2, 1, false, rm};
        run_pool3d(k, 23);
        k.in_dt = k.out_dt = DT_UINT8;
        run_pool3d(k, 29);
    }
}

// Mode 1 with avg_pooling_mode 1 and pads: the reciprocal-count tables in the
// shortcut (2 x 2 windows, counts 1 and 2: exact); and the 3-D path's
// corrections over d, h and w (2 x 2 x 2 windows, front pad 1).
TEST_F(PoolFix8b, ModeOneDividesByRealInputs) {
    run_pool3d({DT_INT8, DT_INT8, 2, 66, {2, 2, 1, 1, 1, 0, 0}, {4, 3, 2, 2, 1, 1, 1},
                {5, 3, 2, 2, 1, 1, 0}, true, 1, 1, false, RM_HALF_AWAY_FROM_ZERO},
               31);
    for (int avg_mode : {0, 1, 2})
        run_pool3d({DT_INT8, DT_INT8, 2, 3, {3, 2, 2, 2, 1, 1, 0}, {4, 2, 2, 2, 1, 0, 0},
                    {5, 3, 2, 2, 1, 0, 0}, true, avg_mode, 1, false, RM_HALF_TO_EVEN},
                   37);
}

// Mode 2: sums requantised by the FP32 requantisation (x x scale + offset,
// rounded, saturated), in the shortcut and over depth; without requantising
// the sums stay in the output type.
TEST_F(PoolFix8b, ModeTwoRequantisesTheSums) {
    for (const Axis &d : {Axis{2, 2, 1, 1, 1, 0, 0}, Axis{3, 2, 2, 2, 1, 1, 0}}) {
        run_pool3d({DT_INT8, DT_INT8, 2, 3, d, {4, 2, 2, 2, 1, 0, 0}, {4, 2, 2, 2, 1, 0, 0}, true,
                    0, 2, true, RM_HALF_AWAY_FROM_ZERO, 0.25f, 3.0f},
                   41);
        run_pool3d({DT_UINT8, DT_UINT8, 1, 3, d, {4, 2, 2, 2, 1, 0, 0}, {4, 2, 2, 2, 1, 0, 0},
                    true, 0, 2, true, RM_HALF_AWAY_FROM_ZERO, 0.125f, -2.0f},
                   43);
        run_pool3d({DT_INT8, DT_INT16, 2, 3, d, {4, 2, 2, 2, 1, 0, 0}, {4, 2, 2, 2, 1, 0, 0}, true,
                    0, 2, false},
                   47);
    }
}

// ReLU then the integer limit, on the whole output.
TEST_F(PoolFix8b, ReluAndLimit) {
    run_pool3d({DT_INT8, DT_INT8, 1, 3, {3, 2, 2, 1, 1, 0, 0}, {4, 2, 2, 2, 1, 0, 0},
                {4, 2, 2, 2, 1, 0, 0}, false, 0, 1, false, RM_HALF_TO_EVEN, 1, 0, 1, 50},
               53);
    run_pool3d({DT_INT8, DT_INT8, 1, 3, {2, 2, 1, 1, 1, 0, 0}, {4, 2, 2, 2, 1, 0, 0},
                {4, 2, 2, 2, 1, 0, 0}, true, 0, 1, false, RM_HALF_TO_EVEN, 1, 0, 1, 20},
               59);
}

}  // namespace

}  // namespace host_local_layer_pool_fix8b_local_test
