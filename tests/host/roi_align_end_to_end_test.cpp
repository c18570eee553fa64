// ROI align (id 52) end to end: the host posts the record through the ring,
// the firmware routes it to the layer, and the pooled blocks read back are
// compared with a plain reference written here (sample positions, bilinear
// weights, the upper-bound zeroing, the mean per bin). Also the entry
// adaptor in a named kernel, and the refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "common/death_helpers.h"
#include "firmware_runtime.h"
#include "host/fullnet_test_util.h"
#include "host/layer_test_util.h"
#include "host/roi_test_util.h"
#include "host/runner_test_util.h"
#include "host/zelk_test_util.h"
#include "nodechip_roi_align.h"
#include "qk_api_id.h"
#include "qk_fatal.h"
#include "qk_host.h"
#include "tpu_cast.h"
#include "tpu_kernel.h"

namespace host_roi_align_end_to_end_test {

namespace {

constexpr uint64_t kMem = 64ull << 20;
constexpr uint64_t G = 0x100000000ull;
// The input has 8 MiB before the ROI array begins. The largest image these tests write, 130 x 120
// x 120 floats, takes 7488000 bytes, so a bigger case needs kRois and kOut moved up as well.
constexpr uint64_t kIn = G;
constexpr uint64_t kRois = G + 0x800000;
constexpr uint64_t kOut = G + 0x900000;
constexpr const char *kKernel = "roi_align_adaptor_kernel";
constexpr const char *kPath = "firmware_core/src/global_layer/nodechip_roi_align";

// The defaults form one consistent request: at scale 0.25 the 24 x 20 map stands for a 96 x 80
// image. Tests change single fields, and random_image and random_rois read the result, so fields
// must be set before those are called.
struct Params {
    int n = 2, c = 64, h = 20, w = 24;
    int roi_len = 5, ph = 7, pw = 7;
    float scale = 0.25f;
    int ratio = 2, ps = 0, aligned = 0, plat = 0;
    int dtype = QK_DTYPE_FP32;
};

// The ROI count is a separate argument because some tests post a count that no ROI vector backs,
// such as 0, or 3 four-value ROIs for two images.
qk_api_roi_align_t record(const Params &p, int roi_num) {
    qk_api_roi_align_t r = {};
    r.input_addr = kIn;
    r.rois_addr = kRois;
    r.output_addr = kOut;
    r.input_n = p.n;
    r.input_c = p.c;
    r.input_h = p.h;
    r.input_w = p.w;
    r.roi_num = roi_num;
    r.roi_len = p.roi_len;
    r.pooled_height = p.ph;
    r.pooled_width = p.pw;
    r.spatial_scale = p.scale;
    r.sampling_ratio = p.ratio;
    r.position_sensitive = p.ps;
    r.aligned = p.aligned;
    r.plat = p.plat;
    r.dtype = p.dtype;
    return r;
}

// Textbook bilinear interpolation with the layer's edge rules: 0 past the
// upper bound, the edge row or column below 0 and at the last one.
float bilinear(const std::vector<float> &img, size_t plane0, int H, int W, float y, float x) {
    // This test must come before the clamps, which would pull an outside sample back onto the map.
    // With H = 4, y = 3.5 passes and is clamped to row 3, while y = 4.5 returns 0. The comparison
    // is strict, so y = H still takes the last row.
    if (y > (float)H || x > (float)W) return 0.0f;
    y = std::min(std::max(y, 0.0f), (float)(H - 1));
    x = std::min(std::max(x, 0.0f), (float)(W - 1));
    const int y_lo = (int)std::floor(y), x_lo = (int)std::floor(x);
    // On the last row or column the upper neighbour falls back to the same element. Without the
    // minimum, at() would read into the next plane or past the vector, even though the weight
    // there is 0.
    const int y_hi = std::min(y_lo + 1, H - 1), x_hi = std::min(x_lo + 1, W - 1);
    const float ly = y - (float)y_lo, lx = x - (float)x_lo;
    auto at = [&](int r, int c) { return img[plane0 + (size_t)r * W + c]; };
    // The four weights add up to 1. At y = 1.25, x = 2.5 they are 0.375, 0.375, 0.125 and 0.125;
    // on a plane of 10 r + c the values 12, 13, 22 and 23 then give 15.
    return (1 - ly) * (1 - lx) * at(y_lo, x_lo) + (1 - ly) * lx * at(y_lo, x_hi) +
           ly * (1 - lx) * at(y_hi, x_lo) + ly * lx * at(y_hi, x_hi);
}

std::vector<float> reference(const Params &p, const std::vector<float> &img,
                             const std::vector<float> &rois, int roi_num) {
    // In the position-sensitive form each bin owns a channel, so 98 channels with 7 x 7 bins leave
    // 2 output channels. The division must be exact, which the layer checks itself.
    const int c_out = p.ps ? p.c / (p.ph * p.pw) : p.c;
    // The zero fill is part of the result: a ROI skipped by the continue below keeps its block of
    // zeros.
    std::vector<float> out((size_t)roi_num * c_out * p.ph * p.pw, 0.0f);
    // The half-pixel shift is taken off both corners, so it moves the sample positions and leaves
    // the extents as they were.
    const float off = p.aligned ? 0.5f : 0.0f;
    for (int i = 0; i < roi_num; i++) {
        const float *r = &rois[(size_t)i * p.roi_len];
        // Five-value ROIs carry their batch index in front of the box. Four-value ROIs have none,
        // so ROI i reads image i and there can be no more ROIs than images.
        const int b = p.roi_len == 5 ? (int)r[0] : i;
        const float *box = p.roi_len == 5 ? r + 1 : r;
        const float x0 = box[0] * p.scale - off, y0 = box[1] * p.scale - off;
        float rw = box[2] * p.scale - off - x0, rh = box[3] * p.scale - off - y0;
        // Narrow boxes are widened to one map pixel unless the form is position-sensitive, or
        // aligned with plat 0. A box from x = 20 to x = 20 gets width 1 here, but keeps width 0
        // when aligned is 1 and plat is 0.
        if (!p.ps && (p.plat == 1 || !p.aligned)) {
            rw = std::max(rw, 1.0f);
            rh = std::max(rh, 1.0f);
        }
        // The comparison is written as a negated >= so that a NaN extent also lands here; std::max
        // above passes a NaN first argument through. With an adaptive grid a zero extent must be
        // skipped too, since ceil(0) samples would make the mean 0 / 0. A fixed ratio still
        // samples a box of zero width.
        if (!(rw >= 0 && rh >= 0) || (p.ratio <= 0 && (rw <= 0 || rh <= 0))) continue;
        // Multiplying by the float reciprocal can differ in the last bit from dividing by p.ph.
        // That matters because the ceil below turns a value just above a whole number into one
        // more row of samples.
        const float bh = rh * (float)(1.0 / p.ph), bw = rw * (float)(1.0 / p.pw);
        // An adaptive grid takes one sample per started pixel of the bin. A box 13 high and 1 wide
        // over 7 x 7 bins has bins of about 1.86 x 0.14, so it gets gh = 2 and gw = 1.
        const int gh = p.ratio > 0 ? p.ratio : (int)std::ceil(bh);
        const int gw = p.ratio > 0 ? p.ratio : (int)std::ceil(bw);
        for (int c = 0; c < c_out; c++)
            for (int ph = 0; ph < p.ph; ph++)
                for (int pw = 0; pw < p.pw; pw++) {
                    // Channels run over output channel, bin row, then bin column. With 7 x 7 bins,
                    // c = 1, ph = 2 and pw = 3 read input channel (1 * 7 + 2) * 7 + 3 = 66.
                    const int ch = p.ps ? (c * p.ph + ph) * p.pw + pw : c;
                    const size_t plane0 = ((size_t)b * p.c + ch) * p.h * p.w;
                    // The sum is kept in double because a bin may collect hundreds of samples, and
                    // float rounding would eat into the 1e-5 tolerance used by check.
                    double sum = 0;
                    for (int iy = 0; iy < gh; iy++)
                        for (int ix = 0; ix < gw; ix++) {
                            // Samples sit in the middle of equal strips of the bin. For a bin 1
                            // high and gh = 2 the offsets from its top are 0.25 and 0.75.
                            const float y = y0 + ph * bh + (iy + 0.5f) * bh / gh;
                            const float x = x0 + pw * bw + (ix + 0.5f) * bw / gw;
                            sum += bilinear(img, plane0, p.h, p.w, y, x);
                        }
                    out[(((size_t)i * c_out + c) * p.ph + ph) * p.pw + pw] =
                        (float)(sum / (gh * gw));
                }
    }
    return out;
}

// Values are laid out by batch, channel, row and column, the order that reference indexes. A fixed
// seed repeats the same image from run to run, so a failure can be reproduced.
std::vector<float> random_image(const Params &p, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(-4.0f, 4.0f);
    std::vector<float> v((size_t)p.n * p.c * p.h * p.w);
    for (float &x : v) x = d(rng);
    return v;
}

// Five-value ROIs inside the image (in image coordinates, before the scale).
std::vector<float> random_rois(const Params &p, int count, unsigned seed) {
    std::mt19937 rng(seed);
    // Dividing by the scale turns map size into image size, 24 / 0.25 = 96. Corners reach at most
    // 0.6 of it and extents at most 0.4, which keeps the far corner inside. The lower extent bound
    // of 4 needs an image side above 10.
    const float iw = p.w / p.scale, ih = p.h / p.scale;
    std::uniform_real_distribution<float> fx(0.0f, iw * 0.6f), fy(0.0f, ih * 0.6f);
    std::uniform_real_distribution<float> ex(4.0f, iw * 0.4f), ey(4.0f, ih * 0.4f);
    std::vector<float> r;
    for (int i = 0; i < count; i++) {
        const float x1 = fx(rng), y1 = fy(rng);
        // A braced list is evaluated from left to right, so the width is drawn before the height
        // and the sequence stays fixed. The batch index cycles through the images as i % p.n.
        r.insert(r.end(), {(float)(i % p.n), x1, y1, x1 + ex(rng), y1 + ey(rng)});
    }
    return r;
}

using qk_test::expect_close;

using kernel_args = qk_test::roi_entry_args<roi_align_spec_t>;
// The kernel is registered under kKernel and later reached by that name. It offers a second way to
// the same layer, bypassing the request record that run posts.
constexpr auto adaptor_kernel = qk_test::roi_entry_kernel<roi_align_spec_t, api_roi_align_global>;

class RoiAlignTest : public ::testing::Test {
protected:
    // RoiAlignDeathTest is an alias of this class, so googletest calls this once for each of the
    // two suites, and a full run registers the same name twice.
    static void SetUpTestSuite() { tpu_register_kernel_func(kKernel, adaptor_kernel); }
    void SetUp() override { ASSERT_EQ(qk_host_open(0, kMem), 0); }
    // A test may have turned the assertion switch off in this process, as
    // AdaptorGivesTheRequestBytes does. It is turned on again here so that the next test does not
    // start with it off.
    void TearDown() override {
        allow_atomic_cmodel_assert();
        EXPECT_EQ(qk_host_close(0), 0);
    }
    static int32_t run(const qk_api_roi_align_t &r) {
        return qk_host_request(0, QK_API_ID_ROI_ALIGN, &r, sizeof(r));
    }
    // Posts the FP32 request and compares with the reference.
    static void check(const Params &p, const std::vector<float> &img,
                      const std::vector<float> &rois) {
        // The count comes from the vector, so its length must be a multiple of roi_len. The image
        // is written as raw floats, which ties this helper to the FP32 type; the half types have
        // their own test.
        const int roi_num = (int)(rois.size() / p.roi_len);
        qk_test::put(kIn, img);
        qk_test::put(kRois, rois);
        // A failed ASSERT returns from this helper only. The calling test carries on, so a loop
        // over cases still runs the remaining ones.
        ASSERT_EQ(run(record(p, roi_num)), 0);
        const std::vector<float> want = reference(p, img, rois, roi_num);
        expect_close(qk_test::read_back<float>(kOut, want.size()), want, 1e-5f);
    }
};

TEST_F(RoiAlignTest, ThroughTheRingEveryAlignedAndRatioCombination) {
    Params p;
    const std::vector<float> img = random_image(p, 1);
    const std::vector<float> rois = random_rois(p, 6, 2);
    for (int aligned : {0, 1})
        for (int ratio : {0, 2}) {
            SCOPED_TRACE(testing::Message() << "aligned " << aligned << " ratio " << ratio);
            p.aligned = aligned;
            p.ratio = ratio;
            // The layer's printed name shows that the request was routed by its id. The capture is
            // closed on each pass because check returns here even after a failure, and googletest
            // allows just one stdout capture at a time.
            testing::internal::CaptureStdout();
            check(p, img, rois);
            const std::string out = testing::internal::GetCapturedStdout();
            EXPECT_NE(out.find("QK_API_ID_ROI_ALIGN: qk_api_roi_align\n"), std::string::npos)
                << out;
        }
}

TEST_F(RoiAlignTest, Geometry) {
    struct Case {
        const char *what;
        int aligned, plat, ratio;
        float x1, y1, x2, y2;
        bool all_zero;
    };
    // At scale 0.25 the point-wide boxes are 0 wide and 13 high on the map. The tiny box is 0.25 x
    // 0.25 before it is widened to 1 x 1, and the large one is 22.5 x 17.5.
    const Case cases[] = {
        {"point-wide, not aligned: width 1", 0, 0, 0, 20, 8, 20, 60, false},
        {"point-wide, aligned: zero block", 1, 0, 0, 20, 8, 20, 60, true},
        {"point-wide, aligned, plat 1: width 1", 1, 1, 0, 20, 8, 20, 60, false},
        {"fixed ratio on a tiny ROI", 0, 0, 2, 10, 10, 11, 11, false},
        {"fixed ratio on a large ROI", 0, 0, 2, 0, 0, 90, 70, false},
    };
    Params p;
    p.c = 8;
    const std::vector<float> img = random_image(p, 3);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        p.aligned = c.aligned;
        p.plat = c.plat;
        p.ratio = c.ratio;
        // Batch index 1 selects the second image, so a layer that ignored the index and read the
        // first one would not match.
        const std::vector<float> rois = {1, c.x1, c.y1, c.x2, c.y2};
        check(p, img, rois);
        const std::vector<float> got = qk_test::read_back<float>(kOut, (size_t)p.c * 49);
        // This looks at the output without the reference, so an error shared by the layer and the
        // reference that blanks a block, or fills one that should be blank, still shows.
        const bool zero = std::all_of(got.begin(), got.end(), [](float v) { return v == 0; });
        EXPECT_EQ(zero, c.all_zero);
    }
}

TEST_F(RoiAlignTest, FixedRatioTakesFourSamplesPerBin) {
    // A 2 x 2 image with a constant plane per channel except one pixel: the
    // bin's mean counts exactly four samples.
    Params p;
    // The two sample rows, y = 0.25 and y = 0.75, both clamp to the single row 0, so the bin adds
    // 0.5 + 1.5 + 0.5 + 1.5 = 4 and divides by 4. The adaptive count would be 1 x 2 here.
    p.n = 1, p.c = 1, p.h = 1, p.w = 4, p.ph = 1, p.pw = 1, p.scale = 1.0f;
    const std::vector<float> img = {0, 1, 2, 3};
    // Columns 0.5, 1.5 (twice each row): mean of 0.5, 1.5 = 1.
    qk_test::put(kIn, img);
    qk_test::put(kRois, std::vector<float>{0, 0, 0, 2, 1});
    ASSERT_EQ(run(record(p, 1)), 0);
    EXPECT_FLOAT_EQ(qk_test::read_back<float>(kOut, 1)[0], 1.0f);
}

TEST_F(RoiAlignTest, LargeAdaptiveGridMatchesTheReference) {
    Params p;
    // The box is 36 wide and 34 high. Two bins each way give 18 x 17 pixels, and ratio 0 turns
    // that into 18 x 17 = 306 samples per bin.
    p.n = 1, p.c = 4, p.h = 64, p.w = 64, p.ph = 2, p.pw = 2, p.scale = 1.0f, p.ratio = 0;
    const std::vector<float> img = random_image(p, 4);
    // Bins of 17 x 18 pixels: grids above 15.
    check(p, img, {0, 2, 3, 38, 37});
}

TEST_F(RoiAlignTest, TiledRoisMatchTheReference) {
    // Blocks too large for one tile: bins of 17 pixels (window records) cut
    // into tiles of bin rows, one channel slot each, the last tile short; and
    // small grids over several channel slots.
    Params p;
    // The first box spans 119 pixels over 7 bins, 17 each. The second is 90 x 114, with bins of
    // about 12.9 x 16.3 and so a grid of 13 x 17, which makes the two ROIs of one request need
    // different grids.
    p.n = 1, p.c = 130, p.h = 120, p.w = 120, p.scale = 1.0f, p.ratio = 0;
    check(p, random_image(p, 17), {0, 0, 0, 119, 119, 0, 10, 5, 100, 119});
    // A fixed ratio of 3 gives 9 samples per bin whatever the box size. Here the number of
    // channels is what makes the blocks large.
    p.c = 200, p.h = 40, p.w = 50, p.ratio = 3, p.scale = 0.5f;
    check(p, random_image(p, 18), random_rois(p, 3, 19));
}

TEST_F(RoiAlignTest, PositionSensitiveReadsOneChannelPerBin) {
    Params p;
    // 49 channels are just enough for one output channel of 7 x 7 bins. The 98 channels further
    // down give two, which also exercises the step from one output channel to the next.
    p.c = 49, p.ps = 1, p.ratio = 2;
    const std::vector<float> img = random_image(p, 5);
    check(p, img, random_rois(p, 3, 6));
    p.aligned = 1;
    p.c = 98;
    check(p, random_image(p, 7), random_rois(p, 2, 8));
    // Grids above 15 samples: one window per bin whatever its size.
    p.n = 1, p.c = 4, p.h = 64, p.w = 64, p.ph = 2, p.pw = 2, p.scale = 1.0f, p.ratio = 0;
    // The aligned flag is still set from the case before, so this box starts at x = 1.5, y = 2.5
    // while its bins stay 18 x 17 pixels.
    check(p, random_image(p, 20), {0, 2, 3, 38, 37});
}

TEST_F(RoiAlignTest, FourValueRoisReadImageI) {
    Params p;
    // The batch has two images and the list below holds two ROIs, the largest count that
    // four-value ROIs allow.
    p.roi_len = 4, p.c = 8;
    const std::vector<float> img = random_image(p, 9);
    check(p, img, {4, 4, 40, 60, 8, 12, 80, 70});
}

TEST_F(RoiAlignTest, ScaleOneRuns) {
    Params p;
    // Scale 1 is the inclusive upper end of the accepted range; UnconditionalChecks covers 1.5
    // beyond it.
    p.c = 4, p.scale = 1.0f;
    check(p, random_image(p, 10), {0, 1, 2, 15, 12});
}

TEST_F(RoiAlignTest, ZeroRoisReturnAtOnceEvenWithZeroPooledHeight) {
    Params p;
    // A pooled height of 0 leaves no bins to size or divide by, so the layer has to return on the
    // ROI count before it looks at the pooled size.
    p.ph = 0;
    // The bit pattern is unlikely as a pooled result, so finding it unchanged shows that the first
    // 64 bytes of the output were not written.
    qk_test::put(kOut, std::vector<uint32_t>(16, 0xa5a5a5a5u));
    ASSERT_EQ(run(record(p, 0)), 0);
    for (uint32_t v : qk_test::read_back<uint32_t>(kOut, 16)) EXPECT_EQ(v, 0xa5a5a5a5u);
}

TEST_F(RoiAlignTest, InvertedExtentsGiveAZeroBlock) {
    Params p;
    // Aligned with plat 0 is the form that does not widen boxes. From x = 40 to x = 20 the width
    // stays at -5 on the map instead of becoming 1.
    p.c = 4, p.aligned = 1, p.plat = 0;
    const std::vector<float> img = random_image(p, 11);
    // Ratios 0 and -1 both select the adaptive grid, while 2 selects a fixed one. A negative
    // extent must give zeros in either case.
    for (int ratio : {0, -1, 2}) {
        SCOPED_TRACE(ratio);
        p.ratio = ratio;
        // The block is filled with 7 first, so the zeros read back must have been written by the
        // layer.
        qk_test::put(kOut, std::vector<float>((size_t)p.c * 49, 7.0f));
        check(p, img, {0, 40, 8, 20, 60});
        for (float v : qk_test::read_back<float>(kOut, (size_t)p.c * 49)) ASSERT_EQ(v, 0.0f);
    }
}

// FP16 and BF16: the same geometry on rounded inputs, within the type's precision.
TEST_F(RoiAlignTest, HalfTypesMatchWithinTheirPrecision) {
    struct Case {
        // The request carries the code, while the conversion helpers take the data type. BF16
        // keeps fewer significant bits than FP16, hence its wider tolerance.
        int code;
        data_type_t dt;
        float tol;
    };
    for (const Case c : {Case{QK_DTYPE_FP16, DT_FP16, 4e-3f}, Case{QK_DTYPE_BFP16, DT_BFP16, 3e-2f}}) {
        Params p;
        p.c = 8, p.dtype = c.code;
        std::vector<float> img = random_image(p, 12);
        const std::vector<uint16_t> bits = qk_test::to_half_bits(img, c.dt);
        const std::vector<float> rois = random_rois(p, 3, 13);
        qk_test::put(kIn, bits);
        // The ROIs stay 32-bit floats for the half types too; just the image and the pooled output
        // are in 16 bits. That is why check, which moves floats both ways, is not used here.
        qk_test::put(kRois, rois);
        ASSERT_EQ(run(record(p, 3)), 0);
        const std::vector<float> want = reference(p, img, rois, 3);
        const std::vector<float> gotf =
            qk_test::from_half_bits(qk_test::read_back<uint16_t>(kOut, want.size()), c.dt);
        expect_close(gotf, want, c.tol);
    }
}

TEST_F(RoiAlignTest, AdaptorGivesTheRequestBytes) {
    Params p;
    p.c = 16;
    const std::vector<float> img = random_image(p, 14);
    const std::vector<float> rois = random_rois(p, 4, 15);
    check(p, img, rois);
    // The checked request output becomes the expected value, 4 * 16 * 49 * 4 = 12544 bytes. The
    // kernel has to reproduce it bit for bit, with no tolerance, and the output is cleared first
    // so that old data cannot match.
    const std::vector<uint8_t> road = qk_test::read_back<uint8_t>(kOut, (size_t)4 * 16 * 49 * 4);
    qk_test::put(kOut, std::vector<uint8_t>(road.size(), 0));
    kernel_args a = {};
    a.in = kIn, a.rois = kRois, a.out = kOut;
    a.shape[0] = p.n, a.shape[1] = p.c, a.shape[2] = p.h, a.shape[3] = p.w;
    a.roi_num = 4, a.roi_len = 5, a.dtype = QK_DTYPE_FP32;
    // The values are positional and must follow the field order of roi_align_spec_t; a field added
    // in the middle would silently shift the ones behind it.
    a.param = {7, 7, p.scale, p.ratio, 0, 0, 0};
    ASSERT_EQ(qk_test::kernel_request(kKernel, a), 0);
    EXPECT_EQ(qk_test::read_back<uint8_t>(kOut, road.size()), road);
    // An unsupported type with the switch off: nothing is issued.
    qk_test::put(kOut, std::vector<uint8_t>(road.size(), 0));
    a.dtype = QK_DTYPE_INT8 + 1;
    a.dtype = 2;
    // With the switch off the kernel reports the type on stdout and the request still answers 0.
    // With it on, the same type ends the process with code 233, as RequestChecks expects.
    forbid_atomic_cmodel_assert();
    testing::internal::CaptureStdout();
    ASSERT_EQ(qk_test::kernel_request(kKernel, a), 0);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("[ERR] not implement yet"),
              std::string::npos);
    for (uint8_t v : qk_test::read_back<uint8_t>(kOut, road.size())) ASSERT_EQ(v, 0);
}

