// The commands the reorder and pad layers issue, recorded with the model off:
// how many DMA copies and fills, in which order, and how many tensor-engine
// operations, where the layers fix them.
#include <gtest/gtest.h>

#include <vector>

#include "base_def.h"
#include "cmd_fields.h"
#include "cmodel_cmd_mapping.h"
#include "cmodel_common.h"
#include "cmodel_memory.h"
#include "nodechip_pad.h"
#include "nodechip_reverse.h"
#include "nodechip_shuffle_channel.h"
#include "qet9k/firmware_base/recorder_helpers.h"

namespace firmware_core_global_layer_reorder_pad_commands_test {

namespace {

constexpr uint64_t kIn = 0x100000000ull, kOut = 0x101000000ull, kBuf = 0x102000000ull;

// The DMA commands of a recorded stream, without the closing end command.
std::vector<const uint32_t *> dma_commands(const qk_test::recorded_streams &s) {
    std::vector<const uint32_t *> cmds;
    for (size_t at = 0; cmds.size() + 1 < s.gdma_id;
         at += get_cmd_bytesize(s.gdma.data() + at, ENGINE_GDMA) / 4)
        cmds.push_back(s.gdma.data() + at);
    return cmds;
}

uint64_t dst_of(const uint32_t *cmd) {
    return get_reg_id_val(cmd, GDMA_DST_ADDR_L32) | get_reg_id_val(cmd, GDMA_DST_ADDR_H8) << 32;
}

int tensor_ops(const qk_test::recorded_streams &s) { return (int)s.bd_id - 1; }

// The recorder needs a node; the model itself stays off.
class ReorderCommands : public ::testing::Test {
protected:
    // A node that holds the operands: some layers check them whole once
    // their first step is recorded.
    void SetUp() override { ASSERT_EQ(cmodel_init(0, 64ull << 20), 0); }
    void TearDown() override { cmodel_deinit(0); }
};
using PadCommands = ReorderCommands;

TEST_F(ReorderCommands, RollIssuesOneCopyPerNonEmptySegment) {
    struct roll_case {
        std::vector<int> shape, axes, offs;
        size_t copies;
    };
    const roll_case cases[] = {
        {{2, 3, 4, 5}, {1, 2}, {1, 1}, 4},
        {{4, 10}, {1}, {3}, 2},
        {{4, 10}, {1}, {0}, 1},
        {{4, 10}, {1}, {10}, 1},
        {{2, 3, 4, 5}, {1, 2}, {0, 2}, 2},
        {{300, 300, 10}, {2}, {4}, 2},
    };
    for (const roll_case &c : cases) {
        const qk_test::recorded_streams s = qk_test::record_kernel_streams([&] {
            nodechip_swap_dim(kIn, kOut, c.shape.data(), (int)c.shape.size(),
                              (int)c.axes.size(), c.axes.data(), c.offs.data(), DT_FP32);
        });
        EXPECT_EQ(dma_commands(s).size(), c.copies) << c.shape.size() << "-d " << c.offs[0];
        EXPECT_EQ(tensor_ops(s), 0);
    }
}

TEST_F(ReorderCommands, ChannelCopies) {
    const int shape[4] = {2, 3, 4, 5}, order[3] = {2, 1, 0};
    qk_test::recorded_streams s = qk_test::record_kernel_streams(
        [&] { nodechip_swap_channel(kIn, kOut, shape, order, 4, DT_FP32); });
    std::vector<const uint32_t *> cmds = dma_commands(s);
    ASSERT_EQ(cmds.size(), 3u);
    for (int i = 0; i < 3; i++) EXPECT_EQ(dst_of(cmds[i]), kOut + (uint64_t)i * 80);
    const int six[4] = {2, 6, 3, 4};
    s = qk_test::record_kernel_streams(
        [&] { nodechip_shuffle_channel(kIn, kOut, six, 4, 2, DT_FP32); });
    cmds = dma_commands(s);
    ASSERT_EQ(cmds.size(), 3u);  // one per column of the group
    for (int j = 0; j < 3; j++) EXPECT_EQ(dst_of(cmds[j]), kOut + (uint64_t)j * 2 * 48);
}

TEST_F(ReorderCommands, ReverseRunsTwoTilesThroughThePipeline) {
    const int shape[2] = {70, 8};
    const qk_test::recorded_streams s = qk_test::record_kernel_streams(
        [&] { nodechip_reverse(kIn, kOut, shape, 2, 1, DT_FP32); });
    const std::vector<const uint32_t *> cmds = dma_commands(s);
    ASSERT_EQ(cmds.size(), 4u);  // load 0, load 1, store 0, store 1
    EXPECT_EQ(dst_of(cmds[2]), kOut);
    EXPECT_EQ(dst_of(cmds[3]), kOut + 64 * 8 * 4);
    // Nothing to do: no command at all.
    const qk_test::recorded_streams none = qk_test::record_kernel_streams(
        [&] { nodechip_reverse(kIn, kOut, shape, 2, 2, DT_FP32); });
    EXPECT_EQ(none.gdma_id, 1u);
    EXPECT_EQ(none.bd_id, 1u);
}

TEST_F(PadCommands, ConstantFillsInTheirOrder) {
    // (2, 3, 4, 5) padded by 1 before and 1 after everywhere: (4, 5, 6, 7).
    const int pad[4][2] = {{1, 1}, {1, 1}, {1, 1}, {1, 1}};
    const qk_test::recorded_streams s = qk_test::record_kernel_streams(
        [&] { nodechip_pad(kIn, kOut, 2, 3, 4, 5, 0.f, pad, PAD_CONSTANT, DT_FP32); });
    const std::vector<const uint32_t *> cmds = dma_commands(s);
    ASSERT_EQ(cmds.size(), 9u);
    const uint64_t Sn = 5 * 6 * 7 * 4, Sc = 6 * 7 * 4, Sh = 7 * 4;
    const uint64_t o2 = Sn, o4 = o2 + Sc, o6 = o4 + Sh;
    const uint64_t want[9] = {
        o6 + 4,                                    // the interior
        o6, o6 + 6 * 4, o4, o4 + 5 * Sh,           // w before, after; h before, after
        o2, o2 + 4 * Sc, 0, 3 * Sn,                // c before, after; n before, after
    };
    for (int i = 0; i < 9; i++) EXPECT_EQ(dst_of(cmds[i]), kOut + want[i]) << i;
}

TEST_F(PadCommands, ReflectCopiesOneSlicePerPaddedSlice) {
    const int pad[4][2] = {{0, 0}, {1, 0}, {2, 1}, {2, 1}};
    for (int type : {PAD_REFLECT, PAD_SYMMETRIC}) {
        const qk_test::recorded_streams s = qk_test::record_kernel_streams(
            [&] { nodechip_pad(kIn, kOut, 2, 3, 4, 5, 0.f, pad, type, DT_FP32); });
        EXPECT_EQ(dma_commands(s).size(), 1u + 7u) << type;
        EXPECT_EQ(tensor_ops(s), 0);
    }
}

TEST_F(PadCommands, ReplicateSlicesTheChannels) {
    // 200 channels of a 4200-element column, 4 wide: 64 channels per slice.
    const int pad[4][2] = {{0, 0}, {0, 0}, {0, 0}, {4, 0}};
    const qk_test::recorded_streams s = qk_test::record_kernel_streams(
        [&] { nodechip_pad(kIn, kOut, 1, 200, 4200, 1, 0.f, pad, PAD_REPLICATE, DT_FP32); });
    EXPECT_EQ(tensor_ops(s), 4);                   // one widening per slice
    EXPECT_EQ(dma_commands(s).size(), 1u + 4u + 4u);  // interior, loads, stores
    // Small enough for one slice per side.
    const int hw[4][2] = {{0, 0}, {0, 0}, {1, 2}, {2, 1}};
    const qk_test::recorded_streams one = qk_test::record_kernel_streams(
        [&] { nodechip_pad(kIn, kOut, 2, 3, 4, 5, 0.f, hw, PAD_EDGE, DT_FP32); });
    EXPECT_EQ(tensor_ops(one), 4);
    EXPECT_EQ(dma_commands(one).size(), 1u + 4u + 4u);
}

TEST_F(PadCommands, FiveAxisPasses) {
    // d, h, w only: one pass, so one interior copy (and its fills).
    const int dhw[5][2] = {{0, 0}, {0, 0}, {1, 0}, {0, 0}, {0, 0}};
    qk_test::recorded_streams s = qk_test::record_kernel_streams([&] {
        nodechip_pad3d(kIn, kOut, 0, 2, 3, 2, 3, 4, 0.f, dhw, PAD_CONSTANT, DT_FP32);
    });
    std::vector<const uint32_t *> cmds = dma_commands(s);
    ASSERT_EQ(cmds.size(), 2u);
    EXPECT_EQ(dst_of(cmds[0]), kOut + 3 * 4 * 4);  // past one padded d slice
    // With a c pad: the first pass into the buffer, the second from it.
    const int nc[5][2] = {{0, 0}, {1, 0}, {1, 0}, {0, 0}, {0, 0}};
    s = qk_test::record_kernel_streams([&] {
        nodechip_pad3d(kIn, kOut, kBuf, 2, 3, 2, 3, 4, 0.f, nc, PAD_CONSTANT, DT_FP32);
    });
    cmds = dma_commands(s);
    ASSERT_EQ(cmds.size(), 4u);
    EXPECT_EQ(dst_of(cmds[0]), kBuf + 3 * 4 * 4);
    EXPECT_EQ(dst_of(cmds[1]), kBuf);
    EXPECT_EQ(dst_of(cmds[2]), kOut + 3 * 3 * 4 * 4);
    EXPECT_EQ(dst_of(cmds[3]), kOut);
}

}  // namespace

}  // namespace firmware_core_global_layer_reorder_pad_commands_test
