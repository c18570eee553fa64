// Tiling facts of the per-channel affine layers, read from the commands they
// issue with the model off: the number of DMA commands counts the
// coefficient loads and the tiles (one load and one store each).
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "base_def.h"
#include "cmodel_memory.h"
#include "common/death_helpers.h"
#include "nodechip_batchnorm_parallel.h"
#include "nodechip_bnscale_fix8b.h"
#include "nodechip_scale.h"
#include "qet9k/firmware_base/recorder_helpers.h"
#include "qk_fatal.h"

namespace firmware_core_global_layer_affine_layers_commands_test {

namespace {

// Room for the largest tensors below (5 x 64 x 64 x 128 FP32): operands are
// checked against the memory even when commands are only recorded.
constexpr uint64_t kIn = GLOBAL_MEM_START_ADDR, kOut = GLOBAL_MEM_START_ADDR + 0x1000000,
                   kA = GLOBAL_MEM_START_ADDR + 0x2000000, kB = kA + 0x1000, kC = kA + 0x2000;

class AffineCommandsTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(cmodel_init(0, 1u << 26), 0); }
    void TearDown() override {
        allow_atomic_cmodel_assert();
        cmodel_deinit(0);
    }
};

// DMA commands issued, without the end command.
uint32_t dma_count(const std::function<void()> &issue) {
    return qk_test::record_kernel_streams(issue).gdma_id - 1;
}

// (5, 64, 64, 128) FP32 does not fit one tile; two batch pieces give tiles
// of 2, 2 and 1 rows: two vector loads, then three loads and three stores.
TEST_F(AffineCommandsTest, BatchnormSplitsBatchesFirst) {
    testing::internal::CaptureStdout();
    const uint32_t five = dma_count([] {
        nodechip_batchnorm_forward(kIn, kA, kB, kOut, 5, 64, 64, 128, 1, DT_FP32, 0.0f);
    });
    const uint32_t four = dma_count([] {
        nodechip_batchnorm_forward(kIn, kA, kB, kOut, 4, 64, 64, 128, 1, DT_FP32, 0.0f);
    });
    const uint32_t one = dma_count([] {
        nodechip_batchnorm_forward(kIn, kA, kB, kOut, 1, 64, 64, 128, 1, DT_FP32, 0.0f);
    });
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(five, 2u + 3u * 2u);
    EXPECT_EQ(four, 2u + 2u * 2u);
    EXPECT_EQ(one, 2u + 2u);
}

// One element column of 1280000 channels exceeds the budget: nothing is
// issued with the switch off, the split's check stops it with the switch on.
TEST_F(AffineCommandsTest, BatchnormWithoutAFittingSplitIssuesNothing) {
    forbid_atomic_cmodel_assert();
    EXPECT_EQ(dma_count([] {
                  nodechip_batchnorm_forward(kIn, kA, kB, kOut, 1, 64 * 20000, 1, 1, 0, DT_FP32,
                                             0.0f);
              }),
              0u);
}

TEST(AffineCommandsDeathTest, BatchnormSplitCheck) {
    EXPECT_EXIT(QK_DEATH({
                    cmodel_init(0, 1u << 22);
                    qk_test::record_kernel_streams([] {
                        nodechip_batchnorm_forward(kIn, kA, kB, kOut, 1, 64 * 20000, 1, 1, 0,
                                                   DT_FP32, 0.0f);
                    });
                }),
                testing::ExitedWithCode(233),
                qk_test::request_re("firmware_core/src/global_layer/nodechip_batchnorm_parallel",
                                    "bn_split_nh_par", "24", "0")
                    .substr(1));
}

// h x w 4096 with 64 channels: 8 batch rows a tile; 16 rows take two tiles.
TEST_F(AffineCommandsTest, BnscaleTilesEightBatchRows) {
    testing::internal::CaptureStdout();
    auto run = [](int n) {
        return dma_count([n] {
            nodechip_bnscale_fix8b_forward_with_split_c(kIn, kA, kB, kC, kOut, n, 64, 64, 64,
                                                        true, 1, 1, 0, 0, 0, RM_HALF_UP, 0);
        });
    };
    const uint32_t eight = run(8), sixteen = run(16), nine = run(9);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(eight, 3u + 2u);
    EXPECT_EQ(sixteen, 3u + 2u * 2u);
    EXPECT_EQ(nine, 3u + 2u * 2u);
}

