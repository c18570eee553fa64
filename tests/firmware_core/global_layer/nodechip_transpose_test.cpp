// The transpose planner, the method choice of one step and the commands the
// layer issues, by direct calls on the firmware side: queries report the
// buffer size and issue nothing; runs are recorded with the model off.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base_def.h"
#include "cmd_fields.h"
#include "cmodel_cmd_mapping.h"
#include "cmodel_common.h"
#include "cmodel_memory.h"
#include "common/kernel_node.h"
#include "common/death_helpers.h"
#include "nodechip_transpose.h"
#include "qet9k/firmware_base/recorder_helpers.h"
#include "qk_fatal.h"

namespace firmware_core_global_layer_nodechip_transpose_test {

namespace {

constexpr uint64_t kIn = 0x1000000, kOut = 0x2000000, kBuf = 0x3000000;
constexpr const char *kPath = "firmware_core/src/global_layer/nodechip_transpose";

// Commands of the recorded streams, without the closing end commands.
struct counts {
    int general = 0, tensor = 0, other = 0;  // DMA by type
    int bd = 0;                               // tensor engine
};

// The first count commands of a stream (the end command and its padding follow).
std::vector<const uint32_t *> split(const std::vector<uint32_t> &words, int engine,
                                    uint32_t count) {
    std::vector<const uint32_t *> cmds;
    for (size_t at = 0; cmds.size() < count; at += get_cmd_bytesize(words.data() + at, engine) / 4)
        cmds.push_back(words.data() + at);
    return cmds;
}

counts count_commands(const qk_test::recorded_streams &s) {
    counts c;
    for (const uint32_t *w : split(s.gdma, ENGINE_GDMA, s.gdma_id - 1)) {
        const uint64_t func = get_reg_id_val(w, GDMA_FUNC_F);
        if (func == GDMA_GENERAL)
            c.general++;
        else if (func == GDMA_TENSOR)
            c.tensor++;
        else
            c.other++;
    }
    c.bd = (int)s.bd_id - 1;
    return c;
}

uint64_t query(const std::vector<int> &shape, const std::vector<int> &order, data_type_t dtype) {
    uint64_t size = 12345;
    nodechip_transpose(kIn, kOut, shape.data(), order.data(), (int)shape.size(), kBuf, &size,
                       dtype);
    return size;
}

counts run_recorded(const std::vector<int> &shape, const std::vector<int> &order) {
    return count_commands(qk_test::record_kernel_streams([&] {
        nodechip_transpose(kIn, kOut, shape.data(), order.data(), (int)shape.size(), kBuf,
                           nullptr, DT_FP32);
    }));
}

TEST(TransposeInfo, MethodTable) {
    struct info_case {
        int x, y, z, s;
        std::vector<int> info;
    };
    const info_case cases[] = {
        // y cut into 64 lanes: load 4 * 64 * 128 / 65536 = 0.5.
        {1, 4096, 128, 4, {1, 1, 64, 64, 128, 1}},
        // x cut by its largest divisor in 32 .. 64.
        {100, 3, 5, 4, {3, 1, 50, 3, 5, 2}},
        // 67 has no divisor in 32 .. 64.
        {67, 3, 5, 4, {0, 0, 0, 0, 0, 0}},
        // x within the lanes.
        {64, 3, 5, 2, {3, 1, 64, 3, 5, 1}},
        // z < y: y cut first, by its largest divisor.
        {2, 100, 96, 4, {1, 1, 50, 2, 96, 2}},
        // y has no divisor: z cut, only when x is 1.
        {1, 67, 66, 4, {1, 67, 33, 2, 1, 1}},
        {2, 67, 66, 4, {3, 1, 2, 67, 66, 1}},
        // z above y: z cut first (x < z), then y with x 1.
        {1, 128, 4096, 4, {1, 128, 64, 64, 1, 1}},
        // a load above a quarter of a lane falls back to method 0.
        {1, 4096, 512, 4, {0, 0, 0, 0, 0, 0}},
    };
    for (const info_case &c : cases) {
        std::vector<int> info(6, -1);
        get_transpose_info(info.data(), c.x, c.y, c.z, c.s);
        EXPECT_EQ(info, c.info) << c.x << " " << c.y << " " << c.z << " " << c.s;
    }
}

TEST(TransposePlan, StepsAndQueries) {
    struct plan_case {
        const char *name;
        std::vector<int> shape, order;
        std::vector<std::vector<int>> steps;  // (x, y, z) of each step
        uint64_t size;                        // query, FP32
    };
    const plan_case cases[] = {
        {"identity", {2, 3, 4}, {0, 1, 2}, {}, 0},
        {"last two", {2, 3, 4}, {0, 2, 1}, {{2, 3, 4}}, 0},
        {"reversed", {2, 3, 4}, {2, 1, 0}, {{1, 6, 4}, {4, 2, 3}}, 4 * 24},
        {"reversed 4-d", {2, 3, 4, 5}, {3, 2, 1, 0}, {{1, 24, 5}, {5, 6, 4}, {20, 2, 3}},
         4 * 120},
        {"extent 1 moved to the back", {1, 3, 4}, {1, 2, 0}, {}, 0},
        {"extent 1 moved to the front", {2, 4, 1}, {2, 0, 1}, {}, 0},
        {"extent 1 moved inside", {5, 1, 4}, {0, 2, 1}, {}, 0},
        // Planned as two steps (the run takes one strided copy instead).
        {"4-d front", {2, 3, 4, 5}, {1, 0, 2, 3}, {{1, 2, 60}, {3, 20, 2}}, 4 * 120},
        {"5-d front", {2, 3, 4, 5, 6}, {2, 0, 1, 3, 4}, {{1, 6, 120}, {4, 30, 6}}, 4 * 720},
        {"5-d two steps", {2, 3, 4, 5, 6}, {4, 3, 0, 1, 2}, {{1, 120, 6}, {6, 24, 5}},
         4 * 720},
        {"5-d three steps", {2, 3, 4, 5, 6}, {0, 4, 2, 1, 3},
         {{2, 60, 6}, {12, 3, 20}, {48, 5, 3}}, 4 * 720},
    };
    for (const plan_case &c : cases) {
        qk::transpose_step steps[8];
        const int n = qk::transpose_plan(c.shape.data(), c.order.data(), (int)c.shape.size(), 4,
                                         steps);
        std::vector<std::vector<int>> got;
        for (int i = 0; i < n; i++) got.push_back({steps[i].x, steps[i].y, steps[i].z});
        EXPECT_EQ(got, c.steps) << c.name;
        EXPECT_EQ(query(c.shape, c.order, DT_FP32), c.size) << c.name;
    }
    // The element size scales the query.
    EXPECT_EQ(query({2, 3, 4}, {2, 1, 0}, DT_INT8), 24u);
    EXPECT_EQ(query({2, 3, 4}, {2, 1, 0}, DT_FP16), 48u);
    // dims 0 and empty tensors need no buffer.
    EXPECT_EQ(query({}, {}, DT_FP32), 0u);
    EXPECT_EQ(query({2, 0, 4}, {2, 1, 0}, DT_FP32), 0u);
}

// The recorder needs an open node; the model stays off while it records.
class TransposeCommands : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(qk_test::open_kernel_node(1ull << 20), 0); }
    void TearDown() override { cmodel_deinit(0); }
};

