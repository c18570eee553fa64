// The filter kernels end to end: the host runtime posts each by name with
// its record, the firmware slices the image into lanes of row windows with
// mirrored borders and convolves them; the planes read back equal plain
// references written with the textbook mirror padding. Weights are
// multiples of 1/256, so every float sum is exact whatever its order. Also
// the plans that are refused.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "host/cv_test_util.h"
#include "qk_device_cv_filter.h"

namespace host_cv_filter_end_to_end_test {

namespace {

using qk_test::CvKernelTest;
using qk_test::put;
using qk_test::random_bytes;
using qk_test::read_back;

constexpr uint8_t kGuard = 0xa5;
constexpr const char *kBlurPath = "firmware_core/src/cv/qk_device_cv_gaussinan_blur";

// Weights k / 256 with k in [0, 40).
std::vector<float> random_weights(int n, uint32_t seed) {
    std::mt19937 g(seed);
    std::vector<float> w(n);
    for (float &x : w) x = (float)(g() % 40) / 256.0f;
    return w;
}

// Index x mirrored into [0, n) without repeating the edge.
int mirror(int x, int n) {
    if (x < 0) x = -x;
    if (x >= n) x = 2 * (n - 1) - x;
    return x;
}

// An 8-bit image: pixel (y, x) at y * stride + x * step.
struct image {
    int w, h, stride, step;
    const uint8_t *p;
    int at(int y, int x) const { return p[(size_t)y * stride + (size_t)x * step]; }
};

// Stride-s filtering with mirror padding of (kh - 1) / 2 rows and (kw - 1)
// / 2 columns, the sum times scale, rounded half away from zero, saturated.
uint8_t filtered(const image &im, const std::vector<float> &k, int kw, int kh, int y, int x,
                 float scale = 1.0f) {
    double sum = 0;
    for (int i = 0; i < kh; i++)
        for (int j = 0; j < kw; j++)
            sum += (double)k[(size_t)i * kw + j] *
                   im.at(mirror(y + i - (kh - 1) / 2, im.h), mirror(x + j - (kw - 1) / 2, im.w));
    return qk_test::sat_u8(sum * scale);
}

// ---- Gaussian blur ------------------------------------------------------------------

class CvBlurTest : public CvKernelTest {
protected:
    struct plane {
        int w, h, src_stride, dst_stride;
    };

