// Convolution operations on the tensor engine. Each follows the frame of
// every tensor-engine operation: type checks under the assertion switch, the
// window and operand flags mapped onto one encoder call, the precision fields
// from the data types (code >> 1) and the signs from bit 0, the id record of
// the current section, the overflow guard. The requantising entry points
// exist only to refuse.
#include "tpu_bdc_conv.h"

#include "atomic_conv_gen_cmd.h"
#include "base_def.h"
#include "conv_fields.h"
#include "qk_fatal.h"
#include "tpu_bdc_frame.h"
#include "tpu_kernel.h"
#include "tpu_utils.h"

// Turns convolution requests into commands for the tensor engine; no tensor data is touched here.
// A public entry first checks its data types, then packs kernel, stride, insertion, dilation and
// pad values into a window, and hands both to float_conv, sym_conv or asym_conv, which make one
// encoder call through issue. Ordinary and transposed convolutions share those three helpers and
// differ just in which function builds the window. Constant and tensor operands also share them: a
// 32-bit slot carries either a local address or raw constant bits, and a flag beside it tells the
// encoder which.
static constexpr const char *QK_SRC_PATH = "qet9k/firmware_base/src/kernel/zelk";

namespace {

// ---- the frame ------------------------------------------------------------------

// The id record of the current section, one encoder call, the overflow
// guard: the frame's issue step.
using qk::bdc::issue;

// Dropping bit 0 gives the signed and unsigned variants of a type the same precision, so one
// comparison with INT8 accepts both. A code of 7, for example, splits into precision 3 and sign 1.
int prec_of(data_type_t dtype) { return (int)(dtype >> 1); }
// 1 means signed and 0 unsigned; the checks below combine these bits with | to find the sign a
// result needs.
int sign_of(data_type_t dtype) { return (int)(dtype & 1); }

// The input strides as the encoder takes them: null for the aligned layout.
class input_strides {
public:
    // Copies the four strides at construction, so the caller's dim4 is not needed afterwards. A
    // null argument is remembered in given_.
    explicit input_strides(const dim4 *s) : given_(s != nullptr) {
        // Must come before the copies below, which dereference s.
        if (!s) return;
        // The order n, c, h, w is the order in which the encoder calls also receive the input
        // shape.
        v_[0] = (uint32_t)s->n;
        v_[1] = (uint32_t)s->c;
        v_[2] = (uint32_t)s->h;
        v_[3] = (uint32_t)s->w;
    }
    // The pointer leads into this object, so the object has to outlive the encoder call that reads
    // it. The three helpers below therefore keep it in a local variable declared before issue.
    const uint32_t *get() const { return given_ ? v_ : nullptr; }

private:
    // Kept apart from v_ because four zero strides are a valid request and must not be mistaken
    // for the null that selects the aligned layout.
    bool given_;
    uint32_t v_[4] = {0, 0, 0, 0};
};

// Window fields of one command.
struct window {
    // The builders below fill this struct by position and all fields are int, so the compiler
    // cannot notice two swapped values. A new or moved field means changing both builders too.
    int kh, kw, stride_h, stride_w, ins_h, ins_w, dilation_h, dilation_w;
    int pad_t, pad_b, pad_l, pad_r;
    // 1 asks the encoder to rotate the kernel, 0 uses it as stored.
    int rotate;
};

// Builds the ordinary form, where the kernel moves by the caller's stride and nothing is inserted
// between input elements.
window conv_window(const dim2 *kernel, const padding_t *padding, const dim2 *stride,
                   const dim2 *dilation) {
    // A 3x3 kernel with stride 2, dilation 1 and pad 1 becomes {3, 3, 2, 2, 0, 0, 1, 1, 1, 1, 1,
    // 1, 0}: no insertion and no rotation.
    return window{kernel->h,    kernel->w,      stride->h,       stride->w,
                  0,            0,              dilation->h,     dilation->w,
                  padding->top, padding->bottom, padding->left, padding->right,
                  0};
}

// Transposed form: stride 1, insertions, rotated kernel.
window deconv_window(const dim2 *kernel, const dim2 *ins, const padding_t *padding,
                     const dim2 *dilation) {
    // Upsampling comes from the insertions, so the step is fixed at 1. A 4x4 kernel with ins 1
    // gives stride 1, 1 and insertion 1, 1. Insertions and pads are passed on unchanged, so the
    // caller must supply them already worked out for this form.
    return window{kernel->h,    kernel->w,      1,               1,
                  ins->h,       ins->w,         dilation->h,     dilation->w,
                  padding->top, padding->bottom, padding->left, padding->right,
                  1};
}

// Chooses the line that a failed check reports. Zero stands for "not fixed": line_or(5473, here)
// gives 5473, while line_or(0, here) gives the place of the check itself.
int line_or(int fixed, int here) { return fixed ? fixed : here; }

// ---- checks ----------------------------------------------------------------------

struct float_lines {
    // One entry per assertion in check_float, in the order the assertions run. Callers fill it by
    // position, and entries left at 0 fall back to __LINE__.
    int out_fp = 0, in_fp = 0, pair = 0;
};

// Accepts a float convolution whose result keeps the input type or widens to DT_FP32. The caller
// passes its own __func__ as fn, so a failure carries the public function's name and not this
// helper's.
void check_float(const char *fn, data_type_t output_dtype, data_type_t input_dtype,
                 float_lines l = {}) {
    QK_REQ_ASSERT_AT(tpu_is_data_type_fp(output_dtype), fn, line_or(l.out_fp, __LINE__),
                     "tpu_is_data_type_fp(output_dtype)");
    QK_REQ_ASSERT_AT(tpu_is_data_type_fp(input_dtype), fn, line_or(l.in_fp, __LINE__),
                     "tpu_is_data_type_fp(input_dtype)");
    // An FP16 input may produce FP16 or FP32, but an FP32 input can produce FP32 alone. Two
    // different 16-bit float types are refused, because neither side of the || holds.
    QK_REQ_ASSERT_AT(output_dtype == input_dtype || output_dtype == DT_FP32, fn,
                     line_or(l.pair, __LINE__),
                     "output_dtype == input_dtype || output_dtype == DT_FP32");
}

// The order here is the order callers fill by position, with sign_bias before sign, although
// check_sym tests the case without bias first. Swapping the two would make each sign failure
// report the other's line.
struct sym_lines {
    int out = 0, relu = 0, sign_bias = 0, sign = 0, in = 0, weight = 0, bias = 0;
};

// Checks the output precision, then the output sign under one of three rules, then the operand
// precisions. The sign rule depends on do_relu first and on has_bias second.
void check_sym(const char *fn, data_type_t output_dtype, data_type_t input_dtype,
               data_type_t weight_dtype, data_type_t bias_dtype, bool has_bias, bool do_relu,
               sym_lines l = {}) {
    // INT32 is not accepted here, unlike in the asymmetric checks; this family takes an rshift
    // that scales the sum down to 8 or 16 bits.
    QK_REQ_ASSERT_AT(prec_of(output_dtype) == INT8 || prec_of(output_dtype) == INT16, fn,
                     line_or(l.out, __LINE__),
                     "((output_dtype) >> 1) == INT8 || ((output_dtype) >> 1) == INT16");
    // Read before the input and weight precisions are checked, which does no harm because bit 0
    // exists in any type code.
    const int in_sign = sign_of(input_dtype), w_sign = sign_of(weight_dtype);
    // ReLU removes negative results, so the output has to be unsigned whatever the signs of input,
    // weight and bias are. This case must be tested before the sign-combining rules, which would
    // demand a signed output for signed weights.
    if (do_relu) {
        QK_REQ_ASSERT_AT(!sign_of(output_dtype), fn, line_or(l.relu, __LINE__),
                         "!((output_dtype) & 0x1)");
    } else if (!has_bias) {
        // One signed factor is enough to make the sum signed: unsigned input (0) with signed
        // weights (1) gives 0 | 1 = 1, so the output must be signed. Two unsigned factors require
        // an unsigned output.
        QK_REQ_ASSERT_AT(sign_of(output_dtype) == (in_sign | w_sign), fn,
                         line_or(l.sign, __LINE__),
                         "((output_dtype) & 0x1) == (((input_dtype) & 0x1) | ((weight_dtype) & "
                         "0x1))");
    } else {
        // A signed bias can pull the sum below zero even when both factors are unsigned: 0 | 0 | 1
        // = 1 asks for a signed output.
        QK_REQ_ASSERT_AT(sign_of(output_dtype) == (in_sign | w_sign | sign_of(bias_dtype)), fn,
                         line_or(l.sign_bias, __LINE__),
                         "((output_dtype) & 0x1) == (((input_dtype) & 0x1) | ((weight_dtype) & "
                         "0x1) | ((bias_dtype) & 0x1))");
    }
    // The input precision is not among the arguments sym_conv encodes, just its sign, so this
    // check is where an input of another width is stopped. The same holds for the weights.
    QK_REQ_ASSERT_AT(prec_of(input_dtype) == INT8, fn, line_or(l.in, __LINE__),
                     "((input_dtype) >> 1) == INT8");
    QK_REQ_ASSERT_AT(prec_of(weight_dtype) == INT8, fn, line_or(l.weight, __LINE__),
                     "((weight_dtype) >> 1) == INT8");
    // Without a bias its type is not checked here, though sym_conv still passes the sign bit of
    // bias_dtype to the encoder.
    if (has_bias)
        QK_REQ_ASSERT_AT(prec_of(bias_dtype) == INT16, fn, line_or(l.bias, __LINE__),
                         "((bias_dtype) >> 1) == INT16");
}

// Holds the width rules shared by the constant and the per-channel zero-point forms. The output
// sign is left to the two callers, which know different amounts about the zero point.
void check_asym_types(const char *fn, data_type_t output_dtype, data_type_t input_dtype,
                      data_type_t weight_dtype, data_type_t kzp_dtype) {
    // INT8 output is refused: asym_conv passes no shift, and one unsigned 8-bit product can
    // already reach 255 * 255 = 65025.
    QK_REQ_ASSERT_AT(prec_of(output_dtype) == INT32 || prec_of(output_dtype) == INT16, fn,
                     __LINE__, "((output_dtype) >> 1) == INT32 || ((output_dtype) >> 1) == INT16");
    QK_REQ_ASSERT_AT(prec_of(input_dtype) == INT8, fn, __LINE__, "((input_dtype) >> 1) == INT8");
    QK_REQ_ASSERT_AT(prec_of(weight_dtype) == INT8, fn, __LINE__,
                     "((weight_dtype) >> 1) == INT8");
    // The zero point is held to 8 bits as well, which is why check_asym_const looks at just the
    // low byte of the constant.
    QK_REQ_ASSERT_AT(prec_of(kzp_dtype) == INT8, fn, __LINE__, "((kzp_dtype) >> 1) == INT8");
}

// Constant zero point: with every operand unsigned and a zero point whose low
// byte is 0 the sum cannot go negative, so the output must be unsigned.
void check_asym_const(const char *fn, data_type_t output_dtype, data_type_t input_dtype,
                      data_type_t weight_dtype, data_type_t kzp_dtype, scalar_t kzp_val) {
    // Widths come first, so the sign reasoning below works on operands known to be 8 bits wide.
    check_asym_types(fn, output_dtype, input_dtype, weight_dtype, kzp_dtype);
    const bool all_unsigned =
        !sign_of(input_dtype) && !sign_of(weight_dtype) && !sign_of(kzp_dtype);
    // The mask ignores the upper bits of the scalar: 0x100 counts as zero, 0x105 as 5. The rule
    // works in one direction. With a low byte of 5, or with a signed operand, the output sign is
    // not checked at all.
    if (all_unsigned && (kzp_val.u32 & 0xff) == 0)
        QK_REQ_ASSERT_AT(tpu_is_data_type_unsigned_int(output_dtype), fn, __LINE__,
                         "tpu_is_data_type_unsigned_int(output_dtype)");
}

// Here the zero points sit in a tensor whose contents are unknown when the command is built. A
// negative sum cannot be ruled out, so the output has to be signed whatever the operand signs are.
void check_asym_pc(const char *fn, data_type_t output_dtype, data_type_t input_dtype,
                   data_type_t weight_dtype, data_type_t kzp_dtype) {
    check_asym_types(fn, output_dtype, input_dtype, weight_dtype, kzp_dtype);
    QK_REQ_ASSERT_AT(tpu_is_data_type_signed_int(output_dtype), fn, __LINE__,
                     "tpu_is_data_type_signed_int(output_dtype)");
}

// ---- the three encoder calls --------------------------------------------------------

void float_conv(local_addr_t output_addr, local_addr_t input_addr, uint32_t weight,
                local_addr_t bias_addr, const dim4 *input_shape, const dim4 *input_stride,
                int output_c, const window &w, data_type_t output_dtype, data_type_t input_dtype,
                bool kernel_is_const, bool has_bias, bool result_add) {
    // Declared outside the lambda because the lambda captures it by reference and the encoder
    // reads the strides through s.get().
    const input_strides s(input_stride);
    issue([&](cmd_id_node *node) {
        // Arguments are positional and nearly all integers, so their order is the thing to guard
        // when editing. Without a bias the address becomes 0 and the flag after the kernel flag
        // becomes 1, marking the bias as a constant zero. With kernel_is_const set, weight holds
        // the bits of the constant and not an address.
        atomic_conv_gen_cmd(input_addr, weight, has_bias ? bias_addr : 0, 0, output_addr,
                            input_shape->n, input_shape->c, input_shape->h, input_shape->w,
                            output_c, w.kh, w.kw, w.stride_h, w.stride_w, w.ins_h, w.ins_w,
                            w.dilation_h, w.dilation_w, w.pad_t, w.pad_b, w.pad_l, w.pad_r,
                            kernel_is_const ? 1 : 0, has_bias ? 0 : 1, 1, w.rotate,
                            result_add ? 1 : 0, 0, s.get(), prec_of(input_dtype),
                            prec_of(output_dtype), PAD_CONSTANT, node);
    });
}

// Issues the symmetric form. It takes the signs of input, weight and bias but the precision of the
// output alone, relying on check_sym for the operand widths.
void sym_conv(local_addr_t output_addr, local_addr_t input_addr, local_addr_t weight_addr,
              local_addr_t bias_addr, const dim4 *input_shape, const dim4 *input_stride,
              int output_c, const window &w, data_type_t output_dtype, data_type_t input_dtype,
              data_type_t weight_dtype, data_type_t bias_dtype, uint8_t rshift, bool has_bias,
              bool do_relu) {
    const input_strides s(input_stride);
    issue([&](cmd_id_node *node) {
        // As in float_conv, a missing bias is encoded as address 0 with its constant flag at 1.
        // The caller's bias_addr is then ignored, so it may hold any value.
        atomic_conv_quant_sym_gen_cmd(
            input_addr, weight_addr, has_bias ? bias_addr : 0, output_addr, input_shape->n,
            input_shape->c, input_shape->h, input_shape->w, output_c, w.kh, w.kw, w.stride_h,
            w.stride_w, w.ins_h, w.ins_w, w.dilation_h, w.dilation_w, w.pad_t, w.pad_b, w.pad_l,
            w.pad_r, 0, has_bias ? 0 : 1, w.rotate, do_relu ? 1 : 0, rshift,
            sign_of(input_dtype), sign_of(weight_dtype), sign_of(bias_dtype), s.get(),
            prec_of(output_dtype), PAD_CONSTANT, node);
    });
}

// Zero points and pad values: constants (is_const) or per-channel tensors.
struct asym_operands {
    // Local address of the kernel, or the raw bits of a constant when kernel_is_const is set.
    uint32_t weight;
    bool kernel_is_const;
    // Constant zero point or address of the zero-point tensor, as is_const says.
    uint32_t kzp;
    // Follows the same flag as kzp, so the two are either both constants or both tensors.
    uint32_t pad_ins;
    bool is_const;  // kzp and pad_ins are constants
    // Value for inserted elements. It is nonconstant in the callers below just for the transposed
    // form with constant zero point; the others pass 0.
    uint32_t ins_val;
};

// Issues the asymmetric form for constant and per-channel operands alike; the difference lies
// entirely in the fields of a. There is no bias, shift or ReLU in this form.
void asym_conv(local_addr_t output_addr, local_addr_t input_addr, const asym_operands &a,
               const dim4 *input_shape, const dim4 *input_stride, int output_c, const window &w,
               data_type_t output_dtype, data_type_t input_dtype, data_type_t weight_dtype,
               data_type_t kzp_dtype, bool result_add) {
    const input_strides s(input_stride);
    issue([&](cmd_id_node *node) {
        // is_const is passed twice because the encoder has separate flags for the zero point and
        // the pad value. Mixing a constant zero point with a pad tensor would need a second field
        // in asym_operands.
        atomic_conv_quant_asym_gen_cmd(
            input_addr, a.weight, a.kzp, a.pad_ins, output_addr, input_shape->n, input_shape->c,
            input_shape->h, input_shape->w, output_c, w.kh, w.kw, w.stride_h, w.stride_w,
            w.ins_h, w.ins_w, w.dilation_h, w.dilation_w, w.pad_t, w.pad_b, w.pad_l, w.pad_r,
            a.kernel_is_const ? 1 : 0, a.is_const ? 1 : 0, a.is_const ? 1 : 0, w.rotate,
            result_add ? 1 : 0, a.ins_val, sign_of(input_dtype), sign_of(weight_dtype),
            sign_of(kzp_dtype), s.get(), prec_of(output_dtype), PAD_CONSTANT, node);
    });
}

// Refuses an operation by failing an assertion that names fn. The [[noreturn]] promise and the
// unreachable marker hold on condition that QK_ASSERT_AT does not return for a false condition.
[[noreturn]] void not_supported(const char *fn, int line) {
    QK_ASSERT_AT(false, fn, line, "0", "%s is not supported on QET9K\n", fn);
    __builtin_unreachable();
}

}  // namespace

