// DMA encoders with the model on: the commands run on the DMA engine's
// thread, the filter-count query waits for them and reads the node's count.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "atomic_dma_gen_cmd.h"
#include "base_def.h"
#include "cmodel_cmd_id.h"
#include "cmodel_memory.h"
#include "qet9k/firmware_base/recorder_helpers.h"
#include "store_cmd.h"

namespace qet9k_firmware_base_atomic_dma_gen_cmd_model_test {

namespace {

constexpr uint64_t kGlobal = GLOBAL_MEM_START_ADDR;

class DmaEncoderModelTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(cmodel_init(0, 1 << 20), 0);
        init_cmd_id_node(&node_);
    }
    void TearDown() override { cmodel_deinit(0); }

    void put(uint64_t addr, const void *src, size_t len) {
        host_dma_copy_s2d_cmodel(addr, src, len, 0);
    }
    template <typename T>
    std::vector<T> get(uint64_t addr, size_t count) {
        std::vector<T> out(count);
        host_dma_copy_d2s_cmodel(out.data(), addr, count * sizeof(T), 0);
        return out;
    }
    void wait() { poll_all_engine_done_internal(&node_); }

    cmd_id_node node_{};
};

// Masked select of 1x1x2x3 INT16 values under the INT8 mask 0 1 0 1 1 0:
// three values packed at the destination, the query answers 3, then 0.
TEST_F(DmaEncoderModelTest, MaskedSelectThenQuery) {
    const int16_t src[6] = {10, -11, 12, -13, 14, 15};
    const int8_t mask[6] = {0, 1, 0, 1, 1, 0};
    const int16_t guard[6] = {0x5a5a, 0x5a5a, 0x5a5a, 0x5a5a, 0x5a5a, 0x5a5a};
    put(kGlobal, src, sizeof(src));
    put(kGlobal + 0x100, mask, sizeof(mask));
    put(kGlobal + 0x200, guard, sizeof(guard));
    tensor_general_move_with_mask_gen_cmd(kGlobal, 0, kGlobal + 0x100, 0, 0, kGlobal + 0x200,
                                          INT16, INT8, 1, 1, 2, 3, GDMA_VALUE_DIR_S2S, &node_);
    EXPECT_EQ(get_gdma_filter_res_num_gen_cmd(&node_), 3u);
    EXPECT_EQ(get_gdma_filter_res_num_gen_cmd(&node_), 0u);
    EXPECT_EQ(get<int16_t>(kGlobal + 0x200, 6),
              (std::vector<int16_t>{-11, -13, 14, 0x5a5a, 0x5a5a, 0x5a5a}));
    // The query issues nothing: the ids are where the masked select left them.
    EXPECT_EQ(node_.gdma_cmd_id, 1u);
    EXPECT_EQ(node_.bd_cmd_id, 0u);
}

// Nonzero from local memory: indices of the non-zero INT8 elements, first
// index 10, as 16-bit values.
TEST_F(DmaEncoderModelTest, NonzeroFromLocalMemoryThenQuery) {
    const int8_t src[4] = {0, 5, 0, 7};
    put(kGlobal, src, sizeof(src));
    tensor_align_move_gen_cmd(0x40, 3, kGlobal, 1, 1, 1, 4, INT8, GDMA_VALUE_DIR_S2L, 0, &node_);
    tensor_move_nonzero_gen_cmd(0x40, 3, kGlobal + 0x100, INT8, INT16, 1, 1, 1, 4, 10,
                                GDMA_VALUE_DIR_L2S, &node_);
    EXPECT_EQ(get_gdma_filter_res_num_gen_cmd(&node_), 2u);
    EXPECT_EQ(get<uint16_t>(kGlobal + 0x100, 2), (std::vector<uint16_t>{11, 13}));
}

// With recording on as well, the masked select is recorded and the query
// records nothing: the next command still carries the id the recorder
// expects, and the process goes on.
TEST_F(DmaEncoderModelTest, QueryWithRecordingOn) {
    qk_test::SwitchGuard guard;
    allow_store_cmd();
    qk_test::Recording rec(false, true);
    const int32_t src[4] = {1, 2, 3, 4};
    const int32_t mask[4] = {1, 0, 0, 1};
    put(kGlobal, src, sizeof(src));
    put(kGlobal + 0x100, mask, sizeof(mask));
    tensor_general_move_with_mask_gen_cmd(kGlobal, 0, kGlobal + 0x100, 0, 0, kGlobal + 0x200,
                                          INT32, INT32, 1, 1, 1, 4, GDMA_VALUE_DIR_S2S,
                                          &rec.node);
    EXPECT_EQ(get_gdma_filter_res_num_gen_cmd(&rec.node), 2u);
    EXPECT_EQ(rec.gdma_words.size(), 24u);
    general_gdma_gen_cmd(kGlobal + 0x200, kGlobal + 0x300, INT32, 2, &rec.node);
    poll_all_engine_done_internal(&rec.node);
    EXPECT_EQ(rec.gdma_words.size(), 48u);
    EXPECT_EQ(rec.gdma_group[0], 2u);
    EXPECT_EQ(get<int32_t>(kGlobal + 0x300, 2), (std::vector<int32_t>{1, 4}));
}

