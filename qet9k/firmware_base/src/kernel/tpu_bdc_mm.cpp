// Matrix multiply operations on the tensor engine: the FP32, integer,
// per-channel-shift and int8 forms of the first matrix multiply, and the
// FP16/BF16 and int8 zero-point forms of the second. Each checks its data
// types under the assertion switch, derives the command fields and issues
// one command through the frame's issue step.
#include "tpu_bdc_mm.h"

#include <stdio.h>
#include <string.h>

#include "atomic_mm2_gen_cmd.h"
#include "atomic_mm_gen_cmd.h"
#include "base_def.h"
#include "qk_fatal.h"
#include "tpu_bdc_frame.h"
#include "tpu_chip.h"
#include "tpu_kernel.h"
#include "tpu_utils.h"

// Turns matrix multiply calls into single tensor-engine commands. The public functions are thin:
// where types can vary they check them first, then call one worker per command family (fp32_mm,
// int_mm, int8_mm, fp_mm or zp_mm) with flags for transposed and constant operands. The worker
// works out the logical left shape, and for the first matrix multiply the channel counts too, then
// calls the encoder inside issue. An operand slot holds either a local address or the raw bits of
// a constant, and only the matching flag tells the encoder which, so value and flag must change
// together.
static constexpr const char *QK_SRC_PATH = "qet9k/firmware_base/src/kernel/zelk";

// The function name is an argument because the checks sit in shared helpers and the message should
// name the public operation. The __LINE__ is that of the line using the macro, so it points at the
// check inside the helper.
#define MM_REQ(fn, cond, text) QK_REQ_ASSERT_AT(cond, fn, __LINE__, text)