// ---- float -------------------------------------------------------------------------

void tpu_bdc_fp_conv2d(local_addr_t output_addr, local_addr_t input_addr, local_addr_t weight_addr,
                       local_addr_t bias_addr, const dim4 *input_shape, const dim4 *input_stride,
                       int output_c, const dim2 *kernel, const padding_t *padding,
                       const dim2 *stride, const dim2 *dilation, data_type_t output_dtype,
                       data_type_t input_dtype, bool has_bias, bool result_add) {
    // Runs before float_conv, so with the checks switched on a refused type stops before a command
    // is issued.
    check_float(__func__, output_dtype, input_dtype);
    float_conv(output_addr, input_addr, weight_addr, bias_addr, input_shape, input_stride,
               output_c, conv_window(kernel, padding, stride, dilation), output_dtype,
               input_dtype, false, has_bias, result_add);
}

// The kernel is a single value C instead of a tensor. Its 32 bits go to the encoder unconverted,
// in the slot that otherwise holds the weight address.
void tpu_bdc_fp_conv2d_kernel_const(local_addr_t output_addr, local_addr_t input_addr,
                                    local_addr_t bias_addr, scalar_t C, const dim4 *input_shape,
                                    const dim4 *input_stride, int output_c, const dim2 *kernel,
                                    const padding_t *padding, const dim2 *stride,
                                    const dim2 *dilation, data_type_t output_dtype,
                                    data_type_t input_dtype, bool has_bias, bool result_add) {
    // The three numbers fill out_fp, in_fp and pair in that order, so an unequal type pair is
    // reported at 5475.
    check_float(__func__, output_dtype, input_dtype, float_lines{5473, 5474, 5475});
    float_conv(output_addr, input_addr, C.u32, bias_addr, input_shape, input_stride, output_c,
               conv_window(kernel, padding, stride, dilation), output_dtype, input_dtype, true,
               has_bias, result_add);
}

