// Encoder of the GDE engine (line gather), built through the encoder core's
// field writer. Every check is unconditional and runs in the order below.
#include "atomic_gde_gen_cmd.h"

#include "base_def.h"
#include "cmd_fields.h"
#include "gen_cmd_utils.h"
#include "qk_fatal.h"

// Turns a line-gather request into one command of fourteen register fields for the GDE engine.
// Control runs straight through a single function: alignment and enumerated arguments first, then
// the fill value, the index window and the L2 bounds. Only when these hold are the values packed
// and handed to qk::gen_hand_off. The local helpers keep no state; the bounds helpers answer for
// one operand at a time, so the encoder calls them separately for source, destination and index.
static constexpr const char *QK_SRC_PATH = "qet9k/firmware_base/src/atomic/atomic_gde_gen_cmd";

// The reported text is passed apart from the condition and may word it differently: the window
// check compares unsigned numbers but prints start_index >= 0.
#define GDE_CHECK(cond, text) QK_ASSERT_AT(cond, "atomic_gde_gen_cmd", __LINE__, text, "none.")

namespace {

// One past the last byte of L2 SRAM, so an address equal to it is already outside.
constexpr uint64_t kL2End = L2_SRAM_START_ADDR + L2_SRAM_SIZE;

bool in_l2(uint64_t addr) { return addr >= L2_SRAM_START_ADDR && addr < kL2End; }

// addr + count x width x size below the end of L2 SRAM. The products are
// formed wide, so that no operand can wrap them into an accepted range.
bool below_l2_end(uint64_t addr, uint32_t count, uint32_t width, uint32_t size) {
    // The cast on count widens the whole product, which is evaluated left to right. With count and
    // width both 0x80000000 and size 4 the product is 2^64, which would become 0 in 64 bits and
    // look like an empty range.
    const unsigned __int128 end = (unsigned __int128)addr +
                                  (unsigned __int128)count * width * size;
    // The comparison is strict: a range whose computed end equals kL2End is refused as well.
    return end < kL2End;
}

// The value is stored as given, without shift or mask, so the caller has to cut it to the part the
// field takes.
reg_pack_t pack(uint32_t field, uint64_t v) { return reg_pack_t{reg_id_unpack(field), v}; }

}  // namespace

profile_time_record *atomic_gde_gen_cmd(global_addr_t src_data_addr, global_addr_t index_addr,
                                        global_addr_t dst_data_addr, int data_type, int src_h,
                                        int src_w, int index_size, int start_index,
                                        int end_index, int is_fill_const, int const_value) {
    // The low six address bits are dropped when the fields are packed, so an address that is not a
    // multiple of 64 would silently name an earlier line.
    GDE_CHECK(src_data_addr % 64 == 0, "src_data_addr % 64 == 0");
    GDE_CHECK(index_addr % 64 == 0, "index_addr % 64 == 0");
    GDE_CHECK(dst_data_addr % 64 == 0, "dst_data_addr % 64 == 0");
    GDE_CHECK(data_type == 0 || data_type == 1 || data_type == 2,
              "data_type == 0 || data_type == 1 || data_type == 2");
    GDE_CHECK(is_fill_const == 0 || is_fill_const == 1, "is_fill_const == 0 || is_fill_const == 1");
    const uint32_t cv = (uint32_t)const_value;
    // The bits above the element must be a plain zero or sign extension, whether or not filling is
    // enabled. For data_type 0, 255 (0xff) and -1 (0xffffffff) pass, while 256 (0x100) fails;
    // data_type 2 uses all 32 bits and accepts any value.
    GDE_CHECK((data_type == 0 && ((cv & 0xffffff00u) == 0 || (cv & 0xffffff00u) == 0xffffff00u)) ||
                  (data_type == 1 && ((cv & 0xffff0000u) == 0 || (cv & 0xffff0000u) == 0xffff0000u)) ||
                  (data_type == 2),
              "(data_type == 0 && ((const_value & 0xffffff00) == 0 || (const_value & 0xffffff00) "
              "== 0xffffff00)) || (data_type == 1 && ((const_value & 0xffff0000) == 0 || "
              "(const_value & 0xffff0000) == 0xffff0000)) || (data_type == 2)");
    // Window and height compare as unsigned 32-bit numbers.
    const uint32_t start = (uint32_t)start_index, end = (uint32_t)end_index;
    // A negative index turns into a huge number and fails. With src_h 10, start_index -1 becomes
    // 0xffffffff, so end would have to be at least that large, which the second half refuses. A
    // src_h of 0 leaves no valid window.
    GDE_CHECK(start <= end && end < (uint32_t)src_h,
              "start_index >= 0 && start_index <= end_index && end_index < src_h");
    const uint32_t type_size = data_type == 0 ? 1 : data_type == 1 ? 2 : 4;
    // The range test applies only to an operand that starts inside L2; an address elsewhere has
    // been tested for alignment alone.
    if (in_l2(src_data_addr))
        GDE_CHECK(below_l2_end(src_data_addr, end - start, (uint32_t)src_w, type_size),
                  "src_data_addr + (end_index - start_index) * src_w * type_size < (0x1FB000) + "
                  "0x10000000UL");
    if (in_l2(dst_data_addr))
        GDE_CHECK(below_l2_end(dst_data_addr, (uint32_t)index_size, (uint32_t)src_w, type_size),
                  "dst_data_addr + index_size * src_w * type_size < (0x1FB000) + 0x10000000UL");
    // Index entries are four bytes each, and the width of 1 makes the helper treat them as a
    // single column.
    if (in_l2(index_addr))
        GDE_CHECK(below_l2_end(index_addr, (uint32_t)index_size, 1, sizeof(int)),
                  "index_addr + index_size * sizeof(int) < (0x1FB000) + 0x10000000UL");

    // Each address is split into bits 6 to 31 and bits 32 to 63. For example 0x100000040 gives 1
    // in the L26 field and 1 in the H32 field.
    const reg_pack_t packs[] = {
        pack(GDE_SRC_ADDR_L26, (src_data_addr >> 6) & 0x3ffffff),
        pack(GDE_SRC_ADDR_H32, src_data_addr >> 32),
        pack(GDE_DST_ADDR_L26, (dst_data_addr >> 6) & 0x3ffffff),
        pack(GDE_DST_ADDR_H32, dst_data_addr >> 32),
        pack(GDE_IDX_ADDR_L26, (index_addr >> 6) & 0x3ffffff),
        pack(GDE_IDX_ADDR_H32, index_addr >> 32),
        pack(GDE_SRC_H, (uint32_t)src_h),
        pack(GDE_SRC_W, (uint32_t)src_w),
        pack(GDE_DTYPE, (uint32_t)data_type),
        pack(GDE_INDEX_NUM, (uint32_t)index_size),
        pack(GDE_START_IDX, start),
        pack(GDE_END_IDX, end),
        pack(GDE_FILL_CONST, (uint32_t)is_fill_const),
        pack(GDE_CONST_VALUE, cv),
    };
    // Ties the table to the literal 14 in the call below; adding a pack without changing both
    // stops the build.
    static_assert(sizeof(packs) / sizeof(packs[0]) == 14);
    return qk::gen_hand_off(qk::gde_gen_cmd(), packs, 14, nullptr, ENGINE_GDE);
}
