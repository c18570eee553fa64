// Encoder of the fused compare-select family (bd_func 13). The checks run
// unconditionally in the family's order; the first failure ends the process.
#include "atomic_fused_cmp_gen_cmd.h"

#include "base_def.h"
#include "cmodel_common.h"
#include "cmp_fields.h"
#include "gen_cmd_utils.h"
#include "qk_fatal.h"

// Validates the arguments of one compare-select operation, then packs them into a command for the
// BD engine. Control runs straight down: range checks, alignment and element-size checks, then a
// record and its word buffer are obtained, filled field by field through put, and handed off.
// Nothing is kept here between calls; the command ids come from the caller's pid_node, which is
// passed to both begin_cmd and hand_off_cmd.
static constexpr const char *QK_SRC_PATH =
    "qet9k/firmware_base/src/atomic/atomic_fused_cmp_gen_cmd";

// __LINE__ expands where the macro is used, so a failure reports the line of its own check. The
// text is a separate copy of the condition and must be edited together with it.
#define CMP_CHECK(cond, text) \
    QK_ASSERT_AT(cond, "atomic_fused_cmp_gen_cmd", __LINE__, text, "none.")

namespace {

// Element size of a PREC already checked to lie in 0..5.
int type_size(int prec) { return prec == INT8 ? 1 : (prec == FP32 || prec == INT32) ? 4 : 2; }

// Picks the size rule in the encoder: float compares need equal AB and CD element sizes, other
// types only need AB to be no wider than CD.
bool is_float(int prec) { return prec == FP16 || prec == FP32 || prec == BFP16; }

// Keeps just the low len bits of v, so a 1-bit field given 3 stores 1. Fields of 32 bits or more
// skip the mask, because shifting a 32-bit value by 32 is undefined in C++.
void put(uint32_t *cmd, uint32_t field, uint32_t v) {
    const uint32_t len = reg_id_len(field);
    set_reg_id_val(cmd, field, len >= 32 ? v : (v & ((1u << len) - 1)));
}

}  // namespace

