// The encoder core: operations records, gen, the field writer's refusals and
// the per-thread lane settings.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "base_def.h"
#include "cmd_fields.h"
#include "cmodel_runtime.h"
#include "common/death_helpers.h"
#include "gen_cmd_utils.h"
#include "qet9k/firmware_base/recorder_helpers.h"
#include "store_cmd.h"

namespace qet9k_firmware_base_gen_cmd_utils_test {

namespace {

// Each test takes a fresh record from an engine's record function, passes it to gen with a list of
// bit fields and the command id node, and checks the returned words bit by bit. The first field
// writes come from gen itself (ids, lanes, start bits), and the caller's fields land on top of
// them. Done flags, lane settings and switches outlive a single command, so tests that change them
// must put them back. The death tests provoke refusals in a child process and match its exit
// status and message.
constexpr const char *kPath = "qet9k/firmware_base/src/atomic/gen_cmd_utils";

// Offset and length are cut to 16 bits without a check, so test values must stay below 65536; the
// value keeps its 64 bits.
reg_pack_t pack(uint32_t offset, uint32_t len, uint64_t val) {
    reg_pack_t p;
    p.id.offset = (uint16_t)offset;
    p.id.len = (uint16_t)len;
    p.val = val;
    return p;
}

// Takes ownership of the buffer gen returned: the words are copied out, then it is freed. The
// buffer must hold at least the given number of words.
std::vector<uint32_t> take(uint32_t *cmd, uint32_t words) {
    std::vector<uint32_t> v(cmd, cmd + words);
    free(cmd);
    return v;
}

// "[FW ERR]" line, then the value refusal of the field writer.
std::string too_wide_re(uint64_t val, int len, int offset) {
    std::string line = "[FW ERR] val = " + std::to_string(val) + ", bit len = " +
                       std::to_string(len) + " bit where is " + std::to_string(offset) + "\n";
    // substr(1) drops the first character of the second pattern, so the joined expression carries
    // a single leading anchor and both messages must follow each other directly.
    return "^" + qk_test::re_escape(line) +
           qk_test::assert_re(kPath, "write_cmd", "21", "0", "none.").substr(1);
}

// Words not listed in nonzero are expected to be 0.
struct GenCase {
    const char *name;
    gen_cmd_t *(*record)();
    uint32_t words;
    cmd_id_node node_in;
    cmd_id_node node_out;
    std::vector<std::pair<uint32_t, uint32_t>> nonzero;  // word index, value
};

TEST(GenTest, EmptyListGivesIdCommonAndStartBits) {
    const GenCase cases[] = {
        // BD: ids (6, 9) in bits 1..20 and 21..40, dependency 1 at 55, lane mask all ones.
        {"bd", qk::bd_gen_cmd, 32, {5, 9, 0, 0}, {6, 9, 0, 0},
         {{0, 6u << 1 | 9u << 21}, {1, 1u << 23}, {6, 0xffffffffu}, {7, 0xffffffffu}}},
        // GDMA: interrupt 0, dependency 1 at bit 5, GDMA id 10 at 9, BD id 5 at 64, lanes.
        {"gdma", qk::gdma_gen_cmd, 24, {5, 9, 0, 0}, {5, 10, 0, 0},
         {{0, 1u << 5 | 10u << 9}, {2, 5}, {22, 0xffffffffu}, {23, 0xffffffffu}}},
        {"gde", qk::gde_gen_cmd, 40, {5, 9, 0, 0}, {5, 9, 0, 0}, {{0, 1}, {16, 0x01010001u}}},
        {"sort", qk::sort_gen_cmd, 36, {5, 9, 0, 0}, {5, 9, 0, 0}, {{0, 1}, {16, 0x01010001u}}},
        {"nms", qk::nms_gen_cmd, 33, {5, 9, 0, 0}, {5, 9, 0, 0}, {{0, 1}, {16, 0x01010001u}}},
    };
    for (const GenCase &c : cases) {
        cmd_id_node node = c.node_in;
        gen_cmd_t *rec = c.record();
        // Fatal on mismatch, because take would otherwise read c.words words from a buffer of
        // another size.
        ASSERT_EQ(rec->word_num, c.words) << c.name;
        std::vector<uint32_t> want(c.words, 0);
        for (auto [idx, val] : c.nonzero) want[idx] = val;
        // Comparing the whole command also catches stray bits in words that should stay 0.
        EXPECT_EQ(take(qk::gen(rec, nullptr, 0, &node), c.words), want) << c.name;
        // The buffer is already freed here, so the record must not still point to it.
        EXPECT_EQ(rec->cur_buf, nullptr) << c.name;
        EXPECT_EQ(node.bd_cmd_id, c.node_out.bd_cmd_id) << c.name;
        EXPECT_EQ(node.gdma_cmd_id, c.node_out.gdma_cmd_id) << c.name;
    }
    // Building a GDE command zeroes its done flag and nothing here runs the command, so the flags
    // are set back to 1 by hand.
    qk::aux_done_flag_store(&g_gde_engine_done, 1);
    qk::aux_done_flag_store(&g_sort_engine_done, 1);
    qk::aux_done_flag_store(&g_nms_engine_done, 1);
}

TEST(GenTest, PairsArePlacedInOrder) {
    cmd_id_node node{};
    const reg_pack_t packs[] = {
        pack(100, 64, 0x0123456789abcdefull),  // words 3 and 4 whole
        pack(300, 8, 0xab),                    // word 9 bits 12..19
        pack(318, 4, 0xf),                     // crosses into word 10
        pack(352, 32, 0xfedcba98),             // word 11
        pack(304, 4, 0x0),                     // overwrites part of the 8-bit field
        pack(55, 4, 0),                        // overwrites the dependency bit
    };
    // Fields are written in list order, and a later one replaces the old bits instead of being
    // ORed in. Bit 318 is word 9, bit 30, so its four ones split into two bits there and two in
    // word 10.
    std::vector<uint32_t> w = take(qk::gen(qk::bd_gen_cmd(), packs, 6, &node), 32);
    EXPECT_EQ(w[0], 1u << 1);
    EXPECT_EQ(w[1], 0u);
    EXPECT_EQ(w[3], 0x89abcdefu);
    EXPECT_EQ(w[4], 0x01234567u);
    // 0xab at bits 12..19 loses its upper four bits to the zero written at 304 (bit 16), which
    // leaves 0x0b.
    EXPECT_EQ(w[9], (0x0bu << 12) | (0x3u << 30));
    EXPECT_EQ(w[10], 0x3u);
    EXPECT_EQ(w[11], 0xfedcba98u);
}

TEST(GenTest, GdeCommandClearsItsDoneFlag) {
    // Starts from 1 so that the 0 read below can only come from gen.
    qk::aux_done_flag_store(&g_gde_engine_done, 1);
    const reg_pack_t packs[] = {pack(reg_id_offset(GDE_SRC_H), 32, 7),
                                pack(reg_id_offset(GDE_DTYPE), 32, 2)};
    // A GDE command uses no ids from the node, so a null node is accepted.
    std::vector<uint32_t> w = take(qk::gen(qk::gde_gen_cmd(), packs, 2, nullptr), 40);
    EXPECT_EQ(w[0], 1u);
    EXPECT_EQ(w[16], (1u << 0) | (1u << 16) | (1u << 24));
    EXPECT_EQ(w[32], 7u);
    EXPECT_EQ(w[34], 2u);
    EXPECT_EQ(qk::aux_done_flag_load(&g_gde_engine_done), 0);
    qk::aux_done_flag_store(&g_gde_engine_done, 1);
}

TEST(GenTest, SuccessiveBdCommandsTakeNextIds) {
    cmd_id_node node = {41, 17, 0, 0};
    for (uint32_t n = 42; n <= 43; n++) {
        std::vector<uint32_t> w = take(qk::gen(qk::bd_gen_cmd(), nullptr, 0, &node), 32);
        EXPECT_EQ((w[0] >> 1) & 0xfffff, n);
        // The 20-bit GDMA id straddles two words: its low 11 bits sit at the top of word 0, its
        // high 9 bits at the bottom of word 1.
        EXPECT_EQ((w[0] >> 21) | (w[1] & 0x1ff) << 11, 17u);
    }
    EXPECT_EQ(node.bd_cmd_id, 43u);
    EXPECT_EQ(node.gdma_cmd_id, 17u);
}

TEST(GenTest, LaneSettingsReachGenCommands) {
    // Checks the defaults first, which holds only if earlier tests on this thread restored them.
    EXPECT_EQ(get_bd_lane(), ~0ull);
    EXPECT_EQ(get_gdma_lane(0), ~0u);
    EXPECT_EQ(get_gdma_lane(1), ~0u);
    EXPECT_EQ(get_gdma_des_intr_enable(), 0);
    set_bd_lane(0x0123456789abcdefull);
    set_gdma_lane(0x11223344u, 0);
    set_gdma_lane(0x55667788u, 1);
    set_gdma_des_intr_enable(1);
    cmd_id_node node{};
    std::vector<uint32_t> bd = take(qk::gen(qk::bd_gen_cmd(), nullptr, 0, &node), 32);
    std::vector<uint32_t> dma = take(qk::gen(qk::gdma_gen_cmd(), nullptr, 0, &node), 24);
    EXPECT_EQ(bd[6], 0x89abcdefu);
    EXPECT_EQ(bd[7], 0x01234567u);
    EXPECT_EQ(dma[0] & 1, 1u);
    EXPECT_EQ(dma[22], 0x11223344u);
    EXPECT_EQ(dma[23], 0x55667788u);
    // EmptyListGivesIdCommonAndStartBits expects all-ones lanes and a clear interrupt bit, so
    // leaving these changed could break it.
    set_bd_lane(~0ull);
    set_gdma_lane(~0u, 0);
    set_gdma_lane(~0u, 1);
    set_gdma_des_intr_enable(0);
}

TEST(GenTest, BothSwitchesOffRunOnlyTheIdStep) {
    qk_test::SwitchGuard guard;
    forbid_store_cmd();
    forbid_atomic_cmodel();
    qk::aux_done_flag_store(&g_gde_engine_done, 1);
    cmd_id_node node = {3, 4, 0, 0};
    // No buffer is built, yet the BD id still advances from 3 to 4, so id counting does not depend
    // on the switches.
    EXPECT_EQ(qk::gen_hand_off(qk::bd_gen_cmd(), nullptr, 0, &node, ENGINE_BD), nullptr);
    EXPECT_EQ(node.bd_cmd_id, 4u);
    EXPECT_EQ(node.gdma_cmd_id, 4u);
    EXPECT_EQ(qk::gen_hand_off(qk::gde_gen_cmd(), nullptr, 0, nullptr, ENGINE_GDE), nullptr);
    EXPECT_EQ(qk::aux_done_flag_load(&g_gde_engine_done), 1);  // no command was started
    EXPECT_EQ(qk::bd_gen_cmd()->cur_buf, nullptr);
}

// The values sit just outside the limits: 16 needs five bits, lengths may be 1 to 32 or 64, and
// 1020 + 8 = 1028 passes the 1024 bits of a BD command.
TEST(GenDeathTest, FieldWriterRefusals) {
    struct Case {
        const char *name;
        reg_pack_t p;
        std::string re;
    } cases[] = {
        {"value too wide", pack(41, 4, 16), too_wide_re(16, 4, 41)},
        {"1-bit field", pack(600, 1, 2), too_wide_re(2, 1, 600)},
        {"length 33", pack(0, 33, 0),
         qk_test::assert_re(kPath, "write_cmd", "10",
                            "pack->id.len > 0 && (pack->id.len <= (32) || pack->id.len == (64))",
                            "none.")},
        {"length 0", pack(0, 0, 0),
         qk_test::assert_re(kPath, "write_cmd", "10",
                            "pack->id.len > 0 && (pack->id.len <= (32) || pack->id.len == (64))",
                            "none.")},
        {"past the command", pack(1020, 8, 1),
         qk_test::assert_re(kPath, "write_cmd", "[0-9]+",
                            "pack->id.offset + pack->id.len <= cmd->word_num * 32",
                            "field at bit 1020 of 8 bits, command of 32 words")},
    };
    for (const Case &c : cases) {
        cmd_id_node node{};
        // The refusal ends the child with status -1, which the parent sees as 255.
        EXPECT_EXIT(QK_DEATH(qk::gen(qk::bd_gen_cmd(), &c.p, 1, &node)),
                    testing::ExitedWithCode(255), c.re)
            << c.name;
    }
}

// An engine's own id is incremented before it is written, so 0xfffff already overflows 20 bits as
// 0x100000. The other engine's id is written unchanged and must start at 0x100000 to be refused.
TEST(GenDeathTest, IdsAndFlagMustFitTheirFields) {
    struct Case {
        const char *name;
        gen_cmd_t *(*record)();
        cmd_id_node node;
        uint8_t intr;
        std::string re;
    } cases[] = {
        {"bd id", qk::bd_gen_cmd, {0xfffff, 0, 0, 0}, 0, too_wide_re(0x100000, 20, 1)},
        {"bd's gdma id", qk::bd_gen_cmd, {0, 0x100000, 0, 0}, 0, too_wide_re(0x100000, 20, 21)},
        {"gdma's bd id", qk::gdma_gen_cmd, {0x100000, 0, 0, 0}, 0, too_wide_re(0x100000, 20, 64)},
        {"gdma id", qk::gdma_gen_cmd, {0, 0xfffff, 0, 0}, 0, too_wide_re(0x100000, 20, 9)},
        {"interrupt flag 2", qk::gdma_gen_cmd, {0, 0, 0, 0}, 2, too_wide_re(2, 1, 0)},
    };
    for (const Case &c : cases) {
        cmd_id_node node = c.node;
        // The interrupt flag is set inside the death statement, so only the child's setting
        // changes and later cases are unaffected.
        auto build = [&] {
            set_gdma_des_intr_enable(c.intr);
            qk::gen(c.record(), nullptr, 0, &node);
        };
        EXPECT_EXIT(QK_DEATH(build()), testing::ExitedWithCode(255), c.re)
            << c.name;
    }
}

}  // namespace

}  // namespace qet9k_firmware_base_gen_cmd_utils_test
