// The helpers shared by the global layers and their adaptors, and the
// router's copy of a record's dims array.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "global_layer_util.h"
#include "api_route.h"
#include "common/death_helpers.h"
#include "nodechip_transpose.h"
#include "qk_fatal.h"

namespace firmware_core_global_layer_global_layer_util_test {

namespace {

// Handed to the helpers as the source path to report. It is only text, and the death tests below
// look for it in the failure message.
constexpr const char *kPath = "firmware_core/src/global_layer/test_layer";

// Sections are contiguous, and the first L % k of them are one element longer. For L = 10 and k =
// 4 the lengths are 3, 3, 2, 2 and the starts 0, 3, 6, 8. With L = 1 and k = 3 the empty sections
// still have a defined start, namely 1, the end of the range.
TEST(GlobalLayerUtil, BalancedCutMatchesAPlainDeal) {
    for (int64_t L : {0, 1, 7, 10, 64, 1000})
        for (int64_t k : {1, 3, 4, 64}) {
            // Deal L elements one at a time to sections 0, 1, ..., k - 1 in turn.
            std::vector<int64_t> len(k, 0);
            for (int64_t e = 0; e < L; e++) len[e % k]++;
            int64_t start = 0;
            for (int64_t i = 0; i < k; i++) {
                const qk::gl::section s = qk::gl::balanced_cut(L, k, i);
                EXPECT_EQ(s.start, start) << L << " " << k << " " << i;
                EXPECT_EQ(s.len, len[i]) << L << " " << k << " " << i;
                start += len[i];
            }
        }
}

// The first three extents stay as n, c and h, and all later ones multiply into w, so 5 * 6 gives
// 30 and 5 * 6 * 7 * 8 * 9 gives 15120. Missing extents become 1, even for a shape with no
// entries.
TEST(GlobalLayerUtil, FiveEntryFold) {
    struct fold_case {
        std::vector<int> shape;
        dim4 want;
    };
    const fold_case cases[] = {
        {{2, 3, 4, 5, 6}, {2, 3, 4, 30}},
        {{2, 3, 4, 5, 6, 7, 8, 9}, {2, 3, 4, 15120}},
        {{2, 3, 4}, {2, 3, 4, 1}},
        {{7}, {7, 1, 1, 1}},
        {{}, {1, 1, 1, 1}},
    };
    for (const fold_case &c : cases) {
        dim4 got;
        qk::gl::fold_shape_5(c.shape.data(), (int)c.shape.size(), &got, kPath, "fold", 1,
                             "inner_num <= (2147483647)");
        EXPECT_EQ(got.n, c.want.n);
        EXPECT_EQ(got.c, c.want.c);
        EXPECT_EQ(got.h, c.want.h);
        EXPECT_EQ(got.w, c.want.w);
    }
}

TEST(GlobalLayerUtil, ExtentProductsAndSpecs) {
    // The range is half open, and an empty one gives the neutral 1. The full product is 2^31, one
    // more than an int can hold, so it must be formed in 64 bits.
    const int shape[3] = {65536, 32768, 1};
    EXPECT_EQ(qk::gl::extent_product(shape, 0, 3), 2147483648ll);
    EXPECT_EQ(qk::gl::extent_product(shape, 1, 1), 1);
    // Eight extents of a record can pass the int64 range: the product holds
    // at its end with its sign, and an extent of 0 still gives 0.
    const int big[6] = {INT32_MAX, INT32_MAX, INT32_MAX, -3, 0, -5};
    // Three factors of 2^31 - 1 come to about 2^93 and stop at the upper end. The factor -3 then
    // moves the result to the lower end, while two factors stay below 2^63 and must be exact.
    EXPECT_EQ(qk::gl::extent_product(big, 0, 3), INT64_MAX);
    EXPECT_EQ(qk::gl::extent_product(big, 0, 4), INT64_MIN);
    EXPECT_EQ(qk::gl::extent_product(big, 0, 5), 0);
    EXPECT_EQ(qk::gl::extent_product(big, 3, 4), -3);
    EXPECT_EQ(qk::gl::extent_product(big, 5, 6) * qk::gl::extent_product(big, 3, 4), 15);
    EXPECT_EQ(qk::gl::extent_product(big, 0, 2), (int64_t)INT32_MAX * INT32_MAX);
    tensor_spec_t spec = {};
    // The address needs 33 bits, so a cut to 32 bits would show.
    spec.addr = 0x123456789ull;
    spec.dtype = QK_DTYPE_FP16;
    spec.dims = 2;
    spec.shape[0] = 3;
    spec.shape[1] = 4;
    const qk::gl::tensor_view v = qk::gl::read_tensor_spec(&spec, kPath, "adaptor", 1);
    EXPECT_EQ(v.addr, 0x123456789ull);
    EXPECT_EQ(v.dtype, DT_FP16);
    EXPECT_EQ(v.dims, 2);
    EXPECT_EQ(v.shape[1], 4);
    // An entry past dims reads as 0 here, not as the 1 that the fold fills in.
    EXPECT_EQ(v.shape[2], 0);
}

// Both statements reach 2^31, one above the limit. By default the process prints the [ERR] line
// and exits with 233; after the forbid call it exits with 255 and the assert report. The
// expression is passed as text and must come back verbatim.
TEST(GlobalLayerUtilDeathTest, ProductsPastTheDmaRangeWithAndWithoutTheSwitch) {
    const int shape[3] = {65536, 32768, 1}, five[5] = {1, 1, 1, 65536, 32768};
    dim4 out;
    const std::string expr = "outer_num_ <= (2147483647)";
    EXPECT_EXIT(QK_DEATH(qk::gl::fold_shape_5(five, 5, &out, kPath, "fold", 12, expr.c_str())),
                testing::ExitedWithCode(233),
                "^" + qk_test::re_escape("[ERR] " + std::string(kPath) + ":12: fold: Assertion \"" +
                                         expr + "\" failed.\n"));
    // The switch is turned inside the death statement, so it changes only the child process and
    // later tests keep the default.
    EXPECT_EXIT(QK_DEATH({
                    forbid_atomic_cmodel_assert();
                    qk::gl::checked_extent(qk::gl::extent_product(shape, 0, 3), kPath, "fold", 12,
                                           expr.c_str());
                }),
                testing::ExitedWithCode(255), qk_test::assert_re(kPath, "fold", "12", expr, "none."));
}

TEST(GlobalLayerUtilDeathTest, SpecsOfMoreThanEightDimensions) {
    tensor_spec_t in = {}, out = {};
    in.dims = 9;
    transpose_param_t p = {};
    // Unlike the product check above, this one ends with 255 under both settings. The line number
    // is matched as a pattern because it belongs to the layer's own source.
    for (bool checks : {true, false})
        EXPECT_EXIT(QK_DEATH({
                        if (!checks) forbid_atomic_cmodel_assert();
                        api_transpose_global(&in, &out, &p);
                    }),
                    testing::ExitedWithCode(255),
                    qk_test::assert_re("firmware_core/src/global_layer/api_transpose_global",
                                       "api_transpose_global", "[0-9]+", "dims <= 8", "none."))
            << checks;
}

// Entries below dims are copied and the rest of the eight take the preset. A dims of 0 or less
// copies nothing, so -2 with preset 0 gives eight zeros.
TEST(RecordDims, CopiesIntoAPresetArray) {
    const int32_t entries[8] = {5, 6, 7, 8, 9, 10, 11, 12};
    struct dims_case {
        int32_t dims, preset;
        std::vector<int32_t> want;
    };
    const dims_case cases[] = {
        {3, 1, {5, 6, 7, 1, 1, 1, 1, 1}},
        {3, 0, {5, 6, 7, 0, 0, 0, 0, 0}},
        {8, 1, {5, 6, 7, 8, 9, 10, 11, 12}},
        {0, 1, {1, 1, 1, 1, 1, 1, 1, 1}},
        {-2, 0, {0, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const dims_case &c : cases) {
        // Filled with -7, which no case expects, so a slot left unwritten fails the comparison.
        std::vector<int32_t> out(8, -7);
        qk::api_read_dims(out.data(), entries, c.dims, c.preset);
        EXPECT_EQ(out, c.want) << c.dims << " " << c.preset;
    }
}

TEST(RecordDimsDeathTest, NineIsRefusedWithAndWithoutTheSwitch) {
    const int32_t entries[9] = {};
    // Room for eight only: a ninth entry would be written past the end, so the check has to stop
    // the call before that copy.
    int32_t out[8];
    for (bool checks : {true, false})
        EXPECT_EXIT(QK_DEATH({
                        if (!checks) forbid_atomic_cmodel_assert();
                        qk::api_read_dims(out, entries, 9, 1);
                    }),
                    testing::ExitedWithCode(255),
                    qk_test::assert_re("firmware_core/src/main_control/api_route", "api_read_dims",
                                       "[0-9]+", "dims <= 8", "none."))
            << checks;
}

}  // namespace

}  // namespace firmware_core_global_layer_global_layer_util_test
