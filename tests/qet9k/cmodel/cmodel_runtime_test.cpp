// Engine threads, queues, dependencies, dispatch and the lane-mask registers,
// driven through real engine threads.
// labels: threads
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base_def.h"
#include "cmd_fields.h"
#include "cmodel_common.h"
#include "cmodel_dispatch.h"
#include "cmodel_memory.h"
#include "cmodel_runtime.h"
#include "common/death_helpers.h"
#include "runtime_test_cmds.h"
#include "qk_wait.h"
#include "pool_fields.h"
#include "sys_fields.h"

namespace qet9k_cmodel_cmodel_runtime_test {

namespace {

constexpr uint64_t kGlobal = 0x100000000ull;

Cmd gdma_sys(uint32_t gdma_id, uint32_t sys_type = 1) {
    Cmd c;
    c.set(GDMA_CMD_ID, gdma_id);
    c.set(GDMA_FUNC_F, GDMA_SYS);
    c.set(GDMA_SPECIAL_FUNC, sys_type);
    c.set(GDMA_DEP_EN, 1);
    c.set(GDMA_DEP_BD_ID, 0xfffff);  // a sys command never waits
    return c;
}

void wait_id(int eng, uint32_t id) {
    qk::wait_until([&] { return get_sync_id(0, eng) >= id; });
}

class RuntimeTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(cmodel_init(0, 16 << 20), 0);
        reset_all_engine_cmd_id(0);
    }
    void TearDown() override {
        set_sync_id(0, ENGINE_GDMA, 0xfffff);  // release a command a failed test left parked
        // Leave the registers as a fresh node has them.
        Cmd clear = bd_sys(0, 2);
        clear.set(SYS_OPERAND, ~0ull);
        cmodel_call_atomic(0, clear.w, ENGINE_BD);
        qk::wait_until([] {
            int32_t w, r, c;
            qk::fifo_state(0, ENGINE_BD, &w, &r, &c);
            return c == 0;
        });
        cmodel_deinit(0);
    }

    // Parks the BD engine thread on a command that waits for GDMA id 1000,
    // so the test alone works the BD ring. Release with set_sync_id.
    void park_bd() {
        Cmd park = bd_sys(1, SYS_ID, 1000, 1);
        cmodel_call_atomic(0, park.w, ENGINE_BD);
        qk::wait_until([] {
            int32_t w, r, c;
            qk::fifo_state(0, ENGINE_BD, &w, &r, &c);
            return c == 0;
        });
    }
    void unpark_bd() { set_sync_id(0, ENGINE_GDMA, 1000); }
};

TEST_F(RuntimeTest, QueueAcceptsWhileRoomForALongCommand) {
    park_bd();
    bool ok = false;
    for (int i = 0; i < 255; i++) {
        Cmd c = bd_long_nop(2 + i);
        send_command_to_fifo(0, c.w, ENGINE_BD, &ok);
        ASSERT_TRUE(ok) << i;
    }
    int32_t w, r, cnt;
    qk::fifo_state(0, ENGINE_BD, &w, &r, &cnt);
    ASSERT_EQ(cnt, 32640);
    Cmd small = bd_sys(300, SYS_BARRIER);
    send_command_to_fifo(0, small.w, ENGINE_BD, &ok);
    EXPECT_TRUE(ok);  // 32640 queued: one more fits
    send_command_to_fifo(0, small.w, ENGINE_BD, &ok);
    EXPECT_FALSE(ok);  // 32656 queued: refused even at 16 bytes
    qk::fifo_state(0, ENGINE_BD, &w, &r, &cnt);
    EXPECT_EQ(cnt, 32656);
    unpark_bd();
    wait_id(ENGINE_BD, 300);
    EXPECT_EQ(get_sync_id(0, ENGINE_BD), 300u);
}