// ---- sampling edges ----------------------------------------------------------------------
// One bin, one sample (ratio 1) at the ROI's centre: the sample itself reads
// back. A 1-channel H x W plane of 10 r + c (+ 100 for row H - 1).

struct Probe {
    const char *what;
    int h, w;
    float y, x;  // sample position
    float want;
};

TEST_F(RoiAlignTest, SamplingEdges) {
    // The wanted values are worked out by hand and do not pass through bilinear. In the single-row
    // image row 0 is also row H - 1, so column 2 reads 102. In the single-column image x clamps to
    // 0 and y = 1.5 gives (10 + 20) / 2 = 15.
    const Probe probes[] = {
        {"integer position", 4, 5, 2.0f, 3.0f, 23.0f},
        {"fraction", 4, 5, 1.25f, 2.5f, 12.5f + 2.5f},
        {"y = H - 0.5 takes row H - 1", 4, 5, 3.5f, 1.0f, 131.0f},
        {"y = H + 0.5 gives 0", 4, 5, 4.5f, 1.0f, 0.0f},
        {"x = W + 0.5 gives 0", 4, 5, 1.0f, 5.5f, 0.0f},
        {"x = -2 takes column 0", 4, 5, 1.0f, -2.0f, 10.0f},
        {"y = -3 takes row 0", 4, 5, -3.0f, 4.0f, 4.0f},
        {"single-row image", 1, 5, 0.75f, 2.0f, 102.0f},
        {"single-column image", 4, 1, 1.5f, 0.5f, 15.0f},
    };
    for (const Probe &pr : probes) {
        SCOPED_TRACE(pr.what);
        Params p;
        p.n = 1, p.c = 1, p.h = pr.h, p.w = pr.w, p.ph = 1, p.pw = 1, p.scale = 1.0f;
        p.ratio = 1, p.aligned = 1, p.plat = 0;
        std::vector<float> img((size_t)pr.h * pr.w);
        // The extra 100 on the last row makes clamping visible: y = 3.5 must read 131, a value no
        // blend of the other rows can reach.
        for (int r = 0; r < pr.h; r++)
            for (int c = 0; c < pr.w; c++)
                img[(size_t)r * pr.w + c] = 10.0f * r + c + (r == pr.h - 1 ? 100.0f : 0.0f);
        // aligned: the sample sits at x1 - 0.5 + 1 / 2 = x1 for an extent of 1.
        qk_test::put(kIn, img);
        qk_test::put(kRois, std::vector<float>{0, pr.x, pr.y, pr.x + 1, pr.y + 1});
        ASSERT_EQ(run(record(p, 1)), 0);
        EXPECT_FLOAT_EQ(qk_test::read_back<float>(kOut, 1)[0], pr.want);
    }
}

