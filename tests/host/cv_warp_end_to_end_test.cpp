// The warp kernels end to end: the host posts each kernel by name with its
// record, the firmware runs the block plan on the tensor, gather and DMA
// engines, and the planes read back equal plain single-precision references
// of the transform, the clamp and the sampling: exactly for the affine
// kernels, within 1 for the bilinear perspective kernel, and either pixel at
// a boundary for the nearest perspective kernel, whose division is
// iterative.
// The bytes after the output and the scratch buffers keep their guard.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "host/cv_test_util.h"
#include "qk_device_cv_warp.h"

namespace host_cv_warp_end_to_end_test {

namespace {

using qk_test::CvKernelTest;
using qk_test::put;
using qk_test::read_back;

constexpr const char *kAffineBilinear = "cv_api_warp_affine_bilinear_t9k";
constexpr const char *kPerspectiveBilinear = "cv_api_warp_perspective_bilinear_t9k";
constexpr const char *kAffineNearest = "qk_cv_warp_affine_t9k";
constexpr const char *kPerspectiveNearest = "qk_cv_warp_perspective_t9k";

const std::vector<float> kIdentity6 = {1, 0, 0, 0, 1, 0};
const std::vector<float> kIdentity9 = {1, 0, 0, 0, 1, 0, 0, 0, 1};

float clampf(float v, float hi) { return std::min(std::max(v, 0.0f), hi); }

// Source images: planes of h x w samples, row-major, plane after plane.
struct image {
    int planes, h, w;
    std::vector<float> v;  // sample values (integers 0..255 for 8-bit)
    float at(int p, int y, int x) const { return v[((size_t)p * h + y) * w + x]; }
};

image random_image(int planes, int h, int w, bool u8, uint32_t seed) {
    std::mt19937 g(seed);
    image im{planes, h, w, std::vector<float>((size_t)planes * h * w)};
    std::uniform_real_distribution<float> d(-100.0f, 100.0f);
    for (float &x : im.v) x = u8 ? (float)(g() & 0xff) : d(g);
    return im;
}

// The source position of output pixel (x, y) before clamping.
struct pos {
    float X, Y;
};
pos affine_pos(const std::vector<float> &m, int x, int y) {
    float X = (float)x * m[0] + m[2];
    X = X + (float)y * m[1];
    float Y = (float)x * m[3] + m[5];
    Y = Y + (float)y * m[4];
    return {X, Y};
}
pos perspective_pos(const std::vector<float> &m, int x, int y, float nudge, bool late_half) {
    pos p = affine_pos(m, x, y);
    float W = (float)x * m[6] + m[8];
    W = W + (float)y * m[7];
    p.X = (p.X + nudge) / W;
    p.Y = (p.Y + nudge) / W;
    if (late_half) {
        p.X += 0.5f;
        p.Y += 0.5f;
    }
    return p;
}

// Bilinear sample in the kernels' order of operations; corners in the order
// (1 - fx)fy, (1 - fx)(1 - fy), fx fy, fx(1 - fy) for the affine kernel.
float bilinear(const image &im, int p, pos s) {
    const float X = clampf(s.X, (float)(im.w - 1)), Y = clampf(s.Y, (float)(im.h - 1));
    const float x0 = std::floor(X), y0 = std::floor(Y), x1 = std::ceil(X), y1 = std::ceil(Y);
    const float fx = X - x0, fy = Y - y0, wx = std::fabs(fx - 1.0f), wy = std::fabs(fy - 1.0f);
    const float tl = im.at(p, (int)y0, (int)x0), bl = im.at(p, (int)y1, (int)x0);
    const float tr = im.at(p, (int)y0, (int)x1), br = im.at(p, (int)y1, (int)x1);
    float v = (wx * fy) * bl;
    v += (wx * wy) * tl;
    v += (fx * fy) * br;
    v += (fx * wy) * tr;
    return v;
}

uint8_t round_u8(float v) {
    const float r = std::floor(v + 0.5f);
    return (uint8_t)(r < 0 ? 0 : r > 255 ? 255 : r);
}

uint8_t nearest(const image &im, int p, pos s) {
    const int x = (int)std::floor(clampf(s.X, (float)(im.w - 1)));
    const int y = (int)std::floor(clampf(s.Y, (float)(im.h - 1)));
    return (uint8_t)im.at(p, y, x);
}

template <typename T>
std::vector<T> samples_as(const image &im) {
    std::vector<T> out(im.v.size());
    for (size_t i = 0; i < out.size(); i++) out[i] = (T)im.v[i];
    return out;
}

// Every output sample against f(plane, x, y) within tol.
template <typename Out, typename Ref>
void expect_planes(const std::vector<Out> &got, int planes, int dh, int dw, Ref ref, float tol,
                   const std::string &what) {
    int bad = 0;
    for (int p = 0; p < planes; p++)
        for (int y = 0; y < dh; y++)
            for (int x = 0; x < dw; x++) {
                const float g = (float)got[((size_t)p * dh + y) * dw + x];
                const float r = (float)ref(p, x, y);
                if (std::fabs(g - r) > tol && bad++ < 5)
                    ADD_FAILURE() << what << ": plane " << p << " (" << x << ", " << y
                                  << ") got " << g << " want " << r;
            }
    EXPECT_EQ(bad, 0) << what;
}

class CvWarpTest : public CvKernelTest {
protected:
    // A guarded buffer of bytes bytes; remembered for the guard check.
    uint64_t scratch(size_t bytes) {
        const uint64_t at = guarded_out(bytes);
        guarded_.push_back({at, bytes});
        return at;
    }
    void expect_guards() {
        for (auto &g : guarded_) expect_guard(g.first, g.second, "guarded buffer");
    }
    uint64_t place(const image &im, bool u8) {
        return u8 ? put_values(samples_as<uint8_t>(im)) : put_values(samples_as<float>(im));
    }

