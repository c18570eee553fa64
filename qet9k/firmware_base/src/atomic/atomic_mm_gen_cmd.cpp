// Encoders of the tensor engine's first matrix multiply (bd_func 2, eu_type 1
// to 3): the FP32, integer and quantised INT8 forms. Every check is
// unconditional and runs in the order each encoder fixes; the first failure
// ends the process.
#include "atomic_mm_gen_cmd.h"

#include "base_def.h"
#include "bd_cmd_words.h"
#include "cmodel_common.h"
#include "gen_cmd_utils.h"
#include "mm_fields.h"
#include "qk_fatal.h"

// Encodes a matrix multiply whose left operand is cut into slices of L_tensor_W columns, in FP32,
// integer and requantising INT8 forms. The three encoders share one path: last_width derives the
// width of the final slice, the checks run, shape_fields fills an mm_cmd, the encoder adds its
// precisions, signs and flags, and emit writes the words. The bias slot is shared by two meanings,
// since the integer form puts its shift there. emit trusts its input, so a new form must finish
// its checks before calling it.
static constexpr const char *QK_SRC_PATH = "qet9k/firmware_base/src/atomic/atomic_mm_gen_cmd";

#define MM_CHECK(fn, cond, text) QK_ASSERT_AT(cond, fn, __LINE__, text, "none.")

namespace {

// Field values of one command; fields not set stay zero.
struct mm_cmd {
    // The FP32 and integer forms use MM_NORMAL; the quantised form replaces it with one of the two
    // requantising types.
    int eu_type = MM_NORMAL;
    int add_result = 0, is_L_trans = 0, L_sign = 0, R_sign = 0, bias_sign = 0;
    // These two start at FP32 and not at a bare zero; all three encoders overwrite both.
    int Y_prec = FP32, LR_prec = FP32;
    int is_L_const = 0, is_bias_const = 0;
    int R_tensor_C = 0, R_tensor_W = 0, row_num = 0, L_tensor_C = 0, L_tensor_W = 0,
        L_last_W = 0;
    // Used by the integer form alone, which stores opd2_n_stride in it.
    uint32_t round_word = 0;
    // bias_addr holds a bias address, a constant bias or, for the integer form, the shift operand,
    // depending on the encoder and its constant flag.
    uint32_t Y_addr = 0, L_addr = 0, R_addr = 0, bias_addr = 0;
    // Set by the quantised form only; the others send zero shifts.
    int lshift = 0, rshift = 0;
};

using qk_bd::put;

// One writer serves all three forms. It puts every field, so a value an encoder did not set goes
// out as its default from mm_cmd.
profile_time_record *emit(const mm_cmd &f, cmd_id_node *node) {
    gen_cmd_t *rec = qk::bd_gen_cmd();
    uint32_t *cmd = qk_bd::begin(rec, node, BD_MM, (uint32_t)f.eu_type);
    put(cmd, MM_ADD_RESULT, (uint32_t)f.add_result);
    put(cmd, MM_L_TRANS, (uint32_t)f.is_L_trans);
    put(cmd, MM_L_SIGN, (uint32_t)f.L_sign);
    put(cmd, MM_R_SIGN, (uint32_t)f.R_sign);
    put(cmd, MM_BIAS_SIGN, (uint32_t)f.bias_sign);
    put(cmd, MM_Y_PREC, (uint32_t)f.Y_prec);
    put(cmd, MM_LR_PREC, (uint32_t)f.LR_prec);
    put(cmd, MM_L_CONST, (uint32_t)f.is_L_const);
    put(cmd, MM_BIAS_CONST, (uint32_t)f.is_bias_const);
    // All 64 bits are set; no encoder here offers a way to narrow the mask.
    put(cmd, BD_LANE_MASK, ~0ull);
    put(cmd, MM_R_TENSOR_C, (uint32_t)f.R_tensor_C);
    put(cmd, MM_R_TENSOR_W, (uint32_t)f.R_tensor_W);
    put(cmd, MM_L_ROW_NUM, (uint32_t)f.row_num);
    put(cmd, MM_L_TENSOR_C, (uint32_t)f.L_tensor_C);
    put(cmd, MM_L_TENSOR_W, (uint32_t)f.L_tensor_W);
    put(cmd, MM_L_LAST_W, (uint32_t)f.L_last_W);
    put(cmd, MM_ROUND_WORD, f.round_word);
    put(cmd, MM_Y_ADDR, f.Y_addr);
    put(cmd, MM_L_ADDR, f.L_addr);
    put(cmd, MM_R_ADDR, f.R_addr);
    put(cmd, MM_BIAS_ADDR, f.bias_addr);
    put(cmd, MM_LSHIFT, (uint32_t)f.lshift);
    put(cmd, MM_RSHIFT, (uint32_t)f.rshift);
    return qk::hand_off_cmd(rec, cmd, ENGINE_BD, node);
}

// Columns of the last lane slice of L: the sliced count (L_row_num when L is
// transposed) modulo L_tensor_W, or L_tensor_W when that is 0. A width that
// is not positive leaves 0 here; its own check refuses it before this one.
int last_width(int L_tensor_W, int L_row_num, int L_col_num, int is_L_trans) {
    // Runs before any check, so this guard is what keeps the modulo below from dividing by zero.
    if (L_tensor_W <= 0) return 0;
    // With 100 columns and L_tensor_W 32 the slices are 32, 32, 32 and 4, so the result is 4. With
    // 96 columns the remainder is 0 and the last slice is a full 32.
    const int r = (is_L_trans ? L_row_num : L_col_num) % L_tensor_W;
    return r == 0 ? L_tensor_W : r;
}

// The seven size checks every form shares, in their order.
void check_sizes(const char *fn, int R_tensor_C, int R_tensor_W, int L_row_num, int L_tensor_C,
                 int L_tensor_W, int L_col_num, int L_last_W) {
    BD_CHECK_DIM(fn, R_tensor_C);
    BD_CHECK_DIM(fn, R_tensor_W);
    BD_CHECK_DIM(fn, L_row_num);
    BD_CHECK_DIM(fn, L_tensor_C);
    BD_CHECK_DIM(fn, L_tensor_W);
    BD_CHECK_DIM(fn, L_col_num);
    // Derived, not passed in, so it comes last: a bad width or count is reported under its own
    // name first. For positive counts it lies between 1 and L_tensor_W.
    BD_CHECK_DIM(fn, L_last_W);
}

// The shape fields shared by the three forms.
mm_cmd shape_fields(uint32_t L_addr, uint32_t R_addr, uint32_t Y_addr, uint32_t bias_addr,
                    int L_tensor_W, int L_tensor_C, int R_tensor_W, int R_tensor_C, int L_row_num,
                    int L_col_num, int is_L_trans, int is_L_const, int L_last_W) {
    // Precisions, signs, eu_type and the bias flag are left to the encoder. The width precedes the
    // channel count in this argument list, while check_sizes takes them the other way round, and
    // the compiler would not notice a swap.
    mm_cmd f;
    f.L_addr = L_addr;
    f.R_addr = R_addr;
    f.Y_addr = Y_addr;
    f.bias_addr = bias_addr;
    f.L_tensor_W = L_tensor_W;
    f.L_tensor_C = L_tensor_C;
    f.R_tensor_W = R_tensor_W;
    f.R_tensor_C = R_tensor_C;
    // Takes the dimension that last_width does not slice. For L_row_num 10 and L_col_num 100, a
    // plain L has 10 rows and slices 100 columns; a transposed one has 100 rows and slices 10.
    f.row_num = is_L_trans ? L_col_num : L_row_num;
    f.L_last_W = L_last_W;
    f.is_L_trans = is_L_trans;
    f.is_L_const = is_L_const;
    return f;
}

}  // namespace

