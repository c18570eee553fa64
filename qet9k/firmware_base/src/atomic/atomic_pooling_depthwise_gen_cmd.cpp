// Encoders of the tensor engine's pooling/depthwise family (bd_func 1): the
// windowed max and average pooling and depthwise convolution, and their ROI
// forms. Each derives what it must, runs its checks in the order the family
// fixes (every check unconditional, the first failure ends the process),
// writes the field layout the models read and hands the command on.
//
// The derived output sizes are formed in 64-bit arithmetic, so that no
// argument can wrap them; a zero stride skips its direction's division and
// output-size check, and the stride check then reports it.
#include "atomic_pooling_depthwise_gen_cmd.h"

#include <stdint.h>

#include "base_def.h"
#include "bd_cmd_words.h"
#include "cmodel_common.h"
#include "gen_cmd_utils.h"
#include "pool_fields.h"
#include "qk_fatal.h"

// Encodes pooling and depthwise commands in two groups: sliding-window forms, whose output size is
// derived from the window, and ROI forms, which read their regions from a table. An encoder
// gathers its shape arguments in window_args or roi_args, runs the shared checks, builds a pd_cmd
// through windowed_fields or roi_fields, adds its own type, flags and operand words, and calls
// emit. The lane of the input address is the reference for the other operands, except the ROI
// table, which has to be in lane 0. Several command words change meaning with the form, so they
// carry neutral names in pd_cmd.
static constexpr const char *QK_SRC_PATH =
    "qet9k/firmware_base/src/atomic/atomic_pooling_depthwise_gen_cmd";

#define PD_CHECK(fn, cond, text) QK_ASSERT_AT(cond, fn, __LINE__, text, "none.")

