// System-instruction encoders with the model on: the commands run on the
// tensor engine's thread.
// labels: threads
#include <gtest/gtest.h>

#include "atomic_sys_gen_cmd.h"
#include "base_def.h"
#include "cmodel_cmd_id.h"
#include "cmodel_dispatch.h"
#include "cmodel_memory.h"
#include "cmodel_runtime.h"
#include "qk_wait.h"

namespace qet9k_firmware_base_atomic_sys_model_test {

namespace {

class SysModelTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(cmodel_init(0, 1 << 20), 0); }
    void TearDown() override { cmodel_deinit(0); }
};

void wait_bd(uint32_t id) {
    qk::wait_until([&] { return get_sync_id(0, ENGINE_BD) >= id; });
}

TEST_F(SysModelTest, LongTermLaneMaskReachesTheRegister) {
    cmd_id_node node{};
    init_cmd_id_node(&node);
    const uint32_t sys_cmd[4] = {0, 15u << 9, 0, 0};  // any system command reads the register
    const uint64_t masks[] = {0x00000000ffff0000ull, 0x8000000000000001ull};
    for (uint64_t mask : masks) {
        atomic_sys_swr_gen_cmd(0, 1, mask, 0, 1, SWR, &node);
        wait_bd(node.bd_cmd_id);
        EXPECT_EQ(get_lane_mask(sys_cmd), mask);
        EXPECT_TRUE(get_lterm_valid());
    }
    // Clear the register for the next user of the node.
    atomic_sys_swr_gen_cmd(0, 1, ~0ull, 0, 0, SWR, &node);
    wait_bd(node.bd_cmd_id);
    EXPECT_FALSE(get_lterm_valid());
    EXPECT_EQ(node.bd_cmd_id, 3u);
}

TEST_F(SysModelTest, IdCommandWaitsForTheDmaEngine) {
    cmd_id_node node{};
    init_cmd_id_node(&node);
    node.gdma_cmd_id = 5;  // five DMA commands issued, none finished
    atomic_sys_id_gen_cmd(&node);
    atomic_sys_barrier_gen_cmd(0, &node);
    EXPECT_EQ(get_sync_id(0, ENGINE_BD), 0u);
    set_sync_id(0, ENGINE_GDMA, 5);
    wait_bd(2);
    EXPECT_EQ(get_sync_id(0, ENGINE_BD), 2u);
}

}  // namespace

}  // namespace qet9k_firmware_base_atomic_sys_model_test
