// The float planar bilinear resize through a test kernel registered by name
// (start, the resize, poll): results equal plain references that apply the
// tap rule (with its copies and skips for weights 1 and 0) in the same pass
// order, or the fixed weights of the two-fold enlargement in their order.
// labels: threads
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <memory>
#include <vector>

#include "host/cv_test_util.h"
#include "qk_device_cv_geometry.h"
#include "tpu_kernel.h"

namespace {

using qk_test::bits;
using qk_test::CvKernelTest;
using qk_test::read_back;

struct resize_rec {
    uint64_t src, dst;
    int32_t P, src_h, src_w, dst_h, dst_w;
};

void resize_kernel(const void *param) {
    resize_rec r;
    memcpy(&r, param, sizeof(r));
    tpu_initialize();
    zelk_interp_resize(r.src, r.dst, r.P, r.src_h, r.src_w, r.dst_h, r.dst_w);
    tpu_poll();
}

struct taps {
    int i0, i1;
    float w0, w1;
};

std::vector<taps> taps_ref(int src, int dst) {
    const float s = dst >= 2 ? (float)src / (float)dst : 0.0f;
    std::vector<taps> t;
    for (int x = 0; x < dst; x++) {
        const float f = ((float)x + 0.5f) * s - 0.5f;
        const int x0 = f > 0 ? (int)std::floor(f) : 0;
        const float a = f > 0 ? f - (float)x0 : 0.0f;
        t.push_back({x0, x0 >= src - 1 ? x0 : x0 + 1, 1.0f - a, a});
    }
    return t;
}

// One output value from two inputs by the tap rule.
float tap_value(float v0, float v1, const taps &t) {
    float r = t.w0 == 1.0f ? v0 : t.w0 == 0.0f ? 0.0f : v0 * t.w0;
    if (t.w1 != 0.0f) {
        const float p = v1 * t.w1;
        r = r + p;
    }
    return r;
}

// One plane by the general rule; horizontal pass first or vertical first.
std::vector<float> general_ref(const float *s, int sh, int sw, int dh, int dw, bool h_first) {
    const auto tx = taps_ref(sw, dw), ty = taps_ref(sh, dh);
    std::vector<float> out((size_t)dh * dw);
    if (h_first) {
        std::vector<float> mid((size_t)sh * dw);
        for (int r = 0; r < sh; r++)
            for (int x = 0; x < dw; x++)
                mid[(size_t)r * dw + x] =
                    tap_value(s[(size_t)r * sw + tx[x].i0], s[(size_t)r * sw + tx[x].i1], tx[x]);
        for (int y = 0; y < dh; y++)
            for (int x = 0; x < dw; x++)
                out[(size_t)y * dw + x] = tap_value(mid[(size_t)ty[y].i0 * dw + x],
                                                    mid[(size_t)ty[y].i1 * dw + x], ty[y]);
    } else {
        std::vector<float> mid((size_t)dh * sw);
        for (int y = 0; y < dh; y++)
            for (int c = 0; c < sw; c++)
                mid[(size_t)y * sw + c] =
                    tap_value(s[(size_t)ty[y].i0 * sw + c], s[(size_t)ty[y].i1 * sw + c], ty[y]);
        for (int y = 0; y < dh; y++)
            for (int x = 0; x < dw; x++)
                out[(size_t)y * dw + x] = tap_value(mid[(size_t)y * sw + tx[x].i0],
                                                    mid[(size_t)y * sw + tx[x].i1], tx[x]);
    }
    return out;
}

// a * p + b * q with the product rounded before the sum.
float two_tap(float a, float p, float b, float q) {
    const float x = a * p;
    const float y = b * q;
    return x + y;
}

// One plane of the exact two-fold enlargement in the fixed-weight order.
std::vector<float> fast_ref(const float *s, int sh, int sw) {
    const int dh = 2 * sh, dw = 2 * sw;
    std::vector<float> o((size_t)dh * dw);
    auto S = [&](int r, int c) { return s[(size_t)r * sw + c]; };
    auto O = [&](int r, int c) -> float & { return o[(size_t)r * dw + c]; };
    const float third = qk_test::from_bits(0x3EAAAAABu);
    for (int k = 0; k + 1 < sh; k++) {
        for (int e : {0, sw - 1}) {
            const int oe = e == 0 ? 0 : dw - 1;
            O(2 * k + 1, oe) = two_tap(S(k, e), 0.75f, S(k + 1, e), 0.25f);
            O(2 * k + 2, oe) = two_tap(S(k, e), 0.25f, S(k + 1, e), 0.75f);
        }
        for (int j = 0; j + 1 < sw; j++) {
            float a[2][2], b[2][2], c[2][2];
            for (int u = 0; u < 2; u++)
                for (int v = 0; v < 2; v++) {
                    a[u][v] = S(k + u, j + v) * 0.1875f;
                    b[u][v] = a[u][v] * third;
                    c[u][v] = b[u][v] * 9.0f;
                }
            float o11 = a[0][1] + a[1][0], o22 = o11;
            float o12 = a[0][0] + a[1][1], o21 = o12;
            o11 = o11 + b[1][1];
            o12 = o12 + b[1][0];
            o21 = o21 + b[0][1];
            o22 = o22 + b[0][0];
            o11 = o11 + c[0][0];
            o12 = o12 + c[0][1];
            o21 = o21 + c[1][0];
            o22 = o22 + c[1][1];
            O(2 * k + 1, 2 * j + 1) = o11;
            O(2 * k + 1, 2 * j + 2) = o12;
            O(2 * k + 2, 2 * j + 1) = o21;
            O(2 * k + 2, 2 * j + 2) = o22;
        }
    }
    for (auto [orow, srow] : {std::pair{0, 0}, std::pair{dh - 1, sh - 1}}) {
        O(orow, 0) = S(srow, 0);
        O(orow, dw - 1) = S(srow, sw - 1);
        for (int j = 0; j + 1 < sw; j++) {
            O(orow, 2 * j + 1) = two_tap(S(srow, j), 0.75f, S(srow, j + 1), 0.25f);
            O(orow, 2 * j + 2) = two_tap(S(srow, j), 0.25f, S(srow, j + 1), 0.75f);
        }
    }
    return o;
}

std::vector<float> random_planes(size_t n, int seed) {
    std::mt19937 g((uint32_t)seed);
    std::uniform_real_distribution<float> u(-100.0f, 300.0f);
    std::vector<float> v(n);
    for (float &x : v) x = u(g);
    return v;
}

class CvInterpResizeTest : public CvKernelTest {
protected:
    static void SetUpTestSuite() { tpu_register_kernel_func("qk_test_resize", resize_kernel); }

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
    ASSERT_EQ(got.size(), want.size()) << what;
    for (size_t i = 0; i < got.size(); i++)
        if (bits(got[i]) != bits(want[i])) {
            ADD_FAILURE() << what << ": element " << i << " is " << got[i] << ", want " << want[i];
            return;
        }
}

TEST_F(CvInterpResizeTest, OneColumnTakesColumnZero) {
    const auto x = random_planes(6 * 9, 1);
    const auto got = resize(x, 1, 6, 9, 4, 1);
    const auto ty = taps_ref(6, 4);
    for (int y = 0; y < 4; y++)
        EXPECT_EQ(bits(got[y]), bits(tap_value(x[ty[y].i0 * 9], x[ty[y].i1 * 9], ty[y]))) << y;
}

TEST_F(CvInterpResizeTest, EqualSizesReproduceTheInput) {
    const auto x = random_planes(3 * 17 * 23, 2);
    expect_bits(resize(x, 3, 17, 23, 17, 23), x, "equal sizes");
}

TEST_F(CvInterpResizeTest, OneSourceRowEnlarged) {
    const auto x = random_planes(13, 3);
    const auto got = resize(x, 1, 1, 13, 2, 26);
    for (int c = 0; c < 26; c++) EXPECT_EQ(bits(got[c]), bits(got[26 + c])) << c;
    expect_bits(got, fast_ref(x.data(), 1, 13), "one source row");
}

TEST_F(CvInterpResizeTest, HalvingAveragesBlocks) {
    const auto x = qk_test::int_values(2 * 8 * 12, 0, 255, *std::make_unique<std::mt19937>(4));
    const auto got = resize(x, 2, 8, 12, 4, 6);
    for (int p = 0; p < 2; p++)
        for (int y = 0; y < 4; y++)
            for (int c = 0; c < 6; c++) {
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
        const auto got = resize(x, c.P, c.h, c.w, 2 * c.h, 2 * c.w);
        std::vector<float> want;
        for (int p = 0; p < c.P; p++) {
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
