// Encoders of the tensor engine's convolution (bd_func 0). Each derives the
// output size, runs its checks in the order the family fixes (every check
// unconditional, the first failure ends the process), writes the one field
// layout the convolution model reads and hands the command on.
//
// The derived sizes are formed in 64-bit arithmetic, so that no argument can
// wrap them; a zero stride skips its direction's division and output-size
// check, and the stride check then reports it.
#include "atomic_conv_gen_cmd.h"

#include <stdint.h>

#include "base_def.h"
#include "bd_cmd_words.h"
#include "cmodel_common.h"
#include "conv_fields.h"
#include "gen_cmd_utils.h"
#include "qk_fatal.h"

// Builds convolution commands in three forms: INT8 input with a bias and a right shift, INT8 input
// with a kernel zero point, and floating point. Each encoder packs its window arguments, derives
// the extended input and output sizes, normalizes the input strides, and only then checks
// addresses, precisions and limits. The accepted values are gathered in a conv_cmd by base_fields
// and set_operands, with set_int8_signs added for the INT8 forms. Then emit writes them into the
// calling thread's BD command and hands it off. The forms differ mainly in their checks and in
// eu_type, because they share one field layout.
static constexpr const char *QK_SRC_PATH = "qet9k/firmware_base/src/atomic/atomic_conv_gen_cmd";

#define CONV_CHECK(fn, cond, text) QK_ASSERT_AT(cond, fn, __LINE__, text, "none.")