namespace {

// The id record of the current section, one encoder call, the overflow
// guard: the frame's issue step.
using qk::bdc::issue;

// A data type value holds the width code above its lowest bit and the sign in that bit. A value of
// 7 gives code 3 and sign 1, and a value of 6 gives code 3 and sign 0.
int prec_of(data_type_t dtype) { return (int)(dtype >> 1); }
// The result is 1 for signed and 0 for unsigned, which lets the int8 checks combine signs with a
// plain OR.
int sign_of(data_type_t dtype) { return (int)(dtype & 1); }

// Channels of cols columns at w per channel: ceil(cols / w); 0 for no
// columns (and for a width that is not positive, which the encoder refuses).
int channels(int cols, int w) {
    // Returning early keeps the division below from dividing by zero.
    if (w <= 0) return 0;
    // The sum is made in 64 bits because cols near the int limit plus w - 1 would overflow an int.
    // For 100 columns at width 16 it is 115 / 16 = 7 channels; for 96 columns it is 111 / 16 = 6;
    // for none it is 15 / 16 = 0.
    return (int)(((int64_t)cols + w - 1) / w);
}

uint32_t float_bits(float f) {
    uint32_t u;
    // Copying the bytes keeps the bit pattern, where a cast would convert the value: 1.0f gives
    // 0x3F800000, not 1. It also avoids reading a float through a pointer of another type.
    memcpy(&u, &f, 4);
    return u;
}

// ---- FP32 ----------------------------------------------------------------------

// L_row_num x L_col_num is L as stored; the encoder takes the logical left
// factor, so the transposed form swaps them.
void fp32_mm(uint32_t output_addr, uint32_t L, uint32_t R_addr, uint32_t bias_addr,
             int L_row_num, int L_col_num, int R_col_num, int L_tensor_W, int R_tensor_W,
             bool has_bias, bool add_result, bool L_trans, bool L_const) {
    // The channel count describes how L lies in memory, so it uses the stored column count even
    // when L is transposed.
    const int L_C = channels(L_col_num, L_tensor_W);
    const int R_C = channels(R_col_num, R_tensor_W);
    // For a stored L of 8 rows by 100 columns at width 16, the transposed form passes 100 rows, 8
    // columns and still 7 channels. Without transposition it passes 8, 100 and 7.
    const int rows = L_trans ? L_col_num : L_row_num;
    const int cols = L_trans ? L_row_num : L_col_num;
    // The lambda captures by reference, so it has to run before this function returns.
    issue([&](cmd_id_node *node) {
        // The encoder's bias flag is inverted: it is 1 when there is no bias. The address is then
        // forced to 0, so callers may leave bias_addr unset in meaning when has_bias is false.
        atomic_mm_gen_cmd(L, R_addr, output_addr, has_bias ? bias_addr : 0, L_tensor_W, L_C,
                          R_tensor_W, R_C, rows, cols, L_trans ? 1 : 0, L_const ? 1 : 0,
                          has_bias ? 0 : 1, add_result ? 1 : 0, node);
    });
}

// ---- integer --------------------------------------------------------------------

void check_int_types(const char *fn, data_type_t left_dtype, data_type_t right_dtype) {
    // These checks name the arguments left_dtype and right_dtype in their messages;
    // check_int_const_types applies the same rules for the forms whose left operand is C.
    MM_REQ(fn, tpu_is_data_type_int(left_dtype), "tpu_is_data_type_int(left_dtype)");
    MM_REQ(fn, tpu_is_data_type_int(right_dtype), "tpu_is_data_type_int(right_dtype)");
    // Dropping the lowest bit compares widths only, so a signed left with an unsigned right of the
    // same width passes. The widths must agree because int_mm hands the encoder one precision,
    // taken from the left type.
    MM_REQ(fn, ((left_dtype) >> 1) == ((right_dtype) >> 1),
           "((left_dtype) >> 1) == ((right_dtype) >> 1)");
}

// The rules match check_int_types; the separate helper exists in order that the message text shows
// C_dtype, the name the caller sees. A rule changed in one belongs in the other too.
void check_int_const_types(const char *fn, data_type_t C_dtype, data_type_t right_dtype) {
    MM_REQ(fn, tpu_is_data_type_int(C_dtype), "tpu_is_data_type_int(C_dtype)");
    MM_REQ(fn, tpu_is_data_type_int(right_dtype), "tpu_is_data_type_int(right_dtype)");
    // The constant must be as wide as the right matrix, since its precision is the one encoded for
    // both operands.
    MM_REQ(fn, ((C_dtype) >> 1) == ((right_dtype) >> 1),
           "((C_dtype) >> 1) == ((right_dtype) >> 1)");
}

// One integer command: shift is the constant's bits (shift_const) or the
// shift tensor's address.
void int_mm(uint32_t output_addr, uint32_t L, uint32_t R_addr, uint32_t shift, bool shift_const,
            int L_row_num, int L_col_num, int R_col_num, int L_tensor_W, int R_tensor_W,
            data_type_t left_dtype, data_type_t right_dtype, round_mode_t round_mode,
            bool L_trans, bool L_const) {
    // As in fp32_mm, the channels follow the stored columns, while the rows and columns below
    // follow the logical left factor.
    const int L_C = channels(L_col_num, L_tensor_W);
    const int R_C = channels(R_col_num, R_tensor_W);
    const int rows = L_trans ? L_col_num : L_row_num;
    const int cols = L_trans ? L_row_num : L_col_num;
    // The shift slot is read by way of shift_const, just as the left slot is read by way of
    // L_const. The signs of the two operands are passed separately, but the precision comes from
    // left_dtype alone, which relies on the width check made by the caller.
    issue([&](cmd_id_node *node) {
        atomic_mm_int_gen_cmd(L, R_addr, output_addr, shift, L_tensor_W, L_C, R_tensor_W, R_C,
                              rows, cols, L_trans ? 1 : 0, L_const ? 1 : 0, shift_const ? 1 : 0,
                              sign_of(left_dtype), sign_of(right_dtype), prec_of(left_dtype),
                              (int)round_mode, node);
    });
}

// ---- int8 quantised -------------------------------------------------------------

// left_name is "left_dtype", or "C_dtype" in the constant form.
void check_int8_types(const char *fn, bool L_const, data_type_t output_dtype,
                      data_type_t left_dtype, data_type_t right_dtype, data_type_t bias_dtype,
                      bool has_bias, bool do_relu) {
    // The result may be 8 or 16 bits wide and of either sign at this point; the sign is settled by
    // the branches below.
    MM_REQ(fn, ((output_dtype) >> 1) == INT8 || ((output_dtype) >> 1) == INT16,
           "((output_dtype) >> 1) == INT8 || ((output_dtype) >> 1) == INT16");
    const int out_sign = (int)(output_dtype & 0x1);
    // The product counts as signed as soon as one factor is signed: unsigned (0) with signed (1)
    // gives 1, and only two unsigned factors give 0.
    const int lr_sign = (int)((left_dtype & 0x1) | (right_dtype & 0x1));
    if (do_relu) {
        // With relu the output must be unsigned whatever the signs of the inputs, so the sign rule
        // of the other branches is not applied.
        MM_REQ(fn, !((output_dtype) & 0x1), "!((output_dtype) & 0x1)");
    } else if (!has_bias) {
        // Without a bias the output sign must equal the product sign. Signed left with unsigned
        // right therefore needs a signed output, and two unsigned factors need an unsigned one.
        MM_REQ(fn, out_sign == lr_sign,
               L_const ? "((output_dtype) & 0x1) == (((C_dtype) & 0x1) | ((right_dtype) & 0x1))"
                       : "((output_dtype) & 0x1) == (((left_dtype) & 0x1) | ((right_dtype) & "
                         "0x1))");
    } else {
        // A bias joins the OR. Two unsigned factors with a signed bias give 0 | 1 = 1, so the
        // output must be signed, though the same factors without the bias need an unsigned output.
        MM_REQ(fn, out_sign == (lr_sign | (int)(bias_dtype & 0x1)),
               L_const ? "((output_dtype) & 0x1) == (((C_dtype) & 0x1) | ((right_dtype) & 0x1) | "
                         "((bias_dtype) & 0x1))"
                       : "((output_dtype) & 0x1) == (((left_dtype) & 0x1) | ((right_dtype) & "
                         "0x1) | ((bias_dtype) & 0x1))");
    }
    // Both factors must be 8 bits wide, of either sign. The encoder call in int8_mm carries no
    // precision for them, so a wider type could not be expressed there.
    MM_REQ(fn, ((left_dtype) >> 1) == INT8,
           L_const ? "((C_dtype) >> 1) == INT8" : "((left_dtype) >> 1) == INT8");
    MM_REQ(fn, ((right_dtype) >> 1) == INT8, "((right_dtype) >> 1) == INT8");
    // The bias width matters only when a bias is used; otherwise bias_dtype is not checked at all.
    if (has_bias) MM_REQ(fn, ((bias_dtype) >> 1) == INT16, "((bias_dtype) >> 1) == INT16");
}

void int8_mm(uint32_t output_addr, uint32_t L, uint32_t R_addr, uint32_t bias_addr,
             int L_row_num, int L_col_num, int R_col_num, int L_tensor_W, int R_tensor_W,
             data_type_t output_dtype, data_type_t left_dtype, data_type_t right_dtype,
             data_type_t bias_dtype, uint8_t lshift, uint8_t rshift, bool has_bias,
             bool add_result, bool do_relu, bool L_trans, bool L_const) {
    // Channels come from the stored layout, rows and columns from the logical one, as in the other
    // two workers of the first matrix multiply.
    const int L_C = channels(L_col_num, L_tensor_W);
    const int R_C = channels(R_col_num, R_tensor_W);
    const int rows = L_trans ? L_col_num : L_row_num;
    const int cols = L_trans ? L_row_num : L_col_num;
    issue([&](cmd_id_node *node) {
        // The bias sign is passed even when has_bias is false, together with address 0 and the
        // no-bias flag set to 1. Only the output precision is sent; the output sign is not a field
        // of its own, and check_int8_types ties it to the input signs or to relu.
        atomic_mm_quant_gen_cmd(L, R_addr, output_addr, has_bias ? bias_addr : 0, L_tensor_W, L_C,
                                R_tensor_W, R_C, rows, cols, L_trans ? 1 : 0, L_const ? 1 : 0,
                                sign_of(left_dtype), sign_of(right_dtype), sign_of(bias_dtype),
                                has_bias ? 0 : 1, lshift, rshift, add_result ? 1 : 0,
                                do_relu ? 1 : 0, prec_of(output_dtype), node);
    });
}

// ---- MM2 ------------------------------------------------------------------------

enum mm2_form { FORM_NN, FORM_NT, FORM_TT };

// The encoder takes the logical left factor: the transposed-left form swaps
// the stored rows and columns.
struct mm2_shape {
    // The rows and columns are those of the left factor as it enters the product; the two flags
    // are 0 or 1. The order of the fields matters, because mm2_shape_of fills them by position.
    int rows, cols, L_trans, R_trans;
};

// Only the left matrix has a row and column count to adjust. R_col_num goes to the encoder
// unchanged in all three forms, and a transposed right matrix is told apart by its flag.
mm2_shape mm2_shape_of(mm2_form form, int L_row_num, int L_col_num) {
    switch (form) {
    // Transposing the right matrix leaves the left shape alone, so only the last flag differs from
    // the plain form.
    case FORM_NT: return {L_row_num, L_col_num, 0, 1};
    // A left matrix stored as 8 rows by 100 columns becomes 100 rows by 8 columns here, with both
    // flags set. There is no form that transposes the left alone.
    case FORM_TT: return {L_col_num, L_row_num, 1, 1};
    default: return {L_row_num, L_col_num, 0, 0};
    }
}

// A gated check whose expression names an argument of the operation: the
// text is "fmt" with every %s replaced by name, built only when it fails.
void check_named(bool cond, const char *fn, int line, const char *fmt, const char *name) {
    // The condition has been evaluated by the caller already; with the assertion switch off a
    // false one is ignored and the command is still issued.
    if (cond || !get_atomic_cmodel_assert_enable()) return;
    char text[128];
    // The name is given twice because some formats hold two %s and others one; an unused extra
    // argument is ignored by snprintf. A text longer than the buffer is cut to 127 characters and
    // stays terminated.
    snprintf(text, sizeof(text), fmt, name, name);
    // This reports the path constant above, not the name of this source file, along with the line
    // its caller chose.
    qk::fatal_request(QK_SRC_PATH, line, fn, text);
}

// line_out and line_lr: the lines the messages print (0: this file's).
void check_fp_types(const char *fn, data_type_t output_dtype, data_type_t lr_dtype,
                    const char *lr_name, int line_out = 0, int line_lr = 0) {
    // The result is either widened to FP32 or kept in the operand type. With FP16 operands, FP16
    // and FP32 outputs pass and BF16 fails. A line argument of 0 falls back to __LINE__, which is
    // a line of this helper rather than of the operation.
    check_named(output_dtype == DT_FP32 || output_dtype == lr_dtype, fn,
                line_out ? line_out : __LINE__, "output_dtype == DT_FP32 || output_dtype == %s",
                lr_name);
    // FP32 operands are turned away here even though the check above accepts them when the output
    // is FP32 too; the first matrix multiply covers that case.
    check_named(lr_dtype == DT_FP16 || lr_dtype == DT_BFP16, fn, line_lr ? line_lr : __LINE__,
                "%s == DT_FP16 || %s == DT_BFP16", lr_name);
}

// L and R are each an address or the raw bits of a constant, as L_const and R_const say. One type
// serves both operands, so mixed FP16 and BF16 inputs cannot be requested.
void fp_mm(uint32_t output_addr, uint32_t L, uint32_t R, int L_row_num, int L_col_num,
           int R_col_num, data_type_t output_dtype, data_type_t lr_dtype, bool add_result,
           mm2_form form, bool L_const, bool R_const) {
    // Unlike the first matrix multiply, this command takes no tensor widths or channel counts, so
    // the shape and flags are all that has to be derived.
    const mm2_shape s = mm2_shape_of(form, L_row_num, L_col_num);
    issue([&](cmd_id_node *node) {
        // The operand precision comes before the output precision; swapping the two would still
        // compile, as both are ints.
        atomic_mm2_gen_cmd(L, R, output_addr, s.rows, s.cols, R_col_num, s.L_trans, s.R_trans,
                           L_const ? 1 : 0, R_const ? 1 : 0, add_result ? 1 : 0,
                           prec_of(lr_dtype), prec_of(output_dtype), node);
    });
}

// Each operand is checked on its own, so left and right may differ in sign. Every caller passes
// the argument names of its own signature, which keeps the message in the caller's terms.
void check_zp_types(const char *fn, data_type_t left, const char *left_name, data_type_t right,
                    const char *right_name) {
    check_named(left == DT_INT8 || left == DT_UINT8, fn, __LINE__,
                "%s == DT_INT8 || %s == DT_UINT8", left_name);
    // In the callers this type also describes the zero point, which has no type argument of its
    // own.
    check_named(right == DT_INT8 || right == DT_UINT8, fn, __LINE__,
                "%s == DT_INT8 || %s == DT_UINT8", right_name);
}

// zp is the constant's bits (zp_const) or the zero-point tensor's address.
void zp_mm(uint32_t output_addr, uint32_t L, uint32_t R, uint32_t zp, bool zp_const,
           int L_row_num, int L_col_num, int R_col_num, data_type_t left_dtype,
           data_type_t right_dtype, bool add_result, mm2_form form, bool L_const, bool R_const) {
    // The same shape rule as in fp_mm applies, so the transposed-left form swaps the stored rows
    // and columns here too.
    const mm2_shape s = mm2_shape_of(form, L_row_num, L_col_num);
    issue([&](cmd_id_node *node) {
        // The signs are passed but no precision, since check_zp_types admits 8-bit types only. The
        // zero point has no sign field either: the right operand's type is the one that stands for
        // both.
        atomic_mm2_fix8b_gen_cmd(L, R, output_addr, zp, s.rows, s.cols, R_col_num, s.L_trans,
                                 s.R_trans, L_const ? 1 : 0, R_const ? 1 : 0, zp_const ? 1 : 0,
                                 sign_of(left_dtype), sign_of(right_dtype), add_result ? 1 : 0,
                                 node);
    });
}

}  // namespace

