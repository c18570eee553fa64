// The recorder and the model together: what runs, what is recorded, the
// recorder's id reset with the engines, and a recording end to end.
// labels: threads
#include <gtest/gtest.h>

#include <vector>

#include "atomic_sys_gen_cmd.h"
#include "base_def.h"
#include "cmodel_cmd_id.h"
#include "cmodel_memory.h"
#include "cmodel_runtime.h"
#include "qet9k/firmware_base/recorder_helpers.h"
#include "qk_wait.h"
#include "store_cmd.h"

namespace qet9k_cmodel_store_cmd_model_test {

namespace {

// Fixture for tests that issue commands through a recording node while the model runs on device 0.
// Each test initialises the model and tears it down again, so finished ids start over and the
// literal ids the tests wait for, such as 1 to 3, hold in any test order.
class RecorderModelTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(cmodel_init(0, 1 << 20), 0); }
    void TearDown() override { cmodel_deinit(0); }
};

// Blocks until the tensor engine's finished id reaches id. The test is >= because the engine may
// already have gone past it.
void wait_bd(uint32_t id) {
    qk::wait_until([&] { return get_sync_id(0, ENGINE_BD) >= id; });
}

TEST_F(RecorderModelTest, DefaultsExecuteAndDoNotRecord) {
    qk_test::Recording rec;
    init_cmd_id_node(&rec.node);
    atomic_sys_barrier_gen_cmd(0, &rec.node);
    atomic_sys_spb_gen_cmd(&rec.node);
    // The two commands take ids 1 and 2, so reaching 2 is the evidence that both ran.
    wait_bd(2);
    EXPECT_EQ(rec.bd_total, 0);
    EXPECT_TRUE(rec.bd_words.empty());
    EXPECT_EQ(rec.bd_text.text(), "");
}

TEST_F(RecorderModelTest, RecordingWithTheModelOffRunsNothing) {
    qk_test::SwitchGuard guard;
    qk_test::Recording rec;
    init_cmd_id_node(&rec.node);
    forbid_atomic_cmodel();
    allow_store_cmd();
    for (int i = 0; i < 3; i++) atomic_sys_barrier_gen_cmd(0, &rec.node);
    EXPECT_EQ(rec.bd_total, 3);
    // Three barriers of four 32-bit words each give 12.
    EXPECT_EQ(rec.bd_words.size(), 12u);
    poll_all_engine_done_internal(&rec.node);  // nothing was queued: returns at once
    EXPECT_EQ(get_sync_id(0, ENGINE_BD), 0u);
}

TEST_F(RecorderModelTest, OverflowResetsTheFinishedIdsWithTheModelOn) {
    qk_test::SwitchGuard guard;
    allow_store_cmd();
    qk_test::Recording rec(false, true);
    init_cmd_id_node(&rec.node);
    rec.node.bd_cmd_id = 1045000;
    // Set together with the node's id so that the recorder's group count agrees with it.
    rec.bd_group[0] = 1045000;
    atomic_sys_barrier_gen_cmd(0, &rec.node);  // id 1045001: runs, then the group closes
    EXPECT_EQ(get_sync_id(0, ENGINE_BD), 0u);
    EXPECT_EQ(get_sync_id(0, ENGINE_GDMA), 0u);
    EXPECT_EQ(rec.node.bd_cmd_id, 0u);
    EXPECT_EQ(rec.groupnum, 2);
    atomic_sys_barrier_gen_cmd(0, &rec.node);
    EXPECT_EQ(rec.node.bd_cmd_id, 1u);
    // This wait means something only because the finished id was reset: a leftover 1045001 would
    // satisfy >= 1 at once.
    wait_bd(1);
    EXPECT_EQ(get_sync_id(0, ENGINE_BD), 1u);
    // The first group holds the preset 1045000, the barrier and an end command; the second holds
    // just the new barrier.
    EXPECT_EQ(rec.bd_group, (std::vector<uint32_t>{1045002, 1}));
}

TEST_F(RecorderModelTest, RecordingEndToEnd) {
    qk_test::SwitchGuard guard;
    allow_store_cmd();
    qk_test::Recording rec;
    init_cmd_id_node(&rec.node);
    atomic_sys_barrier_gen_cmd(0, &rec.node);
    atomic_sys_spb_gen_cmd(&rec.node);
    atomic_sys_swr_gen_cmd(0, 1, ~0ull, 0, 0, SWR, &rec.node);
    EXPECT_EQ(rec.node.bd_cmd_id, 3u);
    wait_bd(3);
    store_cmd_end();

    // One command per row. The id sits in word 0 from bit 1, so id 4 gives 0x8, and the code in
    // word 1 from bit 13, so 0x3fe00 is 0x1e00 with code 31.
    std::vector<uint32_t> bd_want = {
        1u << 1, 0x1e00u, 0, 0,                       // barrier, code 0
        2u << 1, 0x1e00u | 1u << 13, 0, 0,            // spb, code 1
        3u << 1, 0x1e00u | 2u << 13, ~0u, ~0u,        // lane mask from the command
        0x8u, 0x3fe00u, 0, 0,                         // end command, id 4
    };
    // The 16 words of commands are zero-padded to 32, which is the 128 bytes expected in bd_len.
    bd_want.resize(32, 0);
    EXPECT_EQ(rec.bd_words, bd_want);
    EXPECT_EQ(rec.bd_len, std::vector<uint32_t>{128});
    EXPECT_EQ(rec.bd_group, std::vector<uint32_t>{4});
    EXPECT_EQ(qk_test::count_lines(rec.bd_text.text()), 16);

    // A lone four-word command, hence a group count of 1, padded to 128 bytes like the other
    // stream.
    std::vector<uint32_t> gdma_want = {0x228u, 0x6u, 0, 0};
    gdma_want.resize(32, 0);
    EXPECT_EQ(rec.gdma_words, gdma_want);
    EXPECT_EQ(rec.gdma_len, std::vector<uint32_t>{128});
    EXPECT_EQ(rec.gdma_group, std::vector<uint32_t>{1});
    EXPECT_EQ(get_sync_id(0, ENGINE_BD), 3u);  // the end commands are only recorded
}

}  // namespace

}  // namespace qet9k_cmodel_store_cmd_model_test
