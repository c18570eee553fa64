// The commands of the attention layer, recorded with the model off: the
// resident weights loaded once, the query slices of N rows, keys and values
// loaded with the first query slice only, and the stores of the slices.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "cmodel_memory.h"
#include "command_order_util.h"
#include "nodechip_attention.h"
#include "qk_fatal.h"

namespace firmware_core_global_layer_attention_commands_test {

namespace {

using qk_test::record;
using qk_test::recorded;

constexpr uint64_t kX = 0x100000000ull, kK = 0x100100000ull, kV = 0x100200000ull,
                   kW = 0x100300000ull, kBias = 0x100400000ull, kWo = 0x100500000ull,
                   kOut = 0x100700000ull;

class AttentionCommands : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(cmodel_init(0, 1ull << 20), 0); }
    void TearDown() override {
        allow_atomic_cmodel_assert();
        cmodel_deinit(0);
    }
};

TEST_F(AttentionCommands, OneBatchLoadsKeysAndValuesOnce) {
    const dim4 in = {1, 4, 16, 1}, kv = {1, 3, 16, 1};
    const int d = 8;
    const recorded r = record([&] {
        nodechip_attention_fp(kX, kK, kV, kW, kBias, kWo, 0.5f, 0, kOut, &in, &kv, &kv, DT_FP16,
                              d, 2 | 8, 0, 0);
    });
    auto count = [&](uint64_t addr) { return std::count(r.load_src.begin(), r.load_src.end(), addr); };
    EXPECT_EQ(count(kK), 1);
    EXPECT_EQ(count(kV), 1);
    // W_q, W_k and W_v apart, the key bias, W_o and its bias row: loaded once.
    const std::vector<uint64_t> resident = {kW, kW + 16 * d * 2, kW + 2 * 16 * d * 2, kBias, kWo,
                                            kWo + d * 16 * 2};
    ASSERT_GE(r.load_src.size(), resident.size());
    EXPECT_EQ(std::vector<uint64_t>(r.load_src.begin(), r.load_src.begin() + 6), resident);
    // One query row per slice: four input loads and four stores.
    for (uint64_t q = 0; q < 4; q++) {
        EXPECT_EQ(count(kX + q * 16 * 2), 1) << q;
        EXPECT_EQ(r.store_dst[q], kOut + q * 16 * 2) << q;
    }
    EXPECT_EQ(r.store_dst.size(), 4u);
    EXPECT_EQ(r.load_src.size(), 6u + 4u + 2u);
}

TEST_F(AttentionCommands, SwitchOffRefusalsIssueNothing) {
    const dim4 in = {1, 4, 16, 1}, kv = {1, 3, 32, 1};
    forbid_atomic_cmodel_assert();
    EXPECT_EQ(record([&] {
                  nodechip_attention_fp(kX, kK, kV, kW, kBias, kWo, 0.5f, 0, kOut, &in, &kv, &kv,
                                        DT_FP16, 8, 0, 0, 0);
              }).order,
              "");
    const dim4 big = {1, 64, 2048, 1};
    EXPECT_EQ(record([&] {
                  nodechip_attention_fp(kX, kK, kV, kW, kBias, kWo, 0.5f, 0, kOut, &big, &big,
                                        &big, DT_FP16, 2048, 0, 0, 0);
              }).order,
              "");
}

}  // namespace

}  // namespace firmware_core_global_layer_attention_commands_test