// ---- FP32 ----------------------------------------------------------------------------

void tpu_bdc_fp32_mm(local_addr_t output_addr, local_addr_t L_addr, local_addr_t R_addr,
                     local_addr_t bias_addr, int L_row_num, int L_col_num, int R_col_num,
                     int L_tensor_W, int R_tensor_W, bool has_bias, bool add_result) {
    // No type check is needed, because the operand types are fixed by the operation. The last two
    // arguments are the transposed and constant flags for L.
    fp32_mm(output_addr, L_addr, R_addr, bias_addr, L_row_num, L_col_num, R_col_num, L_tensor_W,
            R_tensor_W, has_bias, add_result, false, false);
}

void tpu_bdc_fp32_mm_L_trans(local_addr_t output_addr, local_addr_t L_addr, local_addr_t R_addr,
                             local_addr_t bias_addr, int L_row_num, int L_col_num, int R_col_num,
                             int L_tensor_W, int R_tensor_W, bool has_bias, bool add_result) {
    // L_row_num and L_col_num are given as stored; fp32_mm does the swap, so a caller must not
    // swap them beforehand.
    fp32_mm(output_addr, L_addr, R_addr, bias_addr, L_row_num, L_col_num, R_col_num, L_tensor_W,
            R_tensor_W, has_bias, add_result, true, false);
}

