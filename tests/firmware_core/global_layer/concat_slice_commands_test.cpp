// Which way the concat and strided-slice layers take, seen in the commands
// they issue with the model off: the channel-split scheme and the local
// pipeline use the tensor engine, the DMA-only ways do not.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmodel_memory.h"
#include "common/kernel_node.h"
#include "nodechip_concat.h"
#include "nodechip_strideslice.h"
#include "qet9k/firmware_base/recorder_helpers.h"

namespace firmware_core_global_layer_concat_slice_commands_test {

namespace {

constexpr uint64_t kIn = 0x1000000, kOut = 0x2000000;

struct counts {
    int dma, bd;
};

counts record(const std::function<void()> &issue) {
    const qk_test::recorded_streams s = qk_test::record_kernel_streams(issue);
    return {(int)s.gdma_id - 1, (int)s.bd_id - 1};
}

class LayoutCommands : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(qk_test::open_kernel_node(1ull << 20), 0); }
    void TearDown() override { cmodel_deinit(0); }
};

TEST_F(LayoutCommands, ConcatScheme) {
    struct concat_case {
        const char *name;
        std::vector<int> a, b;  // two 2-d inputs along axis 1
        int dma, bd;
        bool falls_back;
    };
    const concat_case cases[] = {
        // F = 16, C = 4: one slice, two loads, two copies, one store.
        {"(64, 2) + (64, 3): channel split", {64, 2}, {64, 3}, 3, 2, false},
        {"(4, 3) + (4, 5): g x outer = 12", {4, 3}, {4, 5}, 2, 0, false},
        {"(63, 2) + (63, 3): F does not divide", {63, 2}, {63, 3}, 2, 0, false},
        {"(32, 1) + (32, 2000): J = 0", {32, 1}, {32, 2000}, 2, 0, true},
        // F = 32, C = 4096, J = 65536 / (3 x 64 x 4) = 85: cs = 4096, one slice.
        {"(131072, 1) + (131072, 2): one wide slice", {131072, 1}, {131072, 2}, 3, 2, false},
    };
    for (const concat_case &c : cases) {
        const global_addr_t in[2] = {kIn, kIn + 0x400000};
        int shapes[16] = {};
        shapes[0] = c.a[0], shapes[1] = c.a[1], shapes[8] = c.b[0], shapes[9] = c.b[1];
        const int skip[2] = {0, 0};
        testing::internal::CaptureStdout();
        const counts n = record([&] { nodechip_concat_nd(in, kOut, shapes, skip, 2, 2, 1, DT_FP32); });
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(n.dma, c.dma) << c.name;
        EXPECT_EQ(n.bd, c.bd) << c.name;
        EXPECT_EQ(out.find("c-split scheme fail, then fall down to use pure gdma scheme.\n") !=
                      std::string::npos,
                  c.falls_back)
            << c.name << out;
    }
}

TEST_F(LayoutCommands, ConcatSlicesRunThroughThePipeline) {
    // FP32 (65536, 30) + (65536, 1): g = 1, F = 32, C = 2048,
    // J = 65536 / (31 x 64 x 4) = 8, cs = 512: four slices of two loads, two
    // copies and one store each.
    const global_addr_t in[2] = {kIn, kIn + 0x800000};
    int shapes[16] = {};
    shapes[0] = 65536, shapes[1] = 30, shapes[8] = 65536, shapes[9] = 1;
    const int skip[2] = {0, 0};
    const counts n = record([&] { nodechip_concat_nd(in, kOut, shapes, skip, 2, 2, 1, DT_FP32); });
    EXPECT_EQ(n.dma, 4 * 3);
    EXPECT_EQ(n.bd, 4 * 2);
}

// INT8 (2099200, 1) alone: F = 32, C = 65600, J = 1024, cs = 65536. The
// first slice's copy is cut at 65472 channels (two copies), the second slice
// of 64 channels takes one; the DMA cuts 65536 channels into two commands.
TEST_F(LayoutCommands, ConcatSliceAboveTheChannelLimit) {
    const global_addr_t in[1] = {kIn};
    int shapes[8] = {32 * 65600, 1};
    const int skip[1] = {0};
    const counts n = record([&] { nodechip_concat_nd(in, kOut, shapes, skip, 2, 1, 1, DT_INT8); });
    EXPECT_EQ(n.bd, 3);
    EXPECT_EQ(n.dma, 2 + 1 + 2 + 1);
}

TEST_F(LayoutCommands, StridedSliceWay) {
    struct slice_case {
        const char *name;
        std::vector<int> shape, b, e, s;
        int dma, bd;
    };
    const slice_case cases[] = {
        {"stride 1 innermost: one strided copy", {1, 3, 4, 6}, {0, 0, 1, 0}, {1, 3, 4, 6},
         {1, 1, 1, 1}, 1, 0},
        // v = 60 x 6 / 16 = 22 >= P = 2.
        {"v 22, P 2: local pipeline", {1, 3, 4, 6}, {0, 0, 1, 0}, {1, 3, 4, 6}, {1, 1, 1, 2}, 2,
         1},
        // v = 60 x 64 / 64 = 60 < P = 64.
        {"v 60, P 64: per-n copies", {2, 1, 4, 64}, {0, 0, 0, 0}, {2, 1, 4, 64}, {1, 1, 2, 32},
         2, 0},
        {"v 60, P 32: local pipeline", {1, 1, 4, 64}, {0, 0, 0, 0}, {1, 1, 4, 64},
         {1, 1, 1, 32}, 2, 1},
    };
    for (const slice_case &c : cases) {
        const counts n = record([&] {
            nodechip_stride_slice(kIn, kOut, c.shape.data(), (int)c.shape.size(), 0, 0, c.b.data(),
                                  c.e.data(), c.s.data(), DT_FP32);
        });
        EXPECT_EQ(n.dma, c.dma) << c.name;
        EXPECT_EQ(n.bd, c.bd) << c.name;
    }
}

}  // namespace

}  // namespace firmware_core_global_layer_concat_slice_commands_test