namespace {

// An address divided by this gives its lane: 0x80040 / 0x40000 is lane 2.
constexpr uint32_t kLaneBytes = 1u << 18;
// The check texts spell this as (1<<4) * sizeof(float), which is the same 64 bytes.
constexpr uint32_t kAlign = 64;  // one lane row

// The window arguments the three windowed encoders share, in their order.
struct window_args {
    // The encoders fill this struct by position from arguments that are all int. Reordering
    // members here means changing the three initialisers too, since the compiler would accept a
    // mismatch.
    int input_n, input_c, input_h, input_w, kh, kw;
    int stride_h, stride_w, ins_h, ins_w, dh, dw;
    int pad_h_t, pad_h_b, pad_w_l, pad_w_r;
};

// Output sizes derived before the checks; h_div / w_div are false when that
// direction's stride is 0 and its size was not computed.
struct derived {
    // Kept in 64 bits through to the size check, so that an oversized result is refused instead of
    // being cut to a plausible value.
    int64_t output_h = 0, output_w = 0;
    bool h_div = false, w_div = false;
};

// Runs before the arguments are checked, so it has to cope with any int. Only a zero divisor needs
// special care, and the flags record that case.
derived derive(const window_args &a) {
    derived d;
    d.h_div = a.stride_h != 0;
    d.w_div = a.stride_w != 0;
    // Insertion stretches the input to (ins_h + 1) * (input_h - 1) + 1 rows and dilation stretches
    // the kernel to dh * (kh - 1) + 1. With input_h 224, kh 3, stride 2, pads 1 and 1, no
    // insertion and dh 1 this is (223 + 2 - 2) / 2 + 1 = 112.
    if (d.h_div)
        d.output_h = (((int64_t)a.ins_h + 1) * ((int64_t)a.input_h - 1) + a.pad_h_t + a.pad_h_b -
                      (int64_t)a.dh * ((int64_t)a.kh - 1)) /
                         a.stride_h +
                     1;
    // The same formula for the width. With input_w 32, kw 3, dw 2, stride 1 and neither pads nor
    // insertion it gives (31 - 4) / 1 + 1 = 28.
    if (d.w_div)
        d.output_w = (((int64_t)a.ins_w + 1) * ((int64_t)a.input_w - 1) + a.pad_w_l + a.pad_w_r -
                      (int64_t)a.dw * ((int64_t)a.kw - 1)) /
                         a.stride_w +
                     1;
    return d;
}

// Field values of one command; the rest stays zero.
struct pd_cmd {
    // Flags and types that a form does not set go out as zero; the max pooling, for instance,
    // leaves both kernel and bias flags clear.
    int eu_type = 0, pad_mode = 0, kernel_rotate = 0;
    int input_sign = 0, weight_sign = 0, bias_sign = 0;
    int output_prec = 0, input_prec = 0;
    int kernel_is_const = 0, bias_is_const = 0, pad_ins_is_const = 0;
    bool window = false;  // the ROI forms carry no window fields
    // Dilations start at 1, the neutral value, because emit stores them minus one.
    int ins_w = 0, ins_h = 0, dw = 1, dh = 1;
    int pad_h_t = 0, pad_h_b = 0, pad_w_l = 0, pad_w_r = 0, stride_w = 0, stride_h = 0;
    int input_n = 0, input_c = 0, input_h = 0, input_w = 0, kh = 0, kw = 0;
    int64_t output_h = 0, output_w = 0;
    uint32_t round_mode = 0;
    // word640 holds a weight address or a constant kernel value. word672 holds the bias for
    // depthwise, the right shift for average pooling and the outside constant for the ROI forms.
    uint32_t output_addr = 0, input_addr = 0, word640 = 0, word672 = 0;
    // word992 holds the pad/insert address for the windowed forms and the ROI table address for
    // the others. ins_word can also carry a shift, see the depthwise encoder.
    uint32_t ins_word = 0, word992 = 0;
};

using qk_bd::put;

// Writes the fields without judging them, so range and alignment must be settled before the call.
// The same node goes to begin and to hand_off_cmd.
profile_time_record *emit(const pd_cmd &f, cmd_id_node *node) {
    gen_cmd_t *rec = qk::bd_gen_cmd();
    uint32_t *cmd = qk_bd::begin(rec, node, BD_PD, (uint32_t)f.eu_type);
    put(cmd, POOL_PAD_MODE, (uint32_t)f.pad_mode);
    put(cmd, POOL_KERNEL_ROTATE, (uint32_t)f.kernel_rotate);
    put(cmd, POOL_INPUT_SIGN, (uint32_t)f.input_sign);
    put(cmd, POOL_WEIGHT_SIGN, (uint32_t)f.weight_sign);
    put(cmd, POOL_BIAS_SIGN, (uint32_t)f.bias_sign);
    put(cmd, POOL_OUTPUT_PREC, (uint32_t)f.output_prec);
    put(cmd, POOL_INPUT_PREC, (uint32_t)f.input_prec);
    put(cmd, POOL_KERNEL_IS_CONST, (uint32_t)f.kernel_is_const);
    put(cmd, POOL_BIAS_IS_CONST, (uint32_t)f.bias_is_const);
    put(cmd, POOL_PAD_INS_IS_CONST, (uint32_t)f.pad_ins_is_const);
    // For a ROI form the ten window fields are not put at all, so values left in these members of
    // f have no effect.
    if (f.window) {
        put(cmd, POOL_INS_W, (uint32_t)f.ins_w);
        put(cmd, POOL_INS_H, (uint32_t)f.ins_h);
        // Stored as the distance beyond 1: the accepted dilations 1 to 15 become 0 to 14. The
        // checks refuse 0, which would wrap here.
        put(cmd, POOL_DILATION_W, (uint32_t)(f.dw - 1));
        put(cmd, POOL_DILATION_H, (uint32_t)(f.dh - 1));
        put(cmd, POOL_PAD_H_T, (uint32_t)f.pad_h_t);
        put(cmd, POOL_PAD_H_B, (uint32_t)f.pad_h_b);
        put(cmd, POOL_PAD_W_L, (uint32_t)f.pad_w_l);
        put(cmd, POOL_PAD_W_R, (uint32_t)f.pad_w_r);
        put(cmd, POOL_STRIDE_W, (uint32_t)f.stride_w);
        put(cmd, POOL_STRIDE_H, (uint32_t)f.stride_h);
    }
    // Sets all 64 bits for every form.
    put(cmd, BD_LANE_MASK, ~0ull);
    put(cmd, POOL_INPUT_N, (uint32_t)f.input_n);
    put(cmd, POOL_INPUT_C, (uint32_t)f.input_c);
    // The sizes are 64-bit members but have passed the 16-bit check by now, so the cast loses
    // nothing.
    put(cmd, POOL_OUTPUT_H, (uint64_t)f.output_h);
    put(cmd, POOL_OUTPUT_W, (uint64_t)f.output_w);
    put(cmd, POOL_INPUT_H, (uint32_t)f.input_h);
    put(cmd, POOL_INPUT_W, (uint32_t)f.input_w);
    put(cmd, POOL_KH, (uint32_t)f.kh);
    put(cmd, POOL_KW, (uint32_t)f.kw);
    put(cmd, POOL_ROUND_MODE, f.round_mode);
    put(cmd, POOL_OUTPUT_ADDR, f.output_addr);
    put(cmd, POOL_INPUT_ADDR, f.input_addr);
    // From here on the field names describe the depthwise use. The average and ROI forms place
    // constants in the weight and bias words, so the meaning has to be read together with eu_type
    // and the constant flags.
    put(cmd, POOL_WEIGHT_ADDR, f.word640);
    put(cmd, POOL_BIAS_ADDR, f.word672);
    put(cmd, POOL_INS_CONST_VAL, f.ins_word);
    put(cmd, POOL_PAD_INS_ADDR, f.word992);
    return qk::hand_off_cmd(rec, cmd, ENGINE_BD, node);
}

// The fields every windowed command carries: the window, the shapes, the
// operand addresses, the pad/insert words, signs and precisions.
pd_cmd windowed_fields(const window_args &w, const derived &d, uint32_t input_addr,
                       uint32_t output_addr, uint32_t pad_ins_addr, int pad_ins_is_const,
                       uint32_t ins_word, int input_sign, int input_prec, int output_prec,
                       int pad_mode) {
    // Leaves eu_type, the weight and bias signs, the kernel and bias flags, the rounding mode,
    // word640 and word672 for the encoder to set.
    pd_cmd f;
    f.window = true;
    f.ins_w = w.ins_w, f.ins_h = w.ins_h, f.dw = w.dw, f.dh = w.dh;
    f.pad_h_t = w.pad_h_t, f.pad_h_b = w.pad_h_b, f.pad_w_l = w.pad_w_l, f.pad_w_r = w.pad_w_r;
    f.stride_w = w.stride_w, f.stride_h = w.stride_h;
    f.input_n = w.input_n, f.input_c = w.input_c, f.input_h = w.input_h, f.input_w = w.input_w;
    f.kh = w.kh, f.kw = w.kw;
    // Takes the sizes derive computed, so the command carries the very numbers that were checked.
    f.output_h = d.output_h, f.output_w = d.output_w;
    f.pad_mode = pad_mode;
    f.input_sign = input_sign;
    f.output_prec = output_prec;
    f.input_prec = input_prec;
    f.pad_ins_is_const = pad_ins_is_const;
    f.output_addr = output_addr;
    f.input_addr = input_addr;
    f.ins_word = ins_word;
    f.word992 = pad_ins_addr;
    return f;
}

// ---------------------------------------------------------------------------
// Checks shared by the encoders.

void check_output_lane(const char *fn, uint32_t output_addr, uint32_t start_npu_idx) {
    // The output must start in the lane where the input starts; the caller passes that lane in.
    PD_CHECK(fn, output_addr / kLaneBytes == start_npu_idx,
             "output_addr / (1<<18) == start_npu_idx");
}

void check_input_align(const char *fn, uint32_t input_addr) {
    PD_CHECK(fn, input_addr % kAlign == 0, "input_addr % ((1<<(4)) * sizeof(float)) == 0");
}

void check_output_align(const char *fn, uint32_t output_addr) {
    PD_CHECK(fn, output_addr % kAlign == 0, "output_addr % ((1<<(4)) * sizeof(float)) == 0");
}

void check_input_prec(const char *fn, int input_prec) {
    // INT16 and INT32 are results only and are refused as input.
    PD_CHECK(fn,
             input_prec == INT8 || input_prec == FP16 || input_prec == FP32 ||
                 input_prec == BFP16,
             "input_prec == INT8 || input_prec == FP16 || input_prec == FP32 || "
             "input_prec == BFP16");
}

// An INT8 input gives an integer result (INT8 only when int8_result; the ROI
// averages and ROI depthwise refuse it), a float input a result of its own
// format.
void check_output_prec(const char *fn, int input_prec, int output_prec, bool int8_result) {
    // Callers check input_prec first, so anything other than INT8 here is one of the three float
    // formats, and the result has to repeat it: FP16 in, FP16 out.
    if (input_prec != INT8)
        PD_CHECK(fn, output_prec == input_prec, "output_prec == input_prec");
    else if (int8_result)
        PD_CHECK(fn, output_prec == INT8 || output_prec == INT16 || output_prec == INT32,
                 "output_prec == INT8 || output_prec == INT16 || output_prec == INT32");
    else
        PD_CHECK(fn, output_prec == INT16 || output_prec == INT32,
                 "output_prec == INT16 || output_prec == INT32");
}

void check_pad_ins_lane(const char *fn, int pad_ins_is_const, uint32_t pad_ins_addr,
                        uint32_t start_npu_idx) {
    // With the constant flag set the argument is no address, so the lane comparison is skipped.
    PD_CHECK(fn, pad_ins_is_const || pad_ins_addr / kLaneBytes == start_npu_idx,
             "pad_ins_is_const || pad_ins_addr / (1<<18) == start_npu_idx");
}

void check_pad_ins_align(const char *fn, int pad_ins_is_const, uint32_t pad_ins_addr,
                         int input_prec) {
    // The alignment covers two elements of the input format, which is 2 bytes for INT8 and 8 for
    // FP32.
    PD_CHECK(fn,
             pad_ins_is_const || pad_ins_addr % (uint32_t)(2 * get_bytesize(input_prec)) == 0,
             "pad_ins_is_const || pad_ins_addr % (2 * get_bytesize(input_prec)) == 0");
}

void check_kernel_lane(const char *fn, int kernel_is_const, uint32_t weight_addr,
                       uint32_t start_npu_idx) {
    // Weights in memory must start in the input's lane; a constant kernel is exempt, as its
    // argument is a value.
    PD_CHECK(fn, kernel_is_const || weight_addr / kLaneBytes == start_npu_idx,
             "kernel_is_const || weight_addr / (1<<18) == start_npu_idx");
}

// A 1-byte kernel is aligned wherever it starts.
void check_kernel_align(const char *fn, int kernel_is_const, uint32_t weight_addr,
                        int input_prec) {
    if (get_bytesize(input_prec) == 1) return;
    // Applies to the wider formats only: an FP32 kernel must start on a multiple of 4 unless it is
    // constant.
    PD_CHECK(fn,
             kernel_is_const || weight_addr % (uint32_t)get_bytesize(input_prec) == 0,
             "kernel_is_const || weight_addr % get_bytesize(input_prec) == 0");
}

void check_roi_lane(const char *fn, uint32_t roi_addr) {
    // Unlike the other operands, the table does not follow the input: it has to be in lane 0 even
    // when the input starts in lane 5.
    PD_CHECK(fn, roi_addr / kLaneBytes == 0, "roi_addr / (1<<18) == 0");
}

// Four INT16 values per region.
void check_roi_align(const char *fn, uint32_t roi_addr) {
    // Four values of two bytes make 8, so the table starts on the boundary of a whole region
    // entry.
    PD_CHECK(fn, roi_addr % (uint32_t)(4 * get_bytesize(INT16)) == 0,
             "roi_addr % (4 * get_bytesize(INT16)) == 0");
}

// The operand checks of max and average pooling, in their order.
void check_pool_operands(const char *fn, uint32_t input_addr, uint32_t pad_ins_addr,
                         uint32_t output_addr, int pad_ins_is_const, int input_prec) {
    // The input sets the reference lane and is itself free to start in any lane.
    const uint32_t start_npu_idx = input_addr / kLaneBytes;
    check_pad_ins_lane(fn, pad_ins_is_const, pad_ins_addr, start_npu_idx);
    check_output_lane(fn, output_addr, start_npu_idx);
    check_input_align(fn, input_addr);
    check_pad_ins_align(fn, pad_ins_is_const, pad_ins_addr, input_prec);
    check_output_align(fn, output_addr);
    // Runs last in this group, so wrong lanes and alignments are reported before a wrong format.
    check_input_prec(fn, input_prec);
}

// Accepts 1 to 65535. The 64-bit parameter lets a derived output size be compared in full: 65537
// is refused and cannot pass as 1.
bool in_16bit(int64_t v) { return v < (1 << 16) && v > 0; }

// name is joined to the message by literal concatenation, so it has to be a string literal and
// cannot be a variable.
#define CHECK_SIZE(fn, v, name) \
    PD_CHECK(fn, in_16bit(v), name " < (((int)1) << 16) && (" name " > 0)")

// The sizes of a windowed command, output sizes of a zero stride skipped.
void check_window_sizes(const char *fn, const window_args &a, const derived &d) {
    // Must be followed by check_window in the encoder, because a zero stride gets through here
    // unreported.
    CHECK_SIZE(fn, a.input_n, "input_n");
    CHECK_SIZE(fn, a.input_c, "input_c");
    CHECK_SIZE(fn, a.input_h, "input_h");
    CHECK_SIZE(fn, a.input_w, "input_w");
    // Without the condition, a zero stride would be reported as a bad output_h, since the size is
    // then still at its default of 0.
    if (d.h_div) CHECK_SIZE(fn, d.output_h, "output_h");
    if (d.w_div) CHECK_SIZE(fn, d.output_w, "output_w");
    CHECK_SIZE(fn, a.kh, "kh");
    CHECK_SIZE(fn, a.kw, "kw");
}

// Strides, insertions (0..7), dilations and pads.
void check_window(const char *fn, const window_args &a) {
    // The strides come first because they are what the skipped size checks above depend on. The
    // accepted range is 1 to 15, so 16 is refused.
    PD_CHECK(fn, a.stride_h > 0 && a.stride_h < 16, "stride_h > 0 && stride_h < 16");
    PD_CHECK(fn, a.stride_w > 0 && a.stride_w < 16, "stride_w > 0 && stride_w < 16");
    // Counts the rows inserted between neighbouring input rows; 0 means none, and derive adds 1 to
    // get the step.
    PD_CHECK(fn, a.ins_h >= 0 && a.ins_h < 8, "ins_h >= 0 && ins_h < 8");
    PD_CHECK(fn, a.ins_w >= 0 && a.ins_w < 8, "ins_w >= 0 && ins_w < 8");
    // A dilation of 0 has to be refused, because emit subtracts 1 before writing it.
    PD_CHECK(fn, a.dh > 0 && a.dh < 16, "dh > 0 && dh < 16");
    PD_CHECK(fn, a.dw > 0 && a.dw < 16, "dw > 0 && dw < 16");
    PD_CHECK(fn, a.pad_h_t >= 0 && a.pad_h_t < 16, "pad_h_t >= 0 && pad_h_t < 16");
    PD_CHECK(fn, a.pad_h_b >= 0 && a.pad_h_b < 16, "pad_h_b >= 0 && pad_h_b < 16");
    // The right pad is tested before the left, the reverse of the argument order. This matters
    // only for which one is reported when both are out of range.
    PD_CHECK(fn, a.pad_w_r >= 0 && a.pad_w_r < 16, "pad_w_r >= 0 && pad_w_r < 16");
    PD_CHECK(fn, a.pad_w_l >= 0 && a.pad_w_l < 16, "pad_w_l >= 0 && pad_w_l < 16");
}

// The ROI arguments the three ROI encoders share.
struct roi_args {
    // Has no output height, because a ROI command fixes it at 1. It is filled by position like
    // window_args.
    int input_n, input_c, input_h, input_w, output_w, kh, kw;
};

void check_roi_sizes(const char *fn, const roi_args &a) {
    CHECK_SIZE(fn, a.input_n, "input_n");
    CHECK_SIZE(fn, a.input_c, "input_c");
    CHECK_SIZE(fn, a.input_h, "input_h");
    CHECK_SIZE(fn, a.input_w, "input_w");
    // Here the output width is an argument and not a derived value, so it is checked without any
    // condition.
    CHECK_SIZE(fn, a.output_w, "output_w");
    CHECK_SIZE(fn, a.kh, "kh");
    CHECK_SIZE(fn, a.kw, "kw");
}

// The operand checks of the two ROI poolings, in their order.
void check_roi_pool_operands(const char *fn, uint32_t input_addr, uint32_t roi_addr,
                             uint32_t output_addr, int input_prec) {
    // The table is checked first and against lane 0; the input's lane is needed only for the
    // output.
    check_roi_lane(fn, roi_addr);
    check_output_lane(fn, output_addr, input_addr / kLaneBytes);
    check_input_align(fn, input_addr);
    check_roi_align(fn, roi_addr);
    check_output_align(fn, output_addr);
    check_input_prec(fn, input_prec);
}

// The fields of a ROI command: output height 1, the bias-constant flag set,
// the constant of taps outside a region and the ROI table.
pd_cmd roi_fields(const roi_args &a, uint32_t input_addr, uint32_t roi_addr,
                  uint32_t output_addr, uint32_t roi_const_val) {
    // window stays false, so emit leaves the pad, stride, insertion and dilation fields unwritten.
    pd_cmd f;
    f.input_n = a.input_n, f.input_c = a.input_c, f.input_h = a.input_h, f.input_w = a.input_w;
    f.kh = a.kh, f.kw = a.kw;
    f.output_h = 1, f.output_w = a.output_w;
    // The bias word holds roi_const_val itself and not an address, and this flag marks it as a
    // constant.
    f.bias_is_const = 1;
    f.input_addr = input_addr;
    f.output_addr = output_addr;
    f.word672 = roi_const_val;
    // The slot that carries the pad/insert address in a windowed command.
    f.word992 = roi_addr;
    return f;
}

}  // namespace

