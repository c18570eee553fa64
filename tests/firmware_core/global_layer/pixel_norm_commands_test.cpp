// Steps of the pixel normalisation read from the loads it issues with the
// model off: the inner axis cut into equal steps within the slots' limits.
#include <gtest/gtest.h>

#include <vector>

#include "base_def.h"
#include "cmodel_memory.h"
#include "cmd_fields.h"
#include "cmodel_common.h"
#include "command_order_util.h"
#include "kernel/bd_record_util.h"
#include "nodechip_pixel_norm.h"
#include "qk_fatal.h"

namespace firmware_core_global_layer_pixel_norm_commands_test {

namespace {

constexpr uint64_t kIn = GLOBAL_MEM_START_ADDR, kOut = kIn + (32u << 20), kW = kIn + (60u << 20),
                   kB = kW + 0x1000;

class PixelNormCommands : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(cmodel_init(0, 1u << 26), 0); }
    void TearDown() override {
        allow_atomic_cmodel_assert();
        cmodel_deinit(0);
    }
};

// FP32 (1, 64, 100000): the tile and statistics slots hold 8192 elements a
// lane, so 13 steps of 7693 elements, the last one 7684; one load and one
// store per step.
TEST_F(PixelNormCommands, ThirteenStepsOf7693) {
    const int32_t shape[3] = {1, 64, 100000};
    const qk_test::recorded r = qk_test::record(
        [&] { nodechip_pixel_norm(kIn, kW, kB, kOut, shape, 3, 1e-5f, 0, DT_FP32); });
    ASSERT_EQ(r.load_src.size(), 13u);
    ASSERT_EQ(r.store_dst.size(), 13u);
    for (size_t i = 0; i < 13; i++) {
        EXPECT_EQ(r.load_src[i], kIn + i * 7693 * 4) << i;
        EXPECT_EQ(r.store_dst[i], kOut + i * 7693 * 4) << i;
    }
    EXPECT_EQ(100000 - 12 * 7693, 7684);
}

// The weight and bias are loaded once, before the steps.
TEST_F(PixelNormCommands, CoefficientsLoadedOnce) {
    const int32_t shape[3] = {2, 100, 20000};
    const qk_test::recorded r = qk_test::record(
        [&] { nodechip_pixel_norm(kIn, kW, kB, kOut, shape, 3, 1e-5f, 3, DT_FP32); });
    ASSERT_GE(r.load_src.size(), 3u);
    EXPECT_EQ(r.load_src[0], kW);
    EXPECT_EQ(r.load_src[1], kB);
    for (size_t i = 2; i < r.load_src.size(); i++) EXPECT_LT(r.load_src[i], kOut) << i;
}

// The 8-bit layer's first command is the channel sum: a 16-bit result up to
// 256 channels (256 x 255 still fits), a 32-bit one beyond.
TEST_F(PixelNormCommands, Int8ChannelSumWidth) {
    for (int C : {256, 257}) {
        const int32_t shape[3] = {2, C, 12};
        const std::vector<std::vector<uint32_t>> cmds = qk_test::recorded_bd_cmds([&] {
            nodechip_pixel_norm_fix8b(kIn, kW, kB, kOut, shape, 3, 1.0f, 1e-3f, 0, DT_UINT8,
                                      DT_FP32);
        });
        ASSERT_FALSE(cmds.empty());
        EXPECT_EQ(get_reg_id_val(cmds[0].data(), BD_FUNC_F), (uint64_t)BD_CONV) << C;
        EXPECT_EQ(get_reg_id_val(cmds[0].data(), BD_RES0_PREC),
                  (uint64_t)(C <= 256 ? INT16 : INT32))
            << C;
    }
}

}  // namespace

}  // namespace firmware_core_global_layer_pixel_norm_commands_test
