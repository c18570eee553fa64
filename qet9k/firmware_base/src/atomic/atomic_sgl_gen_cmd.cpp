// Encoders of the line forms of the scatter-gather family (bd_func 6): line
// gather and scatter, written word by word, and mask select by lines, built
// through the encoder core's field writer. Every check is unconditional and
// runs in the order the family fixes.
#include "atomic_sgl_gen_cmd.h"

#include "base_def.h"
#include "bd_cmd_words.h"
#include "cmodel_common.h"
#include "gen_cmd_utils.h"
#include "qk_fatal.h"
#include "sg_fields.h"

// Turns the arguments of a line gather, a line scatter or a mask select into one command for the
// BD engine. Each encoder first checks its arguments, then fetches a command record, fills the
// scatter-gather fields and hands the record over with the caller's id node. One writes fields
// straight into the command buffer, while the other lists field and value pairs and leaves the
// writing to gen_hand_off.
static constexpr const char *QK_SRC_PATH = "qet9k/firmware_base/src/atomic/atomic_sgl_gen_cmd";

#define SGL_CHECK(fn, cond, text) QK_ASSERT_AT(cond, fn, __LINE__, text, "none.")
// The condition follows EU_BYTES while the text spells out 16 * 4 = 64 bytes, so a change to one
// needs the other.
#define CHECK_ALIGN(fn, name) \
    SGL_CHECK(fn, (name) % EU_BYTES == 0, #name " % ((1<<(4)) * sizeof(float)) == 0")
// Compares what is left above the low NPU_SHIFT bits. With the shift of 18 named in the text, 0x0
// and 0x3ffc0 both give 0, but 0x40000 gives 1 and does not match them.
#define CHECK_SAME_LANE(fn, a, b) \
    SGL_CHECK(fn, (a) >> NPU_SHIFT == (b) >> NPU_SHIFT, #a " >> 18 == " #b " >> 18")
// Accepts 1 to 65535, so zero, negative sizes and 65536 fail.
#define CHECK_DIM(fn, name) \
    SGL_CHECK(fn, (name) < (1 << 16) && (name) > 0, #name " < (1 << 16) && " #name " > 0")
#define CHECK_FLAG(fn, name) SGL_CHECK(fn, (name) == 0 || (name) == 1, #name " == 0 || " #name " == 1")

namespace {

using qk_bd::put;

reg_pack_t pack(uint32_t field, uint64_t v) { return reg_pack_t{reg_id_unpack(field), v}; }

}  // namespace

// One body serves both operations, with op passed to begin as the operation type. The shape fields
// describe the result and the height of A; no size of B is taken.
profile_time_record *atomic_sgl_gen_cmd(uint32_t tensorA_addr, uint32_t tensorB_addr,
                                        uint32_t tensorR_addr, int tensorA_h, int tensorR_n,
                                        int tensorR_c, int tensorR_h, int tensorR_w,
                                        int A_cstride_is0, int if_fill_const,
                                        uint32_t fill_const_val, int limit_enable, int B_prec,
                                        int R_prec, int op, cmd_id_node *pid_node) {
    const char *fn = "atomic_sgl_gen_cmd";
    CHECK_ALIGN(fn, tensorA_addr);
    CHECK_ALIGN(fn, tensorB_addr);
    CHECK_ALIGN(fn, tensorR_addr);
    CHECK_SAME_LANE(fn, tensorA_addr, tensorB_addr);
    CHECK_SAME_LANE(fn, tensorA_addr, tensorR_addr);
    SGL_CHECK(fn, op == PE_S_scatter_line || op == PE_S_gather_line,
              "op == PE_S_scatter_line || op == PE_S_gather_line");
    SGL_CHECK(fn, R_prec < (1 << 3) && R_prec >= 0, "R_prec < (1 << 3) && R_prec >= 0");
    SGL_CHECK(fn, B_prec < (1 << 3) && B_prec >= 0, "B_prec < (1 << 3) && B_prec >= 0");
    // A code of 9 already fails the 0 to 7 range above; this line stops codes that are in range
    // but are neither INT8 nor INT16.
    SGL_CHECK(fn, B_prec == INT8 || B_prec == INT16, "B_prec == INT8 || B_prec == INT16");
    SGL_CHECK(fn, if_fill_const < (1 << 1) && if_fill_const >= 0,
              "if_fill_const < (1 << 1) && if_fill_const >= 0");
    CHECK_FLAG(fn, A_cstride_is0);
    CHECK_DIM(fn, tensorR_n);
    CHECK_DIM(fn, tensorR_c);
    CHECK_DIM(fn, tensorR_h);
    CHECK_DIM(fn, tensorR_w);
    CHECK_DIM(fn, tensorA_h);
    CHECK_FLAG(fn, limit_enable);
    // Constant fill is accepted for gather only.
    if (op == PE_S_scatter_line) SGL_CHECK(fn, if_fill_const == 0, "if_fill_const == 0");

    gen_cmd_t *rec = qk::bd_gen_cmd();
    uint32_t *cmd = qk_bd::begin(rec, pid_node, BD_SG, (uint32_t)op);
    put(cmd, SG_R_PREC, (uint32_t)R_prec);
    put(cmd, SG_A_PREC, 0);
    put(cmd, SG_B_PREC, (uint32_t)B_prec);
    put(cmd, SG_FILL_CONST, (uint32_t)if_fill_const);
    put(cmd, SG_A_SHORT_STR, A_cstride_is0 ? 4 : 3);
    put(cmd, SG_LIMIT_EN, (uint32_t)limit_enable);
    put(cmd, BD_LANE_MASK, ~0ull);
    put(cmd, SG_R_N, (uint32_t)tensorR_n);
    put(cmd, SG_R_C, (uint32_t)tensorR_c);
    put(cmd, SG_R_H, (uint32_t)tensorR_h);
    put(cmd, SG_R_W, (uint32_t)tensorR_w);
    put(cmd, SG_A_H, (uint32_t)tensorA_h);
    put(cmd, SG_R_ADDR, tensorR_addr);
    put(cmd, SG_A_ADDR, tensorA_addr);
    put(cmd, SG_B_ADDR, tensorB_addr);
    // With filling off the caller's constant is dropped: if_fill_const 0 and fill_const_val 7
    // write 0.
    put(cmd, SG_FILL_VALUE, if_fill_const ? fill_const_val : 0);
    return qk::hand_off_cmd(rec, cmd, ENGINE_BD, pid_node);
}

// The result takes N and C from B and W from A: a B of 2 by 32 with an A 100 wide gives 2, 32 and
// 100. The table has no entry for a result height, and mask_num_addr travels as a fourth address.
profile_time_record *atomic_mask_seline_gen_cmd(uint32_t tensorA_addr, uint32_t tensorB_addr,
                                                uint32_t tensorR_addr, uint32_t mask_num_addr,
                                                int tensorA_h, int tensorA_w, int tensorB_n,
                                                int tensorB_c, int A_cstride_is0, int B_prec,
                                                int R_prec, cmd_id_node *pid_node) {
    const char *fn = "atomic_mask_seline_gen_cmd";
    CHECK_ALIGN(fn, tensorA_addr);
    CHECK_ALIGN(fn, tensorB_addr);
    CHECK_ALIGN(fn, tensorR_addr);
    // This address needs only the alignment of one INT16 element, but it must still share the lane
    // of the tensors.
    SGL_CHECK(fn, mask_num_addr % get_bytesize(INT16) == 0,
              "mask_num_addr % get_bytesize(INT16) == 0");
    CHECK_SAME_LANE(fn, tensorA_addr, tensorB_addr);
    CHECK_SAME_LANE(fn, tensorA_addr, tensorR_addr);
    CHECK_SAME_LANE(fn, tensorA_addr, mask_num_addr);
    SGL_CHECK(fn, R_prec < (1 << 3) && R_prec >= 0, "R_prec < (1 << 3) && R_prec >= 0");
    SGL_CHECK(fn, B_prec < (1 << 3) && B_prec >= 0, "B_prec < (1 << 3) && B_prec >= 0");
    SGL_CHECK(fn, B_prec == INT8 || B_prec == INT16 || B_prec == INT32,
              "B_prec == INT8 || B_prec == INT16 || B_prec == INT32");
    CHECK_DIM(fn, tensorA_h);
    CHECK_DIM(fn, tensorA_w);
    CHECK_DIM(fn, tensorB_n);
    CHECK_DIM(fn, tensorB_c);
    const reg_pack_t packs[] = {
        pack(BD_SHORT_FLAG, 0),
        pack(BD_FUNC_F, BD_SG),
        pack(BD_EU_TYPE, PE_S_mask_seline),
        pack(SG_R_PREC, (uint32_t)R_prec),
        pack(SG_B_PREC, (uint32_t)B_prec),
        pack(SG_A_SHORT_STR, A_cstride_is0 ? 4 : 3),
        pack(SG_R_N, (uint32_t)tensorB_n),
        pack(SG_R_C, (uint32_t)tensorB_c),
        pack(SG_R_W, (uint32_t)tensorA_w),
        pack(SG_A_H, (uint32_t)tensorA_h),
        pack(SG_R_ADDR, tensorR_addr),
        pack(SG_A_ADDR, tensorA_addr),
        pack(SG_B_ADDR, tensorB_addr),
        pack(SG_MASK_NUM_ADDR, mask_num_addr),
    };
    // Ties the table to the literal 14 in the call below, so adding or removing an entry stops the
    // build until both numbers are updated.
    static_assert(sizeof(packs) / sizeof(packs[0]) == 14);
    return qk::gen_hand_off(qk::bd_gen_cmd(), packs, 14, pid_node, ENGINE_BD);
}