TEST(RoiAlignRunnerTest, DemoRunsTheRequest) {
    // The status starts at -1 so that a run which never stores one fails the comparison with 0.
    int status = -1;
    const std::string out = qk_test::runner_output("demo", &status);
    EXPECT_EQ(status, 0) << out;
    for (const char *line : {"demo: ROI align (52) answers 0: ok\n",
                             "demo: ROI align: bins 2, 3, 5, 6, the bytes behind untouched: ok\n",
                             "demo: all checks passed\n"})
        EXPECT_NE(out.find(line), std::string::npos) << line << out;
}

// ---- refusals --------------------------------------------------------------------------

constexpr const char *kName = "^QK_API_ID_ROI_ALIGN: qk_api_roi_align\n";

// Meant to run inside a death test's child process, where the request is expected to end the
// process, so the answer is dropped. The byte count is separate from the record so that a wrong
// size can be posted.
void open_and_run(const qk_api_roi_align_t &r, uint32_t bytes, bool on,
                  const std::vector<float> &rois) {
    if (!on) forbid_atomic_cmodel_assert();
    qk_test::put(kRois, rois);
    qk_host_request(0, QK_API_ID_ROI_ALIGN, &r, bytes);
}

std::string refusal(const std::string &expr, const std::string &info = "none.") {
    // Dropping the first character of the inner pattern lets it be joined behind kName, which
    // brings its own leading ^. The name must therefore be printed first, with the assertion text
    // directly after it.
    return kName + qk_test::assert_re(kPath, "nodechip_roi_align_parallel", "[0-9]+", expr, info)
                       .substr(1);
}