// The constant's bits take the place of the left address, with the last flag set so that they are
// not read as one. L_row_num and L_col_num are still needed, as they give the shape of the matrix
// the constant stands for.
void tpu_bdc_fp32_mm_L_const(local_addr_t output_addr, local_addr_t R_addr,
                             local_addr_t bias_addr, float C, int L_row_num, int L_col_num,
                             int R_col_num, int R_tensor_W, bool has_bias, bool add_result) {
    // The left width of a constant is the FP32 execution-unit count.
    fp32_mm(output_addr, float_bits(C), R_addr, bias_addr, L_row_num, L_col_num, R_col_num,
            get_eu_num(FP32), R_tensor_W, has_bias, add_result, false, true);
}

// ---- integer ------------------------------------------------------------------------

void tpu_bdc_int_mm(local_addr_t output_addr, local_addr_t L_addr, local_addr_t R_addr,
                    int L_row_num, int L_col_num, int R_col_num, int L_tensor_W, int R_tensor_W,
                    data_type_t left_dtype, data_type_t right_dtype, int8_t shift,
                    round_mode_t round_mode) {
    // The check comes before the command is issued, so a bad type is reported before anything is
    // encoded.
    check_int_types("tpu_bdc_int_mm", left_dtype, right_dtype);
    // The shift is widened with its sign: -3 becomes 0xFFFFFFFD and 3 stays 3. The true after it
    // marks the value as a constant rather than an address.
    int_mm(output_addr, L_addr, R_addr, (uint32_t)(int32_t)shift, true, L_row_num, L_col_num,
           R_col_num, L_tensor_W, R_tensor_W, left_dtype, right_dtype, round_mode, false, false);
}

void tpu_bdc_int_mm_L_trans(local_addr_t output_addr, local_addr_t L_addr, local_addr_t R_addr,
                            int L_row_num, int L_col_num, int R_col_num, int L_tensor_W,
                            int R_tensor_W, data_type_t left_dtype, data_type_t right_dtype,
                            int8_t shift, round_mode_t round_mode) {
    // The types are those of the stored operands; transposition has no effect on them, so the
    // check is the same as in the plain form.
    check_int_types("tpu_bdc_int_mm_L_trans", left_dtype, right_dtype);
    // Only the transposed flag differs from tpu_bdc_int_mm; the stored shape is swapped in int_mm.
    int_mm(output_addr, L_addr, R_addr, (uint32_t)(int32_t)shift, true, L_row_num, L_col_num,
           R_col_num, L_tensor_W, R_tensor_W, left_dtype, right_dtype, round_mode, true, false);
}

void tpu_bdc_int_mm_L_const(local_addr_t output_addr, local_addr_t R_addr, scalar_t C,
                            int L_row_num, int L_col_num, int R_col_num, int R_tensor_W,
                            data_type_t C_dtype, data_type_t right_dtype, int8_t shift,
                            round_mode_t round_mode) {
    // The constant version of the check is used so that a failure names C_dtype instead of
    // left_dtype.
    check_int_const_types("tpu_bdc_int_mm_L_const", C_dtype, right_dtype);
    // A constant has no tensor width, so the execution-unit count for C_dtype is used, and int_mm
    // derives the left channels from it. If that count were 16, 100 columns would give 7 channels.
    // C_dtype then stands in for the left type, giving both sign and precision.
    int_mm(output_addr, C.u32, R_addr, (uint32_t)(int32_t)shift, true, L_row_num, L_col_num,
           R_col_num, tpu_eu_num(C_dtype), R_tensor_W, C_dtype, right_dtype, round_mode, false,
           true);
}

void tpu_bdc_int_pcs_mm(local_addr_t output_addr, local_addr_t L_addr, local_addr_t R_addr,
                        local_addr_t shift_addr, int L_row_num, int L_col_num, int R_col_num,
                        int L_tensor_W, int R_tensor_W, data_type_t left_dtype,
                        data_type_t right_dtype, round_mode_t round_mode) {
    check_int_types("tpu_bdc_int_pcs_mm", left_dtype, right_dtype);
    // The false after shift_addr says that the slot holds an address, so the shifts are read from
    // a tensor. With true the address itself would be taken as the shift amount.
    int_mm(output_addr, L_addr, R_addr, shift_addr, false, L_row_num, L_col_num, R_col_num,
           L_tensor_W, R_tensor_W, left_dtype, right_dtype, round_mode, false, false);
}

void tpu_bdc_int_pcs_mm_L_trans(local_addr_t output_addr, local_addr_t L_addr,
                                local_addr_t R_addr, local_addr_t shift_addr, int L_row_num,
                                int L_col_num, int R_col_num, int L_tensor_W, int R_tensor_W,
                                data_type_t left_dtype, data_type_t right_dtype,
                                round_mode_t round_mode) {
    // The shift tensor's type is not an argument and is not checked; only the two matrix operands
    // are.
    check_int_types("tpu_bdc_int_pcs_mm_L_trans", left_dtype, right_dtype);
    // The shift stays a tensor address and the left shape is swapped in int_mm; the two choices do
    // not affect each other.
    int_mm(output_addr, L_addr, R_addr, shift_addr, false, L_row_num, L_col_num, R_col_num,
           L_tensor_W, R_tensor_W, left_dtype, right_dtype, round_mode, true, false);
}