// Max pooling needs no kernel, so word640, word672 and their flags stay zero.
profile_time_record *atomic_max_pooling_gen_cmd(
    uint32_t input_addr, uint32_t pad_ins_addr, uint32_t output_addr, int input_n, int input_c,
    int input_h, int input_w, int kh, int kw, int stride_h, int stride_w, int ins_h, int ins_w,
    int dh, int dw, int pad_h_t, int pad_h_b, int pad_w_l, int pad_w_r, int pad_ins_is_const,
    uint32_t ins_const_val, int input_sign, int input_prec, int pad_mode,
    cmd_id_node *pid_node) {
    const char *fn = "atomic_max_pooling_gen_cmd";
    const window_args w = {input_n,  input_c,  input_h, input_w, kh,      kw,
                           stride_h, stride_w, ins_h,   ins_w,   dh,      dw,
                           pad_h_t,  pad_h_b,  pad_w_l, pad_w_r};
    // Derivation comes before the checks because the output sizes are themselves among the values
    // checked.
    const derived d = derive(w);

    check_pool_operands(fn, input_addr, pad_ins_addr, output_addr, pad_ins_is_const, input_prec);
    check_window_sizes(fn, w, d);
    check_window(fn, w);

    // input_prec is passed twice: the maximum keeps the input format, so there is no output
    // precision to check.
    pd_cmd f = windowed_fields(w, d, input_addr, output_addr, pad_ins_addr, pad_ins_is_const,
                               ins_const_val, input_sign, input_prec, input_prec, pad_mode);
    f.eu_type = PD_MAX;
    return emit(f, pid_node);
}

