// Command-word field access and command sizes.
#include <gtest/gtest.h>

#include <cstring>

#include "cmodel_common.h"
#include "common/death_helpers.h"

namespace qet9k_cmodel_cmodel_common_test {

namespace {

// Checks reads and writes of bit fields in arrays of 32-bit words against a slow bit-by-bit reader
// kept here, so a mistake shared by the getter and the setter still shows. A field is named by one
// packed word holding its offset and length. Refused calls are run as death tests: the process
// must exit with code 255 and print the function and the condition that failed.
constexpr const char *kPath = "qet9k/cmodel/src/cmodel_common";

// The offset sits in the low 16 bits and the length above it: offset 41, length 4 gives 0x40000 |
// 0x29 = 0x40029.
constexpr uint32_t id(uint32_t offset, uint32_t len) { return len << 16 | offset; }

// Plain reference: bit k is bit k % 32 of word k / 32.
uint64_t ref_read(const uint32_t *w, uint32_t offset, uint32_t len) {
    // A 64-bit field starts at the word holding its offset: 100 becomes 96, the first bit of word
    // 3.
    if (len == 64) offset &= ~31u;
    uint64_t v = 0;
    for (uint32_t i = 0; i < len; i++) {
        uint32_t k = offset + i;
        v |= (uint64_t)((w[k / 32] >> (k % 32)) & 1) << i;
    }
    return v;
}

TEST(FieldAccess, ReadsAndWritesOnlyTheirBits) {
    struct Case {
        uint32_t offset, len;
        uint64_t val;
    } cases[] = {
        {30, 4, 0xb},           // bits 30-31 of word 0, 0-1 of word 1
        {64, 32, 0xffffffff},   // word 2 whole
        {65, 32, 0x89abcdef},   // straddles words 2 and 3
        {100, 64, 0x0123456789abcdefull},  // named at 100: words 3 and 4 whole
        {41, 4, 0x9},
        {1, 20, 0xfffff},
        {0, 1, 1},
        {31, 1, 1},
        {63, 2, 2},
        {512, 26, 0x3ffffff},
    };
    for (const Case &c : cases) {
        uint32_t words[40], before[40];
        // The product wraps modulo 2^32 and differs from word to word, so a write into the wrong
        // word shows up against the copy.
        for (int i = 0; i < 40; i++) words[i] = before[i] = 0x5a5a5a5au * (uint32_t)(i + 1);
        set_reg_id_val(words, id(c.offset, c.len), c.val);
        EXPECT_EQ(get_reg_id_val(words, id(c.offset, c.len)), c.val) << c.offset << "/" << c.len;
        EXPECT_EQ(ref_read(words, c.offset, c.len), c.val) << c.offset << "/" << c.len;
        uint32_t lo = c.len == 64 ? c.offset & ~31u : c.offset;
        for (uint32_t k = 0; k < 40 * 32; k++) {
            if (k >= lo && k < lo + c.len) continue;
            // ASSERT rather than EXPECT: one stray write ends the test at its first changed bit
            // instead of reporting up to 1280 of them.
            ASSERT_EQ((words[k / 32] >> (k % 32)) & 1, (before[k / 32] >> (k % 32)) & 1)
                << "bit " << k << " changed by field " << c.offset << "/" << c.len;
        }
    }
}

TEST(FieldAccess, SpecificWordsOfTheLayout) {
    uint32_t w[8] = {0xc0000000u, 0x3u, 0x12345678u, 0x9abcdef0u, 0x11111111u, 0, 0, 0};
    EXPECT_EQ(get_reg_id_val(w, id(30, 4)), 0xfu);
    EXPECT_EQ(get_reg_id_val(w, id(64, 32)), 0x12345678u);
    // Bit 0 of word 3 becomes bit 31 of the result; it is 0 here, so the value is 0x12345678 >> 1
    // = 0x091a2b3c.
    EXPECT_EQ(get_reg_id_val(w, id(65, 32)), (0x12345678u >> 1) | (0x9abcdef0u & 1) << 31);
    EXPECT_EQ(get_reg_id_val(w, id(100, 64)), 0x111111119abcdef0ull);
    EXPECT_EQ(id(41, 4), 0x40029u);
}

TEST(FieldAccess, RefusesTooWideValues) {
    uint32_t w[4] = {};
    // 16 is the smallest value refused for 4 bits, since 1 << 4 is 16 and the test is strict.
    EXPECT_EXIT(QK_DEATH(set_reg_id_val(w, id(30, 4), 16)), testing::ExitedWithCode(255),
                qk_test::assert_re(kPath, "write_cmd_by_id", "[0-9]+",
                                   "val < (unsigned int)(1 << id->len)",
                                   "val = 16, bit len = 4 bit where is 30\n"));
}

TEST(FieldAccess, RefusesBadLengths) {
    const std::string expr = "id->len > 0 && (id->len <= (32) || id->len == (64))";
    for (uint32_t len : {0u, 33u, 63u, 65u}) {
        uint32_t w[4] = {};
        EXPECT_EXIT(QK_DEATH(get_reg_id_val(w, id(0, len))), testing::ExitedWithCode(255),
                    qk_test::assert_re(kPath, "read_cmd_by_id", "[0-9]+", expr, "none."));
        // Value 0 keeps the width check out of the way: even at length 0 it passes, as 0 < 1 << 0.
        EXPECT_EXIT(QK_DEATH(set_reg_id_val(w, id(0, len), 0)), testing::ExitedWithCode(255),
                    qk_test::assert_re(kPath, "write_cmd_by_id", "[0-9]+", expr, "none."));
    }
}

TEST(FieldAccess, LongCommandSizes) {
    const uint32_t sizes[] = {128, 96, 160, 144, 132};
    for (int e = 0; e < 5; e++) EXPECT_EQ(get_long_cmd_bytesize(e), sizes[e]);
    EXPECT_EXIT(QK_DEATH(get_long_cmd_bytesize(5)), testing::ExitedWithCode(255),
                qk_test::assert_re(kPath, "get_long_cmd_bytesize", "[0-9]+", "0",
                                   "NO SUCH ENGINE ID!"));
}

}  // namespace

}  // namespace qet9k_cmodel_cmodel_common_test
