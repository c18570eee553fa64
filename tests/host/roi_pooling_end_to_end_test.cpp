// ROI pooling (id 48) and PS-ROI pooling (id 54) end to end: the host posts
// the record through the ring, the firmware routes it to the layer, and the
// blocks read back are compared with plain references written here (bin
// bounds, clamps, empty bins, scales). Also the entry adaptor in a named
// kernel, the skips and the refusals.
// labels: memory
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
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
#include "host/zelk_test_util.h"
#include "nodechip_psroi_pooling.h"
#include "nodechip_roi_pooling.h"
#include "qk_api_id.h"
#include "qk_fatal.h"
#include "qk_host.h"
#include "tpu_cast.h"
#include "tpu_kernel.h"

namespace host_roi_pooling_end_to_end_test {

namespace {

constexpr uint64_t kMem = 64ull << 20;
constexpr uint64_t G = 0x100000000ull;
constexpr uint64_t kIn = G;
constexpr uint64_t kRois = G + 0x800000;
constexpr uint64_t kOut = G + 0x900000;
// Used by the id 54 requests alone. It leaves 3 MiB for the output, whose largest block here is
// 1000 ROIs of 400 bins, 1600000 bytes in FP32.
constexpr uint64_t kScratch = G + 0xc00000;
constexpr const char *kKernel = "roi_pooling_adaptor_kernel";
constexpr const char *kPath = "firmware_core/src/global_layer/nodechip_roi_pooling";
constexpr const char *kPsPath = "firmware_core/src/global_layer/nodechip_psroi_pooling";

// At scale 0.5 the 20 x 16 map stands for a 40 x 32 image, which is why boxes ending at 39, 31
// cover it exactly. With 3 x 3 bins the position-sensitive tests must also replace c, since 32 is
// not a multiple of 9.
struct Params {
    int n = 2, c = 32, h = 16, w = 20;
    int roi_len = 5, ph = 3, pw = 3;
    float scale = 0.5f;
    int ps = 0;
    int dtype = QK_DTYPE_FP32;
};

qk_api_roi_pooling_t record(const Params &p, int roi_num) {
    qk_api_roi_pooling_t r = {};
    r.input_addr = kIn;
    r.rois_addr = kRois;
    r.output_addr = kOut;
    r.input_n = p.n;
    r.input_c = p.c;
    r.input_h = p.h;
    r.input_w = p.w;
    r.roi_num = roi_num;
    r.roi_len = p.roi_len;
    r.pooled_h = p.ph;
    r.pooled_w = p.pw;
    r.spatial_scale = p.scale;
    r.position_sensitive = p.ps;
    r.dtype = p.dtype;
    return r;
}

// Both limits are inclusive. Exclusive bin ends therefore pass the map size as hi, while the
// inclusive ends of the id 54 reference pass the size minus 1.
int clampi(int v, int lo, int hi) { return std::min(std::max(v, lo), hi); }

// Reference of id 48: plain bins take the maximum (0 when empty), position-
// sensitive bins the average of their own channel (0 when empty).
std::vector<float> reference(const Params &p, const std::vector<float> &img,
                             const std::vector<float> &rois, int roi_num) {
    const int c_out = p.ps ? p.c / (p.ph * p.pw) : p.c;
    std::vector<float> out((size_t)roi_num * c_out * p.ph * p.pw, 0.0f);
    for (int i = 0; i < roi_num; i++) {
        const float *r = &rois[(size_t)i * p.roi_len];
        const int b = p.roi_len == 5 ? (int)r[0] : i;
        const float *box = p.roi_len == 5 ? r + 1 : r;
        float sh, sw, bh, bw;
        // The two forms round at different points. For x from 4 to 20 at scale 0.5, the
        // position-sensitive form gets (20 + 1) * 0.5 - 2 = 8.5, as it adds 1 before scaling. The
        // plain form scales and rounds first, then adds 1, and gets 10 - 2 + 1 = 9.
        if (p.ps) {
            sw = std::round(box[0]) * p.scale;
            sh = std::round(box[1]) * p.scale;
            const float rw = (std::round(box[2]) + 1) * p.scale - sw;
            const float rh = (std::round(box[3]) + 1) * p.scale - sh;
            // The minimum of 0.1 keeps the bin size positive when the corners are reversed, so a
            // bin's end never lies before its start.
            bh = std::max(rh, 0.1f) / p.ph;
            bw = std::max(rw, 0.1f) / p.pw;
        } else {
            const float x1 = std::round(p.scale * box[0]), y1 = std::round(p.scale * box[1]);
            const float x2 = std::round(p.scale * box[2]), y2 = std::round(p.scale * box[3]);
            sw = x1, sh = y1;
            // A reversed or point-sized box falls back to an extent of 1. For x from 24 to 8 at
            // scale 0.5 the corners are 12 and 4, and the three bins share column 12.
            bh = (y2 > y1 ? y2 - y1 + 1 : 1.0f) / p.ph;
            bw = (x2 > x1 ? x2 - x1 + 1 : 1.0f) / p.pw;
        }
        for (int c = 0; c < c_out; c++)
            for (int ph = 0; ph < p.ph; ph++)
                for (int pw = 0; pw < p.pw; pw++) {
                    // Starts round down and exclusive ends round up, so neighbouring bins may
                    // share a pixel. With a start of 2 and bins of 2.83, bin 0 covers columns 2 to
                    // 4 and bin 1 covers 4 to 7. Clamping both ends to the map size makes a bin
                    // beyond it empty: a start row of 50 on 16 rows gives hs = he = 16.
                    const int hs = clampi((int)std::floor(ph * bh + sh), 0, p.h);
                    const int he = clampi((int)std::ceil((ph + 1) * bh + sh), 0, p.h);
                    const int ws = clampi((int)std::floor(pw * bw + sw), 0, p.w);
                    const int we = clampi((int)std::ceil((pw + 1) * bw + sw), 0, p.w);
                    const int ch = p.ps ? (c * p.ph + ph) * p.pw + pw : c;
                    const size_t plane0 = ((size_t)b * p.c + ch) * p.h * p.w;
                    float m = -INFINITY;
                    double sum = 0;
                    for (int y = hs; y < he; y++)
                        for (int x = ws; x < we; x++) {
                            m = std::max(m, img[plane0 + (size_t)y * p.w + x]);
                            sum += img[plane0 + (size_t)y * p.w + x];
                        }
                    // The count is 0 as soon as one side is empty. It guards both results: the
                    // average would divide by 0, and the maximum would still be the starting
                    // -INFINITY.
                    const int count = (he - hs) * (we - ws);
                    float v = p.ps ? (count ? (float)(sum / count) : 0.0f) : (count ? m : 0.0f);
                    out[(((size_t)i * c_out + c) * p.ph + ph) * p.pw + pw] = v;
                }
    }
    return out;
}

// The dimensions are passed one by one because the tests of the two ids use different parameter
// structs.
std::vector<float> random_image(int n, int c, int h, int w, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(-4.0f, 4.0f);
    std::vector<float> v((size_t)n * c * h * w);
    for (float &x : v) x = d(rng);
    return v;
}

using qk_test::expect_close;

using kernel_args = qk_test::roi_entry_args<roipooling_global_param_t>;
constexpr auto adaptor_kernel = qk_test::roi_entry_kernel<roipooling_global_param_t, api_roi_pooling_global>;

class RoiPoolingTest : public ::testing::Test {
protected:
    // One fixture serves both ids, but the kernel is registered for id 48 alone; the id 54 tests
    // go through the ring.
    static void SetUpTestSuite() { tpu_register_kernel_func(kKernel, adaptor_kernel); }
    void SetUp() override { ASSERT_EQ(qk_host_open(0, kMem), 0); }
    // The assertion switch is turned on before the device closes, so that a test which turned it
    // off cannot affect the next one.
    void TearDown() override {
        allow_atomic_cmodel_assert();
        EXPECT_EQ(qk_host_close(0), 0);
    }
    static int32_t run(const qk_api_roi_pooling_t &r) {
        return qk_host_request(0, QK_API_ID_ROI_POOLING, &r, sizeof(r));
    }
    // The pooled values are returned so that a test can look at single bins as well. Because the
    // function returns a value it must use EXPECT, as googletest's ASSERT macros need a void
    // function.
    static std::vector<float> check(const Params &p, const std::vector<float> &img,
                                    const std::vector<float> &rois, float rel) {
        const int roi_num = (int)(rois.size() / p.roi_len);
        qk_test::put(kIn, img);
        qk_test::put(kRois, rois);
        EXPECT_EQ(run(record(p, roi_num)), 0);
        const std::vector<float> want = reference(p, img, rois, roi_num);
        const std::vector<float> got = qk_test::read_back<float>(kOut, want.size());
        // A tolerance of 0 asks for equal values. That fits the plain form, whose maximum is a
        // copy of an input element; averages depend on the order of the additions and need a
        // relative tolerance.
        if (rel == 0)
            EXPECT_EQ(got, want);
        else
            expect_close(got, want, rel);
        return got;
    }
};

// ---- id 48, plain form ----------------------------------------------------------------

TEST_F(RoiPoolingTest, MaxPoolingThroughTheRing) {
    Params p;
    const std::vector<float> img = random_image(p.n, p.c, p.h, p.w, 1);
    const std::vector<float> rois = {
        0, 0,   0,   39,  31,   // the whole map
        1, 4,   6,   20,  18,   // inside
        1, 30,  2,   37,  29,   // at the right edge
        0, 100, 100, 140, 150,  // wholly outside the map
        0, 24,  4,   8,   20,   // x2 < x1: a width of 1
        1, -6,  -4,  10,  9,    // past the top-left corner
    };
    testing::internal::CaptureStdout();
    const std::vector<float> got = check(p, img, rois, 0.0f);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("QK_API_ID_ROI_POOLING: qk_api_roi_pooling\n"), std::string::npos) << out;
    // One ROI's block is 32 channels of 9 bins, 288 floats. ROI 3 lies outside the map, so its
    // block must be zeros and not the lowest float or an infinity.
    const size_t block = (size_t)p.c * 9;
    for (size_t k = 3 * block; k < 4 * block; k++) ASSERT_EQ(got[k], 0.0f) << k;
    // x2 < x1: each bin column of ROI 4 covers column 12 only (x1' = 12, width 1).
    for (int c = 0; c < p.c; c++)
        for (int ph = 0; ph < 3; ph++) {
            const float *o = &got[4 * block + ((size_t)c * 3 + ph) * 3];
            // The bins are a third of a column wide: bin 0 runs from 12 to 12.33 and bin 1 from
            // 12.33 to 12.67. Both round outwards to column 12, so their maxima are the same
            // element.
            EXPECT_EQ(o[0], o[1]);
        }
}

TEST_F(RoiPoolingTest, MaxPoolingEverySlicePlan) {
    struct Case {
        const char *what;
        int c, h, w, ph, pw;
    };
    // Whole blocks of three channel groups, bin-row blocks, and slices of
    // bin columns, chosen by the window each bin needs.
    const Case cases[] = {{"whole, three channel groups", 130, 16, 20, 3, 3},
                          {"bin-row blocks", 4, 120, 120, 4, 4},
                          {"bin-column slices", 4, 200, 200, 3, 3}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        Params p;
        // The first box ends at w - 1 because the plain form adds 1 to the extent. On 120 pixels
        // with 4 bins that gives bins of 30. On 200 pixels with 3 bins they are 66.67, and
        // rounding outwards makes the middle window 68 pixels wide, from 66 to 133.
        p.n = 1, p.c = k.c, p.h = k.h, p.w = k.w, p.ph = k.ph, p.pw = k.pw, p.scale = 1.0f;
        check(p, random_image(1, p.c, p.h, p.w, 14),
              {0, 0, 0, (float)k.w - 1, (float)k.h - 1, 0, 3, 5, (float)k.w / 2, (float)k.h - 3},
              0.0f);
    }
}

TEST_F(RoiPoolingTest, FourValueRoisAndHalfTypes) {
    Params p;
    // Without a batch index ROI i pools image i, so the two boxes below read one image each.
    p.roi_len = 4, p.c = 8;
    check(p, random_image(p.n, p.c, p.h, p.w, 2), {2, 2, 30, 20, 8, 6, 36, 28}, 0.0f);
    // FP16: the maximum is one of the inputs, so the result is exact.
    p = Params();
    p.c = 4, p.dtype = QK_DTYPE_FP16;
    std::vector<float> img = random_image(p.n, p.c, p.h, p.w, 3);
    const std::vector<uint16_t> bits = qk_test::to_half_bits(img, DT_FP16);
    const std::vector<float> rois = {1, 2, 3, 30, 25, 0, 10, 0, 39, 31};
    qk_test::put(kIn, bits);
    qk_test::put(kRois, rois);
    ASSERT_EQ(run(record(p, 2)), 0);
    const std::vector<float> want = reference(p, img, rois, 2);
    // Widening a half to a float is exact, so equality is a fair demand here. It holds only while
    // img has values that FP16 can represent, because the reference reads img and the layer reads
    // bits.
    EXPECT_EQ(qk_test::from_half_bits(qk_test::read_back<uint16_t>(kOut, want.size()), DT_FP16),
              want);
}

TEST_F(RoiPoolingTest, AdaptorGivesTheRequestBytes) {
    Params p;
    const std::vector<float> img = random_image(p.n, p.c, p.h, p.w, 4);
    const std::vector<float> rois = {0, 2, 2, 30, 20, 1, 8, 6, 36, 28};
    check(p, img, rois, 0.0f);
    // Two ROIs of 32 channels and 9 bins take 2304 bytes. The output of the checked request serves
    // as the expected value, and the clearing after it makes sure that the kernel writes the block
    // itself.
    const size_t bytes = 2 * (size_t)p.c * 9 * 4;
    const std::vector<uint8_t> road = qk_test::read_back<uint8_t>(kOut, bytes);
    qk_test::put(kOut, std::vector<uint8_t>(bytes, 0));
    kernel_args a = {};
    a.in = kIn, a.rois = kRois, a.out = kOut;
    a.shape[0] = p.n, a.shape[1] = p.c, a.shape[2] = p.h, a.shape[3] = p.w;
    a.roi_num = 2, a.roi_len = 5, a.dtype = QK_DTYPE_FP32;
    // These values are positional, in the field order of roipooling_global_param_t: the pooled
    // size, the scale, then 0 for the plain form.
    a.param = {3, 3, p.scale, 0};
    ASSERT_EQ(qk_test::kernel_request(kKernel, a), 0);
    EXPECT_EQ(qk_test::read_back<uint8_t>(kOut, bytes), road);
}

// ---- id 48, position-sensitive form ---------------------------------------------------------

TEST_F(RoiPoolingTest, PositionSensitiveAveragesItsOwnChannel) {
    Params p;
    // 18 channels divide evenly by each bin grid of this test: 3 x 3 leaves 2 output channels, 1 x
    // 1 leaves 18 and 3 x 6 leaves 1.
    p.ps = 1, p.c = 18;
    const std::vector<float> img = random_image(p.n, p.c, p.h, p.w, 5);
    check(p, img, {0, 0, 0, 39, 31, 1, 4, 6, 20, 18, 1, -6, -4, 10, 9}, 1e-5f);
    // A 1 x 1 grid averages channel co over the whole ROI.
    p.ph = p.pw = 1;
    check(p, img, {1, 2, 2, 30, 20}, 1e-5f);
    // pooled_h x pooled_w = C: one output channel.
    p.ph = 3, p.pw = 6;
    check(p, img, {0, 4, 2, 36, 30}, 1e-5f);
}

TEST_F(RoiPoolingTest, PositionSensitiveEdgeBins) {
    Params p;
    // Nine channels with 3 x 3 bins give one output channel, so the result has nine values and its
    // index is also the bin's index.
    p.ps = 1, p.c = 9, p.n = 1, p.scale = 1.0f;
    const std::vector<float> img = random_image(p.n, p.c, p.h, p.w, 6);
    // A ROI from the last element: bin (0, 0) is clamped to input (15, 19) of
    // channel 0 and returns it unchanged; the other bins lie past the map.
    std::vector<float> got = check(p, img, {0, 19, 15, 40, 40}, 1e-5f);
    // The box is 22 wide, so bin 0 runs from 19 to 26.33 and is cut at 20, which leaves one
    // column. The rows leave just row 15 in the same way. The mean of one pixel is that pixel, so
    // equality holds.
    EXPECT_EQ(got[0], img[(size_t)15 * p.w + 19]);
    for (size_t k = 1; k < got.size(); k++) EXPECT_EQ(got[k], 0.0f) << k;
    // Bins past the map are empty: 0, not NaN.
    got = check(p, img, {0, 30, 30, 60, 60}, 1e-5f);
    // The start, 30, is past both 16 rows and 20 columns, so each bin has equal clamped ends and a
    // count of 0. An average without that guard would be 0 / 0.
    for (float v : got) EXPECT_EQ(v, 0.0f);
}

TEST_F(RoiPoolingTest, PositionSensitiveEveryPlan) {
    struct Case {
        const char *what;
        int h, w;
    };
    // Map sizes that pick the whole, row-block and per-bin plans for 3 x 3 bins.
    for (const Case c : {Case{"whole", 16, 20}, Case{"row block", 40, 40}, Case{"per bin", 64, 64}}) {
        SCOPED_TRACE(c.what);
        Params p;
        // 27 channels leave three output channels. The first box ends at w rather than w - 1, so
        // it is one pixel wider than the map: on 20 columns the bins are 7 wide and the last one
        // is cut from 21 back to 20.
        p.ps = 1, p.c = 9 * 3, p.n = 1, p.h = c.h, p.w = c.w, p.scale = 1.0f;
        check(p, random_image(1, p.c, p.h, p.w, 7), {0, 0, 0, (float)c.w, (float)c.h, 0, 3, 5,
                                                      (float)c.w / 2, (float)c.h - 3},
              1e-5f);
    }
}

// ---- skips and checks ------------------------------------------------------------------------

TEST_F(RoiPoolingTest, ZeroBatchAndZeroRoisReturnAtOnce) {
    // One marker block serves the three requests of this test and is read once at the end, so a
    // write by any of them is seen.
    qk_test::put(kOut, std::vector<uint32_t>(16, 0xa5a5a5a5u));
    Params p;
    qk_api_roi_pooling_t r = record(p, 2);
    r.input_n = 0;
    EXPECT_EQ(run(r), 0);
    qk_api_psroi_pooling_t s = {};
    s.output_addr = kOut;
    // Just these fields are set and the other addresses remain 0, so the empty batch has to be
    // recognised before the layer looks at the input or the ROI array.
    s.input_n = 0, s.group_size = 3, s.roi_num = 2, s.output_dim = 1;
    EXPECT_EQ(qk_host_request(0, QK_API_ID_PSROI_POOLING, &s, sizeof(s)), 0);
    // roi_num 0 returns before the pooled-size check.
    p.ph = 0;
    EXPECT_EQ(run(record(p, 0)), 0);
    for (uint32_t v : qk_test::read_back<uint32_t>(kOut, 16)) EXPECT_EQ(v, 0xa5a5a5a5u);
}

constexpr const char *kName = "^QK_API_ID_ROI_POOLING: qk_api_roi_pooling\n";

// The ROI address can be given so that the data is placed where the record points, even when that
// is not the default. The answer is ignored because the process is expected to end inside the
// request.
void open_and_run(const qk_api_roi_pooling_t &r, uint32_t bytes, bool on,
                  const std::vector<float> &rois, uint64_t rois_addr = kRois) {
    if (!on) forbid_atomic_cmodel_assert();
    qk_test::put(rois_addr, rois);
    qk_host_request(0, QK_API_ID_ROI_POOLING, &r, bytes);
}

using RoiPoolingDeathTest = RoiPoolingTest;

TEST_F(RoiPoolingDeathTest, UnconditionalChecks) {
    struct Case {
        const char *what;
        Params p;
        int roi_num;
        std::vector<float> rois;
        // The text in line is matched literally in the assertion message, so it has to be updated
        // when the check moves within the layer's source.
        const char *line, *expr, *info;
    };
    std::vector<Case> cases;
    const std::vector<float> one = {0, 4, 4, 30, 30};
    Params p;
    cases.push_back({"batch index 2 of 2", p, 2, {0, 4, 4, 30, 30, 2, 4, 4, 30, 30}, "1987",
                     "0 <= roi_data[5 * i] && roi_data[5 * i] < input_n",
                     "roi_batch_id out of range"});
    p.scale = 1.5f;
    cases.push_back({"scale 1.5", p, 1, one, "1979",
                     "0.0f < spatial_scale && spatial_scale <= 1.0f", "none."});
    p = Params();
    p.roi_len = 4;
    cases.push_back({"four-value ROIs past N", p, 3, {}, "1975", "roi_num <= input_n", "none."});
    p = Params();
    // 19 % 9 leaves 1, so the last channel would belong to no bin.
    p.ps = 1, p.c = 19;
    cases.push_back({"channels not a multiple", p, 1, one, "1994", "input_c % pooled_size == 0",
                     "input channels must be a multiple of pooling height * pooling width"});
    p = Params();
    p.dtype = QK_DTYPE_INT8;
    cases.push_back({"INT8", p, 1, one, "1957", "tpu_is_data_type_fp(dtype)", "none."});
    for (const Case &c : cases)
        for (bool on : {true, false}) {
            SCOPED_TRACE(testing::Message() << c.what << " switch " << on);
            const qk_api_roi_pooling_t r = record(c.p, c.roi_num);
            EXPECT_EXIT(QK_DEATH(open_and_run(r, sizeof(r), on, c.rois)),
                        testing::ExitedWithCode(255),
                        kName + qk_test::assert_re(kPath, "nodechip_roi_pooling", c.line, c.expr,
                                                   c.info)
                                    .substr(1));
        }
    // Bins of 1.125 x 2^61 per ROI: their records pass the int64 range, and
    // the output block of 16 channels wraps to 0 bytes; the record count
    // saturates and is refused.
    p = Params();
    p.c = 16;
    // 3 << 29 is 1610612736 and still fits an int. Its square is 9 * 2^58; four times that, 9 *
    // 2^60, is above 2^63. The output of 16 channels of 4 bytes is 9 * 2^64 bytes, which is 0 in
    // 64 bits, so a check on the output size alone would let it pass.
    p.ph = p.pw = 3 << 29;
    for (bool on : {true, false}) {
        const qk_api_roi_pooling_t r = record(p, 1);
        EXPECT_EXIT(
            QK_DEATH(open_and_run(r, sizeof(r), on, one)), testing::ExitedWithCode(255),
            kName + qk_test::assert_re(
                        kPath, "nodechip_roi_pooling_per_batch_nps", "995",
                        "DIV_UP(4 * pooled_height * pooled_width, NPU_NUM) * USHRT_SIZE <= 2 * "
                        "mem_size",
                        "there is not enough space to store roi-bin data in lmem")
                        .substr(1))
            << "switch " << on;
    }
}

TEST_F(RoiPoolingDeathTest, BatchIndexRefusedBeforeAnyRoiRuns) {
    Params p;
    // The first ROI is sound and the second names image 2 of a batch of two, so the indices have
    // to be examined before the first ROI is pooled.
    const qk_api_roi_pooling_t r = record(p, 2);
    EXPECT_EXIT(
        {
            qk_test::put(kOut, std::vector<float>(64, 7.0f));
            qk_test::stdout_to_stderr();
            qk_test::put(kRois, std::vector<float>{0, 4, 4, 30, 30, 2, 4, 4, 30, 30});
            qk_host_request(0, QK_API_ID_ROI_POOLING, &r, sizeof(r));
        },
        testing::ExitedWithCode(255), "roi_batch_id out of range");
    // The statement above ran in the death test's child process. This reads the parent's memory,
    // which the fill with 7 did not reach.
    for (float v : qk_test::read_back<float>(kOut, 64)) ASSERT_EQ(v, 0.0f);
}

TEST_F(RoiPoolingDeathTest, UnalignedRoiArrayStopsInTheCacheInvalidate) {
    Params p;
    qk_api_roi_pooling_t r = record(p, 1);
    // The ROIs are written to the same shifted address, so the data is where the record says it
    // is. The request stops in the cache invalidate because the address leaves a remainder of 4
    // when divided by 64.
    r.rois_addr = kRois + 4;
    EXPECT_EXIT(QK_DEATH(open_and_run(r, sizeof(r), true, {0, 4, 4, 30, 30}, kRois + 4)),
                testing::ExitedWithCode(255),
                kName + qk_test::assert_re("qet9k/firmware_base/include/firmware_common_inline",
                                           "invalidate_cache", "[0-9]+", "address % 64 == 0",
                                           "none.")
                            .substr(1));
}

TEST_F(RoiPoolingDeathTest, RecordSizeChecks) {
    // The same 64 zero bytes go to both ids, and neither accepts that size. The size check comes
    // before the fields are used, so their contents do not matter.
    const std::vector<uint8_t> payload(64, 0);
    EXPECT_EXIT(QK_DEATH(qk_host_request(0, QK_API_ID_ROI_POOLING, payload.data(), 64)),
                testing::ExitedWithCode(233),
                kName + qk_test::request_re("firmware_core/include/nodechip_roi_pooling",
                                            "qk_api_roi_pooling", "[0-9]+",
                                            "size == sizeof(qk_api_roi_pooling_t)")
                            .substr(1));
    EXPECT_EXIT(QK_DEATH(qk_host_request(0, QK_API_ID_PSROI_POOLING, payload.data(), 64)),
                testing::ExitedWithCode(233),
                "^QK_API_ID_PSROI_POOLING: qk_api_psroi_pooling\n" +
                    qk_test::request_re("firmware_core/include/nodechip_psroi_pooling",
                                        "qk_api_psroi_pooling", "[0-9]+",
                                        "size == sizeof(qk_api_psroi_pooling_t)")
                        .substr(1));
    // A type code above 10 fails the conversion.
    Params p;
    p.dtype = 11;
    const qk_api_roi_pooling_t r = record(p, 1);
    EXPECT_EXIT(QK_DEATH(open_and_run(r, sizeof(r), true, {0, 4, 4, 30, 30})),
                testing::ExitedWithCode(233),
                kName + qk_test::request_re("kernel/include/tpu_utils", "tpu_type_convert", "22",
                                            "0")
                            .substr(1));
}

// ---- id 54 ----------------------------------------------------------------------------

struct PsParams {
    // The input has d * g * g channels, 36 by default, one per output channel and bin. At scale
    // 0.5 the 14 x 12 map stands for a 28 x 24 image.
    int n = 2, d = 4, g = 3, h = 12, w = 14;
    float scale = 0.5f;
    int dtype = QK_DTYPE_FP32;
};

qk_api_psroi_pooling_t ps_record(const PsParams &p, int roi_num) {
    qk_api_psroi_pooling_t r = {};
    r.input_addr = kIn;
    r.output_addr = kOut;
    r.rois_addr = kRois;
    r.scratch_addr = kScratch;
    r.input_n = p.n;
    // The channel count is derived, so it always agrees with output_dim and group_size. A group
    // size of 0 makes it 0 as well.
    r.input_c = p.d * p.g * p.g;
    r.input_h = p.h;
    r.input_w = p.w;
    r.output_dim = p.d;
    r.group_size = p.g;
    r.roi_num = roi_num;
    r.spatial_scale = p.scale;
    r.dtype = p.dtype;
    return r;
}

// The decode and the pooling written out: inclusive integer bins clamped to
// the map, starts flagged invalid past it, the mean times the flags.
std::vector<float> ps_reference(const PsParams &p, const std::vector<float> &img,
                                const std::vector<float> &rois) {
    const int R = (int)rois.size() / 5, G = p.g, C = p.d * G * G;
    std::vector<float> out((size_t)R * p.d * G * G);
    for (int i = 0; i < R; i++) {
        const float *r = &rois[(size_t)i * 5];
        const int b = (int)r[0];
        // Coordinates are rounded before scaling, and the far corner gets its 1 before scaling
        // too. From 0 to 27 at scale 0.5 this gives 0 to 14, the full width of the default map.
        const float sx = std::round(r[1]) * p.scale, sy = std::round(r[2]) * p.scale;
        const float ex = (std::round(r[3]) + 1) * p.scale, ey = (std::round(r[4]) + 1) * p.scale;
        // The minimum of 0.1 keeps reversed boxes from getting negative bins. It applies to the
        // whole extent before the division into bins.
        const float bw = std::max(ex - sx, 0.1f) * (1.0f / G);
        const float bh = std::max(ey - sy, 0.1f) * (1.0f / G);
        for (int c = 0; c < p.d; c++)
            for (int ph = 0; ph < G; ph++)
                for (int pw = 0; pw < G; pw++) {
                    // The start is limited from below here and from above two statements later.
                    // The value in between is needed for the valid flag, which could no longer
                    // tell that a bin began past the map once the start had been pulled back.
                    const int hs0 = std::max((int)std::floor(sy + ph * bh), 0);
                    const int ws0 = std::max((int)std::floor(sx + pw * bw), 0);
                    const int hs = std::min(hs0, p.h - 1), ws = std::min(ws0, p.w - 1);
                    // Ends are inclusive here, hence the - 1 inside the ceil. For bins 4.67 wide
                    // from 0, bin 0 covers columns 0 to 4 and bin 1 covers 4 to 9. An end above
                    // the map clamps to row 0, so a box wholly above the image averages row 0 and
                    // is not treated as empty, unlike in id 48.
                    const int he = clampi((int)std::ceil(sy + (ph + 1) * bh - 1), 0, p.h - 1);
                    const int we = clampi((int)std::ceil(sx + (pw + 1) * bw - 1), 0, p.w - 1);
                    const bool valid = hs0 <= p.h - 1 && ws0 <= p.w - 1;
                    const size_t plane0 =
                        ((size_t)b * C + (size_t)c * G * G + ph * G + pw) * p.h * p.w;
                    double sum = 0;
                    for (int y = hs; y <= he; y++)
                        for (int x = ws; x <= we; x++) sum += img[plane0 + (size_t)y * p.w + x];
                    // Both ends belong to the bin, so each side counts one more than the
                    // difference. A bin whose start and end coincide has an area of 1.
                    const double area = (double)(he - hs + 1) * (we - ws + 1);
                    out[(((size_t)i * p.d + c) * G + ph) * G + pw] =
                        valid ? (float)(sum / area) : 0.0f;
                }
    }
    return out;
}

// The count is taken from the vector, which must hold five values per ROI. The image is written as
// floats, so this helper fits FP32 requests alone; PsRoiHalfPrecision does its own transfers.
std::vector<float> run_ps(const PsParams &p, const std::vector<float> &img,
                          const std::vector<float> &rois, float rel) {
    const int R = (int)rois.size() / 5;
    qk_test::put(kIn, img);
    qk_test::put(kRois, rois);
    const qk_api_psroi_pooling_t r = ps_record(p, R);
    EXPECT_EQ(qk_host_request(0, QK_API_ID_PSROI_POOLING, &r, sizeof(r)), 0);
    const std::vector<float> want = ps_reference(p, img, rois);
    const std::vector<float> got = qk_test::read_back<float>(kOut, want.size());
    expect_close(got, want, rel);
    return got;
}

TEST_F(RoiPoolingTest, PsRoiThroughTheRing) {
    PsParams p;
    const std::vector<float> img = random_image(p.n, p.d * 9, p.h, p.w, 8);
    testing::internal::CaptureStdout();
    run_ps(p, img,
           {0, 0, 0, 27, 23,  // the whole map
            1, 4, 6, 20, 18,  // batch 1
            1, 3, -30, 20, -10,  // wholly above the image: row 0
            0, 6, 60, 20, 80,    // scaled start row past H: all 0
            0, 8, 8, 8.05f, 20}, // narrower than 0.1: one-pixel bins
           1e-5f);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("QK_API_ID_PSROI_POOLING: qk_api_psroi_pooling\n"), std::string::npos);
    const std::vector<float> got = qk_test::read_back<float>(kOut, 5 * (size_t)p.d * 9);
    // ROI 3 starts at row 60 * 0.5 = 30 of a 12-row map. Its starts are flagged invalid, so the
    // block is zero even though the clamped bins still cover row 11.
    for (size_t k = 3 * (size_t)p.d * 9; k < 4 * (size_t)p.d * 9; k++) EXPECT_EQ(got[k], 0.0f);
}