void tpu_bdc_int_pcs_mm_L_const(local_addr_t output_addr, local_addr_t R_addr,
                                local_addr_t shift_addr, scalar_t C, int L_row_num,
                                int L_col_num, int R_col_num, int R_tensor_W, data_type_t C_dtype,
                                data_type_t right_dtype, round_mode_t round_mode) {
    check_int_const_types("tpu_bdc_int_pcs_mm_L_const", C_dtype, right_dtype);
    // This call mixes both kinds of slot: the left one holds constant bits (last flag true) and
    // the shift one an address (flag false). Swapping the flags would make the encoder read each
    // of them the wrong way.
    int_mm(output_addr, C.u32, R_addr, shift_addr, false, L_row_num, L_col_num, R_col_num,
           tpu_eu_num(C_dtype), R_tensor_W, C_dtype, right_dtype, round_mode, false, true);
}

// ---- int8 quantised -------------------------------------------------------------------

void tpu_bdc_int8_mm(local_addr_t output_addr, local_addr_t L_addr, local_addr_t R_addr,
                     local_addr_t bias_addr, int L_row_num, int L_col_num, int R_col_num,
                     int L_tensor_W, int R_tensor_W, data_type_t output_dtype,
                     data_type_t left_dtype, data_type_t right_dtype, data_type_t bias_dtype,
                     uint8_t lshift, uint8_t rshift, bool has_bias, bool add_result,
                     bool do_relu) {
    // The false selects the message texts that speak of left_dtype; it does not change which types
    // are accepted.
    check_int8_types("tpu_bdc_int8_mm", false, output_dtype, left_dtype, right_dtype, bias_dtype,
                     has_bias, do_relu);
    // The bias address may be passed even if has_bias is false, since int8_mm replaces it by 0 in
    // that case.
    int8_mm(output_addr, L_addr, R_addr, bias_addr, L_row_num, L_col_num, R_col_num, L_tensor_W,
            R_tensor_W, output_dtype, left_dtype, right_dtype, bias_dtype, lshift, rshift,
            has_bias, add_result, do_relu, false, false);
}

void tpu_bdc_int8_mm_L_trans(local_addr_t output_addr, local_addr_t L_addr, local_addr_t R_addr,
                             local_addr_t bias_addr, int L_row_num, int L_col_num, int R_col_num,
                             int L_tensor_W, int R_tensor_W, data_type_t output_dtype,
                             data_type_t left_dtype, data_type_t right_dtype,
                             data_type_t bias_dtype, uint8_t lshift, uint8_t rshift,
                             bool has_bias, bool add_result, bool do_relu) {
    // The sign and width rules do not depend on transposition, so the arguments are the same as in
    // the plain form apart from the name.
    check_int8_types("tpu_bdc_int8_mm_L_trans", false, output_dtype, left_dtype, right_dtype,
                     bias_dtype, has_bias, do_relu);
    // The left shape is given as stored and swapped in int8_mm; the shifts, bias and relu settings
    // go through unchanged.
    int8_mm(output_addr, L_addr, R_addr, bias_addr, L_row_num, L_col_num, R_col_num, L_tensor_W,
            R_tensor_W, output_dtype, left_dtype, right_dtype, bias_dtype, lshift, rshift,
            has_bias, add_result, do_relu, true, false);
}

void tpu_bdc_int8_mm_L_const(local_addr_t output_addr, local_addr_t R_addr,
                             local_addr_t bias_addr, scalar_t C, int L_row_num, int L_col_num,
                             int R_col_num, int R_tensor_W, data_type_t output_dtype,
                             data_type_t C_dtype, data_type_t right_dtype, data_type_t bias_dtype,
                             uint8_t lshift, uint8_t rshift, bool has_bias, bool add_result,
                             bool do_relu) {
    // With true the messages name C_dtype, which is passed in the place of the left type, so the
    // constant's sign takes part in the output sign rule. An unsigned C with a signed right matrix
    // and no bias or relu needs a signed output.
    check_int8_types("tpu_bdc_int8_mm_L_const", true, output_dtype, C_dtype, right_dtype,
                     bias_dtype, has_bias, do_relu);
    // The left width of a constant is the INT8 execution-unit count.
    int8_mm(output_addr, C.u32, R_addr, bias_addr, L_row_num, L_col_num, R_col_num,
            get_eu_num(INT8), R_tensor_W, output_dtype, C_dtype, right_dtype, bias_dtype, lshift,
            rshift, has_bias, add_result, do_relu, false, true);
}

// ---- FP16/BF16 (MM2) --------------------------------------------------------------

void tpu_bdc_fp_mm(local_addr_t output_addr, local_addr_t L_addr, local_addr_t R_addr,
                   int L_row_num, int L_col_num, int R_col_num, data_type_t output_dtype,
                   data_type_t left_right_dtype, bool add_result) {
    // The same argument name fills both places in the message, because one type describes left and
    // right together.
    check_fp_types("tpu_bdc_fp_mm", output_dtype, left_right_dtype, "left_right_dtype");
    // FORM_NN leaves the left shape as stored, and the two false flags say that both operands are
    // addresses.
    fp_mm(output_addr, L_addr, R_addr, L_row_num, L_col_num, R_col_num, output_dtype,
          left_right_dtype, add_result, FORM_NN, false, false);
}

// There is no add_result argument in this form: the worker is given false, so the product cannot
// be added to what is already in the output.
void tpu_bdc_fp_mm_R_trans(local_addr_t output_addr, local_addr_t L_addr, local_addr_t R_addr,
                           int L_row_num, int L_col_num, int R_col_num, data_type_t output_dtype,
                           data_type_t left_right_dtype) {
    check_fp_types("tpu_bdc_fp_mm_R_trans", output_dtype, left_right_dtype, "left_right_dtype");
    fp_mm(output_addr, L_addr, R_addr, L_row_num, L_col_num, R_col_num, output_dtype,
          left_right_dtype, false, FORM_NT, false, false);
}