namespace {

// A lane holds 262144 bytes, and the 64 lanes together hold 16777216. Dividing a local address by
// the first gives its lane, and comparing it with the second tells whether it lies in local memory
// at all.
constexpr uint32_t kLaneBytes = 1u << 18;
constexpr uint32_t kLocalBytes = kLaneBytes * (1u << 6);

// The window arguments every encoder shares, in their argument order.
struct window_args {
    // The encoders fill this struct by position and all members are int, so a changed order here
    // would still compile while silently swapping arguments. Change the three initializer lists
    // together with it.
    int input_n, input_c, input_h, input_w, output_c, kh, kw;
    int stride_h, stride_w, ins_h, ins_w, dilation_h, dilation_w;
    int pad_h_t, pad_h_b, pad_w_l, pad_w_r;
};

// Sizes derived before the checks; h_div / w_div are false when that
// direction's stride is 0 and its output size was not computed.
struct derived {
    // The ext sizes are the input after insertion and padding. The output sizes stay 0 when their
    // division was skipped, so read them together with the matching flag.
    int64_t ih_ext = 0, iw_ext = 0, output_h = 0, output_w = 0;
    bool h_div = false, w_div = false;
};

// Insertion puts ins elements between neighbours, and dilation spreads the kernel the same way.
// For input_h 5, ins_h 1 and pads of 1 and 1, ih_ext is 4 * 2 + 1 + 1 + 1 = 11. A kh of 3 with
// dilation_h 2 covers 2 * 2 + 1 = 5, so a stride_h of 2 gives output_h = (11 - 5) / 2 + 1 = 4.
derived derive(const window_args &a) {
    derived d;
    d.ih_ext = ((int64_t)a.input_h - 1) * ((int64_t)a.ins_h + 1) + a.pad_h_t + a.pad_h_b + 1;
    d.iw_ext = ((int64_t)a.input_w - 1) * ((int64_t)a.ins_w + 1) + a.pad_w_l + a.pad_w_r + 1;
    // These run ahead of the argument checks, so a stride of 0 can still arrive here and must not
    // reach the division.
    d.h_div = a.stride_h != 0;
    d.w_div = a.stride_w != 0;
    if (d.h_div)
        d.output_h = (d.ih_ext - ((int64_t)a.dilation_h * ((int64_t)a.kh - 1) + 1)) / a.stride_h + 1;
    if (d.w_div)
        d.output_w = (d.iw_ext - ((int64_t)a.dilation_w * ((int64_t)a.kw - 1) + 1)) / a.stride_w + 1;
    return d;
}

// Input strides as the command carries them: the N stride 0 for one batch,
// the C stride 0 when the input's channels stay inside the 64 lanes.
struct input_strides {
    // The order is N, C, H, W, as emit maps the elements to their fields. The kind is 0 when no
    // strides were given and 3 when they were.
    uint32_t str[4] = {0, 0, 0, 0};
    int kind = 0;
};

// A null input_stride yields zero strides of kind 0. Otherwise the four words are copied, so the
// caller's array is left unchanged when N or C is cleared.
input_strides strides_of(const uint32_t *input_stride, int input_n, bool one_lane_round) {
    input_strides s;
    if (!input_stride) return s;
    s.kind = 3;
    for (int i = 0; i < 4; i++) s.str[i] = input_stride[i];
    // With one batch there is no next batch to step to, so the stride has no use. Clearing it also
    // means that whatever the caller passed there cannot fail a later range check; the same goes
    // for C below.
    if (input_n == 1) s.str[0] = 0;
    if (one_lane_round) s.str[1] = 0;
    return s;
}

// Field values of one command; the rest stays zero.
struct conv_cmd {
    // The zero defaults matter: an encoder sets only the fields its form uses, so the
    // floating-point form leaves the three signs at 0 and the bias form leaves result_add at 0.
    int eu_type = 0, pad_mode = 0, result_add = 0, kernel_rotate = 0;
    int input_sign = 0, weight_sign = 0, kzp_sign = 0;
    int output_prec = 0, input_prec = 0;
    int kernel_is_const = 0, kzp_is_const = 0, pad_ins_is_const = 0;
    window_args w{};
    derived d{};
    input_strides s{};
    uint32_t output_addr = 0, input_addr = 0, weight_addr = 0, kzp_addr = 0;
    uint32_t ins_const_val = 0, pad_ins_addr = 0;
};

using qk_bd::put;

// Callers must have finished their checks, because the int values are cast to unsigned here and a
// negative one would turn into a huge field value.
profile_time_record *emit(const conv_cmd &f, cmd_id_node *node) {
    gen_cmd_t *rec = qk::bd_gen_cmd();
    uint32_t *cmd = qk_bd::begin(rec, node, BD_CONV, (uint32_t)f.eu_type);
    put(cmd, WIN_PAD_MODE, (uint32_t)f.pad_mode);
    put(cmd, CONV_RESULT_ADD, (uint32_t)f.result_add);
    put(cmd, CONV_KERNEL_ROTATE, (uint32_t)f.kernel_rotate);
    put(cmd, CONV_INPUT_SIGN, (uint32_t)f.input_sign);
    put(cmd, CONV_WEIGHT_SIGN, (uint32_t)f.weight_sign);
    put(cmd, CONV_KZP_SIGN, (uint32_t)f.kzp_sign);
    put(cmd, CONV_OUTPUT_PREC, (uint32_t)f.output_prec);
    put(cmd, CONV_INPUT_PREC, (uint32_t)f.input_prec);
    put(cmd, CONV_KERNEL_IS_CONST, (uint32_t)f.kernel_is_const);
    put(cmd, CONV_KZP_IS_CONST, (uint32_t)f.kzp_is_const);
    put(cmd, CONV_INPUT_SHORT_STR, (uint32_t)f.s.kind);
    put(cmd, CONV_PAD_INS_IS_CONST, (uint32_t)f.pad_ins_is_const);
    put(cmd, CONV_INS_W, (uint32_t)f.w.ins_w);
    put(cmd, CONV_INS_H, (uint32_t)f.w.ins_h);
    // Dilation is stored less one, so the accepted range 1 to 15 becomes 0 to 14. Strides and
    // insertions are stored unchanged; a reader of the command has to add the one back for
    // dilation only.
    put(cmd, CONV_DILATION_W, (uint32_t)(f.w.dilation_w - 1));
    put(cmd, CONV_DILATION_H, (uint32_t)(f.w.dilation_h - 1));
    put(cmd, CONV_PAD_H_T, (uint32_t)f.w.pad_h_t);
    put(cmd, CONV_PAD_H_B, (uint32_t)f.w.pad_h_b);
    put(cmd, CONV_PAD_W_L, (uint32_t)f.w.pad_w_l);
    put(cmd, CONV_PAD_W_R, (uint32_t)f.w.pad_w_r);
    put(cmd, CONV_STRIDE_W, (uint32_t)f.w.stride_w);
    put(cmd, CONV_STRIDE_H, (uint32_t)f.w.stride_h);
    // No encoder here takes a lane mask, so the command enables all 64 lanes.
    put(cmd, BD_LANE_MASK, ~0ull);
    put(cmd, CONV_INPUT_N, (uint32_t)f.w.input_n);
    put(cmd, CONV_OUTPUT_C, (uint32_t)f.w.output_c);
    // By now both sizes are known to be 1 to 65535: a skipped division implies a zero stride, and
    // the stride check has already ended that case.
    put(cmd, CONV_OUTPUT_H, (uint64_t)f.d.output_h);
    put(cmd, CONV_OUTPUT_W, (uint64_t)f.d.output_w);
    put(cmd, CONV_INPUT_C, (uint32_t)f.w.input_c);
    put(cmd, CONV_INPUT_H, (uint32_t)f.w.input_h);
    put(cmd, CONV_INPUT_W, (uint32_t)f.w.input_w);
    put(cmd, CONV_KH, (uint32_t)f.w.kh);
    put(cmd, CONV_KW, (uint32_t)f.w.kw);
    put(cmd, CONV_INPUT_NSTR, f.s.str[0]);
    put(cmd, CONV_INPUT_CSTR, f.s.str[1]);
    put(cmd, CONV_OUTPUT_ADDR, f.output_addr);
    put(cmd, CONV_INPUT_ADDR, f.input_addr);
    put(cmd, CONV_WEIGHT_ADDR, f.weight_addr);
    put(cmd, CONV_KZP_ADDR, f.kzp_addr);
    put(cmd, CONV_INPUT_HSTR, f.s.str[2]);
    put(cmd, CONV_INPUT_WSTR, f.s.str[3]);
    put(cmd, CONV_INS_CONST_VAL, f.ins_const_val);
    put(cmd, CONV_PAD_INS_ADDR, f.pad_ins_addr);
    return qk::hand_off_cmd(rec, cmd, ENGINE_BD, node);
}

// ---------------------------------------------------------------------------
// Checks shared by the encoders.

void check_kernel_lane(const char *fn, int kernel_is_const, uint32_t weight_addr,
                       uint32_t output_addr) {
    // A kernel in memory must start in the same lane as the output. With the output at 0x40000
    // (lane 1), a weight at 0x7FFC0 is still lane 1 and passes, while 0x80000 is lane 2 and fails.
    // A constant kernel skips the test, since weight_addr then need not name a lane.
    CONV_CHECK(fn,
               kernel_is_const || (weight_addr / kLaneBytes == output_addr / kLaneBytes &&
                                   weight_addr < kLocalBytes),
               "kernel_is_const || (weight_addr / (1<<18) == output_addr / (1<<18) && "
               "weight_addr < (1<<18) * (1<<(6)))");
}

void check_bias_lane(const char *fn, int bias_is_const, uint32_t bias_addr, uint32_t output_addr) {
    // The bias follows the same lane rule as the kernel, and again the constant form is exempt.
    CONV_CHECK(fn,
               bias_is_const ||
                   (bias_addr / kLaneBytes == output_addr / kLaneBytes && bias_addr < kLocalBytes),
               "bias_is_const || (bias_addr / (1<<18) == output_addr / (1<<18) && "
               "bias_addr < (1<<18) * (1<<(6)))");
}

void check_output_in_local(const char *fn, uint32_t output_addr) {
    CONV_CHECK(fn, output_addr < kLocalBytes, "output_addr < (1<<18) * (1<<(6))");
}

// Accepts 1 to 65535. The parameter is 64 bits wide so that a derived size is compared whole; cut
// to 32 bits, 4294967301 would look like 5 and pass.
bool in_16bit(int64_t v) { return v < (1 << 16) && v > 0; }

// The window limits: sizes, strides, pads, dilations, insertions, kernel.
void check_window(const char *fn, const window_args &a, const derived &d) {
    // The order of these checks decides which message a caller with several bad arguments sees.
    CONV_CHECK(fn, in_16bit(a.input_n), "input_n < (((int)1) << 16) && (input_n > 0)");
    CONV_CHECK(fn, in_16bit(a.input_c), "input_c < (((int)1) << 16) && (input_c > 0)");
    CONV_CHECK(fn, in_16bit(a.input_h), "input_h < (((int)1) << 16) && (input_h > 0)");
    CONV_CHECK(fn, in_16bit(a.input_w), "input_w < (((int)1) << 16) && (input_w > 0)");
    // The extended sizes have the same limit as the raw ones, so an input_h of 40000 is fine alone
    // but is refused with ins_h 1, where it grows to at least 79999.
    CONV_CHECK(fn, in_16bit(d.ih_ext), "ih_ext < (((int)1) << 16) && (ih_ext > 0)");
    CONV_CHECK(fn, in_16bit(d.iw_ext), "iw_ext < (((int)1) << 16) && (iw_ext > 0)");
    CONV_CHECK(fn, in_16bit(a.output_c), "output_c < (((int)1) << 16) && (output_c > 0)");
    // Without the flag, the untouched 0 would fail here and report the output size instead of the
    // zero stride that caused it.
    if (d.h_div)
        CONV_CHECK(fn, in_16bit(d.output_h), "output_h > 0 && output_h < (((int)1) << 16)");
    if (d.w_div)
        CONV_CHECK(fn, in_16bit(d.output_w), "output_w > 0 && output_w < (((int)1) << 16)");
    CONV_CHECK(fn, a.stride_h > 0 && a.stride_h < 16, "stride_h > 0 && stride_h < 16");
    CONV_CHECK(fn, a.stride_w > 0 && a.stride_w < 16, "stride_w > 0 && stride_w < 16");
    CONV_CHECK(fn, a.pad_h_t >= 0 && a.pad_h_t < 16, "pad_h_t >= 0 && pad_h_t < 16");
    CONV_CHECK(fn, a.pad_h_b >= 0 && a.pad_h_b < 16, "pad_h_b >= 0 && pad_h_b < 16");
    CONV_CHECK(fn, a.pad_w_r >= 0 && a.pad_w_r < 16, "pad_w_r >= 0 && pad_w_r < 16");
    CONV_CHECK(fn, a.pad_w_l >= 0 && a.pad_w_l < 16, "pad_w_l >= 0 && pad_w_l < 16");
    CONV_CHECK(fn, a.dilation_h > 0 && a.dilation_h < 16, "dilation_h > 0 && dilation_h < 16");
    CONV_CHECK(fn, a.dilation_w > 0 && a.dilation_w < 16, "dilation_w > 0 && dilation_w < 16");
    // The insertion limit is one lower than the others: 14 is the largest value accepted, while
    // pads, strides and dilations go up to 15.
    CONV_CHECK(fn, a.ins_h >= 0 && a.ins_h < 15, "ins_h >= 0 && ins_h < 15");
    CONV_CHECK(fn, a.ins_w >= 0 && a.ins_w < 15, "ins_w >= 0 && ins_w < 15");
    CONV_CHECK(fn, a.kh > 0 && a.kh < 65536 && a.kw > 0 && a.kw < 65536,
               "kh > 0 && kh < 65536 && kw > 0 && kw < 65536");
}

bool is_flag(int v) { return v >= 0 && v < 2; }

// The argument is also turned into the message text, so pass the plain variable name and not an
// expression.
#define CHECK_FLAG(fn, name) CONV_CHECK(fn, is_flag(name), #name " >= 0 && " #name " < 2")

// Run this on the normalized strides, not the caller's array: an N stride of 70000 is acceptable
// for one batch because strides_of has already made it 0.
void check_stride_range(const char *fn, const input_strides &s) {
    CONV_CHECK(fn,
               s.str[0] < (1u << 16) && s.str[1] < (1u << 16) && s.str[2] < (1u << 16) &&
                   s.str[3] < (1u << 16),
               "str[0] < (1 << 16) && str[1] < (1 << 16) && str[2] < (1 << 16) && "
               "str[3] < (1 << 16)");
}

// The fields every encoder writes from the window arguments.
conv_cmd base_fields(const window_args &w, const derived &d, const input_strides &s,
                     uint32_t input_addr, uint32_t weight_addr, uint32_t output_addr,
                     int kernel_is_const, int kernel_rotate, int output_prec, int pad_mode) {
    // Leaves eu_type, input_prec, result_add, the signs and the second and pad operands at their
    // defaults. The encoder must set those its form needs before calling emit.
    conv_cmd f;
    f.w = w;
    f.d = d;
    f.s = s;
    f.input_addr = input_addr;
    f.weight_addr = weight_addr;
    f.output_addr = output_addr;
    f.kernel_is_const = kernel_is_const;
    f.kernel_rotate = kernel_rotate;
    f.output_prec = output_prec;
    f.pad_mode = pad_mode;
    return f;
}

// The second operand (the bias, or the kernel zero point) and the pad and
// insert operand.
void set_operands(conv_cmd &f, int kzp_is_const, uint32_t kzp_addr, int pad_ins_is_const,
                  uint32_t ins_const_val, uint32_t pad_ins_addr) {
    // The addresses are stored whatever the flags say, so a constant operand still carries its
    // word into the command.
    f.kzp_is_const = kzp_is_const;
    f.kzp_addr = kzp_addr;
    f.pad_ins_is_const = pad_ins_is_const;
    f.ins_const_val = ins_const_val;
    f.pad_ins_addr = pad_ins_addr;
}

// The INT8 forms: an INT8 input and the signs of input, weight and the
// second operand.
void set_int8_signs(conv_cmd &f, int input_sign, int weight_sign, int kzp_sign) {
    // The input precision is fixed here, which is why the INT8 encoders have no input_prec
    // argument.
    f.input_sign = input_sign;
    f.weight_sign = weight_sign;
    f.kzp_sign = kzp_sign;
    f.input_prec = INT8;
}

}  // namespace

