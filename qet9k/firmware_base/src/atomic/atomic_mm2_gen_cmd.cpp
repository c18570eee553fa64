// Encoders of the tensor engine's second matrix multiply (bd_func 2, eu_type
// 4 to 6): the float form and the INT8 form with a zero point. Every check is
// unconditional and runs in the order each encoder fixes; the first failure
// ends the process.
#include "atomic_mm2_gen_cmd.h"

#include "base_def.h"
#include "bd_cmd_words.h"
#include "cmodel_common.h"
#include "gen_cmd_utils.h"
#include "mm_fields.h"
#include "qk_fatal.h"

// Encodes matrix products whose operands may be transposed, in a float form and an INT8 form with
// INT32 results. Both encoders take the same path: they derive one operation from the two
// transpose flags, check addresses, flags and sizes, fill an mm2_cmd through shape_fields, add
// what is particular to their form, and pass it to emit. emit does no checking, so everything has
// to be validated before it is called. A constant operand skips its address checks, and its
// argument is written to the address field as given.
static constexpr const char *QK_SRC_PATH = "qet9k/firmware_base/src/atomic/atomic_mm2_gen_cmd";

#define MM2_CHECK(fn, cond, text) QK_ASSERT_AT(cond, fn, __LINE__, text, "none.")

namespace {

// Field values of one command; fields not set stay zero.
struct mm2_cmd {
    int mm_op = MM_NN;
    // The float encoder leaves both signs, is_zp_const and zp_addr at their defaults; the INT8
    // encoder sets all of them.
    int add_result = 0, L_sign = 0, R_sign = 0;
    int Y_prec = 0, LR_prec = 0;
    int is_L_const = 0, is_R_const = 0, is_zp_const = 0;
    int L_row_num = 0, L_col_num = 0, R_col_num = 0;
    uint32_t Y_addr = 0, L_addr = 0, R_addr = 0, zp_addr = 0;
};

// The operation of the two transpose flags (nonzero counts as set); L alone
// gives NN here and is refused by its own check.
int mm_op_of(int is_L_trans, int is_R_trans) {
    // R decides first: a plain R gives NN, a transposed R gives NT, and both transposed give TT.
    if (!is_R_trans) return MM_NN;
    return is_L_trans ? MM_TT : MM_NT;
}

using qk_bd::put;

// Writes every field of f, including those still at zero, and hands the record on. Any new field
// needs a member in mm2_cmd, a put here and an assignment in the encoder that uses it.
profile_time_record *emit(const mm2_cmd &f, cmd_id_node *node) {
    const bool tt = f.mm_op == MM_TT, nn = f.mm_op == MM_NN;
    gen_cmd_t *rec = qk::bd_gen_cmd();
    // The operation itself is the eu_type of the command, so the transpose flags are not written
    // separately.
    uint32_t *cmd = qk_bd::begin(rec, node, BD_MM, (uint32_t)f.mm_op);
    put(cmd, MM_ADD_RESULT, (uint32_t)f.add_result);
    put(cmd, MM_L_SIGN, (uint32_t)f.L_sign);
    put(cmd, MM_R_SIGN, (uint32_t)f.R_sign);
    put(cmd, MM_Y_PREC, (uint32_t)f.Y_prec);
    put(cmd, MM_LR_PREC, (uint32_t)f.LR_prec);
    put(cmd, MM_L_CONST, (uint32_t)f.is_L_const);
    put(cmd, MM2_R_CONST, (uint32_t)f.is_R_const);
    put(cmd, MM2_ZP_CONST, (uint32_t)f.is_zp_const);
    put(cmd, BD_LANE_MASK, ~0ull);
    // Shapes are written as the operands are stored. With L_row_num 2, L_col_num 3 and R_col_num
    // 4, NN writes Y as 2x4 and R as 3x4, NT writes Y as 2x4 and R as 4x3, and TT writes Y as 4x2
    // and R as 4x3.
    put(cmd, MM2_Y_ROWS, (uint32_t)(tt ? f.R_col_num : f.L_row_num));
    put(cmd, MM2_Y_COLS, (uint32_t)(tt ? f.L_row_num : f.R_col_num));
    put(cmd, MM2_R_ROWS, (uint32_t)(nn ? f.L_col_num : f.R_col_num));
    put(cmd, MM2_R_COLS, (uint32_t)(nn ? f.R_col_num : f.L_col_num));
    put(cmd, MM_Y_ADDR, f.Y_addr);
    put(cmd, MM_L_ADDR, f.L_addr);
    put(cmd, MM_R_ADDR, f.R_addr);
    put(cmd, MM2_ZP_ADDR, f.zp_addr);
    return qk::hand_off_cmd(rec, cmd, ENGINE_BD, node);
}

// fn is handed down so that a refused size is reported under the name of the encoder that was
// called.
void check_sizes(const char *fn, int L_row_num, int L_col_num, int R_col_num) {
    BD_CHECK_DIM(fn, L_row_num);
    BD_CHECK_DIM(fn, L_col_num);
    BD_CHECK_DIM(fn, R_col_num);
}

// Fills what both forms share; precisions, signs and the zero point are left to the caller.
// Neighbouring arguments have the same type, so swapping two of them would still compile.
mm2_cmd shape_fields(uint32_t L_addr, uint32_t R_addr, uint32_t Y_addr, int L_row_num,
                     int L_col_num, int R_col_num, int mm_op, int is_L_const, int is_R_const,
                     int add_result) {
    mm2_cmd f;
    f.L_addr = L_addr;
    f.R_addr = R_addr;
    f.Y_addr = Y_addr;
    f.L_row_num = L_row_num;
    f.L_col_num = L_col_num;
    f.R_col_num = R_col_num;
    f.mm_op = mm_op;
    f.is_L_const = is_L_const;
    f.is_R_const = is_R_const;
    f.add_result = add_result;
    return f;
}

}  // namespace

