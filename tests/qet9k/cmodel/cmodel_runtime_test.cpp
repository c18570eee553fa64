// Engine threads, queues, dependencies, dispatch and the lane-mask registers,
// driven through real engine threads.
// labels: threads
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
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
#include "qet9k/cmodel/dma_test_cmds.h"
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

// Round k: GDMA writes a row of lane 2 from the pattern of bits, BD waits for
// that GDMA id and loads the lane-mask register from the row, and a second
// GDMA command, which waits for the load, overwrites the row with the
// complement. Any other order leaves the complement in the register.
struct MaskRound {
    uint32_t k;
    uint64_t bits;
    std::vector<Cmd> bd;
    std::vector<dma_test::Dma> gdma;
};

MaskRound mask_round(uint32_t k) {
    MaskRound r{k, 0x9e3779b97f4a7c15ull * (k + 1) | 1, {}, {}};
    uint8_t rows[2][64];
    for (int i = 0; i < 64; i++) {
        rows[0][i] = (r.bits >> i & 1) ? (uint8_t)(i + 1) : 0;
        rows[1][i] = (r.bits >> i & 1) ? 0 : (uint8_t)(i + 1);
    }
    const uint64_t src = kGlobal + 0x1000 + 128 * (k % 64);
    host_dma_copy_s2d_cmodel(src, rows[0], 64, 0);
    host_dma_copy_s2d_cmodel(src + 64, rows[1], 64, 0);
    for (int j = 0; j < 2; j++) {
        dma_test::Dma d;
        d.type(0, 0, 0).src(src + 64 * j).dst(dma_test::laddr(2, 0x100)).src_shape(1, 1, 1, 64);
        d.set(GDMA_SHAPE_COPY, 1).set(GDMA_CMD_ID, 2 * k + 1 + j);
        if (j == 1) d.set(GDMA_DEP_BD_ID, 2 * k + 2);
        r.gdma.push_back(d);
    }
    r.bd.push_back(bd_sys(2 * k + 1, SYS_ID, 2 * k + 1, 1));
    Cmd row = bd_sys(2 * k + 2, 3);
    row.set(SYS_STERM_VALID, 1);
    row.set(SYS_OPERAND, 2u << 18 | 0x100);
    r.bd.push_back(row);
    return r;
}

void expect_round_ran(const MaskRound &r) {
    Cmd probe = bd_sys(0, 0);
    EXPECT_EQ(get_lane_mask(probe.w), r.bits) << "round " << r.k;
    const uint8_t *row = get_local_memaddr_by_node(0, 2) + 0x100;
    for (int i = 0; i < 64; i++)
        ASSERT_EQ(row[i], (r.bits >> i & 1) ? 0 : i + 1) << "round " << r.k << " byte " << i;
}

// Commands queued without ringing the engines, while their threads sleep,
// are run by the thread that waits for their ids, in queue order and with
// their dependencies on the other engine. With rings, the engine threads and
// waiters take turns over many rounds and every round keeps its order.
TEST_F(RuntimeTest, AWaiterRunsTheCommandsOfSleepingEnginesInOrder) {
    const auto lent = [] { return qk::lent_commands(0, ENGINE_BD) + qk::lent_commands(0, ENGINE_GDMA); };
    uint32_t k = 0;
    for (; k < 2; k++) {
        const MaskRound r = mask_round(k);
        // Idle this long, the engine threads sleep for tenths of a second.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const uint64_t before = lent();
        bool ok = false;
        for (const dma_test::Dma &d : r.gdma) {
            send_command_to_fifo(0, d.w, ENGINE_GDMA, &ok);
            ASSERT_TRUE(ok);
        }
        for (const Cmd &c : r.bd) {
            send_command_to_fifo(0, c.w, ENGINE_BD, &ok);
            ASSERT_TRUE(ok);
        }
        qk::wait_finished(0, 2 * k + 2, 2 * k + 2);
        EXPECT_GT(lent(), before) << "round " << k;
        expect_round_ran(r);
    }
    for (; k < 400; k++) {
        const MaskRound r = mask_round(k);
        if (k % 5 == 0) std::this_thread::sleep_for(std::chrono::microseconds(20 * (k % 7)));
        // The BD commands first: the load waits in its queue for the GDMA id.
        for (const Cmd &c : r.bd) cmodel_call_atomic(0, c.w, ENGINE_BD);
        for (const dma_test::Dma &d : r.gdma) cmodel_call_atomic(0, d.w, ENGINE_GDMA);
        qk::wait_finished(0, 2 * k + 2, 2 * k + 2);
        expect_round_ran(r);
        if (HasFatalFailure()) return;
    }
}

