// The deformable gather by a direct call on the firmware side, recorded with
// the model off: a wide output builds its column coordinates in steps of
// one lane's worth of INT32 values, and every kernel position writes its
// two coordinate maps.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "base_def.h"
#include "command_order_util.h"
#include "common/kernel_node.h"
#include "nodechip_deform_gather.h"
#include "qk_fatal.h"
#include "tpu_kernel.h"

namespace firmware_core_global_layer_deform_gather_commands_test {

namespace {

constexpr uint64_t G = GLOBAL_MEM_START_ADDR;
constexpr uint64_t kIn = G, kOff = G + 0x100000, kOut = G + 0x200000, kBuf = G + 0x300000;

class DeformGatherCommands : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(qk_test::open_kernel_node(8ull << 20), 0); }
    void TearDown() override {
        allow_atomic_cmodel_assert();
        cmodel_deinit(0);
    }
};

TEST_F(DeformGatherCommands, WideOutputTakesTwoColumnSteps) {
    // A 1 x 1 image, a 1 x 1 kernel and pad_w 70000: conved_w 70001.
    const int V = 70001;
    const qk_test::recorded r = qk_test::record([&] {
        nodechip_deform_gather(kIn, kOff, 0, kOut, kBuf, 1, 1, 1, 1, 0, 1, 1, 1, 0, 70000, 0, 0,
                               1, 1, 1, 1, 1, 1, DT_FP32);
    });
    // Column coordinates go to X = buffer + V x 4, one store per step: the
    // second step starts one lane's worth of values (less one row of 16) on.
    const uint64_t X = kBuf + 4ull * V;
    const int step = 0x40000 / 4 - 16;
    auto stored = [&](uint64_t a) {
        return std::find(r.store_dst.begin(), r.store_dst.end(), a) != r.store_dst.end();
    };
    EXPECT_TRUE(stored(X));
    EXPECT_TRUE(stored(X + 4ull * step));
    EXPECT_FALSE(stored(X + 4ull * 65535));
}

TEST_F(DeformGatherCommands, EveryKernelPositionStoresItsMaps) {
    const int V = 4 * 4;
    const qk_test::recorded r = qk_test::record([&] {
        nodechip_deform_gather(kIn, kOff, 0, kOut, kBuf, 1, 2, 6, 6, 0, 1, 3, 3, 0, 0, 0, 0, 1, 1,
                               1, 1, 1, 1, DT_FP32);
    });
    // Nine kernel positions: nine row stores into Y and nine column stores
    // into X, one map of V values apart.
    const uint64_t Y = kBuf, X = kBuf + 4ull * 9 * V;
    for (int k = 0; k < 9; k++) {
        EXPECT_NE(std::find(r.store_dst.begin(), r.store_dst.end(), Y + 4ull * k * V),
                  r.store_dst.end())
            << k;
        EXPECT_NE(std::find(r.store_dst.begin(), r.store_dst.end(), X + 4ull * k * V),
                  r.store_dst.end())
            << k;
    }
}

}  // namespace

}  // namespace firmware_core_global_layer_deform_gather_commands_test
