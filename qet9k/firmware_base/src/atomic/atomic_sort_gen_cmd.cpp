// Encoders of the SORT engine: the sort writes its payload words directly
// and always builds its command; unique, k-th value and mode go through the
// encoder core's field writer. Every check is unconditional.
#include "atomic_sort_gen_cmd.h"

#include "base_def.h"
#include "cmd_fields.h"
#include "cmodel_common.h"
#include "gen_cmd_utils.h"
#include "qk_fatal.h"

// Encodes sort, unique, k-th value and mode requests as commands for one engine, which tells them
// apart by a shared set of flags. Each encoder checks its arguments before it fetches a command
// record. Sort then fills the command buffer itself between the record's common and start calls,
// while the other three collect field and value pairs in a local array and pass it to gen_hand_off
// with the number of pairs used. None of them takes an id node from its caller, so the hand-off
// gets a null one.
static constexpr const char *QK_SRC_PATH = "qet9k/firmware_base/src/atomic/atomic_sort_gen_cmd";

#define SORT_CHECK(fn, cond, text) QK_ASSERT_AT(cond, fn, __LINE__, text, "none.")
// The type sets both the divisor and the message text; float and int each ask for 4-byte alignment
// here.
#define CHECK_ALIGN4(fn, name, type) \
    SORT_CHECK(fn, (name) % sizeof(type) == 0, #name " % sizeof(" #type ") == 0")
// Codes and flags compare as unsigned, so a negative value is refused.
#define CHECK_BELOW(fn, name, bound) \
    SORT_CHECK(fn, (uint32_t)(name) < (bound), #name " < " #bound " && " #name " >= 0")

namespace {

reg_pack_t pack(uint32_t field, uint64_t v) { return reg_pack_t{reg_id_unpack(field), v}; }

void put(uint32_t *cmd, uint32_t field, uint64_t v) { set_reg_id_val(cmd, field, v); }

// The operation flags of one SORT command (bits 900..919).
struct sort_flags {
    // Callers fill these by position, and all have the same type, so a reordering would compile
    // and silently move values to other flags. Any change here must be matched in the brace lists
    // passed to push_flags.
    uint32_t unique, sorted, descend, idx_en, idx_auto, mode, kth, mode_cnt, idx_out, ret_cnt;
};

// Appends ten entries and advances *n by ten. Flags that are 0 are written too, so each command
// states its full set, and the caller's array must have room for them.
void push_flags(reg_pack_t *packs, int *n, const sort_flags &f) {
    packs[(*n)++] = pack(SORT_FLAG_UNIQUE, f.unique);
    packs[(*n)++] = pack(SORT_FLAG_SORTED, f.sorted);
    packs[(*n)++] = pack(SORT_FLAG_DESCEND, f.descend);
    packs[(*n)++] = pack(SORT_FLAG_IDX_EN, f.idx_en);
    packs[(*n)++] = pack(SORT_FLAG_IDX_AUTO, f.idx_auto);
    packs[(*n)++] = pack(SORT_FLAG_MODE, f.mode);
    packs[(*n)++] = pack(SORT_FLAG_KTH, f.kth);
    packs[(*n)++] = pack(SORT_FLAG_MODE_CNT, f.mode_cnt);
    packs[(*n)++] = pack(SORT_FLAG_IDX_OUT, f.idx_out);
    packs[(*n)++] = pack(SORT_FLAG_RET_CNT, f.ret_cnt);
}

// A 40-bit address as its two fields; the high field takes the address
// shifted right by 32, so gen refuses an address of 2^40 or more.
void push_addr(reg_pack_t *packs, int *n, uint32_t low, uint32_t high, uint64_t addr) {
    // For example, 0x1234567890 gives a low field of 0x34567890 and a high field of 0x12.
    packs[(*n)++] = pack(low, addr & 0xffffffffu);
    packs[(*n)++] = pack(high, addr >> 32);
}

}  // namespace

// Holds the sort's argument rules apart from the encoding, so they can be run without building a
// command. Failures are reported under the encoder's name, not this function's. The index
// addresses must be aligned even when idx_enable is 0.
void qk::atomic_sort_check(global_addr_t src_data_addr, global_addr_t src_idx_addr,
                           global_addr_t dst_data_addr, global_addr_t dst_idx_addr,
                           int data_type, int len, int is_descend, int idx_enable, int idx_auto,
                           int topk) {
    const char *fn = "atomic_sort_gen_cmd";
    CHECK_ALIGN4(fn, src_data_addr, float);
    CHECK_ALIGN4(fn, src_idx_addr, float);
    CHECK_ALIGN4(fn, dst_data_addr, float);
    CHECK_ALIGN4(fn, dst_idx_addr, float);
    CHECK_BELOW(fn, data_type, 3);
    SORT_CHECK(fn, len > 0, "len > 0");
    CHECK_BELOW(fn, is_descend, 2);
    CHECK_BELOW(fn, idx_enable, 2);
    CHECK_BELOW(fn, idx_auto, 2);
    // With len 100, a topk of 1 to 100 passes, while 0 and 101 fail.
    SORT_CHECK(fn, topk <= len && topk > 0, "topk <= len && topk > 0");
}

// Returns nothing: the result of the hand-off is dropped, unlike in the other three encoders. The
// sorted and return-count flags are fixed at 1, so a caller chooses only the order and the index
// flags.
void atomic_sort_gen_cmd(global_addr_t src_data_addr, global_addr_t src_idx_addr,
                         global_addr_t dst_data_addr, global_addr_t dst_idx_addr, int data_type,
                         int len, int is_descend, int idx_enable, int idx_auto, int topk) {
    qk::atomic_sort_check(src_data_addr, src_idx_addr, dst_data_addr, dst_idx_addr, data_type,
                          len, is_descend, idx_enable, idx_auto, topk);
    gen_cmd_t *rec = qk::sort_gen_cmd();
    uint32_t *cmd = qk::begin_cmd(rec, nullptr);
    // Runs before any payload field is written; its counterpart start runs once the last field is
    // in place and before the hand-off.
    rec->common(rec);
    // Word 28: data type, the sorted and return flags, order and index flags.
    put(cmd, SORT_DTYPE, (uint32_t)data_type);
    put(cmd, SORT_FLAG_SORTED, 1);
    put(cmd, SORT_FLAG_DESCEND, (uint32_t)is_descend);
    put(cmd, SORT_FLAG_IDX_EN, (uint32_t)idx_enable);
    put(cmd, SORT_FLAG_IDX_AUTO, (uint32_t)idx_auto);
    put(cmd, SORT_FLAG_RET_CNT, 1);
    // Words 29 to 35: low address words, the four high bytes, top-k, length.
    put(cmd, SORT_SRC_ADDR_L32, src_data_addr & 0xffffffffu);
    // The mask keeps bits 32 to 39, so anything higher never reaches the field writer, whereas
    // push_addr passes the whole upper part on.
    put(cmd, SORT_SRC_ADDR_H8, (src_data_addr >> 32) & 0xff);
    put(cmd, SORT_DST_ADDR_H8, (dst_data_addr >> 32) & 0xff);
    put(cmd, SORT_SRC_IDX_ADDR_H8, (src_idx_addr >> 32) & 0xff);
    put(cmd, SORT_DST_IDX_ADDR_H8, (dst_idx_addr >> 32) & 0xff);
    put(cmd, SORT_DST_ADDR_L32, dst_data_addr & 0xffffffffu);
    put(cmd, SORT_TOPK, (uint32_t)topk);
    put(cmd, SORT_LEN, (uint32_t)len);
    put(cmd, SORT_SRC_IDX_ADDR_L32, src_idx_addr & 0xffffffffu);
    put(cmd, SORT_DST_IDX_ADDR_L32, dst_idx_addr & 0xffffffffu);
    rec->start(rec);
    qk::hand_off_cmd(rec, cmd, ENGINE_SORT, nullptr);
}

// The count address is checked and encoded even when return_cnt is 0; only the flag tells the two
// cases apart.
profile_time_record *atomic_unique_gen_cmd(global_addr_t src_data_addr,
                                           global_addr_t dst_data_addr, global_addr_t cnt_addr,
                                           int data_type, int len, int sorted, int return_cnt) {
    const char *fn = "atomic_unique_gen_cmd";
    CHECK_ALIGN4(fn, src_data_addr, float);
    CHECK_ALIGN4(fn, dst_data_addr, float);
    CHECK_ALIGN4(fn, cnt_addr, int);
    SORT_CHECK(fn, len > 0, "len > 0");
    CHECK_BELOW(fn, data_type, 3);
    CHECK_BELOW(fn, sorted, 2);
    CHECK_BELOW(fn, return_cnt, 2);
    // Uses 18 of the 24 slots: the data type, three addresses of two entries each, the length and
    // ten flags.
    reg_pack_t packs[24];
    int n = 0;
    packs[n++] = pack(SORT_DTYPE, (uint32_t)data_type);
    push_addr(packs, &n, SORT_SRC_ADDR_L32, SORT_SRC_ADDR_H8, src_data_addr);
    push_addr(packs, &n, SORT_DST_ADDR_L32, SORT_DST_ADDR_H8, dst_data_addr);
    push_addr(packs, &n, SORT_CNT_ADDR_L32, SORT_CNT_ADDR_H8, cnt_addr);
    packs[n++] = pack(SORT_LEN, (uint32_t)len);
    // In field order this sets unique and idx_out to 1, takes sorted and ret_cnt from the caller
    // and clears the rest.
    push_flags(packs, &n, {1, (uint32_t)sorted, 0, 0, 0, 0, 0, 0, 1, (uint32_t)return_cnt});
    return qk::gen_hand_off(qk::sort_gen_cmd(), packs, n, nullptr, ENGINE_SORT);
}

profile_time_record *atomic_kthvalue_gen_cmd(global_addr_t src_data_addr,
                                             global_addr_t src_idx_addr,
                                             global_addr_t dst_data_addr,
                                             global_addr_t dst_idx_addr, int data_type, int len,
                                             int idx_enable, int idx_auto, int kth) {
    const char *fn = "atomic_kthvalue_gen_cmd";
    CHECK_ALIGN4(fn, src_data_addr, float);
    CHECK_ALIGN4(fn, src_idx_addr, float);
    CHECK_ALIGN4(fn, dst_data_addr, float);
    CHECK_ALIGN4(fn, dst_idx_addr, float);
    // One check covers both values, so a bad len and a bad kth give the same message. kth counts
    // from 1 and may equal len.
    SORT_CHECK(fn, len > 0 && kth <= len && kth > 0, "len > 0 && kth <= len && kth > 0");
    CHECK_BELOW(fn, data_type, 3);
    CHECK_BELOW(fn, idx_enable, 2);
    CHECK_BELOW(fn, idx_auto, 2);
    reg_pack_t packs[24];
    int n = 0;
    packs[n++] = pack(SORT_DTYPE, (uint32_t)data_type);
    push_addr(packs, &n, SORT_SRC_ADDR_L32, SORT_SRC_ADDR_H8, src_data_addr);
    push_addr(packs, &n, SORT_DST_ADDR_L32, SORT_DST_ADDR_H8, dst_data_addr);
    push_addr(packs, &n, SORT_SRC_IDX_ADDR_L32, SORT_SRC_IDX_ADDR_H8, src_idx_addr);
    push_addr(packs, &n, SORT_DST_IDX_ADDR_L32, SORT_DST_IDX_ADDR_H8, dst_idx_addr);
    // kth travels in the field the sort uses for top-k; the kth flag set below marks the
    // difference.
    packs[n++] = pack(SORT_TOPK, (uint32_t)kth);
    packs[n++] = pack(SORT_LEN, (uint32_t)len);
    const uint32_t ie = (uint32_t)idx_enable, ia = (uint32_t)idx_auto;
    // idx_enable drives both idx_en and idx_out, so the two cannot disagree. The descend flag is
    // fixed at 0, which leaves the caller no choice of order.
    push_flags(packs, &n, {0, 1, 0, ie, ia, 0, 1, 0, ie, 1});
    return qk::gen_hand_off(qk::sort_gen_cmd(), packs, n, nullptr, ENGINE_SORT);
}

// Takes no data type, so unlike the other encoders it writes no SORT_DTYPE entry.
profile_time_record *atomic_mode_gen_cmd(global_addr_t src_data_addr, global_addr_t src_idx_addr,
                                         global_addr_t dst_data_addr, global_addr_t dst_idx_addr,
                                         int len, int idx_enable, int idx_auto) {
    const char *fn = "atomic_mode_gen_cmd";
    CHECK_ALIGN4(fn, src_data_addr, float);
    CHECK_ALIGN4(fn, src_idx_addr, float);
    CHECK_ALIGN4(fn, dst_data_addr, float);
    CHECK_ALIGN4(fn, dst_idx_addr, float);
    CHECK_BELOW(fn, idx_enable, 2);
    CHECK_BELOW(fn, idx_auto, 2);
    SORT_CHECK(fn, len > 0, "len > 0");
    // Four addresses make 8 entries, and the length and ten flags bring the total to 19 of 24.
    reg_pack_t packs[24];
    int n = 0;
    push_addr(packs, &n, SORT_SRC_ADDR_L32, SORT_SRC_ADDR_H8, src_data_addr);
    push_addr(packs, &n, SORT_DST_ADDR_L32, SORT_DST_ADDR_H8, dst_data_addr);
    push_addr(packs, &n, SORT_SRC_IDX_ADDR_L32, SORT_SRC_IDX_ADDR_H8, src_idx_addr);
    push_addr(packs, &n, SORT_DST_IDX_ADDR_L32, SORT_DST_IDX_ADDR_H8, dst_idx_addr);
    packs[n++] = pack(SORT_LEN, (uint32_t)len);
    const uint32_t ie = (uint32_t)idx_enable, ia = (uint32_t)idx_auto;
    // Unique and sorted are set along with mode and mode_cnt, and idx_enable again fills both
    // idx_en and idx_out.
    push_flags(packs, &n, {1, 1, 0, ie, ia, 1, 0, 1, ie, 1});
    return qk::gen_hand_off(qk::sort_gen_cmd(), packs, n, nullptr, ENGINE_SORT);
}