    // A kernel whose record carries one index list, one plane copy and one
    // gather result (the nearest warps, the bilinear perspective warp) on a
    // 3-plane 8-bit image; the output planes. plane_buf sits plane_off bytes
    // past a 4 KiB boundary.
    template <typename Rec>
    std::vector<uint8_t> run_gather_record(const char *name, const image &im,
                                           const std::vector<float> &m, int dh, int dw,
                                           int plane_off) {
        const size_t out = (size_t)dh * dw;
        Rec r = {};
        r.src = place(im, true), r.dst = scratch(3 * out);
        r.index_buf = scratch(out * 4), r.gather_buf = scratch(out);
        r.plane_buf = alloc((size_t)im.h * im.w + 64, plane_off);
        for (size_t i = 0; i < m.size(); i++) r.m[i] = m[i];
        r.src_h = im.h, r.src_w = im.w, r.dst_h = dh, r.dst_w = dw;
        EXPECT_EQ(run(name, r), 0);
        dst_ = r.dst;
        expect_guards();
        return read_back<uint8_t>(r.dst, 3 * out);
    }
    std::vector<uint8_t> run_nearest(const char *name, const image &im, const std::vector<float> &m,
                                     int dh, int dw, int plane_off = 0) {
        if (m.size() == 6)
            return run_gather_record<qk_cv_warp_affine_param_t>(name, im, m, dh, dw, plane_off);
        return run_gather_record<qk_cv_warp_perspective_param_t>(name, im, m, dh, dw, plane_off);
    }
    std::vector<uint8_t> run_perspective_bilinear(const image &im, const std::vector<float> &m,
                                                  int dh, int dw) {
        return run_gather_record<cv_api_warp_perspective_bilinear_param_t>(
            kPerspectiveBilinear, im, m, dh, dw, 0);
    }

