// The commands of image to column, recorded with the model off: one load and
// one store per channel, one gather per channel, and the input and output
// buffers alternating by channel parity when two copies fit (a single copy
// of each, in turn, when they do not).
#include <gtest/gtest.h>

#include <vector>

#include "cmodel_memory.h"
#include "firmware_core/global_layer/recurrent_record_util.h"
#include "nodechip_col2im.h"

namespace firmware_core_global_layer_im2col_commands_test {

namespace {

using qk_test::layer_record;
using qk_test::record_layer;

constexpr uint64_t kIn = GLOBAL_MEM_START_ADDR, kOut = GLOBAL_MEM_START_ADDR + (8ull << 20);

class Im2colCommands : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(cmodel_init(0, 16ull << 20), 0); }
    void TearDown() override { cmodel_deinit(0); }
};

layer_record record_im2col(int c, int hw) {
    const dim4 shape = {1, c, hw, hw};
    const dim2 k = {3, 3}, s = {1, 1}, d = {1, 1};
    const padding_t pad = {0, 0, 0, 0};
    return record_layer([&] { nodechip_im2col(kIn, kOut, &shape, &k, &s, &d, &pad, DT_FP32); });
}

struct moves {
    std::vector<uint32_t> load_to, store_from;
};

moves split(const layer_record &r) {
    moves m;
    for (const qk_test::dma_cmd_view &d : r.dma)
        (d.to_local() ? m.load_to : m.store_from).push_back(d.local_offset());
    return m;
}

TEST_F(Im2colCommands, OneChannelIsOneLoadOneGatherOneStore) {
    const layer_record one = record_im2col(1, 10), two = record_im2col(2, 10);
    const moves m = split(one);
    EXPECT_EQ(m.load_to.size(), 1u);
    EXPECT_EQ(m.store_from.size(), 1u);
    // The table build is the same; each further channel adds one gather.
    EXPECT_EQ(two.bd.size(), one.bd.size() + 1);
}

// 10 x 10, 3 x 3: a bank for each output and input copy, so the output
// buffers are 0 and 0x4000 and the input buffers 0x8000 and 0xc000.
TEST_F(Im2colCommands, BuffersAlternateByChannelParity) {
    const moves m = split(record_im2col(5, 10));
    ASSERT_EQ(m.load_to.size(), 5u);
    ASSERT_EQ(m.store_from.size(), 5u);
    for (size_t i = 0; i < 5; i++) {
        EXPECT_EQ(m.load_to[i], i % 2 ? 0xc000u : 0x8000u) << i;
        EXPECT_EQ(m.store_from[i], i % 2 ? 0x4000u : 0x0u) << i;
    }
}

// 40 x 40: two copies and the table build do not fit, one copy of each does.
TEST_F(Im2colCommands, SingleBuffersWhenTwoCopiesDoNotFit) {
    const moves m = split(record_im2col(3, 40));
    ASSERT_EQ(m.load_to.size(), 3u);
    ASSERT_EQ(m.store_from.size(), 3u);
    for (size_t i = 0; i < 3; i++) {
        EXPECT_EQ(m.load_to[i], m.load_to[0]);
        EXPECT_EQ(m.store_from[i], 0u);
    }
}

}  // namespace

}  // namespace firmware_core_global_layer_im2col_commands_test