profile_time_record *atomic_mm2_gen_cmd(uint32_t L_addr, uint32_t R_addr, uint32_t Y_addr,
                                        int L_row_num, int L_col_num, int R_col_num,
                                        int is_L_trans, int is_R_trans, int is_L_const,
                                        int is_R_const, int add_result, int LR_prec, int Y_prec,
                                        cmd_id_node *pid_node) {
    const char *fn = "atomic_mm2_gen_cmd";
    const int mm_op = mm_op_of(is_L_trans, is_R_trans);
    if (!is_L_const) {
        // The required alignment is the number of elements per step times the element size, so it
        // follows the operand precision.
        MM2_CHECK(fn, L_addr % (uint32_t)(get_eu_num(LR_prec) * get_bytesize(LR_prec)) == 0,
                  "L_addr % (get_eu_num(LR_prec) * get_bytesize(LR_prec)) == 0");
        // The address must lie in the first 2^18 bytes: 0x3ffff passes this test and 0x40000 fails
        // it.
        MM2_CHECK(fn, L_addr >> 18 == 0, "L_addr >> 18 == 0");
    }
    if (!is_R_const) {
        MM2_CHECK(fn, R_addr % (uint32_t)(get_eu_num(LR_prec) * get_bytesize(LR_prec)) == 0,
                  "R_addr % (get_eu_num(LR_prec) * get_bytesize(LR_prec)) == 0");
        MM2_CHECK(fn, R_addr >> 18 == 0, "R_addr >> 18 == 0");
    }
    // Y has no constant form, so its tests run on every call, in units of its own precision.
    MM2_CHECK(fn, Y_addr % (uint32_t)(get_eu_num(Y_prec) * get_bytesize(Y_prec)) == 0,
              "Y_addr % (get_eu_num(Y_prec) * get_bytesize(Y_prec)) == 0");
    MM2_CHECK(fn, Y_addr / (1 << 18) == 0, "Y_addr / (1<<18) == 0");
    // mm_op_of maps this combination to NN; without the refusal the command would multiply an
    // untransposed L.
    MM2_CHECK(fn, !(is_L_trans && !is_R_trans), "!is_L_trans");
    // Only FP16 and BFP16 inputs carry a pairing rule: the result keeps the input format or widens
    // to FP32. For any other LR_prec the result precision is not tested here.
    if (LR_prec == FP16)
        MM2_CHECK(fn, Y_prec == FP16 || Y_prec == FP32, "Y_prec == FP16 || Y_prec == FP32");
    else if (LR_prec == BFP16)
        MM2_CHECK(fn, Y_prec == BFP16 || Y_prec == FP32, "Y_prec == BFP16 || Y_prec == FP32");
    BD_CHECK_BIT(fn, is_L_const);
    BD_CHECK_BIT(fn, is_R_const);
    check_sizes(fn, L_row_num, L_col_num, R_col_num);
    BD_CHECK_BIT(fn, add_result);
    // Accumulating onto Y is accepted for NN and TT only.
    if (add_result == 1) MM2_CHECK(fn, mm_op != MM_NT, "mm_op != MM_NT");

    mm2_cmd f = shape_fields(L_addr, R_addr, Y_addr, L_row_num, L_col_num, R_col_num, mm_op,
                             is_L_const, is_R_const, add_result);
    f.Y_prec = Y_prec;
    f.LR_prec = LR_prec;
    return emit(f, pid_node);
}