// A sender that finds the queue full waits; once the engine runs again it
// drains the queue and the sender issues the rest, every command in order.
TEST_F(RuntimeTest, SenderBlockedOnAFullQueueResumesAsTheEngineDrains) {
    park_bd();
    constexpr int kCount = 600;  // more than twice what the ring holds
    std::atomic<int> sent{0};
    std::thread sender([&] {
        for (int i = 0; i < kCount; i++) {
            Cmd c = bd_long_nop(2 + i);
            cmodel_call_atomic(0, c.w, ENGINE_BD);
            sent.store(i + 1, std::memory_order_release);
        }
    });
    // The ring holds 255 long commands with room for one more.
    qk::wait_until([&] { return sent.load(std::memory_order_acquire) >= 255; });
    int32_t w, r, cnt;
    qk::fifo_state(0, ENGINE_BD, &w, &r, &cnt);
    EXPECT_GE(cnt, 32640);
    EXPECT_LE(sent.load(), 256);
    EXPECT_EQ(get_sync_id(0, ENGINE_BD), 0u);
    unpark_bd();
    sender.join();
    wait_id(ENGINE_BD, kCount + 1);
    EXPECT_EQ(get_sync_id(0, ENGINE_BD), (uint32_t)kCount + 1);
}

TEST_F(RuntimeTest, AuxiliaryQueueHoldsFourCommands) {
    // With the engine threads stopped nothing drains the ring.
    cmodel_multi_thread_cxt_deinit(0);
    std::vector<uint32_t> gde(40, 0);
    gde[0] = 1;
    bool ok = false;
    for (int i = 0; i < 4; i++) {
        send_command_to_fifo(0, gde.data(), ENGINE_GDE, &ok);
        EXPECT_TRUE(ok) << i;  // the 4th goes in with 480 bytes queued
    }
    send_command_to_fifo(0, gde.data(), ENGINE_GDE, &ok);
    EXPECT_FALSE(ok);
    int32_t w, r, cnt;
    qk::fifo_state(0, ENGINE_GDE, &w, &r, &cnt);
    EXPECT_EQ(cnt, 640);
    EXPECT_EQ(w, 0);  // landed exactly on the end
    cmodel_multi_thread_cxt_init(0);  // fresh, empty queues for TearDown
}

TEST_F(RuntimeTest, CommandCrossingTheRingEndArrivesIntact) {
    park_bd();
    bool ok = false;
    uint8_t buf[MAX_CMD_BYTES];
    // Move the offsets to 16 bytes before the end: the parked command, 255 long
    // and 6 short commands.
    for (int i = 0; i < 255; i++) {
        Cmd c = bd_long_nop(2);
        send_command_to_fifo(0, c.w, ENGINE_BD, &ok);
        ASSERT_TRUE(qk::fifo_take(0, ENGINE_BD, buf));
    }
    for (int i = 0; i < 6; i++) {
        Cmd c = bd_sys(2, SYS_BARRIER);
        send_command_to_fifo(0, c.w, ENGINE_BD, &ok);
        ASSERT_TRUE(qk::fifo_take(0, ENGINE_BD, buf));
    }
    int32_t w, r, cnt;
    qk::fifo_state(0, ENGINE_BD, &w, &r, &cnt);
    ASSERT_EQ(w, 32768 - 16);
    Cmd cross = bd_long_nop(77);
    for (int i = 4; i < 32; i++) cross.w[i] = 0x01010101u * (uint32_t)i;
    send_command_to_fifo(0, cross.w, ENGINE_BD, &ok);
    ASSERT_TRUE(ok);
    qk::fifo_state(0, ENGINE_BD, &w, &r, &cnt);
    EXPECT_EQ(w, 112);
    ASSERT_TRUE(qk::fifo_take(0, ENGINE_BD, buf));
    EXPECT_EQ(memcmp(buf, cross.w, 128), 0);
    qk::fifo_state(0, ENGINE_BD, &w, &r, &cnt);
    EXPECT_EQ(r, 112);
    EXPECT_EQ(cnt, 0);
    // A write offset landing exactly on the end becomes 0.
    for (int i = 0; i < 254; i++) {
        Cmd c = bd_long_nop(2);
        send_command_to_fifo(0, c.w, ENGINE_BD, &ok);
        ASSERT_TRUE(qk::fifo_take(0, ENGINE_BD, buf));
    }
    qk::fifo_state(0, ENGINE_BD, &w, &r, &cnt);
    ASSERT_EQ(w, 32768 - 144);
    for (int i = 0; i < 9; i++) {
        Cmd c = bd_sys(2, SYS_BARRIER);
        send_command_to_fifo(0, c.w, ENGINE_BD, &ok);
    }
    qk::fifo_state(0, ENGINE_BD, &w, &r, &cnt);
    EXPECT_EQ(w, 0);
    while (qk::fifo_take(0, ENGINE_BD, buf)) {
    }
    qk::fifo_state(0, ENGINE_BD, &w, &r, &cnt);
    EXPECT_EQ(r, 0);
    unpark_bd();
    wait_id(ENGINE_BD, 1);
}

