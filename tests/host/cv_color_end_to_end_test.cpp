// The colour conversion kernels end to end: the host runtime posts each by
// name with its record, the firmware runs it and the planes read back equal
// plain per-pixel references written with the coefficients' single-precision
// values; the bytes after every output keep their guard. Also the width and
// count refusals and the message for an unknown chroma format.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "host/cv_test_util.h"
#include "qk_device_cv_color.h"

namespace host_cv_color_end_to_end_test {

namespace {

using qk_test::CvKernelTest;
using qk_test::from_bits;
using qk_test::put;
using qk_test::random_bytes;
using qk_test::read_back;

constexpr const char *kRgb2YuvPath = "firmware_core/src/cv/qk_device_cv_rgb2yuv";
constexpr const char *kYuv2RgbPath = "firmware_core/src/cv/qk_device_cv_yuv2rgb";

// ---- RGB to YUV -------------------------------------------------------------------

// Y, U, V of one pixel: the three products and the offset added in single
// precision one after another, rounded half away from zero and saturated.
uint8_t yuv_of(int o, uint8_t r, uint8_t g, uint8_t b) {
    // Rows are the outputs Y, U, V and columns the inputs R, G, B. The weights are kept as bit
    // patterns so that the reference multiplies by exact single-precision values, with no decimal
    // literal to be rounded on the way.
    static const uint32_t a[3][3] = {{0x3e839581u, 0x3f010625u, 0x3dc8b439u},
                                     {0xbe178d50u, 0xbe94fdf4u, 0x3ee0c49cu},
                                     {0x3ee0c49cu, 0xbebc6a7fu, 0xbd916873u}};
    const float off = o == 0 ? 16.0f : 128.0f;
    // Each intermediate goes through a volatile float, so the compiler can neither fuse a product
    // with the following sum nor carry extra precision. Either would shift some results by an ulp,
    // and a value near a half could then round to a different byte.
    volatile float t = (float)r * from_bits(a[o][0]);
    volatile float p1 = (float)g * from_bits(a[o][1]);
    t = t + p1;
    volatile float p2 = (float)b * from_bits(a[o][2]);
    t = t + p2;
    // The offset goes in last. Float addition is not associative, so adding it earlier could
    // change the rounded result.
    t = t + off;
    return qk_test::sat_u8(t);
}

// Runs the kernel on whole images and judges every byte of each output plane, including those that
// must stay untouched, so a test only has to supply pixels and a shape.
class CvRgb2YuvTest : public CvKernelTest {
protected:
    // Converts `images` images of h x w (given as planes R, G, B) and checks
    // Y against the reference, U and V row 2p and 2p + 1 against the even
    // positions of the pair's run. Rows of an odd last row keep the guard.
    void convert_and_check(int w, int h, const std::vector<std::vector<uint8_t>> &imgs) {
        cv_rgb2yuv_param_t rec = {};
        rec.width = w;
        rec.height = h;
        rec.image_num = (int)imgs.size();
        const size_t plane = (size_t)w * h;
        for (size_t k = 0; k < imgs.size(); k++) {
            // One upload holds all three colour planes back to back, which is why the reference
            // below reads G at plane + at and B at 2 * plane + at.
            rec.src_addr[k] = put_values(imgs[k]);
            rec.y_addr[k] = guarded_out(plane);
            // The chroma outputs are as large as the luma one: nothing is stored at reduced size,
            // and each chroma row appears twice.
            rec.u_addr[k] = guarded_out(plane);
            rec.v_addr[k] = guarded_out(plane);
        }
        ASSERT_EQ(run("cv_rgb2yuv_", rec), 0);
        for (size_t k = 0; k < imgs.size(); k++) {
            const uint8_t *rgb = imgs[k].data();
            const uint64_t out[3] = {rec.y_addr[k], rec.u_addr[k], rec.v_addr[k]};
            for (int o = 0; o < 3; o++) {
                const auto got = read_back<uint8_t>(out[o], plane);
                int bad = 0;
                for (int y = 0; y < h; y++) {
                    for (int x = 0; x < w; x++) {
                        // This is the guard byte, expected wherever the kernel must not write. It
                        // stands unless the row belongs to a complete pair.
                        uint8_t want = 0xa5;
                        // Rounds the height down to even. With h = 5 rows 0 to 3 are compared with
                        // the reference and row 4 must still hold the guard; with h = 1 the whole
                        // plane must.
                        if (y < h / 2 * 2) {
                            // Position in the pair's run of 2w values.
                            size_t at = (size_t)y * w + x;
                            // Both rows of a pair sample the same 2w-long run at every second
                            // position, so the right half of an output row comes from the second
                            // source row. With w = 8, y = 3, x = 5 the index is 2 * 8 + 10 = 26,
                            // which is row 3, column 2.
                            if (o > 0) at = (size_t)(y / 2 * 2) * w + 2 * (size_t)x;
                            want = yuv_of(o, rgb[at], rgb[plane + at], rgb[2 * plane + at]);
                        }
                        // The comparison comes first, so bad counts every mismatch while only the
                        // first five are printed. The total is then checked after the loops.
                        if (got[(size_t)y * w + x] != want && bad++ < 5)
                            ADD_FAILURE() << "image " << k << " output " << o << " at (" << y
                                          << ", " << x << "): " << +got[(size_t)y * w + x]
                                          << " want " << +want;
                    }
                }
                EXPECT_EQ(bad, 0);
                expect_guard(out[o], plane, "output " + std::to_string(o));
            }
        }
    }
};

TEST_F(CvRgb2YuvTest, WhiteAndBlackMapToLimitedRange) {
    const int w = 8, h = 2;
    std::vector<uint8_t> img(3 * w * h, 255);
    // Blackens columns 4 to 7 in both rows of every channel, leaving columns 0 to 3 white.
    for (int c = 0; c < 3; c++)
        for (int x = 4; x < 8; x++) img[(size_t)c * w * h + x] = 0, img[c * w * h + w + x] = 0;
    convert_and_check(w, h, {img});
    // These literals pin the reference function itself. Without them the kernel and the reference
    // could agree on the same wrong range.
    EXPECT_EQ(yuv_of(0, 255, 255, 255), 235);
    EXPECT_EQ(yuv_of(1, 255, 255, 255), 128);
    EXPECT_EQ(yuv_of(2, 255, 255, 255), 128);
    EXPECT_EQ(yuv_of(0, 0, 0, 0), 16);
    EXPECT_EQ(yuv_of(1, 0, 0, 0), 128);
    // A second run, read back directly, ties the kernel to literal values without going through
    // the reference: y[0] is a white pixel and y[5] a black one.
    cv_rgb2yuv_param_t rec = {};
    rec.width = w;
    rec.height = h;
    rec.image_num = 1;
    rec.src_addr[0] = put_values(img);
    rec.y_addr[0] = guarded_out(16);
    rec.u_addr[0] = guarded_out(16);
    rec.v_addr[0] = guarded_out(16);
    ASSERT_EQ(run("cv_rgb2yuv_", rec), 0);
    const auto y = read_back<uint8_t>(rec.y_addr[0], 16);
    EXPECT_EQ(y[0], 235);
    EXPECT_EQ(y[5], 16);
}

TEST_F(CvRgb2YuvTest, ImagesOfSeveralShapesEqualTheReference) {
    struct shape {
        int w, h, images;
    };
    // Odd height, odd width, a width that leaves one row per lane, a plane
    // of several slices.
    for (const shape s : {shape{37, 5, 2}, shape{130, 64, 1}, shape{8192, 4, 1},
                          shape{100, 300, 3}, shape{64, 1, 1}}) {
        SCOPED_TRACE(std::to_string(s.w) + " x " + std::to_string(s.h));
        std::vector<std::vector<uint8_t>> imgs;
        // The seed depends on the image index, so images in one request differ and a mix-up
        // between their addresses would show.
        for (int k = 0; k < s.images; k++)
            imgs.push_back(random_bytes((size_t)3 * s.w * s.h, 7 + k + s.w));
        convert_and_check(s.w, s.h, imgs);
    }
}

TEST_F(CvRgb2YuvTest, WideRowsAndTooManyImagesAreRefused) {
    cv_rgb2yuv_param_t rec = {};
    // One past the widest row that the shapes test converts, 8192. No addresses are filled in,
    // since the request has to end before it uses them.
    rec.width = 8193;
    rec.height = 2;
    rec.image_num = 1;
    EXPECT_EXIT(QK_DEATH(run("cv_rgb2yuv_", rec)), testing::ExitedWithCode(233),
                qk_test::err_re(kRgb2YuvPath, "cv_rgb2yuv_", "param->width <= size_max"));
    // The switch is changed inside the death statement, which runs in a child process, so the
    // parent keeps its setting for the checks that follow. With it changed, the expected text
    // names a different condition than above.
    EXPECT_EXIT(QK_DEATH(forbid_atomic_cmodel_assert(); run("cv_rgb2yuv_", rec)),
                testing::ExitedWithCode(255),
                qk_test::assert_form_re(kRgb2YuvPath, "cv_rgb2yuv_", "rows_per_lane > 0"));
    // Back to an acceptable width, so that the image count is the only reason left for a refusal.
    rec.width = 8;
    rec.image_num = 5;
    EXPECT_EXIT(QK_DEATH(run("cv_rgb2yuv_", rec)), testing::ExitedWithCode(233),
                qk_test::err_re(kRgb2YuvPath, "cv_rgb2yuv_", "param->image_num <= 4"));
    // Zero images is a valid request: it succeeds and leaves the DMA command count at zero.
    rec.image_num = 0;
    EXPECT_EQ(run("cv_rgb2yuv_", rec), 0);
    EXPECT_EQ(last_ids().gdma_cmd_id, 0u);
}

// ---- YUV to RGB -------------------------------------------------------------------

struct yuv_coefs {
    // Float bit patterns: y scales the luma, rv is the weight of V in red, gu and gv are the
    // weights subtracted for green, and bu is the weight of U in blue.
    uint32_t y, rv, gu, gv, bu;
};
// The tests pair kThree with cv_yuv2rgb and kFive with qecv_yuv2rgb_formula_t9k. The sets differ
// only in rv, gu and gv, and only slightly, so swapping them may show up in just a few pixels.
constexpr yuv_coefs kThree = {0x3f94fdf4u, 0x3fcc49bau, 0x3ec83127u, 0x3f5020c5u, 0x40011a4cu};
constexpr yuv_coefs kFive = {0x3f94fdf4u, 0x3fcc4ab6u, 0x3ec894c4u, 0x3f501ecdu, 0x40011a4cu};

// R, G, B of one pixel in single precision, clamped and rounded down.
void rgb_of(const yuv_coefs &c, uint8_t Y, uint8_t U, uint8_t V, float out[3]) {
    // Volatile intermediates fix the rounding after each operation, as in yuv_of. This matters
    // more here because the floor below turns a tiny difference next to an integer into a whole
    // step.
    volatile float y = (float)Y - 16.0f;
    y = y * from_bits(c.y);
    const float u = (float)U - 128.0f, v = (float)V - 128.0f;
    volatile float pr = v * from_bits(c.rv);
    volatile float r = y + pr;
    volatile float g1 = u * from_bits(c.gu);
    volatile float g2 = v * from_bits(c.gv);
    // The two chroma terms are summed first and subtracted from the luma once; subtracting them
    // one by one could round differently.
    volatile float gs = g1 + g2;
    volatile float g = y - gs;
    volatile float pb = u * from_bits(c.bu);
    volatile float b = y + pb;
    const float x[3] = {r, g, b};
    // Clamping precedes the floor, so a slightly negative value becomes 0 and not -1. Nothing is
    // rounded up: luma 235 with neutral chroma falls just short of 255 and gives 254.
    for (int k = 0; k < 3; k++) out[k] = std::floor(std::fmin(std::fmax(x[k], 0.0f), 255.0f));
}

// One 4:2:0 image, with each chroma sample shared by a 2 x 2 block of pixels. U() and V() hide the
// storage layout from the reference; every format other than 0 is read as interleaved.
struct yuv_image {
    int w, h, format;
    std::vector<uint8_t> y, u, v;  // u holds the interleaved chroma for formats 3, 4
    uint8_t U(int row, int col) const {
        // Format 0 has chroma rows of w / 2 bytes. Otherwise a chroma row is w bytes of U, V
        // pairs, and col / 2 * 2 finds the start of the pair: column 5 takes U from byte 4 and V
        // from byte 5.
        return format == 0 ? u[(size_t)(row / 2) * (w / 2) + col / 2]
                           : u[(size_t)(row / 2) * w + col / 2 * 2];
    }
    uint8_t V(int row, int col) const {
        return format == 0 ? v[(size_t)(row / 2) * (w / 2) + col / 2]
                           : u[(size_t)(row / 2) * w + col / 2 * 2 + 1];
    }
};

// Consecutive seeds keep the planes different from each other. For the interleaved formats v stays
// empty. An odd height gets no chroma for its last row, so U() and V() must not be asked for that
// row.
yuv_image random_yuv(int w, int h, int format, uint32_t seed) {
    yuv_image im{w, h, format, random_bytes((size_t)w * h, seed), {}, {}};
    if (format == 0) {
        im.u = random_bytes((size_t)(w / 2) * (h / 2), seed + 1);
        im.v = random_bytes((size_t)(w / 2) * (h / 2), seed + 2);
    } else {
        im.u = random_bytes((size_t)w * (h / 2), seed + 1);
    }
    return im;
}

// convert() hides which kernel ran and how it stores its results, and expect_reference() compares
// the floats it returns, so one reference serves bytes, halves and floats.
class CvYuv2RgbTest : public CvKernelTest {
protected:
    // Runs the kernel; returns the three output planes as floats in stored
    // order. out_type -1 selects cv_yuv2rgb.
    std::vector<std::vector<float>> convert(const yuv_image &im, int out_type) {
        const size_t plane = (size_t)im.w * im.h;
        // Bytes per stored value: 1 for cv_yuv2rgb and for type 1, 4 for type 0, and 2 for any
        // other type, so an unlisted one such as 7 is read as halves.
        const int es = out_type == -1 || out_type == 1 ? 1 : out_type == 0 ? 4 : 2;
        const uint64_t y = put_values(im.y), u = put_values(im.u);
        // Interleaved images have no third plane, and the record then carries address 0.
        const uint64_t v = im.v.empty() ? 0 : put_values(im.v);
        const uint64_t dst = guarded_out(3 * plane * es);
        int32_t rc;
        if (out_type == -1) {
            cv_yuv2rgb_param_t rec = {};
            rec.y_addr = y, rec.u_addr = u, rec.v_addr = v, rec.dst_addr = dst;
            rec.width = im.w, rec.height = im.h, rec.format = im.format;
            rc = run("cv_yuv2rgb", rec);
        } else {
            qecv_yuv2rgb_formula_param_t rec = {};
            rec.y_addr = y, rec.u_addr = u, rec.v_addr = v, rec.dst_addr = dst;
            rec.width = im.w, rec.height = im.h, rec.format = im.format;
            rec.out_type = out_type;
            rc = run("qecv_yuv2rgb_formula_t9k", rec);
        }
        // EXPECT and not ASSERT, because a fatal assertion can only be used in a function
        // returning void.
        EXPECT_EQ(rc, 0);
        expect_guard(dst, 3 * plane * es, "output");
        std::vector<std::vector<float>> out(3, std::vector<float>(plane));
        for (int p = 0; p < 3; p++) {
            // The three planes lie back to back without padding, so plane p starts p * plane * es
            // bytes in.
            const uint64_t at = dst + p * plane * es;
            if (es == 1) {
                const auto b = read_back<uint8_t>(at, plane);
                for (size_t i = 0; i < plane; i++) out[p][i] = b[i];
            } else if (es == 2) {
                const auto b = read_back<uint16_t>(at, plane);
                // Widening bytes or halves to float loses nothing, which lets the caller compare
                // with exact equality.
                for (size_t i = 0; i < plane; i++) out[p][i] = qk_test::from_half(b[i]);
            } else {
                out[p] = read_back<float>(at, plane);
            }
        }
        return out;
    }

