// System-instruction encoders: their command words, as the recorder receives
// them with the model switched off, and the lane-mask write's refusals.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "atomic_sys_gen_cmd.h"
#include "base_def.h"
#include "common/death_helpers.h"
#include "qet9k/firmware_base/recorder_helpers.h"
#include "store_cmd.h"

namespace qet9k_firmware_base_atomic_sys_gen_cmd_test {

namespace {

constexpr const char *kPath = "qet9k/firmware_base/src/atomic/atomic_sys_gen_cmd";

// Word 1 of a system command: bd_func 15 at bits 41..44, the code at 45..49,
// short-term flag at 50, long-term flag at 51, dependency at 55..58.
uint32_t word1(uint32_t code, uint32_t sterm = 0, uint32_t lterm = 0, uint32_t dep = 0,
               uint32_t gdma_id_high = 0) {
    return gdma_id_high | 15u << 9 | code << 13 | sterm << 18 | lterm << 19 | dep << 23;
}

struct SysCase {
    const char *name;
    std::function<void(cmd_id_node *)> encode;
    std::vector<uint32_t> words;  // expected, with BD id 7 and GDMA id 0x1234 in the node
};

TEST(SysEncoderTest, CommandWords) {
    const uint32_t id0 = 7u << 1;
    const SysCase cases[] = {
        {"end", [](cmd_id_node *n) { atomic_sys_end_gen_cmd(n); }, {0xe, 0x3fe00, 0, 0}},
        {"barrier 0", [](cmd_id_node *n) { atomic_sys_barrier_gen_cmd(0, n); },
         {id0, word1(0), 0, 0}},
        {"barrier 1", [](cmd_id_node *n) { atomic_sys_barrier_gen_cmd(1, n); },
         {id0, word1(6), 0, 0}},
        {"barrier 5", [](cmd_id_node *n) { atomic_sys_barrier_gen_cmd(5, n); },
         {id0, word1(6), 0, 0}},
        {"barrier -1", [](cmd_id_node *n) { atomic_sys_barrier_gen_cmd(-1, n); },
         {id0, word1(6), 0, 0}},
        {"spb", [](cmd_id_node *n) { atomic_sys_spb_gen_cmd(n); }, {id0, word1(1), 0, 0}},
        // GDMA id 0x1234: low 11 bits at bits 21..31, the rest in word 1.
        {"id", [](cmd_id_node *n) { atomic_sys_id_gen_cmd(n); },
         {id0 | (0x1234u & 0x7ff) << 21, word1(5, 0, 0, 1, 0x1234u >> 11), 0, 0}},
        {"swr short", [](cmd_id_node *n) {
             atomic_sys_swr_gen_cmd(0, 1, 0x0123456789abcdefull, 1, 0, SWR, n);
         },
         {id0, word1(2, 1, 0), 0x89abcdef, 0x01234567}},
        {"swr long", [](cmd_id_node *n) {
             atomic_sys_swr_gen_cmd(0, 7, 0xffull, 0, 3, SWR, n);
         },
         {id0, word1(2, 0, 1), 0xff, 0}},
        // The row form takes the address; the constant flag and value are ignored.
        {"swr from lmem", [](cmd_id_node *n) {
             atomic_sys_swr_gen_cmd(5u << 18 | 0x40, 0, 0xdeadull, 1, 1, SWR_FROM_LMEM, n);
         },
         {id0, word1(3, 1, 1), 5u << 18 | 0x40, 0}},
        {"swr col from lmem", [](cmd_id_node *n) {
             atomic_sys_swr_gen_cmd(0x123, 0, 0, 0, 0, SWR_COL_FROM_LMEM, n);
         },
         {id0, word1(4), 0x123, 0}},
    };
    for (const SysCase &c : cases) {
        qk_test::SwitchGuard guard;
        forbid_atomic_cmodel();
        allow_store_cmd();
        qk_test::Recording rec(false, true);
        rec.bd_group[0] = 6;  // six commands of this group came before
        rec.node = {6, 0x1234, 0, 0};
        c.encode(&rec.node);
        EXPECT_EQ(rec.node.bd_cmd_id, 7u) << c.name;
        EXPECT_EQ(rec.node.gdma_cmd_id, 0x1234u) << c.name;
        EXPECT_EQ(rec.bd_words, c.words) << c.name;
        EXPECT_EQ(rec.bd_len, std::vector<uint32_t>{16}) << c.name;
        // Only the id command waits: bits 21..40 and 55..58 are zero in all others.
        const bool waits = (rec.bd_words[0] >> 21) != 0 || (rec.bd_words[1] & 0x1ff) != 0 ||
                           (rec.bd_words[1] >> 23 & 0xf) != 0;
        EXPECT_EQ(waits, std::string(c.name) == "id") << c.name;
    }
}

TEST(SysEncoderDeathTest, LaneMaskWriteChecks) {
    struct Case {
        const char *name;
        uint32_t src_addr;
        int32_t src_is_const;
        int32_t sys_type;
        const char *expr;
    } cases[] = {
        {"sys_type 1", 0, 1, 1,
         "sys_type == SWR || sys_type == SWR_FROM_LMEM || sys_type == SWR_COL_FROM_LMEM"},
        {"sys_type 5", 0, 1, 5,
         "sys_type == SWR || sys_type == SWR_FROM_LMEM || sys_type == SWR_COL_FROM_LMEM"},
        {"swr not const", 0, 0, SWR, "src_is_const"},
        {"row unaligned", 0x20, 1, SWR_FROM_LMEM, "src_addr % ((1<<(4)) * sizeof(float)) == 0"},
        {"column in lane 1", 1u << 18, 1, SWR_COL_FROM_LMEM, "src_addr >> 18 == 0"},
    };
    for (const Case &c : cases) {
        cmd_id_node node{};
        EXPECT_EXIT(QK_DEATH(atomic_sys_swr_gen_cmd(c.src_addr, c.src_is_const, 0, 0, 0,
                                                    c.sys_type, &node)),
                    testing::ExitedWithCode(255),
                    qk_test::assert_re(kPath, "atomic_sys_swr_gen_cmd", "[0-9]+", c.expr, "none."))
            << c.name;
    }
}

}  // namespace

}  // namespace qet9k_firmware_base_atomic_sys_gen_cmd_test