TEST_F(TransposeCommands, WhatEachRunIssues) {
    struct run_case {
        const char *name;
        std::vector<int> shape, order;
        int general, tensor, bd;  // -1: some
    };
    const run_case cases[] = {
        {"identity: one system copy", {2, 3, 4}, {0, 1, 2}, 1, 0, 0},
        {"no dimensions: one element", {}, {}, 1, 0, 0},
        {"extent 1 moved: one system copy", {2, 4, 1}, {2, 0, 1}, 1, 0, 0},
        {"4-d: one strided copy", {2, 3, 4, 5}, {1, 0, 2, 3}, 0, 1, 0},
        {"5-d: one strided copy", {2, 3, 4, 5, 6}, {2, 0, 1, 3, 4}, 0, 1, 0},
        {"empty tensor: nothing", {2, 0, 4}, {2, 1, 0}, 0, 0, 0},
        {"one tensor-engine step", {100, 3, 5}, {0, 2, 1}, 0, 2, 1},
    };
    for (const run_case &c : cases) {
        const counts n = run_recorded(c.shape, c.order);
        EXPECT_EQ(n.general, c.general) << c.name;
        EXPECT_EQ(n.tensor, c.tensor) << c.name;
        EXPECT_EQ(n.other, 0) << c.name;
        EXPECT_EQ(n.bd, c.bd) << c.name;
    }
}