using RoiAlignDeathTest = RoiAlignTest;

TEST_F(RoiAlignDeathTest, UnconditionalChecks) {
    struct Case {
        const char *what;
        Params p;
        int roi_num;
        std::vector<float> rois;
        std::string expr, info;
    };
    std::vector<Case> cases;
    // A sound ROI, used wherever another field is the one at fault, so that the expected check is
    // the one that stops the request.
    const std::vector<float> one = {0, 4, 4, 40, 40};
    Params p;
    p.roi_len = 4;
    cases.push_back({"four-value ROIs past N", p, 3, {}, "roi_num <= input_n", "none."});
    p = Params();
    p.scale = 0.0f;
    cases.push_back({"scale 0", p, 1, one, "0.0f < spatial_scale && spatial_scale <= 1.0f", "none."});
    p.scale = 1.5f;
    cases.push_back({"scale 1.5", p, 1, one, "0.0f < spatial_scale && spatial_scale <= 1.0f", "none."});
    p = Params();
    p.plat = 2;
    cases.push_back({"plat 2", p, 1, one, "false", "plat sp not support"});
    p = Params();
    p.dtype = QK_DTYPE_INT8;
    cases.push_back({"INT8", p, 1, one, "dtype == DT_FP32 || dtype == DT_FP16 || dtype == DT_BFP16",
                     "none."});
    p = Params();
    // 50 % 49 leaves 1, so one channel would belong to no bin.
    p.c = 50, p.ps = 1;
    cases.push_back({"channels not a multiple", p, 1, one, "input_c % pooled_size == 0",
                     "input channels must be a multiple of pooling height * pooling width"});
    p = Params();
    cases.push_back({"batch index 2 of 2", p, 2, {0, 4, 4, 40, 40, 2, 4, 4, 40, 40},
                     "0 <= roi_data[5 * i] && roi_data[5 * i] < input_n",
                     "roi_batch_id out of range"});
    // A NaN makes both comparisons false, so the range check refuses it before it could be
    // converted to an integer index.
    cases.push_back({"NaN batch index", p, 1, {NAN, 4, 4, 40, 40},
                     "0 <= roi_data[5 * i] && roi_data[5 * i] < input_n",
                     "roi_batch_id out of range"});
    // A pooled size past the int range: the output block is sized in 64 bits.
    p = Params();
    // 65536 * 65536 is 2^32, which is 0 in 32 bits and would look like a tiny block. With 64
    // channels of 4 bytes the block is 2^40 bytes, far beyond the 64 MiB opened here.
    p.ph = p.pw = 65536;
    cases.push_back({"pooled 65536 x 65536", p, 1, one, "output inside global memory", "none."});
    // Each refusal must exit with 255 in both switch positions, which shows that these checks do
    // not depend on the switch.
    for (const Case &c : cases)
        for (bool on : {true, false}) {
            SCOPED_TRACE(testing::Message() << c.what << " switch " << on);
            const qk_api_roi_align_t r = record(c.p, c.roi_num);
            EXPECT_EXIT(QK_DEATH(open_and_run(r, sizeof(r), on, c.rois)),
                        testing::ExitedWithCode(255), refusal(c.expr, c.info));
        }
}