    // cv_api_warp_affine_bilinear_t9k; the output samples as floats.
    std::vector<float> run_affine_bilinear(const image &im, const std::vector<float> &m, int dh,
                                           int dw, bool src_u8, bool dst_u8) {
        const size_t out = (size_t)im.planes * dh * dw;
        const size_t ses = src_u8 ? 1 : 4, des = dst_u8 ? 1 : 4;
        cv_api_warp_affine_bilinear_param_t r = {};
        r.src = place(im, src_u8);
        r.dst = scratch(out * des);
        for (int p = 0; p < 3; p++) r.plane_buf[p] = scratch((size_t)im.h * im.w * ses);
        for (int j = 0; j < 2; j++) r.gather_buf[j] = scratch((size_t)dh * dw * ses);
        for (int k = 0; k < 4; k++) r.corner_buf[k] = scratch(out * ses);
        r.src_is_u8 = src_u8, r.dst_is_u8 = dst_u8;
        for (int i = 0; i < 6; i++) r.m[i] = m[i];
        r.channels = im.planes, r.src_h = im.h, r.src_w = im.w, r.dst_h = dh, r.dst_w = dw;
        EXPECT_EQ(run(kAffineBilinear, r), 0);
        last_affine_ = r;
        dst_ = r.dst;
        expect_guards();
        if (dst_u8) {
            const auto b = read_back<uint8_t>(r.dst, out);
            return std::vector<float>(b.begin(), b.end());
        }
        return read_back<float>(r.dst, out);
    }

    // Any of the four kernels on a 3-plane 8-bit image with an 8-bit output
    // (m of 6 or 9 floats as the kernel takes).
    std::vector<uint8_t> run_u8(const std::string &name, const image &im,
                                const std::vector<float> &m, int dh, int dw) {
        if (name == kAffineBilinear) {
            const auto v = run_affine_bilinear(im, m, dh, dw, true, true);
            return std::vector<uint8_t>(v.begin(), v.end());
        }
        if (name == kPerspectiveBilinear) return run_perspective_bilinear(im, m, dh, dw);
        return run_nearest(name.c_str(), im, m, dh, dw);
    }

    // Every kernel's output equals ref exactly: affine kernels with a,
    // perspective kernels with pm.
    template <typename Ref>
    void expect_every_kernel(const image &im, const std::vector<float> &a,
                             const std::vector<float> &pm, int dh, int dw, Ref ref) {
        for (const char *name :
             {kAffineBilinear, kPerspectiveBilinear, kAffineNearest, kPerspectiveNearest}) {
            const bool affine = name == kAffineBilinear || name == kAffineNearest;
            expect_planes(run_u8(name, im, affine ? a : pm, dh, dw), 3, dh, dw, ref, 0, name);
        }
    }