// FP32 form: operands, bias and result share one precision and therefore one alignment unit. The
// signs and shifts stay zero.
profile_time_record *atomic_mm_gen_cmd(uint32_t L_addr, uint32_t R_addr, uint32_t Y_addr,
                                       uint32_t bias_addr, int L_tensor_W, int L_tensor_C,
                                       int R_tensor_W, int R_tensor_C, int L_row_num,
                                       int L_col_num, int is_L_trans, int is_L_const,
                                       int is_bias_const, int add_result,
                                       cmd_id_node *pid_node) {
    const char *fn = "atomic_mm_gen_cmd";
    const int L_last_W = last_width(L_tensor_W, L_row_num, L_col_num, is_L_trans);
    const uint32_t unit = (uint32_t)(get_eu_num(FP32) * sizeof(float));
    // A constant L carries its value in L_addr, where alignment has no meaning.
    if (!is_L_const)
        MM_CHECK(fn, L_addr % unit == 0, "L_addr % (get_eu_num(FP32) * sizeof(float)) == 0");
    // R and Y have no constant form in this family, so their alignment is tested on every call.
    MM_CHECK(fn, R_addr % unit == 0, "R_addr % (get_eu_num(FP32) * sizeof(float)) == 0");
    MM_CHECK(fn, Y_addr % unit == 0, "Y_addr % (get_eu_num(FP32) * sizeof(float)) == 0");
    if (!is_bias_const) {
        MM_CHECK(fn, bias_addr % unit == 0,
                 "bias_addr % (get_eu_num(FP32) * sizeof(float)) == 0");
        // Dividing by 2^18 gives the lane, and both operands must start in the same one. With Y at
        // 0x40000, a bias at 0x7ff00 is in lane 1 too, while one at 0x80000 is in lane 2 and is
        // refused.
        MM_CHECK(fn, (Y_addr >> 18) == (bias_addr >> 18), "(Y_addr >> 18) == (bias_addr >> 18)");
    }
    // R must share the starting lane of Y. L is under no such rule in any of the three forms.
    MM_CHECK(fn, (Y_addr >> 18) == (R_addr >> 18), "(Y_addr >> 18) == (R_addr >> 18)");
    BD_CHECK_BIT(fn, add_result);
    BD_CHECK_BIT(fn, is_L_trans);
    BD_CHECK_BIT(fn, is_L_const);
    check_sizes(fn, R_tensor_C, R_tensor_W, L_row_num, L_tensor_C, L_tensor_W, L_col_num,
                L_last_W);

    mm_cmd f = shape_fields(L_addr, R_addr, Y_addr, bias_addr, L_tensor_W, L_tensor_C, R_tensor_W,
                            R_tensor_C, L_row_num, L_col_num, is_L_trans, is_L_const, L_last_W);
    f.eu_type = MM_NORMAL;
    f.add_result = add_result;
    f.Y_prec = FP32;
    f.LR_prec = FP32;
    f.is_bias_const = is_bias_const;  // written without a range check
    return emit(f, pid_node);
}