TEST_F(RoiAlignDeathTest, BatchIndexRefusedBeforeAnyRoiRuns) {
    // The first ROI is sound; its block stays untouched when the second is refused.
    Params p;
    // The batch has images 0 and 1, so index 2 in the second ROI is the first invalid value. In
    // the statement below stdout is sent to stderr because googletest matches a death test's
    // pattern against the child's stderr.
    const qk_api_roi_align_t r = record(p, 2);
    EXPECT_EXIT(
        {
            qk_test::put(kOut, std::vector<float>(64, 7.0f));
            qk_test::stdout_to_stderr();
            qk_test::put(kRois, std::vector<float>{0, 4, 4, 40, 40, 2, 4, 4, 40, 40});
            qk_host_request(0, QK_API_ID_ROI_ALIGN, &r, sizeof(r));
        },
        testing::ExitedWithCode(255), "roi_batch_id out of range");
}

TEST_F(RoiAlignDeathTest, RequestChecks) {
    Params p;
    const qk_api_roi_align_t r = record(p, 1);
    // The record is sound and just its posted size is wrong. Size and type errors at this level
    // end with code 233, unlike the layer's own checks, which end with 255.
    EXPECT_EXIT(QK_DEATH(open_and_run(r, 76, true, {0, 4, 4, 40, 40})),
                testing::ExitedWithCode(233),
                kName + qk_test::request_re("firmware_core/include/nodechip_roi_align",
                                            "qk_api_roi_align", "49",
                                            "size == sizeof(qk_api_roi_align_t)")
                            .substr(1));
    kernel_args a = {};
    a.in = kIn, a.rois = kRois, a.out = kOut;
    a.shape[0] = 2, a.shape[1] = 8, a.shape[2] = 20, a.shape[3] = 24;
    a.roi_num = 1, a.roi_len = 5, a.dtype = 2;
    a.param = {7, 7, 0.25f, 2, 0, 0, 0};
    EXPECT_EXIT(QK_DEATH(qk_test::kernel_request(kKernel, a)), testing::ExitedWithCode(233),
                qk_test::re_escape("[ERR] not implement yet") +
                    qk_test::layer_request_re("firmware_core/src/global_layer/api_roi_align",
                                              "api_roi_align_global", "0"));
    // Type code 11 has the right record size, so the request passes the size check and stops in
    // the type conversion.
    qk_api_roi_align_t bad = r;
    bad.dtype = 11;
    EXPECT_EXIT(QK_DEATH(open_and_run(bad, sizeof(bad), true, {0, 4, 4, 40, 40})),
                testing::ExitedWithCode(233),
                kName + qk_test::request_re("kernel/include/tpu_utils", "tpu_type_convert", "22",
                                            "0")
                            .substr(1));
}