// Queues the command without ringing the engine: a sleeping engine thread
// does not see it until a waiter lends itself or the thread's sleep runs out.
template <typename C>
void queue_quietly(const C &c, int eng) {
    bool ok = false;
    send_command_to_fifo(0, c.w, eng, &ok);
    ASSERT_TRUE(ok);
}

// A GDMA command of the given id that waits for BD id dep: a row of zeros
// into lane 3.
dma_test::Dma gdma_after_bd(uint32_t id, uint32_t dep) {
    dma_test::Dma d;
    d.type(0, 0, 0).src(kGlobal + 0x3000).dst(dma_test::laddr(3, 0x200)).src_shape(1, 1, 1, 64);
    d.set(GDMA_SHAPE_COPY, 1).set(GDMA_CMD_ID, id).set(GDMA_DEP_BD_ID, dep);
    return d;
}

// Whether the engine's finished id reaches id within ms milliseconds, with no
// waiter lending itself: the engine thread alone must get there. The test
// looks every 50 us, so that the time limit holds to within that (a sleep on
// a doorbell would run to its own timeout first).
bool engine_reaches(int eng, uint32_t id, int ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (get_sync_id(0, eng) < id) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    return true;
}

void let_engines_sleep() { std::this_thread::sleep_for(std::chrono::milliseconds(200)); }

// A waiter that has waited past its spin, runs some of the commands it waits
// for and is then one command short (the last one waits for a GDMA id not yet
// queued) goes on waiting: it returns only once the ids are reached.
TEST_F(RuntimeTest, AWaiterThatRanSomeCommandsReturnsOnlyOnceItsIdsAreReached) {
    let_engines_sleep();
    queue_quietly(bd_sys(1, SYS_BARRIER), ENGINE_BD);
    queue_quietly(bd_sys(2, SYS_ID, 2, 1), ENGINE_BD);
    const uint64_t before = qk::lent_commands(0, ENGINE_GDMA);
    std::thread feeder([] {
        // The waiter, one command short on each engine, is asleep by now;
        // the first GDMA command comes unrung, and the waiter runs it when it
        // next looks.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        queue_quietly(gdma_sys(1), ENGINE_GDMA);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        Cmd last = gdma_sys(2);
        cmodel_call_atomic(0, last.w, ENGINE_GDMA);
    });
    qk::wait_finished(0, 2, 1);
    const uint32_t bd_at_return = get_sync_id(0, ENGINE_BD);
    const uint32_t gdma_at_return = get_sync_id(0, ENGINE_GDMA);
    feeder.join();
    EXPECT_EQ(bd_at_return, 2u);
    EXPECT_GE(gdma_at_return, 1u);
    EXPECT_GT(qk::lent_commands(0, ENGINE_GDMA), before);
}

// An engine thread waits for the dependency of a command; a waiter runs that
// command before the thread sees the dependency reached, the ids restart
// from 0 (a new request), and new commands come: the engine thread runs
// them, rather than wait for an id of the old numbering. The rounds where the
// engine thread ran the command itself test nothing; some rounds must not.
TEST_F(RuntimeTest, AnEngineThreadWhoseCommandAWaiterRanRunsTheNextAfterTheIdsRestart) {
    int lent_rounds = 0;
    for (int round = 0; round < 20; round++) {
        const dma_test::Dma blocked = gdma_after_bd(1, 5);
        cmodel_call_atomic(0, blocked.w, ENGINE_GDMA);
        // The engine thread takes the command and sleeps on its dependency.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        const uint64_t before = qk::lent_commands(0, ENGINE_GDMA);
        set_sync_id(0, ENGINE_BD, 5);
        qk::wait_finished(0, 0, 1);
        reset_all_engine_cmd_id(0);
        if (qk::lent_commands(0, ENGINE_GDMA) > before) lent_rounds++;
        Cmd next = gdma_sys(1);
        cmodel_call_atomic(0, next.w, ENGINE_GDMA);
        const bool ran = engine_reaches(ENGINE_GDMA, 1, 2000);
        if (!ran) set_sync_id(0, ENGINE_BD, 5);  // free the thread for the next test
        ASSERT_TRUE(ran) << "round " << round;
        qk::wait_finished(0, 0, 1);
        reset_all_engine_cmd_id(0);
    }
    EXPECT_GT(lent_rounds, 0);
}

