// The LSTM layers read from their layer_record commands with the model off: the
// candidate block's store from its lane, the weight reloads of the sliced
// mode, the operand layout of the half-precision layer, and the wait of
// every half-precision recurrent product for the reload of the hidden state
// it reads.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "base_def.h"
#include "cmd_fields.h"
#include "cmodel_cmd_mapping.h"
#include "cmodel_common.h"
#include "cmodel_memory.h"
#include "mm_fields.h"
#include "nodechip_lstm.h"
#include "firmware_core/global_layer/recurrent_record_util.h"
#include "qet9k/firmware_base/recorder_helpers.h"

namespace firmware_core_global_layer_lstm_commands_test {

namespace {

using namespace qk_test;

constexpr uint64_t G = GLOBAL_MEM_START_ADDR;
constexpr uint64_t kX = G, kH0 = G + 0x1000000, kC0 = G + 0x1100000, kY = G + 0x1200000,
                   kYH = G + 0x1300000, kYC = G + 0x1400000, kW = G + 0x2000000,
                   kBias = G + 0x4000000, kBuf = G + 0x4100000;

class LstmCommands : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(cmodel_init(0, 128ull << 20), 0); }
    void TearDown() override { cmodel_deinit(0); }
};

layer_record fp32(int B, int T, int I, int H, bool output_y = true) {
    return record_layer([&] {
        nodechip_pytorch_lstm(kX, kH0, kC0, kY, kYH, kYC, kW, kBias, kBuf, true, output_y, true,
                              true, T, B, I, H, 0, false, 1);
    });
}

layer_record fp16(int B, int T, int I, int H, bool output_y) {
    return record_layer([&] {
        nodechip_pytorch_lstm_fp16(kX, kH0, kC0, kY, kYH, kYC, kW, kBias, kBuf, true, output_y,
                                   true, true, T, B, I, H, 0, false, 1, DT_FP16);
    });
}

TEST_F(LstmCommands, CandidateBlockLeavesFromItsLane) {
    struct row {
        int H, lane, cols;
    };
    // H 50: c4H 4, 3H = 150 = 37 * 4 + 2; H 64: 192 = 48 * 4.
    for (const row &w : {row{50, 37, 52}, row{64, 48, 64}}) {
        const layer_record r = fp32(4, 5, 32, w.H);
        int stores = 0;
        for (const dma_cmd_view &d : r.dma) {
            if (d.dst != kBuf || d.to_local()) continue;
            stores++;
            EXPECT_EQ(d.func, (uint32_t)GDMA_MATRIX) << w.H;
            EXPECT_EQ(d.lane(), w.lane) << w.H;
            EXPECT_EQ(d.dst_w, (uint32_t)w.cols) << w.H;
            EXPECT_EQ(d.dst_hstride, (uint32_t)w.cols) << w.H;
        }
        EXPECT_EQ(stores, 5) << w.H;
    }
}

TEST_F(LstmCommands, SlicedModeReloadsBothSlicesEveryStep) {
    const layer_record r = fp32(64, 2, 2048, 512, false);
    // Input weights [2048, 2048], then the recurrent ones [512, 2048].
    const uint64_t w_rec = kW + 2048ull * 2048 * 4, w_end = w_rec + 512ull * 2048 * 4;
    std::vector<uint64_t> loads;
    for (const dma_cmd_view &d : r.dma)
        if (d.src >= kW && d.src < w_end) loads.push_back(d.src);
    const std::vector<uint64_t> want = {kW, w_rec, kW + 4096, w_rec + 4096,
                                        kW, w_rec, kW + 4096, w_rec + 4096};
    EXPECT_EQ(loads, want);
}

TEST_F(LstmCommands, HalfPrecisionOperandLayout) {
    auto transposing = [](const layer_record &r) {
        int n = 0;
        for (const dma_cmd_view &d : r.dma) n += d.func == (uint32_t)GDMA_CW_TRANS;
        return n;
    };
    EXPECT_GT(transposing(fp16(1, 3, 32, 64, true)), 0);
    EXPECT_EQ(transposing(fp16(64, 3, 32, 64, true)), 0);
}

TEST_F(LstmCommands, RecurrentProductWaitsForTheHiddenReload) {
    constexpr int T = 4;
    for (int B : {1, 64})
        for (bool output_y : {true, false}) {
            const layer_record r = fp16(B, T, 32, 64, output_y);
            // Reloads of the hidden state: moves into local memory (not
            // matrix moves) from Y, or from the buffer's start without Y.
            std::vector<dma_cmd_view> reloads;
            for (const dma_cmd_view &d : r.dma) {
                if (!d.to_local() || d.func == (uint32_t)GDMA_MATRIX) continue;
                const bool from = output_y ? d.src >= kY && d.src < kYH : d.src == kBuf;
                if (from) reloads.push_back(d);
            }
            std::vector<bd_cmd_view> products;
            for (const bd_cmd_view &b : r.bd)
                if (b.func == (uint32_t)BD_MM && (b.eu == MM_NN || b.eu == MM_TT))
                    products.push_back(b);
            ASSERT_EQ(reloads.size(), (size_t)T - 1) << B << output_y;
            ASSERT_EQ(products.size(), (size_t)2 * T) << B << output_y;
            // Per step the input product, then the recurrent one.
            for (int t = 1; t < T; t++) {
                const bd_cmd_view &rec = products[2 * t + 1];
                const dma_cmd_view &reload = reloads[t - 1];
                EXPECT_EQ(rec.L, reload.local_offset()) << B << output_y << t;
                EXPECT_GE(rec.dep, reload.id) << B << output_y << t;
            }
        }
}

}  // namespace

}  // namespace firmware_core_global_layer_lstm_commands_test