// The DMA commands of a run in issue order: 'L' for a load into local memory,
// 'S' for a store to global memory.
std::string dma_order(const std::function<void()> &issue) {
    const qk_test::recorded_streams s = qk_test::record_kernel_streams(issue);
    std::string order;
    for (const uint32_t *w : split(s.gdma, ENGINE_GDMA, s.gdma_id - 1)) {
        const uint64_t dst = get_reg_id_val(w, GDMA_DST_ADDR_L32) |
                             get_reg_id_val(w, GDMA_DST_ADDR_H8) << 32;
        order += dst < GLOBAL_MEM_START_ADDR ? 'L' : 'S';
    }
    return order + " " + std::to_string(s.bd_id - 1);
}

TEST_F(TransposeCommands, PipelineStoresThenLoadsThenComputes) {
    const uint64_t in = GLOBAL_MEM_START_ADDR, out = GLOBAL_MEM_START_ADDR + 0x800000;
    struct order_case {
        const char *name;
        std::function<void()> issue;
        std::string want;  // DMA order, then the tensor-engine count
    };
    const order_case cases[] = {
        // 4 batches of 64 x 64 FP32 per quarter: tiles of 4, 4 and 2.
        {"H/W, three tiles",
         [&] { nodechip_permute_tpu_hw(in, out, 1, 4, 64, 64, 10, DT_FP32); }, "LLSLSS 3"},
        {"N/W, two tiles",
         [&] { nodechip_permute_tpu_nw(in, out, 1, 64, 64, 128, 3, DT_FP32); }, "LLSS 2"},
        {"H/W, one tile", [&] { nodechip_permute_tpu_hw(in, out, 1, 50, 3, 5, 2, DT_FP32); },
         "LS 1"},
        {"no batch", [&] { nodechip_permute_tpu_hw(in, out, 1, 4, 64, 64, 0, DT_FP32); }, " 0"},
        // 97 x 130 x 70: tiles of 64, 64 and 2 rows of y, z whole (70 of 128).
        {"general, three tiles",
         [&] { nodechip_permute_xyz2xzy(in, out, 97, 130, 70, DT_FP32); }, "LLSLSS 3"},
        {"general, empty", [&] { nodechip_permute_xyz2xzy(in, out, 0, 130, 70, DT_FP32); },
         " 0"},
    };
    for (const order_case &c : cases) EXPECT_EQ(dma_order(c.issue), c.want) << c.name;
}

TEST_F(TransposeCommands, QueryIssuesNothing) {
    const int shape[3] = {2, 3, 4}, order[3] = {2, 1, 0};
    uint64_t size = 0;
    const counts n = count_commands(qk_test::record_kernel_streams(
        [&] { nodechip_transpose(kIn, kOut, shape, order, 3, kBuf, &size, DT_FP32); }));
    EXPECT_EQ(size, 96u);
    EXPECT_EQ(n.general + n.tensor + n.other + n.bd, 0);
}

std::string request_re(const std::string &func, const std::string &expr) {
    return "^" + qk_test::re_escape("[ERR] " + std::string(kPath) + ":") + "[0-9]+" +
           qk_test::re_escape(": " + func + ": Assertion \"" + expr + "\" failed.") +
           "\nObtained ([1-9]|10) stack frames\\.\n";
}

