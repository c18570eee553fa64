// The commands of max pooling with mask on windows that tile the plane,
// recorded with the model off: per slice, in order and without parallel
// sections, the load, the pooling (and ReLU), the store of the output, then
// the positions (sequence, cast, subtraction), their copy over the channels
// (constant-kernel convolution) and batches (local copy), the replication
// of the maximum, the select, the second pooling, the subtraction and the
// store of the mask.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base_def.h"
#include "cmodel_common.h"
#include "cmodel_memory.h"
#include "command_order_util.h"
#include "nodechip_pooling_parallel.h"
#include "tpu_bdc_seq.h"
#include "tpu_kernel.h"

namespace firmware_core_global_layer_pooling_mask_commands_test {

namespace {

constexpr uint64_t kIn = GLOBAL_MEM_START_ADDR, kOut = kIn + (64ull << 20),
                   kMask = kIn + (128ull << 20);

class PoolingMaskCommands : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(cmodel_init(0, 1ull << 24), 0); }
    void TearDown() override {
        allow_atomic_cmodel_assert();
        cmodel_deinit(0);
    }
    static qk_test::recorded run(int n, int c, int h, int w, int k, int relu,
                                 data_type_t dtype = DT_FP32) {
        return qk_test::record([&] {
            nodechip_max_pooling_with_mask_forward(kIn, kOut, kMask, n, c, h, w, h / k, w / k, k,
                                                   k, 0, 0, 0, 0, k, k, 1, 1, 0, 0, relu, 0.0f,
                                                   dtype);
        });
    }
};

// Commands of the position sequence of one slice (it comes in chunks).
std::string sequence_order(int positions) {
    const qk_test::recorded r =
        qk_test::record([&] { tpu_bdc_arithmetic_sequence_bcast(0, 1, 0, 1, positions); });
    return r.order;
}

// Load, pool, store; sequence, cast, subtraction; the channel copy; the
// batch copy; replication, select, pooling, subtraction, store.
std::string slice_order(int positions, bool channels, bool batches, bool relu) {
    return std::string("LB") + (relu ? "B" : "") + "S" + sequence_order(positions) + "BB" +
           (channels ? "B" : "") + (batches ? "D" : "") + "BBBBS";
}

std::string repeat(const std::string &s, int k) {
    std::string r;
    for (int i = 0; i < k; i++) r += s;
    return r;
}

TEST_F(PoolingMaskCommands, OneSliceInOrderWithoutParallelSections) {
    struct order_case {
        int n, c, relu;
        std::string order;
    };
    const order_case cases[] = {
        {1, 1, 0, slice_order(80, false, false, false)},
        {1, 3, 0, slice_order(80, true, false, false)},
        {2, 1, 1, slice_order(80, false, true, true)},
        {3, 70, 0, slice_order(80, true, true, false)},
    };
    for (const order_case &t : cases) {
        SCOPED_TRACE(testing::Message() << t.n << " x " << t.c);
        const qk_test::recorded r = run(t.n, t.c, 8, 10, 2, t.relu);
        EXPECT_EQ(r.order, t.order);
        ASSERT_EQ(r.load_src, std::vector<uint64_t>{kIn});
        EXPECT_EQ(r.store_dst, (std::vector<uint64_t>{kOut, kMask}));
    }
}

TEST_F(PoolingMaskCommands, CommandsOfOneSliceByKind) {
    // 2 batches of 3 channels, ReLU: load, max pooling, relu, store; the
    // sequence, cast and subtraction; the constant-kernel convolution; the
    // batch copy; the inserted-zero average, the select, the second max
    // pooling, the subtraction; the store.
    const qk_test::recorded seq =
        qk_test::record([&] { tpu_bdc_arithmetic_sequence_bcast(0, 1, 0, 1, 80); });
    const qk_test::recorded r = run(2, 3, 8, 10, 2, 1);
    EXPECT_EQ(qk_test::detailed_order(r),
              "LPAS" + qk_test::detailed_order(seq) + "AACDPMPAS");
}

TEST_F(PoolingMaskCommands, ChannelsBeyondALanesShareAreCutInBalancedSlices) {
    // A 64 x 64 FP32 plane needs 4 KiB of output and 3 x 16 KiB: four
    // planes per lane; 9 planes per lane of 576 channels make three
    // c-slices of 192 channels, each batch its own n-slice.
    const int c = 576, h = 64, w = 64;
    const qk_test::recorded r = run(2, c, h, w, 2, 0);
    EXPECT_EQ(r.order, repeat(slice_order(h * w, true, false, false), 6));
    std::vector<uint64_t> loads, stores;
    for (int b = 0; b < 2; b++)
        for (int s = 0; s < 3; s++) {
            const uint64_t plane = (uint64_t)b * c + (uint64_t)s * 192;
            loads.push_back(kIn + plane * h * w * 4);
            stores.push_back(kOut + plane * (h / 2) * (w / 2) * 4);
            stores.push_back(kMask + plane * (h / 2) * (w / 2) * 4);
        }
    EXPECT_EQ(r.load_src, loads);
    EXPECT_EQ(r.store_dst, stores);
}

TEST_F(PoolingMaskCommands, BatchesAreCutInBalancedSlices) {
    // 32 x 32 FP32: 256 output elements and 3 x 1024 need 13 KiB, so a lane
    // holds 19 planes, 19 batches of 40 channels: 45 batches go in three
    // slices of 15.
    const qk_test::recorded r = run(45, 40, 32, 32, 2, 0);
    EXPECT_EQ(r.order, repeat(slice_order(32 * 32, true, true, false), 3));
    const std::vector<uint64_t> loads = {kIn, kIn + 15ull * 40 * 1024 * 4,
                                         kIn + 30ull * 40 * 1024 * 4};
    EXPECT_EQ(r.load_src, loads);
}

TEST_F(PoolingMaskCommands, PlaneLargerThanALaneRunsRowBlocks) {
    // 400 x 300 FP32 with 2 x 2 windows: 30000 output elements and three
    // 120000-element planes need 1.56 MB; a step is trunc(0.9 x 262144 /
    // 1560000 x 200) = 30 output rows, so 7 blocks per 64 channels.
    const qk_test::recorded r = run(1, 70, 400, 300, 2, 0);
    // Blocks of 60 input rows, the last of 40.
    const std::string block = slice_order(60 * 300, true, false, false);
    const std::string last = slice_order(40 * 300, true, false, false);
    EXPECT_EQ(r.order, repeat(repeat(block, 6) + last, 2));
    std::vector<uint64_t> loads;
    for (int c0 = 0; c0 < 70; c0 += 64)
        for (int o0 = 0; o0 < 200; o0 += 30)
            loads.push_back(kIn + ((uint64_t)c0 * 400 + (uint64_t)o0 * 2) * 300 * 4);
    EXPECT_EQ(r.load_src, loads);
}

TEST_F(PoolingMaskCommands, NoRowStepIssuesNothingWithTheSwitchOff) {
    // One output row of 2 x 20000 FP32 input rows: a step of
    // trunc(0.9 x 262144 / 520000) = 0 rows.
    forbid_atomic_cmodel_assert();
    const qk_test::recorded r = run(1, 1, 2, 20000, 2, 0);
    EXPECT_EQ(r.order, "");
}

}  // namespace

}  // namespace firmware_core_global_layer_pooling_mask_commands_test
