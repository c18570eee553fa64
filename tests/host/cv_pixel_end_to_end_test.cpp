// The per-pixel image kernels end to end: the host runtime posts each kernel
// by name with its record, the firmware looks the name up and the kernel
// slices the planes, computes on the tensor engine and stores; the planes
// read back equal plain per-pixel references and the bytes around them keep
// their guard. Also the registry of the image kernels, the slicing of tall
// planes, the width checks and the refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "host/cv_test_util.h"
#include "qk_device_cv_pixel.h"

namespace host_cv_pixel_end_to_end_test {

namespace {

using qk_test::CvKernelTest;
using qk_test::put;
using qk_test::read_back;
using qk_test::sat_u8;

// Written over whole destination buffers by place(). expect_planes() then demands it wherever no
// pixel belongs: in the padding of each row and in the tail after the last row.
constexpr uint8_t kGuard = 0xa5;
// Common start of the kernels' source paths; the refusal tests append the rest, such as "absdiff".
constexpr const char *kPixelDir = "firmware_core/src/cv/qk_device_cv_";

// Pixels are one byte, so widths and strides are both in bytes. The strides differ from each other
// on purpose in most planes: mixing them up shifts the rows and shows as a mismatch.
struct plane_layout {
    int width, height, src0_stride, src1_stride, dst_stride;
};

// Three planes of different widths, heights and strides.
const std::vector<plane_layout> kPlanes = {
    {37, 5, 40, 45, 48},
    {64, 70, 64, 70, 66},
    {130, 3, 131, 200, 140},
};

using pixel_fn = std::function<uint8_t(uint8_t, uint8_t)>;

// Tests go through place(), a record filler, run() and expect_planes() in that order. The
// plane_bufs from place() link the steps: they hold the device addresses for the record and the
// source bytes for the reference.
class CvPixelTest : public CvKernelTest {
protected:
    struct plane_bufs {
        uint64_t a, b, dst;
        // Host copies of the sources. The reference is computed from these, so it does not depend
        // on what device memory holds after the run.
        std::vector<uint8_t> va, vb;
        size_t dst_bytes;
    };

    // Writes both images of every plane (a few fixed pixel pairs first, then
    // a pattern) and guards the destinations.
    std::vector<plane_bufs> place(const std::vector<plane_layout> &planes, uint32_t seed) {
        std::mt19937 g(seed);
        std::vector<plane_bufs> out;
        for (const plane_layout &p : planes) {
            plane_bufs b;
            // The whole stride is filled, padding included, so a kernel that takes padding for
            // pixels yields random bytes instead of a harmless constant.
            b.va.resize((size_t)p.height * p.src0_stride);
            b.vb.resize((size_t)p.height * p.src1_stride);
            for (uint8_t &x : b.va) x = (uint8_t)g();
            for (uint8_t &x : b.vb) x = (uint8_t)g();
            // These land in row 0 at columns 0 to 6, and later tests look results up by column: 2
            // for (1, 2), 3 and 4 for 100 and 101, 5 for (200, 100). Reordering the list breaks
            // those checks.
            const uint8_t pairs[][2] = {{0, 255}, {255, 0}, {1, 2}, {100, 100}, {101, 101},
                                        {200, 100}, {255, 255}};
            for (size_t k = 0; k < std::size(pairs) && k < (size_t)p.width; k++) {
                b.va[k] = pairs[k][0];
                b.vb[k] = pairs[k][1];
            }
            b.a = alloc(b.va.size());
            b.b = alloc(b.vb.size());
            // The 64 extra bytes catch a store that runs past the last row.
            b.dst_bytes = (size_t)p.height * p.dst_stride + 64;
            b.dst = alloc(b.dst_bytes);
            put(b.a, b.va);
            put(b.b, b.vb);
            put(b.dst, std::vector<uint8_t>(b.dst_bytes, kGuard));
            out.push_back(std::move(b));
        }
        return out;
    }