    // Filters the planes (planar) and checks each against the reference,
    // the padding bytes of the destination rows keeping their guard.
    void planar_and_check(const std::vector<plane> &planes, int kw, int kh,
                          const std::vector<float> &k) {
        cv_gaussinan_blur_param_t rec = {};
        rec.channels = (int)planes.size();
        rec.kw = kw;
        rec.kh = kh;
        rec.kernel_addr = put_values(k);
        std::vector<std::vector<uint8_t>> src;
        for (size_t i = 0; i < planes.size(); i++) {
            const plane &p = planes[i];
            src.push_back(random_bytes((size_t)p.h * p.src_stride, 100 + (uint32_t)i));
            rec.src_addr[i] = put_values(src[i]);
            rec.dst_addr[i] = alloc((size_t)p.h * p.dst_stride + 64);
            put(rec.dst_addr[i], std::vector<uint8_t>((size_t)p.h * p.dst_stride + 64, kGuard));
            rec.width[i] = p.w;
            rec.height[i] = p.h;
            rec.src_stride[i] = p.src_stride;
            rec.dst_stride[i] = p.dst_stride;
        }
        ASSERT_EQ(run("cv_gaussinan_blur_", rec), 0);
        for (size_t i = 0; i < planes.size(); i++) {
            const plane &p = planes[i];
            const image im{p.w, p.h, p.src_stride, 1, src[i].data()};
            const auto got = read_back<uint8_t>(rec.dst_addr[i], (size_t)p.h * p.dst_stride + 64);
            int bad = 0;
            for (int y = 0; y < p.h; y++)
                for (int x = 0; x < p.dst_stride; x++) {
                    const uint8_t want = x < p.w ? filtered(im, k, kw, kh, y, x) : kGuard;
                    const uint8_t g = got[(size_t)y * p.dst_stride + x];
                    if (g != want && bad++ < 5)
                        ADD_FAILURE() << "plane " << i << " at (" << y << ", " << x << "): " << +g
                                      << " want " << +want;
                }
            EXPECT_EQ(bad, 0) << "plane " << i;
            EXPECT_EQ(got[(size_t)p.h * p.dst_stride], kGuard);
        }
    }
};

TEST_F(CvBlurTest, CentreOnlyKernelReproducesPlanesOfDifferentShapes) {
    std::vector<float> k(9, 0.0f);
    k[4] = 1.0f;
    planar_and_check({{37, 5, 40, 45}, {64, 130, 70, 64}, {300, 3, 301, 310}}, 3, 3, k);
}

TEST_F(CvBlurTest, RandomKernelsEqualTheReference) {
    struct shape {
        int kw, kh;
        std::vector<plane> planes;
    };
    const std::vector<shape> cases = {
        {5, 5, {{20, 5, 20, 24}, {100, 900, 100, 100}}},  // tiny; several lanes per slice
        {3, 5, {{1000, 70, 1003, 1001}}},
        {7, 3, {{9, 2000, 9, 9}}},                       // many rows per lane, 2 slices
        {1, 1, {{5, 3, 5, 5}}},
    };
    for (const shape &c : cases) {
        SCOPED_TRACE(std::to_string(c.kw) + " x " + std::to_string(c.kh));
        planar_and_check(c.planes, c.kw, c.kh, random_weights(c.kw * c.kh, 3 + c.kw));
    }
}

TEST_F(CvBlurTest, LastSliceWithASmallRemainderEnds) {
    // R = 9 rows per window, r = 5, slices of 320 rows, 1 row left over.
    planar_and_check({{3272, 321, 3272, 3272}}, 5, 5, random_weights(25, 17));
}

TEST_F(CvBlurTest, PackedImageFiltersEachChannelAndWritesEveryByte) {
    const int w = 50, h = 70, stride = 3 * w + 6;
    const std::vector<float> k = random_weights(9, 5);
    const auto src = random_bytes((size_t)h * stride, 77);
    cv_gaussinan_blur_param_t rec = {};
    rec.is_packed = 1;
    rec.kw = rec.kh = 3;
    rec.kernel_addr = put_values(k);
    rec.src_addr[0] = put_values(src);
    rec.dst_addr[0] = alloc((size_t)h * stride + 64);
    put(rec.dst_addr[0], std::vector<uint8_t>((size_t)h * stride + 64, kGuard));
    rec.width[0] = w;
    rec.height[0] = h;
    rec.src_stride[0] = rec.dst_stride[0] = stride;
    ASSERT_EQ(run("cv_gaussinan_blur_", rec), 0);
    const auto got = read_back<uint8_t>(rec.dst_addr[0], (size_t)h * stride + 64);
    int bad = 0;
    for (int c = 0; c < 3; c++) {
        const image im{w, h, stride, 3, src.data() + c};
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++) {
                const uint8_t g = got[(size_t)y * stride + 3 * x + c];
                const uint8_t want = filtered(im, k, 3, 3, y, x);
                if (g != want && bad++ < 5)
                    ADD_FAILURE() << "channel " << c << " at (" << y << ", " << x << "): " << +g
                                  << " want " << +want;
            }
    }
    EXPECT_EQ(bad, 0);
    for (int y = 0; y < h; y++)
        for (int x = 3 * w; x < stride; x++) EXPECT_EQ(got[(size_t)y * stride + x], kGuard);
}

TEST_F(CvBlurTest, PlansThatCannotHoldTheWindowAreRefused) {
    cv_gaussinan_blur_param_t rec = {};
    rec.channels = 1;
    rec.kw = rec.kh = 5;
    rec.width[0] = 7000;
    rec.height[0] = 10;
    rec.src_stride[0] = rec.dst_stride[0] = 7000;
    EXPECT_EXIT(QK_DEATH(run("cv_gaussinan_blur_", rec)), testing::ExitedWithCode(233),
                qk_test::err_re(kBlurPath, "cv_gaussinan_blur_", "R >= kh"));
    EXPECT_EXIT(QK_DEATH(forbid_atomic_cmodel_assert(); run("cv_gaussinan_blur_", rec)),
                testing::ExitedWithCode(255),
                qk_test::assert_form_re(kBlurPath, "cv_gaussinan_blur_", "R >= kh"));
    rec.width[0] = 10;
    rec.channels = 4;
    EXPECT_EXIT(QK_DEATH(run("cv_gaussinan_blur_", rec)), testing::ExitedWithCode(233),
                qk_test::err_re(kBlurPath, "cv_gaussinan_blur_", "param->channels <= 3"));
}

TEST_F(CvBlurTest, RecordSizesPastTheIntRangeAreRefusedBeforeAnyCommand) {
    cv_gaussinan_blur_param_t rec = {};
    rec.channels = 1;
    rec.kernel_addr = put_values(std::vector<float>(25, 1.0f));
    const uint64_t src = put_values(std::vector<uint8_t>(8 * 256, 1));
    rec.src_addr[0] = src;
    rec.dst_addr[0] = src;
    rec.height[0] = 256;
    rec.src_stride[0] = 8;
    struct size_case {
        int kw, kh, width, dst_stride;
        const char *expr;
    };
    // A padded row or a window past every int: no rows fit. Four rows per
    // lane times a destination stride of 2^30 has no 32-bit lane stride.
    const size_case cases[] = {
        {5, 5, 2147483647, 8, "R >= kh"},
        {2147483647, 2147483647, 8, 8, "R >= kh"},
        {5, 5, 8, 1 << 30, "rows_per_lane * dst_stride fits in int"},
        {5, 5, 8, -(1 << 30), "rows_per_lane * dst_stride fits in int"},
    };
    for (const size_case &c : cases) {
        rec.kw = c.kw;
        rec.kh = c.kh;
        rec.width[0] = c.width;
        rec.dst_stride[0] = c.dst_stride;
        EXPECT_EXIT(QK_DEATH(run("cv_gaussinan_blur_", rec)), testing::ExitedWithCode(233),
                    qk_test::err_re(kBlurPath, "cv_gaussinan_blur_", c.expr))
            << c.kw << " " << c.width << " " << c.dst_stride;
        EXPECT_EXIT(QK_DEATH(forbid_atomic_cmodel_assert(); run("cv_gaussinan_blur_", rec)),
                    testing::ExitedWithCode(255),
                    qk_test::assert_form_re(kBlurPath, "cv_gaussinan_blur_", c.expr))
            << c.kw << " " << c.width << " " << c.dst_stride;
    }
}

}  // namespace