TEST_F(RoiPoolingTest, PsRoiSinglePixelAndLargeBin) {
    PsParams p;
    // At scale 1/16 the box from 0 to 15 becomes 0 to 16 / 16 = 1, and the inclusive end is ceil(1
    // - 1) = 0. The single bin is pixel (0, 0), which is element c * 256 of the image.
    p.n = 1, p.d = 3, p.g = 1, p.h = 16, p.w = 16, p.scale = 1.0f / 16;
    const std::vector<float> img = random_image(1, 3, 16, 16, 9);
    const std::vector<float> got = run_ps(p, img, {0, 0, 0, 15, 15}, 1e-5f);
    for (int c = 0; c < 3; c++) EXPECT_EQ(got[c], img[(size_t)c * 256]);
    // One bin of 128 x 256 = 32768 pixels: the true average.
    p.d = 1, p.h = 128, p.w = 256, p.scale = 1.0f;
    run_ps(p, random_image(1, 1, 128, 256, 10), {0, 0, 0, 255, 127}, 1e-5f);
}

TEST_F(RoiPoolingTest, PsRoiDecodesRoisOfSeveralLaneGroups) {
    // 150 ROIs: one per lane in three channel groups, each decoded as alone.
    PsParams p;
    const std::vector<float> img = random_image(p.n, p.d * 9, p.h, p.w, 11);
    std::vector<float> rois;
    uint32_t s = 12345;
    auto next = [&](int m) {
        // Unsigned arithmetic wraps by definition, so the sequence is the same on each platform.
        // The result runs from -4 to m - 5, so next(30) gives -4 to 25 and some boxes start left
        // of or above the image.
        s = s * 1103515245u + 12345u;
        return (float)((s >> 8) % (uint32_t)m) - 4.0f;
    };
    for (int i = 0; i < 150; i++) {
        const float x1 = next(30), y1 = next(26);
        // The width is next(20) + 4, from 0 to 19, so no box is reversed but some are a single
        // point. The braced list evaluates from left to right, which fixes the order of the draws.
        rois.insert(rois.end(), {(float)(i % 2), x1, y1, x1 + next(20) + 4, y1 + next(20) + 4});
    }
    run_ps(p, img, rois, 1e-5f);
    // 20 x 20 bins: the decode takes the ROIs in blocks of lane groups.
    p.n = 1, p.d = 1, p.g = 20, p.h = 4, p.w = 5, p.scale = 0.25f;
    rois.clear();
    for (int i = 0; i < 1000; i++) {
        const float x1 = next(20), y1 = next(16);
        rois.insert(rois.end(), {0.0f, x1, y1, x1 + next(20) + 4, y1 + next(20) + 4});
    }
    run_ps(p, random_image(1, 400, p.h, p.w, 12), rois, 1e-5f);
}