    // Every plane's destination equals f of the two pixels, the guard elsewhere.
    void expect_planes(const std::vector<plane_layout> &planes, const std::vector<plane_bufs> &bufs,
                       const pixel_fn &f, const std::string &what) {
        for (size_t i = 0; i < planes.size(); i++) {
            const plane_layout &p = planes[i];
            // Starts as all guard and has only the pixels overwritten, so one comparison covers
            // both the results and the bytes that must stay untouched.
            std::vector<uint8_t> want(bufs[i].dst_bytes, kGuard);
            for (int r = 0; r < p.height; r++)
                for (int x = 0; x < p.width; x++)
                    want[(size_t)r * p.dst_stride + x] =
                        f(bufs[i].va[(size_t)r * p.src0_stride + x],
                          bufs[i].vb[(size_t)r * p.src1_stride + x]);
            const std::vector<uint8_t> got = read_back<uint8_t>(bufs[i].dst, want.size());
            // Counts mismatches but reports just the first five of each plane; a tall plane that
            // is wrong throughout would otherwise print hundreds of thousands of lines.
            size_t bad = 0;
            for (size_t k = 0; k < want.size(); k++)
                if (got[k] != want[k] && bad++ < 5)
                    ADD_FAILURE() << what << " plane " << i << " byte " << k << ": got "
                                  << (int)got[k] << " want " << (int)want[k];
        }
    }

    // Works for any record with these field names, here absdiff, add_weighted and bitwise. It sets
    // channels to the number of planes, so a test that wants another count must change it after
    // this call. Weights and op are left to the caller.
    template <typename Rec>
    static void fill_two_input(Rec &rec, const std::vector<plane_layout> &planes,
                               const std::vector<plane_bufs> &bufs) {
        rec.channels = (int32_t)planes.size();
        for (size_t i = 0; i < planes.size(); i++) {
            rec.src0_addr[i] = bufs[i].a;
            rec.src1_addr[i] = bufs[i].b;
            rec.dst_addr[i] = bufs[i].dst;
            rec.width[i] = planes[i].width;
            rec.height[i] = planes[i].height;
            rec.src0_stride[i] = planes[i].src0_stride;
            rec.src1_stride[i] = planes[i].src1_stride;
            rec.dst_stride[i] = planes[i].dst_stride;
        }
    }