TEST_F(RuntimeTest, DependenciesHoldCommandsUntilTheOtherEngineCatchesUp) {
    // SYS eu_type 5 waits like any other command.
    Cmd waiting = bd_sys(1, SYS_ID, 5, 1);
    cmodel_call_atomic(0, waiting.w, ENGINE_BD);
    for (int i = 0; i < 200; i++) sched_yield();
    EXPECT_EQ(get_sync_id(0, ENGINE_BD), 0u);
    // A GDMA sys command never waits, whatever BD id it names.
    Cmd g = gdma_sys(3);
    cmodel_call_atomic(0, g.w, ENGINE_GDMA);
    wait_id(ENGINE_GDMA, 3);
    EXPECT_EQ(get_sync_id(0, ENGINE_BD), 0u);
    set_sync_id(0, ENGINE_GDMA, 5);
    wait_id(ENGINE_BD, 1);
    // eu_type 0 with the same dependency runs at once.
    Cmd at_once = bd_sys(2, SYS_BARRIER, 900, 1);
    cmodel_call_atomic(0, at_once.w, ENGINE_BD);
    wait_id(ENGINE_BD, 2);
    // A long command waits for its GDMA id; ids are published in queue order.
    Cmd dep = bd_long_nop(3);
    dep.set(BD_DEP_GDMA_ID, 6);
    cmodel_call_atomic(0, dep.w, ENGINE_BD);
    Cmd after = bd_sys(4, SYS_BARRIER);
    cmodel_call_atomic(0, after.w, ENGINE_BD);
    for (int i = 0; i < 200; i++) sched_yield();
    EXPECT_EQ(get_sync_id(0, ENGINE_BD), 2u);
    set_sync_id(0, ENGINE_GDMA, 6);
    wait_id(ENGINE_BD, 4);
    reset_all_engine_cmd_id(0);
    cmd_id_node zero{};
    EXPECT_TRUE(check_all_engine_done(0, &zero));
    cmd_id_node one{};
    one.bd_cmd_id = 1;
    EXPECT_FALSE(check_all_engine_done(0, &one));
}

