// The DMA model on the DMA engine thread: commands queued with
// cmodel_call_atomic run in queue order, publish their finished ids, and the
// filter count of a masked select is there for the thread that waited.
// labels: threads
#include <gtest/gtest.h>

#include <cstring>

#include "atomic_dma.h"
#include "base_def.h"
#include "cmd_fields.h"
#include "cmodel_memory.h"
#include "cmodel_runtime.h"
#include "common/death_helpers.h"
#include "qet9k/cmodel/dma_test_cmds.h"
#include "qk_wait.h"

namespace qet9k_cmodel_atomic_dma_engine_test {

namespace {

using namespace dma_test;

class DmaEngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(cmodel_init(0, kGlobalSize), 0);
        reset_all_engine_cmd_id(0);
        (void)get_gdma_filter_res_num();
    }
    void TearDown() override { cmodel_deinit(0); }
};

void wait_gdma(uint32_t id) {
    qk::wait_until([&] { return get_sync_id(0, ENGINE_GDMA) >= id; });
}

// A 1x4x4x4 INT8 tensor move with the engine's strides.
Dma move(uint32_t id, uint64_t src, uint64_t dst) {
    Dma d;
    d.type(0, 0, 0).src(src).dst(dst).src_shape(1, 4, 4, 4).set(GDMA_SHAPE_COPY, 1);
    return d.set(GDMA_CMD_ID, id);
}

TEST_F(DmaEngineTest, MovesRunInQueueOrder) {
    for (int i = 0; i < 64; i++) wr<uint8_t>(kGlobal + 0x100 + i, i);
    Dma load = move(1, kGlobal + 0x100, laddr(8, 0));
    Dma store = move(2, laddr(8, 0), kGlobal + 0x200);
    cmodel_call_atomic(0, load.w, ENGINE_GDMA);
    cmodel_call_atomic(0, store.w, ENGINE_GDMA);
    wait_gdma(2);
    for (int i = 0; i < 64; i++) EXPECT_EQ(rd<uint8_t>(kGlobal + 0x200 + i), i);
    // Channel c of the load lies in lane 8 + c.
    for (int c = 0; c < 4; c++) EXPECT_EQ(rd<uint8_t>(laddr(8 + c, 15)), 16 * c + 15);
}

TEST_F(DmaEngineTest, MaskedSelectAndQueryRounds) {
    for (int i = 0; i < 64; i++) wr<uint32_t>(kGlobal + 0x100 + 4 * i, i);
    for (uint32_t round = 1; round <= 1000; round++) {
        const uint32_t picked = round % 64;
        for (uint32_t i = 0; i < 64; i++) wr<uint8_t>(kGlobal + 0x400 + i, i < picked);
        Dma d;
        d.type(2, 0, 4).src(kGlobal + 0x100).third(kGlobal + 0x400).dst(kGlobal + 0x1000);
        d.set(GDMA_SECOND_FORMAT, 0).src_shape(1, 2, 4, 8).set(GDMA_CMD_ID, round);
        cmodel_call_atomic(0, d.w, ENGINE_GDMA);
        wait_gdma(round);
        ASSERT_EQ(get_gdma_filter_res_num(), picked) << round;
        ASSERT_EQ(get_gdma_filter_res_num(), 0u);
        if (picked) {
            ASSERT_EQ(rd<uint32_t>(kGlobal + 0x1000 + 4 * (picked - 1)), picked - 1);
        }
    }
}

TEST_F(DmaEngineTest, RefusalStopsTheProcessFromTheEngineThread) {
    Dma d;
    d.type(0, 0, 2).src(kGlobal).dst(kGlobal + 0x10000);
    d.src_shape(2, 3, 4, 5).dst_shape(2, 3, 4, 4).set(GDMA_CMD_ID, 1);
    EXPECT_EXIT(QK_DEATH(cmodel_call_atomic(0, d.w, ENGINE_GDMA); wait_gdma(1)),
                testing::ExitedWithCode(255),
                qk_test::assert_re("qet9k/cmodel/src/atomic_dma", "neuron_move", "[0-9]+",
                                   "dst_count == src_count",
                                   "dst_count=96 and src_count=120 must be the same"));
}

}  // namespace

}  // namespace qet9k_cmodel_atomic_dma_engine_test