    uint64_t dst_ = 0;
    cv_api_warp_affine_bilinear_param_t last_affine_ = {};

private:
    std::vector<std::pair<uint64_t, size_t>> guarded_;
};

// ---- identity and clamping ---------------------------------------------------------------

TEST_F(CvWarpTest, IdentityReproducesTheSourceInEveryKernel) {
    const image im = random_image(3, 37, 45, true, 1);
    expect_every_kernel(im, kIdentity6, kIdentity9, 37, 45,
                        [&](int p, int x, int y) { return im.at(p, y, x); });
    const image f = random_image(3, 20, 70, false, 2);
    expect_planes(run_affine_bilinear(f, kIdentity6, 20, 70, false, false), 3, 20, 70,
                  [&](int p, int x, int y) { return f.at(p, y, x); }, 0, "affine bilinear FP32");
}

TEST_F(CvWarpTest, PositionsLeftOfTheImageTakeColumnZero) {
    const image im = random_image(3, 24, 30, true, 3);
    const std::vector<float> a = {1, 0, -1000, 0, 1, 0};
    const std::vector<float> pm = {1, 0, -1000, 0, 1, 0, 0, 0, 1};
    expect_every_kernel(im, a, pm, 24, 16, [&](int p, int, int y) { return im.at(p, y, 0); });
}

// ---- affine bilinear ---------------------------------------------------------------------

struct affine_case {
    int sh, sw, dh, dw, planes;
    std::vector<float> m;
    bool src_u8, dst_u8;
};

TEST_F(CvWarpTest, AffineBilinearBlockPlansEqualTheReference) {
    const float c = std::cos(0.3f), s = std::sin(0.3f);
    const std::vector<float> rot = {c, -s, 12.25f, s, c, -3.5f};
    const std::vector<affine_case> cases = {
        {40, 40, 320, 320, 1, {0.125f, 0, 0, 0, 0.125f, 0}, true, true},
        {50, 12, 321, 10, 3, {1, 0, 1, 0, 0.15625f, 0}, true, true},  // 80 x 4, then 1
        {3, 900, 2, 1000, 1, {0.875f, 0, 0, 0, 1, 0.5f}, true, true},  // q = 0
        {60, 70, 48, 64, 3, rot, true, true},
        {60, 70, 48, 64, 3, rot, false, false},
    };
    for (const affine_case &k : cases) {
        const image im = random_image(k.planes, k.sh, k.sw, k.src_u8, 7);
        const auto got = run_affine_bilinear(im, k.m, k.dh, k.dw, k.src_u8, k.dst_u8);
        auto ref = [&](int p, int x, int y) {
            const float v = bilinear(im, p, affine_pos(k.m, x, y));
            return k.dst_u8 ? (float)round_u8(v) : v;
        };
        const std::string what = std::to_string(k.dh) + " x " + std::to_string(k.dw);
        expect_planes(got, k.planes, k.dh, k.dw, ref, 0, what);
    }
}

TEST_F(CvWarpTest, AffineBilinearCutsRowsIntoBlocks) {
    // 321 rows of 10: aw 64, n 4, q 80, so blocks of 80, 80, 80, 80 and 1
    // rows. The top-left corner buffer keeps the last block (row 320) at its
    // start and the block before it (rows 240 .. 319) after that.
    const image im = random_image(1, 50, 12, true, 16);
    const std::vector<float> m = {1, 0, 1, 0, 0.15625f, 0};
    run_affine_bilinear(im, m, 321, 10, true, true);
    const auto tl = read_back<uint8_t>(last_affine_.corner_buf[1], 80 * 10);
    auto top_left = [&](int x, int y) {
        const pos s = affine_pos(m, x, y);
        return (uint8_t)im.at(0, (int)std::floor(clampf(s.Y, (float)(im.h - 1))),
                              (int)std::floor(clampf(s.X, (float)(im.w - 1))));
    };
    for (int x = 0; x < 10; x++) EXPECT_EQ(tl[x], top_left(x, 320)) << x;
    for (int i = 10; i < 800; i++) EXPECT_EQ(tl[i], top_left(i % 10, 240 + i / 10)) << i;
}

// ---- perspective bilinear ----------------------------------------------------------------

TEST_F(CvWarpTest, PerspectiveBilinearThreeBlocksWithinOne) {
    const image im = random_image(3, 90, 110, true, 9);
    const std::vector<float> m = {0.16f, 0.01f, 3.0f, -0.004f, 0.15f, 2.0f, 0.0001f, 0.00005f, 1.0f};
    const auto got = run_perspective_bilinear(im, m, 600, 600);  // aw 640, n 3, q 200
    uint32_t nudge_bits = 0x368637BDu;
    float nudge;
    memcpy(&nudge, &nudge_bits, 4);
    expect_planes(got, 3, 600, 600,
                  [&](int p, int x, int y) {
                      pos s = perspective_pos(m, x, y, nudge, false);
                      // Corners top-left, bottom-left, top-right, bottom-right.
                      const float X = clampf(s.X, (float)(im.w - 1));
                      const float Y = clampf(s.Y, (float)(im.h - 1));
                      const float x0 = std::floor(X), y0 = std::floor(Y);
                      const float x1 = std::ceil(X), y1 = std::ceil(Y);
                      const float fx = X - x0, fy = Y - y0;
                      float v = ((1 - fx) * (1 - fy)) * im.at(p, (int)y0, (int)x0);
                      v += ((1 - fx) * fy) * im.at(p, (int)y1, (int)x0);
                      v += (fx * (1 - fy)) * im.at(p, (int)y0, (int)x1);
                      v += (fx * fy) * im.at(p, (int)y1, (int)x1);
                      return round_u8(v);
                  },
                  1.0f, "600 x 600");
}

// ---- nearest -------------------------------------------------------------------------------

TEST_F(CvWarpTest, NearestHalfWayTakesTheNextPixel) {
    const image im = random_image(3, 16, 20, true, 10);
    // Positions x + 0.5: pixel x + 1, the last column repeating.
    const std::vector<float> a = {1, 0, 0.5f, 0, 1, 0};
    auto next = [&](int p, int x, int y) { return im.at(p, y, std::min(x + 1, im.w - 1)); };
    expect_planes(run_nearest(kAffineNearest, im, a, 16, 20), 3, 16, 20, next, 0, "affine");
}

struct nearest_case {
    const char *name;
    int sh, sw, dh, dw;
    std::vector<float> m;
};

// Every output pixel of a nearest warp against the plain reference of its
// source position.
void expect_nearest(const char *name, const image &im, const std::vector<float> &km,
                    const std::vector<uint8_t> &got, int dh, int dw) {
    const bool affine = km.size() == 6;
    std::vector<float> m = km;
    if (affine) m[2] += 0.5f, m[5] += 0.5f;
    // The engine's division is iterative: a perspective position on a
    // pixel boundary may fall just either side of it, so either pixel is taken.
    const float slack = affine ? 0.0f : 1e-4f;
    int bad = 0;
    for (int p = 0; p < 3; p++)
        for (int y = 0; y < dh; y++)
            for (int x = 0; x < dw; x++) {
                const pos s = affine ? affine_pos(m, x, y) : perspective_pos(m, x, y, 0, true);
                const uint8_t g = got[((size_t)p * dh + y) * dw + x];
                bool ok = false;
                for (float dx : {0.0f, -slack, slack})
                    for (float dy : {0.0f, -slack, slack})
                        ok |= g == nearest(im, p, {s.X + dx * std::max(1.0f, std::fabs(s.X)),
                                                   s.Y + dy * std::max(1.0f, std::fabs(s.Y))});
                if (!ok && bad++ < 5)
                    ADD_FAILURE() << name << " " << dh << " x " << dw << ": (" << x << ", " << y
                                  << ") got " << (int)g;
            }
    EXPECT_EQ(bad, 0) << name << " " << dh << " x " << dw;
}

TEST_F(CvWarpTest, NearestBlockPlansEqualTheReference) {
    const std::vector<nearest_case> cases = {
        {kAffineNearest, 300, 256, 1024, 1024, {0.25f, 0, 0, 0, 0.25f, 0}},  // one block
        {kAffineNearest, 20, 700, 9, 1025, {0.5f, 0.25f, 0, 0.125f, 1, 0}},   // row blocks
        {kPerspectiveNearest, 4, 900, 1, 1025, {0.75f, 0, 1, 0, 1, 0, 0, 0, 1}},  // q 0
        {kPerspectiveNearest, 50, 60, 70, 80,
         {0.7f, 0.1f, 2, -0.05f, 0.8f, 1, 0.001f, 0.002f, 1}},
    };
    for (const nearest_case &k : cases) {
        const image im = random_image(3, k.sh, k.sw, true, 11);
        expect_nearest(k.name, im, k.m, run_nearest(k.name, im, k.m, k.dh, k.dw), k.dh, k.dw);
    }
}

TEST_F(CvWarpTest, NearestTallOutputsTakeEveryRowOfTheirBlock) {
    // Outputs taller than 1024 rows and narrower than 64 columns: blocks of
    // more rows than one group's row holds elements.
    image column{3, 1100, 1, std::vector<float>(3 * 1100)};
    for (int p = 0; p < 3; p++)
        for (int y = 0; y < 1100; y++) column.v[(size_t)p * 1100 + y] = (float)(y % 251);
    for (const char *name : {kAffineNearest, kPerspectiveNearest}) {
        const std::vector<float> &m = name == kAffineNearest ? kIdentity6 : kIdentity9;
        expect_planes(run_nearest(name, column, m, 1100, 1), 3, 1100, 1,
                      [&](int p, int x, int y) { return column.at(p, y, x); }, 0, name);
    }
    const float c = std::cos(0.2f), s = std::sin(0.2f);
    const std::vector<float> a = {c, -s, 110.0f, s, c, -4.0f};
    const std::vector<float> pm = {c, -s, 110.0f, s, c, -4.0f, 0, 0, 1};
    const image im = random_image(3, 1100, 40, true, 18);
    for (const char *name : {kAffineNearest, kPerspectiveNearest}) {
        const std::vector<float> &m = name == kAffineNearest ? a : pm;
        expect_nearest(name, im, m, run_nearest(name, im, m, 1100, 40), 1100, 40);
    }
}

TEST_F(CvWarpTest, AffineNearestRaisesTheTranslationInItsRecord) {
    // The entry called twice on one record: the second result is shifted by
    // a column and a row, the last ones repeating the border.
    const image im = random_image(3, 12, 14, true, 12);
    qk_cv_warp_affine_param_t r = {};
    r.src = place(im, true), r.dst = scratch(3 * 12 * 14);
    r.index_buf = scratch(12 * 14 * 4), r.plane_buf = scratch(12 * 14), r.gather_buf = scratch(12 * 14);
    for (int i = 0; i < 6; i++) r.m[i] = kIdentity6[i];
    r.src_h = 12, r.src_w = 14, r.dst_h = 12, r.dst_w = 14;
    // Through the message, each request carries its own copy of the record.
    for (int i = 0; i < 2; i++) {
        ASSERT_EQ(run(kAffineNearest, r), 0);
        expect_planes(read_back<uint8_t>(r.dst, 3 * 12 * 14), 3, 12, 14,
                      [&](int p, int x, int y) { return im.at(p, y, x); }, 0, "message");
    }
    // The same record posted after a first call raised m2 and m5 to 1.
    r.m[2] = 0.5f, r.m[5] = 0.5f;
    ASSERT_EQ(run(kAffineNearest, r), 0);
    expect_planes(read_back<uint8_t>(r.dst, 3 * 12 * 14), 3, 12, 14,
                  [&](int p, int x, int y) {
                      return im.at(p, std::min(y + 1, 11), std::min(x + 1, 13));
                  },
                  0, "second call");
    expect_guards();
}

// ---- refusals and bad input ----------------------------------------------------------------

TEST_F(CvWarpTest, WideOutputsAreNotSupported) {
    const image im = random_image(3, 4, 4, true, 13);
    const std::vector<std::pair<const char *, std::vector<float>>> kernels = {
        {kAffineBilinear, kIdentity6},
        {kPerspectiveBilinear, kIdentity9},
        {kAffineNearest, kIdentity6},
        {kPerspectiveNearest, kIdentity9}};
    for (const auto &k : kernels) {
        testing::internal::CaptureStdout();
        run_u8(k.first, im, k.second, 1, 4097);
        EXPECT_THAT(testing::internal::GetCapturedStdout(),
                    testing::HasSubstr("\nNot support yet !\n"))
            << k.first;
        const auto d = read_back<uint32_t>(dst_, 3 * 4097 / 4);
        for (uint32_t w : d) ASSERT_EQ(w, qk_test::kGuardWord) << k.first;
    }
}

TEST_F(CvWarpTest, ZeroDenominatorStillWritesEveryByte) {
    // No source sample equals the guard byte, so a byte left unwritten shows.
    image im = random_image(3, 10, 10, true, 14);
    for (float &v : im.v)
        if (v == 0xa5) v = 0;
    const std::vector<float> m = {1, 0, 0, 0, 1, 0, 0, 0, 0};
    for (const char *name : {kPerspectiveNearest, kPerspectiveBilinear}) {
        const auto got = run_u8(name, im, m, 8, 8);
        for (size_t i = 0; i < got.size(); i++) ASSERT_NE(got[i], 0xa5) << name << " byte " << i;
    }
}

TEST_F(CvWarpTest, AffineBilinearRefusesMoreThanThreePlanes) {
    // The record holds three plane slots.
    cv_api_warp_affine_bilinear_param_t r = {};
    r.channels = 4, r.src_h = r.src_w = r.dst_h = r.dst_w = 8;
    EXPECT_EXIT(QK_DEATH(run(kAffineBilinear, r)), testing::ExitedWithCode(233),
                qk_test::err_re("firmware_core/src/cv/qk_device_cv_warp_bilinear",
                                kAffineBilinear, "param->channels <= 3"));
}

TEST_F(CvWarpTest, EmptyOutputsComputeNothing) {
    const image im = random_image(3, 4, 4, true, 17);
    for (const char *name :
         {kAffineBilinear, kPerspectiveBilinear, kAffineNearest, kPerspectiveNearest}) {
        const bool affine = name == kAffineBilinear || name == kAffineNearest;
        for (auto [dh, dw] : {std::pair{0, 8}, std::pair{8, 0}}) {
            run_u8(name, im, affine ? kIdentity6 : kIdentity9, dh, dw);
            EXPECT_EQ(read_back<uint32_t>(dst_, 1)[0], qk_test::kGuardWord) << name;
        }
    }
}

TEST_F(CvWarpTest, SourceExtentOfTheLeastIntReachesTheModelsChecks) {
    // The clamp bound of a source extent of INT_MIN is computed without
    // overflow; the gather and copy of such a plane are then the model's to
    // refuse, as for any extent below 1.
    const std::string on =
        qk_test::re_escape("ASSERT_FS qet9k/firmware_base/src/atomic/atomic_dma_gen_cmd: "
                           "general_gdma_gen_cmd: ") +
        "[0-9]+" + qk_test::re_escape(": src_count > 0\nASSERT info: src_count=0\n") +
        "Obtained ([1-9]|10) stack frames\\.\n";
    const std::string off = qk_test::assert_form_re(
        "qet9k/firmware_base/src/atomic/atomic_gde_gen_cmd", "atomic_gde_gen_cmd",
        "start_index >= 0 && start_index <= end_index && end_index < src_h");
    auto expect_refused = [&](const char *name, auto r, const std::vector<float> &m) {
        r.src = scratch(256 * 3);
        r.dst = scratch(64 * 3);
        r.index_buf = scratch(64 * 4);
        r.gather_buf = scratch(64);
        r.plane_buf = scratch(256);
        for (size_t i = 0; i < m.size(); i++) r.m[i] = m[i];
        r.dst_h = r.dst_w = 8;
        for (const bool least_w : {false, true}) {
            r.src_h = least_w ? 16 : INT32_MIN;
            r.src_w = least_w ? INT32_MIN : 16;
            const std::string what = std::string(name) + (least_w ? " src_w" : " src_h");
            EXPECT_EXIT(QK_DEATH(run(name, r)), testing::ExitedWithCode(255), on) << what;
            EXPECT_EXIT(QK_DEATH(forbid_atomic_cmodel_assert(); run(name, r)),
                        testing::ExitedWithCode(255), off)
                << what;
        }
    };
    expect_refused(kPerspectiveBilinear, cv_api_warp_perspective_bilinear_param_t{}, kIdentity9);
    expect_refused(kPerspectiveNearest, qk_cv_warp_perspective_param_t{}, kIdentity9);
    expect_refused(kAffineNearest, qk_cv_warp_affine_param_t{}, kIdentity6);
    cv_api_warp_affine_bilinear_param_t a = {};
    a.src = scratch(256 * 3);
    a.dst = scratch(64 * 3);
    for (int p = 0; p < 3; p++) a.plane_buf[p] = scratch(256);
    for (int j = 0; j < 2; j++) a.gather_buf[j] = scratch(64);
    for (int k = 0; k < 4; k++) a.corner_buf[k] = scratch(64 * 3);
    a.src_is_u8 = a.dst_is_u8 = 1;
    for (int i = 0; i < 6; i++) a.m[i] = kIdentity6[i];
    a.channels = 3;
    a.dst_h = a.dst_w = 8;
    for (const bool least_w : {false, true}) {
        a.src_h = least_w ? 16 : INT32_MIN;
        a.src_w = least_w ? INT32_MIN : 16;
        EXPECT_EXIT(QK_DEATH(run(kAffineBilinear, a)), testing::ExitedWithCode(255), on)
            << least_w;
        // Without the switch the plane copy reads from an address before the
        // memory.
        EXPECT_EXIT(QK_DEATH(forbid_atomic_cmodel_assert(); run(kAffineBilinear, a)),
                    testing::ExitedWithCode(255), qk_test::dma_source_outside_re())
            << least_w;
    }
}

TEST_F(CvWarpTest, MisalignedPlaneBufferEndsTheProcess) {
    const image im = random_image(3, 8, 8, true, 15);
    EXPECT_EXIT(QK_DEATH(forbid_atomic_cmodel_assert();
                         run_nearest(kAffineNearest, im, kIdentity6, 8, 8, 32)),
                testing::ExitedWithCode(255),
                qk_test::assert_form_re("qet9k/firmware_base/src/atomic/atomic_gde_gen_cmd",
                                        "atomic_gde_gen_cmd", "src_data_addr % 64 == 0"));
}

}  // namespace

}  // namespace host_cv_warp_end_to_end_test
