// The commands of ROI pooling, recorded with the model off: every ROI's bin
// table (and, position-sensitive, the reciprocals of the bins' counts) is
// computed by the tensor engine and copied into L2 SRAM by DMA before the
// pipeline loads it; the processor writes nothing into the table. The ROI
// decode of PS-ROI pooling computes all ROIs in one pass of tensor-engine
// commands, one ROI per lane, and stores its three areas by DMA.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "base_def.h"
#include "cmd_fields.h"
#include "cmodel_common.h"
#include "cmodel_memory.h"
#include "command_order_util.h"
#include "nodechip_psroi_pooling.h"
#include "nodechip_roi_pooling.h"
#include "tpu_chip.h"
#include "tpu_kernel.h"

namespace firmware_core_global_layer_roi_pooling_commands_test {

namespace {

constexpr uint64_t kIn = GLOBAL_MEM_START_ADDR, kRois = GLOBAL_MEM_START_ADDR + 0x80000;
constexpr uint64_t kOut = GLOBAL_MEM_START_ADDR + 0xc0000;
constexpr uint64_t kScratch = GLOBAL_MEM_START_ADDR + 0x100000;

// One DMA command: source and destination.
struct dma {
    uint64_t src, dst;
};

struct roi_run {
    std::string order;          // 'B' tensor engine, 'D' DMA, in order of issue
    std::vector<dma> dmas;
};

class RoiPoolingCommands : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(cmodel_init(0, 1ull << 24), 0); }
    void TearDown() override {
        allow_atomic_cmodel_assert();
        cmodel_deinit(0);
    }

    // Records one call on one ROI (batch 0, x1, y1, x2, y2) of a 16 x 20 map.
    roi_run run(int c, int ph, int pw, int ps, const float (&box)[4]) {
        const float roi[5] = {0, box[0], box[1], box[2], box[3]};
        memcpy(tpu_global_mem_addr(kRois), roi, sizeof(roi));
        const qk_test::recorded_streams s = qk_test::record_kernel_streams([&] {
            nodechip_roi_pooling(kIn, kRois, kOut, 1, c, 16, 20, 1, 5, ph, pw, 1.0f, ps, DT_FP32);
        });
        roi_run r;
        const std::vector<const uint32_t *> cmds = qk_test::dma_commands(s.gdma, s.gdma_id - 1);
        for (const uint32_t *cmd : cmds)
            r.dmas.push_back({qk_test::addr_of(cmd, GDMA_SRC_ADDR_L32, GDMA_SRC_ADDR_H8),
                              qk_test::addr_of(cmd, GDMA_DST_ADDR_L32, GDMA_DST_ADDR_H8)});
        qk_test::recorded rec = qk_test::record([&] {
            nodechip_roi_pooling(kIn, kRois, kOut, 1, c, 16, 20, 1, 5, ph, pw, 1.0f, ps, DT_FP32);
        });
        for (char ch : rec.order)
            if (ch != '[' && ch != ']') r.order += ch == 'B' ? 'B' : 'D';
        return r;
    }
};

bool is_local(uint64_t a) { return a < L2_SRAM_START_ADDR; }

// The tensor-engine commands before the first DMA: the bin-table build.
size_t table_commands(const roi_run &r) { return r.order.find('D'); }

TEST_F(RoiPoolingCommands, PlainTableComesFromTheTensorEngine) {
    uint8_t *l2 = (uint8_t *)tpu_l2_sram_addr(tpu_l2_sram_get_start_addr());
    memset(l2, 0xab, 4096);
    const roi_run r = run(8, 3, 3, 0, {2, 3, 14, 12});
    // Tensor-engine commands first, then their records copied from local
    // memory to the start of the L2 SRAM.
    ASSERT_GT(table_commands(r), 10u) << r.order;
    ASSERT_GE(r.dmas.size(), 4u);
    EXPECT_TRUE(is_local(r.dmas[0].src));
    EXPECT_EQ(r.dmas[0].dst, L2_SRAM_START_ADDR);
    // The pipeline: the window from the map, the records from the table,
    // the pooled block to the output.
    EXPECT_EQ(r.dmas[1].src, kIn + (3 * 20 + 2) * 4);
    EXPECT_EQ(r.dmas[2].src, L2_SRAM_START_ADDR);
    EXPECT_TRUE(is_local(r.dmas[2].dst));
    EXPECT_EQ(r.dmas.back().dst, kOut);
    // Nothing was written into the table by the processor.
    for (int k = 0; k < 4096; k++) ASSERT_EQ(l2[k], 0xab) << k;
}

