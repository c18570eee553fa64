// The float pooling local kernels on the local-kernel road: 2-D max and
// average with the border corrections of each mode, the pad values, ReLU
// and the limit, the output-size padding with dilation, windows without any
// real input; global pooling of a folded plane; 3-D pooling with its depth
// windows. References are plain loops over the windows.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "host/local_layer/local_float_values.h"
#include "host/local_layer/local_kernel_road.h"
#include "host/local_layer/pool_test_axis.h"
#include "nodechip_pooling.h"

namespace host_local_layer_pool_local_test {

namespace {

using namespace qk_local_test;

constexpr local_addr_t kIn = L(0, 0x0000), kOut = L(0, 0x10000), kBuf = L(0, 0x20000);

class PoolLocal : public LocalRoad {
public:
    using LocalRoad::run;
};

// Small integers in [-span, span], or [-2 span, 0) when negative.
std::vector<float> ints(size_t count, int seed, int span, bool negative = false) {
    std::vector<float> v(count);
    for (size_t i = 0; i < count; i++) {
        const int x = (int)(((int64_t)i * seed * 7919 + seed) % (2 * span + 1)) - span;
        v[i] = negative ? (float)(x - span - 1) : (float)x;
    }
    return v;
}

const char *type_name(data_type_t dt) {
    return dt == DT_FP32 ? "FP32" : dt == DT_FP16 ? "FP16" : "BFP16";
}

// The lowest finite value of the type, as a float.
float lowest(data_type_t dt) {
    if (dt == DT_FP16) return -65504.0f;
    if (dt == DT_BFP16) return from_bits(0xff7f, DT_BFP16);
    return -3.4028235e38f;
}

// The window of output (y, x) over one plane: the maximum of its real inputs
// (lowest when it has none) or their sum.
double window(const float *plane, const Axis &h, const Axis &w, int y, int x, bool avg,
              float low) {
    double acc = avg ? 0.0 : low;
    for_window(h, w, y, x, [&](int r, int q) {
        const double v = plane[r * w.in + q];
        acc = avg ? acc + v : std::max(acc, v);
    });
    return acc;
}

// Within `ulp` units in the last place of the type at the magnitude `mag`
// of the summed terms (the engine scales each term before it adds them).
void expect_near_type(float got, double ref, data_type_t dt, int ulp, const std::string &at,
                      double mag = 0) {
    const double r = round_to((float)ref, dt);
    const int mant = dt == DT_FP32 ? 23 : dt == DT_FP16 ? 10 : 7;
    mag = std::max(mag, std::fabs(r));
    const double unit = mag == 0 ? 0 : std::ldexp(1.0, std::ilogb(mag) - mant);
    ASSERT_TRUE(std::isfinite(got)) << at;
    ASSERT_LE(std::fabs(got - r), ulp * unit) << at << " got " << got << " want " << r;
}

struct Pool2d {
    data_type_t dt;
    dim4 in;
    Axis h, w;
    bool avg;
    int mode;
    int relu = 0;
    float limit = 0;
    int ulp = 0;
};

void run_pool2d(const Pool2d &k, int seed, bool negative = false) {
    const dim4 out = {k.in.n, k.in.c, k.h.out, k.w.out};
    const std::vector<float> x = ints((size_t)k.in.n * k.in.c * k.in.h * k.in.w, seed, 8, negative);
    std::vector<float> ax(x.size());
    for (size_t i = 0; i < x.size(); i++) ax[i] = std::fabs(x[i]);
    Case c{{fp_input(kIn, k.in, k.dt, x)}, {output(kOut, out, k.dt)}};
    c.kernel = [k, out] {
        nodechip_pooling_local(kIn, kOut, &k.in, &out, k.h.k, k.w.k, k.limit, k.h.first,
                               k.w.first, k.h.last, k.w.last, k.h.s, k.w.s, k.h.d, k.w.d, k.avg,
                               k.mode, k.relu, k.dt);
    };
    ASSERT_TRUE(PoolLocal::run(c));
    EXPECT_EQ(c.changed_outside, 0u) << c.first_changed;
    const size_t plane = (size_t)k.in.h * k.in.w, oplane = (size_t)out.h * out.w;
    for (int p = 0; p < k.in.n * k.in.c; p++) {
        for (int y = 0; y < out.h; y++) {
            for (int xx = 0; xx < out.w; xx++) {
                double ref = window(&x[p * plane], k.h, k.w, y, xx, k.avg, lowest(k.dt));
                double mag = 0;
                if (k.avg) {
                    const double div = k.h.divisor(y, k.mode) * k.w.divisor(xx, k.mode);
                    ref /= div;
                    mag = window(&ax[p * plane], k.h, k.w, y, xx, true, 0) / div;
                }
                if (k.relu) {
                    ref = std::max(ref, 0.0);
                    if (k.limit > 0) ref = std::min(ref, (double)k.limit);
                }
                expect_near_type(fp_at(c.out(), p * oplane + y * out.w + xx), ref, k.dt, k.ulp,
                                 std::string(type_name(k.dt)) + " plane " + std::to_string(p) +
                                     " (" + std::to_string(y) + ", " + std::to_string(xx) + ")",
                                 mag);
            }
        }
    }
}

// Input 5 x 5, window 2, stride 2, no pads, output 3 x 3: the fitted bottom
// and right pads are 1, and mode 0 doubles the last row and column so that
// their windows average their one real row (column). With the caller's own
// pad 1 the padding counts and nothing is rescaled.
TEST_F(PoolLocal, AverageModeZeroRescalesTheFittedLastRowAndColumn) {
    for (data_type_t dt : {DT_FP32, DT_FP16, DT_BFP16}) {
        run_pool2d({dt, {2, 70, 5, 5}, {5, 3, 2, 2, 1, 0, 0}, {5, 3, 2, 2, 1, 0, 0}, true, 0}, 3);
        run_pool2d({dt, {1, 3, 5, 5}, {5, 3, 2, 2, 1, 0, 1}, {5, 3, 2, 2, 1, 0, 1}, true, 0}, 5);
    }
}

// Mode 1 rescales every cut row and column (a 3 x 3 window with pad 1 and a
// 2 x 2 window with the fitted pads); modes 2 and 7 rescale none.
TEST_F(PoolLocal, AverageModeOneRescalesEveryCutWindowOtherModesNone) {
    for (data_type_t dt : {DT_FP32, DT_FP16, DT_BFP16}) {
        run_pool2d({dt, {1, 66, 6, 7}, {6, 6, 3, 1, 1, 1, 1}, {7, 7, 3, 1, 1, 1, 1}, true, 1, 0,
                    0, 2},
                   7);
        run_pool2d({dt, {1, 3, 5, 5}, {5, 3, 2, 2, 1, 0, 0}, {5, 3, 2, 2, 1, 0, 0}, true, 1}, 9);
        for (int mode : {2, 7})
            run_pool2d({dt, {1, 3, 6, 7}, {6, 6, 3, 1, 1, 1, 1}, {7, 7, 3, 1, 1, 1, 1}, true,
                        mode, 0, 0, 2},
                       11);
    }
}

// Max pooling pads with the lowest finite value of the type: a window over
// padding only (pad_top 2 = kh) holds exactly that value, and windows cut by
// the border ignore the pad under all-negative data.
TEST_F(PoolLocal, MaxPadsWithTheLowestFiniteValue) {
    for (data_type_t dt : {DT_FP32, DT_FP16, DT_BFP16}) {
        run_pool2d({dt, {1, 5, 4, 4}, {4, 5, 2, 1, 1, 2, 0}, {4, 4, 2, 1, 1, 1, 0}, false, 0},
                   13, true);
        run_pool2d({dt, {2, 65, 5, 5}, {5, 3, 2, 2, 1, 0, 0}, {5, 3, 2, 2, 1, 0, 0}, false, 0},
                   17, true);
    }
    // The bits themselves.
    const uint32_t bits[] = {0xff7fffffu, 0xfbffu, 0xff7fu};
    const data_type_t types[] = {DT_FP32, DT_FP16, DT_BFP16};
    for (int i = 0; i < 3; i++) EXPECT_EQ(to_bits(lowest(types[i]), types[i]), bits[i]);
}

// ReLU and the limit apply only with the ReLU flag.
TEST_F(PoolLocal, ReluAndLimitOnlyWithTheFlag) {
    for (data_type_t dt : {DT_FP32, DT_FP16, DT_BFP16}) {
        for (int relu : {0, 1}) {
            run_pool2d({dt, {1, 4, 6, 6}, {6, 3, 2, 2, 1, 0, 0}, {6, 3, 2, 2, 1, 0, 0}, false, 0,
                        relu, 3.0f},
                       19);
            run_pool2d({dt, {1, 4, 6, 6}, {6, 3, 2, 2, 1, 0, 0}, {6, 3, 2, 2, 1, 0, 0}, true, 0,
                        relu, 1.5f},
                       23);
        }
        run_pool2d({dt, {1, 4, 6, 6}, {6, 3, 2, 2, 1, 0, 0}, {6, 3, 2, 2, 1, 0, 0}, true, 0, 1,
                    0.0f},
                   29);
    }
}

// A 3 x 3 window with dilation 2 over 7 x 7 and a requested 4 x 4 output:
// the fitted pads count the dilated extent, so every output row and column
// is written.
TEST_F(PoolLocal, DilatedWindowsWriteEveryRequestedOutput) {
    for (bool avg : {false, true})
        run_pool2d({DT_FP32, {1, 3, 7, 7}, {7, 4, 3, 1, 2, 0, 0}, {7, 4, 3, 1, 2, 0, 0}, avg, 2,
                    0, 0, 2},
                   31);
}

// Pads that put a whole output row's window beyond the input: no factor is
// applied there, so no infinity or NaN appears; the row keeps the pooled 0.
TEST_F(PoolLocal, WindowsWithoutRealInputStayFinite) {
    for (int mode : {0, 1})
        run_pool2d({DT_FP32, {1, 3, 3, 4}, {3, 5, 2, 1, 1, 2, 0}, {4, 4, 2, 1, 1, 0, 0}, true,
                    mode},
                   37);
}

// ---- global pooling -------------------------------------------------------------------

// A 7 x 7 FP32 plane folds into 4 rows of 16; the 15 tail elements are set
// to 0 (average, the pattern would spoil the sum) or the lowest value (max,
// over negative data); the average's final scale is 1/49.
TEST_F(PoolLocal, GlobalPoolingFoldsThePlaneIntoRows) {
    const dim4 in = {2, 66, 7, 7}, out = {2, 66, 1, 1};
    for (bool avg : {true, false}) {
        const std::vector<float> x = ints(2 * 66 * 49, 41, 8, !avg);
        Case c{{fp_input(kIn, in, DT_FP32, x)}, {output(kOut, out, DT_FP32)}};
        const dim4 buf = {2, 66, 1, 16};
        c.work = {Tensor{kBuf, buf, DT_FP32}.lane_range()};
        c.record = true;
        c.kernel = [=] {
            nodechip_global_pooling_local(kIn, kOut, kBuf, &in, &out, 7, 0.0f, 7, 0, 0, 0, 0, 1,
                                          1, 1, 1, avg, 0, 0, DT_FP32);
        };
        ASSERT_TRUE(PoolLocal::run(c));
        EXPECT_EQ(c.changed_outside, 0u) << c.first_changed;
        EXPECT_EQ(c.bd_commands, 3u);  // tail fill, two window operations
        for (int p = 0; p < 2 * 66; p++) {
            double ref = avg ? 0.0 : lowest(DT_FP32), mag = 0;
            for (int i = 0; i < 49; i++) {
                const double v = x[p * 49 + i];
                ref = avg ? ref + v : std::max(ref, v);
                mag += std::fabs(v) / 49;
            }
            if (avg) ref /= 49;
            expect_near_type(fp_at(c.out(), p), ref, DT_FP32, 2, "plane " + std::to_string(p),
                             avg ? mag : 0);
        }
    }
}

// ---- 3-D pooling ----------------------------------------------------------------------

struct Pool3d {
    data_type_t dt;
    int n, c;
    Axis d, h, w;
    bool avg;
    int mode;
    int ulp = 0;
};

// Reference: the 2-D windows of the valid depth taps combined; an average
// sums them, divides by kd x kh x kw and then by the mode's rescaling.
void run_pool3d(const Pool3d &k, int seed) {
    const dim4 in4 = {k.d.in * k.n, k.c, k.h.in, k.w.in};
    const dim4 out4 = {k.d.out * k.n, k.c, k.h.out, k.w.out};
    const std::vector<float> x = ints((size_t)in4.n * in4.c * in4.h * in4.w, seed, 8);
    Case c{{fp_input(kIn, in4, k.dt, x)}, {output(kOut, out4, k.dt)}};
    c.work = {Tensor{kBuf, {1, k.c, k.h.out, k.w.out}, k.dt}.lane_range()};
    c.kernel = [k] {
        const int shape[5] = {k.n, k.c, k.d.in, k.h.in, k.w.in};
        const int kernel[3] = {k.d.k, k.h.k, k.w.k}, stride[3] = {k.d.s, k.h.s, k.w.s};
        const int dil[3] = {k.d.d, k.h.d, k.w.d};
        const int pads[6] = {k.d.first, k.d.last, k.h.first, k.h.last, k.w.first, k.w.last};
        nodechip_pool3d_local_fp(kIn, kOut, kBuf, shape, k.d.out, k.h.out, 0.0f, k.w.out, kernel,
                                 stride, dil, pads, k.avg, k.mode, 0, k.dt);
    };
    ASSERT_TRUE(PoolLocal::run(c));
    EXPECT_EQ(c.changed_outside, 0u) << c.first_changed;
    const size_t plane = (size_t)k.c * k.h.in * k.w.in;
    for_outputs(k.n, k.c, k.d, k.h, k.w, [&](int ni, int od, int ch, int y, int xx, size_t at) {
        if (::testing::Test::HasFailure()) return;
        double ref = k.avg ? 0.0 : lowest(k.dt);
        const bool any = for_depth(k.d, od, [&](int dd) {
            const float *p = &x[(dd * k.n + ni) * plane + ch * k.h.in * k.w.in];
            const double v = window(p, k.h, k.w, y, xx, k.avg, lowest(k.dt));
            ref = k.avg ? ref + v : std::max(ref, v);
        });
        if (!any) {
            ref = 0;
        } else if (k.avg) {
            ref /= (double)k.d.k * k.h.k * k.w.k;
            ref *= (double)k.d.k / k.d.divisor(od, k.mode);
            ref *= (double)k.h.k / k.h.divisor(y, k.mode);
            ref *= (double)k.w.k / k.w.divisor(xx, k.mode);
        }
        expect_near_type(fp_at(c.out(), at), ref, k.dt, k.ulp,
                         "n " + std::to_string(ni) + " d " + std::to_string(od) + " c " +
                             std::to_string(ch) + " (" + std::to_string(y) + ", " +
                             std::to_string(xx) + ")");
    });
}

// Depth 3, kd 2, stride 2: the second window has one valid plane and is
// still divided by kd (mode 2); mode 1 then rescales it by kd / 1, mode 0
// by kd / (kd - 1 + 0).
TEST_F(PoolLocal, Pool3dDividesByKdThenCorrects) {
    for (data_type_t dt : {DT_FP32, DT_FP16, DT_BFP16})
        for (int mode : {2, 1, 0})
            run_pool3d({dt, 2, 3, {3, 2, 2, 2, 1, 0, 0}, {4, 2, 2, 2, 1, 0, 0},
                        {5, 3, 2, 2, 1, 0, 0}, true, mode},
                       43);
}

// Front pad 2 = kd: the first window holds no input plane and leaves 0.
TEST_F(PoolLocal, Pool3dWindowWithoutPlanesLeavesZero) {
    for (bool avg : {true, false})
        run_pool3d({DT_FP32, 1, 3, {2, 2, 2, 2, 1, 2, 0}, {4, 2, 2, 2, 1, 0, 0},
                    {4, 2, 2, 2, 1, 0, 0}, avg, 2},
                   47);
}

// Depth dilation 2: window d reads planes start, start + 2, start + 4.
TEST_F(PoolLocal, Pool3dDepthDilationStepsThroughPlanes) {
    for (bool avg : {false, true})
        run_pool3d({DT_FP32, 2, 5, {6, 2, 3, 1, 2, 0, 0}, {3, 3, 2, 1, 1, 0, 0},
                    {3, 3, 2, 1, 1, 0, 0}, avg, 2, 1},
                   53);
}

}  // namespace

}  // namespace host_local_layer_pool_local_test
