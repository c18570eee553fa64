// The float planar bilinear resize through a test kernel registered by name
// (start, the resize, poll): results equal plain references that apply the
// tap rule (with its copies and skips for weights 1 and 0) in the same pass
// order, or the fixed weights of the two-fold enlargement in their order.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <memory>
#include <vector>

#include "host/cv_resize_kernel.h"
#include "host/cv_resize_ref.h"
#include "host/cv_test_util.h"
#include "qk_device_cv_geometry.h"
#include "tpu_kernel.h"

namespace host_cv_interp_resize_end_to_end_test {

namespace {

using qk_test::bits;
using qk_test::CvKernelTest;
using qk_test::read_back;
using qk_test::fast_ref;
using qk_test::general_ref;
using qk_test::tap_value;
using qk_test::taps_ref;

using qk_test::resize_kernel;
using qk_test::resize_rec;

// A fixed seed repeats the same planes on each run. Fractions and both signs make the results
// depend on rounding, so a changed order of operations can show up in the bit comparisons.
std::vector<float> random_planes(size_t n, int seed) {
    std::mt19937 g((uint32_t)seed);
    std::uniform_real_distribution<float> u(-100.0f, 300.0f);
    std::vector<float> v(n);
    for (float &x : v) x = u(g);
    return v;
}

class CvInterpResizeTest : public CvKernelTest {
protected:
    // Runs once before the first test of the suite; the name must be known by the time resize
    // posts it.
    static void SetUpTestSuite() { tpu_register_kernel_func("qk_test_resize", resize_kernel); }