TEST_F(RoiPoolingCommands, TableBuildDoesNotDependOnChannelsOrCoordinates) {
    // One slice each: the build is a fixed run of commands per slice.
    const size_t a = table_commands(run(8, 3, 3, 0, {2, 3, 14, 12}));
    EXPECT_EQ(table_commands(run(130, 3, 3, 0, {0, 0, 19, 15})), a);
    EXPECT_EQ(table_commands(run(8, 3, 3, 0, {-6, -4, 10, 9})), a);
    EXPECT_EQ(table_commands(run(8, 7, 7, 0, {1, 1, 18, 14})), a);
}

TEST_F(RoiPoolingCommands, PositionSensitiveReciprocalsFollowTheRecords) {
    const roi_run plain = run(18, 3, 3, 0, {0, 0, 19, 15});
    const roi_run r = run(18, 3, 3, 1, {0, 0, 19, 15});
    // The records, then the reciprocals of the nine counts on the next
    // 64-byte line after the 72 bytes of records.
    ASSERT_GE(r.dmas.size(), 6u);
    EXPECT_EQ(r.dmas[0].dst, L2_SRAM_START_ADDR);
    const size_t second = r.order.find('D', table_commands(r) + 1);
    ASSERT_NE(second, std::string::npos);
    EXPECT_GT(second, table_commands(r) + 1) << "the counts are computed between the stores";
    EXPECT_EQ(r.dmas[1].dst, L2_SRAM_START_ADDR + 128);
    EXPECT_GT(table_commands(r), table_commands(plain));
    // The pipeline loads the tall window, the records and the reciprocals.
    EXPECT_EQ(r.dmas[2].src, kIn);
    EXPECT_EQ(r.dmas[3].src, L2_SRAM_START_ADDR);
    EXPECT_EQ(r.dmas[4].src, L2_SRAM_START_ADDR + 128);
    EXPECT_EQ(r.dmas.back().dst, kOut);
}

// The decode of R ROIs with G x G bins: its DMA commands and the number of
// tensor-engine commands.
struct decode_run {
    std::vector<dma> dmas;
    uint32_t bd_count;
};

decode_run decode(int G, int R) {
    const qk_test::recorded_streams s = qk_test::record_kernel_streams(
        [&] { nodechip_roi_decode(kRois, kScratch, 16, 20, G, R, 0.5f, 1); });
    decode_run d{{}, s.bd_id - 1};
    for (const uint32_t *cmd : qk_test::dma_commands(s.gdma, s.gdma_id - 1))
        d.dmas.push_back({qk_test::addr_of(cmd, GDMA_SRC_ADDR_L32, GDMA_SRC_ADDR_H8),
                          qk_test::addr_of(cmd, GDMA_DST_ADDR_L32, GDMA_DST_ADDR_H8)});
    return d;
}

TEST_F(RoiPoolingCommands, DecodeIsOnePassWhateverTheRoiCount) {
    // The ROI load, then the bin sizes, the scales and the records.
    const decode_run few = decode(3, 10), many = decode(3, 900);
    EXPECT_EQ(few.bd_count, many.bd_count);
    ASSERT_EQ(many.dmas.size(), 4u);
    EXPECT_EQ(many.dmas[0].src, kRois);
    const uint64_t bins = 8ull * 9 * 900, scales = bins + 8ull * 900;
    EXPECT_EQ(many.dmas[1].dst, kScratch + bins);
    EXPECT_EQ(many.dmas[2].dst, kScratch + scales);
    EXPECT_EQ(many.dmas[3].dst, kScratch);
    // Without the position-sensitive shift there is no sequence to add.
    const qk_test::recorded_streams plain = qk_test::record_kernel_streams(
        [&] { nodechip_roi_decode(kRois, kScratch, 16, 20, 3, 10, 0.5f, 0); });
    EXPECT_LT(plain.bd_id - 1, few.bd_count);
}

TEST_F(RoiPoolingCommands, DecodeRunsInBlocksOfLaneGroupsWhenLocalMemoryIsShort) {
    // 20 x 20 bins need room for only some lane groups: the second block
    // writes its areas from its first ROI on.
    const int G = 20, R = 1000;
    const decode_run d = decode(G, R);
    ASSERT_GT(d.dmas.size(), 4u);
    ASSERT_EQ((d.dmas.size() - 1) % 3, 0u);
    const uint64_t bins = 8ull * G * G * R, scales = bins + 8ull * R;
    const uint64_t c0 = (d.dmas[4].dst - kScratch - bins) / 8;
    EXPECT_EQ(c0 % 64, 0u);
    EXPECT_GT(c0, 0u);
    EXPECT_EQ(d.dmas[5].dst, kScratch + scales + 4 * c0 * G * G);
    EXPECT_EQ(d.dmas[6].dst, kScratch + 8 * c0 * G * G);
}

}  // namespace

}  // namespace firmware_core_global_layer_roi_pooling_commands_test