// Average pooling sends one constant in place of a kernel and a right shift in place of a bias.
profile_time_record *atomic_avg_pooling_gen_cmd(
    uint32_t input_addr, uint32_t pad_ins_addr, uint32_t output_addr, int input_n, int input_c,
    int input_h, int input_w, int kh, int kw, int stride_h, int stride_w, int ins_h, int ins_w,
    int dh, int dw, int pad_h_t, int pad_h_b, int pad_w_l, int pad_w_r, int pad_ins_is_const,
    uint32_t kernel_const_val, uint32_t ins_const_val, int rshift_num, int input_sign,
    int input_prec, int output_prec, int pad_mode, cmd_id_node *pid_node) {
    const char *fn = "atomic_avg_pooling_gen_cmd";
    const window_args w = {input_n,  input_c,  input_h, input_w, kh,      kw,
                           stride_h, stride_w, ins_h,   ins_w,   dh,      dw,
                           pad_h_t,  pad_h_b,  pad_w_l, pad_w_r};
    const derived d = derive(w);

    check_pool_operands(fn, input_addr, pad_ins_addr, output_addr, pad_ins_is_const, input_prec);
    // Must follow the operand checks, which have just confirmed input_prec. The true allows INT8
    // results here, while the ROI average refuses them.
    check_output_prec(fn, input_prec, output_prec, true);
    check_window_sizes(fn, w, d);
    check_window(fn, w);
    // Both ends are allowed, so a shift by the full 32 is accepted.
    PD_CHECK(fn, rshift_num >= 0 && rshift_num <= 32, "rshift_num >= 0 && rshift_num <= 32");

    pd_cmd f = windowed_fields(w, d, input_addr, output_addr, pad_ins_addr, pad_ins_is_const,
                               ins_const_val, input_sign, input_prec, output_prec, pad_mode);
    f.eu_type = PD_AVG;
    // word640 below holds the kernel value and not an address, and this flag says so.
    f.kernel_is_const = 1;
    // The rounding mode is fixed here; only the depthwise encoder lets its caller choose one.
    f.round_mode = ROUND_HALF_UP;
    f.word640 = kernel_const_val;
    // The shift uses the bias word, while bias_is_const keeps its default of 0.
    f.word672 = (uint32_t)rshift_num;
    return emit(f, pid_node);
}

