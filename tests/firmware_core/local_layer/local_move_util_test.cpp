// The shared steps of the data-movement kernels, on a node driven from the
// test thread: the strided-slice output shape, the row copy of the nearest
// enlargement (run splitting, its w-stride check) and the check that holds
// whatever the assertion switch says.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "common/death_helpers.h"
#include "local_move_util.h"
#include "qet9k/cmodel/move_test_util.h"
#include "strideslice_util.h"

namespace firmware_core_local_layer_local_move_util_test {

namespace {

using qk_move_test::L;
using qk_move_test::View;

// Checks the normalised begin, end and strides together with the output counts and the offset,
// which is the position of the first selected element counted in elements of the dense input.
TEST(StridesliceShape, CountsOffsetsAndTheStrideOfSingleElements) {
    struct shape_case {
        const char *name;
        int dims, bmask, emask;
        int shape[4], begin[4], end[4], strides[4];
        int want_begin[4], want_end[4], want_strides[4], want_out[4];
        int64_t offset;
    };
    // An end of 0 stands for the full extent and negative positions count from the end: on extent
    // 6, begin -4 and end -1 become 2 and 5. Mask bit i belongs to axis i and replaces begin by 0
    // or end by the extent. Counts round up, so 2 to 7 with stride 2 gives 3. A single element
    // also pulls end to begin + 1, as 4 to 6 with stride 5 becomes 4 to 5.
    const shape_case cases[] = {
        {"whole by end 0", 2, 0, 0, {4, 6}, {0, 0}, {0, 0}, {1, 2}, {0, 0}, {4, 6}, {1, 2},
         {4, 3}, 0},
        {"negative begin and end", 2, 0, 0, {4, 6}, {-1, -4}, {0, -1}, {1, 1}, {3, 2}, {4, 5},
         {1, 1}, {1, 3}, 3 * 6 + 2},
        {"masks", 3, 0b001, 0b100, {3, 5, 7}, {2, 1, 2}, {1, 4, 1}, {2, 2, 2}, {0, 1, 2},
         {1, 4, 7}, {1, 2, 2}, {1, 2, 3}, (0 * 5 + 1) * 7 + 2},
        {"count 1 gets stride 1", 1, 0, 0, {9}, {4}, {6}, {5}, {4}, {5}, {1}, {1}, 4},
        {"empty axis", 2, 0, 0, {3, 4}, {2, 1}, {2, 3}, {1, 1}, {2, 1}, {2, 3}, {1, 1}, {0, 2},
         2 * 4 + 1},
    };
    for (const shape_case &k : cases) {
        int b[4], e[4], s[4], o[4];
        const int64_t off = get_strideslice_output_shape(k.shape, k.dims, k.bmask, k.emask,
                                                         k.begin, k.end, k.strides, b, e, s, o);
        EXPECT_EQ(off, k.offset) << k.name;
        // Just the first dims entries are compared; the rest of the output arrays are never
        // initialised here.
        for (int i = 0; i < k.dims; i++) {
            EXPECT_EQ(b[i], k.want_begin[i]) << k.name << " axis " << i;
            EXPECT_EQ(e[i], k.want_end[i]) << k.name << " axis " << i;
            EXPECT_EQ(s[i], k.want_strides[i]) << k.name << " axis " << i;
            EXPECT_EQ(o[i], k.want_out[i]) << k.name << " axis " << i;
        }
    }
}

// These refusals end with exit code 255 and the assertion text. The line number is matched as any
// digits, so moving lines in the helper does not break the test.
TEST(StridesliceShapeDeathTest, Refusals) {
    const std::string path = "common/include/strideslice_util";
    const std::string func = "get_strideslice_output_shape";
    struct refusal {
        int shape[2], begin[2], end[2], strides[2];
        const char *expr;
    };
    // Each case breaks one rule on one axis and leaves the other axis valid, so the expected
    // condition is the first to fail. In the last, end 5 lies beyond the extent 2.
    const refusal cases[] = {
        {{-1, 2}, {0, 0}, {0, 0}, {1, 1}, "in_shape[i] >= 0"},
        {{3, 2}, {0, 0}, {0, 0}, {1, -2}, "strides_orig[i] > 0"},
        {{3, 2}, {2, 0}, {1, 0}, {1, 1}, "end >= begin"},
        {{3, 2}, {0, 0}, {0, 5}, {1, 1}, "0 <= begin && end <= in_shape[i]"},
    };
    for (const refusal &r : cases) {
        int b[2], e[2], s[2], o[2];
        EXPECT_EXIT(QK_DEATH(get_strideslice_output_shape(r.shape, 2, 0, 0, r.begin, r.end,
                                                          r.strides, b, e, s, o)),
                    testing::ExitedWithCode(255),
                    qk_test::assert_re(path, func, "[0-9]+", r.expr, "none."))
            << r.expr;
    }
}

using CopyRows = qk_move_test::KernelNode;

TEST_F(CopyRows, RunsLandAtTheirRowStride) {
    // Two channels of 3 rows of 4: row i goes to row 2 i of a 6-row plane.
    View src{L(0, 0), 1, 2, 3, 4, 4};
    View dst{L(0, 0x400), 1, 2, 6, 4, 4};
    std::vector<float> v(24);
    for (int i = 0; i < 24; i++) v[i] = (float)i;
    qk_move_test::store(src, v);
    // Clears the target so that the rows between the copied ones can be checked for zeros, which
    // shows that the gaps are not written.
    qk_move_test::fill_lanes(0x400, 0x200, 0);
    dim4 str;
    const dim4 shape = {1, 2, 6, 4};
    // The strides describe the 6-row target plane and not the 3-row source, since they are the
    // ones used to place the output.
    tpu_aligned_stride(&str, 0, &shape, DT_FP32);
    // The 8 is the distance in elements between the starts of two runs in the target: two rows of
    // 4, which puts the runs on rows 0, 2 and 4.
    qk_local::copy_rows_with_stride(dst.addr, src.addr, 1, 2, 3, 4, 4, 8, &str, DT_FP32);
    wait();
    EXPECT_EQ(bd_commands(), 1u);
    const std::vector<float> got = qk_move_test::load<float>(dst);
    for (int c = 0; c < 2; c++)
        for (int y = 0; y < 6; y++)
            for (int x = 0; x < 4; x++) {
                // Odd rows stay zero and even row y holds source row y / 2; for channel 1, row 4,
                // that is v[(3 + 2) * 4 + x].
                const float want = y % 2 ? 0.0f : v[(c * 3 + y / 2) * 4 + x];
                ASSERT_EQ(got[(c * 6 + y) * 4 + x], want) << c << " " << y << " " << x;
            }
}

TEST_F(CopyRows, LongRunsGoInPieces) {
    // One run of 70000 bytes per lane: pieces of 65535 and 4465 elements.
    constexpr int len = 70000;
    for (int lane = 0; lane < 2; lane++) {
        uint8_t *m = get_local_memaddr_by_node(0, lane);
        // The lane number shifts the pattern, so data copied from the wrong lane would not match.
        // The element where the second piece starts, 65535, differs from element 0, so a piece
        // that began again at the start would show too.
        for (int i = 0; i < len; i++) m[i] = (uint8_t)(i * 7 + lane);
        // The target at 0x20000 (131072) lies beyond the 70000 source bytes, so clearing it leaves
        // the source intact.
        memset(m + 0x20000, 0, len);
    }
    // The n and c strides can be 0 because there is one batch and one channel per lane, so neither
    // is ever stepped over.
    const dim4 str = {0, 0, len, 1};
    qk_local::copy_rows_with_stride(L(0, 0x20000), L(0, 0), 1, 2, 1, len, len, len, &str,
                                    DT_INT8);
    wait();
    // One command per piece, shared by both lanes.
    EXPECT_EQ(bd_commands(), 2u);
    for (int lane = 0; lane < 2; lane++) {
        const uint8_t *m = get_local_memaddr_by_node(0, lane);
        ASSERT_EQ(memcmp(m, m + 0x20000, len), 0) << lane;
    }
}

using CopyRowsDeathTest = qk_move_test::KernelNode;

TEST_F(CopyRowsDeathTest, WStrideMustBeOne) {
    // The w stride of 2 is the value under test: runs are copied as contiguous elements, which
    // needs a w stride of 1.
    const dim4 str = {64, 16, 4, 2};
    EXPECT_EXIT(QK_DEATH(qk_local::copy_rows_with_stride(L(0, 0x400), L(0, 0), 1, 1, 2, 2, 4, 8,
                                                         &str, DT_FP32)),
                testing::ExitedWithCode(255),
                qk_test::assert_re("firmware_core/src/local_layer/nodechip_interp_local",
                                   "copy_rows_with_stride", "19", "str->w == 1", "none."));
}

// A true condition must return normally, which the first call shows by running in the test process
// itself. A false one ends the process either way, and the switch decides the form: the request
// text with code 233, or the assertion text with code 255.
TEST(RefuseAlwaysDeathTest, RequestFormWhileOnUnconditionalWhileOff) {
    qk_local::refuse_always(true, "a/b", "f", 7, "x > 0");
    EXPECT_EXIT(QK_DEATH(qk_local::refuse_always(false, "a/b", "f", 7, "x > 0")),
                testing::ExitedWithCode(233), qk_test::request_re("a/b", "f", "7", "x > 0"));
    // The switch is turned off inside the child process, so it stays on for the tests that follow.
    EXPECT_EXIT(QK_DEATH(forbid_atomic_cmodel_assert();
                         qk_local::refuse_always(false, "a/b", "f", 7, "x > 0")),
                testing::ExitedWithCode(255),
                qk_test::assert_re("a/b", "f", "7", "x > 0", "none."));
}

}  // namespace

}  // namespace firmware_core_local_layer_local_move_util_test
