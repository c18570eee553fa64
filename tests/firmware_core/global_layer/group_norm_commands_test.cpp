// Facts of the normalisation engine read from the commands it issues with
// the model off: the plan lines of both roads, the group-mode affine step
// (multiplications only, additions only, or one scale pass), and the
// reciprocal square root of the 16-bit types through FP32 copies.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base_def.h"
#include "cmd_fields.h"
#include "cmodel_common.h"
#include "cmodel_memory.h"
#include "kernel/bd_record_util.h"
#include "nodechip_group_norm.h"
#include "nodechip_scale.h"
#include "qk_fatal.h"

namespace firmware_core_global_layer_group_norm_commands_test {

namespace {

constexpr uint64_t kIn = GLOBAL_MEM_START_ADDR, kOut = kIn + (8u << 20), kW = kIn + (16u << 20),
                   kB = kW + 0x10000, kMean = kW + 0x20000, kRstd = kW + 0x30000;

using cmds = std::vector<std::vector<uint32_t>>;

uint32_t field(const std::vector<uint32_t> &cmd, uint32_t id) {
    return (uint32_t)get_reg_id_val(cmd.data(), id);
}

class GroupNormCommands : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(cmodel_init(0, 1u << 26), 0); }
    void TearDown() override {
        allow_atomic_cmodel_assert();
        cmodel_deinit(0);
    }
};

// The plan line of each road, printed whatever the switch.
TEST_F(GroupNormCommands, PlanLinesOfBothRoads) {
    struct plan_case {
        std::vector<int32_t> shape;
        int groups;
        const char *line;
    };
    const plan_case cases[] = {
        {{1, 64, 10240}, 64, "[DBG] [cslice: 64]\n"},
        {{1, 64, 10241}, 64, "[DBG] [cslice: 64, hslice: 5136]\n"},
        {{1, 1, 70000}, 1, "[DBG] [cslice: 1, hslice: 7792]\n"},
        {{40000, 16}, 1, "[DBG] [cslice: 32768]\n"},
    };
    forbid_atomic_cmodel_assert();
    for (const plan_case &c : cases) {
        testing::internal::CaptureStdout();
        qk_test::recorded_bd_cmds([&] {
            nodechip_group_norm(kIn, kW, kB, kOut, c.shape.data(), (int)c.shape.size(), 1e-5f,
                                1, c.groups, 0, DT_FP32);
        });
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.line);
    }
}

// An empty tensor issues nothing and prints no plan.
TEST_F(GroupNormCommands, EmptyTensorIssuesNothing) {
    const int32_t shape[3] = {0, 8, 4};
    testing::internal::CaptureStdout();
    const cmds c = qk_test::recorded_bd_cmds(
        [&] { nodechip_group_norm(kIn, kW, kB, kOut, shape, 3, 1e-5f, 1, 2, 3, DT_FP32); });
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(c.empty());
}

// After the normalisation, affine 1 adds only multiplications and affine 2
// only additions (the broadcast binary layer); affine 3 adds exactly one
// scale pass over the (n, c, h) view.
TEST_F(GroupNormCommands, GroupModeAffineStep) {
    const int32_t shape[4] = {2, 64, 10, 10};
    auto record = [&](int affine) {
        testing::internal::CaptureStdout();
        const cmds c = qk_test::recorded_bd_cmds([&] {
            nodechip_group_norm(kIn, kW, kB, kOut, shape, 4, 1e-5f, 1, 8, affine, DT_FP32);
        });
        testing::internal::GetCapturedStdout();
        return c;
    };
    const cmds plain = record(0);
    ASSERT_FALSE(plain.empty());
    for (int affine : {1, 2}) {
        const cmds c = record(affine);
        ASSERT_GT(c.size(), plain.size());
        EXPECT_TRUE(std::equal(plain.begin(), plain.end(), c.begin()));
        size_t arith = 0;
        for (size_t i = plain.size(); i < c.size(); i++) {
            if (field(c[i], BD_FUNC_F) != BD_AR) continue;
            arith++;
            EXPECT_EQ(field(c[i], BD_EU_TYPE), affine == 1 ? (uint32_t)AR_MUL : (uint32_t)AR_ADD)
                << "affine " << affine << ", command " << i;
        }
        EXPECT_GT(arith, 0u) << affine;
    }
    testing::internal::CaptureStdout();
    const size_t scale_pass = qk_test::recorded_bd_cmds([] {
                                  nodechip_scale_forward(kOut, kW, kB, kOut, 2, 64, 100, 1, 1, 1,
                                                         1, 0, 0, DT_FP32, 0.0f);
                              }).size();
    testing::internal::GetCapturedStdout();
    const cmds both = record(3);
    EXPECT_TRUE(std::equal(plain.begin(), plain.end(), both.begin()));
    EXPECT_EQ(both.size(), plain.size() + scale_pass);
}

// FP16 and BF16: the reciprocal square root's special-function commands
// compute in FP32, each run of them after a cast into FP32 and before the
// cast back.
TEST_F(GroupNormCommands, SixteenBitRsqrtThroughFp32) {
    const int32_t shape[2] = {70, 96};
    for (data_type_t dtype : {DT_FP16, DT_BFP16}) {
        const uint32_t prec = (uint32_t)dtype >> 1;
        testing::internal::CaptureStdout();
        const cmds c = qk_test::recorded_bd_cmds([&] {
            nodechip_layer_norm(kIn, kW, kB, kOut, kMean, kRstd, 1e-3f, shape, 2, 1, 3, true,
                                true, dtype);
        });
        testing::internal::GetCapturedStdout();
        auto is_cast = [&](size_t i, uint32_t from, uint32_t to) {
            return field(c[i], BD_FUNC_F) == BD_AR &&
                   field(c[i], BD_EU_TYPE) == (uint32_t)AR_DATA_CONVERT &&
                   field(c[i], BD_OPD0_PREC) == from && field(c[i], BD_RES0_PREC) == to;
        };
        size_t sfu = 0, into = 0, back = 0;
        bool inside = false;  // between a cast into FP32 and the cast back
        for (size_t i = 0; i < c.size(); i++) {
            if (is_cast(i, prec, FP32)) {
                EXPECT_FALSE(inside) << i;
                inside = true;
                into++;
            } else if (is_cast(i, FP32, prec)) {
                EXPECT_TRUE(inside) << i;
                inside = false;
                back++;
            } else if (field(c[i], BD_FUNC_F) == BD_SFU) {
                EXPECT_TRUE(inside) << "command " << i;
                EXPECT_EQ(field(c[i], BD_RES0_PREC), (uint32_t)FP32) << i;
                sfu++;
            }
        }
        EXPECT_GT(sfu, 0u) << dtype;
        EXPECT_GT(into, 0u) << dtype;
        EXPECT_EQ(into, back) << dtype;
    }
}

}  // namespace

}  // namespace firmware_core_global_layer_group_norm_commands_test
