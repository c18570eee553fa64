// The commands of the PReLU and GLU layers, recorded with the model off: the
// channel slices with their slope loads, the three-step sections of the
// per-channel and the shared-slope tilers, and what issues nothing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmodel_memory.h"
#include "command_order_util.h"
#include "common/death_helpers.h"
#include "nodechip_glu.h"
#include "nodechip_prelu.h"
#include "nodechip_prelu_fix8b.h"
#include "qk_fatal.h"

namespace firmware_core_global_layer_prelu_glu_commands_test {

namespace {

using qk_test::record;
using qk_test::recorded;

constexpr uint64_t kIn = 0x100000000ull, kOut = 0x101000000ull, kSlope = 0x102000000ull;

// The order without the tensor-engine letters.
std::string without_compute(const std::string &order) {
    std::string out;
    for (char ch : order)
        if (ch != 'B') out += ch;
    return out;
}

class PreluCommands : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(cmodel_init(0, 1ull << 20), 0); }
    void TearDown() override {
        allow_atomic_cmodel_assert();
        cmodel_deinit(0);
    }
};

TEST_F(PreluCommands, ChannelSlicesReloadTheirSlopes) {
    const recorded r =
        record([&] { nodechip_prelu(kIn, kOut, kSlope, 1, 300, 4, 4, 0, DT_FP32, 0.0f, 6.0f); });
    // Per channel slice: the slope load between sections, then load,
    // compute and store in three sections.
    EXPECT_EQ(without_compute(r.order), "L[L][][S]L[L][][S]");
    EXPECT_NE(r.order.find("[B"), std::string::npos);
    EXPECT_EQ(r.load_src, (std::vector<uint64_t>{kSlope, kIn, kSlope + 256 * 4, kIn + 256 * 16 * 4}));
    EXPECT_EQ(r.store_dst, (std::vector<uint64_t>{kOut, kOut + 256 * 16 * 4}));
}

TEST_F(PreluCommands, BatchAndHeightSlices) {
    // h x w = 90000: slices of 320 along H (one batch each).
    recorded r = record([&] {
        nodechip_prelu(kIn, kOut, kSlope, 1, 2, 300, 300, 0, DT_FP32, 0.0f, 0.0f);
    });
    const size_t steps = (90000 + 319) / 320;
    ASSERT_EQ(r.load_src.size(), steps + 1);
    EXPECT_EQ(r.load_src[1], kIn);
    EXPECT_EQ(r.load_src[2], kIn + 320 * 4);
    EXPECT_EQ(r.load_src.back(), kIn + (steps - 1) * 320 * 4);
    EXPECT_EQ(r.store_dst.size(), steps);
    // Store of step i - 2, load of step i, compute of step i - 1.
    EXPECT_EQ(without_compute(r.order).substr(0, 16), "L[L][L][SL][SL][");
    // Steady state: store, load, compute in one section.
    EXPECT_NE(r.order.find("[SLB"), std::string::npos);
    // Several batches of a small tensor share each slice.
    r = record([&] { nodechip_prelu_fix8b(kIn, kOut, kSlope, 5, 3, 4, 5, 0, 0, 1, 0, DT_INT8, RM_HALF_UP); });
    EXPECT_EQ(without_compute(r.order), "L[L][][S]");
}

TEST_F(PreluCommands, SharedSlopeRunsOneSliceInThreeSections) {
    testing::internal::CaptureStdout();
    recorded r = record([&] { nodechip_prelu(kIn, kOut, 0, 2, 2, 4, 4, 1, DT_FP32, 0.5f, 0.0f); });
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(without_compute(r.order), "[L][][S]");
    EXPECT_NE(out.find("[DBG] length split: total=64, processed=0,"), std::string::npos) << out;
    testing::internal::CaptureStdout();
    r = record([&] { nodechip_prelu_fix8b(kIn, kOut, 0, 2, 2, 4, 4, 1, 3, 1, 0, DT_INT8, RM_HALF_UP); });
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(without_compute(r.order), "[L][][S]");
}

TEST_F(PreluCommands, EmptyExtentsIssueNothing) {
    for (int shared : {0, 1}) {
        testing::internal::CaptureStdout();
        EXPECT_EQ(record([&] { nodechip_prelu(kIn, kOut, kSlope, 2, 0, 3, 4, shared, DT_FP32, 0.5f, 0.0f); }).order, "");
        EXPECT_EQ(record([&] { nodechip_prelu_fix8b(kIn, kOut, kSlope, 2, 3, 0, 4, shared, 1, 0, 0, DT_INT8, RM_HALF_UP); }).order, "");
        testing::internal::GetCapturedStdout();
    }
}

TEST_F(PreluCommands, GluSectionsPerSlice) {
    // (9, 4, 2, 4000) split on c: slices of one batch; per slice the B load
    // with the tables, the A load with the sigmoid, then the multiply and
    // the store outside any section.
    const recorded r = record([&] { nodechip_glu(kIn, kOut, 9, 4, 2, 4000, 1, DT_FP32); });
    std::string want;
    for (int i = 0; i < 9; i++) want += "[L][L]S";
    EXPECT_EQ(without_compute(r.order), want);
    EXPECT_EQ(r.order.substr(0, 3), "[BB");
    EXPECT_EQ(r.load_src[0], kIn + 2 * 2 * 4000 * 4);  // B: channel 2
    EXPECT_EQ(r.load_src[1], kIn);
    EXPECT_EQ(r.load_src[2], kIn + 2 * 2 * 4000 * 4 + 4 * 2 * 4000 * 4);
    EXPECT_EQ(r.store_dst[1], kOut + 2 * 2 * 4000 * 4);
}

TEST(PreluCommandsDeathTest, NegativeExtentsAreRefused) {
    EXPECT_EXIT(QK_DEATH({
                    cmodel_init(0, 1ull << 20);
                    forbid_atomic_cmodel_assert();
                    nodechip_prelu_fix8b(kIn, kOut, kSlope, 1, -2, 3, 4, 0, 1, 0, 0, DT_INT8,
                                         RM_HALF_UP);
                }),
                testing::ExitedWithCode(255),
                qk_test::assert_re("firmware_core/src/global_layer/nodechip_prelu_fix8b",
                                   "nodechip_prelu_fix8b", "[0-9]+",
                                   "n >= 0 && c >= 0 && h >= 0 && w >= 0", "none.")
                    .substr(1));
}

}  // namespace

}  // namespace firmware_core_global_layer_prelu_glu_commands_test