// Integer form: the result is INT32 whatever LR_prec is, and there is no accumulation, so
// add_result stays 0.
profile_time_record *atomic_mm_int_gen_cmd(uint32_t L_addr, uint32_t R_addr, uint32_t Y_addr,
                                           uint32_t shift_addr, int L_tensor_W, int L_tensor_C,
                                           int R_tensor_W, int R_tensor_C, int L_row_num,
                                           int L_col_num, int is_L_trans, int is_L_const,
                                           int is_shift_const, int L_sign, int R_sign,
                                           int LR_prec, int opd2_n_stride,
                                           cmd_id_node *pid_node) {
    const char *fn = "atomic_mm_int_gen_cmd";
    const int L_last_W = last_width(L_tensor_W, L_row_num, L_col_num, is_L_trans);
    // L and R are aligned in units of LR_prec, while Y below uses INT32 units because its
    // precision is fixed.
    const uint32_t unit = (uint32_t)(get_eu_num(LR_prec) * get_bytesize(LR_prec));
    if (!is_L_const)
        MM_CHECK(fn, L_addr % unit == 0,
                 "L_addr % (get_eu_num(LR_prec) * get_bytesize(LR_prec)) == 0");
    MM_CHECK(fn, R_addr % unit == 0, "R_addr % (get_eu_num(LR_prec) * get_bytesize(LR_prec)) == 0");
    MM_CHECK(fn, Y_addr % (uint32_t)(get_eu_num(INT32) * get_bytesize(INT32)) == 0,
             "Y_addr % (get_eu_num(INT32) * get_bytesize(INT32)) == 0");
    // The shift address is tested only for INT32 operands with a shift that is not constant. In
    // the other cases shift_addr goes into the command as passed.
    if (LR_prec == INT32 && !is_shift_const) {
        MM_CHECK(fn, shift_addr % (uint32_t)(get_eu_num(INT8) * get_bytesize(INT8)) == 0,
                 "shift_addr % (get_eu_num(INT8) * get_bytesize(INT8)) == 0");
        MM_CHECK(fn, (shift_addr >> 18) == (Y_addr >> 18),
                 "(shift_addr >> 18) == (Y_addr >> 18)");
    }
    MM_CHECK(fn, (R_addr >> 18) == (Y_addr >> 18), "(R_addr >> 18) == (Y_addr >> 18)");
    BD_CHECK_BIT(fn, is_L_trans);
    BD_CHECK_BIT(fn, L_sign);
    BD_CHECK_BIT(fn, R_sign);
    BD_CHECK_BIT(fn, is_L_const);
    BD_CHECK_BIT(fn, is_shift_const);
    check_sizes(fn, R_tensor_C, R_tensor_W, L_row_num, L_tensor_C, L_tensor_W, L_col_num,
                L_last_W);
    // Limits the stride to three bits, 0 to 7, before it is written as a whole word.
    MM_CHECK(fn, opd2_n_stride < (1 << 3) && opd2_n_stride >= 0,
             "opd2_n_stride < (1 << 3) && opd2_n_stride >= 0");

    // shift_addr takes the place of the bias address, and is_shift_const below takes the place of
    // its constant flag.
    mm_cmd f = shape_fields(L_addr, R_addr, Y_addr, shift_addr, L_tensor_W, L_tensor_C,
                            R_tensor_W, R_tensor_C, L_row_num, L_col_num, is_L_trans, is_L_const,
                            L_last_W);
    f.eu_type = MM_NORMAL;
    f.L_sign = L_sign;
    f.R_sign = R_sign;
    f.bias_sign = 1;  // the shift is signed
    f.Y_prec = INT32;
    f.LR_prec = LR_prec;
    f.is_bias_const = is_shift_const;
    // This form has no rounding argument; the stride travels in this word instead.
    f.round_word = (uint32_t)opd2_n_stride;
    return emit(f, pid_node);
}