// Both matrices are transposed. L_row_num and L_col_num stay as stored, and mm2_shape_of swaps
// them.
void tpu_bdc_fp_mm_all_trans(local_addr_t output_addr, local_addr_t L_addr, local_addr_t R_addr,
                             int L_row_num, int L_col_num, int R_col_num,
                             data_type_t output_dtype, data_type_t left_right_dtype,
                             bool add_result) {
    // The two numbers replace the helper's own lines in the messages: 9748 for the output check
    // and 9750 for the operand check. They are printed only and do not affect what is checked.
    check_fp_types("tpu_bdc_fp_mm_all_trans", output_dtype, left_right_dtype, "left_right_dtype",
                   9748, 9750);
    // Unlike the form with only R transposed, this one takes add_result and passes it on.
    fp_mm(output_addr, L_addr, R_addr, L_row_num, L_col_num, R_col_num, output_dtype,
          left_right_dtype, add_result, FORM_TT, false, false);
}

void tpu_bdc_fp_mm_L_const(local_addr_t output_addr, local_addr_t R_addr, scalar_t C,
                           int L_row_num, int L_col_num, int R_col_num, data_type_t output_dtype,
                           data_type_t right_C_dtype, bool add_result) {
    check_fp_types("tpu_bdc_fp_mm_L_const", output_dtype, right_C_dtype, "right_C_dtype");
    // The constant's 32-bit view is passed as it is, with no conversion, so the caller must have
    // encoded C in right_C_dtype already.
    fp_mm(output_addr, C.u32, R_addr, L_row_num, L_col_num, R_col_num, output_dtype,
          right_C_dtype, add_result, FORM_NN, true, false);
}

void tpu_bdc_fp_mm_L_const_R_trans(local_addr_t output_addr, local_addr_t R_addr, scalar_t C,
                                   int L_row_num, int L_col_num, int R_col_num,
                                   data_type_t output_dtype, data_type_t right_C_dtype) {
    check_fp_types("tpu_bdc_fp_mm_L_const_R_trans", output_dtype, right_C_dtype,
                   "right_C_dtype");
    // The false before FORM_NT is add_result, which this form does not offer; the pair after it
    // marks the left operand as the constant.
    fp_mm(output_addr, C.u32, R_addr, L_row_num, L_col_num, R_col_num, output_dtype,
          right_C_dtype, false, FORM_NT, true, false);
}

void tpu_bdc_fp_mm_L_const_all_trans(local_addr_t output_addr, local_addr_t R_addr, scalar_t C,
                                     int L_row_num, int L_col_num, int R_col_num,
                                     data_type_t output_dtype, data_type_t right_C_dtype,
                                     bool add_result) {
    check_fp_types("tpu_bdc_fp_mm_L_const_all_trans", output_dtype, right_C_dtype,
                   "right_C_dtype");
    // The swap of rows and columns applies to the constant as well, so L_row_num and L_col_num
    // must describe it as if it were stored transposed. For a logical 4 by 32 left factor, pass 32
    // rows and 4 columns.
    fp_mm(output_addr, C.u32, R_addr, L_row_num, L_col_num, R_col_num, output_dtype,
          right_C_dtype, add_result, FORM_TT, true, false);
}

void tpu_bdc_fp_mm_R_const(local_addr_t output_addr, local_addr_t L_addr, scalar_t C,
                           int L_row_num, int L_col_num, int R_col_num, data_type_t output_dtype,
                           data_type_t left_C_dtype, bool add_result) {
    check_fp_types("tpu_bdc_fp_mm_R_const", output_dtype, left_C_dtype, "left_C_dtype");
    // The constant goes in the right slot and the last flag is set instead of the one before it.
    // R_col_num still matters, since it gives the width of the result.
    fp_mm(output_addr, L_addr, C.u32, L_row_num, L_col_num, R_col_num, output_dtype,
          left_C_dtype, add_result, FORM_NN, false, true);
}

void tpu_bdc_fp_mm_R_const_all_trans(local_addr_t output_addr, local_addr_t L_addr, scalar_t C,
                                     int L_row_num, int L_col_num, int R_col_num,
                                     data_type_t output_dtype, data_type_t left_C_dtype,
                                     bool add_result) {
    check_fp_types("tpu_bdc_fp_mm_R_const_all_trans", output_dtype, left_C_dtype,
                   "left_C_dtype");
    // FORM_TT sets the right transpose flag even though R is a constant; what changes the encoded
    // shape is the swap of the left rows and columns.
    fp_mm(output_addr, L_addr, C.u32, L_row_num, L_col_num, R_col_num, output_dtype,
          left_C_dtype, add_result, FORM_TT, false, true);
}

// ---- int8 with a constant zero point (MM2) -------------------------------------------

void tpu_bdc_int8_zp_mm(local_addr_t output_addr, local_addr_t L_addr, local_addr_t R_addr,
                        scalar_t zp_val, int L_row_num, int L_col_num, int R_col_num,
                        data_type_t left_dtype, data_type_t right_zp_dtype, bool add_result) {
    // The second name covers two things, the right matrix and the zero point, so a failure on it
    // concerns both.
    check_zp_types("tpu_bdc_int8_zp_mm", left_dtype, "left_dtype", right_zp_dtype,
                   "right_zp_dtype");
    // The zero point is passed as raw bits, marked by the true after it; the pc variants further
    // down pass an address with false in the same place.
    zp_mm(output_addr, L_addr, R_addr, zp_val.u32, true, L_row_num, L_col_num, R_col_num,
          left_dtype, right_zp_dtype, add_result, FORM_NN, false, false);
}

void tpu_bdc_int8_zp_mm_R_trans(local_addr_t output_addr, local_addr_t L_addr,
                                local_addr_t R_addr, scalar_t zp_val, int L_row_num,
                                int L_col_num, int R_col_num, data_type_t left_dtype,
                                data_type_t right_zp_dtype) {
    check_zp_types("tpu_bdc_int8_zp_mm_R_trans", left_dtype, "left_dtype", right_zp_dtype,
                   "right_zp_dtype");
    // As in the floating-point form with only R transposed, add_result is fixed to false.
    zp_mm(output_addr, L_addr, R_addr, zp_val.u32, true, L_row_num, L_col_num, R_col_num,
          left_dtype, right_zp_dtype, false, FORM_NT, false, false);
}