    // Thresholding has one source, so only image a and src0_stride are used. The second image is
    // still placed, and the reference functions ignore its pixel.
    static cv_threshold_param_t threshold_rec(const std::vector<plane_layout> &planes,
                                              const std::vector<plane_bufs> &bufs, int type,
                                              uint32_t thresh, uint32_t max_value) {
        cv_threshold_param_t rec = {};
        rec.channels = (int32_t)planes.size();
        for (size_t i = 0; i < planes.size(); i++) {
            rec.src_addr[i] = bufs[i].a;
            rec.dst_addr[i] = bufs[i].dst;
            rec.width[i] = planes[i].width;
            rec.height[i] = planes[i].height;
            rec.src_stride[i] = planes[i].src0_stride;
            rec.dst_stride[i] = planes[i].dst_stride;
        }
        rec.type = type;
        rec.thresh = thresh;
        rec.max_value = max_value;
        return rec;
    }
};

// ---- registry --------------------------------------------------------------------

TEST_F(CvPixelTest, KernelsAreRegisteredInTableOrderAndFoundByExactName) {
    // All 37 kernels, in the order their registrations run.
    const std::vector<std::string> order = {
        "cv_feature_match_t9k",
        "cv_feature_match_fix8b_t9k",
        "cv_absdiff",
        "cv_add_weighted",
        "cv_axpy",
        "cv_bayer2rgb",
        "cv_bitwise",
        "cv_calc_hist",
        "cv_cmulp",
        "cv_convert_to",
        "qk_cv_copy_to",
        "cv_crop_",
        "cv_distance",
        "cv_gaussinan_blur_",
        "cv_gemm",
        "cv_laplacian",
        "cv_matmul",
        "cv_min_max",
        "cv_multi_crop_resize",
        "cv_pyramid",
        "cv_rgb2yuv_",
        "cv_sort",
        "cv_threshold",
        "cv_transpose",
        "cv_api_warp_affine_bilinear_t9k",
        "qk_cv_warp_perspective_t9k",
        "cv_api_warp_perspective_bilinear_t9k",
        "cv_width_align",
        "cv_yuv2rgb",
        "qecv_yuv2rgb_formula_t9k",
        "faiss_api_indexPQ_ADCsearch",
        "faiss_api_indexPQ_encode",
        "faiss_api_indexPQ_SDCsearch",
        "faiss_api_indexflatIP",
        "faiss_api_indexflatL2",
        "cv_hanming_distance_t9k",
        "qk_cv_warp_affine_t9k",
    };
    qk_test::expect_registered_in_order(order);
    // Names compare whole and with their case.
    const cv_absdiff_param_t rec = {};
    testing::internal::CaptureStdout();
    // "cv_crop" lacks the final underscore of the registered "cv_crop_", so a prefix match would
    // wrongly find it. The record's contents do not matter, because the lookup fails first.
    EXPECT_EQ(run("cv_crop", rec), QK_API_RESULT_KERNEL_NOT_FOUND);
    EXPECT_EQ(run("CV_ABSDIFF", rec), QK_API_RESULT_KERNEL_NOT_FOUND);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Zelk function cv_crop is not found"), std::string::npos) << out;
    EXPECT_NE(out.find("Zelk function CV_ABSDIFF is not found"), std::string::npos) << out;
}

// ---- two-input kernels --------------------------------------------------------------

TEST_F(CvPixelTest, TwoInputKernelsMatchThePerPixelReference) {
    struct weights {
        float alpha, beta, gamma;
    };
    // The first case saturates, the second produces halves, the third has a negative weight and an
    // offset, and the last joins alpha 1 with a nonzero gamma. In the third, the pair (200, 100)
    // gives 60 - 125 + 17.5 = -47.5, below the 8-bit range.
    const weights cases[] = {{1.0f, 1.0f, 0.0f}, {0.5f, 0.5f, 0.0f}, {0.3f, -1.25f, 17.5f},
                             {1.0f, 0.75f, -3.0f}};
    // Raised for every run, so each kernel and each set of weights works on different images.
    uint32_t seed = 1;
    {
        const auto bufs = place(kPlanes, seed++);
        cv_absdiff_param_t rec = {};
        fill_two_input(rec, kPlanes, bufs);
        ASSERT_EQ(run("cv_absdiff", rec), 0);
        expect_planes(kPlanes, bufs, [](uint8_t a, uint8_t b) { return (uint8_t)std::abs(a - b); },
                      "absdiff");
        // 0 and 255 in both orders (the first pixel pairs).
        const auto row0 = read_back<uint8_t>(bufs[0].dst, 3);
        // An 8-bit subtraction that wraps would turn 0 - 255 into 1, so the order of the operands
        // matters for this check.
        EXPECT_EQ(row0[0], 255);
        EXPECT_EQ(row0[1], 255);
    }
    for (const weights &w : cases) {
        const auto bufs = place(kPlanes, seed++);
        cv_add_weighted_param_t rec = {};
        fill_two_input(rec, kPlanes, bufs);
        rec.alpha = w.alpha;
        rec.beta = w.beta;
        rec.gamma = w.gamma;
        ASSERT_EQ(run("cv_add_weighted", rec), 0);
        expect_planes(
            kPlanes, bufs,
            [&](uint8_t a, uint8_t b) {
                // The steps are kept apart and in a fixed order: scale a, scale b, add, then add
                // gamma. Each float step rounds, so merging or reordering them could change a
                // result that lies near a half.
                float acc = w.alpha == 1.0f ? (float)a : (float)a * w.alpha;
                const float bb = (float)b * w.beta;
                acc = acc + bb;
                if (w.gamma != 0.0f) acc = acc + w.gamma;
                return sat_u8(acc);
            },
            "add_weighted " + std::to_string(w.alpha) + " " + std::to_string(w.beta));
        if (w.alpha == 0.5f) {
            // (1 + 2) * 0.5 = 1.5 has to become 2; cutting off the fraction would give 1.
            EXPECT_EQ(read_back<uint8_t>(bufs[0].dst + 2, 1)[0], 2);  // (1, 2)
        }
        if (w.alpha == 1.0f && w.beta == 1.0f) {
            EXPECT_EQ(read_back<uint8_t>(bufs[0].dst + 5, 1)[0], 255);  // 200 + 100 saturates
        }
    }
    // Codes 7, 8 and 9 are and, or and xor. Code 5 passes the first image through, so its
    // reference ignores the second pixel.
    const std::pair<int, pixel_fn> ops[] = {
        {7, [](uint8_t a, uint8_t b) { return (uint8_t)(a & b); }},
        {8, [](uint8_t a, uint8_t b) { return (uint8_t)(a | b); }},
        {9, [](uint8_t a, uint8_t b) { return (uint8_t)(a ^ b); }},
        {5, [](uint8_t a, uint8_t) { return a; }},
    };
    for (const auto &op : ops) {
        const auto bufs = place(kPlanes, seed++);
        cv_bitwise_param_t rec = {};
        fill_two_input(rec, kPlanes, bufs);
        rec.op = op.first;
        ASSERT_EQ(run("cv_bitwise", rec), 0);
        expect_planes(kPlanes, bufs, op.second, "bitwise " + std::to_string(op.first));
    }
}

// ---- threshold -----------------------------------------------------------------------

TEST_F(CvPixelTest, ThresholdTypesMatchTheReference) {
    struct tcase {
        int type;
        uint32_t thresh, max_value;
    };
    // Types 3 and 4 also run at both ends of the range. At 255 type 3 clears every pixel and type
    // 4 keeps every one; at 0 it is the other way round, as a pixel of 0 stays 0 in either case.
    const tcase cases[] = {{0, 100, 200}, {1, 100, 7}, {2, 100, 0}, {3, 100, 0},
                           {4, 100, 0},   {3, 255, 0}, {4, 255, 0}, {3, 0, 0}, {4, 0, 0}};
    // A wide plane as well: the to-zero types plan two bytes a pixel.
    const std::vector<plane_layout> planes = {kPlanes[0], kPlanes[1], {5000, 100, 5000, 5000, 5003}};
    uint32_t seed = 50;
    for (const tcase &c : cases) {
        const auto bufs = place(planes, seed++);
        ASSERT_EQ(run("cv_threshold", threshold_rec(planes, bufs, c.type, c.thresh, c.max_value)),
                  0);
        const uint32_t t = c.thresh, m = c.max_value;
        const pixel_fn ref = [&](uint8_t x, uint8_t) -> uint8_t {
            // A pixel equal to the threshold belongs to the lower side in every type: 0 and 3 use
            // a strict comparison, 1 and 4 include equality. The default branch is type 4, the
            // only one left among the cases.
            switch (c.type) {
            case 0: return x > t ? (uint8_t)m : 0;
            case 1: return x <= t ? (uint8_t)m : 0;
            case 2: return (uint8_t)std::min<uint32_t>(x, t);
            case 3: return x > t ? x : 0;
            default: return x <= t ? x : 0;
            }
        };
        expect_planes(planes, bufs, ref, "threshold type " + std::to_string(c.type));
        if (c.type >= 3 && t == 100) {
            // Pixels 100 and 101 of the first pairs.
            const auto px = read_back<uint8_t>(bufs[0].dst + 3, 2);
            // Checks the boundary directly at threshold 100: type 3 turns 100 and 101 into 0 and
            // 101, type 4 into 100 and 0.
            EXPECT_EQ(px[0], c.type == 3 ? 0 : 100);
            EXPECT_EQ(px[1], c.type == 3 ? 101 : 0);
        }
    }
}

TEST_F(CvPixelTest, IllegalThresholdTypePrintsOncePerSliceAndStoresZeros) {
    // Planes of one, one and two slices.
    const std::vector<plane_layout> planes = {{37, 5, 40, 40, 48}, {64, 4033, 64, 64, 64}};
    const auto bufs = place(planes, 9);
    testing::internal::CaptureStdout();
    // An unknown type is not a refusal: the run still returns 0, and the message and the zeros are
    // its only signs.
    ASSERT_EQ(run("cv_threshold", threshold_rec(planes, bufs, 5, 10, 20)), 0);
    const std::string out = testing::internal::GetCapturedStdout();
    size_t n = 0;
    for (size_t at = out.find("threshold type is illegal!"); at != std::string::npos;
         at = out.find("threshold type is illegal!", at + 1))
        n++;
    // The 5-row plane is one slice and the 4033-row plane is two, 4032 rows and then 1, which
    // makes three messages.
    EXPECT_EQ(n, 3u) << out;
    expect_planes(planes, bufs, [](uint8_t, uint8_t) { return (uint8_t)0; }, "illegal type");
}

// ---- slicing ---------------------------------------------------------------------------

TEST_F(CvPixelTest, TallPlaneIsCutIntoSlicesOf4032AndOneRow) {
    // One row more than a full slice, so the second slice holds a single row and the addresses
    // must advance by exactly 4032 strides for it to land correctly.
    const std::vector<plane_layout> planes = {{64, 4033, 64, 64, 64}};
    // Code 5 needs no tensor operation and code 9 needs one per slice, which the command counts
    // below tell apart.
    for (const int op : {5, 9}) {
        const auto bufs = place(planes, 77 + op);
        cv_bitwise_param_t rec = {};
        fill_two_input(rec, planes, bufs);
        rec.op = op;
        ASSERT_EQ(run("cv_bitwise", rec), 0);
        expect_planes(planes, bufs,
                      op == 9 ? pixel_fn([](uint8_t a, uint8_t b) { return (uint8_t)(a ^ b); })
                              : pixel_fn([](uint8_t a, uint8_t) { return a; }),
                      "tall bitwise");
        // Two slices: two loads and one store each; one operation each for xor.
        const cmd_id_node ids = last_ids();
        // Two slices of three transfers make 6 for both codes, so the plain copy loads its second
        // source as well, although the result does not use it.
        EXPECT_EQ(ids.gdma_cmd_id, 6u);
        EXPECT_EQ(ids.bd_cmd_id, op == 9 ? 2u : 0u);
    }
}

TEST_F(CvPixelTest, NoPlaneIssuesNoCommand) {
    // Placed once and shared by all the runs below, so the final check covers every one of them.
    const auto bufs = place(kPlanes, 3);
    for (const int channels : {0, -2}) {
        cv_absdiff_param_t rec = {};
        fill_two_input(rec, kPlanes, bufs);
        // Has to follow fill_two_input(), which sets channels to 3.
        rec.channels = channels;
        ASSERT_EQ(run("cv_absdiff", rec), 0);
        EXPECT_EQ(last_ids().gdma_cmd_id, 0u);
        EXPECT_EQ(last_ids().bd_cmd_id, 0u);
        // A plane of height 0 works nothing either.
        rec.channels = 1;
        rec.height[0] = 0;
        ASSERT_EQ(run("cv_absdiff", rec), 0);
        EXPECT_EQ(last_ids().gdma_cmd_id, 0u);
    }
    // The expected pixel is the guard itself, so the whole of every destination must still be as
    // place() left it.
    expect_planes(kPlanes, bufs, [](uint8_t, uint8_t) { return kGuard; }, "untouched");
}

// ---- width checks and refusals ------------------------------------------------------

TEST_F(CvPixelTest, WidthOfOneRowPerLaneRuns) {
    // 10048 bytes: one row per lane in a budget of 10082.
    const std::vector<plane_layout> planes = {{10048, 130, 10048, 10050, 10049}};
    const auto bufs = place(planes, 11);
    cv_absdiff_param_t rec = {};
    fill_two_input(rec, planes, bufs);
    ASSERT_EQ(run("cv_absdiff", rec), 0);
    expect_planes(planes, bufs, [](uint8_t a, uint8_t b) { return (uint8_t)std::abs(a - b); },
                  "absdiff 10048");
    // Each slice takes two loads and one store, so 130 rows cut into 64, 64 and 2 give 3 * 3 = 9
    // transfers.
    EXPECT_EQ(last_ids().gdma_cmd_id, 9u);  // three slices of 64, 64 and 2 rows
}

using CvPixelDeathTest = CvPixelTest;

// gtest runs suites whose names end in DeathTest before the others, which is why these tests use
// the alias of the fixture.
TEST_F(CvPixelDeathTest, WidthAboveTheBudgetFailsTheCheck) {
    const std::vector<plane_layout> planes = {{64, 2, 64, 64, 64}};
    const auto bufs = place(planes, 12);
    cv_absdiff_param_t rec = {};
    fill_two_input(rec, planes, bufs);
    // One more than the budget of 10082. The buffers were placed for a width of 64, so the check
    // has to stop the kernel before it moves any data.
    rec.width[0] = 10083;
    const std::string path = std::string(kPixelDir) + "absdiff";
    EXPECT_EXIT(QK_DEATH(run("cv_absdiff", rec)), testing::ExitedWithCode(233),
                qk_test::err_re(path, "cv_absdiff", "param->width[i] <= size_max"));
    // Within the budget but no whole row a lane: refused in both forms.
    rec.width[0] = 10082;
    // 10082 passes the comparison with size_max but leaves rows_per_lane at 0, while 10048 in the
    // test above still gets one row. Without this second check the slicing would have no rows to
    // advance by.
    EXPECT_EXIT(QK_DEATH(run("cv_absdiff", rec)), testing::ExitedWithCode(233),
                qk_test::err_re(path, "cv_absdiff", "rows_per_lane > 0"));
    EXPECT_EXIT(QK_DEATH(forbid_atomic_cmodel_assert(); run("cv_absdiff", rec)),
                testing::ExitedWithCode(255),
                qk_test::assert_form_re(path, "cv_absdiff", "rows_per_lane > 0"));
    // Same for the other kernels' own paths.
    cv_bitwise_param_t bw = {};
    fill_two_input(bw, planes, bufs);
    // The limit for cv_bitwise is half of 0x40000, 131072 bytes, and this is one above it.
    bw.width[0] = (0x40000 / 2) + 1;
    EXPECT_EXIT(QK_DEATH(run("cv_bitwise", bw)), testing::ExitedWithCode(233),
                qk_test::err_re(std::string(kPixelDir) + "bitwise", "cv_bitwise",
                                "param->width[i] <= size_max"));
    cv_threshold_param_t th = threshold_rec(planes, bufs, 0, 1, 1);
    // A width of 0 is refused, unlike a height of 0, which the absdiff kernel accepts as nothing
    // to do.
    th.width[0] = 0;
    EXPECT_EXIT(QK_DEATH(run("cv_threshold", th)), testing::ExitedWithCode(233),
                qk_test::err_re(std::string(kPixelDir) + "threshold", "cv_threshold",
                                "width > 0"));
}

TEST_F(CvPixelDeathTest, MoreThanThreePlanesAreRefusedBeforeAnyCommand) {
    const auto bufs = place(kPlanes, 13);
    cv_add_weighted_param_t rec = {};
    fill_two_input(rec, kPlanes, bufs);
    // Only three planes were filled in. The count is checked before the planes are worked through,
    // so no fourth entry is used as an address.
    rec.channels = 4;
    const std::string path = std::string(kPixelDir) + "add_weighted";
    EXPECT_EXIT(QK_DEATH(run("cv_add_weighted", rec)), testing::ExitedWithCode(233),
                qk_test::err_re(path, "cv_add_weighted", "param->channels <= 3"));
    EXPECT_EXIT(QK_DEATH(forbid_atomic_cmodel_assert(); run("cv_add_weighted", rec)),
                testing::ExitedWithCode(255),
                qk_test::assert_form_re(path, "cv_add_weighted", "param->channels <= 3"));
}

}  // namespace

}  // namespace host_cv_pixel_end_to_end_test