// ROIs with huge or undefined coordinates pool nothing and never read past the map.
TEST_F(RoiPoolingTest, WildCoordinatesGiveZeros) {
    // No reference is computed for these boxes, because converting such a value to int is not
    // defined in C++. The test compares with plain zeros instead.
    const std::vector<float> wild = {0, 1e30f, 1e30f, 2e30f, 2e30f, 0, NAN, NAN, NAN, NAN};
    PsParams q;
    qk_test::put(kIn, random_image(q.n, q.d * 9, q.h, q.w, 12));
    qk_test::put(kRois, wild);
    qk_test::put(kOut, std::vector<float>(2 * (size_t)q.d * 9, 7.0f));
    const qk_api_psroi_pooling_t s = ps_record(q, 2);
    ASSERT_EQ(qk_host_request(0, QK_API_ID_PSROI_POOLING, &s, sizeof(s)), 0);
    for (float v : qk_test::read_back<float>(kOut, (size_t)q.d * 9)) EXPECT_EQ(v, 0.0f);
    Params p;
    p.c = 4;
    qk_test::put(kIn, random_image(p.n, p.c, p.h, p.w, 13));
    qk_test::put(kOut, std::vector<float>(2 * (size_t)p.c * 9, 7.0f));
    // The ROI array written above is still in place. With a count of 1 this request reads just its
    // first entry, the box at 1e30.
    ASSERT_EQ(run(record(p, 1)), 0);
    for (float v : qk_test::read_back<float>(kOut, (size_t)p.c * 9)) EXPECT_EQ(v, 0.0f);
}