// Quantised form: INT8 operands, an optional INT16-aligned bias and an INT8 or INT16 result, with
// shifts and an optional ReLU that the other forms lack.
profile_time_record *atomic_mm_quant_gen_cmd(uint32_t L_addr, uint32_t R_addr, uint32_t Y_addr,
                                             uint32_t bias_addr, int L_tensor_W, int L_tensor_C,
                                             int R_tensor_W, int R_tensor_C, int L_row_num,
                                             int L_col_num, int is_L_trans, int is_L_const,
                                             int L_sign, int R_sign, int bias_sign,
                                             int is_bias_const, int lshift, int rshift,
                                             int add_result, int do_relu, int Y_prec,
                                             cmd_id_node *pid_node) {
    const char *fn = "atomic_mm_quant_gen_cmd";
    const int L_last_W = last_width(L_tensor_W, L_row_num, L_col_num, is_L_trans);
    const uint32_t unit8 = (uint32_t)(get_eu_num(INT8) * sizeof(char));
    if (!is_L_const)
        MM_CHECK(fn, L_addr % unit8 == 0, "L_addr % (get_eu_num(INT8) * sizeof(char)) == 0");
    MM_CHECK(fn, R_addr % unit8 == 0, "R_addr % (get_eu_num(INT8) * sizeof(char)) == 0");
    // The unit follows Y_prec, so an INT16 result is held to a unit computed from INT16 and not
    // from the INT8 inputs.
    MM_CHECK(fn, Y_addr % (uint32_t)(get_eu_num(Y_prec) * get_bytesize(Y_prec)) == 0,
             "Y_addr % (get_eu_num(Y_prec) * get_bytesize(Y_prec)) == 0");
    if (!is_bias_const) {
        // The bias is aligned in INT16 units even though the operands are INT8.
        MM_CHECK(fn, bias_addr % (uint32_t)(get_eu_num(INT16) * sizeof(short)) == 0,
                 "bias_addr % (get_eu_num(INT16) * sizeof(short)) == 0");
        // As in the FP32 form, a bias in memory must start in the lane of Y; a constant bias has
        // no lane and skips this.
        MM_CHECK(fn, (bias_addr >> 18) == (Y_addr >> 18), "(bias_addr >> 18) == (Y_addr >> 18)");
    }
    MM_CHECK(fn, (R_addr >> 18) == (Y_addr >> 18), "(R_addr >> 18) == (Y_addr >> 18)");
    BD_CHECK_BIT(fn, add_result);
    BD_CHECK_BIT(fn, is_L_trans);
    BD_CHECK_BIT(fn, L_sign);
    BD_CHECK_BIT(fn, R_sign);
    BD_CHECK_BIT(fn, bias_sign);
    BD_CHECK_BIT(fn, is_L_const);
    BD_CHECK_BIT(fn, is_bias_const);
    check_sizes(fn, R_tensor_C, R_tensor_W, L_row_num, L_tensor_C, L_tensor_W, L_col_num,
                L_last_W);
    MM_CHECK(fn, Y_prec == INT8 || Y_prec == INT16, "Y_prec == INT8 || Y_prec == INT16");

    mm_cmd f = shape_fields(L_addr, R_addr, Y_addr, bias_addr, L_tensor_W, L_tensor_C, R_tensor_W,
                            R_tensor_C, L_row_num, L_col_num, is_L_trans, is_L_const, L_last_W);
    // ReLU is a separate eu_type, not a flag field, and any nonzero do_relu selects it.
    f.eu_type = do_relu ? MM_WRQ_RELU : MM_WRQ;
    f.add_result = add_result;
    f.L_sign = L_sign;
    f.R_sign = R_sign;
    // A constant bias of 0 carries no sign.
    f.bias_sign = (is_bias_const && bias_addr == 0) ? 0 : bias_sign;
    f.Y_prec = Y_prec;
    f.LR_prec = INT8;
    f.is_bias_const = is_bias_const;
    f.lshift = lshift;  // passed through as bytes
    f.rshift = rshift;
    return emit(f, pid_node);
}