// Hand-backs of an engine's run from a waiter to the engine thread. The
// commands are queued unrung while the engine threads sleep; the waiter runs
// what it can and stops at a command whose GDMA id is not there yet. Once the
// test publishes that id, with no waiter about, the engine thread runs the
// rest by itself: the waiter rang it when it left the run with work in it.
struct HandBackCase {
    const char *name;
    // BD commands 1..n: the GDMA id each waits for (0: none).
    std::vector<uint32_t> bd_deps;
    // The BD id the waiter waits for, and the GDMA id the test then publishes.
    uint32_t wait_bd, publish_gdma;
};

TEST_F(RuntimeTest, AWaiterHandsTheRunBackToTheEngineThread) {
    const HandBackCase cases[] = {
        {"blocked after one", {0, 1}, 1, 1},
        {"blocked after several", {0, 0, 0, 4, 4}, 3, 4},
        {"past two dependencies", {0, 2, 0, 3}, 1, 3},
    };
    for (const HandBackCase &c : cases) {
        SCOPED_TRACE(c.name);
        reset_all_engine_cmd_id(0);
        let_engines_sleep();
        const uint32_t n = (uint32_t)c.bd_deps.size();
        for (uint32_t i = 0; i < n; i++) {
            const uint32_t dep = c.bd_deps[i];
            queue_quietly(dep ? bd_sys(i + 1, SYS_ID, dep, 1) : bd_sys(i + 1, SYS_BARRIER), ENGINE_BD);
        }
        const uint64_t before = qk::lent_commands(0, ENGINE_BD);
        qk::wait_finished(0, c.wait_bd, 0);
        EXPECT_EQ(qk::lent_commands(0, ENGINE_BD) - before, c.wait_bd);
        EXPECT_EQ(get_sync_id(0, ENGINE_BD), c.wait_bd);
        set_sync_id(0, ENGINE_GDMA, c.publish_gdma);
        EXPECT_TRUE(engine_reaches(ENGINE_BD, n, 100));
        EXPECT_EQ(qk::lent_commands(0, ENGINE_BD) - before, c.wait_bd);
        qk::wait_finished(0, n, 0);
    }
    reset_all_engine_cmd_id(0);
}

uint64_t crossed() {
    return qk::crossed_commands(0, ENGINE_BD) + qk::crossed_commands(0, ENGINE_GDMA);
}

// Rounds whose every command but the first waits for the other engine's last
// one, run by the engine threads alone (the test polls the ids and lends no
// thread): an engine thread with nothing of its own to run takes the other
// engine's run and runs its commands, on either side of the chain. Every
// round keeps its order, and the ids never pass the last command run.
struct ChainCase {
    const char *name;
    // The BD commands of a round are queued before the GDMA ones.
    bool bd_first;
    // Every so many rounds the engine threads are left to sleep first (0:
    // never).
    uint32_t idle_every;
};

