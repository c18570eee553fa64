// The symmetric int8 fully connected layer's commands, recorded with the
// model off: a K that fits takes one fused int8 product per tile and no
// integer addition; a K that needs several slices takes partial-sum
// products, one addition per later slice and one conversion at the end.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base_def.h"
#include "cmd_fields.h"
#include "cmodel_common.h"
#include "firmware_core/global_layer/layer_test_util.h"
#include "kernel/bd_record_util.h"
#include "nodechip_fc.h"

namespace firmware_core_global_layer_nodechip_fc_fix8b_test {

namespace {

constexpr uint64_t G = 0x100000000ull;
constexpr uint64_t kL = G, kR = G + (4ull << 20), kB = G + (8ull << 20), kY = G + (9ull << 20);

using NodechipFcFix8bTest = qk_test::LayerTest<16ull << 20>;

TEST_F(NodechipFcFix8bTest, CommandsOfTheTwoRoads) {
    struct road_case {
        const char *what;
        int M, K, N;
        int products, fused, additions;
    };
    const road_case cases[] = {
        // 100 x 256 x 300: one tile, K whole.
        {"K whole", 100, 256, 300, 1, 1, 0},
        // K 1000 in four slices of 256: three additions and the conversion.
        {"K split", 70, 1000, 90, 4, 0, 4},
    };
    for (const road_case &c : cases) {
        const auto cmds = qk_test::recorded_bd_cmds([&] {
            nodechip_fc_quant_sym(kL, kR, kB, kY, c.M, c.K, c.N, 0, 1, 1, 1, 1, 4, 0, 0);
        });
        int products = 0, fused = 0, additions = 0, others = 0;
        for (const auto &cmd : cmds) {
            const uint32_t func = (uint32_t)get_reg_id_val(cmd.data(), BD_FUNC_F);
            if (func == BD_SYS) continue;
            if (func == BD_MM) {
                products++;
                fused += get_reg_id_val(cmd.data(), BD_EU_TYPE) == 2;
            } else if (func == BD_AR) {
                additions++;
            } else {
                others++;
            }
        }
        EXPECT_EQ(products, c.products) << c.what;
        EXPECT_EQ(fused, c.fused) << c.what;
        EXPECT_EQ(additions, c.additions) << c.what;
        EXPECT_EQ(others, 0) << c.what;
    }
}

}  // namespace

}  // namespace firmware_core_global_layer_nodechip_fc_fix8b_test
