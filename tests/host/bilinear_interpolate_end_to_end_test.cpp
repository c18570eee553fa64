// Bilinear sampling at coordinates end to end: id-78 requests through the
// host runtime against a plain single-precision reference that follows the
// corner rules of both border conventions and the blend order.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "base_def.h"
#include "bilinear_ref.h"
#include "common/death_helpers.h"
#include "layer_test_util.h"
#include "nodechip_bilinear_interpolate.h"
#include "qk_api_id.h"
#include "qk_fatal.h"
#include "qk_host.h"
#include "store_cmd.h"

namespace host_bilinear_interpolate_end_to_end_test {

namespace {

// Places a map and two coordinate lists at fixed global addresses, posts a sampling request and
// compares the output with bilinear_ref. Most value tests go through expect_samples, which writes
// the inputs, guards the bytes behind the output, posts and compares; post also returns the
// printed text for tests that look at the route. The sizes are chosen to cross slice and tile
// limits. The refusal tests run in child processes, because a refused request ends the process,
// and they depend on whether the assert switch is on.
constexpr uint64_t kMem = 64ull << 20;
constexpr uint64_t G = GLOBAL_MEM_START_ADDR;
// The largest map here, 3 x 200 x 200 floats, takes 480000 bytes and the longest coordinate list
// 24580, so the regions do not meet.
constexpr uint64_t kMap = G, kCh = G + (16u << 20), kCw = G + (17u << 20),
                   kOut = G + (20u << 20);
constexpr const char *kLayer = "firmware_core/src/global_layer/nodechip_bilinear_interpolate";
constexpr const char *kPlan = "nodechip_bilinear_interpolate_c_bcast_v1";

using qk_test::get_global;
using qk_test::guard_global;
using qk_test::guarded_global;
using qk_test::put_global;
using qk_test::bilinear_ref;

// Fills a valid request at the fixed addresses. The defaults, FP32 and mode 1, are what the value
// tests run; mode 0 is used for a refusal.
qk_api_bilinear_interpolate_t record(int C, int H, int W, int P, int border,
                                     int dtype = QK_DTYPE_FP32, int mode = 1) {
    qk_api_bilinear_interpolate_t r = {};
    r.input_global_addr = kMap;
    r.coord_h_global_addr = kCh;
    r.coord_w_global_addr = kCw;
    r.output_global_addr = kOut;
    r.input_c = C;
    r.input_h = H;
    r.input_w = W;
    r.point_num = P;
    r.mode = mode;
    r.border = border;
    r.dtype = dtype;
    return r;
}

// Coordinates in eighths over [-2.5, ext + 1.5]: every blend is exact.
std::vector<float> random_coords(size_t n, int ext, uint32_t seed) {
    // A fixed seed repeats the same points on every run. The draw is in eighths: for ext = 7 it
    // spans -20..68, that is -2.5..8.5, so points fall outside the map on both sides.
    std::mt19937 g(seed);
    std::uniform_int_distribution<int> d(-20, 8 * ext + 12);
    std::vector<float> v(n);
    for (float &x : v) x = (float)d(g) / 8.0f;
    return v;
}

class BilinearE2E : public qk_test::NodeTest<kMem> {
protected:
    // The request prints its route to stdout, so the capture starts just before it and ends just
    // after. The size can be passed on its own to post a record of a wrong length.
    std::string post(const qk_api_bilinear_interpolate_t &r, uint32_t size = sizeof(r)) {
        testing::internal::CaptureStdout();
        EXPECT_EQ(qk_host_request(0, QK_API_ID_BILINEAR_INTERPOLATE, &r, size), 0);
        return testing::internal::GetCapturedStdout();
    }
    // One FP32 request against the reference, the output guarded.
    void expect_samples(int C, int H, int W, const std::vector<float> &hs,
                        const std::vector<float> &ws, int border, uint32_t seed) {
        const std::vector<float> map =
            qk_test::as_f32(qk_test::random_eighths((size_t)C * H * W, seed));
        put_global(kMap, map);
        put_global(kCh, hs);
        put_global(kCw, ws);
        const size_t n = (size_t)C * hs.size();
        // The guard starts right behind the last of the C * P samples, so a store that runs too
        // far is noticed.
        guard_global(kOut + n * 4, 64);
        post(record(C, H, W, (int)hs.size(), border));
        // Exact equality is possible because map values and coordinates are multiples of one
        // eighth, which leaves the blends free of rounding.
        EXPECT_EQ(get_global<float>(kOut, n), bilinear_ref(map, C, H, W, hs, ws, border));
        EXPECT_TRUE(guarded_global(kOut + n * 4, 64));
        EXPECT_EQ(get_global<float>(kCh, hs.size()), hs);
    }
};

TEST_F(BilinearE2E, BorderRulesOnAFewPoints) {
    // H = 4, W = 5: on a pixel, half a row beyond each edge, at and past -1
    // and H, and the same along w.
    const int H = 4, W = 5;
    // Entries pair up by index. Point 7 is (1.25, 4.5): with border 0 column 5 counts as zero and
    // the result is 5.625, otherwise column 4 is repeated and the result is 11.25.
    const std::vector<float> hs = {2.0f, 3.5f, -0.5f, -1.0f, -1.5f, 4.0f, 4.25f, 1.25f, 0.0f, 2.0f};
    const std::vector<float> ws = {3.0f, 1.0f, 2.0f, 2.0f, 2.0f, 0.0f, 1.0f, 4.5f, -0.5f, 5.0f};
    std::vector<float> map(H * W);
    // Pixels count from 1, so no pixel is zero and a zero result can be told from a sampled value.
    for (int i = 0; i < H * W; i++) map[i] = (float)(i + 1);
    put_global(kMap, map);
    put_global(kCh, hs);
    put_global(kCw, ws);
    for (int border : {0, 1}) {
        SCOPED_TRACE(border);
        const std::string out = post(record(1, H, W, (int)hs.size(), border));
        EXPECT_NE(out.find("QK_API_ID_BILINEAR_INTERPOLATE: qk_api_bilinear_interpolate\n"),
                  std::string::npos);
        EXPECT_NE(out.find("exit api_route\n"), std::string::npos);
        const std::vector<float> got = get_global<float>(kOut, hs.size());
        EXPECT_EQ(got, bilinear_ref(map, 1, H, W, hs, ws, border));
        EXPECT_EQ(got[0], map[2 * W + 3]);                              // on a pixel
        // Rows 3 and 4 are blended half and half. With border 0 row 4 counts as zero, so 17
        // becomes 8.5; with border 1 row 4 is clamped to row 3 and 17 stays.
        EXPECT_EQ(got[1], border == 0 ? map[3 * W + 1] / 2 : map[3 * W + 1]);  // h = H - 0.5
        // The first corner is row -1. Border 0 still blends in row 0, which gives 3 / 2 = 1.5;
        // with border 1 a first corner outside drops the second one too.
        EXPECT_EQ(got[2], border == 0 ? map[2] / 2 : 0.0f);             // h = -0.5
        EXPECT_EQ(got[3], 0.0f);                                        // h = -1
        EXPECT_EQ(got[4], 0.0f);
        EXPECT_EQ(got[5], 0.0f);                                        // h = H
        EXPECT_EQ(got[6], 0.0f);
        EXPECT_EQ(got[9], 0.0f);                                        // w = W
    }
}

TEST_F(BilinearE2E, RandomPointsBothConventions) {
    // The reference tells border 0 from any other value, so 3 has to behave as 1 does in the tests
    // around this one.
    for (int border : {0, 3}) {
        SCOPED_TRACE(border);
        expect_samples(3, 7, 9, random_coords(300, 7, 1 + border), random_coords(300, 9, 2),
                       border, 5);
    }
}

TEST_F(BilinearE2E, ChannelAndPointSlices) {
    // C = 65: slices of 64 and 1; P = 6145: slices of 6144 and 1.
    expect_samples(65, 6, 5, random_coords(40, 6, 3), random_coords(40, 5, 4), 0, 7);
    // Samples are ordered by channel, so the lone last point of channel 0 goes to index 6144,
    // between the long slices of the two channels.
    expect_samples(2, 5, 6, random_coords(6145, 5, 8), random_coords(6145, 6, 9), 1, 10);
}

TEST_F(BilinearE2E, ManyTilesMatchTheReference) {
    // 200 x 200 is cut into 40 x 40 tiles.
    expect_samples(3, 200, 200, random_coords(500, 200, 11), random_coords(500, 200, 12), 0, 13);
    // A point such as h = 39.5 needs rows 39 and 40, which lie on two sides of a tile edge.
    expect_samples(2, 200, 200, random_coords(300, 200, 14), random_coords(300, 200, 15), 1, 16);
}

TEST_F(BilinearE2E, HalfFractionsRoundHalfAwayFromZero) {
    // fh = 0.5 + 2^-12 lies halfway between two half-precision values; away
    // from zero it is 0.5 + 2^-11, so the blend of 0 and 1024 gives 512.5.
    const float h = 1.0f + 0.5f + 1.0f / 4096.0f;
    // The first point blends 0 and 1024 along h; ties to even would round its fraction to 0.5 and
    // give 512. The second lies on the pixel of value 16.
    const std::vector<float> hs = {h, 2.0f, 1.5f}, ws = {1.0f, 0.0f, 1.5f};
    const std::vector<float> map = {0, 0, 0, 0, 0, 8, 16, 1024, 64};  // 3 x 3
    // The map and the output are half precision, while the coordinates stay FP32.
    put_global(kMap, qk_test::exact_halves(map));
    put_global(kCh, hs);
    put_global(kCw, ws);
    post(record(1, 3, 3, 3, 1, QK_DTYPE_FP16));
    const std::vector<uint16_t> got = get_global<uint16_t>(kOut, 3);
    EXPECT_EQ(got[0], qk_test::exact_half_bits(512.5f));
    EXPECT_EQ(got[1], qk_test::exact_half_bits(16.0f));
    // top 0 + 8 / 2 = 4, bottom 1024 + (64 - 1024) / 2 = 544, halfway: 274.
    EXPECT_EQ(got[2], qk_test::exact_half_bits(274.0f));
}

TEST_F(BilinearE2E, ModelOffCompletes) {
    // With the model off the output is not compared; the test asks that the request reaches the
    // end of the route. The switch is set back before the check.
    forbid_atomic_cmodel();
    const std::string out = post(record(2, 4, 4, 3, 0));
    use_atomic_cmodel();
    EXPECT_NE(out.find("exit api_route\n"), std::string::npos);
}

TEST_F(BilinearE2E, Refusals) {
    qk_api_bilinear_interpolate_t r = record(1, 4, 4, 2, 0, QK_DTYPE_FP32, 0);
    EXPECT_EXIT(QK_DEATH(qk_host_request(0, QK_API_ID_BILINEAR_INTERPOLATE, &r, sizeof(r))),
                ::testing::ExitedWithCode(255),
                qk_test::assert_re(kLayer, "nodechip_bilinear_interpolate", "[0-9]+", "false",
                                   "not implement")
                    .substr(1));
    // With the assert switch on, a point count of 0 leaves no point slice and is refused; with it
    // off, the same count issues nothing, as the last test shows.
    r = record(1, 4, 4, 0, 0);
    EXPECT_EXIT(QK_DEATH(qk_host_request(0, QK_API_ID_BILINEAR_INTERPOLATE, &r, sizeof(r))),
                ::testing::ExitedWithCode(233),
                qk_test::layer_request_re(kLayer, kPlan, "cslice > 0 && pslice > 0"));
    r = record(1, 1, 10000, 2, 0);
    EXPECT_EXIT(QK_DEATH(qk_host_request(0, QK_API_ID_BILINEAR_INTERPOLATE, &r, sizeof(r))),
                ::testing::ExitedWithCode(233),
                qk_test::layer_request_re(kLayer, kPlan, "hslice > 0 && wslice > 0"));
    // The switch is turned off inside the death statement, so the change stays in the child
    // process. The same record is still refused, now with exit code 255 instead of 233.
    EXPECT_EXIT(QK_DEATH({
                    forbid_atomic_cmodel_assert();
                    qk_host_request(0, QK_API_ID_BILINEAR_INTERPOLATE, &r, sizeof(r));
                }),
                ::testing::ExitedWithCode(255),
                qk_test::layer_refusal_re(kLayer, kPlan, "hslice > 0 && wslice > 0"));
    r = record(1, 40000, 2, 2, 0);
    EXPECT_EXIT(QK_DEATH(qk_host_request(0, QK_API_ID_BILINEAR_INTERPOLATE, &r, sizeof(r))),
                ::testing::ExitedWithCode(233),
                qk_test::layer_request_re(kLayer, kPlan, "H <= 32766 && W <= 32766"));
    // An empty plane with a vast height leaves the whole height as one
    // slice, held at the int range instead of converting out of it.
    r = record(1, 2147483647, 0, 2, 0);
    EXPECT_EXIT(QK_DEATH(qk_host_request(0, QK_API_ID_BILINEAR_INTERPOLATE, &r, sizeof(r))),
                ::testing::ExitedWithCode(233),
                qk_test::layer_request_re(kLayer, kPlan, "H <= 32766 && W <= 32766"));
    EXPECT_EXIT(QK_DEATH({
                    forbid_atomic_cmodel_assert();
                    qk_host_request(0, QK_API_ID_BILINEAR_INTERPOLATE, &r, sizeof(r));
                }),
                ::testing::ExitedWithCode(255),
                qk_test::layer_refusal_re(kLayer, kPlan, "hslice > 0 && wslice > 0"));
    r = record(1, 4, 4, 2, 0);
    EXPECT_EXIT(QK_DEATH(qk_host_request(0, QK_API_ID_BILINEAR_INTERPOLATE, &r, 56)),
                ::testing::ExitedWithCode(233),
                qk_test::layer_request_re("firmware_core/include/nodechip_bilinear_interpolate",
                                          "qk_api_bilinear_interpolate",
                                          "size == sizeof(qk_api_bilinear_interpolate_t)"));
}

// Zero channels and zero points must leave the guarded output as it was and issue no command on
// either engine.
TEST_F(BilinearE2E, SwitchOffEmptyCountsIssueNothing) {
    forbid_atomic_cmodel_assert();
    guard_global(kOut, 64);
    post(record(0, 4, 4, 3, 0));
    post(record(2, 4, 4, 0, 0));
    EXPECT_TRUE(guarded_global(kOut, 64));
    EXPECT_EQ(qk_test::last_issued().gdma, 0u);
    EXPECT_EQ(qk_test::last_issued().bd, 0u);
}

}  // namespace

}  // namespace host_bilinear_interpolate_end_to_end_test
