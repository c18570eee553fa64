// Encoders of the NMS engine (hard and soft), built through the encoder
// core's field writer. Every check is unconditional.
#include "atomic_nms_gen_cmd.h"

#include <string.h>

#include "base_def.h"
#include "cmd_fields.h"
#include "gen_cmd_utils.h"
#include "qk_fatal.h"

// Encodes hard and soft non-maximum suppression as register packs for one engine. Both encoders
// check their addresses, pass the two counts through check_counts, build a pack table and give it
// to qk::gen_hand_off. NMS_SOFT_FLAG tells the forms apart: the soft one also sends a score
// address and a threshold, which the hard one leaves out of its table altogether. The counts must
// be checked before packing, because their high parts are shifted without a mask.
static constexpr const char *QK_SRC_PATH = "qet9k/firmware_base/src/atomic/atomic_nms_gen_cmd";

namespace {

// Pairs the unpacked register id with the value as given; splitting and masking are done in the
// tables below.
reg_pack_t pack(uint32_t field, uint64_t v) { return reg_pack_t{reg_id_unpack(field), v}; }

// The box and keep counts: 1..0xffffff boxes, 0..0xffffff kept (unsigned).
void check_counts(const char *fn, int box_num, int keep_num) {
    // The upper bound leaves at most 24 bits, which is exactly what the L16 and H8 fields hold
    // together.
    QK_ASSERT_AT(box_num > 0 && box_num < (1 << 24), fn, __LINE__,
                 "box_num > 0 && box_num < (1 << 24)", "none.");
    // The cast turns a negative count into a number far above the limit, so -1 (0xffffffff) is
    // refused by the one comparison. Zero is accepted here, unlike for the boxes.
    QK_ASSERT_AT((uint32_t)keep_num < (1u << 24), fn, __LINE__,
                 "keep_num >= 0 && keep_num < (1 << 24)", "none.");
}

}  // namespace

profile_time_record *atomic_hard_nms_gen_cmd(global_addr_t coeff_addr, global_addr_t dst_addr,
                                             int box_num, int keep_num) {
    const char *fn = "atomic_hard_nms_gen_cmd";
    QK_ASSERT_AT(dst_addr % sizeof(float) == 0, fn, __LINE__, "dst_addr % sizeof(float) == 0",
                 "none.");
    check_counts(fn, box_num, keep_num);
    const uint32_t box = (uint32_t)box_num, keep = (uint32_t)keep_num;
    // Addresses are sent as 32 low and 8 high bits, so bits 40 and up are not carried. Counts are
    // sent as 16 and 8 bits: 0x12345 boxes become 0x2345 and 1.
    const reg_pack_t packs[] = {
        pack(NMS_SOFT_FLAG, 0),
        pack(NMS_COEFF_ADDR_L32, coeff_addr & 0xffffffffu),
        pack(NMS_COEFF_ADDR_H8, (coeff_addr >> 32) & 0xff),
        pack(NMS_RES_ADDR_L32, dst_addr & 0xffffffffu),
        pack(NMS_RES_ADDR_H8, (dst_addr >> 32) & 0xff),
        pack(NMS_BOX_NUM_L16, box & 0xffff),
        pack(NMS_BOX_NUM_H8, box >> 16),
        pack(NMS_KEEP_NUM_L16, keep & 0xffff),
        pack(NMS_KEEP_NUM_H8, keep >> 16),
    };
    // Keeps the table in step with the literal 9 passed below.
    static_assert(sizeof(packs) / sizeof(packs[0]) == 9);
    return qk::gen_hand_off(qk::nms_gen_cmd(), packs, 9, nullptr, ENGINE_NMS);
}

profile_time_record *atomic_soft_nms_gen_cmd(global_addr_t coeff_addr, global_addr_t score_addr,
                                             global_addr_t res_addr, int box_num, int keep_num,
                                             float threshold) {
    const char *fn = "atomic_soft_nms_gen_cmd";
    // Addresses count in bytes, and each must be a multiple of sizeof(float).
    QK_ASSERT_AT(coeff_addr % sizeof(float) == 0, fn, __LINE__,
                 "coeff_addr % sizeof(float) == 0", "none.");
    QK_ASSERT_AT(score_addr % sizeof(float) == 0, fn, __LINE__,
                 "score_addr % sizeof(float) == 0", "none.");
    QK_ASSERT_AT(res_addr % sizeof(float) == 0, fn, __LINE__, "res_addr % sizeof(float) == 0",
                 "none.");
    check_counts(fn, box_num, keep_num);
    const uint32_t box = (uint32_t)box_num, keep = (uint32_t)keep_num;
    uint32_t thr;
    // Copies the bit pattern of the float. A threshold of 0.5 is sent as 0x3f000000, whereas a
    // numeric conversion would send 0.
    memcpy(&thr, &threshold, sizeof(thr));
    const reg_pack_t packs[] = {
        pack(NMS_SOFT_FLAG, 1),
        pack(NMS_COEFF_ADDR_L32, coeff_addr & 0xffffffffu),
        pack(NMS_COEFF_ADDR_H8, (coeff_addr >> 32) & 0xff),
        pack(NMS_SCORE_ADDR_L32, score_addr & 0xffffffffu),
        pack(NMS_SCORE_ADDR_H8, (score_addr >> 32) & 0xff),
        pack(NMS_RES_ADDR_L32, res_addr & 0xffffffffu),
        pack(NMS_RES_ADDR_H8, (res_addr >> 32) & 0xff),
        pack(NMS_BOX_NUM_L16, box & 0xffff),
        pack(NMS_BOX_NUM_H8, box >> 16),
        pack(NMS_KEEP_NUM_L16, keep & 0xffff),
        pack(NMS_KEEP_NUM_H8, keep >> 16),
        pack(NMS_SCORE_THRESHOLD, thr),
    };
    // Three more packs than the hard form: the two halves of the score address and the threshold.
    static_assert(sizeof(packs) / sizeof(packs[0]) == 12);
    return qk::gen_hand_off(qk::nms_gen_cmd(), packs, 12, nullptr, ENGINE_NMS);
}