// Takes insertions where the ordinary form takes a stride; the window builder fixes the stride at
// 1 and sets the rotation flag.
void tpu_bdc_fp_conv2d_for_deconv2d(local_addr_t output_addr, local_addr_t input_addr,
                                    local_addr_t weight_addr, local_addr_t bias_addr,
                                    const dim4 *input_shape, const dim4 *input_stride,
                                    int output_c, const dim2 *kernel, const dim2 *ins,
                                    const padding_t *padding, const dim2 *dilation,
                                    data_type_t output_dtype, data_type_t input_dtype,
                                    bool has_bias, bool result_add) {
    check_float(__func__, output_dtype, input_dtype, float_lines{5361, 5362, 5363});
    float_conv(output_addr, input_addr, weight_addr, bias_addr, input_shape, input_stride,
               output_c, deconv_window(kernel, ins, padding, dilation), output_dtype,
               input_dtype, false, has_bias, result_add);
}

// ---- int8 symmetric ------------------------------------------------------------------

void tpu_bdc_int8_sym_quant_conv2d(local_addr_t output_addr, local_addr_t input_addr,
                                   local_addr_t weight_addr, local_addr_t bias_addr,
                                   const dim4 *input_shape, const dim4 *input_stride,
                                   int output_c, const dim2 *kernel, const padding_t *padding,
                                   const dim2 *stride, const dim2 *dilation,
                                   data_type_t output_dtype, data_type_t input_dtype,
                                   data_type_t weight_dtype, data_type_t bias_dtype,
                                   uint8_t rshift, bool has_bias, bool do_relu) {
    // By position, 5856 belongs to the sign rule with a bias and 5859 to the one without.
    check_sym(__func__, output_dtype, input_dtype, weight_dtype, bias_dtype, has_bias, do_relu,
              sym_lines{5849, 5851, 5856, 5859, 5861, 5862, 5864});
    sym_conv(output_addr, input_addr, weight_addr, bias_addr, input_shape, input_stride, output_c,
             conv_window(kernel, padding, stride, dilation), output_dtype, input_dtype,
             weight_dtype, bias_dtype, rshift, has_bias, do_relu);
}