TEST_F(RuntimeTest, LaneMaskRegisterThroughTheQueue) {
    const uint64_t reg = 0x0123456789abcdefull;
    Cmd own = bd_long_nop(0, BD_MM, 0);  // runs no model, still resets
    // Short-term: the register is in force until one non-system command ran.
    Cmd set = bd_sys(1, 2);
    set.set(SYS_STERM_VALID, 1);
    set.set(SYS_OPERAND, reg);
    cmodel_call_atomic(0, set.w, ENGINE_BD);
    wait_id(ENGINE_BD, 1);
    EXPECT_EQ(get_lane_mask(own.w), reg);
    EXPECT_TRUE(get_sterm_valid());
    own.set(BD_CMD_ID, 2);
    cmodel_call_atomic(0, own.w, ENGINE_BD);
    wait_id(ENGINE_BD, 2);
    EXPECT_EQ(get_lane_mask(own.w), 0x00ff00ff00ff00ffull);
    EXPECT_FALSE(get_sterm_valid());

    // Long-term: holds through such commands until a system command clears it.
    Cmd lset = bd_sys(3, 2);
    lset.set(SYS_LTERM_VALID, 1);
    lset.set(SYS_OPERAND, reg);
    cmodel_call_atomic(0, lset.w, ENGINE_BD);
    own.set(BD_CMD_ID, 4);
    cmodel_call_atomic(0, own.w, ENGINE_BD);
    wait_id(ENGINE_BD, 4);
    EXPECT_EQ(get_lane_mask(own.w), reg);
    Cmd clear = bd_sys(5, 2);
    clear.set(SYS_OPERAND, 0x5);
    cmodel_call_atomic(0, clear.w, ENGINE_BD);
    wait_id(ENGINE_BD, 5);
    // Both flags clear: the register is loaded, the command's own field wins.
    EXPECT_FALSE(get_lterm_valid());
    EXPECT_EQ(get_lane_mask(own.w), 0x00ff00ff00ff00ffull);
    Cmd short_cmd = bd_long_nop(0);
    short_cmd.set(BD_SHORT_FLAG, 1);
    EXPECT_EQ(get_lane_mask(short_cmd.w), ~0ull);
    own.set(BD_CMD_ID, 6);
    cmodel_call_atomic(0, own.w, ENGINE_BD);
    wait_id(ENGINE_BD, 6);
    Cmd sys_probe = bd_sys(0, 0);
    EXPECT_EQ(get_lane_mask(sys_probe.w), ~0ull);  // reset restored all ones

    // Codes 0, 1, 5 and 6 leave register and flags alone.
    Cmd keep = bd_sys(7, 2);
    keep.set(SYS_STERM_VALID, 1);
    keep.set(SYS_OPERAND, reg);
    cmodel_call_atomic(0, keep.w, ENGINE_BD);
    uint32_t id = 8;
    for (uint32_t op : {0u, 1u, 5u, 6u}) {
        Cmd other = bd_sys(id++, op);
        other.set(SYS_OPERAND, 0x77);
        other.set(SYS_LTERM_VALID, 1);
        cmodel_call_atomic(0, other.w, ENGINE_BD);
    }
    wait_id(ENGINE_BD, id - 1);
    EXPECT_EQ(get_lane_mask(sys_probe.w), reg);
    EXPECT_TRUE(get_sterm_valid());
    EXPECT_FALSE(get_lterm_valid());
}

TEST_F(RuntimeTest, LaneMaskFromLocalMemory) {
    // Code 3: one row of 64 bytes in lane 2.
    uint8_t *lane2 = get_local_memaddr_by_node(0, 2);
    for (int i = 0; i < 64; i++) lane2[0x100 + i] = (i % 2 == 0) ? (uint8_t)(i + 1) : 0;
    Cmd row = bd_sys(1, 3);
    row.set(SYS_STERM_VALID, 1);
    row.set(SYS_OPERAND, 2u << 18 | 0x100);
    cmodel_call_atomic(0, row.w, ENGINE_BD);
    wait_id(ENGINE_BD, 1);
    Cmd probe = bd_sys(0, 0);
    EXPECT_EQ(get_lane_mask(probe.w), 0x5555555555555555ull);
    // Code 4: one byte per lane from lane 0.
    for (int lane = 0; lane < 64; lane++)
        get_local_memaddr_by_node(0, lane)[0x40] = lane % 3 == 0 ? 9 : 0;
    Cmd per_lane = bd_sys(2, 4);
    per_lane.set(SYS_OPERAND, 0x40);
    cmodel_call_atomic(0, per_lane.w, ENGINE_BD);
    wait_id(ENGINE_BD, 2);
    uint64_t expect = 0;
    for (int lane = 0; lane < 64; lane += 3) expect |= 1ull << lane;
    EXPECT_EQ(get_lane_mask(probe.w), expect);
}