// INT8 convolution with a bias, a right shift and an optional relu, giving INT8 or INT16. The pad
// operand is not available to callers of this form, because its address field carries the shift.
profile_time_record *atomic_conv_quant_sym_gen_cmd(
    uint32_t input_addr, uint32_t weight_addr, uint32_t bias_addr, uint32_t output_addr,
    int input_n, int input_c, int input_h, int input_w, int output_c, int kh, int kw,
    int stride_h, int stride_w, int ins_h, int ins_w, int dilation_h, int dilation_w,
    int pad_h_t, int pad_h_b, int pad_w_l, int pad_w_r, int kernel_is_const, int bias_is_const,
    int kernel_rotate, int do_relu, int rshift_num, int input_sign, int weight_sign,
    int bias_sign, const uint32_t *input_stride, int output_prec, int pad_mode,
    cmd_id_node *pid_node) {
    const char *fn = "atomic_conv_quant_sym_gen_cmd";
    const window_args w = {input_n,  input_c,  input_h, input_w, output_c,   kh,
                           kw,       stride_h, stride_w, ins_h,  ins_w,      dilation_h,
                           dilation_w, pad_h_t, pad_h_b, pad_w_l, pad_w_r};
    const derived d = derive(w);
    // The input is required below to start in lane 0, so the channel count alone decides: 64
    // channels fill lanes 0 to 63 and drop the C stride, 65 keep it.
    const input_strides s = strides_of(input_stride, input_n, input_c <= 64);

    CONV_CHECK(fn, input_addr < kLaneBytes, "input_addr < (1<<18)");
    check_kernel_lane(fn, kernel_is_const, weight_addr, output_addr);
    check_bias_lane(fn, bias_is_const, bias_addr, output_addr);
    check_output_in_local(fn, output_addr);
    // The 64-byte alignment is demanded only for the default layout; a caller that gives strides
    // may start at any byte of the lane.
    CONV_CHECK(fn, input_stride || input_addr % 64 == 0, "input_stride || input_addr % 64 == 0");
    CONV_CHECK(fn, kernel_is_const || weight_addr % 64 == 0,
               "kernel_is_const || weight_addr % 64 == 0");
    // This must precede the alignment check, which uses the size of output_prec as a divisor.
    CONV_CHECK(fn, output_prec == INT8 || output_prec == INT16,
               "output_prec == INT8 || output_prec == INT16");
    // Four elements set the alignment: 4 bytes for INT8 and 8 for INT16.
    CONV_CHECK(fn, output_addr % (uint32_t)(get_bytesize(output_prec) * 4) == 0,
               "output_addr % (get_bytesize(output_prec) * 4) == 0");
    check_window(fn, w, d);
    // Both ends are allowed, so a shift by the full 32 is valid.
    CONV_CHECK(fn, rshift_num >= 0 && rshift_num <= 32, "rshift_num >= 0 && rshift_num <= 32");
    CHECK_FLAG(fn, kernel_is_const);
    CHECK_FLAG(fn, bias_is_const);
    CHECK_FLAG(fn, kernel_rotate);
    CHECK_FLAG(fn, input_sign);
    CHECK_FLAG(fn, weight_sign);
    CHECK_FLAG(fn, bias_sign);
    check_stride_range(fn, s);

    conv_cmd f = base_fields(w, d, s, input_addr, weight_addr, output_addr, kernel_is_const,
                             kernel_rotate, output_prec, pad_mode);
    // Relu is selected by the operation type rather than by a flag field; any non-zero do_relu
    // counts as set.
    f.eu_type = do_relu ? 2 : 1;
    // The bias takes the second operand's place, so its sign goes into the field that the other
    // INT8 form uses for the kernel zero point.
    set_int8_signs(f, input_sign, weight_sign, bias_sign);
    // The right shift travels in the pad operand's address.
    set_operands(f, bias_is_const, bias_addr, 1, 0, (uint32_t)rshift_num);
    return emit(f, pid_node);
}