TEST_F(RoiPoolingTest, PsRoiHalfPrecision) {
    PsParams p;
    p.dtype = QK_DTYPE_FP16;
    std::vector<float> img = random_image(p.n, p.d * 9, p.h, p.w, 11);
    const std::vector<uint16_t> bits = qk_test::to_half_bits(img, DT_FP16);
    const std::vector<float> rois = {0, 0, 0, 27, 23, 1, 4, 6, 20, 18};
    qk_test::put(kIn, bits);
    // The ROIs stay in 32 bits for an FP16 request; the image and the result are in 16 bits.
    qk_test::put(kRois, rois);
    const qk_api_psroi_pooling_t r = ps_record(p, 2);
    ASSERT_EQ(qk_host_request(0, QK_API_ID_PSROI_POOLING, &r, sizeof(r)), 0);
    const std::vector<float> want = ps_reference(p, img, rois);
    expect_close(qk_test::from_half_bits(qk_test::read_back<uint16_t>(kOut, want.size()), DT_FP16),
                 want, 4e-3f);
}

void run_ps_death(const qk_api_psroi_pooling_t &r, const std::vector<float> &rois) {
    qk_test::put(kRois, rois);
    qk_host_request(0, QK_API_ID_PSROI_POOLING, &r, sizeof(r));
}