TEST_F(RoiAlignDeathTest, PlanChecks) {
    struct Case {
        const char *what;
        int ps, ratio;
        const char *func, *expr;
    };
    // The long expressions are a round-up macro after expansion, matched as text: the patch size
    // is rounded up to a multiple of tpu_eu_num(dtype). Changing that macro or the argument names
    // changes the expected text. 300 x 300 samples make 90000, above the 65535 limit, and 65536 x
    // 65536 make 2^32, beyond an int.
    const Case cases[] = {
        {"a bin's patch past two banks", 0, 2, "nodechip_roi_align_per_batch_nps",
         "(((max_eff_bin_h * max_eff_bin_w) + ((__typeof__(max_eff_bin_h * max_eff_bin_w))"
         "(tpu_eu_num(dtype)) - 1)) & ~((__typeof__(max_eff_bin_h * max_eff_bin_w))"
         "(tpu_eu_num(dtype)) - 1)) * type_size <= mem_size"},
        {"a position-sensitive patch past two banks", 1, 2, "nodechip_roi_align_per_batch_ps",
         "kslice > 0"},
        {"a grid of 90000 samples", 0, 300, "nodechip_roi_align_per_batch_nps",
         "w_idx_max <= (65535)"},
        // Grids whose sample count passes the int range.
        {"a grid of 65536 x 65536 samples", 0, 65536, "nodechip_roi_align_per_batch_nps",
         "info.is_valid"},
        {"an adaptive grid of an infinite bin", 0, -1, "nodechip_roi_align_per_batch_nps",
         "(((max_eff_bin_h * max_eff_bin_w) + ((__typeof__(max_eff_bin_h * max_eff_bin_w))"
         "(tpu_eu_num(dtype)) - 1)) & ~((__typeof__(max_eff_bin_h * max_eff_bin_w))"
         "(tpu_eu_num(dtype)) - 1)) * type_size <= mem_size"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Params p;
        // One image, one channel and one bin keep everything small except the bin's patch or its
        // sample grid, so those alone can stop the plan.
        p.n = 1, p.c = 1, p.h = 400, p.w = 400, p.ph = 1, p.pw = 1, p.scale = 1.0f;
        p.ps = c.ps, p.ratio = c.ratio;
        // The box is picked to trip one limit at a time. Ratio -1 gets an infinite height, ratios
        // from 300 up get a 4 x 4 box whose patch is small, and ratio 2 gets nearly the whole 400
        // x 400 map.
        const std::vector<float> rois =
            c.ratio < 0      ? std::vector<float>{0, 0, 0, 4, INFINITY}
            : c.ratio >= 300 ? std::vector<float>{0, 0, 0, 4, 4}
                             : std::vector<float>{0, 0, 0, 399, 399};
        const qk_api_roi_align_t r = record(p, 1);
        EXPECT_EXIT(QK_DEATH(open_and_run(r, sizeof(r), true, rois)),
                    testing::ExitedWithCode(255),
                    kName + qk_test::assert_re(kPath, c.func, "[0-9]+", c.expr, "none.").substr(1));
    }
}

TEST_F(RoiAlignTest, UndefinedExtentsGiveAZeroBlock) {
    Params p;
    p.c = 4, p.aligned = 1;
    const std::vector<float> img = random_image(p, 16);
    qk_test::put(kOut, std::vector<float>((size_t)p.c * 49, 7.0f));
    // A NaN in x1 makes the width NaN while the height stays at 13. One undefined extent is enough
    // to leave the block at zero.
    check(p, img, {0, NAN, 8, 20, 60});
    for (float v : qk_test::read_back<float>(kOut, (size_t)p.c * 49)) ASSERT_EQ(v, 0.0f);
}

TEST_F(RoiAlignDeathTest, RoiArrayAlignedAndInsideGlobalMemory) {
    Params p;
    qk_api_roi_align_t r = record(p, 1);
    // kRois is a multiple of 64, so adding 4 leaves a remainder of 4.
    r.rois_addr = kRois + 4;
    EXPECT_EXIT(QK_DEATH(open_and_run(r, sizeof(r), true, {0, 4, 4, 40, 40})),
                testing::ExitedWithCode(255), "address % 64 == 0");
    r = record(p, 40);
    // 40 ROIs of 5 floats need 800 bytes and just 256 are left before the end. The address itself
    // is a multiple of 64, so the alignment check does not hide this one.
    r.rois_addr = G + kMem - 256;
    EXPECT_EXIT(QK_DEATH(open_and_run(r, sizeof(r), true, {0, 4, 4, 40, 40})),
                testing::ExitedWithCode(255),
                refusal("rois_addr + 4 * roi_len * roi_num <= global memory end"));
}

}  // namespace

}  // namespace host_roi_align_end_to_end_test
