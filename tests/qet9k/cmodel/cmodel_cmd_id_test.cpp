// Command-id records: life functions, the overflow reset against real engine
// threads, parallel-section split and merge.
// labels: threads
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "atomic_sys_gen_cmd.h"
#include "base_def.h"
#include "cmodel_cmd_id.h"
#include "cmodel_memory.h"
#include "cmodel_runtime.h"
#include "firmware_profile.h"
#include "gen_cmd_utils.h"
#include "qet9k/firmware_base/recorder_helpers.h"
#include "qk_wait.h"
#include "store_cmd.h"

namespace qet9k_cmodel_cmodel_cmd_id_test {

namespace {

class CmdIdTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(cmodel_init(0, 1 << 20), 0);
        reset_all_engine_cmd_id(0);
    }
    void TearDown() override { cmodel_deinit(0); }
};

void expect_finished_ids_zero() {
    for (int eng = 0; eng < ENGINE_NUM; eng++) EXPECT_EQ(get_sync_id(0, eng), 0u) << eng;
}

TEST_F(CmdIdTest, LifeFunctions) {
    cmd_id_node *node = create_cmd_id_node();
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->bd_cmd_id, 0u);
    EXPECT_EQ(node->gdma_cmd_id, 0u);
    EXPECT_EQ(node->in_parallel_state, 0);
    *node = {5, 6, 7, 1};
    reset_cmd_id(node);
    EXPECT_EQ(node->bd_cmd_id, 0u);
    EXPECT_EQ(node->reserved, 0u);
    EXPECT_EQ(node->in_parallel_state, 0);
    set_cmd_id_prefix(node, "x");
    set_cmd_id_cycle(node, 9);
    EXPECT_EQ(get_cmd_id_cycle(), 0);
    destroy_cmd_id_node(node);
}

TEST_F(CmdIdTest, InitKeepsTheParallelFlag) {
    set_sync_id(0, ENGINE_BD, 12);
    set_sync_id(0, ENGINE_GDMA, 34);
    cmd_id_node node = {12, 34, 0, 1};
    init_cmd_id_node(&node);
    EXPECT_EQ(node.bd_cmd_id, 0u);
    EXPECT_EQ(node.gdma_cmd_id, 0u);
    EXPECT_EQ(node.in_parallel_state, 1);
    expect_finished_ids_zero();
}

TEST_F(CmdIdTest, OverflowResetAfterARealCommand) {
    cmd_id_node node{};
    node.bd_cmd_id = 522499;
    atomic_sys_barrier_gen_cmd(0, &node);  // id 522500: at the limit, left alone
    fix_cmd_node_overflow(&node);
    EXPECT_EQ(node.bd_cmd_id, 522500u);
    atomic_sys_barrier_gen_cmd(0, &node);  // id 522501
    node.in_parallel_state = 1;
    fix_cmd_node_overflow(&node);  // waits for the engine, then resets
    EXPECT_EQ(node.bd_cmd_id, 0u);
    EXPECT_EQ(node.gdma_cmd_id, 0u);
    EXPECT_EQ(node.in_parallel_state, 0);
    expect_finished_ids_zero();
    atomic_sys_barrier_gen_cmd(0, &node);
    qk::wait_until([] { return get_sync_id(0, ENGINE_BD) == 1; });
}