// Differs from the ordinary symmetric form in its window alone; type rules, shift, bias and ReLU
// are handled the same way.
void tpu_bdc_int8_sym_quant_conv2d_for_deconv2d(
    local_addr_t output_addr, local_addr_t input_addr, local_addr_t weight_addr,
    local_addr_t bias_addr, const dim4 *input_shape, const dim4 *input_stride, int output_c,
    const dim2 *kernel, const dim2 *ins, const padding_t *padding, const dim2 *dilation,
    data_type_t output_dtype, data_type_t input_dtype, data_type_t weight_dtype,
    data_type_t bias_dtype, uint8_t rshift, bool has_bias, bool do_relu) {
    check_sym(__func__, output_dtype, input_dtype, weight_dtype, bias_dtype, has_bias, do_relu);
    sym_conv(output_addr, input_addr, weight_addr, bias_addr, input_shape, input_stride, output_c,
             deconv_window(kernel, ins, padding, dilation), output_dtype, input_dtype,
             weight_dtype, bias_dtype, rshift, has_bias, do_relu);
}

// ---- int8 asymmetric -----------------------------------------------------------------

void tpu_bdc_int8_asym_quant_conv2d(local_addr_t output_addr, local_addr_t input_addr,
                                    local_addr_t weight_addr, scalar_t kzp_val, scalar_t pad_val,
                                    const dim4 *input_shape, const dim4 *input_stride,
                                    int output_c, const dim2 *kernel, const padding_t *padding,
                                    const dim2 *stride, const dim2 *dilation,
                                    data_type_t output_dtype, data_type_t input_dtype,
                                    data_type_t weight_dtype, data_type_t kzp_dtype,
                                    bool result_add) {
    // Needs the value of kzp_val and not just its type, since a zero low byte changes which output
    // signs are allowed.
    check_asym_const(__func__, output_dtype, input_dtype, weight_dtype, kzp_dtype, kzp_val);
    asym_conv(output_addr, input_addr,
              asym_operands{weight_addr, false, kzp_val.u32, pad_val.u32, true, 0}, input_shape,
              input_stride, output_c, conv_window(kernel, padding, stride, dilation),
              output_dtype, input_dtype, weight_dtype, kzp_dtype, result_add);
}

