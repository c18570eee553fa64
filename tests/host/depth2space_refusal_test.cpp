// Depth-to-space and batch-to-space over many tiles and their refusals:
// the local paths on shapes that need several plane groups, h chunks and w
// cuts in three types, and every check a request or an adaptor can fail,
// with its full text and exit status.
// labels: memory
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "depth2space_test_util.h"

namespace host_depth2space_refusal_test {

namespace {

using namespace d2s_test;

// Runs depth-to-space shapes large enough to need several tiles, then checks that bad records for
// three layers end the process with the expected text and exit status. The local cases go through
// check_d2s, which compares the output with a plain index mapping and needs the node the E2E
// fixture opens. The refusals build one record, alter a field or two between checks, and send it
// through post_fresh or kernel_fresh, which open a node inside the death test's child. Statement
// order matters there, because rec and a carry their last values into the next check. Plain
// refusals expect status 233; after forbid_atomic_cmodel_assert the expected status is 255.
TEST_F(Depth2SpaceE2E, LocalPathsOverSeveralTiles) {
    struct c_t {
        int n, c, h, w, bh, bw;
        // The initializers below are positional in d2s_flags: crd is NCHW on both sides, not
        // inversed, CRD order; s2d is NCHW on both sides, inversed, with crd 0, so the depth
        // channel follows the DCR formula.
        d2s_flags f;
        int32_t dtype;
    };
    const d2s_flags crd = {1, 1, 0, 1, 0}, s2d = {1, 1, 1, 0, 0};
    // Input and output sizes are equal, and each must stay under the 24 MiB between kIn and kOut.
    // The largest cases here hold 17920000 bytes, for example 1 * 1 * 128 * 140000 of INT8.
    // Extents must also divide by the block on the side that shrinks: 8 channels by 2 * 2, or w
    // 70000 by 5.
    const c_t cases[] = {
        // CRD: rows of 10000 elements leave a few rows per lane, so h is cut
        // into chunks; short planes make groups of about 1365 planes.
        {1, 4, 150, 5000, 2, 2, crd, QK_DTYPE_FP32},
        {1, 4, 300, 5000, 2, 2, crd, QK_DTYPE_FP16},
        {1, 4, 600, 5000, 2, 2, crd, QK_DTYPE_INT8},
        {800, 8, 3, 8, 2, 2, crd, QK_DTYPE_FP32},
        {700, 12, 3, 5, 2, 3, crd, QK_DTYPE_FP16},
        {900, 8, 3, 8, 2, 2, crd, QK_DTYPE_INT8},
        // Space-to-depth: one batch does not fit half a lane, so w is cut;
        // several batch slices otherwise.
        {1, 1, 64, 40000, 2, 2, s2d, QK_DTYPE_FP32},
        {1, 2, 64, 70000, 2, 5, s2d, QK_DTYPE_FP16},
        {1, 1, 128, 140000, 4, 2, s2d, QK_DTYPE_INT8},
        {40, 2, 130, 300, 2, 3, s2d, QK_DTYPE_FP32},
    };
    for (const c_t &c : cases) check_d2s(c.n, c.c, c.h, c.w, c.bh, c.bw, c.f, c.dtype);
}

// The parent opens no node for the refusals: every death test's child
// opens its own, so the children fork in place.
class Depth2SpaceRequestDeathTest : public qk_test::InPlaceDeathTest {};
// Adaptor refusals go through the registered kernel, not a layer's own request id, so their
// expected text carries no head line.
class Depth2SpaceAdaptorDeathTest : public qk_test::InPlaceDeathTest {};
class Batch2SpaceRequestDeathTest : public qk_test::InPlaceDeathTest {};

TEST_F(Depth2SpaceRequestDeathTest, BadRequestsAreRefused) {
    // Eight channels divide by the 2x2 block, so this shape is valid by itself and each check
    // using it fails only for the block or the size passed with it.
    const int shape[4] = {1, 8, 2, 2};
    qk_api_depth2space_t rec = d2s_record(shape, 0, 2, {1, 1, 0, 1, 0}, QK_DTYPE_FP32);
    EXPECT_EXIT(QK_DEATH(post_fresh(QK_API_ID_DEPTH2SPACE, &rec, sizeof(rec))),
                testing::ExitedWithCode(233),
                qk_test::re_escape(kD2sHead) +
                    qk_test::layer_request_re(kD2sPath, "nodechip_depth2space",
                                              "bh > 0 && bw > 0"));
    // The same record again with the atomic assert forbidden: the check that fails is the same,
    // but the text comes from layer_refusal_re and the status changes from 233 to 255.
    EXPECT_EXIT(QK_DEATH({
                    forbid_atomic_cmodel_assert();
                    post_fresh(QK_API_ID_DEPTH2SPACE, &rec, sizeof(rec));
                }),
                testing::ExitedWithCode(255),
                qk_test::re_escape(kD2sHead) +
                    qk_test::layer_refusal_re(kD2sPath, "nodechip_depth2space",
                                              "bh > 0 && bw > 0"));
    // Six channels leave 6 % (2 * 2) = 2, so the channel check fails while the block itself is
    // valid.
    const int six[4] = {1, 6, 2, 2};
    rec = d2s_record(six, 2, 2, {1, 1, 0, 1, 0}, QK_DTYPE_FP32);
    EXPECT_EXIT(QK_DEATH(post_fresh(QK_API_ID_DEPTH2SPACE, &rec, sizeof(rec))),
                testing::ExitedWithCode(233),
                qk_test::re_escape(kD2sHead) +
                    qk_test::layer_request_re(kD2sPath, "nodechip_depth2space",
                                              "c % (bh * bw) == 0"));
    // Space-to-depth divides the spatial extents instead: 3 % 2 = 1 fails for h, while w = 4
    // divides by 2, so only the h check can be the one reported.
    const int odd[4] = {1, 2, 3, 4};
    rec = d2s_record(odd, 2, 2, {1, 1, 1, 0, 0}, QK_DTYPE_FP32);
    EXPECT_EXIT(QK_DEATH(post_fresh(QK_API_ID_DEPTH2SPACE, &rec, sizeof(rec))),
                testing::ExitedWithCode(233),
                qk_test::re_escape(kD2sHead) +
                    qk_test::layer_request_re(kD2sPath, "nodechip_depth2space", "h % bh == 0"));
    // The record is made valid again so that the byte count of 60, passed in place of sizeof(rec),
    // is the only thing wrong with the request.
    rec = d2s_record(shape, 2, 2, {1, 1, 0, 1, 0}, QK_DTYPE_FP32);
    EXPECT_EXIT(QK_DEATH(post_fresh(QK_API_ID_DEPTH2SPACE, &rec, 60)),
                testing::ExitedWithCode(233),
                qk_test::re_escape(std::string(kD2sHead) +
                                   "[ERR] firmware_core/include/nodechip_depth2space:" +
                                   std::to_string(QK_API_DEPTH2SPACE_SIZE_LINE) +
                                   ": qk_api_depth2space: Assertion \"size == "
                                   "sizeof(qk_api_depth2space_t)\" failed.\n"));
    // Local paths whose tiles would hold nothing: a CRD row of bw*w elements
    // longer than a buffer, and space-to-depth rows too many for a lane.
    const int long_row[4] = {1, 4, 1, 11000};
    // A row becomes 2 * 11000 = 22000 FP32 elements, or 88000 bytes. The first local case above
    // runs with rows of 10000 such elements, so the limit being tested lies between the two.
    rec = d2s_record(long_row, 2, 2, {1, 1, 0, 1, 0}, QK_DTYPE_FP32);
    EXPECT_EXIT(QK_DEATH(post_fresh(QK_API_ID_DEPTH2SPACE, &rec, sizeof(rec))),
                testing::ExitedWithCode(233),
                qk_test::re_escape(kD2sHead) +
                    qk_test::layer_request_re(kD2sPath, "depth2space_nchw_crd_impl",
                                              "cap_per_npu"));
    // With a 1x1 block no divisibility check can fail, so the 64 * 32769 = 2097216 rows reach the
    // slicing code and are refused there, in depth2space_use_npu.
    const int tall[4] = {1, 1, 64 * 32769, 1};
    rec = d2s_record(tall, 1, 1, {1, 1, 1, 0, 0}, QK_DTYPE_FP32);
    EXPECT_EXIT(QK_DEATH({
                    forbid_atomic_cmodel_assert();
                    post_fresh(QK_API_ID_DEPTH2SPACE, &rec, sizeof(rec));
                }),
                testing::ExitedWithCode(255),
                qk_test::re_escape(kD2sHead) +
                    qk_test::layer_refusal_re(kD2sPath, "depth2space_use_npu",
                                              "nslice >= 1 && in_hslice >= 1"));
    // Extents whose products pass the 64-bit range are refused, not wrapped:
    // a CRD plane of bh*bw*h*w elements, a space-to-depth batch of
    // lanes*w*n bytes and an output batch of c*h*w elements.
    struct vast_t {
        // Kept in the input's own layout; all three entries are NCHW, so the order is n, c, h, w.
        int shape[4];
        int bh, bw;
        d2s_flags f;
        // The function and the assertion text expected in the message. They differ per entry
        // because the second case is stopped in the tiling code and the others by the extent
        // limit.
        const char *func, *expr;
    };
    // Each entry must pass the divisibility checks to reach its overflow. In the first, c equals
    // bh, so c % (bh * bw) is 0, while bh * h * w is about 4.6e21 against a signed 64-bit limit
    // near 9.2e18. The other two use a 1x1 block, which divides everything.
    const vast_t vast[] = {
        {{1, 2147483647, 2147483647, 1000}, 2147483647, 1, {1, 1, 0, 1, 0},
         "nodechip_depth2space", "extent <= (2147483647)"},
        {{2147483647, 1, 2147483647, 2147483647}, 1, 1, {1, 1, 1, 0, 0},
         "depth2space_use_npu", "nslice >= 1 && in_hslice >= 1"},
        {{1, 2147483647, 65536, 2147483647}, 1, 1, {1, 1, 1, 0, 0}, "nodechip_depth2space",
         "extent <= (2147483647)"},
    };
    for (const vast_t &v : vast) {
        // INT8 makes one element one byte, so the products are the same counted either way.
        rec = d2s_record(v.shape, v.bh, v.bw, v.f, QK_DTYPE_INT8);
        // The streamed text names the failing entry, since all of them share this one statement.
        EXPECT_EXIT(QK_DEATH(post_fresh(QK_API_ID_DEPTH2SPACE, &rec, sizeof(rec))),
                    testing::ExitedWithCode(233),
                    qk_test::re_escape(kD2sHead) +
                        qk_test::layer_request_re(kD2sPath, v.func, v.expr))
            << v.func << " " << v.shape[0] << "x" << v.shape[1];
    }
    rec = d2s_record(tall, 1, 1, {1, 1, 1, 0, 0}, QK_DTYPE_FP32);
    // A 4-bit type with the switch off has no byte size.
    rec.dtype = QK_DTYPE_INT4;
    // The tall shape would be refused by itself in depth2space_use_npu, so expecting the type
    // message from nodechip_depth2space also pins that the type is checked first. The pattern
    // accepts any line number, and the first character of what assert_re returns is dropped before
    // it is joined to the head.
    EXPECT_EXIT(QK_DEATH({
                    forbid_atomic_cmodel_assert();
                    post_fresh(QK_API_ID_DEPTH2SPACE, &rec, sizeof(rec));
                }),
                testing::ExitedWithCode(255),
                qk_test::re_escape(kD2sHead) +
                    qk_test::assert_re(kD2sPath, "nodechip_depth2space", "[0-9]+",
                                       "tpu_data_type_size(dtype) > 0",
                                       "dtype " + std::to_string((int)DT_INT4))
                        .substr(1));
    // This value is stopped in tpu_type_convert, under another source path than the layer's. The
    // head is still expected in front, so the conversion must run after the request has been
    // announced.
    rec.dtype = 11;
    EXPECT_EXIT(QK_DEATH(post_fresh(QK_API_ID_DEPTH2SPACE, &rec, sizeof(rec))),
                testing::ExitedWithCode(233),
                qk_test::re_escape(kD2sHead) +
                    qk_test::layer_request_re("kernel/include/tpu_utils", "tpu_type_convert",
                                              "0"));
}

TEST_F(Depth2SpaceAdaptorDeathTest, BadGroupsAreRefused) {
    // Registered in the parent because this fixture does not derive from Depth2SpaceE2E, whose
    // suite setup does it otherwise. Children that fork in place inherit the registration.
    tpu_register_kernel_func(kKernel, d2s_kernel);
    // Six channels in four groups leave a remainder of 2.
    d2s_args a = kernel_args(OP_SHUFFLE, {1, 6, 2, 2}, 4, QK_DTYPE_FP32);
    EXPECT_EXIT(QK_DEATH(kernel_fresh(a)), testing::ExitedWithCode(233),
                qk_test::layer_request_re(kShufflePath, "api_channel_shuffle_global",
                                          "c%spec->group==0"));
    // A zero group must be caught before the remainder is taken, as 6 % 0 is undefined; the
    // expected text names the positive check, not the remainder one.
    a.group = 0;
    EXPECT_EXIT(QK_DEATH(kernel_fresh(a)), testing::ExitedWithCode(233),
                qk_test::layer_request_re(kShufflePath, "api_channel_shuffle_global",
                                          "spec->group > 0"));
    EXPECT_EXIT(QK_DEATH({
                    forbid_atomic_cmodel_assert();
                    kernel_fresh(a);
                }),
                testing::ExitedWithCode(255),
                qk_test::layer_refusal_re(kShufflePath, "api_channel_shuffle_global",
                                          "spec->group > 0"));
    // The group argument doubles as stride_h for reorg, so 0 here makes stride_h the bad half of
    // the check.
    a = kernel_args(OP_REORG, {1, 4, 2, 2}, 0, QK_DTYPE_FP32);
    // kernel_args leaves stride_w at 0; setting it to 2 keeps the width half of the condition
    // true.
    a.stride_w = 2;
    EXPECT_EXIT(QK_DEATH(kernel_fresh(a)), testing::ExitedWithCode(233),
                qk_test::layer_request_re(kD2sPath, "nodechip_reorg",
                                          "stride_h > 0 && stride_w > 0"));
}

TEST_F(Batch2SpaceRequestDeathTest, BadRequestsAreRefused) {
    // Crops are ordered top, bottom, left, right. The uncropped height is bh * h = 2 * 2 = 4, and
    // 2 + 2 < 4 is false: a crop that leaves exactly zero rows is refused too.
    const uint32_t crop[4] = {2, 2, 0, 0};
    qk_api_batch2space_t rec = b2s_record({4, 1, 2, 2}, 2, 2, crop, QK_DTYPE_FP32);
    // Crops that empty the output, with the switch on and off.
    EXPECT_EXIT(QK_DEATH(post_fresh(QK_API_ID_BATCH2SPACE, &rec, sizeof(rec))),
                testing::ExitedWithCode(233),
                qk_test::re_escape(kB2sHead) +
                    qk_test::layer_request_re(kB2sPath, "nodechip_batch2space",
                                              "top + bottom < bh * h"));
    EXPECT_EXIT(QK_DEATH({
                    forbid_atomic_cmodel_assert();
                    post_fresh(QK_API_ID_BATCH2SPACE, &rec, sizeof(rec));
                }),
                testing::ExitedWithCode(255),
                qk_test::re_escape(kB2sHead) +
                    qk_test::layer_refusal_re(kB2sPath, "nodechip_batch2space",
                                              "top + bottom < bh * h"));
    // The wide crop repeats the case across the width: 2 + 2 < 2 * 2 is false, while the height
    // test 0 < 4 passes and cannot hide it.
    const uint32_t none[4] = {0, 0, 0, 0}, wide[4] = {0, 0, 2, 2};
    rec = b2s_record({4, 1, 2, 2}, 2, 2, wide, QK_DTYPE_FP32);
    EXPECT_EXIT(QK_DEATH(post_fresh(QK_API_ID_BATCH2SPACE, &rec, sizeof(rec))),
                testing::ExitedWithCode(233),
                qk_test::re_escape(kB2sHead) +
                    qk_test::layer_request_re(kB2sPath, "nodechip_batch2space",
                                              "left + right < bw * w"));
    // With bh = 0 the crop test 0 < 0 * 2 would fail as well, so the expected text also pins that
    // the block is checked before the crops.
    rec = b2s_record({4, 1, 2, 2}, 0, 2, none, QK_DTYPE_FP32);
    EXPECT_EXIT(QK_DEATH(post_fresh(QK_API_ID_BATCH2SPACE, &rec, sizeof(rec))),
                testing::ExitedWithCode(233),
                qk_test::re_escape(kB2sHead) +
                    qk_test::layer_request_re(kB2sPath, "nodechip_batch2space",
                                              "bh > 0 && bw > 0"));
    // A block too wide for one staging buffer leaves no capacity.
    rec = b2s_record({4, 1, 2, 2}, 1, 1u << 20, none, QK_DTYPE_FP32);
    // One output row would be 1048576 * 2 = 2097152 elements, which is 8388608 bytes of FP32.
    EXPECT_EXIT(QK_DEATH(post_fresh(QK_API_ID_BATCH2SPACE, &rec, sizeof(rec))),
                testing::ExitedWithCode(233),
                qk_test::re_escape(kB2sHead) +
                    qk_test::layer_request_re(kB2sPath, "nodechip_batch2space", "num > 0"));
    // Extents whose product passes the 64-bit range.
    rec = b2s_record({2147483647, 2147483647, 2147483647, 2147483647}, 1, 1, none,
                     QK_DTYPE_FP32);
    // 2147483647 is the largest value the record's int32_t fields hold, so b2s_record's casts keep
    // it intact and the refusal comes from the product, not from a negative extent.
    EXPECT_EXIT(QK_DEATH(post_fresh(QK_API_ID_BATCH2SPACE, &rec, sizeof(rec))),
                testing::ExitedWithCode(233),
                qk_test::re_escape(kB2sHead) +
                    qk_test::layer_request_re(kB2sPath, "nodechip_batch2space",
                                              "extent <= (2147483647)"));
    rec = b2s_record({4, 1, 2, 2}, 2, 2, none, QK_DTYPE_FP32);
    // Overwrites the count b2s_record took from the four-entry shape. The refusal is expected from
    // qk_api_batch2space, ahead of the layer function nodechip_batch2space.
    rec.dims = 9;
    EXPECT_EXIT(QK_DEATH(post_fresh(QK_API_ID_BATCH2SPACE, &rec, sizeof(rec))),
                testing::ExitedWithCode(233),
                qk_test::re_escape(kB2sHead) +
                    qk_test::layer_request_re(kB2sPath, "qk_api_batch2space",
                                              "0 <= dims && dims <= 8"));
    // Restored first, or the dims check would fire again and hide the type check that follows.
    rec.dims = 4;
    rec.dtype = QK_DTYPE_UINT4;
    EXPECT_EXIT(QK_DEATH({
                    forbid_atomic_cmodel_assert();
                    post_fresh(QK_API_ID_BATCH2SPACE, &rec, sizeof(rec));
                }),
                testing::ExitedWithCode(255),
                qk_test::re_escape(kB2sHead) +
                    qk_test::assert_re(kB2sPath, "nodechip_batch2space", "[0-9]+",
                                       "tpu_data_type_size(dtype) > 0",
                                       "dtype " + std::to_string((int)DT_UINT4))
                        .substr(1));
    // A valid type again, which leaves the byte count of 76 as the only fault.
    rec.dtype = QK_DTYPE_FP32;
    EXPECT_EXIT(QK_DEATH(post_fresh(QK_API_ID_BATCH2SPACE, &rec, 76)),
                testing::ExitedWithCode(233),
                qk_test::re_escape(std::string(kB2sHead) +
                                   "[ERR] firmware_core/include/nodechip_batch2space:" +
                                   std::to_string(QK_API_BATCH2SPACE_SIZE_LINE) +
                                   ": qk_api_batch2space: Assertion \"size == "
                                   "sizeof(qk_api_batch2space_t)\" failed.\n"));
}

}  // namespace

}  // namespace host_depth2space_refusal_test