// The fullest form of the family: weights, bias and pad/insert values can each be in memory or
// constant, and an INT8 input can be shifted and passed through ReLU.
profile_time_record *atomic_depthwise_gen_cmd(
    uint32_t input_addr, uint32_t weight_addr, uint32_t bias_addr, uint32_t pad_ins_addr,
    uint32_t output_addr, int input_n, int input_c, int input_h, int input_w, int kh, int kw,
    int stride_h, int stride_w, int ins_h, int ins_w, int dh, int dw, int pad_h_t, int pad_h_b,
    int pad_w_l, int pad_w_r, int kernel_is_const, int bias_is_const, int pad_ins_is_const,
    uint32_t ins_const_val, int kernel_rotate, int rshift_num, int input_sign, int weight_sign,
    int bias_sign, int has_bias, int do_relu, int input_prec, int output_prec, int pad_mode,
    int round_mode, cmd_id_node *pid_node) {
    const char *fn = "atomic_depthwise_gen_cmd";
    const window_args w = {input_n,  input_c,  input_h, input_w, kh,      kw,
                           stride_h, stride_w, ins_h,   ins_w,   dh,      dw,
                           pad_h_t,  pad_h_b,  pad_w_l, pad_w_r};
    const derived d = derive(w);
    const uint32_t start_npu_idx = input_addr / kLaneBytes;
    // Without bias the command carries a zero constant bias, whatever was
    // passed. The bias of an INT8 input is INT32, else in the input format.
    if (!has_bias) {
        // Has to happen before the checks: with bias_is_const set, the lane and alignment tests of
        // the bias pass whatever stale address the caller left in the argument.
        bias_addr = 0;
        bias_sign = 0;
        bias_is_const = 1;
    }
    // Used only for the alignment of a bias in memory: an INT8 input needs a 4-byte boundary, an
    // FP16 input one of its own element size.
    const int bias_prec = input_prec == INT8 ? INT32 : input_prec;

    // Lanes are checked for all operands before any alignment, so of two faults the wrong lane is
    // the one reported.
    check_kernel_lane(fn, kernel_is_const, weight_addr, start_npu_idx);
    PD_CHECK(fn, bias_is_const || bias_addr / kLaneBytes == start_npu_idx,
             "bias_is_const || bias_addr / (1<<18) == start_npu_idx");
    check_pad_ins_lane(fn, pad_ins_is_const, pad_ins_addr, start_npu_idx);
    check_output_lane(fn, output_addr, start_npu_idx);
    check_input_align(fn, input_addr);
    check_kernel_align(fn, kernel_is_const, weight_addr, input_prec);
    PD_CHECK(fn, bias_is_const || bias_addr % (uint32_t)get_bytesize(bias_prec) == 0,
             "bias_is_const || bias_addr % get_bytesize(bias_prec) == 0");
    check_pad_ins_align(fn, pad_ins_is_const, pad_ins_addr, input_prec);
    check_input_prec(fn, input_prec);
    check_output_prec(fn, input_prec, output_prec, true);
    if (do_relu == 1)
        PD_CHECK(fn, input_prec == INT8 && output_prec == INT8,
                 "input_prec == INT8 && output_prec == INT8");
    check_window_sizes(fn, w, d);
    check_window(fn, w);
    // Tested for float inputs too, although only an INT8 input sends the shift. The bound keeps it
    // within bits 8 to 13 of the insert word, as 32 << 8 is 0x2000.
    PD_CHECK(fn, rshift_num >= 0 && rshift_num <= 32, "rshift_num >= 0 && rshift_num <= 32");

    // An INT8 input keeps its insert value in the low byte and the right
    // shift in the next one.
    const uint32_t ins_word = input_prec == INT8
                                  ? (uint32_t)rshift_num << 8 | (ins_const_val & 0xff)
                                  : ins_const_val;
    // ins_word goes in where the poolings pass ins_const_val unchanged. For an INT8 input with
    // rshift_num 7 and ins_const_val 0x1ff it is 0x7ff: the insert value is cut to 0xff and the
    // shift sits above it.
    pd_cmd f = windowed_fields(w, d, input_addr, output_addr, pad_ins_addr, pad_ins_is_const,
                               ins_word, input_sign, input_prec, output_prec, pad_mode);
    f.eu_type = do_relu ? PD_DEPTHWISE_RELU : PD_DEPTHWISE;
    f.kernel_rotate = kernel_rotate;
    f.weight_sign = weight_sign;
    f.bias_sign = bias_sign;
    f.kernel_is_const = kernel_is_const;
    f.bias_is_const = bias_is_const;
    f.round_mode = (uint32_t)round_mode;
    // A constant kernel travels in weight_addr, so the same assignment serves both cases and
    // kernel_is_const tells them apart.
    f.word640 = weight_addr;
    // Uses the adjusted argument: without a bias this is the 0 set at the top and not what the
    // caller passed.
    f.word672 = bias_addr;
    return emit(f, pid_node);
}