// Per-channel variant: zero points and pad values are read from tensors, so both are given as
// local addresses and the output must be signed.
void tpu_bdc_int8_asym_pc_quant_conv2d(local_addr_t output_addr, local_addr_t input_addr,
                                       local_addr_t weight_addr, local_addr_t kzp_addr,
                                       local_addr_t pad_ins_addr, const dim4 *input_shape,
                                       const dim4 *input_stride, int output_c,
                                       const dim2 *kernel, const padding_t *padding,
                                       const dim2 *stride, const dim2 *dilation,
                                       data_type_t output_dtype, data_type_t input_dtype,
                                       data_type_t weight_dtype, data_type_t kzp_dtype,
                                       bool result_add) {
    check_asym_pc(__func__, output_dtype, input_dtype, weight_dtype, kzp_dtype);
    asym_conv(output_addr, input_addr,
              asym_operands{weight_addr, false, kzp_addr, pad_ins_addr, false, 0}, input_shape,
              input_stride, output_c, conv_window(kernel, padding, stride, dilation),
              output_dtype, input_dtype, weight_dtype, kzp_dtype, result_add);
}

// Kernel, zero point and pad value are all constants here, which leaves the input as the one
// operand read from local memory.
void tpu_bdc_int8_asym_quant_conv2d_kernel_const(
    local_addr_t output_addr, local_addr_t input_addr, scalar_t C, scalar_t kzp_val,
    scalar_t pad_val, const dim4 *input_shape, const dim4 *input_stride, int output_c,
    const dim2 *kernel, const padding_t *padding, const dim2 *stride, const dim2 *dilation,
    data_type_t output_dtype, data_type_t input_dtype, data_type_t weight_dtype,
    data_type_t kzp_dtype, bool result_add) {
    check_asym_const(__func__, output_dtype, input_dtype, weight_dtype, kzp_dtype, kzp_val);
    asym_conv(output_addr, input_addr,
              asym_operands{C.u32, true, kzp_val.u32, pad_val.u32, true, 0}, input_shape,
              input_stride, output_c, conv_window(kernel, padding, stride, dilation),
              output_dtype, input_dtype, weight_dtype, kzp_dtype, result_add);
}

