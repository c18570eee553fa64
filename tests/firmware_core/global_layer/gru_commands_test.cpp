// The GRU read from its recorded commands with the model off: a skip code
// issues nothing, and with two bidirectional layers the first layer writes
// its output to the second sequence area, after the z staging area in the
// merged form and at the buffer's start in the normal form.
#include <gtest/gtest.h>

#include "cmodel_memory.h"
#include "firmware_core/global_layer/recurrent_record_util.h"
#include "nodechip_gru.h"
#include "qet9k/firmware_base/recorder_helpers.h"

namespace firmware_core_global_layer_gru_commands_test {

namespace {

using namespace qk_test;

constexpr uint64_t G = GLOBAL_MEM_START_ADDR;

class GruCommands : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(cmodel_init(0, 64ull << 20), 0); }
    void TearDown() override { cmodel_deinit(0); }
};

dyn_glu_global_spec_t record_of(int B, int H, int L, int D) {
    dyn_glu_global_spec_t r = {};
    r.has_bias = 1;
    r.output_y = r.output_yh = 1;
    r.seq_len = 3;
    r.batch_size = B;
    r.input_size = 16;
    r.hidden_size = H;
    r.bidirectional = D == 2;
    r.num_layers = L;
    r.x_global_addr = G;
    r.h0_global_addr = G + 0x100000;
    r.y_global_addr = G + 0x200000;
    r.yh_global_addr = G + 0x300000;
    r.weight_global_addr = G + 0x400000;
    r.bias_global_addr = G + 0x800000;
    r.buffer_global_addr = G + 0x900000;
    return r;
}

TEST_F(GruCommands, SkipCodeIssuesNothing) {
    dyn_glu_global_spec_t r = record_of(2, 16, 1, 1);
    r.skip_code = 5;
    r.num_layers = 2;  // would be refused if read
    r.output_y = 0;
    int ret = 0;
    const recorded_streams s =
        record_kernel_streams([&] { ret = api_gru_global(nullptr, nullptr, &r); });
    EXPECT_EQ(ret, 5);
    EXPECT_EQ(s.bd_id, 1u);
    EXPECT_EQ(s.gdma_id, 1u);
}

TEST_F(GruCommands, SecondSequenceArea) {
    struct row {
        int H;
        uint64_t area_offset;  // bytes into the buffer
    };
    constexpr int B = 3;
    for (const row &w : {row{20, 2ull * B * 20 * 4}, row{100, 0}}) {
        const dyn_glu_global_spec_t r = record_of(B, w.H, 2, 2);
        const layer_record rec = record_layer([&] { api_gru_global(nullptr, nullptr, &r); });
        // With an even layer count the first layer writes the buffer's area
        // and the last one Y; position 0 of direction 0 starts each area.
        const uint64_t area = r.buffer_global_addr + w.area_offset;
        int to_area = 0, to_y = 0;
        for (const dma_cmd_view &d : rec.dma) {
            if (d.to_local() || d.func != (uint32_t)GDMA_MATRIX) continue;
            to_area += d.dst == area;
            to_y += d.dst == r.y_global_addr;
        }
        EXPECT_EQ(to_area, 1) << w.H;
        EXPECT_EQ(to_y, 1) << w.H;
    }
}

}  // namespace

}  // namespace firmware_core_global_layer_gru_commands_test