TEST_F(RoiPoolingDeathTest, PsRoiRefusals) {
    const std::string name = "^QK_API_ID_PSROI_POOLING: qk_api_psroi_pooling\n";
    PsParams p;
    // A batch index equal to N, before any ROI is pooled.
    qk_api_psroi_pooling_t r = ps_record(p, 2);
    // With two images the highest valid index is 1, so index 2 is the nearest invalid one. The
    // first ROI is sound, which shows that the second one is looked at before pooling starts.
    EXPECT_EXIT(QK_DEATH(run_ps_death(r, {0, 0, 0, 10, 10, 2, 0, 0, 10, 10})),
                testing::ExitedWithCode(255),
                name + qk_test::assert_re(kPsPath, "nodechip_psroi_pooling", "[0-9]+",
                                          "0 <= roi_data[5 * i] && roi_data[5 * i] < input_n",
                                          "roi_batch_id out of range")
                           .substr(1));
    // Unconditional refusals before anything is issued.
    struct PsCase {
        const char *what;
        qk_api_psroi_pooling_t r;
        const char *expr;
    };
    PsParams big, no_groups;
    big.h = big.w = 200;
    no_groups.g = 0;
    qk_api_psroi_pooling_t lowest_n = ps_record(PsParams(), 1);
    // The lowest int is written as a subtraction because 2147483648 does not fit an int, so
    // negating that literal would give a wider type.
    lowest_n.input_n = -2147483647 - 1;
    // Each record has one field out of range. The largest count needs 20 * 2147483647 =
    // 42949672940 bytes, which also does not fit in 32 bits, so the check on the ROI array must
    // work in a wider type.
    const PsCase cases[] = {
        {"an image too large for its eight banks", ps_record(big, 1),
         "image (1, D, G * G * H, W) fits its eight banks"},
        {"G of 0", ps_record(no_groups, 1), "group_size > 0"},
        // The ROI array is refused before the processor copies it, so no
        // host buffer of the record's size is made.
        {"the largest ROI count", ps_record(PsParams(), 2147483647),
         "rois_addr + 20 * roi_num <= global memory end"},
        // The input extent is formed in 64 bits.
        {"the lowest batch count", lowest_n, "input inside global memory"},
    };
    for (const PsCase &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EXIT(QK_DEATH(run_ps_death(c.r, {0, 0, 0, 10, 10})), testing::ExitedWithCode(255),
                    name + qk_test::assert_re(kPsPath, "nodechip_psroi_pooling", "[0-9]+", c.expr,
                                              "none.")
                               .substr(1));
    }
    // R = 0 runs only the decode, whose empty ROI load the DMA model refuses.
    p = PsParams();
    // Zero ROIs do not return early while the batch is not empty, unlike in id 48.
    // ZeroBatchAndZeroRoisReturnAtOnce gets its early answer from input_n = 0.
    r = ps_record(p, 0);
    EXPECT_EXIT(QK_DEATH(run_ps_death(r, {})), testing::ExitedWithCode(255),
                name + qk_test::re_escape("ASSERT_FS qet9k/firmware_base/src/atomic/atomic_dma_gen_cmd: "
                                          "tensor_stride_move_gen_cmd: ") +
                    "[0-9]+: src_C>0 && src_C<=GDMA_MAX_C\n");
    // More ROIs than one decode buffer holds: refused whatever the switch.
    const int many = 13057;
    r = ps_record(p, many);
    // The zeros give each ROI the valid batch index 0, so the request passes the index check and
    // reaches the decode, where the count is refused.
    const std::vector<float> rois((size_t)5 * many, 0.0f);
    const char *expr = "mem_size_per_buffer > (rois_stride.n * float_size)";
    // The same condition is seen with two endings. With the switch on it ends with code 233 and
    // the request form of the message; with the switch off, as in the next check, it ends with 255
    // and the assertion form.
    EXPECT_EXIT(QK_DEATH(run_ps_death(r, rois)), testing::ExitedWithCode(233),
                name + qk_test::request_re(kPsPath, "nodechip_roi_decode", "[0-9]+", expr).substr(1));
    EXPECT_EXIT(QK_DEATH(forbid_atomic_cmodel_assert(); run_ps_death(r, rois)),
                testing::ExitedWithCode(255),
                name + qk_test::assert_re(kPsPath, "nodechip_roi_decode", "[0-9]+", expr, "none.")
                           .substr(1));
}

}  // namespace

}  // namespace host_roi_pooling_end_to_end_test
