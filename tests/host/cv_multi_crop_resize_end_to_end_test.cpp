// Multi crop and resize posted by name with its record: the float image of
// the source, the crops at the output size, whole-image round trips of every
// format, the resized regions against a plain reference of the three stages
// (widening, the tap rule, 2 x 2 averaging and rounding half away from zero),
// the float-to-8-bit routine through a test kernel, and the refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <unistd.h>
#include <random>
#include <string>
#include <vector>

#include "host/cv_resize_ref.h"
#include "host/cv_test_util.h"
#include "qk_device_cv_geometry.h"
#include "tpu_kernel.h"

namespace host_cv_multi_crop_resize_end_to_end_test {

namespace {

using qk_test::CvKernelTest;
using qk_test::put;
using qk_test::read_back;

// Source path the refusal patterns expect when cv_multi_crop_resize itself rejects a record. Tests
// whose refusal comes from inside the resize use that routine's own path instead.
constexpr const char *kPath = "firmware_core/src/cv/qk_device_cv_multi_crop_resize";

// Parameter block shared by FloatToBytesRoundsAndSaturates and convert_kernel. It travels as raw
// bytes, so the test and the kernel must both use this one definition.
struct convert_rec {
    uint64_t src, dst0, dst1, dst2;
    int32_t h, w, format;
};

// Wraps the float-to-8-bit routine as a kernel of its own, so a test can feed it chosen floats
// without the crop and resize stages before it. The record is copied out first because memcpy
// needs no alignment of param.
void convert_kernel(const void *param) {
    convert_rec r;
    memcpy(&r, param, sizeof(r));
    tpu_initialize();
    zelk_image_convert_from_float_to_dst_format(&r.src, &r.dst0, &r.dst1, &r.dst2, r.h, r.w,
                                                r.format);
    tpu_poll();
}

// An 8-bit image of one format: its planes as stored.
struct image {
    // The format code decides which planes are filled: 0 has p1 and p2 at a quarter of the pixels
    // each, 3 has one interleaved p1 at half, 8 and 14 use p0 alone.
    int fmt, h, w;
    std::vector<uint8_t> p0, p1, p2;  // code 8: p0 holds all three planes
};

// The same seed gives the same bytes on every run, so a failure can be repeated. Formats 0 and 3
// need even h and w: at 130 x 40 the planes hold 5200, 1300 and 1300 bytes for code 0, and 5200
// and 2600 for code 3.
image random_image(int fmt, int h, int w, int seed) {
    std::mt19937 g((uint32_t)seed);
    auto bytes = [&](size_t n) {
        std::vector<uint8_t> v(n);
        for (auto &b : v) b = (uint8_t)g();
        return v;
    };
    image im{fmt, h, w, {}, {}, {}};
    im.p0 = bytes((size_t)(fmt == 8 ? 3 : 1) * h * w);
    if (fmt == 0) {
        im.p1 = bytes((size_t)h * w / 4);
        im.p2 = bytes((size_t)h * w / 4);
    } else if (fmt == 3) {
        im.p1 = bytes((size_t)h * w / 2);
    }
    return im;
}

// Counts float planes, not stored ones: formats 0 and 3 are widened to three full planes, so only
// 14 stays at one.
int planes_of(int fmt) { return fmt == 14 ? 1 : 3; }

// The source as float planes: subsampled planes widened to their blocks.
std::vector<float> to_float(const image &im) {
    const size_t n = (size_t)im.h * im.w;
    std::vector<float> f((size_t)planes_of(im.fmt) * n);
    // Code 8 already has three full planes in p0 and is finished after this copy. For codes 0 and
    // 3 it fills just the first float plane, and the loop below writes the other two.
    for (size_t i = 0; i < (im.fmt == 8 ? 3 * n : n); i++) f[i] = im.p0[i];
    if (im.fmt == 0 || im.fmt == 3)
        for (int y = 0; y < im.h; y++)
            for (int x = 0; x < im.w; x++) {
                // Both indices name the 2 x 2 block of pixel (y, x): b in a quarter plane, i in
                // the interleaved plane. With w = 8, pixel (3, 5) gives b = 1 * 4 + 2 = 6 and i =
                // 1 * 8 + 4 = 12, so code 3 reads bytes 12 and 13.
                const size_t b = (size_t)(y / 2) * (im.w / 2) + x / 2;
                const size_t i = (size_t)(y / 2) * im.w + 2 * (x / 2);
                f[n + (size_t)y * im.w + x] = im.fmt == 0 ? im.p1[b] : im.p1[i];
                f[2 * n + (size_t)y * im.w + x] = im.fmt == 0 ? im.p2[b] : im.p1[i + 1];
            }
    return f;
}

// std::round takes halves away from zero, so 2.5 becomes 3. The clamp has to come before the cast,
// since converting a float outside 0 to 255 to uint8_t is undefined.
uint8_t round_u8(float v) {
    const float r = std::round(v);
    return (uint8_t)(r < 0 ? 0 : r > 255 ? 255 : r);
}

// Float planes to 8-bit planes of fmt.
image from_float(const std::vector<float> &f, int fmt, int h, int w) {
    const size_t n = (size_t)h * w;
    image im{fmt, h, w, {}, {}, {}};
    for (size_t i = 0; i < (fmt == 8 ? 3 * n : n); i++) im.p0.push_back(round_u8(f[i]));
    if (fmt == 0 || fmt == 3) {
        // Averages one 2 x 2 block of float plane p and rounds once, at the end. Values 1, 2, 2, 2
        // give 7 * 0.25 = 1.75, stored as 2. The two row sums are formed first and then added;
        // float addition depends on grouping, so another order could move a result across a
        // rounding boundary.
        auto avg = [&](int p, int y, int x) {
            const float *s = f.data() + p * n;
            const float a = s[(size_t)2 * y * w + 2 * x] + s[(size_t)2 * y * w + 2 * x + 1];
            const float b = s[(size_t)(2 * y + 1) * w + 2 * x] +
                            s[(size_t)(2 * y + 1) * w + 2 * x + 1];
            return round_u8((a + b) * 0.25f);
        };
        for (int y = 0; y < h / 2; y++)
            for (int x = 0; x < w / 2; x++) {
                // Code 0 keeps the two averaged planes apart, while code 3 appends them
                // alternately to p1, the same pairing to_float reads at i and i + 1.
                if (fmt == 0) {
                    im.p1.push_back(avg(1, y, x));
                    im.p2.push_back(avg(2, y, x));
                } else {
                    im.p1.push_back(avg(1, y, x));
                    im.p1.push_back(avg(2, y, x));
                }
            }
    }
    return im;
}

class CvMultiCropResizeTest : public CvKernelTest {
protected:
    // gtest calls this once before the first test of the suite, so the name is known by the time a
    // test posts it.
    static void SetUpTestSuite() {
        tpu_register_kernel_func("qk_test_float_to_u8", convert_kernel);
    }

