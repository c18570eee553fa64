// Tiling of the LRN layer read from the loads and stores it issues with the
// model off, and the order of its sections.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base_def.h"
#include "cmodel_memory.h"
#include "command_order_util.h"
#include "nodechip_lrn.h"
#include "qk_fatal.h"

namespace firmware_core_global_layer_lrn_commands_test {

namespace {

constexpr uint64_t kIn = GLOBAL_MEM_START_ADDR, kOut = kIn + (32u << 20);

class LrnCommands : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(cmodel_init(0, 1u << 26), 0); }
    void TearDown() override {
        allow_atomic_cmodel_assert();
        cmodel_deinit(0);
    }
};

// (1, 64, 8, 1250): pieces of 4 rows would leave no room for the power
// routine behind the six buffers, so h goes in pieces of 3, 3 and 2 rows.
TEST_F(LrnCommands, HPiecesLeaveRoomForThePowerRoutine) {
    const qk_test::recorded r =
        qk_test::record([] { nodechip_lrn(kIn, kOut, 1, 64, 8, 1250, 5, 1e-2f, 0.75f, 2.0f); });
    const uint64_t row = 1250 * 4;
    EXPECT_EQ(r.load_src, (std::vector<uint64_t>{kIn, kIn + 3 * row, kIn + 6 * row}));
    EXPECT_EQ(r.store_dst, (std::vector<uint64_t>{kOut, kOut + 3 * row, kOut + 6 * row}));
}

// Three batch tiles: tile i + 1 loads while tile i is squared, and a tile is
// stored in the section that seeds the next one's sum.
TEST_F(LrnCommands, SectionOrder) {
    const qk_test::recorded r =
        qk_test::record([] { nodechip_lrn(kIn, kOut, 3, 64, 60, 60, 5, 1e-2f, 0.75f, 2.0f); });
    ASSERT_EQ(r.load_src.size(), 3u);
    ASSERT_EQ(r.store_dst.size(), 3u);
    const std::string &o = r.order;
    // Load of tile 0 first, before any section.
    EXPECT_EQ(o.rfind("L[", 0), 0u) << o;
    // The stores of tiles 0 and 1 each open a section.
    size_t stores_in_sections = 0;
    for (size_t i = 1; i < o.size(); i++)
        if (o[i] == 'S' && o[i - 1] == '[') stores_in_sections++;
    EXPECT_EQ(stores_in_sections, 2u) << o;
    EXPECT_EQ(o.back(), 'S') << o;
}

}  // namespace

}  // namespace firmware_core_global_layer_lrn_commands_test