// ---- pyramid ---------------------------------------------------------------------

namespace {

constexpr const char *kPyramidPath = "firmware_core/src/cv/qk_device_cv_pyramid";

class CvPyramidTest : public CvKernelTest {
protected:
    // Runs the pyramid step on src (h rows of stride bytes) with the weights
    // and checks every output pixel against the reference, the bytes past
    // each output row keeping their guard.
    void step_and_check(const std::vector<uint8_t> &src, int w, int h, int stride,
                        const std::vector<float> &k) {
        const int ow = (w + 1) / 2, oh = (h + 1) / 2, dst_stride = ow + 3;
        cv_pyramid_param_t rec = {};
        rec.src_addr = put_values(src);
        rec.kernel_addr = put_values(k);
        rec.dst_addr = alloc((size_t)oh * dst_stride + 64);
        put(rec.dst_addr, std::vector<uint8_t>((size_t)oh * dst_stride + 64, kGuard));
        rec.width = w;
        rec.height = h;
        rec.dst_width = ow;
        rec.src_stride = stride;
        rec.dst_stride = dst_stride;
        ASSERT_EQ(run("cv_pyramid", rec), 0);
        const auto got = read_back<uint8_t>(rec.dst_addr, (size_t)oh * dst_stride + 64);
        const image im{w, h, stride, 1, src.data()};
        int bad = 0;
        for (int y = 0; y < oh; y++)
            for (int x = 0; x < dst_stride; x++) {
                const uint8_t want =
                    x < ow ? filtered(im, k, 5, 5, 2 * y, 2 * x, 1.0f / 256) : kGuard;
                const uint8_t g = got[(size_t)y * dst_stride + x];
                if (g != want && bad++ < 5)
                    ADD_FAILURE() << "at (" << y << ", " << x << "): " << +g << " want " << +want;
            }
        EXPECT_EQ(bad, 0);
        EXPECT_EQ(got[(size_t)oh * dst_stride], kGuard);
    }
};

// The binomial weights 1 4 6 4 1 squared: they sum to 256.
std::vector<float> binomial() {
    const float b[5] = {1, 4, 6, 4, 1};
    std::vector<float> k(25);
    for (int i = 0; i < 5; i++)
        for (int j = 0; j < 5; j++) k[(size_t)i * 5 + j] = b[i] * b[j];
    return k;
}

TEST_F(CvPyramidTest, ConstantImageStaysConstant) {
    for (const int c : {0, 77, 255}) {
        const int w = 37, h = 29;
        step_and_check(std::vector<uint8_t>((size_t)w * h, (uint8_t)c), w, h, w, binomial());
    }
}

TEST_F(CvPyramidTest, RandomImagesEqualTheReference) {
    struct shape {
        int w, h, stride;
    };
    for (const shape s : {shape{16, 5, 20}, shape{101, 300, 101}, shape{6, 3000, 8},
                          shape{5, 3, 5}}) {
        SCOPED_TRACE(std::to_string(s.w) + " x " + std::to_string(s.h));
        std::vector<float> k(25);
        std::mt19937 g(s.w);
        for (float &x : k) x = (float)(g() % 30);
        step_and_check(random_bytes((size_t)s.h * s.stride, 9 + s.h), s.w, s.h, s.stride, k);
    }
}

TEST_F(CvPyramidTest, LastSliceOfOneRowEnds) {
    // 28 output-producing rows per lane, slices of 1792 rows, 1 row left.
    step_and_check(random_bytes((size_t)1000 * 1793, 5), 1000, 1793, 1000, binomial());
}

TEST_F(CvPyramidTest, RowsTooWideForTheWindowAreRefused) {
    cv_pyramid_param_t rec = {};
    rec.width = 5455;
    rec.height = 10;
    rec.dst_width = 2728;
    rec.src_stride = 5455;
    rec.dst_stride = 2728;
    EXPECT_EXIT(QK_DEATH(run("cv_pyramid", rec)), testing::ExitedWithCode(233),
                qk_test::err_re(kPyramidPath, "cv_pyramid", "e >= 6"));
    EXPECT_EXIT(QK_DEATH(forbid_atomic_cmodel_assert(); run("cv_pyramid", rec)),
                testing::ExitedWithCode(255),
                qk_test::assert_form_re(kPyramidPath, "cv_pyramid", "e >= 6"));
}

TEST_F(CvPyramidTest, DestinationStridePastTheIntRangeIsRefusedBeforeAnyCommand) {
    // Two output rows per lane times a row stride of 2^30 has no 32-bit lane
    // stride.
    cv_pyramid_param_t rec = {};
    rec.src_addr = put_values(std::vector<uint8_t>(16 * 256, 1));
    rec.kernel_addr = put_values(binomial());
    rec.dst_addr = rec.src_addr;
    rec.width = 16;
    rec.height = 256;
    rec.dst_width = 8;
    rec.src_stride = 16;
    const std::string expr = "out_rows_per_lane * dst_stride fits in int";
    for (const int stride : {1 << 30, -(1 << 30) - 1}) {
        rec.dst_stride = stride;
        EXPECT_EXIT(QK_DEATH(run("cv_pyramid", rec)), testing::ExitedWithCode(233),
                    qk_test::err_re(kPyramidPath, "cv_pyramid", expr))
            << stride;
        EXPECT_EXIT(QK_DEATH(forbid_atomic_cmodel_assert(); run("cv_pyramid", rec)),
                    testing::ExitedWithCode(255),
                    qk_test::assert_form_re(kPyramidPath, "cv_pyramid", expr))
            << stride;
    }
}

}  // namespace

}  // namespace host_cv_filter_end_to_end_test