// Pools each region to one output row. There are no stride, pad or dilation arguments, and nothing
// is derived before the checks.
profile_time_record *atomic_roi_max_pooling_gen_cmd(
    uint32_t input_addr, uint32_t roi_addr, uint32_t output_addr, int input_n, int input_c,
    int input_h, int input_w, int output_w, int kh, int kw, uint32_t roi_const_val,
    int input_sign, int input_prec, cmd_id_node *pid_node) {
    const char *fn = "atomic_roi_max_pooling_gen_cmd";
    const roi_args a = {input_n, input_c, input_h, input_w, output_w, kh, kw};

    check_roi_pool_operands(fn, input_addr, roi_addr, output_addr, input_prec);
    check_roi_sizes(fn, a);

    pd_cmd f = roi_fields(a, input_addr, roi_addr, output_addr, roi_const_val);
    f.eu_type = PD_ROI_MAX;
    f.input_sign = input_sign;
    // The result repeats the input format, as in the windowed maximum.
    f.output_prec = input_prec;
    f.input_prec = input_prec;
    return emit(f, pid_node);
}

// Unlike the windowed average it takes no right shift: the bias word that would carry it is
// occupied by roi_const_val.
profile_time_record *atomic_roi_avg_pooling_gen_cmd(
    uint32_t input_addr, uint32_t roi_addr, uint32_t output_addr, int input_n, int input_c,
    int input_h, int input_w, int output_w, int kh, int kw, uint32_t kernel_const_val,
    uint32_t roi_const_val, int input_sign, int input_prec, int output_prec,
    cmd_id_node *pid_node) {
    const char *fn = "atomic_roi_avg_pooling_gen_cmd";
    const roi_args a = {input_n, input_c, input_h, input_w, output_w, kh, kw};

    check_roi_pool_operands(fn, input_addr, roi_addr, output_addr, input_prec);
    // The false leaves only INT16 and INT32 for an INT8 input, so an INT8 result is refused.
    check_output_prec(fn, input_prec, output_prec, false);
    check_roi_sizes(fn, a);

    pd_cmd f = roi_fields(a, input_addr, roi_addr, output_addr, roi_const_val);
    f.eu_type = PD_ROI_AVG;
    f.input_sign = input_sign;
    f.output_prec = output_prec;
    f.input_prec = input_prec;
    f.kernel_is_const = 1;
    // Replaces the weight address with the constant itself, matching the flag set just before.
    f.word640 = kernel_const_val;
    return emit(f, pid_node);
}

