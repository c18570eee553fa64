// Max pooling with mask: a kernel registered by name runs the layer on
// tensors in global memory; the host compares the pooled planes and the
// masks with a plain window loop written here (pads hold 0, the mask is the
// row-major position of the first input element not below the window's
// maximum after ReLU and the limit, h x w when there is none).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "base_def.h"
#include "common/death_helpers.h"
#include "firmware_runtime.h"
#include "layer_test_util.h"
#include "nodechip_pooling_parallel.h"
#include "qk_fatal.h"
#include "qk_host.h"
#include "tpu_kernel.h"
#include "zelk_test_util.h"

namespace host_pooling_mask_test {

namespace {

constexpr uint64_t kMem = 64ull << 20;
constexpr uint64_t G = GLOBAL_MEM_START_ADDR;
constexpr uint64_t kIn = G, kOut = G + (16ull << 20), kMask = G + (32ull << 20);
constexpr uint8_t kGuard = 0xee;
constexpr const char *kKernel = "pooling_mask_test";
constexpr const char *kLayer = "firmware_core/src/global_layer/nodechip_pooling_parallel";
constexpr const char *kFunc = "nodechip_max_pooling_with_mask_forward";

using qk_test::as_f32;
using qk_test::read_back;
using qk_test::write_global;

struct mask_args {
    int32_t n, c, h, w, kh, kw, sh, sw, pt, pb, pl, pr;
    int32_t ceil_mode, relu;
    float limit;
    int32_t dtype, dh;
    int32_t oh_given, ow_given;  // geometry refusals: sizes the layer is given
    int out(int in, int k, int s, int p0, int p1) const {
        const int span = in + p0 + p1 - k;
        return (ceil_mode ? (span + s - 1) / s : span / s) + 1;
    }
    int oh() const { return oh_given ? oh_given : out(h, kh, sh, pt, pb); }
    int ow() const { return ow_given ? ow_given : out(w, kw, sw, pl, pr); }
    size_t in_count() const { return (size_t)n * c * h * w; }
    size_t out_count() const { return (size_t)n * c * oh() * ow(); }
};

void mask_kernel(const void *record) {
    mask_args a;
    memcpy(&a, record, sizeof(a));
    tpu_initialize();
    nodechip_max_pooling_with_mask_forward(kIn, kOut, kMask, a.n, a.c, a.h, a.w, a.oh(), a.ow(),
                                           a.kh, a.kw, a.pt, a.pl, a.pb, a.pr, a.sh, a.sw,
                                           std::max(a.dh, 1), 1, 0, 0, a.relu, a.limit,
                                           (data_type_t)a.dtype);
    tpu_poll();
}

// Pooled maxima and masks of the plain loop.
void reference(const std::vector<double> &x, const mask_args &a, std::vector<double> *y,
               std::vector<double> *m) {
    for (int p = 0; p < a.n * a.c; p++)
        for (int i = 0; i < a.oh(); i++)
            for (int j = 0; j < a.ow(); j++) {
                double best = -INFINITY;
                for (int r = 0; r < a.kh; r++)
                    for (int q = 0; q < a.kw; q++) {
                        const int yy = i * a.sh - a.pt + r, xx = j * a.sw - a.pl + q;
                        const bool inside = yy >= 0 && yy < a.h && xx >= 0 && xx < a.w;
                        best = std::max(best, inside ? x[((size_t)p * a.h + yy) * a.w + xx] : 0.0);
                    }
                if (a.relu) best = std::max(best, 0.0);
                if (a.relu && a.limit > 0) best = std::min(best, (double)a.limit);
                double pos = (double)a.h * a.w;
                for (int r = 0; r < a.kh && pos == (double)a.h * a.w; r++)
                    for (int q = 0; q < a.kw; q++) {
                        const int yy = i * a.sh - a.pt + r, xx = j * a.sw - a.pl + q;
                        if (yy < 0 || yy >= a.h || xx < 0 || xx >= a.w) continue;
                        if (!(best > x[((size_t)p * a.h + yy) * a.w + xx])) {
                            pos = (double)yy * a.w + xx;
                            break;
                        }
                    }
                y->push_back(best);
                m->push_back(pos);
            }
}

// Small integers: many ties inside a window.
std::vector<double> random_small(size_t n, uint32_t seed) {
    std::mt19937 g(seed);
    std::vector<double> x(n);
    for (double &v : x) v = (double)((int)(g() % 9) - 4);
    return x;
}

// Bits of a value that FP16 or BF16 holds exactly (small integers).
uint16_t half_bits(double v, data_type_t dtype) {
    if (dtype == DT_FP16) return qk_test::exact_half_bits((float)v);
    uint32_t u;
    const float f = (float)v;
    memcpy(&u, &f, 4);
    return (uint16_t)(u >> 16);
}

mask_args args_of(int n, int c, int h, int w, int kh, int kw, int sh, int sw, int pt, int pb,
                  int pl, int pr, bool ceil_mode = false) {
    mask_args a = {};
    a.n = n, a.c = c, a.h = h, a.w = w, a.kh = kh, a.kw = kw, a.sh = sh, a.sw = sw;
    a.pt = pt, a.pb = pb, a.pl = pl, a.pr = pr;
    a.ceil_mode = ceil_mode;
    a.dtype = DT_FP32;
    return a;
}

class PoolingMask : public ::testing::Test {
protected:
    static void SetUpTestSuite() { tpu_register_kernel_func(kKernel, mask_kernel); }
    void SetUp() override { ASSERT_EQ(qk_host_open(0, kMem), 0); }
    void TearDown() override {
        allow_atomic_cmodel_assert();
        EXPECT_EQ(qk_host_close(0), 0);
    }
    // Runs the layer on x (FP32, or FP16 / BF16 holding x exactly) and
    // compares output and mask exactly, and the guard bytes behind both.
    void check(const mask_args &a, const std::vector<double> &x) {
        const data_type_t dt = (data_type_t)a.dtype;
        const size_t esize = dt == DT_FP32 ? 4 : 2;
        if (dt == DT_FP32) {
            write_global(kIn, as_f32(x));
        } else {
            std::vector<uint16_t> in(x.size());
            for (size_t i = 0; i < x.size(); i++) in[i] = half_bits(x[i], dt);
            write_global(kIn, in);
        }
        const size_t bytes = a.out_count() * esize;
        qk_test::guard_global(kOut, bytes + 32, kGuard);
        qk_test::guard_global(kMask, bytes + 32, kGuard);
        ASSERT_EQ(qk_test::kernel_request(kKernel, a), 0);
        std::vector<double> y, m;
        reference(x, a, &y, &m);
        if (dt == DT_FP32) {
            const std::vector<float> gy = read_back<float>(kOut, y.size());
            const std::vector<float> gm = read_back<float>(kMask, m.size());
            for (size_t i = 0; i < y.size(); i++) {
                ASSERT_EQ(gy[i], (float)y[i]) << "output " << i;
                ASSERT_EQ(gm[i], (float)m[i]) << "mask " << i;
            }
        } else {
            const std::vector<uint16_t> gy = read_back<uint16_t>(kOut, y.size());
            const std::vector<uint16_t> gm = read_back<uint16_t>(kMask, m.size());
            for (size_t i = 0; i < y.size(); i++) {
                ASSERT_EQ(gy[i], half_bits(y[i], dt)) << "output " << i;
                ASSERT_EQ(gm[i], half_bits(m[i], dt)) << "mask " << i;
            }
        }
        EXPECT_TRUE(qk_test::guarded_global(kOut + bytes, 32, kGuard));
        EXPECT_TRUE(qk_test::guarded_global(kMask + bytes, 32, kGuard));
    }
};

TEST_F(PoolingMask, WindowEqualsStrideGivesFirstMaximum) {
    const mask_args a = args_of(2, 3, 12, 10, 2, 2, 2, 2, 0, 0, 0, 0);
    check(a, qk_test::random_eighths(a.in_count(), 1));
    check(a, random_small(a.in_count(), 2));  // ties: the earlier position
    // A maximum occurring twice in a window, on the second row and first.
    std::vector<double> x(a.in_count(), -1.0);
    x[0 * a.w + 1] = 5.0;
    x[1 * a.w + 0] = 5.0;
    check(a, x);
    // A constant plane: each window's top-left position.
    check(a, std::vector<double>(a.in_count(), 2.5));
}

TEST_F(PoolingMask, TiledPlanesOverBatchesAndChannelSlices) {
    const mask_args cases[] = {
        args_of(3, 70, 6, 9, 3, 3, 3, 3, 0, 0, 0, 0),     // channels past lane 63, batches copied
        args_of(2, 5, 8, 12, 2, 4, 2, 4, 0, 0, 0, 0),     // unequal window sides
        args_of(1, 320, 64, 64, 2, 2, 2, 2, 0, 0, 0, 0),  // two slices of 160 channels
    };
    uint32_t seed = 40;
    for (const mask_args &a : cases) {
        SCOPED_TRACE(testing::Message() << a.n << " x " << a.c << " x " << a.h << " x " << a.w);
        check(a, random_small(a.in_count(), seed++));
    }
}

TEST_F(PoolingMask, TiledHalfAndBfloatPositions) {
    // Every position exact: below 2048 in FP16 and below 256 in BF16.
    for (data_type_t dtype : {DT_FP16, DT_BFP16}) {
        mask_args a = args_of(1, 3, 48, 40, 2, 2, 2, 2, 0, 0, 0, 0);
        if (dtype == DT_BFP16) a.h = 16, a.w = 14;
        a.dtype = dtype;
        check(a, random_small(a.in_count(), 50));
    }
}

TEST_F(PoolingMask, ReluOfNegativeWindowsGivesNoPosition) {
    mask_args a = args_of(1, 4, 8, 8, 2, 2, 2, 2, 0, 0, 0, 0);
    a.relu = 1;
    std::vector<double> x = qk_test::random_eighths(a.in_count(), 3);
    for (int i = 0; i < 4; i++) x[i % 2 + (i / 2) * a.w] = -1.0 - i;  // first window negative
    check(a, x);
    std::vector<float> m = read_back<float>(kMask, 1);
    EXPECT_EQ(m[0], (float)(a.h * a.w));
    a.limit = 40.0f;  // a maximum above the limit: the first element not below it
    check(a, x);
}

TEST_F(PoolingMask, LimitedMaximumGivesTheFirstElementNotBelowTheLimit) {
    // Window (0, 0) holds 3, 50, 45, 60 with the limit 40: its output is 40
    // and its mask the position of 50 (1), not of the maximum 60 (w + 1).
    const mask_args tiled = args_of(1, 2, 4, 4, 2, 2, 2, 2, 0, 0, 0, 0);
    const mask_args padded = args_of(1, 2, 4, 4, 3, 3, 2, 2, 1, 1, 1, 1, true);
    for (mask_args a : {tiled, padded}) {
        a.relu = 1;
        a.limit = 40.0f;
        std::vector<double> x(a.in_count(), 1.0);
        x[0] = 3.0, x[1] = 50.0, x[a.w] = 45.0, x[a.w + 1] = 60.0;
        check(a, x);
        const std::vector<float> m = read_back<float>(kMask, 1);
        EXPECT_EQ(m[0], 1.0f);
    }
}

TEST_F(PoolingMask, PlaneLargerThanALaneRunsRowBlocks) {
    const mask_args a = args_of(1, 3, 400, 300, 2, 2, 2, 2, 0, 0, 0, 0);
    check(a, random_small(a.in_count(), 4));
    const mask_args b = args_of(1, 2, 301, 257, 3, 3, 2, 2, 1, 1, 1, 1, true);
    check(b, qk_test::random_eighths(b.in_count(), 5));
}

TEST_F(PoolingMask, OtherGeometriesGiveTheFirstMaximum) {
    const mask_args cases[] = {
        args_of(1, 5, 15, 13, 3, 3, 2, 2, 1, 1, 1, 1),
        args_of(2, 3, 9, 11, 3, 3, 1, 1, 1, 1, 1, 1),
        args_of(1, 70, 7, 9, 5, 3, 3, 2, 2, 1, 0, 2, true),  // windows cut by every border
        args_of(1, 3, 1, 17, 1, 4, 1, 3, 0, 0, 1, 2, true),  // planes of one row
        args_of(1, 2, 6, 6, 4, 4, 4, 4, 1, 1, 1, 1, true),
    };
    uint32_t seed = 10;
    for (const mask_args &a : cases) {
        SCOPED_TRACE(testing::Message() << a.h << "x" << a.w << " k " << a.kh << "x" << a.kw
                                        << " s " << a.sh << "x" << a.sw);
        check(a, random_small(a.in_count(), seed++));
        check(a, qk_test::random_eighths(a.in_count(), seed++));
        // All negative: the padded windows hold 0 and match nothing.
        std::vector<double> neg = qk_test::random_eighths(a.in_count(), seed++);
        for (double &v : neg) v = -std::fabs(v) - 1.0;
        check(a, neg);
    }
}

TEST_F(PoolingMask, HalfPositions) {
    mask_args a = args_of(1, 3, 10, 12, 3, 3, 2, 2, 1, 1, 1, 1);
    a.dtype = DT_FP16;
    check(a, random_small(a.in_count(), 30));
}

using PoolingMaskDeathTest = PoolingMask;

TEST_F(PoolingMaskDeathTest, StrideAbove15IsRefused) {
    const mask_args a = args_of(1, 1, 40, 40, 16, 16, 16, 16, 0, 0, 0, 0);
    EXPECT_EXIT(QK_DEATH(qk_test::kernel_request(kKernel, a)), ::testing::ExitedWithCode(233),
                qk_test::request_re(kLayer, kFunc, "[0-9]+", "0").substr(1));
    // One output row of 2 x 20000 input rows leaves no row step.
    const mask_args wide = args_of(1, 1, 2, 20000, 2, 2, 2, 2, 0, 0, 0, 0);
    EXPECT_EXIT(QK_DEATH(qk_test::kernel_request(kKernel, wide)), ::testing::ExitedWithCode(233),
                qk_test::request_re(kLayer, kFunc, "[0-9]+", "top_h_step > 0").substr(1));
    mask_args d = args_of(1, 1, 10, 10, 2, 2, 2, 2, 0, 0, 0, 0);
    d.dh = 2;
    EXPECT_EXIT(QK_DEATH(qk_test::kernel_request(kKernel, d)), ::testing::ExitedWithCode(233),
                qk_test::request_re(kLayer, kFunc, "[0-9]+", "dilation_h == 1").substr(1));
}

TEST_F(PoolingMaskDeathTest, TypeWithoutByteSizeIsRefusedWhateverTheSwitch) {
    // With no element size any window would fit the lane, however tall.
    mask_args a = args_of(1, 1, 4, 4, 2147483646, 2, 2, 2, 0, 0, 0, 0);
    a.oh_given = a.ow_given = 2;
    a.dtype = DT_INT4;
    EXPECT_EXIT(QK_DEATH(forbid_atomic_cmodel_assert(); qk_test::kernel_request(kKernel, a)),
                ::testing::ExitedWithCode(255),
                qk_test::layer_refusal_re(kLayer, kFunc, "tpu_data_type_size(dtype) > 0"));
}

TEST_F(PoolingMaskDeathTest, ZeroStrideOrKernelIsRefusedBeforeAnyCommand) {
    struct bad {
        int kh, sh, sw;
        const char *expr;
    };
    const bad cases[] = {{2, 0, 2, "stride_h > 0"}, {2, 2, 0, "stride_w > 0"}, {0, 2, 2, "kh > 0"}};
    for (const bad &b : cases) {
        SCOPED_TRACE(b.expr);
        mask_args a = args_of(1, 1, 10, 10, 2, 2, 2, 2, 0, 0, 0, 0);
        a.kh = b.kh;
        a.sh = b.sh;
        a.sw = b.sw;
        a.oh_given = a.ow_given = 5;
        EXPECT_EXIT(QK_DEATH(qk_test::kernel_request(kKernel, a)), ::testing::ExitedWithCode(255),
                    qk_test::assert_re(kLayer, kFunc, "[0-9]+", b.expr, "none.").substr(1));
    }
}

}  // namespace

}  // namespace host_pooling_mask_test
