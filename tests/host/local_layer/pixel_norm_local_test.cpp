// The pixel normalisation local kernels on the local-kernel road: float and
// 8-bit input against a double-precision reference, the constant cases, the
// buffer sizes and the refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "host/local_layer/local_float_values.h"
#include "host/local_layer/local_kernel_road.h"
#include "nodechip_norm.h"

namespace host_local_layer_pixel_norm_local_test {

namespace {

using namespace qk_local_test;

constexpr local_addr_t kIn = L(0, 0x0000), kOut = L(0, 0x8000), kW = L(0, 0x10000);
constexpr local_addr_t kB = L(0, 0x10100), kBuf = L(0, 0x11000);

// A five-dimensional shape as the kernels take it. The local tile has four dimensions, so tile()
// folds depth into the batch: (1, 16, 2, 4, 5) becomes (2, 16, 4, 5), with the same element count.
struct Shape5 {
    int n, c, d, h, w;
    dim4 tile() const { return {n * d, c, h, w}; }
    int count() const { return n * c * d * h * w; }
};

// (x - mean_c) / sqrt(var_c + eps) x weight + bias at every position of the
// (N, C, H, W) tile data v (n, c, h, w order).
std::vector<double> reference(const dim4 &t, const std::vector<double> &v, double eps, int affine,
                              const std::vector<float> &wt, const std::vector<float> &bs) {
    // Mean and variance are taken over the channels separately for each batch and position, so
    // neighbouring positions do not influence each other.
    std::vector<double> out(v.size());
    const int hw = t.h * t.w;
    for (int n = 0; n < t.n; n++)
        for (int p = 0; p < hw; p++) {
            double mean = 0, var = 0;
            for (int c = 0; c < t.c; c++) mean += v[((size_t)n * t.c + c) * hw + p];
            mean /= t.c;
            for (int c = 0; c < t.c; c++) {
                const double d = v[((size_t)n * t.c + c) * hw + p] - mean;
                var += d * d;
            }
            // Divides by c, not c - 1, so a single channel gives variance 0 instead of a division
            // by zero.
            var /= t.c;
            for (int c = 0; c < t.c; c++) {
                const size_t at = ((size_t)n * t.c + c) * hw + p;
                double y = (v[at] - mean) / std::sqrt(var + eps);
                // affine is a bit mask: 1 applies the weight, 2 the bias, 3 both, with the weight
                // first.
                if (affine & 1) y *= wt[c];
                if (affine & 2) y += bs[c];
                out[at] = y;
            }
        }
    return out;
}

// Sets up what the float and 8-bit tests share: weight and bias hold one value per channel in the
// output type, even for 8-bit input. The caller supplies the input tensor and the kernel call.
Case pixel_case(const Shape5 &s, const Tensor &in, data_type_t odt, int affine,
                const std::vector<float> &wt, const std::vector<float> &bs,
                std::function<void(const int *)> call) {
    const dim4 pc = {1, s.c, 1, 1};
    Case c{{in, fp_input(kW, pc, odt, wt, true), fp_input(kB, pc, odt, bs, true)},
           {output(kOut, s.tile(), odt)}};
    // Opens the range from kBuf to the end of the lane for intermediate results; the weight and
    // bias tables lie below it and must stay unchanged.
    c.work = {{0x11000, 0x40000}};
    (void)affine;
    // Copies s and call, since the kernel runs after this function has returned. The shape array
    // is built inside, so the pointer stays valid for the whole call.
    c.kernel = [s, call] {
        const int shape[5] = {s.n, s.c, s.d, s.h, s.w};
        call(shape);
    };
    return c;
}

struct FloatRow {
    Shape5 s;
    data_type_t dt;
    int affine;
    // Relative for expected values above 1 in size and absolute below, so results close to 0 are
    // not held to an impossibly tight bound.
    double tol;
};

// The rows with one channel are compared exactly: the mean equals x, so the normalised value is 0
// and only the bias can remain. The other rows cover more channels than lanes, depth above 1 and
// the narrower types with wider tolerances.
TEST_F(LocalRoad, PixelNormFloatMatchesTheReference) {
    const std::vector<FloatRow> rows = {
        {{1, 1, 2, 2, 3}, DT_FP32, 0, 0.0},  // one channel: var 0, output 0
        {{1, 1, 1, 2, 3}, DT_FP32, 1, 0.0},
        {{1, 1, 1, 2, 3}, DT_FP32, 2, 0.0},
        {{1, 1, 1, 2, 3}, DT_FP32, 3, 0.0},
        {{2, 70, 1, 3, 3}, DT_FP32, 3, 1e-5},
        {{1, 16, 2, 4, 5}, DT_FP32, 0, 1e-5},
        {{1, 70, 1, 3, 3}, DT_FP16, 3, 1e-2},
        {{1, 20, 1, 2, 5}, DT_BFP16, 1, 8e-2},
    };
    for (const FloatRow &r : rows) {
        const dim4 t = r.s.tile();
        const std::vector<float> x = pseudo_values(r.s.count(), -3.0f, 5.0f, 7);
        const std::vector<float> wt = pseudo_values(r.s.c, 0.5f, 2.0f, 11);
        const std::vector<float> bs = pseudo_values(r.s.c, -1.0f, 1.0f, 13);
        std::vector<double> xd(x.size());
        // The reference starts from values already rounded to the kernel's type, so converting the
        // inputs does not use up the tolerance. Weight and bias get the same treatment below.
        for (size_t i = 0; i < x.size(); i++) xd[i] = round_to(x[i], r.dt);
        std::vector<float> wr(wt.size()), br(bs.size());
        for (size_t i = 0; i < wt.size(); i++) wr[i] = round_to(wt[i], r.dt);
        for (size_t i = 0; i < bs.size(); i++) br[i] = round_to(bs[i], r.dt);
        const float eps = 1e-5f;
        const data_type_t dt = r.dt;
        const int affine = r.affine;
        Case c = pixel_case(r.s, fp_input(kIn, t, dt, x), dt, affine, wt, bs,
                            [=](const int *shape) {
                                nodechip_pixel_norm_local(kIn, kW, kB, kOut, kBuf, shape, eps,
                                                          affine, dt);
                            });
        ASSERT_TRUE(run(c));
        EXPECT_EQ(c.changed_outside, 0u) << c.first_changed;
        const std::vector<double> want = reference(t, xd, eps, affine, wr, br);
        for (size_t i = 0; i < want.size(); i++) {
            const double got = fp_at(c.out(), i);
            if (r.s.c == 1) {
                // The weight multiplies 0 and drops out; with bit 2 set the result is the rounded
                // bias itself.
                const double exact = affine & 2 ? br[0] : 0.0;
                ASSERT_EQ(got, exact) << i << " affine " << affine;
                continue;
            }
            ASSERT_NEAR(got, want[i], r.tol * std::max(1.0, std::fabs(want[i])))
                << "c " << r.s.c << " type " << (int)dt << " at " << i;
        }
    }
}

// constant fills the input with one value, so that the exact result is 0 at every position.
struct Int8Row {
    Shape5 s;
    data_type_t idt, odt;
    bool constant;
};

// The channel counts choose the width of the sums: 300 channels of -128 add up to -38400, which
// does not fit in int16, while 100 channels reach only -12800.
TEST_F(LocalRoad, PixelNormInt8MatchesTheDequantisedReference) {
    const std::vector<Int8Row> rows = {
        {{1, 300, 1, 2, 2}, DT_INT8, DT_FP32, false},   // 32-bit sums
        {{1, 100, 1, 3, 3}, DT_INT8, DT_FP32, false},   // high-byte copy larger than S2
        {{2, 40, 1, 2, 3}, DT_UINT8, DT_FP32, false},
        {{1, 100, 1, 3, 3}, DT_UINT8, DT_FP16, false},
        // Constant input: E[x^2] - mean^2 rounds below 0 and is clamped.
        {{1, 30, 1, 2, 2}, DT_INT8, DT_FP16, true},
        {{1, 32, 1, 2, 2}, DT_INT8, DT_FP32, true},
    };
    for (const Int8Row &r : rows) {
        const dim4 t = r.s.tile();
        const bool sgn = r.idt == DT_INT8;
        std::vector<uint8_t> q(r.s.count());
        // The upper ends lie just below the next integer, so that floor can also yield 127 and
        // 255.
        const std::vector<float> raw = pseudo_values(q.size(), sgn ? -128.0f : 0.0f,
                                              sgn ? 127.99f : 255.99f, 5);
        // Negative values go through int, because converting a negative float straight to uint8_t
        // is undefined; -5 is stored as 251. The constant byte 179 reads as -77 in the signed
        // rows.
        for (size_t i = 0; i < q.size(); i++)
            q[i] = r.constant ? (uint8_t)-77 : (uint8_t)(int)std::floor(raw[i]);
        const float scale = 0.037f, eps = 1e-3f;
        std::vector<double> xd(q.size());
        // The kernel receives the raw bytes and the scale, while the reference works on the
        // product: -77 becomes about -2.849.
        for (size_t i = 0; i < q.size(); i++)
            xd[i] = (double)scale * (sgn ? (double)(int8_t)q[i] : (double)q[i]);
        // Placeholders for the tables pixel_case places in memory; with affine 0 they do not enter
        // the result.
        const std::vector<float> wt(r.s.c, 1.0f), bs(r.s.c, 0.0f);
        const data_type_t idt = r.idt, odt = r.odt;
        Case c = pixel_case(r.s, input(kIn, t, idt, q), odt, 0, wt, bs, [=](const int *shape) {
            nodechip_pixel_norm_fix8b_local(kIn, kW, kB, kOut, kBuf, shape, scale, eps, 0, idt,
                                            odt);
        });
        ASSERT_TRUE(run(c));
        EXPECT_EQ(c.changed_outside, 0u) << c.first_changed;
        const std::vector<double> want = reference(t, xd, eps, 0, wt, bs);
        const double tol = odt == DT_FP32 ? 1e-4 : 2e-2;
        for (size_t i = 0; i < want.size(); i++) {
            const double got = fp_at(c.out(), i);
            // Checked against 0 itself rather than the reference, whose own mean may carry a tiny
            // rounding error.
            if (r.constant) {
                ASSERT_EQ(got, 0.0) << i;
                continue;
            }
            ASSERT_NEAR(got, want[i], tol * std::max(1.0, std::fabs(want[i])))
                << "c " << r.s.c << " at " << i;
        }
    }
}

// The expected sums have two parts: the larger of the full tile and the statistics held as FP32,
// plus two statistics buffers. Nine positions are padded to 64 bytes, which is 16 elements in FP32
// and 32 in FP16.
TEST(PixelNormBufferSize, FollowsTheLayout) {
    // Aligned sizes per lane: FP32 (1, 100, 3, 3): 2 rows x 16 x 4 = 128 bytes,
    // statistics (1, 64, 3, 3) 64 bytes.
    const int s1[5] = {1, 100, 1, 3, 3};
    EXPECT_EQ(nodechip_pixel_norm_local_buffer_size(s1, DT_FP32), 128 + 2 * 64);
    // FP16: full 2 x 32 x 2 = 128, statistics 64, as FP32 128: max(128, 128) + 128.
    EXPECT_EQ(nodechip_pixel_norm_local_buffer_size(s1, DT_FP16), 128 + 2 * 64);
    // FP16 (2, 10, 1, 1, 40): full 2 x 64 x 2 = 256, statistics 256, as FP32 512.
    const int s2[5] = {2, 10, 1, 1, 40};
    // Here the statistics decide the first part: 10 channels fill one row per lane, so the full
    // tile is no larger than the statistics, and the FP32 form needs twice that. The total is 512
    // + 512 = 1024 bytes.
    EXPECT_EQ(nodechip_pixel_norm_local_buffer_size(s2, DT_FP16), 512 + 2 * 256);
    // Int8 kernel, in DT_INT32: full 128 + statistics 2 x 64.
    EXPECT_EQ(nodechip_pixel_norm_fix8b_local_buffer_size(s1, DT_INT8), 128 + 2 * 64);
}

// 4 is the first value beyond the two mask bits. Both kernels have the same check, but at
// different source lines, so each row names its own path, function and line.
TEST_F(LocalRoad, PixelNormRefusesAffineFour) {
    const int shape[5] = {1, 4, 1, 2, 2};
    struct Row {
        const char *path, *func, *line;
        // The calls capture shape by reference, which works because it outlives the loop that runs
        // them.
        std::function<void()> call;
    };
    const std::vector<Row> rows = {
        {"firmware_core/src/local_layer/nodechip_pixel_norm_local", "nodechip_pixel_norm_local",
         "352",
         [&] { nodechip_pixel_norm_local(kIn, kW, kB, kOut, kBuf, shape, 1e-5f, 4, DT_FP32); }},
        {"firmware_core/src/local_layer/nodechip_pixel_norm_fix8b_local",
         "nodechip_pixel_norm_fix8b_local", "592",
         [&] {
             nodechip_pixel_norm_fix8b_local(kIn, kW, kB, kOut, kBuf, shape, 1.0f, 1e-5f, 4,
                                             DT_INT8, DT_FP32);
         }},
    };
    for (const Row &r : rows) {
        Case c;
        c.kernel = r.call;
        EXPECT_EXIT(QK_DEATH(run(c)), testing::ExitedWithCode(233),
                    qk_test::request_re(r.path, r.func, r.line, "0 <= affine && affine < 4")
                        .substr(1))
            << r.line;
    }
}

}  // namespace

}  // namespace host_local_layer_pixel_norm_local_test