TEST_F(AffineCommandsTest, EmptyExtentsIssueNothing) {
    forbid_atomic_cmodel_assert();
    testing::internal::CaptureStdout();
    EXPECT_EQ(dma_count([] {
                  nodechip_bnscale_fix8b_forward_with_split_c(kIn, kA, kB, kC, kOut, 1, 4, 0, 5,
                                                              true, 1, 1, 0, 0, 0, RM_HALF_UP, 0);
              }),
              0u);
    EXPECT_EQ(dma_count([] {
                  nodechip_scale_forward(kIn, kA, kB, kOut, 2, 0, 4, 5, 1, 1, 1, 0, 0, DT_FP32,
                                         0.0f);
              }),
              0u);
    testing::internal::GetCapturedStdout();
}

// Input (2, 3, 4, 5) with a scale of {1, 3, 1, 1}: one tile, the scale and
// the bias loaded once, one load and one store.
TEST_F(AffineCommandsTest, ScaleOneTileOneScaleLoad) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(dma_count([] {
                  nodechip_scale_forward(kIn, kA, kB, kOut, 2, 3, 4, 5, 1, 1, 1, 0, 0, DT_FP32,
                                         0.0f);
              }),
              2u + 2u);
    EXPECT_EQ(dma_count([] {
                  nodechip_scale_forward(kIn, kA, 0, kOut, 2, 3, 4, 5, -3, 1, 0, 0, 0, DT_FP32,
                                         0.0f);
              }),
              1u + 2u);
    testing::internal::GetCapturedStdout();
}

// The packed table is loaded once; tiles take batch rows, else h rows, the
// channels always whole: one load and one store per tile.
TEST_F(AffineCommandsTest, PackedScaleLoadsItsTableOnce) {
    struct packed_case {
        int n, c, h, w;
        uint32_t tiles;
    };
    const packed_case cases[] = {
        {2, 3, 4, 5, 1},
        {40, 3, 20, 30, 4},      // 13 batch rows a tile
        {1, 70, 200, 300, 16},   // 13 h rows a tile
        {1, 130, 546, 5, 2},     // 546 rows of 5 fit unaligned, not with rows aligned
        {1, 130, 544, 5, 1},
    };
    for (const packed_case &k : cases) {
        testing::internal::CaptureStdout();
        const uint32_t dmas = dma_count([&] {
            nodechip_scale_forward(kIn, kA, kB, kOut, k.n, k.c, k.h, k.w, 1, 1, 1, 1, 1, DT_FP32,
                                   0.0f);
        });
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(dmas, 1u + 2u * k.tiles) << k.n << " " << k.c << " " << k.h << " " << k.w;
        EXPECT_EQ(out, "[DBG] nodechip_scale_forward_ori: \n");
    }
}

// Empty extents and a row wider than a tile issue nothing with the switch
// off; with it on, the named checks stop before any command.
TEST_F(AffineCommandsTest, PackedScaleEmptyOrTooWideIssuesNothing) {
    forbid_atomic_cmodel_assert();
    testing::internal::CaptureStdout();
    for (const std::array<int, 4> &e : {std::to_array({2, 3, 0, 5}), std::to_array({2, 0, 4, 5}),
                              std::to_array({0, 3, 4, 5}), std::to_array({1, 1, 2, 10000})})
        EXPECT_EQ(dma_count([&] {
                      nodechip_scale_forward(kIn, kA, kB, kOut, e[0], e[1], e[2], e[3], 1, 1, 1,
                                             0, 1, DT_FP32, 0.0f);
                  }),
                  0u);
    testing::internal::GetCapturedStdout();
}

TEST(AffineCommandsDeathTest, PackedScaleChecks) {
    struct death_case {
        int h, w, line;
        const char *expr;
    };
    const death_case cases[] = {
        {0, 5, 69, "hslice > 0 && nslice > 0"},
        {2, 10000, 65, "hslice > 0"},
    };
    for (const death_case &k : cases)
        EXPECT_EXIT(QK_DEATH({
                        cmodel_init(0, 1u << 22);
                        nodechip_scale_forward(kIn, kA, kB, kOut, 1, 1, k.h, k.w, 1, 1, 1, 0, 1,
                                               DT_FP32, 0.0f);
                    }),
                    testing::ExitedWithCode(233),
                    qk_test::re_escape("[DBG] nodechip_scale_forward_ori: \n"
                                       "[ERR] firmware_core/src/global_layer/nodechip_scale:" +
                                       std::to_string(k.line) +
                                       ": nodechip_scale_forward_ori: Assertion \"" + k.expr +
                                       "\" failed.\n"));
}

}  // namespace

}  // namespace firmware_core_global_layer_affine_layers_commands_test
