// Float 2-D pooling sliced through local memory: a kernel registered by name
// runs the data split and the slice loop on tensors in global memory, the
// host compares the planes with a plain window loop written here (pads,
// divisor rules of both average modes), and the data split's choices are
// checked against the arithmetic done by hand.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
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

namespace host_pooling_parallel_test {

namespace {

constexpr uint64_t kMem = 64ull << 20;
constexpr uint64_t G = GLOBAL_MEM_START_ADDR;
constexpr uint64_t kIn = G, kOut = G + (24ull << 20);
constexpr uint32_t kGuard = 0xeeeeeeeeu;
constexpr const char *kKernel = "pooling_parallel_test";
constexpr const char *kLayer = "firmware_core/src/global_layer/nodechip_pooling_parallel";

using qk_test::as_f32;
using qk_test::read_back;
using qk_test::write_global;

struct geom {
    int n, c, h, w, kh, kw, sh, sw, pt, pb, pl, pr;
    bool ceil_mode;
    int out(int in, int k, int s, int p0, int p1) const {
        const int span = in + p0 + p1 - k;
        return (ceil_mode ? (span + s - 1) / s : span / s) + 1;
    }
    int oh() const { return out(h, kh, sh, pt, pb); }
    int ow() const { return out(w, kw, sw, pl, pr); }
    size_t in_count() const { return (size_t)n * c * h * w; }
    size_t out_count() const { return (size_t)n * c * oh() * ow(); }
};

// The record the test kernel reads.
struct pool_args {
    geom g;
    int32_t oh, ow, dh, dw, avg, mode, relu;
    float limit;
    int32_t dtype;
    int32_t given;  // 1: use the split below instead of asking for one
    float ratio;
    int32_t nc_slice, h_slice;
    int32_t large_stride;  // 1: the road for strides above 15
};

void pool_kernel(const void *record) {
    pool_args a;
    memcpy(&a, record, sizeof(a));
    const geom &g = a.g;
    if (a.large_stride) {
        tpu_initialize();
        nodechip_pooling_parallel_special_case(kIn, kOut, g.n, g.c, g.h, g.w, a.oh, a.ow, g.kh,
                                               g.kw, g.pt, g.pl, g.pb, g.pr, g.sh, g.sw, a.dh,
                                               a.dw, a.avg, a.mode, a.relu, a.limit,
                                               (data_type_t)a.dtype);
        tpu_poll();
        return;
    }
    pooling_split_t s = {a.nc_slice, a.h_slice, a.ratio};
    if (!a.given &&
        !global_pooling_data_split(g.n, g.c, g.h, g.w, a.oh, a.ow, g.kh, g.kw, a.dh, a.dw, g.pt,
                                   g.pl, g.sh, (data_type_t)a.dtype, &s))
        return;
    tpu_initialize();
    nodechip_pooling_parallel(kIn, kOut, g.n, g.c, g.h, g.w, a.oh, a.ow, g.kh, g.kw, g.pt, g.pl,
                              g.pb, g.pr, g.sh, g.sw, a.dh, a.dw, a.avg, a.mode, a.relu, a.limit,
                              (data_type_t)a.dtype, s.ratio, s.nc_slice, s.h_slice);
    tpu_poll();
}

pool_args args_of(const geom &g, int avg, int mode, data_type_t dtype) {
    pool_args a = {};
    a.g = g;
    a.oh = g.oh();
    a.ow = g.ow();
    a.dh = a.dw = 1;
    a.avg = avg;
    a.mode = mode;
    a.dtype = dtype;
    return a;
}

// Plain pooling: windows from i x stride - pad; the maximum of the input
// elements inside, or their sum divided by their count (mode 1), by the
// positions inside the input and the caller's pads (mode 0) or by the whole
// window (other modes).
std::vector<double> reference(const std::vector<double> &x, const geom &g, bool average,
                              int mode, std::vector<double> *scale = nullptr) {
    std::vector<double> y;
    for (int p = 0; p < g.n * g.c; p++)
        for (int i = 0; i < g.oh(); i++)
            for (int j = 0; j < g.ow(); j++) {
                double best = -INFINITY, sum = 0.0, magnitude = 0.0;
                int real = 0, positions = 0;
                for (int r = 0; r < g.kh; r++)
                    for (int q = 0; q < g.kw; q++) {
                        const int yy = i * g.sh - g.pt + r, xx = j * g.sw - g.pl + q;
                        if (yy >= -g.pt && yy < g.h + g.pb && xx >= -g.pl && xx < g.w + g.pr)
                            positions++;
                        if (yy < 0 || yy >= g.h || xx < 0 || xx >= g.w) continue;
                        const double v = x[((size_t)p * g.h + yy) * g.w + xx];
                        best = std::max(best, v);
                        sum += v;
                        magnitude += std::fabs(v);
                        real++;
                    }
                const int divisor = mode == 1 ? real : mode == 0 ? positions : g.kh * g.kw;
                y.push_back(!average ? best : sum / divisor);
                if (scale) scale->push_back(magnitude / divisor);
            }
    return y;
}

// FP16 or BF16 bits of a value both hold exactly.
uint16_t bits(data_type_t dt, double v) {
    const float f = (float)v;
    if (dt == DT_FP16) return qk_test::exact_half_bits(f);
    uint32_t b;
    memcpy(&b, &f, 4);
    return (uint16_t)(b >> 16);
}

class PoolingParallel : public ::testing::Test {
protected:
    static void SetUpTestSuite() { tpu_register_kernel_func(kKernel, pool_kernel); }
    void SetUp() override { ASSERT_EQ(qk_host_open(0, kMem), 0); }
    void TearDown() override {
        allow_atomic_cmodel_assert();
        EXPECT_EQ(qk_host_close(0), 0);
    }
    void guard(size_t bytes) {
        write_global(kOut, std::vector<uint32_t>((bytes + 3) / 4 + 8, kGuard));
    }
    void run(const pool_args &a) { ASSERT_EQ(qk_test::kernel_request(kKernel, a), 0); }
    // FP32 output against want, and the guard words behind it. Averages
    // agree within 1e-6 relative to the window's scale (the mean magnitude
    // of its terms), as the sum of the scaled terms rounds each of them.
    void expect_f32(const std::vector<double> &want, bool average,
                    const std::vector<double> &scale = {}) {
        const std::vector<float> got = read_back<float>(kOut, want.size());
        for (size_t i = 0; i < want.size(); i++) {
            if (average)
                ASSERT_NEAR(got[i], want[i], (std::fabs(want[i]) + scale[i]) * 1e-6 + 1e-9) << i;
            else
                ASSERT_EQ(got[i], (float)want[i]) << i;
        }
        for (uint32_t v : read_back<uint32_t>(kOut + want.size() * 4, 8)) ASSERT_EQ(v, kGuard);
    }
    // Maxima in FP16 and BF16 of values both hold exactly.
    void check_16bit_maxima(const geom &g, const std::vector<double> &x, bool large_stride) {
        const std::vector<double> want = reference(x, g, false, 0);
        for (data_type_t dt : {DT_FP16, DT_BFP16}) {
            SCOPED_TRACE(dt);
            std::vector<uint16_t> in(x.size());
            for (size_t i = 0; i < x.size(); i++) in[i] = bits(dt, x[i]);
            write_global(kIn, in);
            guard(want.size() * 2);
            pool_args a = args_of(g, 0, 0, dt);
            a.large_stride = large_stride;
            run(a);
            const std::vector<uint16_t> got = read_back<uint16_t>(kOut, want.size());
            for (size_t i = 0; i < want.size(); i++) ASSERT_EQ(got[i], bits(dt, want[i])) << i;
        }
    }
    void check_f32(const geom &g, uint32_t seed, bool large_stride = false) {
        const std::vector<double> x = qk_test::random_eighths(g.in_count(), seed);
        write_global(kIn, as_f32(x));
        for (int kind : {0, 1, 2}) {
            SCOPED_TRACE(testing::Message() << "kind " << kind);
            guard(g.out_count() * 4);
            pool_args a = args_of(g, kind > 0, kind == 2 ? 1 : 0, DT_FP32);
            a.large_stride = large_stride;
            run(a);
            std::vector<double> scale;
            const std::vector<double> want = reference(x, g, kind > 0, kind == 2 ? 1 : 0, &scale);
            expect_f32(want, kind > 0, scale);
        }
    }
};

TEST_F(PoolingParallel, Fp32CasesMatchThePlainLoop) {
    const geom cases[] = {
        {1, 3, 10, 10, 3, 3, 2, 2, 1, 1, 1, 1, false},
        {2, 5, 17, 13, 3, 3, 2, 2, 1, 1, 1, 1, true},
        {1, 4, 20, 20, 7, 7, 1, 1, 3, 3, 3, 3, false},
        {1, 2, 40, 40, 5, 5, 15, 15, 0, 0, 0, 0, false},
        {1, 3, 31, 29, 7, 5, 4, 3, 2, 0, 0, 2, true},
        {1, 70, 9, 9, 2, 2, 2, 2, 0, 0, 0, 0, true},  // output needs one row below the input
        {3, 1, 16, 33, 3, 7, 3, 5, 1, 2, 3, 1, false},
        {1, 2, 31, 30, 6, 2, 15, 1, 0, 0, 1, 0, true},
    };
    uint32_t seed = 1;
    for (const geom &g : cases) {
        SCOPED_TRACE(testing::Message() << g.h << "x" << g.w << " k " << g.kh << "x" << g.kw
                                        << " s " << g.sh << "x" << g.sw);
        check_f32(g, seed++);
    }
}

TEST_F(PoolingParallel, HalfAndBfloatMaxima) {
    const geom g = {2, 3, 11, 9, 3, 3, 2, 2, 1, 1, 1, 1, true};
    check_16bit_maxima(g, qk_test::random_eighths(g.in_count(), 7), false);
}

TEST_F(PoolingParallel, ReluAndLimit) {
    struct relu_case {
        geom g;
        bool large_stride;
        float limit;
    };
    const relu_case cases[] = {
        {{1, 3, 10, 12, 2, 2, 2, 2, 0, 0, 0, 0, false}, false, 60.0f},
        {{1, 3, 40, 45, 16, 16, 16, 16, 2, 2, 1, 1, true}, true, 100.0f},
    };
    for (const relu_case &t : cases) {
        SCOPED_TRACE(t.large_stride);
        const std::vector<double> x = qk_test::random_eighths(t.g.in_count(), 3);
        write_global(kIn, as_f32(x));
        pool_args a = args_of(t.g, 0, 0, DT_FP32);
        a.relu = 1;
        a.limit = t.limit;
        a.large_stride = t.large_stride;
        guard(t.g.out_count() * 4);
        run(a);
        std::vector<double> want = reference(x, t.g, false, 0);
        for (double &v : want) v = std::min(std::max(v, 0.0), (double)t.limit);
        expect_f32(want, false);
    }
}

TEST_F(PoolingParallel, SmallPlanesRunSeveralSlices) {
    // 56 x 56 planes pooled to 28 x 28: r = 0.5, ratio 0.8, 6 banks per
    // input buffer, 7.84 planes per lane: slices of 448 planes.
    const geom g = {2, 500, 56, 56, 2, 2, 2, 2, 0, 0, 0, 0, false};
    pooling_split_t s = {};
    ASSERT_EQ(global_pooling_data_split(g.n, g.c, g.h, g.w, g.oh(), g.ow(), g.kh, g.kw, 1, 1, 0,
                                        0, g.sh, DT_FP32, &s),
              1);
    EXPECT_EQ(s.nc_slice, 448);
    EXPECT_EQ(s.h_slice, 56);
    EXPECT_FLOAT_EQ(s.ratio, 0.8f);
    check_f32(g, 11);
}

TEST_F(PoolingParallel, LargePlaneRunsSeveralRowSteps) {
    const geom g = {1, 1, 2000, 2000, 3, 3, 1, 1, 1, 1, 1, 1, false};
    pooling_split_t s = {};
    ASSERT_EQ(global_pooling_data_split(1, 1, 2000, 2000, 2000, 2000, 3, 3, 1, 1, 1, 1, 1,
                                        DT_FP32, &s),
              1);
    EXPECT_EQ(s.nc_slice, 64);
    // ratio 2 / 3: 5 banks, rows until 2000-wide FP32 rows fit 80 KiB.
    EXPECT_FLOAT_EQ(s.ratio, 2.0f / 3.0f);
    const int rows = (5 * 16384) / (2000 * 4);
    EXPECT_EQ(s.h_slice, rows - 2);
    EXPECT_LT(s.h_slice, 2000);
    const std::vector<double> x = qk_test::random_eighths(g.in_count(), 21);
    write_global(kIn, as_f32(x));
    guard(g.out_count() * 4);
    run(args_of(g, 0, 0, DT_FP32));
    expect_f32(reference(x, g, false, 0), false);
    // Average in mode 0: only the first step has top padding and only the
    // last bottom padding, or the border rows would be divided wrongly.
    guard(g.out_count() * 4);
    run(args_of(g, 1, 0, DT_FP32));
    std::vector<double> scale;
    const std::vector<double> want = reference(x, g, true, 0, &scale);
    expect_f32(want, true, scale);
}

TEST_F(PoolingParallel, MoreThan65535PlanesGoInBatches) {
    // 2 x 2 planes: 1280 planes per lane, slices of 81920 planes.
    const geom g = {2, 70000, 2, 2, 2, 2, 2, 2, 0, 0, 0, 0, false};
    pooling_split_t s = {};
    ASSERT_EQ(global_pooling_data_split(g.n, g.c, 2, 2, 1, 1, 2, 2, 1, 1, 0, 0, 2, DT_FP32, &s),
              1);
    EXPECT_EQ(s.nc_slice, 81920);
    check_f32(g, 5);
}

TEST_F(PoolingParallel, WholePlaneWindowIsOneWindow) {
    const geom g = {1, 5, 5, 7, 5, 7, 2, 2, 0, 0, 0, 0, false};
    ASSERT_EQ(g.oh(), 1);
    check_f32(g, 9);
}

TEST_F(PoolingParallel, SplitRefusals) {
    pooling_split_t s = {-7, -7, -7.0f};
    EXPECT_EQ(global_pooling_data_split(1, 1, 10, 10, 5, 5, 2, 2, 1, 1, 3, 0, 2, DT_FP32, &s), 0);
    EXPECT_EQ(global_pooling_data_split(1, 1, 10, 10, 5, 5, 2, 2, 1, 1, 0, 3, 2, DT_FP32, &s), 0);
    // A 12-row window over planes whose rows barely fit: too few rows.
    EXPECT_EQ(global_pooling_data_split(1, 1, 4000, 8000, 3990, 7990, 11, 11, 1, 1, 0, 0, 1,
                                        DT_FP32, &s),
              0);
    EXPECT_EQ(s.nc_slice, -7);
    EXPECT_EQ(s.h_slice, -7);
    EXPECT_EQ(s.ratio, -7.0f);
}

TEST_F(PoolingParallel, NoPlanesIssueNothing) {
    geom g = {0, 3, 10, 10, 2, 2, 2, 2, 0, 0, 0, 0, false};
    guard(64);
    pool_args a = args_of(g, 0, 0, DT_FP32);
    a.given = 1;
    a.ratio = 0.8f;
    a.nc_slice = 64;
    a.h_slice = 10;
    run(a);
    for (uint32_t v : read_back<uint32_t>(kOut, 16)) EXPECT_EQ(v, kGuard);
}

TEST_F(PoolingParallel, StridesAbove15MatchThePlainLoop) {
    const geom cases[] = {
        {1, 3, 64, 48, 16, 16, 16, 16, 0, 0, 0, 0, false},  // two row and two column parts
        {1, 2, 40, 40, 17, 17, 17, 17, 0, 0, 0, 0, true},   // parts of one row or column
        {2, 3, 11, 70, 3, 3, 2, 20, 1, 1, 1, 1, false},     // columns only
        {1, 70, 37, 41, 5, 7, 16, 18, 2, 2, 3, 3, false},    // windows cut by every border
        {1, 3, 1, 50, 1, 4, 16, 16, 0, 0, 2, 2, false},      // planes of one row
        {1, 2, 40, 50, 20, 20, 16, 17, 18, 3, 17, 2, true},  // pads deeper than a stride
        {2, 100, 32, 32, 16, 16, 16, 16, 3, 3, 3, 3, true},  // several planes per lane
    };
    uint32_t seed = 40;
    for (const geom &g : cases) {
        SCOPED_TRACE(testing::Message() << g.h << "x" << g.w << " k " << g.kh << "x" << g.kw
                                        << " s " << g.sh << "x" << g.sw);
        check_f32(g, seed++, true);
    }
}

TEST_F(PoolingParallel, OtherAverageModesDivideByTheWholeWindow) {
    // Modes other than 0 and 1 keep the divisor at kh x kw, border windows
    // and the extra ceil-mode row and column included, on both roads.
    const struct {
        geom g;
        bool large_stride;
    } cases[] = {
        {{1, 3, 10, 11, 3, 3, 2, 2, 1, 1, 1, 1, true}, false},
        {{1, 70, 34, 39, 5, 7, 16, 18, 2, 0, 3, 0, true}, true},
    };
    uint32_t seed = 90;
    for (const auto &t : cases) {
        const geom &g = t.g;
        SCOPED_TRACE(testing::Message() << "large stride " << t.large_stride);
        const std::vector<double> x = qk_test::random_eighths(g.in_count(), seed++);
        write_global(kIn, as_f32(x));
        guard(g.out_count() * 4);
        pool_args a = args_of(g, 1, 2, DT_FP32);
        a.large_stride = t.large_stride;
        run(a);
        std::vector<double> scale;
        const std::vector<double> want = reference(x, g, true, 2, &scale);
        expect_f32(want, true, scale);
    }
}

TEST_F(PoolingParallel, StridesAbove15HalfAndBfloat) {
    const geom g = {1, 3, 40, 45, 16, 16, 16, 16, 2, 2, 1, 1, true};
    check_16bit_maxima(g, qk_test::random_eighths(g.in_count(), 60), true);
}

TEST_F(PoolingParallel, DilationAbove15GathersRows) {
    // Two rows 20 apart with stride_h 1, three columns with stride_w 16.
    const geom g = {1, 3, 50, 40, 2, 3, 1, 16, 0, 0, 0, 0, false};
    const int dh = 20, oh = 50 - dh, ow = (40 - 3) / 16 + 1;
    const std::vector<double> x = qk_test::random_eighths(g.in_count(), 61);
    write_global(kIn, as_f32(x));
    pool_args a = args_of(g, 0, 0, DT_FP32);
    a.oh = oh;
    a.ow = ow;
    a.dh = dh;
    a.large_stride = 1;
    guard((size_t)g.c * oh * ow * 4);
    run(a);
    std::vector<double> want;
    for (int p = 0; p < g.c; p++)
        for (int i = 0; i < oh; i++)
            for (int j = 0; j < ow; j++) {
                double best = -INFINITY;
                for (int r = 0; r < g.kh; r++)
                    for (int q = 0; q < g.kw; q++)
                        best = std::max(best, x[((size_t)p * g.h + i + r * dh) * g.w + j * 16 + q]);
                want.push_back(best);
            }
    expect_f32(want, false);
}

TEST_F(PoolingParallel, StridesAbove15OnAPlaneLargerThanALane) {
    // Row sections, then (one output row of 6000-wide rows does not fit)
    // column sections.
    check_f32({1, 2, 300, 300, 16, 16, 16, 16, 0, 0, 0, 0, false}, 50, true);
    check_f32({1, 1, 20, 6000, 20, 3, 16, 16, 1, 0, 0, 1, false}, 51, true);
}

using PoolingParallelDeathTest = PoolingParallel;

TEST_F(PoolingParallelDeathTest, DilationIsRefused) {
    const geom g = {1, 1, 10, 10, 2, 2, 2, 2, 0, 0, 0, 0, false};
    pool_args a = args_of(g, 0, 0, DT_FP32);
    a.dh = 2;
    EXPECT_EXIT(QK_DEATH(qk_test::kernel_request(kKernel, a)), ::testing::ExitedWithCode(233),
                qk_test::request_re(kLayer, "nodechip_pooling_parallel", "[0-9]+",
                                    "dilation_h == 1")
                    .substr(1));
}

TEST_F(PoolingParallelDeathTest, LargeStrideRefusals) {
    struct refusal {
        geom g;
        int oh, ow, dh, dw;
        const char *func, *expr;
    };
    const refusal cases[] = {
        // A dilation and a window both above 15 where the stride fits.
        {{1, 1, 300, 40, 16, 2, 1, 16, 0, 0, 0, 0, false}, 1, 3, 16, 1,
         "nodechip_pooling_parallel_special_case", "0"},
        {{1, 1, 40, 300, 2, 16, 16, 1, 0, 0, 0, 0, false}, 3, 1, 1, 16, "_extract_w_pooling",
         "false"},
        // Not even one output element's rows fit a lane.
        {{1, 1, 40000, 1, 40000, 1, 16, 16, 0, 0, 0, 0, false}, 1, 1, 1, 1,
         "global_pooling_data_split_stride_gt_15", "0"},
    };
    for (const refusal &t : cases) {
        SCOPED_TRACE(t.func);
        pool_args a = args_of(t.g, 0, 0, DT_FP32);
        a.oh = t.oh;
        a.ow = t.ow;
        a.dh = t.dh;
        a.dw = t.dw;
        a.large_stride = 1;
        EXPECT_EXIT(QK_DEATH(qk_test::kernel_request(kKernel, a)), ::testing::ExitedWithCode(233),
                    qk_test::request_re(kLayer, t.func, "[0-9]+", t.expr).substr(1));
    }
}

TEST_F(PoolingParallelDeathTest, ZeroStrideOrKernelIsRefused) {
    struct bad {
        int kh, sh, sw;
        const char *expr;
    };
    const bad cases[] = {{2, 0, 2, "stride_h > 0"}, {2, 2, 0, "stride_w > 0"}, {0, 2, 2, "kh > 0"}};
    // The slice loop, then the road for strides above 15.
    for (int large : {0, 1})
        for (const bad &b : cases) {
            SCOPED_TRACE(testing::Message() << b.expr << " road " << large);
            pool_args a = args_of({1, 1, 40, 40, 2, 2, 2, 2, 0, 0, 0, 0, false}, 0, 0, DT_FP32);
            a.g.kh = b.kh;
            a.g.sh = b.sh;
            a.g.sw = b.sw;
            a.given = 1;
            a.ratio = 0.8f;
            a.nc_slice = 64;
            a.h_slice = 10;
            a.large_stride = large;
            const char *func =
                large ? "nodechip_pooling_parallel_special_case" : "nodechip_pooling_parallel";
            EXPECT_EXIT(QK_DEATH(qk_test::kernel_request(kKernel, a)),
                        ::testing::ExitedWithCode(255),
                        qk_test::assert_re(kLayer, func, "[0-9]+", b.expr, "none.").substr(1));
        }
    // Refused the same way by the split, whatever the switch.
    forbid_atomic_cmodel_assert();
    pooling_split_t s = {};
    EXPECT_EXIT(QK_DEATH(global_pooling_data_split(1, 1, 10, 10, 5, 5, 2, 2, 1, 1, 0, 0, 0,
                                                   DT_FP32, &s)),
                ::testing::ExitedWithCode(255),
                qk_test::assert_re(kLayer, "global_pooling_data_split", "[0-9]+", "stride_h > 0",
                                   "none."));
}

}  // namespace

}  // namespace host_pooling_parallel_test