    // Every pixel equals the reference; stored order R, G, B or B, G, R.
    void expect_reference(const yuv_image &im, const std::vector<std::vector<float>> &got,
                          const yuv_coefs &c, bool blue_first, bool luma_only = false) {
        int bad = 0;
        // Only complete row pairs are compared. For 7 rows, rows 0 to 5 are checked and nothing is
        // claimed about row 6.
        for (int row = 0; row < im.h / 2 * 2; row++) {
            for (int col = 0; col < im.w; col++) {
                const size_t i = (size_t)row * im.w + col;
                float want[3];
                // Chroma 128 makes both differences zero, so all three colours equal the scaled
                // luma. The conditional also keeps U() and V() from being called for a format
                // whose layout they do not describe.
                rgb_of(c, im.y[i], luma_only ? 128 : im.U(row, col),
                       luma_only ? 128 : im.V(row, col), want);
                for (int p = 0; p < 3; p++) {
                    // For blue-first output plane 0 is compared with want[2] and plane 2 with
                    // want[0]; green stays in the middle.
                    const float w = want[blue_first ? 2 - p : p];
                    if (got[p][i] != w && bad++ < 5)
                        ADD_FAILURE() << "plane " << p << " at (" << row << ", " << col
                                      << "): " << got[p][i] << " want " << w;
                }
            }
        }
        EXPECT_EQ(bad, 0);
    }
};

TEST_F(CvYuv2RgbTest, GreyLevelsMapAsTheMatrixSaysForEveryFormat) {
    for (int format : {0, 3, 4}) {
        SCOPED_TRACE(format);
        // Only the plane sizes matter here, since every random sample is overwritten below.
        yuv_image im = random_yuv(8, 2, format, 1);
        const uint8_t levels[] = {16, 16, 235, 235, 255, 255, 0, 0};
        for (int r = 0; r < 2; r++)
            for (int x = 0; x < 8; x++) im.y[r * 8 + x] = levels[x];
        std::fill(im.u.begin(), im.u.end(), 128);
        // Does nothing for formats 3 and 4, whose v is empty; their V samples were already set
        // through u.
        std::fill(im.v.begin(), im.v.end(), 128);
        const auto got = convert(im, -1);
        // Level 16 maps to 0 and 235 to 254, while 255 and 0 fall outside the range and are
        // clamped to 255 and 0.
        const float want[] = {0, 0, 254, 254, 255, 255, 0, 0};
        for (int p = 0; p < 3; p++)
            for (int x = 0; x < 16; x++) EXPECT_EQ(got[p][x], want[x % 8]) << p << " " << x;
    }
}

TEST_F(CvYuv2RgbTest, RandomImagesEqualTheReferenceInSteps) {
    struct shape {
        int w, h, format;
    };
    // 130 rows: steps of 128 and 2; 7 rows: steps of 6 and 1 (nothing).
    for (const shape s : {shape{64, 130, 0}, shape{34, 130, 3}, shape{2048, 4, 4},
                          shape{20, 7, 0}, shape{6, 300, 3}}) {
        SCOPED_TRACE(std::to_string(s.w) + " x " + std::to_string(s.h) + " format " +
                     std::to_string(s.format));
        const yuv_image im = random_yuv(s.w, s.h, s.format, 11 + s.w);
        // The same image goes through both kernels, so the two coefficient sets and the two plane
        // orders are both exercised for each shape.
        expect_reference(im, convert(im, -1), kThree, false);
        expect_reference(im, convert(im, 0), kFive, true);
    }
}

TEST_F(CvYuv2RgbTest, PreciseFormulaStoresFloatsBytesOrHalves) {
    for (int format : {0, 4}) {
        const yuv_image im = random_yuv(4096, 2, format, 3);
        const auto f32 = convert(im, 0);
        // Checked apart from the reference: every float must be a whole number from 0 to 255. A
        // NaN fails too, since its comparisons are false.
        for (const auto &p : f32)
            for (float x : p) ASSERT_TRUE(x >= 0.0f && x <= 255.0f && x == std::floor(x)) << x;
        expect_reference(im, f32, kFive, true);
        // The other storage types use a small image. Whole numbers up to 255 are exact in half
        // precision, so these comparisons need no tolerance either.
        const yuv_image small = random_yuv(40, 6, format, 5);
        expect_reference(small, convert(small, 1), kFive, true);
        expect_reference(small, convert(small, 2), kFive, true);
        expect_reference(small, convert(small, 7), kFive, true);
    }
}

TEST_F(CvYuv2RgbTest, UnknownFormatPrintsOncePerStepAndConvertsTheLuma) {
    yuv_image im = random_yuv(16, 130, 0, 9);
    // The image is built as format 0 and relabelled afterwards, so all three plane addresses are
    // valid although the format is unknown.
    im.format = 5;
    testing::internal::CaptureStdout();
    // The 130 rows are converted in steps of 128 and 2, hence exactly two messages in the captured
    // text.
    const auto got = convert(im, -1);
    const std::string out = testing::internal::GetCapturedStdout();
    // Between the router's own lines.
    EXPECT_EQ(out, "QK_API_ZELK: qk_api_zelk\nNot support this image format!\n"
                   "Not support this image format!\nexit api_route\n");
    expect_reference(im, got, kThree, false, true);
}

TEST_F(CvYuv2RgbTest, WideRowsAreRefusedAndShortImagesConvertNothing) {
    cv_yuv2rgb_param_t rec = {};
    // Just past the limit, as the random images convert a width of 2048. The formula kernel takes
    // rows twice as wide: 4096 is converted above and 4098 is refused below.
    rec.width = 2050;
    rec.height = 2;
    EXPECT_EXIT(QK_DEATH(run("cv_yuv2rgb", rec)), testing::ExitedWithCode(233),
                qk_test::err_re(kYuv2RgbPath, "cv_yuv2rgb", "param->width <= width_max"));
    EXPECT_EXIT(QK_DEATH(forbid_atomic_cmodel_assert(); run("cv_yuv2rgb", rec)),
                testing::ExitedWithCode(255),
                qk_test::assert_form_re(kYuv2RgbPath, "cv_yuv2rgb", "param->width <= width_max"));
    qecv_yuv2rgb_formula_param_t q = {};
    q.width = 4098;
    q.height = 2;
    EXPECT_EXIT(QK_DEATH(run("qecv_yuv2rgb_formula_t9k", q)), testing::ExitedWithCode(233),
                qk_test::err_re(kYuv2RgbPath, "qecv_yuv2rgb_formula_t9k",
                                "param->width <= width_max"));
    // The width is valid again, and a single row forms no pair, so the call succeeds without
    // issuing a DMA command.
    rec.width = 16;
    rec.height = 1;
    EXPECT_EQ(run("cv_yuv2rgb", rec), 0);
    EXPECT_EQ(last_ids().gdma_cmd_id, 0u);
}

TEST_F(CvYuv2RgbTest, ColourAndFilterKernelsAreRegisteredInTableOrder) {
    // The list may leave gaps: cv_laplacian, which the Bayer and Laplacian tests list after
    // cv_gemm, is absent here. What matters is the relative order, so a new entry has to go in at
    // its place in the table.
    const std::vector<std::string> order = {
        "cv_distance", "cv_gaussinan_blur_", "cv_gemm",          "cv_min_max",
        "cv_pyramid",  "cv_rgb2yuv_",        "cv_sort",          "cv_width_align",
        "cv_yuv2rgb",  "qecv_yuv2rgb_formula_t9k"};
    qk_test::expect_registered_in_order(order);
}

}  // namespace

}  // namespace host_cv_color_end_to_end_test