TEST_F(CmdIdTest, OverflowResetOnEitherId) {
    struct Case {
        uint32_t bd, gdma;
        bool resets;
    } cases[] = {
        {522500, 522500, false},
        {522501, 0, true},
        {3, 600000, true},
        {3, 522501, true},
    };
    set_profile_time_enabled(1);
    for (const Case &c : cases) {
        // The engines have finished what the record holds.
        set_sync_id(0, ENGINE_BD, c.bd);
        set_sync_id(0, ENGINE_GDMA, c.gdma);
        cmd_id_node node = {c.bd, c.gdma, 0, 0};
        uint64_t records = get_profile_time_data_len() / 32;
        fix_cmd_node_overflow(&node);
        EXPECT_EQ(node.bd_cmd_id, c.resets ? 0u : c.bd);
        EXPECT_EQ(node.gdma_cmd_id, c.resets ? 0u : c.gdma);
        EXPECT_EQ(get_sync_id(0, ENGINE_BD), c.resets ? 0u : c.bd);
        EXPECT_EQ(get_sync_id(0, ENGINE_GDMA), c.resets ? 0u : c.gdma);
        // A reset is timed as one closed wait-node record for the record's ids.
        ASSERT_EQ(get_profile_time_data_len() / 32, records + (c.resets ? 1 : 0));
        if (!c.resets) continue;
        profile_time_record r;
        ASSERT_EQ(get_profile_time_data(&r, 32, records * 32), 32u);
        EXPECT_EQ(r.type, 2u);
        EXPECT_EQ(r.info, (uint64_t)c.gdma << 20 | c.bd);
        EXPECT_NE(r.end_time, ~0ull);
    }
    set_profile_time_enabled(0);
}

TEST_F(CmdIdTest, ModelOffWaitsOnlyForQueuedCommands) {
    qk_test::SwitchGuard guard;
    cmd_id_node node{};
    init_cmd_id_node(&node);
    atomic_sys_barrier_gen_cmd(0, &node);  // queued and run: id 1
    forbid_atomic_cmodel();
    atomic_sys_barrier_gen_cmd(0, &node);  // ids 2, 3 never reach an engine
    atomic_sys_barrier_gen_cmd(0, &node);
    poll_all_engine_done_internal(&node);  // returns once id 1 has finished
    EXPECT_EQ(get_sync_id(0, ENGINE_BD), 1u);
    node.bd_cmd_id = 600000;
    fix_cmd_node_overflow(&node);
    EXPECT_EQ(node.bd_cmd_id, 0u);
    expect_finished_ids_zero();
    node.bd_cmd_id = 9;
    poll_all_engine_done_internal(&node);  // nothing queued since the reset
}

TEST_F(CmdIdTest, DivideAndMerge) {
    qk_test::SwitchGuard guard;
    qk_test::MemStream profile;
    fflush(stdout);
    testing::internal::CaptureStdout();
    enable_profile(true, profile.fp);
    cmd_id_node node = {7, 9, 0, 0}, bd_side{}, gdma_side{};
    bd_side.in_parallel_state = 1;
    cmd_id_divide(&node, &bd_side, &gdma_side);
    EXPECT_EQ(node.in_parallel_state, 1);
    EXPECT_EQ(bd_side.bd_cmd_id, 7u);
    EXPECT_EQ(bd_side.gdma_cmd_id, 9u);
    EXPECT_EQ(bd_side.in_parallel_state, 1);  // side flags are not touched
    EXPECT_EQ(gdma_side.bd_cmd_id, 7u);
    EXPECT_EQ(gdma_side.gdma_cmd_id, 9u);
    EXPECT_EQ(gdma_side.in_parallel_state, 0);
    forbid_atomic_cmodel();
    for (int i = 0; i < 3; i++) atomic_sys_barrier_gen_cmd(0, &bd_side);
    cmd_id_pair pair;
    qk::gdma_gen_cmd()->id_proc(&pair, &gdma_side);
    cmd_id_merge(&node, &bd_side, &gdma_side);
    EXPECT_EQ(node.bd_cmd_id, 10u);
    EXPECT_EQ(node.gdma_cmd_id, 10u);
    EXPECT_EQ(node.in_parallel_state, 0);
    EXPECT_EQ(profile.text(), "[qeprofile] start parallel.\n[qeprofile] end parallel.\n");
    enable_profile(false, nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "in cmodel, enable profile.\nin cmodel, enable profile.\n");
}

}  // namespace

}  // namespace qet9k_cmodel_cmodel_cmd_id_test