TEST(TransposeDeathTest, NineDimensionsWithAndWithoutTheSwitch) {
    const int shape[9] = {1, 1, 1, 1, 1, 1, 1, 1, 2}, order[9] = {0, 1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EXIT(QK_DEATH(nodechip_transpose(kIn, kOut, shape, order, 9, kBuf, nullptr, DT_FP32)),
                testing::ExitedWithCode(233), request_re("nodechip_transpose", "dims <= 8"));
    EXPECT_EXIT(QK_DEATH({
                    forbid_atomic_cmodel_assert();
                    nodechip_transpose(kIn, kOut, shape, order, 9, kBuf, nullptr, DT_FP32);
                }),
                testing::ExitedWithCode(255),
                qk_test::assert_re(kPath, "nodechip_transpose", "[0-9]+", "dims <= 8", "none."));
}

TEST(TransposeDeathTest, BadOrdersAndExtentsAreRefusedBeforeAnyCommand) {
    const int shape[3] = {2, 3, 4}, repeated[3] = {0, 0, 1}, outside[3] = {0, 3, 1};
    const int negative[3] = {2, -3, 4}, order[3] = {0, 2, 1};
    struct refusal {
        const int *shape, *order;
        std::string expr, info;
    };
    const std::string perm = "order is a permutation of 0 .. dims - 1";
    const refusal cases[] = {
        {shape, repeated, perm, "order[1] = 0"},
        {shape, outside, perm, "order[1] = 3"},
        {negative, order, "shape[i] >= 0", "shape[1] = -3"},
    };
    for (const refusal &c : cases)
        for (bool checks : {true, false})
            EXPECT_EXIT(QK_DEATH({
                            if (!checks) forbid_atomic_cmodel_assert();
                            uint64_t size;
                            nodechip_transpose(kIn, kOut, c.shape, c.order, 3, kBuf,
                                               checks ? &size : nullptr, DT_FP32);
                        }),
                        testing::ExitedWithCode(255),
                        qk_test::assert_re(kPath, "nodechip_transpose", "[0-9]+", c.expr, c.info))
                << c.expr << " " << c.info;
}

TEST(TransposeDeathTest, DirectCallsOfTheStepMethods) {
    const int shape[4] = {2, 3, 4, 5}, order[4] = {1, 0, 3, 2}, three[3] = {0, 2, 1};
    EXPECT_EXIT(QK_DEATH(nodechip_permute_gdma(kIn, kOut, shape, order, 4, DT_FP32)),
                testing::ExitedWithCode(233),
                request_re("nodechip_permute_gdma",
                           "order[3] == 3 && \"this require wstride == 1\""));
    EXPECT_EXIT(QK_DEATH(nodechip_permute_gdma(kIn, kOut, shape, three, 3, DT_FP32)),
                testing::ExitedWithCode(233),
                request_re("nodechip_permute_gdma", "dims >= 4 && \"this require dims >= 4\""));
    const std::string lanes = "((C) == 0 ? 0 : ((C) - 1) / (tpu_npu_num()) + 1) == 1";
    EXPECT_EXIT(QK_DEATH(nodechip_permute_tpu_hw(kIn, kOut, 1, 65, 2, 2, 1, DT_FP32)),
                testing::ExitedWithCode(233), request_re("nodechip_permute_tpu_hw", lanes));
    EXPECT_EXIT(QK_DEATH(nodechip_permute_tpu_nw(kIn, kOut, 1, 0, 2, 2, 1, DT_FP32)),
                testing::ExitedWithCode(233), request_re("nodechip_permute_tpu_nw", lanes));
    EXPECT_EXIT(QK_DEATH(nodechip_permute_tpu_nw(kIn, kOut, 2, 4, 2, 2, 1, DT_FP32)),
                testing::ExitedWithCode(233),
                request_re("nodechip_permute_tpu_nw", "N == 1 || W == 1"));
}

}  // namespace

}  // namespace firmware_core_global_layer_nodechip_transpose_test