// ROI depthwise takes no bias argument, since word672 already holds the constant for taps outside
// a region.
profile_time_record *atomic_roi_depthwise_gen_cmd(
    uint32_t input_addr, uint32_t weight_addr, uint32_t roi_addr, uint32_t output_addr,
    int input_n, int input_c, int input_h, int input_w, int output_w, int kh, int kw,
    uint32_t roi_const_val, int kernel_is_const, int kernel_rotate, int input_sign,
    int weight_sign, int input_prec, int output_prec, cmd_id_node *pid_node) {
    const char *fn = "atomic_roi_depthwise_gen_cmd";
    const roi_args a = {input_n, input_c, input_h, input_w, output_w, kh, kw};
    const uint32_t start_npu_idx = input_addr / kLaneBytes;

    // The checks are listed one by one and not taken from check_roi_pool_operands, because the
    // kernel tests come between the shared ones. Moving them would change which fault is reported
    // first.
    check_kernel_lane(fn, kernel_is_const, weight_addr, start_npu_idx);
    check_roi_lane(fn, roi_addr);
    check_output_lane(fn, output_addr, start_npu_idx);
    check_input_align(fn, input_addr);
    check_kernel_align(fn, kernel_is_const, weight_addr, input_prec);
    check_roi_align(fn, roi_addr);
    check_output_align(fn, output_addr);
    check_input_prec(fn, input_prec);
    check_output_prec(fn, input_prec, output_prec, false);
    check_roi_sizes(fn, a);

    pd_cmd f = roi_fields(a, input_addr, roi_addr, output_addr, roi_const_val);
    f.eu_type = PD_ROI_DEPTHWISE;
    f.kernel_rotate = kernel_rotate;
    f.input_sign = input_sign;
    f.weight_sign = weight_sign;
    f.output_prec = output_prec;
    f.input_prec = input_prec;
    // Overrides the default of 0 with the caller's choice; the bias flag set in roi_fields stays
    // as it is.
    f.kernel_is_const = kernel_is_const;
    f.word640 = weight_addr;
    return emit(f, pid_node);
}
