// The Bayer and Laplacian kernels end to end: the host runtime posts each by
// name with its record and the planes read back equal plain references. The
// Bayer reference builds the two mirrored mosaics as the kernel documents
// them and applies the twelve-channel 3 x 3 stride-2 convolution (sums of
// unsigned bytes, right shift 2 rounding half up, saturated) pass by pass;
// the Laplacian reference filters with textbook mirror padding and clamps
// to 0..255.
//
// labels: memory threads (parallel sections)
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "host/cv_test_util.h"
#include "qk_device_cv_color.h"
#include "qk_device_cv_filter.h"

namespace host_cv_bayer_laplacian_end_to_end_test {

namespace {

using qk_test::CvKernelTest;
using qk_test::put;
using qk_test::random_bytes;
using qk_test::read_back;

constexpr const char *kBayerPath = "firmware_core/src/cv/qk_device_cv_bayer2rgb";

// Index x mirrored into [0, n) without repeating the edge; a single row or
// column is its own mirror.
int mirror(int x, int n) {
    if (n == 1) return 0;
    if (x < 0) x = -x;
    if (x >= n) x = 2 * (n - 1) - x;
    return x;
}

// ---- Bayer ---------------------------------------------------------------------------

// Weight table: 12 output channels x 9 taps x 64 bytes, mostly zero, ones
// in the first twelve bytes of a row now and then.
std::vector<uint8_t> bayer_weights(uint32_t seed) {
    std::mt19937 g(seed);
    std::vector<uint8_t> t(12 * 9 * 64, 0);
    for (int o = 0; o < 12; o++)
        for (int tap = 0; tap < 9; tap++)
            for (int ic = 0; ic < 12; ic++) t[(o * 9 + tap) * 64 + ic] = g() % 12 == 0 ? 1 : 0;
    return t;
}

// The three planes the kernel documents: the top-left mirrored mosaic gives
// the even-row, even-column centred windows, the bottom-right one the
// odd-row, odd-column ones.
std::vector<uint8_t> bayer_reference(const std::vector<uint8_t> &m, int w, int h,
                                     const std::vector<uint8_t> &tab) {
    auto tl = [&](int y, int x) { return m[(size_t)mirror(y - 1, h) * w + mirror(x - 1, w)]; };
    auto br = [&](int y, int x) { return m[(size_t)mirror(y, h) * w + mirror(x, w)]; };
    auto conv = [&](int o, int q, int p, bool second) {
        uint32_t s = 0;
        for (int ky = 0; ky < 3; ky++)
            for (int kx = 0; kx < 3; kx++) {
                const uint32_t v = second ? br(2 * q + ky, 2 * p + kx) : tl(2 * q + ky, 2 * p + kx);
                for (int ic = 0; ic < 12; ic++) s += v * tab[(o * 9 + ky * 3 + kx) * 64 + ic];
            }
        return (uint8_t)std::min<uint32_t>(255, (s + 2) >> 2);
    };
    const size_t plane = (size_t)w * h;
    std::vector<uint8_t> out(3 * plane);
    for (int q = 0; q < h / 2; q++)
        for (int p = 0; p < w / 2; p++)
            for (int par = 0; par < 4; par++) {
                const size_t at = (size_t)(2 * q + par / 2) * w + 2 * p + par % 2;
                out[at] = conv(par, q, p, false);                 // channels 0-3
                out[2 * plane + at] = conv(4 + par, q, p, true);  // channels 4-7
                // Green: channels 8, 9, 10 from the first pass, 11 from the second.
                out[plane + at] = par < 3 ? conv(8 + par, q, p, false) : conv(11, q, p, true);
            }
    return out;
}

class CvBayerTest : public CvKernelTest {
protected:
    cv_bayer2rgb_param_t record(int w, int h) {
        cv_bayer2rgb_param_t r = {};
        r.width = w;
        r.height = h;
        const size_t padded = (size_t)(h + 1) * (w + 1);
        r.work0_addr = alloc((size_t)(h + 1) * w);
        r.work1_addr = alloc((size_t)(h + 1) * w);
        r.pad_tl_addr = alloc(padded);
        r.pad_br_addr = alloc(padded);
        return r;
    }
    void check(int w, int h, uint32_t seed) {
        SCOPED_TRACE(std::to_string(w) + " x " + std::to_string(h));
        cv_bayer2rgb_param_t r = record(w, h);
        const std::vector<uint8_t> mosaic = random_bytes((size_t)w * h, seed);
        const std::vector<uint8_t> tab = bayer_weights(seed + 1);
        r.src_addr = put_values(mosaic);
        r.kernel_addr = put_values(tab);
        const size_t bytes = (size_t)3 * w * h;
        r.dst_addr = guarded_out(bytes);
        ASSERT_EQ(run("cv_bayer2rgb", r), 0);
        const std::vector<uint8_t> want = bayer_reference(mosaic, w, h, tab);
        const std::vector<uint8_t> got = read_back<uint8_t>(r.dst_addr, bytes);
        int bad = 0;
        for (size_t i = 0; i < bytes && bad < 5; i++)
            if (got[i] != want[i]) {
                ADD_FAILURE() << "plane " << i / ((size_t)w * h) << " pixel " << i % ((size_t)w * h)
                              << ": " << (int)got[i] << " vs " << (int)want[i];
                bad++;
            }
        expect_guard(r.dst_addr, bytes, "planes");
    }
};

TEST_F(CvBayerTest, BandsEqualTheReference) {
    check(16, 8, 1);     // one band
    check(220, 220, 3);  // bands of 219 padded rows
    check(30, 2, 5);     // the smallest height
}

TEST_F(CvBayerTest, BandsThatCannotAdvanceAreRefused) {
    cv_bayer2rgb_param_t r = {};
    r.width = 16134;
    r.height = 2;
    EXPECT_EXIT(QK_DEATH(run("cv_bayer2rgb", r)), testing::ExitedWithCode(233),
                qk_test::err_re(kBayerPath, "cv_bayer2rgb", "band_rows >= 3"));
    // The widest record row: no band of three rows either.
    r.width = 2147483647;
    EXPECT_EXIT(QK_DEATH(run("cv_bayer2rgb", r)), testing::ExitedWithCode(233),
                qk_test::err_re(kBayerPath, "cv_bayer2rgb", "band_rows >= 3"));
    r.width = 1;
    r.height = 8;
    EXPECT_EXIT(QK_DEATH(run("cv_bayer2rgb", r)), testing::ExitedWithCode(233),
                qk_test::err_re(kBayerPath, "cv_bayer2rgb", "width >= 2 && height >= 2"));
    forbid_atomic_cmodel_assert();
    r.width = 16134;
    r.height = 2;
    EXPECT_EXIT(QK_DEATH(run("cv_bayer2rgb", r)), testing::ExitedWithCode(255),
                qk_test::assert_form_re(kBayerPath, "cv_bayer2rgb", "band_rows >= 3"));
}

TEST_F(CvBayerTest, PaddedMosaicPastTheIntRangeIsRefused) {
    // Narrow enough for bands, but (height + 1) * (width + 1) has no
    // 32-bit plane stride: refused before any command.
    cv_bayer2rgb_param_t r = {};
    r.width = 2;
    r.height = 2147483647;
    const std::string expr = "(height + 1) * (width + 1) <= 2147483647";
    EXPECT_EXIT(QK_DEATH(run("cv_bayer2rgb", r)), testing::ExitedWithCode(233),
                qk_test::err_re(kBayerPath, "cv_bayer2rgb", expr));
    r.width = 1000;
    r.height = 2147483;
    EXPECT_EXIT(QK_DEATH(forbid_atomic_cmodel_assert(); run("cv_bayer2rgb", r)),
                testing::ExitedWithCode(255),
                qk_test::assert_form_re(kBayerPath, "cv_bayer2rgb", expr));
}

// ---- Laplacian -----------------------------------------------------------------------

std::vector<uint8_t> laplacian_reference(const std::vector<uint8_t> &im, int w, int h,
                                         const std::vector<int8_t> &k) {
    std::vector<uint8_t> out((size_t)w * h);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            int s = 0;
            for (int i = 0; i < 3; i++)
                for (int j = 0; j < 3; j++)
                    s += k[i * 3 + j] * im[(size_t)mirror(y + i - 1, h) * w + mirror(x + j - 1, w)];
            out[(size_t)y * w + x] = (uint8_t)std::clamp(s, 0, 255);
        }
    return out;
}

class CvLaplacianTest : public CvKernelTest {
protected:
    // Runs the filter on im; what the request printed.
    std::string filter(const std::vector<uint8_t> &im, int w, int h, const std::vector<int8_t> &k,
                       uint64_t *dst) {
        cv_laplacian_param_t r = {};
        r.channels = 1;
        r.src_addr[0] = put_values(im);
        r.kernel_addr = put_values(k);
        *dst = r.dst_addr[0] = guarded_out((size_t)w * h);
        r.width[0] = w;
        r.height[0] = h;
        testing::internal::CaptureStdout();
        EXPECT_EQ(run("cv_laplacian", r), 0);
        return testing::internal::GetCapturedStdout();
    }
    void check(int w, int h, const std::vector<int8_t> &k, uint32_t seed) {
        SCOPED_TRACE(std::to_string(w) + " x " + std::to_string(h));
        const std::vector<uint8_t> im = random_bytes((size_t)w * h, seed);
        uint64_t dst = 0;
        filter(im, w, h, k, &dst);
        const std::vector<uint8_t> want = laplacian_reference(im, w, h, k);
        const std::vector<uint8_t> got = read_back<uint8_t>(dst, want.size());
        for (size_t i = 0; i < want.size(); i++)
            if (got[i] != want[i]) {
                ADD_FAILURE() << "pixel " << i << ": " << (int)got[i] << " vs " << (int)want[i];
                break;
            }
        expect_guard(dst, want.size(), "plane");
    }
};

const std::vector<int8_t> kLaplace = {0, 1, 0, 1, -4, 1, 0, 1, 0};

TEST_F(CvLaplacianTest, ConstantImageGivesZeroEverywhere) {
    const int w = 37, h = 29;
    uint64_t dst = 0;
    filter(std::vector<uint8_t>((size_t)w * h, 173), w, h, kLaplace, &dst);
    EXPECT_EQ(read_back<uint8_t>(dst, (size_t)w * h), std::vector<uint8_t>((size_t)w * h, 0));
    expect_guard(dst, (size_t)w * h, "plane");
}

TEST_F(CvLaplacianTest, RandomImagesEqualTheReference) {
    const std::vector<int8_t> sharpen = {-1, -2, -1, -2, 13, -2, -1, -2, -1};
    check(64, 40, kLaplace, 1);  // a few rows per band
    check(1, 1, sharpen, 2);     // one pixel mirrors onto itself
    check(3, 2, sharpen, 3);
    check(2000, 3000, sharpen, 4);  // two groups of 64 bands
}

TEST_F(CvLaplacianTest, ImagesTooBigPrintTheMessageAndWriteNothing) {
    for (int w : {4000, 30000}) {
        cv_laplacian_param_t r = {};
        r.width[0] = w;
        r.height[0] = 20000;
        r.dst_addr[0] = guarded_out(64);
        testing::internal::CaptureStdout();
        EXPECT_EQ(run("cv_laplacian", r), 0);
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  "QK_API_ZELK: qk_api_zelk\nimage size is too big, please reduce the image "
                  "size.exit api_route\n");
        EXPECT_EQ(last_ids().gdma_cmd_id, 0u);
        EXPECT_EQ(read_back<uint32_t>(r.dst_addr[0], 1)[0], qk_test::kGuardWord);
    }
}

TEST(CvBayerLaplacianRegistry, RegisteredInTableOrder) {
    qk_test::expect_registered_in_order(
        {"cv_axpy", "cv_bayer2rgb", "cv_bitwise", "cv_gemm", "cv_laplacian", "cv_matmul"});
}

}  // namespace

}  // namespace host_cv_bayer_laplacian_end_to_end_test
