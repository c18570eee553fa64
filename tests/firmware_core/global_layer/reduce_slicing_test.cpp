// The slicing of the reduction kernels, recorded with the model off (nothing
// executes, so large shapes cost nothing): the section lines each kernel
// prints, the H fold of the H-W kernel, and the size query's silence.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmodel_common.h"
#include "cmodel_memory.h"
#include "common/death_helpers.h"
#include "nodechip_reduce.h"
#include "nodechip_transpose.h"
#include "qet9k/firmware_base/recorder_helpers.h"
#include "qk_fatal.h"

namespace firmware_core_global_layer_reduce_slicing_test {

namespace {

constexpr uint64_t kIn = 0x100000000ull, kOut = 0x101000000ull, kBuf = 0x102000000ull;

struct printed {
    std::string out;
    qk_test::recorded_streams streams;
};

printed record(const std::function<void()> &issue) {
    printed p;
    testing::internal::CaptureStdout();
    p.streams = qk_test::record_kernel_streams(issue);
    p.out = testing::internal::GetCapturedStdout();
    return p;
}

std::string secs_lines(int csecs, int per_lane, const char *name, int secs, int slice) {
    return "[DBG] csecs=" + std::to_string(csecs) + "  cslice_per_npu=" +
           std::to_string(per_lane) + "\n[DBG] " + name + "secs=" + std::to_string(secs) + "  " +
           name + "slice=" + std::to_string(slice) + "\n";
}

class ReduceSlicing : public ::testing::Test {
protected:
    // The kernels check their whole operands once the first slice is
    // issued: the memory holds the largest shape below (64 MiB), never
    // touched since nothing executes.
    void SetUp() override { ASSERT_EQ(cmodel_init(0, 96ull << 20), 0); }
    void TearDown() override { cmodel_deinit(0); }
};

TEST_F(ReduceSlicing, SectionCountsOfTheKernels) {
    struct slicing {
        const char *name;
        int kernel;  // 0 H, 1 W, 2 H-W
        std::vector<int> shape;
        int method;
        std::string lines;
    };
    const std::vector<slicing> cases = {
        // One row of 512 x 512 FP32 per lane: ten h slices of at most 52 rows.
        {"W of (1, 64, 512, 512)", 1, {1, 64, 512, 512}, REDUCE_SUM, secs_lines(1, 1, "h", 10, 51)},
        // 64 channels per lane cut into 11 slices of at most 6.
        {"H-W of (1, 4096, 64, 64)", 2, {1, 4096, 64, 64}, REDUCE_MEAN,
         secs_lines(11, 5, "h", 1, 64)},
        {"W of (1, 70000, 4, 4)", 1, {1, 70000, 4, 4}, REDUCE_SUM, secs_lines(2, 547, "h", 1, 4)},
        {"W that fits", 1, {2, 3, 4, 5}, REDUCE_MAX, secs_lines(1, 1, "h", 1, 4)},
        // The H kernel: one channel per lane, then W cut.
        {"H of (1, 64, 512, 512)", 0, {1, 64, 512, 512}, REDUCE_SUM,
         secs_lines(1, 1, "w", 10, 51)},
        {"H of (1, 640, 64, 64)", 0, {1, 640, 64, 64}, REDUCE_MAX, secs_lines(10, 1, "w", 2, 32)},
        // H = 70000 folds into 35000 x 2W (70001 is not folded: see below).
        {"H-W with H 70000", 2, {1, 1, 70000, 1}, REDUCE_SUM, secs_lines(1, 1, "h", 9, 35000 / 9)},
    };
    for (const slicing &c : cases) {
        const printed p = record([&] {
            if (c.kernel == 0) nodechip_reduce_h(kIn, kOut, c.shape.data(), 4, c.method, DT_FP32);
            if (c.kernel == 1) nodechip_reduce_w(kIn, kOut, c.shape.data(), 4, c.method, DT_FP32);
            if (c.kernel == 2) nodechip_reduce_hw(kIn, kOut, c.shape.data(), 4, c.method, DT_FP32);
        });
        EXPECT_EQ(p.out, c.lines) << c.name;
        EXPECT_FALSE(p.streams.gdma.empty()) << c.name;
        EXPECT_FALSE(p.streams.bd.empty()) << c.name;
    }
}

TEST_F(ReduceSlicing, QueryRecordsNothing) {
    const int shape[4] = {2, 64, 32, 32};
    const printed empty = record([] {});
    for (const std::vector<int> &axes :
         std::vector<std::vector<int>>{{1}, {0}, {0, 2}, {1, 2, 3}, {0, 1, 2, 3}, {3}, {2, 3}}) {
        uint64_t size = 77;
        const printed p = record([&] {
            nodechip_reduce_full(kIn, kBuf, kOut, shape, axes.data(), 4, (int)axes.size(),
                                 REDUCE_SUM, &size, DT_FP32);
        });
        EXPECT_EQ(p.out, "");
        // Only the end commands of an empty recording.
        EXPECT_EQ(p.streams.bd, empty.streams.bd);
        EXPECT_EQ(p.streams.gdma, empty.streams.gdma);
        if (axes.size() == 1 && axes[0] == 1) {
            uint64_t t = 0;
            const int order[4] = {0, 2, 3, 1};
            nodechip_transpose(kIn, kBuf, shape, order, 4, kBuf, &t, DT_FP32);
            EXPECT_EQ(size, 4ull * 2 * 64 * 32 * 32 + t);
        }
        if (axes.size() == 1 && axes[0] >= 2) {
            EXPECT_EQ(size, 0u);
        }
    }
}

TEST_F(ReduceSlicing, NegativeBatchesWithTheChecksOffFoldOnlyAnInt) {
    // -400000000 x 6 batches and channels is no int: the H kernel keeps the
    // shape as it is and issues nothing for a negative batch count.
    const printed empty = record([] {});
    forbid_atomic_cmodel_assert();
    const std::vector<int> shape = {-400000000, 6, 2, 2};
    const printed p =
        record([&] { nodechip_reduce_h(kIn, kOut, shape.data(), 4, REDUCE_SUM, DT_FP32); });
    allow_atomic_cmodel_assert();
    // Only the end commands of an empty recording.
    EXPECT_EQ(p.streams.bd, empty.streams.bd);
    EXPECT_EQ(p.streams.gdma, empty.streams.gdma);
}

TEST(ReduceSlicingDeathTest, RowsTooWideForALane) {
    const std::string layer = "firmware_core/src/global_layer/nodechip_reduce";
    const std::string re =
        qk_test::request_re(layer, "split_ch_align_bank", "[0-9]+", "hslice > 0").substr(1);
    const int wide[4] = {1, 64, 8, 40000};
    EXPECT_EXIT(QK_DEATH(cmodel_init(0, 1ull << 20); qk_test::record_kernel_streams(
                    [&] { nodechip_reduce_w(kIn, kOut, wide, 4, 1, DT_FP32); })),
                testing::ExitedWithCode(233), re);
    // H = 70001 is odd, so not folded: its row buffer of 70001 partial
    // results alone is larger than a lane.
    const int tall[4] = {1, 1, 70001, 1};
    EXPECT_EXIT(QK_DEATH(cmodel_init(0, 1ull << 20); qk_test::record_kernel_streams(
                    [&] { nodechip_reduce_hw(kIn, kOut, tall, 4, 1, DT_FP32); })),
                testing::ExitedWithCode(233), re);
}

}  // namespace

}  // namespace firmware_core_global_layer_reduce_slicing_test