TEST_F(RuntimeTest, PrebuiltStreamsRunToTheirEndCommands) {
    EXPECT_EQ(cmodel_multi_engine(kGlobal, kGlobal, false, false, 0), 0);
    int32_t w, r, cnt;
    qk::fifo_state(0, ENGINE_BD, &w, &r, &cnt);
    EXPECT_EQ(w, 0);

    std::vector<Cmd> bd;
    for (uint32_t i = 1; i <= 300; i++) bd.push_back(bd_sys(i, SYS_BARRIER));
    bd.push_back(bd_sys(301, SYS_END));
    std::vector<Cmd> gd;
    for (uint32_t i = 1; i <= 40; i++) gd.push_back(gdma_sys(i, 1));
    gd.push_back(gdma_sys(41, 0));  // the GDMA end command
    for (size_t i = 0; i < bd.size(); i++)
        host_dma_copy_s2d_cmodel(kGlobal + 16 * i, bd[i].w, 16, 0);
    const uint64_t g_base = kGlobal + 0x10000;
    for (size_t i = 0; i < gd.size(); i++)
        host_dma_copy_s2d_cmodel(g_base + 16 * i, gd[i].w, 16, 0);
    EXPECT_EQ(cmodel_multi_engine(kGlobal, g_base, true, true, 0), 0);
    wait_id(ENGINE_BD, 301);
    wait_id(ENGINE_GDMA, 41);
}

TEST_F(RuntimeTest, StreamRunningPastGlobalMemoryIsRefused) {
    const uint64_t size = cmodel_get_global_mem_size(0);
    Cmd c = bd_sys(1, SYS_BARRIER);
    host_dma_copy_s2d_cmodel(kGlobal + size - 16, c.w, 16, 0);
    EXPECT_EXIT(QK_DEATH(cmodel_multi_engine(kGlobal + size - 16, 0, true, false, 0)),
                testing::ExitedWithCode(255),
                "^ASSERT qet9k/cmodel/src/cmodel_runtime: cmodel_multi_engine: [0-9]+: ");
    EXPECT_EXIT(QK_DEATH(cmodel_multi_engine(kGlobal + size - 8, 0, true, false, 0)),
                testing::ExitedWithCode(255), "outside global memory");
}

TEST_F(RuntimeTest, EngineThreadDispatchesThePoolingFamily) {
    // bd_func 1 reaches the family's entry, which refuses an eu_type outside
    // its table; an empty max pooling (no batch items) stores nothing.
    Cmd pd = bd_long_nop(1, BD_PD, 3);
    EXPECT_EXIT(QK_DEATH(cmodel_call_atomic(0, pd.w, ENGINE_BD); wait_id(ENGINE_BD, 1)),
                testing::ExitedWithCode(255),
                qk_test::assert_re("qet9k/cmodel/src/atomic_pooling_depthwise",
                                   "atomic_pooling_depthwise", "[0-9]+", "0", "none."));
    Cmd empty = bd_long_nop(1, BD_PD, PD_MAX);
    empty.set(POOL_STRIDE_H, 1);
    empty.set(POOL_STRIDE_W, 1);
    empty.set(POOL_OUTPUT_H, 1);  // the window formula for an empty window
    empty.set(POOL_OUTPUT_W, 1);
    cmodel_call_atomic(0, empty.w, ENGINE_BD);
    wait_id(ENGINE_BD, 1);
    // bd_func 7 runs nothing and resets the registers.
    Cmd set = bd_sys(1, 2);
    set.set(SYS_STERM_VALID, 1);
    set.set(SYS_OPERAND, 3);
    cmodel_call_atomic(0, set.w, ENGINE_BD);
    Cmd nop = bd_long_nop(2, 7);
    cmodel_call_atomic(0, nop.w, ENGINE_BD);
    wait_id(ENGINE_BD, 2);
    EXPECT_FALSE(get_sterm_valid());
    Cmd probe = bd_sys(0, 0);
    EXPECT_EQ(get_lane_mask(probe.w), ~0ull);
}

long file_size(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (long)st.st_size : -1;
}