profile_time_record *atomic_fused_cmp_gen_cmd(
    uint32_t tensorA_addr, uint32_t tensorB_addr, uint32_t tensorC_addr, uint32_t tensorD_addr,
    uint32_t tensorR0_addr, uint32_t tensorR1_addr, int N, int C, int H, int W,
    int A_is_constant, int B_is_constant, int C_is_constant, int D_is_constant, int sign,
    int A_short_str, int B_short_str, int AB_dtype, int CD_dtype, int op, cmd_id_node *pid_node) {
    // Each dimension must lie in 1..65535; 0 and 65536 both fail.
    CMP_CHECK((N) < (((int)1) << 16) && ((N) > 0), "(N) < (((int)1) << 16) && ((N) > 0)");
    CMP_CHECK((C) < (((int)1) << 16) && ((C) > 0), "(C) < (((int)1) << 16) && ((C) > 0)");
    CMP_CHECK((H) < (((int)1) << 16) && ((H) > 0), "(H) < (((int)1) << 16) && ((H) > 0)");
    CMP_CHECK((W) < (((int)1) << 16) && ((W) > 0), "(W) < (((int)1) << 16) && ((W) > 0)");
    CMP_CHECK((A_is_constant == 0) || (A_is_constant == 1),
              "(A_is_constant == 0) || (A_is_constant == 1)");
    CMP_CHECK((B_is_constant == 0) || (B_is_constant == 1),
              "(B_is_constant == 0) || (B_is_constant == 1)");
    CMP_CHECK((C_is_constant == 0) || (C_is_constant == 1),
              "(C_is_constant == 0) || (C_is_constant == 1)");
    CMP_CHECK((D_is_constant == 0) || (D_is_constant == 1),
              "(D_is_constant == 0) || (D_is_constant == 1)");
    CMP_CHECK((sign) == 0 || (sign) == 1, "(sign) == 0 || (sign) == 1");
    CMP_CHECK(((op) <= 26) && ((op) >= 22), "((op) <= 26) && ((op) >= 22)");
    CMP_CHECK((A_short_str) == 0 || (A_short_str) == 3, "(A_short_str) == 0 || (A_short_str) == 3");
    CMP_CHECK((B_short_str) == 0 || (B_short_str) == 3, "(B_short_str) == 0 || (B_short_str) == 3");
    // Both precisions must be range-checked before type_size runs, since it returns 2 for any
    // value it does not recognise.
    CMP_CHECK((((int)AB_dtype) <= 5) && (((int)AB_dtype) >= 0),
              "(((int)AB_dtype) <= 5) && (((int)AB_dtype) >= 0)");
    CMP_CHECK((((int)CD_dtype) <= 5) && (((int)CD_dtype) >= 0),
              "(((int)CD_dtype) <= 5) && (((int)CD_dtype) >= 0)");

    const int AB_type_size = type_size(AB_dtype);
    const int CD_type_size = type_size(CD_dtype);
    // With short_str 0 the operand must start on a 64-byte boundary; with 3 it needs only element
    // alignment, for example 4 bytes for FP32.
    const uint32_t A_align_num = A_short_str == 0 ? 64 : (uint32_t)AB_type_size;
    const uint32_t B_align_num = B_short_str == 0 ? 64 : (uint32_t)AB_type_size;
    // 16 * 4 = 64 bytes, whatever the precision.
    constexpr uint32_t kLine = (1 << (4)) * sizeof(float);
    // A constant operand skips the alignment check, yet its address argument is still written to
    // the address field below.
    if (!A_is_constant) CMP_CHECK(tensorA_addr % A_align_num == 0, "tensorA_addr % A_align_num == 0");
    if (!B_is_constant) CMP_CHECK(tensorB_addr % B_align_num == 0, "tensorB_addr % B_align_num == 0");
    if (!C_is_constant)
        CMP_CHECK(tensorC_addr % kLine == 0, "tensorC_addr % ((1<<(4)) * sizeof(float)) == 0");
    if (!D_is_constant)
        CMP_CHECK(tensorD_addr % kLine == 0, "tensorD_addr % ((1<<(4)) * sizeof(float)) == 0");
    CMP_CHECK(tensorR0_addr % kLine == 0, "tensorR0_addr % ((1<<(4)) * sizeof(float)) == 0");
    // These two ops also require an aligned R1 and equal element sizes, even for integer types.
    if (op == CMP_MAX_GREATER_SEL || op == CMP_MIN_LESS_SEL) {
        CMP_CHECK(tensorR1_addr % kLine == 0, "tensorR1_addr % ((1<<(4)) * sizeof(float)) == 0");
        CMP_CHECK(AB_type_size == CD_type_size, "AB_type_size == CD_type_size");
    } else if (is_float(AB_dtype)) {
        CMP_CHECK(AB_type_size == CD_type_size, "AB_type_size == CD_type_size");
    } else {
        // INT8 inputs with INT32 selections pass (1 <= 4); INT32 inputs with INT8 selections fail.
        CMP_CHECK(AB_type_size <= CD_type_size, "AB_type_size <= CD_type_size");
    }

    // The record is requested only after every check has passed, so a rejected call leaves no
    // half-filled command.
    gen_cmd_t *rec = qk::bd_gen_cmd();
    uint32_t *cmd = qk::begin_cmd(rec, pid_node);
    put(cmd, BD_CMD_ID, pid_node->bd_cmd_id);
    put(cmd, BD_DEP_GDMA_ID, pid_node->gdma_cmd_id);
    put(cmd, BD_FUNC_F, BD_CMP);
    put(cmd, BD_EU_TYPE, (uint32_t)op);
    put(cmd, BD_DEP_EN, 1);
    put(cmd, CMP_SIGN, (uint32_t)sign);
    put(cmd, CMP_AB_PREC, (uint32_t)AB_dtype);
    put(cmd, CMP_CD_PREC, (uint32_t)CD_dtype);
    put(cmd, CMP_A_CONST, (uint32_t)A_is_constant);
    put(cmd, CMP_B_CONST, (uint32_t)B_is_constant);
    put(cmd, CMP_C_CONST, (uint32_t)C_is_constant);
    put(cmd, CMP_A_SHORT_STR, (uint32_t)A_short_str);
    put(cmd, CMP_B_SHORT_STR, (uint32_t)B_short_str);
    put(cmd, CMP_D_CONST, (uint32_t)D_is_constant);
    // Bypasses put, whose uint32_t parameter would cut this 64-bit all-ones value to its low 32
    // bits.
    set_reg_id_val(cmd, BD_LANE_MASK, ~0ull);
    put(cmd, CMP_N, (uint32_t)N);
    put(cmd, CMP_C, (uint32_t)C);
    put(cmd, CMP_H, (uint32_t)H);
    put(cmd, CMP_W, (uint32_t)W);
    put(cmd, CMP_R0_ADDR, tensorR0_addr);
    put(cmd, CMP_A_ADDR, tensorA_addr);
    put(cmd, CMP_B_ADDR, tensorB_addr);
    put(cmd, CMP_C_ADDR, tensorC_addr);
    put(cmd, CMP_R1_ADDR, tensorR1_addr);
    put(cmd, CMP_D_ADDR, tensorD_addr);
    return qk::hand_off_cmd(rec, cmd, ENGINE_BD, pid_node);
}
