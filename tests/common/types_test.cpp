// Shared types: the precision helpers and the packed command field ids.
// Layouts are checked at compile time in the headers themselves.
#include <gtest/gtest.h>

#include <stdint.h>

#include "base_def.h"
#include "cmd_fields.h"
#include "common/death_helpers.h"

namespace common_types_test {

namespace {

TEST(BaseDef, EuNumAndByteSizeOfEachPrec) {
    struct Case {
        int prec;
        int eu_num;
        int bytesize;
    };
    const Case cases[] = {
        {0, 64, 1},  // INT8
        {1, 32, 2},  // FP16
        {2, 16, 4},  // FP32
        {3, 32, 2},  // INT16
        {4, 16, 4},  // INT32
        {5, 32, 2},  // BFP16
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.prec);
        EXPECT_EQ(get_eu_num(c.prec), c.eu_num);
        EXPECT_EQ(get_bytesize(c.prec), c.bytesize);
        EXPECT_EQ(get_eu_num(c.prec) * get_bytesize(c.prec), 64);
    }
}

TEST(BaseDef, ByteSizeOfCodesWithoutEuNum) {
    EXPECT_EQ(get_bytesize(6), 1);  // the 4-bit integers count as one byte
    EXPECT_EQ(get_bytesize(7), 4);
}

TEST(BaseDefDeathTest, EuNumRefusesOtherPrecs) {
    struct Case {
        int prec;
        const char *info;
    };
    const Case cases[] = {
        {6, "ERROR PREC=6!"},
        {7, "ERROR PREC=7!"},
        {-1, "ERROR PREC=-1!"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.prec);
        EXPECT_EXIT(QK_DEATH(get_eu_num(c.prec)), ::testing::ExitedWithCode(255),
                    qk_test::assert_re("qet9k/cmodel/../spec/include/base_def", "get_eu_num",
                                       "70", "0", c.info));
    }
}

TEST(CmdFields, PackedIds) {
    struct Case {
        const char *name;
        uint32_t id;
        uint32_t packed;  // len << 16 | offset
    };
    const Case cases[] = {
        {"BD_FUNC_F", BD_FUNC_F, 0x40029},            // 4 bits at 41
        {"BD_CMD_ID", BD_CMD_ID, 0x140001},           // 20 bits at 1
        {"BD_DEP_GDMA_ID", BD_DEP_GDMA_ID, 0x140015}, // 20 bits at 21
        {"BD_RES0_PREC", BD_RES0_PREC, 0x30048},      // 3 bits at 72
        {"BD_LANE_MASK", BD_LANE_MASK, 0x4000c0},     // 64 bits at 192
        {"GDMA_CMD_ID", GDMA_CMD_ID, 0x140009},       // 20 bits at 9
        {"GDMA_FUNC_F", GDMA_FUNC_F, 0x40020},        // 4 bits at 32
        {"GDMA_SRC_ADDR_H8", GDMA_SRC_ADDR_H8, 0x80220},       // 8 bits at 544
        {"GDMA_LANE_MASK", GDMA_LANE_MASK, 0x4002c0},          // 64 bits at 704
        {"GDE_SRC_ADDR_L26", GDE_SRC_ADDR_L26, 0x1a0346},      // 26 bits at 838
        {"SORT_LEN", SORT_LEN, 0x200420},                      // 32 bits at 1056
        {"SORT_FLAG_RET_CNT", SORT_FLAG_RET_CNT, 0x10397},     // 1 bit at 919
        {"NMS_SOFT_FLAG", NMS_SOFT_FLAG, 0x1035f},             // 1 bit at 863
        {"NMS_KEEP_NUM_H8", NMS_KEEP_NUM_H8, 0x80410},         // 8 bits at 1040
        {"AUX_W16_BIT24", AUX_W16_BIT24, 0x10218},             // 1 bit at 536
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.id, c.packed);
        EXPECT_EQ(reg_id_offset(c.id), c.packed & 0xffff);
        EXPECT_EQ(reg_id_len(c.id), c.packed >> 16);
    }
}

}  // namespace

}  // namespace common_types_test