profile_time_record *atomic_mm2_fix8b_gen_cmd(uint32_t L_addr, uint32_t R_addr, uint32_t Y_addr,
                                              uint32_t zp_addr, int L_row_num, int L_col_num,
                                              int R_col_num, int is_L_trans, int is_R_trans,
                                              int is_L_const, int is_R_const, int is_zp_const,
                                              int L_sign, int R_sign, int add_result,
                                              cmd_id_node *pid_node) {
    const char *fn = "atomic_mm2_fix8b_gen_cmd";
    const int mm_op = mm_op_of(is_L_trans, is_R_trans);
    // L, R and the zero point are INT8 and share this alignment unit; Y has its own, taken from
    // INT32.
    const uint32_t unit8 = (uint32_t)(get_eu_num(INT8) * get_bytesize(INT8));
    if (!is_L_const) {
        MM2_CHECK(fn, L_addr % unit8 == 0, "L_addr % (get_eu_num(INT8) * get_bytesize(INT8)) == 0");
        MM2_CHECK(fn, L_addr >> 18 == 0, "L_addr >> 18 == 0");
    }
    if (!is_R_const) {
        MM2_CHECK(fn, R_addr % unit8 == 0, "R_addr % (get_eu_num(INT8) * get_bytesize(INT8)) == 0");
        MM2_CHECK(fn, R_addr >> 18 == 0, "R_addr >> 18 == 0");
    }
    if (!is_zp_const) {
        // The TT layout keeps one zero point per lane: only its lane is tested.
        if (mm_op != MM_TT)
            MM2_CHECK(fn, zp_addr % unit8 == 0,
                      "zp_addr % (get_eu_num(INT8) * get_bytesize(INT8)) == 0");
        // The lane test holds for all layouts, including TT, which is exempt from the alignment
        // test above.
        MM2_CHECK(fn, zp_addr >> 18 == 0, "zp_addr >> 18 == 0");
    }
    MM2_CHECK(fn, Y_addr % (uint32_t)(get_eu_num(INT32) * get_bytesize(INT32)) == 0,
              "Y_addr % (get_eu_num(INT32) * get_bytesize(INT32)) == 0");
    MM2_CHECK(fn, Y_addr >> 18 == 0, "Y_addr >> 18 == 0");
    MM2_CHECK(fn, !(is_L_trans && !is_R_trans), "!is_L_trans");
    BD_CHECK_BIT(fn, L_sign);
    BD_CHECK_BIT(fn, R_sign);
    BD_CHECK_BIT(fn, is_zp_const);
    BD_CHECK_BIT(fn, is_L_const);
    BD_CHECK_BIT(fn, is_R_const);
    check_sizes(fn, L_row_num, L_col_num, R_col_num);
    BD_CHECK_BIT(fn, add_result);
    // Same rule as in the float form under a different text: once the branch is entered, the inner
    // condition is false and the check reports.
    if (add_result == 1 && mm_op == MM_NT) MM2_CHECK(fn, add_result == 0, "add_result == 0");

    mm2_cmd f = shape_fields(L_addr, R_addr, Y_addr, L_row_num, L_col_num, R_col_num, mm_op,
                             is_L_const, is_R_const, add_result);
    // The precisions are fixed by the form and not passed in, which is why Y was checked against
    // INT32 units.
    f.Y_prec = INT32;
    f.LR_prec = INT8;
    f.L_sign = L_sign;
    f.R_sign = R_sign;
    f.is_zp_const = is_zp_const;
    // Holds the address that was checked, or the caller's constant when is_zp_const is set.
    f.zp_addr = zp_addr;
    return emit(f, pid_node);
}