// Rounds of masked select plus query on one node: each query sees exactly
// its own command's count.
TEST_F(DmaEncoderModelTest, ManyRoundsOfSelectAndQuery) {
    std::vector<int8_t> mask(64);
    std::vector<int8_t> src(64);
    for (int i = 0; i < 64; i++) src[i] = (int8_t)i;
    put(kGlobal, src.data(), src.size());
    for (uint32_t round = 0; round < 1000; round++) {
        const uint32_t want = round % 65;
        for (uint32_t i = 0; i < 64; i++) mask[i] = i < want ? 1 : 0;
        put(kGlobal + 0x100, mask.data(), mask.size());
        tensor_general_move_with_mask_gen_cmd(kGlobal, 0, kGlobal + 0x100, 0, 0,
                                              kGlobal + 0x200, INT8, INT8, 1, 1, 1, 64,
                                              GDMA_VALUE_DIR_S2S, &node_);
        ASSERT_EQ(get_gdma_filter_res_num_gen_cmd(&node_), want) << round;
        if (node_.gdma_cmd_id > 500000) init_cmd_id_node(&node_);
    }
}

// Encoded moves carry real data: a system tensor into local memory from lane
// 62 (channel 2 wraps to lane 0, one channel slot further), a constant fill
// and a flat copy, read back against a plain reference.
TEST_F(DmaEncoderModelTest, MovesFillAndCopyReachTheMemories) {
    // 1x3x2x2 INT16 into lane 62 at offset 0x80, aligned layout: C stride 32
    // elements (one 64-byte row), so channel 2 sits in lane 0 at 0x80 + 64.
    int16_t src[12];
    for (int i = 0; i < 12; i++) src[i] = (int16_t)(100 + i);
    put(kGlobal, src, sizeof(src));
    tensor_align_move_gen_cmd(0x80, 62, kGlobal, 1, 3, 2, 2, INT16, GDMA_VALUE_DIR_S2L, 0,
                              &node_);
    // Back out to global memory with the same layout.
    tensor_align_move_gen_cmd(0x80, 62, kGlobal + 0x1000, 1, 3, 2, 2, INT16, GDMA_VALUE_DIR_L2S,
                              0, &node_);
    // FP32 constant 1.5 over 2x3x4x5 dense in global memory.
    const float one_half = 1.5f;
    fill_constant_gen_global_cmd_stride(kGlobal + 0x2000, &one_half, FP32, 2, 3, 4, 5, 0, 0, 0, 0,
                                        0, &node_);
    general_gdma_gen_cmd(kGlobal, kGlobal + 0x3000, INT16, 12, &node_);
    wait();

    for (int c = 0; c < 3; c++) {
        const int lane = (62 + c) % 64;
        const int slot = (62 + c) / 64;
        const uint8_t *row = get_local_memaddr_by_node(0, lane) + 0x80 + slot * 64;
        int16_t got[4];
        memcpy(got, row, sizeof(got));
        for (int hw = 0; hw < 4; hw++) EXPECT_EQ(got[hw], src[c * 4 + hw]) << c << " " << hw;
    }
    EXPECT_EQ(get<int16_t>(kGlobal + 0x1000, 12), std::vector<int16_t>(src, src + 12));
    EXPECT_EQ(get<float>(kGlobal + 0x2000, 120), std::vector<float>(120, 1.5f));
    EXPECT_EQ(get<int16_t>(kGlobal + 0x3000, 12), std::vector<int16_t>(src, src + 12));
}

// Without the model the query answers 0 at once; nothing waits.
TEST_F(DmaEncoderModelTest, QueryWithoutModelAnswersZero) {
    const int8_t src[4] = {1, 1, 1, 1};
    put(kGlobal, src, sizeof(src));
    put(kGlobal + 0x100, src, sizeof(src));
    tensor_general_move_with_mask_gen_cmd(kGlobal, 0, kGlobal + 0x100, 0, 0, kGlobal + 0x200,
                                          INT8, INT8, 1, 1, 1, 4, GDMA_VALUE_DIR_S2S, &node_);
    {
        qk_test::SwitchGuard guard;
        forbid_atomic_cmodel();
        EXPECT_EQ(get_gdma_filter_res_num_gen_cmd(&node_), 0u);
    }
    EXPECT_EQ(get_gdma_filter_res_num_gen_cmd(&node_), 4u);
}

}  // namespace

}  // namespace qet9k_firmware_base_atomic_dma_gen_cmd_model_test
