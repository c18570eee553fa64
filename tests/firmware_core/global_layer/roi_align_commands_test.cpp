// The commands of ROI align, recorded with the model off: per tile one DMA
// load of the input patch and one store of the pooled bins inside the
// pipeline's parallel sections, the sampling by four gathers on the tensor
// engine (two by rows, two by columns) and one pooling command; large grids
// add the window records (written to L2 once per ROI, loaded per tile) and
// pool by ROI average pooling; the position-sensitive form runs a tile per
// bin.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "cmodel_memory.h"
#include "command_order_util.h"
#include "nodechip_roi_align.h"
#include "tpu_chip.h"
#include "tpu_kernel.h"

namespace firmware_core_global_layer_roi_align_commands_test {

namespace {

constexpr uint64_t G = 0x100000000ull;
constexpr uint64_t kIn = G, kRois = G + 0x800000, kOut = G + 0x900000;

class RoiAlignCommands : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(cmodel_init(0, 16ull << 20), 0); }
    void TearDown() override { cmodel_deinit(0); }
};

struct counts {
    qk_test::recorded r;
    int gathers = 0, pools = 0, loads = 0, stores = 0, other_dma = 0, sections = 0;
    // Loads, stores, other DMA, gathers and pooling commands.
    std::string summary() const {
        return "L" + std::to_string(loads) + " S" + std::to_string(stores) + " D" +
               std::to_string(other_dma) + " gather" + std::to_string(gathers) + " pool" +
               std::to_string(pools);
    }
};

counts run(int C, int H, int W, int P, int ratio, const std::vector<float> &rois, int ps = 0) {
    memcpy(tpu_global_mem_addr(kRois), rois.data(), rois.size() * 4);
    counts c;
    c.r = qk_test::record([&] {
        nodechip_roi_align_parallel(kIn, kRois, kOut, 1, C, H, 1.0f, W, (int)rois.size() / 5, 5,
                                    P, P, ratio, ps, 0, 0, DT_FP32);
    });
    // Tensor-engine families: 1 pooling, 6 scatter-gather.
    for (int f : c.r.bd_funcs) {
        c.gathers += f == 6;
        c.pools += f == 1;
    }
    for (char ch : c.r.order) {
        c.loads += ch == 'L';
        c.stores += ch == 'S';
        c.other_dma += ch == 'D';
        c.sections += ch == '[';
    }
    return c;
}

TEST_F(RoiAlignCommands, SmallGridsTakeTheEngines) {
    // Two ROIs of one tile each (64 channels, 7 x 7 bins): a patch load, four
    // gathers, one average pooling and a store per ROI, in four sections each
    // (load, compute, store of one tile).
    const counts c = run(64, 20, 24, 7, 2, {0, 1, 2, 15, 12, 0, 4, 3, 20, 18});
    EXPECT_EQ(c.summary(), "L2 S2 D0 gather8 pool2");
    EXPECT_EQ(c.sections, 2 * 3);
    for (uint64_t src : c.r.load_src) EXPECT_GE(src, kIn);
    for (uint64_t dst : c.r.store_dst) EXPECT_GE(dst, kOut);
}

TEST_F(RoiAlignCommands, ChannelSlotsShareOneTile) {
    // 256 channels, four slots per lane, still one tile per ROI.
    const counts c = run(256, 20, 24, 7, 2, {0, 1, 2, 15, 12});
    EXPECT_EQ(c.summary(), "L1 S1 D0 gather4 pool1");
}

TEST_F(RoiAlignCommands, LargeGridsPoolByWindowRecords) {
    // Bins of 17 x 18 pixels: the records go to L2 (a DMA that is neither a
    // load nor a store of global memory) and come back with every tile.
    const counts c = run(4, 64, 64, 2, 0, {0, 2, 3, 38, 37});
    EXPECT_EQ(c.summary(), "L1 S1 D5 gather4 pool1");
}

TEST_F(RoiAlignCommands, LargeBlocksRunInTilesOfBinRows) {
    // 130 channels, bins of 17 pixels: tiles of two bin rows (the last one
    // short) and one channel slot, 3 x 4 tiles; the records of the four tile
    // sizes go to L2 once.
    const counts c = run(130, 120, 120, 7, 0, {0, 0, 0, 119, 119});
    EXPECT_EQ(c.summary(), "L12 S12 D16 gather48 pool12");
    EXPECT_EQ(c.sections, 12 + 2);
}

TEST_F(RoiAlignCommands, PositionSensitiveTilesEveryBin) {
    // 49 channels over 7 x 7 bins: one output channel, one tile per bin, each
    // loading its own input channel's patch.
    const counts c = run(49, 20, 24, 7, 2, {0, 1, 2, 15, 12}, 1);
    EXPECT_EQ(c.summary(), "L49 S49 D0 gather196 pool49");
    // Bin (ph, pw) reads channel ph x 7 + pw: loads 20 x 24 elements apart.
    ASSERT_EQ(c.r.load_src.size(), 49u);
    auto channel = [&](size_t i) { return (c.r.load_src[i] - kIn) / (20 * 24 * 4); };
    for (size_t i = 0; i < 49; i++) EXPECT_EQ(channel(i), i);
}

}  // namespace

}  // namespace firmware_core_global_layer_roi_align_commands_test