    // Planes lie one after another without gaps, so x must hold P * sh * sw values and the result
    // holds P * dh * dw.
    std::vector<float> resize(const std::vector<float> &x, int P, int sh, int sw, int dh,
                              int dw) {
        resize_rec r = {};
        r.src = put_values(x);
        const size_t out = (size_t)P * dh * dw;
        r.dst = guarded_out(out * 4);
        r.P = P;
        r.src_h = sh;
        r.src_w = sw;
        r.dst_h = dh;
        r.dst_w = dw;
        EXPECT_EQ(run("qk_test_resize", r), 0);
        expect_guard(r.dst, out * 4, "resize");
        return read_back<float>(r.dst, out);
    }
};

// Bit-for-bit comparison with a message for the first difference.
void expect_bits(const std::vector<float> &got, const std::vector<float> &want,
                 const std::string &what) {
    // The assertion returns from this helper on a size mismatch, which keeps the loop from reading
    // past want. The calling test goes on.
    ASSERT_EQ(got.size(), want.size()) << what;
    for (size_t i = 0; i < got.size(); i++)
        if (bits(got[i]) != bits(want[i])) {
            // Comparing bits tells 0.0 from -0.0 and lets equal NaN patterns match, which == on
            // floats would not do.
            ADD_FAILURE() << what << ": element " << i << " is " << got[i] << ", want " << want[i];
            return;
        }
}

TEST_F(CvInterpResizeTest, OneColumnTakesColumnZero) {
    const auto x = random_planes(6 * 9, 1);
    const auto got = resize(x, 1, 6, 9, 4, 1);
    // ty[y] holds the two source rows and the weights for output row y. Multiplied by the width 9,
    // a row index addresses column 0 of that row.
    const auto ty = taps_ref(6, 4);
    for (int y = 0; y < 4; y++)
        EXPECT_EQ(bits(got[y]), bits(tap_value(x[ty[y].i0 * 9], x[ty[y].i1 * 9], ty[y]))) << y;
}

TEST_F(CvInterpResizeTest, EqualSizesReproduceTheInput) {
    // Three planes of 17 x 23: with unequal sides, a mix-up of height and width or of the plane
    // stride would move values.
    const auto x = random_planes(3 * 17 * 23, 2);
    expect_bits(resize(x, 3, 17, 23, 17, 23), x, "equal sizes");
}

TEST_F(CvInterpResizeTest, OneSourceRowEnlarged) {
    const auto x = random_planes(13, 3);
    const auto got = resize(x, 1, 1, 13, 2, 26);
    // With one source row there is nothing to blend vertically, so the second output row, starting
    // at 26, must repeat the first bit for bit.
    for (int c = 0; c < 26; c++) EXPECT_EQ(bits(got[c]), bits(got[26 + c])) << c;
    expect_bits(got, fast_ref(x.data(), 1, 13), "one source row");
}

TEST_F(CvInterpResizeTest, HalvingAveragesBlocks) {
    // Integers up to 255 sum to at most 1020 per block, and a quarter of that is exact in a float,
    // so the means can be compared with EXPECT_EQ whatever the order of additions. The generator
    // lives until int_values returns.
    const auto x = qk_test::int_values(2 * 8 * 12, 0, 255, *std::make_unique<std::mt19937>(4));
    const auto got = resize(x, 2, 8, 12, 4, 6);
    for (int p = 0; p < 2; p++)
        for (int y = 0; y < 4; y++)
            for (int c = 0; c < 6; c++) {
                // One source plane is 8 * 12 = 96 values and one output plane 4 * 6 = 24.
                const float *s = x.data() + p * 96;
                const float mean = (s[(2 * y) * 12 + 2 * c] + s[(2 * y) * 12 + 2 * c + 1] +
                                    s[(2 * y + 1) * 12 + 2 * c] + s[(2 * y + 1) * 12 + 2 * c + 1]) /
                                   4.0f;
                EXPECT_EQ(got[(size_t)p * 24 + y * 6 + c], mean) << p << " " << y << " " << c;
            }
}

TEST_F(CvInterpResizeTest, FastPathEqualsFixedWeights) {
    struct fcase {
        int P, h, w;
    };
    // The last two need several slices of rows.
    const fcase cases[] = {{1, 5, 7}, {3, 20, 31}, {1, 1, 1}, {3, 120, 150}, {1, 300, 500}};
    int seed = 10;
    for (const fcase &c : cases) {
        const auto x = random_planes((size_t)c.P * c.h * c.w, seed++);
        // Exactly twice the height and twice the width, the ratio that fast_ref with its fixed
        // weights describes.
        const auto got = resize(x, c.P, c.h, c.w, 2 * c.h, 2 * c.w);
        std::vector<float> want;
        for (int p = 0; p < c.P; p++) {
            // The reference handles one plane; appending the planes in order gives the layout of
            // the kernel's output.
            const auto o = fast_ref(x.data() + (size_t)p * c.h * c.w, c.h, c.w);
            want.insert(want.end(), o.begin(), o.end());
        }
        expect_bits(got, want,
                    "P " + std::to_string(c.P) + " " + std::to_string(c.h) + "x" +
                        std::to_string(c.w));
    }
}

TEST_F(CvInterpResizeTest, GeneralPathEqualsTapRule) {
    struct gcase {
        int P, sh, sw, dh, dw;
        // Each pass rounds, so swapping the two passes can change the last bits. The reference
        // must therefore run them in the kernel's order: horizontal first in the cases where dw is
        // below sw.
        bool h_first;
    };
    const gcase cases[] = {
        // Shrinking in width: the horizontal pass first.
        {1, 40, 90, 50, 30, true},
        {3, 40, 90, 50, 30, true},
        // Growing in width only: the vertical pass first.
        {1, 30, 20, 25, 70, false},
        {3, 30, 20, 25, 70, false},
        // Larger than one quarter of local memory: several row slices.
        {3, 200, 300, 150, 100, true},
        {1, 120, 130, 300, 400, false},
    };
    int seed = 30;
    for (const gcase &c : cases) {
        const auto x = random_planes((size_t)c.P * c.sh * c.sw, seed++);
        const auto got = resize(x, c.P, c.sh, c.sw, c.dh, c.dw);
        std::vector<float> want;
        for (int p = 0; p < c.P; p++) {
            // The plane offset is counted in source sizes, P * sh * sw, while the result grows by
            // dh * dw for each plane.
            const auto o = general_ref(x.data() + (size_t)p * c.sh * c.sw, c.sh, c.sw, c.dh, c.dw,
                                       c.h_first);
            want.insert(want.end(), o.begin(), o.end());
        }
        expect_bits(got, want,
                    "P " + std::to_string(c.P) + " " + std::to_string(c.sh) + "x" +
                        std::to_string(c.sw) + " to " + std::to_string(c.dh) + "x" +
                        std::to_string(c.dw));
    }
}

TEST_F(CvInterpResizeTest, TooWideIsRefused) {
    // src and dst stay zero: the record is expected to be refused for its width of 9000, not for
    // its addresses.
    resize_rec r = {};
    r.P = 1;
    r.src_h = 2;
    r.src_w = 9000;
    r.dst_h = 3;
    r.dst_w = 100;
    EXPECT_EXIT(QK_DEATH(run("qk_test_resize", r)), testing::ExitedWithCode(233),
                qk_test::err_re("firmware_core/src/cv/qk_device_cv_interp_resize",
                                "zelk_interp_resize", "src_w <= 8192"));
}

}  // namespace

}  // namespace host_cv_interp_resize_end_to_end_test