// INT8 convolution with a kernel zero point in the second operand and a real pad and insert
// operand. It has no shift: results stay INT32 or INT16, and only INT32 results may be added to
// the existing output.
profile_time_record *atomic_conv_quant_asym_gen_cmd(
    uint32_t input_addr, uint32_t weight_addr, uint32_t kzp_addr, uint32_t pad_ins_addr,
    uint32_t output_addr, int input_n, int input_c, int input_h, int input_w, int output_c,
    int kh, int kw, int stride_h, int stride_w, int ins_h, int ins_w, int dilation_h,
    int dilation_w, int pad_h_t, int pad_h_b, int pad_w_l, int pad_w_r, int kernel_is_const,
    int kzp_is_const, int pad_ins_is_const, int kernel_rotate, int result_add,
    uint32_t ins_const_val, int input_sign, int weight_sign, int kzp_sign,
    const uint32_t *input_stride, int output_prec, int pad_mode, cmd_id_node *pid_node) {
    const char *fn = "atomic_conv_quant_asym_gen_cmd";
    const window_args w = {input_n,  input_c,  input_h, input_w, output_c,   kh,
                           kw,       stride_h, stride_w, ins_h,  ins_w,      dilation_h,
                           dilation_w, pad_h_t, pad_h_b, pad_w_l, pad_w_r};
    const derived d = derive(w);
    const input_strides s = strides_of(input_stride, input_n, input_c <= 64);

    CONV_CHECK(fn, input_addr < kLaneBytes, "input_addr < (1<<18)");
    // Like the input, a pad operand in memory must lie in lane 0.
    CONV_CHECK(fn, pad_ins_is_const || (pad_ins_addr < kLaneBytes),
               "pad_ins_is_const || (pad_ins_addr < (1<<18))");
    check_kernel_lane(fn, kernel_is_const, weight_addr, output_addr);
    // The same lane rule as for a bias, written out here so that the message names kzp_addr.
    CONV_CHECK(fn,
               kzp_is_const ||
                   (kzp_addr / kLaneBytes == output_addr / kLaneBytes && kzp_addr < kLocalBytes),
               "kzp_is_const || (kzp_addr / (1<<18) == output_addr / (1<<18) && "
               "kzp_addr < (1<<18) * (1<<(6)))");
    check_output_in_local(fn, output_addr);
    CONV_CHECK(fn, input_stride || input_addr % 64 == 0, "input_stride || input_addr % 64 == 0");
    CONV_CHECK(fn, kernel_is_const || weight_addr % 64 == 0,
               "kernel_is_const || weight_addr % 64 == 0");
    // Two one-byte values make the required alignment 2, so only an odd address is refused.
    CONV_CHECK(fn, pad_ins_is_const || pad_ins_addr % (sizeof(char) * 2) == 0,
               "pad_ins_is_const || pad_ins_addr % (sizeof(char) * 2) == 0");
    CONV_CHECK(fn, output_prec == INT32 || output_prec == INT16,
               "output_prec == INT32 || output_prec == INT16");
    // Again four elements: 16 bytes for INT32 and 8 for INT16.
    CONV_CHECK(fn, output_addr % (uint32_t)(get_bytesize(output_prec) * 4) == 0,
               "output_addr % (get_bytesize(output_prec) * 4) == 0");
    check_window(fn, w, d);
    CHECK_FLAG(fn, kernel_is_const);
    CHECK_FLAG(fn, kzp_is_const);
    CHECK_FLAG(fn, pad_ins_is_const);
    CHECK_FLAG(fn, kernel_rotate);
    CHECK_FLAG(fn, input_sign);
    CHECK_FLAG(fn, weight_sign);
    CHECK_FLAG(fn, kzp_sign);
    check_stride_range(fn, s);
    CONV_CHECK(fn, !result_add || output_prec == INT32, "!result_add || output_prec == INT32");

    conv_cmd f = base_fields(w, d, s, input_addr, weight_addr, output_addr, kernel_is_const,
                             kernel_rotate, output_prec, pad_mode);
    // The floating-point form uses type 0 as well, so the type alone does not tell the two apart;
    // the input precision does.
    f.eu_type = 0;
    f.result_add = result_add;
    set_int8_signs(f, input_sign, weight_sign, kzp_sign);
    set_operands(f, kzp_is_const, kzp_addr, pad_ins_is_const, ins_const_val, pad_ins_addr);
    return emit(f, pid_node);
}