TEST(RuntimeLife, DataDumpOfTheChosenCommand) {
    char dir_tmpl[] = "/tmp/qk_dump_XXXXXX";
    ASSERT_NE(mkdtemp(dir_tmpl), nullptr);
    char old_cwd[4096];
    ASSERT_NE(getcwd(old_cwd, sizeof(old_cwd)), nullptr);
    ASSERT_EQ(chdir(dir_tmpl), 0);
    setenv("DUMP_BDCID_DATA", "12", 1);
    ASSERT_EQ(cmodel_init(0, 1 << 20), 0);  // read once, when the node starts
    unsetenv("DUMP_BDCID_DATA");
    reset_all_engine_cmd_id(0);
    uint32_t id = 0;
    for (uint32_t bd_id : {11u, 12u, 13u}) {
        Cmd row = bd_sys(bd_id, 3);
        row.set(SYS_OPERAND, 0x200);
        cmodel_call_atomic(0, row.w, ENGINE_BD);
        id = bd_id;
    }
    wait_id(ENGINE_BD, id);
    reset_all_engine_cmd_id(0);
    Cmd per_lane = bd_sys(12, 4);
    per_lane.set(SYS_OPERAND, 0x200);
    cmodel_call_atomic(0, per_lane.w, ENGINE_BD);
    wait_id(ENGINE_BD, 12);
    cmodel_deinit(0);
    EXPECT_EQ(file_size("input0-1x1x1x64xINT8.dat"), 64);
    EXPECT_EQ(file_size("input1-1x64x1x1xINT8.dat"), 64);
    EXPECT_EQ(file_size("input2-1x1x1x64xINT8.dat"), -1);
    unlink("input0-1x1x1x64xINT8.dat");
    unlink("input1-1x64x1x1xINT8.dat");
    ASSERT_EQ(chdir(old_cwd), 0);
    EXPECT_EQ(rmdir(dir_tmpl), 0);  // nothing else was written
}

TEST(RuntimeLife, CallOnAnUninitialisedNodeStops) {
    Cmd c = bd_sys(1, SYS_BARRIER);
    EXPECT_EXIT(QK_DEATH(cmodel_call_atomic(0, c.w, ENGINE_BD)), testing::ExitedWithCode(255),
                qk_test::assert_re("qet9k/cmodel/src/cmodel_runtime", "cmodel_call_atomic", "[0-9]+",
                                   "get_nodechip_status(node_idx) == 1", "none."));
}

// Every entry that takes an engine id refuses one outside 0..4 before it
// touches a queue, a counter or an id.
TEST(RuntimeLife, EngineIdsOutsideTheEnginesAreRefused) {
    // Each entry with some of the ids outside the table: just past it, large,
    // negative.
    struct entry {
        const char *func;
        std::function<void(int)> call;
        std::vector<int> ids;
    };
    Cmd c = bd_sys(1, SYS_BARRIER);
    const entry entries[] = {
        {"cmodel_call_atomic", [&](int eng) { cmodel_call_atomic(0, c.w, eng); }, {5, 1000}},
        {"get_sync_id", [](int eng) { get_sync_id(0, eng); }, {-1}},
        {"set_sync_id", [](int eng) { set_sync_id(0, eng, 1); }, {INT_MIN}},
        {"send_command_to_fifo",
         [&](int eng) {
             bool accepted = false;
             send_command_to_fifo(0, c.w, eng, &accepted);
         },
         {7}},
    };
    for (const entry &e : entries) {
        for (int eng : e.ids) {
            EXPECT_EXIT(
                {
                    cmodel_init(0, 1 << 20);
                    qk_test::stdout_to_stderr();
                    e.call(eng);
                },
                testing::ExitedWithCode(255),
                qk_test::assert_re("qet9k/cmodel/src/cmodel_runtime", e.func, "[0-9]+", "0",
                                   "NO SUCH ENGINE ID!"))
                << e.func << " " << eng;
        }
    }
    // The engines themselves still answer.
    ASSERT_EQ(cmodel_init(0, 1 << 20), 0);
    for (int eng = 0; eng < ENGINE_NUM; eng++) {
        set_sync_id(0, eng, 40 + eng);
        EXPECT_EQ(get_sync_id(0, eng), 40u + eng);
    }
    reset_all_engine_cmd_id(0);
    cmodel_deinit(0);
}

}  // namespace

}  // namespace qet9k_cmodel_cmodel_runtime_test