    // A record for the image with buffers for crop_num regions.
    cv_multi_crop_resize_param_t record(const image &src, int dst_fmt, int crop_h, int crop_w,
                                        int dst_h, int dst_w, int crop_num) {
        // Zeroing matters: crop_x and crop_y stay 0 unless a test sets them, and the address of a
        // plane the source lacks stays 0.
        cv_multi_crop_resize_param_t r = {};
        r.src = put_values(src.p0);
        if (!src.p1.empty()) r.src_plane1 = put_values(src.p1);
        if (!src.p2.empty()) r.src_plane2 = put_values(src.p2);
        // Twelve bytes a pixel are three planes of 4-byte floats. Format 14 gets the same room
        // although it has one plane.
        r.float_image = guarded_out((size_t)12 * src.h * src.w);
        const size_t out = (size_t)dst_h * dst_w;
        for (int i = 0; i < crop_num; i++) {
            r.crop_float[i] = guarded_out((size_t)12 * crop_h * crop_w);
            r.resized_float[i] = guarded_out(12 * out);
            r.dst_plane0[i] = guarded_out(dst_fmt == 8 ? 3 * out : out);
            // Sized for the larger use, the interleaved plane of code 3. For 224 x 224, out is
            // 50176 and this is 25088 bytes, of which output() reads only 12544 when the format is
            // code 0.
            r.dst_plane1[i] = guarded_out(out / 2);
            r.dst_plane2[i] = guarded_out(out / 4);
        }
        // Some tests change these fields after record() returns. The buffers keep the sizes of the
        // original arguments, so such a record may describe far more data than was allocated.
        r.height = src.h;
        r.width = src.w;
        r.dst_h = dst_h;
        r.dst_w = dst_w;
        r.crop_num = crop_num;
        r.crop_h = crop_h;
        r.crop_w = crop_w;
        r.src_format = src.fmt;
        r.dst_format = dst_fmt;
        return r;
    }