// Floating-point convolution with a bias. Unlike the INT8 forms it takes the input precision as an
// argument, and an FP32 input may start outside lane 0, which changes the lane, stride and
// alignment rules below.
profile_time_record *atomic_conv_gen_cmd(
    uint32_t input_addr, uint32_t weight_addr, uint32_t bias_addr, uint32_t pad_ins_addr,
    uint32_t output_addr, int input_n, int input_c, int input_h, int input_w, int output_c,
    int kh, int kw, int stride_h, int stride_w, int ins_h, int ins_w, int dilation_h,
    int dilation_w, int pad_h_t, int pad_h_b, int pad_w_l, int pad_w_r, int kernel_is_const,
    int bias_is_const, int pad_ins_is_const, int kernel_rotate, int result_add,
    uint32_t ins_const_val, const uint32_t *input_stride, int input_prec, int output_prec,
    int pad_mode, cmd_id_node *pid_node) {
    const char *fn = "atomic_conv_gen_cmd";
    const window_args w = {input_n,  input_c,  input_h, input_w, output_c,   kh,
                           kw,       stride_h, stride_w, ins_h,  ins_w,      dilation_h,
                           dilation_w, pad_h_t, pad_h_b, pad_w_l, pad_w_r};
    const derived d = derive(w);
    // The float input may start in any lane: its channels stay inside the 64
    // lanes when its start lane plus its channel count is at most 64.
    const int64_t start_lane = input_addr / kLaneBytes;
    // From lane 62, two channels end at 64 and drop the C stride, while three reach 65 and keep
    // it.
    const input_strides s = strides_of(input_stride, input_n, start_lane + input_c <= 64);

    // An FP32 input may start anywhere in the 16777216 local bytes, while the other precisions are
    // held to the 262144 bytes of lane 0.
    CONV_CHECK(fn, input_addr < kLaneBytes * (input_prec == FP32 ? (1u << 6) : 1u),
               "input_addr < (1<<18) * (input_prec == FP32 ? (1<<(6)) : 1)");
    // The pad operand follows the input's lane instead of being tied to lane 0. As the input was
    // just bounded, this bounds the pad address too.
    CONV_CHECK(fn, pad_ins_is_const || (pad_ins_addr / kLaneBytes == input_addr / kLaneBytes),
               "pad_ins_is_const || (pad_ins_addr / (1<<18) == input_addr / (1<<18))");
    check_kernel_lane(fn, kernel_is_const, weight_addr, output_addr);
    check_bias_lane(fn, bias_is_const, bias_addr, output_addr);
    check_output_in_local(fn, output_addr);
    // Given strides relax the alignment from 64 bytes to one element, for example 2 bytes for
    // FP16.
    CONV_CHECK(fn,
               (input_stride && (input_addr % (uint32_t)get_bytesize(input_prec) == 0)) ||
                   (input_addr % 64 == 0),
               "(input_stride && (input_addr % get_bytesize(input_prec) == 0)) || "
               "(input_addr % 64 == 0)");
    // FP32 output goes with any of the three inputs, but a 16-bit output must have the same format
    // as its input: FP16 to BFP16 is refused.
    CONV_CHECK(fn,
               (input_prec == FP16 && (output_prec == FP32 || output_prec == FP16)) ||
                   (input_prec == BFP16 && (output_prec == FP32 || output_prec == BFP16)) ||
                   (input_prec == FP32 && output_prec == FP32),
               "(input_prec == FP16 && (output_prec == FP32 || output_prec == FP16)) || "
               "(input_prec == BFP16 && (output_prec == FP32 || output_prec == BFP16)) || "
               "(input_prec == FP32 && output_prec == FP32)");
    // FP32 weights are exempt from the 64-byte alignment that the two 16-bit formats need.
    CONV_CHECK(fn, kernel_is_const || (input_prec == FP32 ? 1 : (weight_addr % 64 == 0)),
               "kernel_is_const || (input_prec == FP32 ? 1 : (weight_addr % 64 == 0))");
    CONV_CHECK(fn, bias_is_const || bias_addr % sizeof(float) == 0,
               "bias_is_const || bias_addr % sizeof(float) == 0");
    // Two elements of the input precision: 4 bytes for FP16 and BFP16, 8 for FP32.
    CONV_CHECK(fn,
               pad_ins_is_const || pad_ins_addr % (uint32_t)(get_bytesize(input_prec) * 2) == 0,
               "pad_ins_is_const || pad_ins_addr % (get_bytesize(input_prec) * 2) == 0");
    // The input precision decides here, not the output's: an FP16 input needs 8-byte alignment
    // even when it produces FP32.
    CONV_CHECK(fn, output_addr % (input_prec == FP32 ? 64u : 4u * 2u) == 0,
               "output_addr % (input_prec == FP32 ? 64 : 4 * 2) == 0");
    check_window(fn, w, d);
    CHECK_FLAG(fn, kernel_is_const);
    CHECK_FLAG(fn, bias_is_const);
    CHECK_FLAG(fn, pad_ins_is_const);
    CHECK_FLAG(fn, kernel_rotate);
    // Accumulation needs the wide result type, as INT32 is needed in the INT8 form.
    CONV_CHECK(fn, !result_add || output_prec == FP32, "!result_add || output_prec == FP32");

    conv_cmd f = base_fields(w, d, s, input_addr, weight_addr, output_addr, kernel_is_const,
                             kernel_rotate, output_prec, pad_mode);
    f.eu_type = 0;
    f.result_add = result_add;
    f.input_prec = input_prec;
    // The bias travels in the kernel zero point's fields, since the layout has a single second
    // operand.
    set_operands(f, bias_is_const, bias_addr, pad_ins_is_const, ins_const_val, pad_ins_addr);
    return emit(f, pid_node);
}