TEST_F(RuntimeTest, AnEngineThreadRunsTheOtherEnginesCommandsInOrder) {
    const ChainCase cases[] = {
        {"BD queued first", true, 0},
        {"GDMA queued first", false, 0},
        {"BD first after idle engines", true, 40},
        {"GDMA first after idle engines", false, 40},
    };
    for (const ChainCase &c : cases) {
        SCOPED_TRACE(c.name);
        reset_all_engine_cmd_id(0);
        const uint64_t before = crossed();
        for (uint32_t k = 0; k < 300; k++) {
            const MaskRound r = mask_round(k);
            if (c.idle_every != 0 && k % c.idle_every == 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            if (c.bd_first)
                for (const Cmd &b : r.bd) cmodel_call_atomic(0, b.w, ENGINE_BD);
            for (const dma_test::Dma &d : r.gdma) cmodel_call_atomic(0, d.w, ENGINE_GDMA);
            if (!c.bd_first)
                for (const Cmd &b : r.bd) cmodel_call_atomic(0, b.w, ENGINE_BD);
            wait_id(ENGINE_GDMA, 2 * k + 2);
            ASSERT_EQ(get_sync_id(0, ENGINE_BD), 2 * k + 2) << "round " << k;
            ASSERT_EQ(get_sync_id(0, ENGINE_GDMA), 2 * k + 2) << "round " << k;
            expect_round_ran(r);
            if (HasFatalFailure()) return;
        }
        EXPECT_GT(crossed() - before, 0u);
    }
    reset_all_engine_cmd_id(0);
}

// The GDMA engine thread waits for the dependency of its command; the BD
// thread, whose last command reaches it, runs that command itself, the ids
// restart from 0 (a new request), and a new GDMA command comes: the GDMA
// thread runs it, rather than wait for an id of the old numbering. Rounds
// where the GDMA thread ran the command itself test nothing; some must not.
TEST_F(RuntimeTest, AnEngineThreadWhoseCommandTheOtherThreadRanRunsTheNextAfterTheIdsRestart) {
    int crossed_rounds = 0;
    for (int round = 0; round < 20; round++) {
        const dma_test::Dma blocked = gdma_after_bd(1, 3);
        cmodel_call_atomic(0, blocked.w, ENGINE_GDMA);
        // The GDMA thread takes the command and sleeps on its dependency.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        const uint64_t before = qk::crossed_commands(0, ENGINE_GDMA);
        for (uint32_t id = 1; id <= 3; id++) {
            Cmd b = bd_sys(id, SYS_BARRIER);
            cmodel_call_atomic(0, b.w, ENGINE_BD);
        }
        wait_id(ENGINE_GDMA, 1);
        reset_all_engine_cmd_id(0);
        if (qk::crossed_commands(0, ENGINE_GDMA) > before) crossed_rounds++;
        Cmd next = gdma_sys(1);
        cmodel_call_atomic(0, next.w, ENGINE_GDMA);
        const bool ran = engine_reaches(ENGINE_GDMA, 1, 2000);
        if (!ran) set_sync_id(0, ENGINE_BD, 3);  // free the thread for the next test
        ASSERT_TRUE(ran) << "round " << round;
        reset_all_engine_cmd_id(0);
    }
    EXPECT_GT(crossed_rounds, 0);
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

// Ends the node on another thread: a termination that hangs ends the test
// program, with a message, instead of the test run.
void deinit_or_exit() {
    std::atomic<bool> done{false};
    std::thread ender([&] {
        cmodel_deinit(0);
        done.store(true, std::memory_order_release);
    });
    for (int i = 0; i < 2000 && !done.load(std::memory_order_acquire); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!done.load(std::memory_order_acquire)) {
        fprintf(stderr, "the node's termination hangs\n");
        std::_Exit(1);
    }
    ender.join();
}

// The node is terminated while the BD engine thread holds both engines' runs
// and runs a long line of GDMA moves (their first waits for the BD command
// the BD thread ran last): the BD thread leaves the GDMA run, every engine
// thread ends, and the node starts again. Some rounds must end in the middle
// of the moves with the BD thread running them.
TEST(RuntimeLife, TerminationWhileAThreadHoldsBothRuns) {
    // Moves of 4 MiB, 64 KiB into each lane.
    constexpr uint32_t kMoves = 100;
    int ended_while_crossed = 0;
    for (int round = 0; round < 6; round++) {
        ASSERT_EQ(cmodel_init(0, 16 << 20), 0);
        reset_all_engine_cmd_id(0);
        const dma_test::Dma first = gdma_after_bd(1, 1);
        cmodel_call_atomic(0, first.w, ENGINE_GDMA);
        for (uint32_t id = 2; id <= kMoves + 1; id++) {
            dma_test::Dma d;
            d.type(0, 0, 0).src(kGlobal + 0x10000).dst(dma_test::laddr(0, 0));
            d.src_shape(1, 64, 64, 1024);
            d.set(GDMA_SHAPE_COPY, 1).set(GDMA_CMD_ID, id);
            cmodel_call_atomic(0, d.w, ENGINE_GDMA);
        }
        // The GDMA thread takes the first command and waits for BD id 1.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        Cmd b = bd_sys(1, SYS_BARRIER);
        cmodel_call_atomic(0, b.w, ENGINE_BD);
        qk::wait_until([&] {
            return qk::crossed_commands(0, ENGINE_GDMA) >= 3 ||
                   get_sync_id(0, ENGINE_GDMA) >= kMoves / 2;
        });
        const uint64_t crossed_at_end = qk::crossed_commands(0, ENGINE_GDMA);
        deinit_or_exit();
        if (crossed_at_end >= 3 && get_sync_id(0, ENGINE_GDMA) < kMoves + 1) ended_while_crossed++;
    }
    EXPECT_GT(ended_while_crossed, 0);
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