void tpu_bdc_int8_zp_mm_all_trans(local_addr_t output_addr, local_addr_t L_addr,
                                  local_addr_t R_addr, scalar_t zp_val, int L_row_num,
                                  int L_col_num, int R_col_num, data_type_t left_dtype,
                                  data_type_t right_zp_dtype, bool add_result) {
    check_zp_types("tpu_bdc_int8_zp_mm_all_trans", left_dtype, "left_dtype", right_zp_dtype,
                   "right_zp_dtype");
    // The zero point is handled as in the plain form; only the left shape and the two transpose
    // flags change with FORM_TT.
    zp_mm(output_addr, L_addr, R_addr, zp_val.u32, true, L_row_num, L_col_num, R_col_num,
          left_dtype, right_zp_dtype, add_result, FORM_TT, false, false);
}

void tpu_bdc_int8_zp_mm_L_const(local_addr_t output_addr, local_addr_t R_addr, scalar_t C,
                                scalar_t zp_val, int L_row_num, int L_col_num, int R_col_num,
                                data_type_t C_dtype, data_type_t right_zp_dtype,
                                bool add_result) {
    // C_dtype is checked as the left type and may differ in sign from the right one, for example
    // DT_UINT8 with DT_INT8.
    check_zp_types("tpu_bdc_int8_zp_mm_L_const", C_dtype, "C_dtype", right_zp_dtype,
                   "right_zp_dtype");
    // Two constants travel in this command, each with its own flag: C as the left operand and
    // zp_val as the zero point. The arguments are adjacent scalar_t values in the signature, so
    // the compiler will not notice if a caller exchanges them.
    zp_mm(output_addr, C.u32, R_addr, zp_val.u32, true, L_row_num, L_col_num, R_col_num, C_dtype,
          right_zp_dtype, add_result, FORM_NN, true, false);
}

void tpu_bdc_int8_zp_mm_L_const_R_trans(local_addr_t output_addr, local_addr_t R_addr,
                                        scalar_t C, scalar_t zp_val, int L_row_num,
                                        int L_col_num, int R_col_num, data_type_t C_dtype,
                                        data_type_t right_zp_dtype) {
    check_zp_types("tpu_bdc_int8_zp_mm_L_const_R_trans", C_dtype, "C_dtype", right_zp_dtype,
                   "right_zp_dtype");
    // Both scalars are sent as bits, R is read as transposed, and the result replaces the output
    // because add_result is false.
    zp_mm(output_addr, C.u32, R_addr, zp_val.u32, true, L_row_num, L_col_num, R_col_num, C_dtype,
          right_zp_dtype, false, FORM_NT, true, false);
}

void tpu_bdc_int8_zp_mm_L_const_all_trans(local_addr_t output_addr, local_addr_t R_addr,
                                          scalar_t C, scalar_t zp_val, int L_row_num,
                                          int L_col_num, int R_col_num, data_type_t C_dtype,
                                          data_type_t right_zp_dtype, bool add_result) {
    check_zp_types("tpu_bdc_int8_zp_mm_L_const_all_trans", C_dtype, "C_dtype", right_zp_dtype,
                   "right_zp_dtype");
    // The constant's shape is given as stored and swapped by mm2_shape_of, the same as for a left
    // matrix in memory.
    zp_mm(output_addr, C.u32, R_addr, zp_val.u32, true, L_row_num, L_col_num, R_col_num, C_dtype,
          right_zp_dtype, add_result, FORM_TT, true, false);
}

void tpu_bdc_int8_zp_mm_R_const(local_addr_t output_addr, local_addr_t L_addr, scalar_t C,
                                scalar_t zp_val, int L_row_num, int L_col_num, int R_col_num,
                                data_type_t left_dtype, data_type_t C_zp_dtype,
                                bool add_result) {
    check_zp_types("tpu_bdc_int8_zp_mm_R_const", left_dtype, "left_dtype", C_zp_dtype,
                   "C_zp_dtype");
    // The right operand is the constant here, and C_zp_dtype gives the sign under which both C and
    // the zero point are encoded.
    zp_mm(output_addr, L_addr, C.u32, zp_val.u32, true, L_row_num, L_col_num, R_col_num,
          left_dtype, C_zp_dtype, add_result, FORM_NN, false, true);
}

void tpu_bdc_int8_zp_mm_R_const_all_trans(local_addr_t output_addr, local_addr_t L_addr,
                                          scalar_t C, scalar_t zp_val, int L_row_num,
                                          int L_col_num, int R_col_num, data_type_t left_dtype,
                                          data_type_t C_zp_dtype, bool add_result) {
    check_zp_types("tpu_bdc_int8_zp_mm_R_const_all_trans", left_dtype, "left_dtype", C_zp_dtype,
                   "C_zp_dtype");
    // The left matrix is read as transposed, so a stored 16 by 64 matrix enters the product as 64
    // rows by 16 columns.
    zp_mm(output_addr, L_addr, C.u32, zp_val.u32, true, L_row_num, L_col_num, R_col_num,
          left_dtype, C_zp_dtype, add_result, FORM_TT, false, true);
}

// ---- int8 with a zero-point tensor (MM2) ---------------------------------------------

void tpu_bdc_int8_pc_zp_mm(local_addr_t output_addr, local_addr_t L_addr, local_addr_t R_addr,
                           local_addr_t zp_addr, int L_row_num, int L_col_num, int R_col_num,
                           data_type_t left_dtype, data_type_t right_zp_dtype, bool add_result) {
    // The type rules are those of the constant zero-point forms; a zero-point tensor brings no
    // type argument of its own.
    check_zp_types("tpu_bdc_int8_pc_zp_mm", left_dtype, "left_dtype", right_zp_dtype,
                   "right_zp_dtype");
    // The false after zp_addr marks it as an address. This is the one difference from
    // tpu_bdc_int8_zp_mm, which passes the value's bits and true.
    zp_mm(output_addr, L_addr, R_addr, zp_addr, false, L_row_num, L_col_num, R_col_num,
          left_dtype, right_zp_dtype, add_result, FORM_NN, false, false);
}

