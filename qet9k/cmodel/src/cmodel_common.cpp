// Command-word field access and command sizes.
#include "cmodel_common.h"

#include "qk_fatal.h"

static constexpr const char *QK_SRC_PATH = "qet9k/cmodel/src/cmodel_common";

namespace {

constexpr const char *kLenExpr = "id->len > 0 && (id->len <= (32) || id->len == (64))";
// Indexed by engine id. The 128 and 96 have to equal kBdLongBytes and kGdmaLongBytes, or
// cmd_mapping would take long commands for short ones.
constexpr uint32_t kLongCmdBytes[] = {128, 96, 160, 144, 132};

bool len_valid(uint32_t len) { return len > 0 && (len <= 32 || len == 64); }

}  // namespace

uint64_t get_reg_id_val(const uint32_t *cmd, uint32_t reg_id) {
    QK_ASSERT_AT(len_valid(reg_id >> 16), "read_cmd_by_id", __LINE__, kLenExpr, "none.");
    return qk::cmd_field(cmd, reg_id);
}

void set_reg_id_val(uint32_t *cmd, uint32_t reg_id, uint64_t val) {
    uint32_t len = reg_id >> 16, offset = reg_id & 0xffff;
    QK_ASSERT_AT(len_valid(len), "write_cmd_by_id", __LINE__, kLenExpr, "none.");
    uint32_t w = offset / 32, b = offset % 32;
    // Written as two whole words with b ignored, so a 64-bit field has to start on a word
    // boundary.
    if (len == 64) {
        cmd[w] = (uint32_t)val;
        cmd[w + 1] = (uint32_t)(val >> 32);
        return;
    }
    // A value too wide for a field under 32 bits stops here; for a 32-bit field the mask below
    // drops the upper bits.
    if (len < 32) {
        QK_ASSERT_AT(val < (1ull << len), "write_cmd_by_id", __LINE__,
                     "val < (unsigned int)(1 << id->len)",
                     "val = %lld, bit len = %d bit where is %d\n\n", (long long)val, (int)len,
                     (int)offset);
    }
    uint64_t field = len == 32 ? 0xffffffffull : (1ull << len) - 1;
    val &= field;
    if (b + len <= 32) {
        uint32_t mask = (uint32_t)(field << b);
        cmd[w] = (cmd[w] & ~mask) | ((uint32_t)(val << b) & mask);
        return;
    }
    // The field crosses into the next word: length 20 at bit 20 gives low_bits = 12, high_len = 8
    // and high_mask = 0xff, so its top 8 bits go to the bottom of cmd[w + 1].
    uint32_t low_bits = 32 - b;
    uint32_t low_mask = ~0u << b;
    cmd[w] = (cmd[w] & ~low_mask) | (uint32_t)(val << b);
    uint32_t high_len = b + len - 32;
    uint32_t high_mask = (1u << high_len) - 1;
    cmd[w + 1] = (cmd[w + 1] & ~high_mask) | ((uint32_t)(val >> low_bits) & high_mask);
}

uint32_t get_long_cmd_bytesize(int engine_id) {
    QK_ASSERT_AT(engine_id >= 0 && engine_id <= 4, "get_long_cmd_bytesize", __LINE__, "0",
                 "NO SUCH ENGINE ID!");
    return kLongCmdBytes[engine_id];
}