void tpu_bdc_int8_asym_quant_conv2d_for_deconv2d(
    local_addr_t output_addr, local_addr_t input_addr, local_addr_t weight_addr, scalar_t kzp_val,
    scalar_t pad_val, scalar_t ins_val, const dim4 *input_shape, const dim4 *input_stride,
    int output_c, const dim2 *kernel, const dim2 *ins, const padding_t *padding,
    const dim2 *dilation, data_type_t output_dtype, data_type_t input_dtype,
    data_type_t weight_dtype, data_type_t kzp_dtype, bool result_add) {
    check_asym_const(__func__, output_dtype, input_dtype, weight_dtype, kzp_dtype, kzp_val);
    // The sole caller with a real ins_val: the elements inserted between inputs take this value,
    // which is separate from the pad value around the edges.
    asym_conv(output_addr, input_addr,
              asym_operands{weight_addr, false, kzp_val.u32, pad_val.u32, true, ins_val.u32},
              input_shape, input_stride, output_c, deconv_window(kernel, ins, padding, dilation),
              output_dtype, input_dtype, weight_dtype, kzp_dtype, result_add);
}

void tpu_bdc_int8_asym_pc_quant_conv2d_for_deconv2d(
    local_addr_t output_addr, local_addr_t input_addr, local_addr_t weight_addr,
    local_addr_t kzp_addr, local_addr_t pad_ins_addr, const dim4 *input_shape,
    const dim4 *input_stride, int output_c, const dim2 *kernel, const dim2 *ins,
    const padding_t *padding, const dim2 *dilation, data_type_t output_dtype,
    data_type_t input_dtype, data_type_t weight_dtype, data_type_t kzp_dtype, bool result_add) {
    check_asym_pc(__func__, output_dtype, input_dtype, weight_dtype, kzp_dtype);
    // ins_val stays 0 because this form receives no constant for inserted elements; pad_ins_addr
    // is the one address supplied beside the zero points.
    asym_conv(output_addr, input_addr,
              asym_operands{weight_addr, false, kzp_addr, pad_ins_addr, false, 0}, input_shape,
              input_stride, output_c, deconv_window(kernel, ins, padding, dilation),
              output_dtype, input_dtype, weight_dtype, kzp_dtype, result_add);
}

// ---- requantising convolutions -------------------------------------------------------

void tpu_bdc_conv2d_requant_pc(...) { not_supported(__func__, 11968); }
// The bare (...) lets a call with any argument list compile. No argument is read, since the
// refusal comes at once.
void tpu_bdc_conv2d_requant_C(...) { not_supported(__func__, 11995); }
void tpu_bdc_conv2d_requant_pc_asym_pc(...) { not_supported(__func__, __LINE__); }
void tpu_bdc_conv2d_requant_C_asym_pc(...) { not_supported(__func__, __LINE__); }
void tpu_bdc_conv2d_requant_C_asym_C(...) { not_supported(__func__, __LINE__); }
void tpu_bdc_conv2d_requant_pc_asym_C(...) { not_supported(__func__, __LINE__); }
void tpu_bdc_depthwise2d_requant_pc_asym_C(...) { not_supported(__func__, __LINE__); }
void tpu_bdc_depthwise2d_requant_C_sym_C(...) { not_supported(__func__, __LINE__); }