void tpu_bdc_int8_pc_zp_mm_R_trans(local_addr_t output_addr, local_addr_t L_addr,
                                   local_addr_t R_addr, local_addr_t zp_addr, int L_row_num,
                                   int L_col_num, int R_col_num, data_type_t left_dtype,
                                   data_type_t right_zp_dtype) {
    check_zp_types("tpu_bdc_int8_pc_zp_mm_R_trans", left_dtype, "left_dtype", right_zp_dtype,
                   "right_zp_dtype");
    // The first false belongs to the zero-point address, the one before FORM_NT to add_result,
    // which is again not offered with only R transposed.
    zp_mm(output_addr, L_addr, R_addr, zp_addr, false, L_row_num, L_col_num, R_col_num,
          left_dtype, right_zp_dtype, false, FORM_NT, false, false);
}

void tpu_bdc_int8_pc_zp_mm_all_trans(local_addr_t output_addr, local_addr_t L_addr,
                                     local_addr_t R_addr, local_addr_t zp_addr, int L_row_num,
                                     int L_col_num, int R_col_num, data_type_t left_dtype,
                                     data_type_t right_zp_dtype, bool add_result) {
    check_zp_types("tpu_bdc_int8_pc_zp_mm_all_trans", left_dtype, "left_dtype", right_zp_dtype,
                   "right_zp_dtype");
    // Transposition changes the left shape and the flags but not the zero-point address, which
    // goes to the encoder as given.
    zp_mm(output_addr, L_addr, R_addr, zp_addr, false, L_row_num, L_col_num, R_col_num,
          left_dtype, right_zp_dtype, add_result, FORM_TT, false, false);
}

void tpu_bdc_int8_pc_zp_mm_L_const(local_addr_t output_addr, local_addr_t R_addr,
                                   local_addr_t zp_addr, scalar_t C, int L_row_num,
                                   int L_col_num, int R_col_num, data_type_t C_dtype,
                                   data_type_t right_zp_dtype, bool add_result) {
    check_zp_types("tpu_bdc_int8_pc_zp_mm_L_const", C_dtype, "C_dtype", right_zp_dtype,
                   "right_zp_dtype");
    // In the signature zp_addr comes before C, while the worker takes the left operand first, so
    // the order is turned round in this call.
    zp_mm(output_addr, C.u32, R_addr, zp_addr, false, L_row_num, L_col_num, R_col_num, C_dtype,
          right_zp_dtype, add_result, FORM_NN, true, false);
}

void tpu_bdc_int8_pc_zp_mm_L_const_R_trans(local_addr_t output_addr, local_addr_t R_addr,
                                           local_addr_t zp_addr, scalar_t C, int L_row_num,
                                           int L_col_num, int R_col_num, data_type_t C_dtype,
                                           data_type_t right_zp_dtype) {
    check_zp_types("tpu_bdc_int8_pc_zp_mm_L_const_R_trans", C_dtype, "C_dtype", right_zp_dtype,
                   "right_zp_dtype");
    // The left slot holds bits and the zero-point slot an address, hence true for L_const and
    // false for zp_const.
    zp_mm(output_addr, C.u32, R_addr, zp_addr, false, L_row_num, L_col_num, R_col_num, C_dtype,
          right_zp_dtype, false, FORM_NT, true, false);
}

void tpu_bdc_int8_pc_zp_mm_L_const_all_trans(local_addr_t output_addr, local_addr_t R_addr,
                                             local_addr_t zp_addr, scalar_t C, int L_row_num,
                                             int L_col_num, int R_col_num, data_type_t C_dtype,
                                             data_type_t right_zp_dtype, bool add_result) {
    check_zp_types("tpu_bdc_int8_pc_zp_mm_L_const_all_trans", C_dtype, "C_dtype",
                   right_zp_dtype, "right_zp_dtype");
    // add_result is available again here, as in the other forms that transpose both operands.
    zp_mm(output_addr, C.u32, R_addr, zp_addr, false, L_row_num, L_col_num, R_col_num, C_dtype,
          right_zp_dtype, add_result, FORM_TT, true, false);
}

void tpu_bdc_int8_pc_zp_mm_R_const(local_addr_t output_addr, local_addr_t L_addr,
                                   local_addr_t zp_addr, scalar_t C, int L_row_num,
                                   int L_col_num, int R_col_num, data_type_t left_dtype,
                                   data_type_t C_zp_dtype, bool add_result) {
    check_zp_types("tpu_bdc_int8_pc_zp_mm_R_const", left_dtype, "left_dtype", C_zp_dtype,
                   "C_zp_dtype");
    // L is an address and R the constant, so only the last flag is set; the zero points still come
    // from the tensor at zp_addr.
    zp_mm(output_addr, L_addr, C.u32, zp_addr, false, L_row_num, L_col_num, R_col_num,
          left_dtype, C_zp_dtype, add_result, FORM_NN, false, true);
}

void tpu_bdc_int8_pc_zp_mm_R_const_all_trans(local_addr_t output_addr, local_addr_t L_addr,
                                             local_addr_t zp_addr, scalar_t C, int L_row_num,
                                             int L_col_num, int R_col_num,
                                             data_type_t left_dtype, data_type_t C_zp_dtype,
                                             bool add_result) {
    // C_zp_dtype is checked in the right operand's place, since the constant stands where the
    // right matrix would be.
    check_zp_types("tpu_bdc_int8_pc_zp_mm_R_const_all_trans", left_dtype, "left_dtype",
                   C_zp_dtype, "C_zp_dtype");
    // This combines the three choices made by arguments to zp_mm: a zero-point tensor (false),
    // both operands transposed (FORM_TT) and a constant right operand (the final true).
    zp_mm(output_addr, L_addr, C.u32, zp_addr, false, L_row_num, L_col_num, R_col_num,
          left_dtype, C_zp_dtype, add_result, FORM_TT, false, true);
}