    // Reads region i back in the layout named by the record. Planes the format does not store stay
    // empty, which lets expect_image compare all three planes for every format.
    image output(const cv_multi_crop_resize_param_t &r, int i) {
        const size_t out = (size_t)r.dst_h * r.dst_w;
        image im{r.dst_format, r.dst_h, r.dst_w, {}, {}, {}};
        im.p0 = read_back<uint8_t>(r.dst_plane0[i], r.dst_format == 8 ? 3 * out : out);
        if (r.dst_format == 0) {
            im.p1 = read_back<uint8_t>(r.dst_plane1[i], out / 4);
            im.p2 = read_back<uint8_t>(r.dst_plane2[i], out / 4);
        } else if (r.dst_format == 3) {
            im.p1 = read_back<uint8_t>(r.dst_plane1[i], out / 2);
        }
        return im;
    }
};

void expect_image(const image &got, const image &want, const std::string &what) {
    EXPECT_EQ(got.p0, want.p0) << what << ": plane 0";
    EXPECT_EQ(got.p1, want.p1) << what << ": plane 1";
    EXPECT_EQ(got.p2, want.p2) << what << ": plane 2";
}

TEST_F(CvMultiCropResizeTest, NoRegionConvertsTheSourceOnly) {
    for (int fmt : {8, 0, 3, 14}) {
        const image src = random_image(fmt, 130, 40, fmt + 1);
        // A size of 2 is the smallest output the record check accepts. With crop_num 0 the loop in
        // record() allocates no region buffers, so the float image is the only output.
        cv_multi_crop_resize_param_t r = record(src, fmt, 2, 2, 2, 2, 0);
        ASSERT_EQ(run("cv_multi_crop_resize", r), 0);
        const auto want = to_float(src);
        // The length comes from want, so format 14 compares one plane of floats and the other
        // formats three.
        EXPECT_EQ(read_back<float>(r.float_image, want.size()), want) << "format " << fmt;
    }
}

TEST_F(CvMultiCropResizeTest, CropAtTheOutputSizeReproducesTheSource) {
    const image src = random_image(8, 60, 80, 5);
    cv_multi_crop_resize_param_t r = record(src, 8, 20, 30, 20, 30, 2);
    // Region 0 covers rows 6 to 25 and columns 10 to 39. Region 1 covers rows 40 to 59 and columns
    // 50 to 79, so it ends exactly at the bottom right corner of the 60 x 80 source.
    r.crop_x[0] = 10, r.crop_y[0] = 6;
    r.crop_x[1] = 50, r.crop_y[1] = 40;
    ASSERT_EQ(run("cv_multi_crop_resize", r), 0);
    for (int i = 0; i < 2; i++) {
        std::vector<uint8_t> want;
        for (int p = 0; p < 3; p++)
            for (int y = 0; y < 20; y++)
                for (int x = 0; x < 30; x++)
                    want.push_back(src.p0[(size_t)p * 60 * 80 + (size_t)(r.crop_y[i] + y) * 80 +
                                          r.crop_x[i] + x]);
        EXPECT_EQ(output(r, i).p0, want) << "region " << i;
    }
}

TEST_F(CvMultiCropResizeTest, WholeImageRoundTrips) {
    // Code 0 returns all planes unchanged; code 3 from a code-0 source
    // interleaves (plane 1, plane 2).
    const image src = random_image(0, 132, 66, 6);
    // The round trip is exact because widening puts four equal values in each block, and their
    // average is that same value with nothing to round.
    cv_multi_crop_resize_param_t r = record(src, 0, 132, 66, 132, 66, 1);
    ASSERT_EQ(run("cv_multi_crop_resize", r), 0);
    expect_image(output(r, 0), src, "code 0");

    // Formats 0 and 3 both count three float planes, so this conversion between different codes is
    // allowed.
    cv_multi_crop_resize_param_t s = record(src, 3, 132, 66, 132, 66, 1);
    ASSERT_EQ(run("cv_multi_crop_resize", s), 0);
    std::vector<uint8_t> inter;
    for (size_t i = 0; i < src.p1.size(); i++) {
        inter.push_back(src.p1[i]);
        inter.push_back(src.p2[i]);
    }
    const image got = output(s, 0);
    EXPECT_EQ(got.p0, src.p0);
    EXPECT_EQ(got.p1, inter);
}

TEST_F(CvMultiCropResizeTest, ResizedRegionsEqualTheReference) {
    for (int fmt : {0, 3, 8, 14}) {
        const image src = random_image(fmt, 240, 256, 20 + fmt);
        cv_multi_crop_resize_param_t r = record(src, fmt, 200, 200, 224, 224, 2);
        // The first region starts at the top left corner; the second ends at column 56 + 200 = 256
        // and row 40 + 200 = 240, flush with the far edges.
        r.crop_x[0] = 0, r.crop_y[0] = 0;
        r.crop_x[1] = 56, r.crop_y[1] = 40;
        ASSERT_EQ(run("cv_multi_crop_resize", r), 0);
        const auto f = to_float(src);
        const int P = planes_of(fmt);
        for (int i = 0; i < 2; i++) {
            std::vector<float> resized;
            // Each float plane is cropped and resized on its own, then the results are joined
            // plane after plane as the kernel stores them.
            for (int p = 0; p < P; p++) {
                std::vector<float> crop;
                for (int y = 0; y < 200; y++)
                    for (int x = 0; x < 200; x++)
                        crop.push_back(f[(size_t)p * 240 * 256 +
                                         (size_t)(r.crop_y[i] + y) * 256 + r.crop_x[i] + x]);
                const auto o = qk_test::general_ref(crop.data(), 200, 200, 224, 224, false);
                resized.insert(resized.end(), o.begin(), o.end());
            }
            const std::string what = "format " + std::to_string(fmt) + " region " +
                                     std::to_string(i);
            // The floats are compared exactly, with no tolerance. The bytes below are derived from
            // the reference floats and not from the kernel's, so the two checks stay independent.
            EXPECT_EQ(read_back<float>(r.resized_float[i], resized.size()), resized) << what;
            expect_image(output(r, i), from_float(resized, fmt, 224, 224), what);
        }
    }
}

TEST_F(CvMultiCropResizeTest, FloatToBytesRoundsAndSaturates) {
    // Three planes of 2 x 4 make 24 floats. The chosen values fill the first plane and the others
    // stay 0.
    std::vector<float> f(3 * 2 * 4, 0.0f);
    // 2.5 must give 3, where rounding halves to even would give 2; 254.5 gives 255. -1 and 300
    // saturate at 0 and 255, and 0.49 stays below the half.
    const float v[] = {2.5f, 3.5f, -1.0f, 300.0f, 0.49f, 254.5f, 255.0f, 7.0f};
    for (int i = 0; i < 8; i++) f[i] = v[i];
    convert_rec r = {};
    r.src = put_values(f);
    r.dst0 = guarded_out(24);
    r.h = 2;
    r.w = 4;
    r.format = 8;
    ASSERT_EQ(run("qk_test_float_to_u8", r), 0);
    EXPECT_EQ(read_back<uint8_t>(r.dst0, 8),
              (std::vector<uint8_t>{3, 4, 0, 255, 0, 255, 255, 7}));
    expect_guard(r.dst0, 24, "float to bytes");
}

TEST_F(CvMultiCropResizeTest, OversizedCropIsReportedThenTheResizeRefuses) {
    const image src = random_image(8, 4, 8, 9);
    cv_multi_crop_resize_param_t r = record(src, 8, 2, 2, 224, 224, 2);
    // The product 2 * 65536 = 131072 is under the limit on crop_h * crop_w, so the record check
    // lets it pass and the later stages have to answer.
    r.crop_w = 65536;
    const std::string msg = "zelk_crop_tensor parameters invalid\n";
    // Death tests match the child's stderr, so stdout is redirected there; turning buffering off
    // keeps the printed lines in order ahead of the refusal. The message is expected twice, once
    // for each region.
    EXPECT_EXIT(QK_DEATH(setvbuf(stdout, nullptr, _IONBF, 0); dup2(2, 1);
                         run("cv_multi_crop_resize", r)),
                testing::ExitedWithCode(233),
                qk_test::re_escape(msg + msg) + ".*" +
                    qk_test::err_re("firmware_core/src/cv/qk_device_cv_interp_resize",
                                    "zelk_interp_resize", "src_w <= 8192"));
}

TEST_F(CvMultiCropResizeTest, RecordsOutsideTheContractAreRefused) {
    const image src = random_image(8, 4, 8, 9);
    struct refusal {
        const char *what;
        void (*edit)(cv_multi_crop_resize_param_t &);
        const char *expr;
    };
    // Each edit breaks one rule of a valid record. Width 2050 is even, so only the upper limit
    // rejects it; 14 to 8 pairs one plane with three; 65535 * 65535 is 4294836225, above
    // 2147483647.
    const refusal cases[] = {
        {"crop_num 11", [](cv_multi_crop_resize_param_t &r) { r.crop_num = 11; },
         "param->crop_num <= 10"},
        {"H 3", [](cv_multi_crop_resize_param_t &r) { r.height = 3; },
         "height, width, dst_h and dst_w even and >= 2"},
        {"W 2050", [](cv_multi_crop_resize_param_t &r) { r.width = 2050; },
         "width <= 2048 && dst_w <= 2048"},
        {"src_format 5", [](cv_multi_crop_resize_param_t &r) { r.src_format = 5; },
         "format codes among 0, 3, 8 and 14"},
        {"14 to 8", [](cv_multi_crop_resize_param_t &r) { r.src_format = 14; },
         "src_format and dst_format of the same plane count"},
        {"crop_h 0", [](cv_multi_crop_resize_param_t &r) { r.crop_h = 0; },
         "crop_h > 0 && crop_w > 0"},
        {"crop 65535 x 65535",
         [](cv_multi_crop_resize_param_t &r) { r.crop_h = r.crop_w = 65535; },
         "crop_h * crop_w <= 2147483647"},
    };
    for (const refusal &c : cases) {
        // Built anew for each case, so one edit cannot carry over into the next.
        cv_multi_crop_resize_param_t r = record(src, 8, 2, 2, 2, 2, 1);
        c.edit(r);
        // Every rule is checked in two forms: the error form exits with 233, and after
        // forbid_atomic_cmodel_assert() the assert form exits with 255. Each runs in a child
        // process, so the loop goes on after the exit.
        EXPECT_EXIT(QK_DEATH(run("cv_multi_crop_resize", r)), testing::ExitedWithCode(233),
                    qk_test::err_re(kPath, "cv_multi_crop_resize", c.expr))
            << c.what;
        EXPECT_EXIT(QK_DEATH(forbid_atomic_cmodel_assert(); run("cv_multi_crop_resize", r)),
                    testing::ExitedWithCode(255),
                    qk_test::assert_form_re(kPath, "cv_multi_crop_resize", c.expr))
            << c.what;
    }
}

TEST_F(CvMultiCropResizeTest, ResizedRegionsPastGlobalMemoryAreRefusedBeforeTheResize) {
    // The regions are converted and copied; an output of 3 planes of 2^30 x
    // 2 floats cannot lie in global memory and is refused before the resize
    // plans its rows.
    const image src = random_image(8, 4, 8, 9);
    cv_multi_crop_resize_param_t r = record(src, 8, 2, 2, 2, 2, 1);
    // The value is even and so passes the record check. The resized region would need 3 * 2^30 * 2
    // * 4 = 25769803776 bytes, a product that has to be formed in 64 bits.
    r.dst_h = 1 << 30;
    const std::string expr = "P * dst_h * dst_w * 4 <= global_mem_size";
    const std::string path = "firmware_core/src/cv/qk_device_cv_interp_resize";
    EXPECT_EXIT(QK_DEATH(run("cv_multi_crop_resize", r)), testing::ExitedWithCode(233),
                qk_test::err_re(path, "zelk_interp_resize", expr));
    EXPECT_EXIT(QK_DEATH(forbid_atomic_cmodel_assert(); run("cv_multi_crop_resize", r)),
                testing::ExitedWithCode(255),
                qk_test::assert_form_re(path, "zelk_interp_resize", expr));
}

TEST_F(CvMultiCropResizeTest, TallestSkippedRegionReachesTheResizeWithoutOverflow) {
    // A region of 2^31 - 1 rows is reported and not copied; the resize then
    // tells its paths apart without overflow and reads the region's rows
    // from past the memory, which the model refuses.
    const image src = random_image(8, 4, 8, 9);
    cv_multi_crop_resize_param_t r = record(src, 8, 2, 2, 2, 2, 1);
    r.crop_h = 2147483647;
    const std::string re = qk_test::re_escape("zelk_crop_tensor parameters invalid\n") + ".*" +
                           qk_test::dma_source_outside_re();
    // Both runs expect the same exit code and text, since here the stop comes from the model's
    // memory check and not from a check that has two forms.
    EXPECT_EXIT(QK_DEATH(setvbuf(stdout, nullptr, _IONBF, 0); dup2(2, 1);
                         run("cv_multi_crop_resize", r)),
                testing::ExitedWithCode(255), re);
    EXPECT_EXIT(QK_DEATH(setvbuf(stdout, nullptr, _IONBF, 0); dup2(2, 1);
                         forbid_atomic_cmodel_assert(); run("cv_multi_crop_resize", r)),
                testing::ExitedWithCode(255), re);
}

}  // namespace

}  // namespace host_cv_multi_crop_resize_end_to_end_test
