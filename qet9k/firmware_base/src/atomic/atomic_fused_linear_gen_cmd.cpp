// Encoder of the fused linear family (bd_func 10). The checks run
// unconditionally in the family's order; the first failure ends the process.
#include "atomic_fused_linear_gen_cmd.h"

#include "base_def.h"
#include "cmodel_common.h"
#include "gen_cmd_utils.h"
#include "lin_fields.h"
#include "qk_fatal.h"

// Turns one fused linear operation (LIN_MAC, LIN_ADD_SQR or LIN_SUB_SQR) into a BD engine command.
// The line width derived from the precision drives the alignment checks, after which op, shape and
// precision are checked. Only then is a buffer obtained, filled through put and handed off with
// the caller's pid_node.
static constexpr const char *QK_SRC_PATH =
    "qet9k/firmware_base/src/atomic/atomic_fused_linear_gen_cmd";

#define LIN_CHECK(cond, text) \
    QK_ASSERT_AT(cond, "atomic_fused_linear_gen_cmd", __LINE__, text, "none.")

namespace {

// Masks v to the field's width: a 16-bit field uses 0xFFFF. The len >= 32 branch avoids an
// undefined 32-bit shift.
void put(uint32_t *cmd, uint32_t field, uint32_t v) {
    const uint32_t len = reg_id_len(field);
    set_reg_id_val(cmd, field, len >= 32 ? v : (v & ((1u << len) - 1)));
}

}  // namespace

profile_time_record *atomic_fused_linear_gen_cmd(uint32_t A_addr, uint32_t B_addr, uint32_t C_addr,
                                                 uint32_t R_addr, int input_n, int input_c,
                                                 int input_h, int input_w, int B_is_const,
                                                 int C_is_const, int prec, int op,
                                                 cmd_id_node *pid_node) {
    // A precision without a line width stops here first.
    const uint32_t line = (uint32_t)(get_eu_num(prec) * get_bytesize(prec));
    // The boundary is the EU count times the element size for prec, so it follows the precision
    // instead of being a fixed constant.
    LIN_CHECK(A_addr % line == 0, "A_addr % (get_eu_num(prec) * get_bytesize(prec)) == 0");
    LIN_CHECK(R_addr % line == 0, "R_addr % (get_eu_num(prec) * get_bytesize(prec)) == 0");
    LIN_CHECK(op == LIN_MAC || op == LIN_ADD_SQR || op == LIN_SUB_SQR,
              "op == LIN_MAC || op == LIN_ADD_SQR || op == LIN_SUB_SQR");
    // Dimensions run from 1 to 65535, so an empty shape is rejected.
    LIN_CHECK((input_n) < (((int)1) << 16) && ((input_n) > 0),
              "(input_n) < (((int)1) << 16) && ((input_n) > 0)");
    LIN_CHECK((input_c) < (((int)1) << 16) && ((input_c) > 0),
              "(input_c) < (((int)1) << 16) && ((input_c) > 0)");
    LIN_CHECK((input_h) < (((int)1) << 16) && ((input_h) > 0),
              "(input_h) < (((int)1) << 16) && ((input_h) > 0)");
    LIN_CHECK((input_w) < (((int)1) << 16) && ((input_w) > 0),
              "(input_w) < (((int)1) << 16) && ((input_w) > 0)");
    // Rejects non-float precisions that have a line width. Because it comes last, a misaligned
    // A_addr or R_addr is reported before a wrong precision.
    LIN_CHECK(prec == FP32 || prec == FP16 || prec == BFP16,
              "prec == FP32 || prec == FP16 || prec == BFP16");

    gen_cmd_t *rec = qk::bd_gen_cmd();
    uint32_t *cmd = qk::begin_cmd(rec, pid_node);
    put(cmd, BD_CMD_ID, pid_node->bd_cmd_id);
    put(cmd, BD_DEP_GDMA_ID, pid_node->gdma_cmd_id);
    put(cmd, BD_FUNC_F, BD_LIN);
    put(cmd, BD_EU_TYPE, (uint32_t)op);
    put(cmd, BD_DEP_EN, 1);
    put(cmd, LIN_PREC, (uint32_t)prec);
    put(cmd, LIN_B_CONST, (uint32_t)B_is_const);
    put(cmd, LIN_C_CONST, (uint32_t)C_is_const);
    // Written directly because put would narrow the 64-bit mask to 32 bits.
    set_reg_id_val(cmd, BD_LANE_MASK, ~0ull);
    put(cmd, LIN_N, (uint32_t)input_n);
    put(cmd, LIN_C, (uint32_t)input_c);
    put(cmd, LIN_H, (uint32_t)input_h);
    put(cmd, LIN_W, (uint32_t)input_w);
    put(cmd, LIN_R_ADDR, R_addr);
    put(cmd, LIN_A_ADDR, A_addr);
    // B_addr and C_addr are written whether or not the operand is flagged constant; the flags set
    // above tell the two cases apart.
    put(cmd, LIN_B_ADDR, B_addr);
    put(cmd, LIN_C_ADDR, C_addr);
    return qk::hand_off_cmd(rec, cmd, ENGINE_BD, pid_node);
}
