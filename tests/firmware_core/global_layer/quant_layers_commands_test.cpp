// The commands of the quantised element-wise layers, recorded with the model
// off: the per-channel table chunks and the tiles of the dequantisation, the
// row fit of the per-channel requantisation, the buffers of the
// multiply-shift, the loads of select and the table broadcast of the lookup,
// and what is refused before anything is issued.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base_def.h"
#include "cmd_fields.h"
#include "cmodel_common.h"
#include "cmodel_memory.h"
#include "command_order_util.h"
#include "flat_row_tiling.h"
#include "nodechip_dequant.h"
#include "nodechip_lut.h"
#include "nodechip_mulshift_fix8b.h"
#include "nodechip_requant_float.h"
#include "nodechip_requant_int.h"
#include "nodechip_select_fp.h"

namespace firmware_core_global_layer_quant_layers_commands_test {

namespace {

using qk_test::record;
using qk_test::recorded;

constexpr uint64_t kIn = 0x100000000ull, kOut = 0x101000000ull, kTable = 0x102000000ull;
constexpr uint32_t B = 0x4000;

class QuantLayerCommands : public ::testing::Test {
protected:
    // Global memory holds the largest input recorded at kIn (5 x 64^3 bytes).
    void SetUp() override { ASSERT_EQ(cmodel_init(0, 2ull << 20), 0); }
    void TearDown() override {
        allow_atomic_cmodel_assert();
        cmodel_deinit(0);
    }
};

bool is_table(uint64_t a) { return a >= kTable && a < kTable + (1u << 20); }

// The local destinations of the loads that issue makes, in order.
std::vector<uint64_t> load_dst(const std::function<void()> &issue) {
    const qk_test::recorded_streams s = qk_test::record_kernel_streams(issue);
    std::vector<uint64_t> out;
    for (const uint32_t *cmd : qk_test::dma_commands(s.gdma, s.gdma_id - 1)) {
        const uint64_t src = qk_test::addr_of(cmd, GDMA_SRC_ADDR_L32, GDMA_SRC_ADDR_H8);
        const uint64_t dst = qk_test::addr_of(cmd, GDMA_DST_ADDR_L32, GDMA_DST_ADDR_H8);
        if (src >= GLOBAL_MEM_START_ADDR && dst < GLOBAL_MEM_START_ADDR) out.push_back(dst);
    }
    return out;
}

TEST_F(QuantLayerCommands, PerChannelTableChunksOfSeventyThousandChannels) {
    const int c = 70000;
    const recorded r = record([&] {
        nodechip_dequant_float(kIn, kOut, kTable, 1, c, 1, 1.0f, 1, true, 0, DT_INT8, DT_FP32);
    });
    // Four chunks: 23333, 23333, 23333 and 1 channels, each table part
    // copied after every store of the chunk before it.
    std::vector<uint64_t> table_src;
    size_t loads = 0, stores = 0;
    std::vector<size_t> stores_before_table;
    for (char k : r.order) {
        if (k == 'S') stores++;
        if (k != 'L') continue;
        const uint64_t src = r.load_src[loads++];
        if (!is_table(src)) continue;
        table_src.push_back(src);
        stores_before_table.push_back(stores);
    }
    EXPECT_EQ(table_src, (std::vector<uint64_t>{kTable, kTable + 23333 * 8, kTable + 46666 * 8,
                                                kTable + 69999 * 8}));
    EXPECT_EQ(stores_before_table, (std::vector<size_t>{0, 1, 2, 3}));
    EXPECT_EQ(r.store_dst, (std::vector<uint64_t>{kOut, kOut + 23333 * 4, kOut + 46666 * 4,
                                                  kOut + 69999 * 4}));
}

TEST_F(QuantLayerCommands, FiveBatchesInTwoSections) {
    // 5 x 64 x 64 x 64 INT8 to INT32 needs 5 x 16 KiB per lane: two sections
    // of n give tiles of 2, 2 and 1 batches.
    const int n = 5, c = 64, h = 64, w = 64;
    const recorded r = record([&] {
        nodechip_dequant_int(kIn, kOut, kTable, n, c, h, w, true, 1, 0, 0, 0, 31, DT_INT8,
                             DT_INT32, RM_HALF_UP);
    });
    const uint64_t batch = (uint64_t)c * h * w;
    EXPECT_EQ(r.load_src,
              (std::vector<uint64_t>{kTable, kIn, kIn + 2 * batch, kIn + 4 * batch}));
    EXPECT_EQ(r.store_dst,
              (std::vector<uint64_t>{kOut, kOut + 2 * batch * 4, kOut + 4 * batch * 4}));
    // A tensor that fits three banks is one tile.
    const recorded one = record([&] {
        nodechip_dequant_int(kIn, kOut, kTable, 2, 64, 16, 16, true, 1, 0, 0, 0, 31, DT_INT8,
                             DT_INT32, RM_HALF_UP);
    });
    EXPECT_EQ(one.load_src, (std::vector<uint64_t>{kTable, kIn}));
}

TEST_F(QuantLayerCommands, IntegerSingleDequantisationBuffers) {
    // Mode 0, INT8 to INT32: halves of 8 banks, the output at max(B, A x
    // rows) inside its half.
    const std::vector<uint64_t> dst = load_dst([&] {
        nodechip_dequant_int(kIn, kOut, 0, 1, 1, 1, 200000, false, 3, -2, 1, 0, 31, DT_INT8,
                             DT_INT32, RM_HALF_UP);
    });
    ASSERT_GE(dst.size(), 2u);
    EXPECT_EQ(dst[0], LOCAL_MEM_START_ADDR);
    EXPECT_EQ(dst[1], LOCAL_MEM_START_ADDR + 8 * B);
}

TEST_F(QuantLayerCommands, PerChannelFloatRequantisationRowFit) {
    // One INT32 batch of 64 x 800 x 64 does not fit: n_slice 1, and the
    // most rows h with 2 x (4 x 64 h + 64 h) + 64 <= 256 KiB.
    const int n = 2, c = 64, h = 800, w = 64;
    int h_slice = 0;
    while (2 * (4 * 64 * (h_slice + 1) + 64 * (h_slice + 1)) + 64 <= 0x40000) h_slice++;
    ASSERT_EQ(h_slice, 409);
    const recorded r = record([&] {
        nodechip_requant_float(kIn, kOut, kTable, n, c, h, 1.0f, w, true, 0, DT_INT32, DT_INT8, 1,
                               RM_HALF_TO_EVEN);
    });
    std::vector<uint64_t> want = {kTable};
    for (int b = 0; b < n; b++)
        for (int hp = 0; hp < h; hp += h_slice)
            want.push_back(kIn + ((uint64_t)b * c * h * w + (uint64_t)hp * w) * 4);
    EXPECT_EQ(r.load_src, want);
    // The whole tensor fits: one tile.
    const recorded small = record([&] {
        nodechip_requant_float(kIn, kOut, kTable, 2, 64, 8, 1.0f, 8, true, 0, DT_INT32, DT_INT8,
                               1, RM_HALF_TO_EVEN);
    });
    EXPECT_EQ(small.load_src, (std::vector<uint64_t>{kTable, kIn}));
}

TEST_F(QuantLayerCommands, PerChannelFloatRequantisationOfNoFittingRowIssuesNothing) {
    // 65536 channel groups of 2^48-element rows: sizes past the int64 range
    // fit no row, and with the checks off nothing is computed or stored.
    forbid_atomic_cmodel_assert();
    const recorded r = record([&] {
        nodechip_requant_float(kIn, kOut, kTable, 1, 1 << 22, 1 << 20, 1.0f, 1 << 28, true, 0,
                               DT_INT32, DT_INT8, 1, RM_HALF_TO_EVEN);
    });
    EXPECT_EQ(r.bd_count, 0u);
    for (uint64_t src : r.load_src) EXPECT_TRUE(is_table(src)) << std::hex << src;
}

TEST_F(QuantLayerCommands, UnknownRequantisationModesIssueNothing) {
    forbid_atomic_cmodel_assert();
    for (bool pc : {false, true}) {
        const recorded r = record([&] {
            nodechip_requant_int(kIn, kOut, kTable, 1, 4, 4, 4, pc, 1, 0, 0, DT_INT32, DT_INT8, 3,
                                 false, RM_HALF_UP);
        });
        EXPECT_EQ(r.gdma_count + r.bd_count, 0u) << pc;
        const recorded d = record([&] {
            nodechip_dequant_int(kIn, kOut, kTable, 1, 4, 4, 4, pc, 1, 0, 0, 2, 31, DT_INT8,
                                 DT_INT32, RM_HALF_UP);
        });
        EXPECT_EQ(d.gdma_count + d.bd_count, 0u) << pc;
    }
}

TEST_F(QuantLayerCommands, MultiplyShiftHalves) {
    struct ms_case {
        data_type_t in, out;
        uint64_t half;
    };
    for (const ms_case c : {ms_case{DT_INT8, DT_UINT8, 5 * B}, ms_case{DT_UINT8, DT_UINT8, 8 * B},
                            ms_case{DT_INT8, DT_INT8, 8 * B}}) {
        const std::vector<uint64_t> dst = load_dst([&] {
            nodechip_mulshift_fix8b(kIn, kOut, 1, 1, 1, 100000, 3, 1, c.in, c.in, c.out,
                                    RM_HALF_UP);
        });
        ASSERT_GE(dst.size(), 2u);
        EXPECT_EQ(dst[0], LOCAL_MEM_START_ADDR);
        EXPECT_EQ(dst[1], LOCAL_MEM_START_ADDR + c.half);
    }
}

TEST_F(QuantLayerCommands, SelectLoadsAndSteps) {
    const int shape[1] = {100000};
    recorded r = record([&] {
        nodechip_select_fp(kIn, kOut, kTable, false, kTable + 0x80000, false, 0, 0, shape, 1,
                           DT_FP32, DT_FP32);
    });
    EXPECT_EQ(r.store_dst, (std::vector<uint64_t>{kOut, kOut + 64512 * 4}));
    EXPECT_EQ(r.load_src.size(), 6u);
    // Both operands constant: only the condition is loaded.
    r = record([&] {
        nodechip_select_fp(kIn, kOut, 0, true, 0, true, 1, 2, shape, 1, DT_FP32, DT_FP32);
    });
    EXPECT_EQ(r.load_src, (std::vector<uint64_t>{kIn, kIn + 64512 * 4}));
}

TEST_F(QuantLayerCommands, LookupBroadcastsItsTableEvenForNothing) {
    const int empty[2] = {4, 0};
    const recorded r = record([&] {
        nodechip_lut(kIn, kTable, kOut, empty, 2, 256, DT_UINT8, DT_FP32, DT_FP32);
    });
    EXPECT_EQ(r.gdma_count, 1u);
    EXPECT_EQ(r.bd_count, 0u);
}

}  // namespace

}  // namespace firmware_core_global_layer_quant_layers_commands_test
