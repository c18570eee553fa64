// Window operations on the tensor engine: max and average pooling, depthwise
// convolution and their ROI forms. Each follows the frame of every
// tensor-engine operation: type checks under the assertion switch, the window,
// pad and operand flags mapped onto one encoder call, the precision fields
// from the data types (code >> 1) and the signs from bit 0, the id record of
// the current section, the overflow guard.
#include "tpu_bdc_pool.h"

#include "atomic_pooling_depthwise_gen_cmd.h"
#include "base_def.h"
#include "pool_fields.h"
#include "qk_fatal.h"
#include "tpu_bdc_frame.h"
#include "tpu_kernel.h"
#include "tpu_utils.h"

static constexpr const char *QK_SRC_PATH = "qet9k/firmware_base/src/kernel/zelk";

// The line number recorded is that of the check inside its helper, since the macro expands there,
// while fn names the public operation that was called. A failure therefore needs both to be
// traced. The text is written by hand next to each condition, so changing one means changing the
// other.
#define POOL_REQ(fn, cond, text) QK_REQ_ASSERT_AT(cond, fn, __LINE__, text)

namespace {

using qk::bdc::issue;
using qk::bdc::prec_of;
using qk::bdc::sign_of;

// ---- window fields --------------------------------------------------------------------

struct window {
    // Both builders below fill this struct by position and the members are plain ints. Reordering
    // them would still compile but would silently swap, for example, strides with insertions.
    int kh, kw, stride_h, stride_w, ins_h, ins_w, dh, dw;
    // Pads are kept in top, bottom, left, right order, the same order in which the encoder calls
    // take them.
    int pad_t, pad_b, pad_l, pad_r;
    // Only the depthwise call forwards this flag. The pooling helpers ignore it, so a rotated
    // window would have no effect there.
    int rotate;
};

// A strided window; ins null means no insertion.
window strided(const dim2 *kernel, const padding_t *padding, const dim2 *stride,
               const dim2 *dilation, const dim2 *ins = nullptr) {
    // The null test covers ins alone; the other pointers are dereferenced at once and must be
    // valid. With a dense 3-wide kernel, stride 2 and pads 1 and 1, an input width of 7 gives (7 +
    // 2 - 3) / 2 + 1 = 4 output columns. That size is not computed here or passed on, so the
    // caller has to reserve room for it.
    return window{kernel->h,    kernel->w,       stride->h,     stride->w,
                  ins ? ins->h : 0, ins ? ins->w : 0, dilation->h, dilation->w,
                  padding->top, padding->bottom, padding->left, padding->right,
                  0};
}

// Transposed form: stride 1, insertions, kernel rotated by 180 degrees.
window transposed(const dim2 *kernel, const padding_t *padding, const dim2 *ins,
                  const dim2 *dilation) {
    // Unlike the strided form, ins must not be null. The upsampling of a transposed convolution is
    // expressed through insertions instead of a stride, so an upsampling factor of 2 corresponds
    // to stride 1 with one inserted position between neighbours. The pads are copied unchanged:
    // they are those of the equivalent forward convolution, and any conversion from
    // transposed-convolution padding has to be done before the call.
    return window{kernel->h,    kernel->w,       1,             1,
                  ins->h,       ins->w,          dilation->h,   dilation->w,
                  padding->top, padding->bottom, padding->left, padding->right,
                  1};
}

// ---- checks ---------------------------------------------------------------------------

void check_fp(const char *fn, data_type_t dtype) {
    // Shared by the float entry points that have a single data type. Because input and output then
    // have the same type, this one test covers both ends.
    POOL_REQ(fn, tpu_is_data_type_fp(dtype), "tpu_is_data_type_fp(dtype)");
}

// Max pooling selects an existing element and does no arithmetic that needs a wider result, so one
// dtype describes both input and output. Only the two 8-bit integer types pass.
void check_int8_max(const char *fn, data_type_t dtype) {
    POOL_REQ(fn, dtype == DT_INT8 || dtype == DT_UINT8, "dtype == DT_INT8 || dtype == DT_UINT8");
}

// Separate from the max-pooling check because these operations have distinct input and output
// types, and the failure text should name the parameter at fault.
void check_int8_input(const char *fn, data_type_t input_dtype) {
    POOL_REQ(fn, input_dtype == DT_INT8 || input_dtype == DT_UINT8,
             "input_dtype == DT_INT8 || input_dtype == DT_UINT8");
}

// The average-pooling encoder calls take a single sign argument, filled from the input type. This
// check is what makes that one value valid for the output as well: a signed input with an unsigned
// output is rejected here because the command has no way to express it.
void check_same_sign(const char *fn, data_type_t output_dtype, data_type_t input_dtype) {
    POOL_REQ(fn, sign_of(output_dtype) == sign_of(input_dtype),
             "((output_dtype) & 0x1) == ((input_dtype) & 0x1)");
}

// The input is held to 8 bits, but the output only has to be an integer type of the same
// signedness. That leaves room for a wider result, which is why the two precisions travel
// separately to the encoder.
void check_int8_avg(const char *fn, data_type_t output_dtype, data_type_t input_dtype) {
    POOL_REQ(fn, tpu_is_data_type_int(output_dtype), "tpu_is_data_type_int(output_dtype)");
    check_int8_input(fn, input_dtype);
    check_same_sign(fn, output_dtype, input_dtype);
}

// The output sign of the int8 depthwise forms: unsigned under relu, else the
// OR of the operand signs (the bias counted only when there is one).
void check_dw_sign(const char *fn, data_type_t output_dtype, data_type_t input_dtype,
                   data_type_t weight_dtype, data_type_t bias_dtype, bool has_bias,
                   bool do_relu) {
    // Sign 1 means signed and 0 unsigned, so OR-ing the signs says whether any operand can make
    // the result negative. With a uint8 input (0) and an int8 weight (1) the result is 0 | 1 = 1,
    // and the output must be signed. With both unsigned and no bias it is 0, and a signed output
    // is rejected.
    const int in_sign = sign_of(input_dtype), w_sign = sign_of(weight_dtype);
    // Relu comes first because it overrides the operand signs: it clamps negative results away, so
    // the output must be unsigned even when the input, weight or bias is signed.
    if (do_relu) {
        POOL_REQ(fn, !sign_of(output_dtype), "!((output_dtype) & 0x1)");
    } else if (has_bias) {
        // A signed bias alone is enough to require a signed output: uint8 input, uint8 weight and
        // a signed bias give 0 | 0 | 1 = 1.
        POOL_REQ(fn, sign_of(output_dtype) == (in_sign | w_sign | sign_of(bias_dtype)),
                 "((output_dtype) & 0x1) == (((input_dtype) & 0x1) | ((weight_dtype) & 0x1) | "
                 "((bias_dtype) & 0x1))");
    } else {
        // The sign of bias_dtype is deliberately left out on this path, so a caller without a bias
        // may pass either signedness there without changing the outcome.
        POOL_REQ(fn, sign_of(output_dtype) == (in_sign | w_sign),
                 "((output_dtype) & 0x1) == (((input_dtype) & 0x1) | ((weight_dtype) & 0x1))");
    }
}

void check_int8_dw(const char *fn, data_type_t output_dtype, data_type_t input_dtype,
                   data_type_t weight_dtype, data_type_t bias_dtype, bool has_bias,
                   bool do_relu) {
    // The output may be any integer type, since the right shift and output precision sent with the
    // command decide how far the accumulated sum is narrowed.
    POOL_REQ(fn, tpu_is_data_type_int(output_dtype), "tpu_is_data_type_int(output_dtype)");
    check_int8_input(fn, input_dtype);
    check_dw_sign(fn, output_dtype, input_dtype, weight_dtype, bias_dtype, has_bias, do_relu);
}

void check_int8_dw_deconv(const char *fn, data_type_t output_dtype, data_type_t input_dtype,
                          data_type_t weight_dtype, data_type_t bias_dtype, bool has_bias,
                          bool do_relu) {
    check_dw_sign(fn, output_dtype, input_dtype, weight_dtype, bias_dtype, has_bias, do_relu);
    // Comparing precisions instead of whole type codes drops bit 0, so the signed and the unsigned
    // 8-bit type both pass. Signedness has already been settled by the sign check above.
    POOL_REQ(fn, prec_of(input_dtype) == INT8, "((input_dtype) >> 1) == INT8");
    POOL_REQ(fn, prec_of(weight_dtype) == INT8, "((weight_dtype) >> 1) == INT8");
    // The bias type is only examined when a bias exists; otherwise bias_dtype is a placeholder and
    // must not cause a failure.
    if (has_bias) POOL_REQ(fn, prec_of(bias_dtype) == INT32, "((bias_dtype) >> 1) == INT32");
}

// Stricter than the plain average-pooling check: of the integer outputs only 8-bit and 16-bit
// precision pass, in either signedness. Both the average and the depthwise ROI forms use it.
void check_int8_roi_out(const char *fn, data_type_t output_dtype) {
    POOL_REQ(fn, prec_of(output_dtype) == INT8 || prec_of(output_dtype) == INT16,
             "((output_dtype) >> 1) == INT8 || ((output_dtype) >> 1) == INT16");
}

// ---- the encoder calls -----------------------------------------------------------------

// Max pooling: constant pad value, output precision = input precision.
void max_pool(local_addr_t output_addr, local_addr_t input_addr, const dim4 *shape,
              const window &w, uint32_t pad_val, int sign, int prec) {
    // The lambda captures everything by reference, including a window that is often a temporary of
    // the caller's expression. It is valid only while this call is running, so it must not be kept
    // for later. The node it receives comes from the issue helper and has to be handed to the
    // encoder as the last argument.
    issue([&](cmd_id_node *node) {
        atomic_max_pooling_gen_cmd(input_addr, pad_val, output_addr, shape->n, shape->c,
                                   shape->h, shape->w, w.kh, w.kw, w.stride_h, w.stride_w,
                                   w.ins_h, w.ins_w, w.dh, w.dw, w.pad_t, w.pad_b, w.pad_l,
                                   w.pad_r, 1, 0, sign, prec, PAD_CONSTANT, node);
    });
}

// Average pooling: pad and inserted positions 0, scale as the constant kernel.
void avg_pool(local_addr_t output_addr, local_addr_t input_addr, const dim4 *shape,
              const window &w, uint32_t scale, int rshift, int sign, int input_prec,
              int output_prec) {
    // The sum of the window is multiplied by scale, then shifted right by rshift for integer
    // types. A 2x2 integer average can use scale 1 and rshift 2: 10 + 20 + 30 + 40 = 100, and 100
    // >> 2 = 25. The divisor is thus entirely the caller's choice; nothing here derives it from
    // the kernel size.
    issue([&](cmd_id_node *node) {
        atomic_avg_pooling_gen_cmd(input_addr, 0, output_addr, shape->n, shape->c, shape->h,
                                   shape->w, w.kh, w.kw, w.stride_h, w.stride_w, w.ins_h, w.ins_w,
                                   w.dh, w.dw, w.pad_t, w.pad_b, w.pad_l, w.pad_r, 1, scale, 0,
                                   rshift, sign, input_prec, output_prec, PAD_CONSTANT, node);
    });
}

// Operands of one depthwise command beyond input and output.
struct dw_operands {
    // Which meaning applies is decided by kernel_is_const. Both are plain 32-bit values, so a
    // wrong flag is not caught by the compiler: an address would be used as a weight, or the
    // reverse.
    uint32_t weight;       // address, or the constant kernel value
    bool kernel_is_const;
    // Ignored when has_bias is false, in which case the encoder gets 0 instead, so callers need
    // not clear it.
    uint32_t bias_addr;
    bool has_bias;
    // Read together with pad_is_const, in the same way as weight and its flag. When it holds an
    // address, the insert values come from the pairs in memory and ins_val is left at 0.
    uint32_t pad_ins;      // the pad value, or the address of the pad/insert pairs
    bool pad_is_const;
    uint32_t ins_val;      // the constant insert value
};

// Signs, precisions and the shift of one depthwise command.
struct dw_format {
    // The signs are bit 0 of each type code and the precisions are the code shifted right by one,
    // so the two together carry the whole type. There is no output sign, because the checks tie it
    // to the operand signs and relu.
    int input_sign, weight_sign, bias_sign;
    int input_prec, output_prec;
    int rshift;
    bool do_relu;
    int round_mode;
};

void depthwise(local_addr_t output_addr, local_addr_t input_addr, const dw_operands &o,
               const dim4 *shape, const window &w, const dw_format &f) {
    issue([&](cmd_id_node *node) {
        // The bias takes part in three arguments that must agree. With a bias they are its
        // address, 0 and 1; without one they are 0, 1 and 0. Changing how a missing bias is
        // expressed means changing all three. The remaining arguments are positional integers, so
        // their order has to follow the encoder's signature exactly.
        atomic_depthwise_gen_cmd(
            input_addr, o.weight, o.has_bias ? o.bias_addr : 0, o.pad_ins, output_addr, shape->n,
            shape->c, shape->h, shape->w, w.kh, w.kw, w.stride_h, w.stride_w, w.ins_h, w.ins_w,
            w.dh, w.dw, w.pad_t, w.pad_b, w.pad_l, w.pad_r, o.kernel_is_const ? 1 : 0,
            o.has_bias ? 0 : 1, o.pad_is_const ? 1 : 0, o.ins_val, w.rotate, f.rshift,
            f.input_sign, f.weight_sign, f.bias_sign, o.has_bias ? 1 : 0, f.do_relu ? 1 : 0,
            f.input_prec, f.output_prec, PAD_CONSTANT, f.round_mode, node);
    });
}

// Float depthwise: pad and insert value 0, signs 0, output in the input type.
void fp_depthwise(local_addr_t output_addr, local_addr_t input_addr, local_addr_t weight_addr,
                  local_addr_t bias_addr, const dim4 *shape, const window &w, data_type_t dtype,
                  bool has_bias) {
    // The shift is 0 because float results are not rescaled, and the rounding mode merely fills
    // its slot. Weights always come from memory on this path; the constant-kernel float case
    // builds its own operands elsewhere.
    depthwise(output_addr, input_addr,
              dw_operands{weight_addr, false, bias_addr, has_bias, 0, true, 0}, shape, w,
              dw_format{0, 0, 0, prec_of(dtype), prec_of(dtype), 0, false, RM_HALF_TO_EVEN});
}

// One int8 depthwise command after fn's type checks: those of the transposed
// form when deconv, else those of the strided forms.
void int8_depthwise(const char *fn, bool deconv, local_addr_t output_addr,
                    local_addr_t input_addr, const dw_operands &o, const dim4 *shape,
                    const window &w, data_type_t output_dtype, data_type_t input_dtype,
                    data_type_t weight_dtype, data_type_t bias_dtype, int rshift, bool do_relu,
                    round_mode_t round_mode) {
    // Both branches end up applying the same output-sign rule. They differ in the rest: the
    // transposed set pins the input and weight to 8-bit precision and a present bias to 32-bit,
    // while the strided set asks for an integer output and an 8-bit input. The checks run before
    // the command is issued, and fn keeps the public operation's name in any failure.
    if (deconv)
        check_int8_dw_deconv(fn, output_dtype, input_dtype, weight_dtype, bias_dtype, o.has_bias,
                             do_relu);
    else
        check_int8_dw(fn, output_dtype, input_dtype, weight_dtype, bias_dtype, o.has_bias,
                      do_relu);
    depthwise(output_addr, input_addr, o, shape, w,
              dw_format{sign_of(input_dtype), sign_of(weight_dtype), sign_of(bias_dtype),
                        prec_of(input_dtype), prec_of(output_dtype), rshift, do_relu,
                        (int)round_mode});
}

}  // namespace

// ---- max pooling ---------------------------------------------------------------------------

void tpu_bdc_fp_max_pool2d(local_addr_t output_addr, local_addr_t input_addr,
                           const dim4 *input_shape, const dim2 *kernel, const padding_t *padding,
                           const dim2 *stride, const dim2 *dilation, data_type_t dtype,
                           scalar_t pad_val) {
    check_fp(__func__, dtype);
    // The pad value is passed as its raw 32 bits without conversion, so the caller must already
    // have stored it in the representation of dtype. The sign is fixed at 0 for floats.
    max_pool(output_addr, input_addr, input_shape, strided(kernel, padding, stride, dilation),
             pad_val.u32, 0, prec_of(dtype));
}

void tpu_bdc_int8_max_pool2d(local_addr_t output_addr, local_addr_t input_addr,
                             const dim4 *input_shape, const dim2 *kernel,
                             const padding_t *padding, const dim2 *stride, const dim2 *dilation,
                             data_type_t dtype, scalar_t pad_val) {
    // INT8 and UINT8 share one precision code, so the sign argument is what makes the comparison
    // signed or unsigned. The same byte 0xFF is the largest value as uint8 but -1 as int8.
    check_int8_max(__func__, dtype);
    max_pool(output_addr, input_addr, input_shape, strided(kernel, padding, stride, dilation),
             pad_val.u32, sign_of(dtype), prec_of(dtype));
}

// ---- average pooling -------------------------------------------------------------------------

void tpu_bdc_fp_ins_avg_pool2d(local_addr_t output_addr, local_addr_t input_addr,
                               const dim4 *input_shape, const dim2 *kernel,
                               const padding_t *padding, const dim2 *stride,
                               const dim2 *dilation, const dim2 *ins, data_type_t dtype,
                               scalar_t scale) {
    check_fp(__func__, dtype);
    // Scale is handed over as raw bits, so it must be a float in the format the command expects: a
    // true 2x2 mean needs 0.25. The first 0 after it is the shift, which floats do not use, and
    // the second is the sign.
    avg_pool(output_addr, input_addr, input_shape,
             strided(kernel, padding, stride, dilation, ins), scale.u32, 0, 0, prec_of(dtype),
             prec_of(dtype));
}

void tpu_bdc_fp_avg_pool2d(local_addr_t output_addr, local_addr_t input_addr,
                           const dim4 *input_shape, const dim2 *kernel, const padding_t *padding,
                           const dim2 *stride, const dim2 *dilation, data_type_t dtype,
                           scalar_t scale) {
    // Repeats the check that the called function makes, so that a wrong type is reported under
    // this function's name and not under that of the more general one.
    check_fp(__func__, dtype);
    // The general form takes insertions by pointer, so zeros are supplied from a local. It stays
    // alive for the whole call, which is as long as it is needed.
    const dim2 no_ins = {0, 0};
    tpu_bdc_fp_ins_avg_pool2d(output_addr, input_addr, input_shape, kernel, padding, stride,
                              dilation, &no_ins, dtype, scale);
}

// Here ins comes before dilation, whereas the float form with insertions takes dilation first.
// Both are const dim2 pointers, so swapping them compiles without a warning.
void tpu_bdc_int8_ins_avg_pool2d(local_addr_t output_addr, local_addr_t input_addr,
                                 const dim4 *input_shape, const dim2 *kernel,
                                 const padding_t *padding, const dim2 *stride, const dim2 *ins,
                                 const dim2 *dilation, data_type_t output_dtype,
                                 data_type_t input_dtype, scalar_t scale, int rshift) {
    check_int8_avg(__func__, output_dtype, input_dtype);
    avg_pool(output_addr, input_addr, input_shape,
             strided(kernel, padding, stride, dilation, ins), scale.u32, rshift,
             sign_of(input_dtype), prec_of(input_dtype), prec_of(output_dtype));
}

void tpu_bdc_int8_avg_pool2d(local_addr_t output_addr, local_addr_t input_addr,
                             const dim4 *input_shape, const dim2 *kernel,
                             const padding_t *padding, const dim2 *stride, const dim2 *dilation,
                             data_type_t output_dtype, data_type_t input_dtype, scalar_t scale,
                             int rshift) {
    check_int8_avg(__func__, output_dtype, input_dtype);
    // Differs from the form with insertions only in leaving ins at its null default, which the
    // window builder turns into 0 and 0.
    avg_pool(output_addr, input_addr, input_shape, strided(kernel, padding, stride, dilation),
             scale.u32, rshift, sign_of(input_dtype), prec_of(input_dtype),
             prec_of(output_dtype));
}

// ---- depthwise ---------------------------------------------------------------------------------

void tpu_bdc_fp_depthwise2d(local_addr_t output_addr, local_addr_t input_addr,
                            local_addr_t weight_addr, local_addr_t bias_addr,
                            const dim4 *input_shape, const dim2 *kernel, const padding_t *padding,
                            const dim2 *stride, const dim2 *dilation, data_type_t dtype,
                            bool has_bias) {
    check_fp(__func__, dtype);
    fp_depthwise(output_addr, input_addr, weight_addr, bias_addr, input_shape,
                 strided(kernel, padding, stride, dilation), dtype, has_bias);
}

// The parameters run stride, ins, dilation, but the window builder wants stride, dilation, ins.
// The call below reorders them on purpose.
void tpu_bdc_fp_ins_depthwise(local_addr_t output_addr, local_addr_t input_addr,
                              local_addr_t weight_addr, local_addr_t bias_addr,
                              const dim4 *input_shape, const dim2 *kernel,
                              const padding_t *padding, const dim2 *stride, const dim2 *ins,
                              const dim2 *dilation, data_type_t dtype, bool has_bias) {
    check_fp(__func__, dtype);
    fp_depthwise(output_addr, input_addr, weight_addr, bias_addr, input_shape,
                 strided(kernel, padding, stride, dilation, ins), dtype, has_bias);
}

void tpu_bdc_int8_depthwise2d(local_addr_t output_addr, local_addr_t input_addr,
                              local_addr_t weight_addr, local_addr_t bias_addr, scalar_t pad_val,
                              const dim4 *input_shape, const dim2 *kernel,
                              const padding_t *padding, const dim2 *stride, const dim2 *dilation,
                              data_type_t output_dtype, data_type_t input_dtype,
                              data_type_t weight_dtype, data_type_t bias_dtype, int rshift,
                              bool has_bias, bool do_relu, round_mode_t round_mode) {
    // One pad value serves all channels. The insert value of 0 has no effect because this window
    // has no insertions.
    const dw_operands o{weight_addr, false, bias_addr, has_bias, pad_val.u32, true, 0};
    int8_depthwise(__func__, false, output_addr, input_addr, o, input_shape,
                   strided(kernel, padding, stride, dilation), output_dtype, input_dtype,
                   weight_dtype, bias_dtype, rshift, do_relu, round_mode);
}

void tpu_bdc_int8_depthwise2d_kernel_const(
    local_addr_t output_addr, local_addr_t input_addr, local_addr_t bias_addr, scalar_t C,
    scalar_t pad_val, const dim4 *input_shape, const dim2 *kernel, const padding_t *padding,
    const dim2 *stride, const dim2 *dilation, data_type_t output_dtype, data_type_t input_dtype,
    data_type_t weight_dtype, data_type_t bias_dtype, int rshift, bool has_bias, bool do_relu,
    round_mode_t round_mode) {
    // The constant's raw bits take the place of the weight address, and the flag beside them says
    // so. weight_dtype still matters: it supplies the sign with which the constant is read and
    // takes part in the output-sign check.
    const dw_operands o{C.u32, true, bias_addr, has_bias, pad_val.u32, true, 0};
    int8_depthwise(__func__, false, output_addr, input_addr, o, input_shape,
                   strided(kernel, padding, stride, dilation), output_dtype, input_dtype,
                   weight_dtype, bias_dtype, rshift, do_relu, round_mode);
}

void tpu_bdc_int8_pc_pad_depthwise2d(
    local_addr_t output_addr, local_addr_t input_addr, local_addr_t weight_addr,
    local_addr_t bias_addr, local_addr_t pad_ins_addr, const dim4 *input_shape,
    const dim2 *kernel, const padding_t *padding, const dim2 *stride, const dim2 *dilation,
    data_type_t output_dtype, data_type_t input_dtype, data_type_t weight_dtype,
    data_type_t bias_dtype, int rshift, bool has_bias, bool do_relu, round_mode_t round_mode) {
    // The pad slot carries an address here, so pad_is_const must be false. This is the only
    // difference from the ordinary strided form.
    const dw_operands o{weight_addr, false, bias_addr, has_bias, pad_ins_addr, false, 0};
    int8_depthwise(__func__, false, output_addr, input_addr, o, input_shape,
                   strided(kernel, padding, stride, dilation), output_dtype, input_dtype,
                   weight_dtype, bias_dtype, rshift, do_relu, round_mode);
}

// The inserted positions stand for real zeros, which the pad value encodes:
// pad_val goes into both the pad and the insert slot.
void tpu_bdc_int8_depthwise_for_deconv2d(
    local_addr_t output_addr, local_addr_t input_addr, local_addr_t weight_addr,
    local_addr_t bias_addr, scalar_t pad_val, const dim4 *input_shape, const dim2 *kernel,
    const padding_t *padding, const dim2 *ins, const dim2 *dilation, data_type_t output_dtype,
    data_type_t input_dtype, data_type_t weight_dtype, data_type_t bias_dtype, int rshift,
    bool has_bias, bool do_relu, round_mode_t round_mode) {
    // For a uint8 input whose zero point is 128, real zero is stored as 128. Inserting a literal 0
    // would stand for a real value of -128 steps and distort every window that covers an inserted
    // position, so 128 has to go into both slots.
    const dw_operands o{weight_addr, false, bias_addr, has_bias, pad_val.u32, true, pad_val.u32};
    int8_depthwise(__func__, true, output_addr, input_addr, o, input_shape,
                   transposed(kernel, padding, ins, dilation), output_dtype, input_dtype,
                   weight_dtype, bias_dtype, rshift, do_relu, round_mode);
}

void tpu_bdc_int8_pc_pad_depthwise_for_deconv2d(
    local_addr_t output_addr, local_addr_t input_addr, local_addr_t weight_addr,
    local_addr_t bias_addr, local_addr_t pad_ins_addr, const dim4 *input_shape,
    const dim2 *kernel, const padding_t *padding, const dim2 *ins, const dim2 *dilation,
    data_type_t output_dtype, data_type_t input_dtype, data_type_t weight_dtype,
    data_type_t bias_dtype, int rshift, bool has_bias, bool do_relu, round_mode_t round_mode) {
    // The window does have insertions, but their values come from the pairs at pad_ins_addr, so
    // the constant insert value stays 0.
    const dw_operands o{weight_addr, false, bias_addr, has_bias, pad_ins_addr, false, 0};
    int8_depthwise(__func__, false, output_addr, input_addr, o, input_shape,
                   transposed(kernel, padding, ins, dilation), output_dtype, input_dtype,
                   weight_dtype, bias_dtype, rshift, do_relu, round_mode);
}

// A convolution operation that issues this family's depthwise command: the
// float convolution checks, the operand signs from the data types.
void tpu_bdc_fp_depthwise_for_deconv2d(local_addr_t output_addr, local_addr_t input_addr,
                                       local_addr_t weight_addr, local_addr_t bias_addr,
                                       const dim4 *input_shape, const dim2 *kernel,
                                       const dim2 *ins, const padding_t *padding,
                                       const dim2 *dilation, data_type_t output_dtype,
                                       data_type_t input_dtype, bool kernel_is_const,
                                       bool has_bias) {
    POOL_REQ(__func__, tpu_is_data_type_fp(output_dtype), "tpu_is_data_type_fp(output_dtype)");
    POOL_REQ(__func__, tpu_is_data_type_fp(input_dtype), "tpu_is_data_type_fp(input_dtype)");
    // A narrower float input may be widened to FP32 during the operation, but no other change of
    // type passes. An FP32 input therefore always requires an FP32 output.
    POOL_REQ(__func__, output_dtype == input_dtype || output_dtype == DT_FP32,
             "output_dtype == input_dtype || output_dtype == DT_FP32");
    const int sign = sign_of(input_dtype);
    depthwise(output_addr, input_addr,
              dw_operands{weight_addr, kernel_is_const, bias_addr, has_bias, 0, true, 0},
              input_shape, transposed(kernel, padding, ins, dilation),
              dw_format{sign, sign, sign, prec_of(input_dtype), prec_of(output_dtype), 0, false,
                        RM_HALF_TO_EVEN});
}

// ---- ROI forms ------------------------------------------------------------------------------------

void tpu_bdc_fp_roi_max_pool2d(local_addr_t output_addr, local_addr_t input_addr,
                               local_addr_t roi_addr, const dim4 *input_shape, int output_w,
                               const dim2 *kernel, data_type_t dtype, scalar_t pad_val) {
    check_fp(__func__, dtype);
    // The ROI command takes no pads, strides, dilation or insertions, so no window is built. The
    // caller states the output width directly, while the kernel size and the input shape are
    // passed as they are.
    issue([&](cmd_id_node *node) {
        atomic_roi_max_pooling_gen_cmd(input_addr, roi_addr, output_addr, input_shape->n,
                                       input_shape->c, input_shape->h, input_shape->w, output_w,
                                       kernel->h, kernel->w, pad_val.u32, 0, prec_of(dtype), node);
    });
}

void tpu_bdc_int8_roi_max_pool2d(local_addr_t output_addr, local_addr_t input_addr,
                                 local_addr_t roi_addr, const dim4 *input_shape, int output_w,
                                 const dim2 *kernel, data_type_t dtype, scalar_t pad_val) {
    check_int8_max(__func__, dtype);
    issue([&](cmd_id_node *node) {
        atomic_roi_max_pooling_gen_cmd(input_addr, roi_addr, output_addr, input_shape->n,
                                       input_shape->c, input_shape->h, input_shape->w, output_w,
                                       kernel->h, kernel->w, pad_val.u32, sign_of(dtype),
                                       prec_of(dtype), node);
    });
}

// pad_val precedes scale in this signature, but the encoder takes scale first. Both are scalar_t
// and both are sent as raw 32 bits, so a mix-up on either side would go unnoticed by the compiler.
void tpu_bdc_fp_roi_avg_pool2d(local_addr_t output_addr, local_addr_t input_addr,
                               local_addr_t roi_addr, const dim4 *input_shape, int output_w,
                               const dim2 *kernel, data_type_t dtype, scalar_t pad_val,
                               scalar_t scale) {
    check_fp(__func__, dtype);
    issue([&](cmd_id_node *node) {
        atomic_roi_avg_pooling_gen_cmd(input_addr, roi_addr, output_addr, input_shape->n,
                                       input_shape->c, input_shape->h, input_shape->w, output_w,
                                       kernel->h, kernel->w, scale.u32, pad_val.u32, 0,
                                       prec_of(dtype), prec_of(dtype), node);
    });
}

void tpu_bdc_int8_roi_avg_pool2d(local_addr_t output_addr, local_addr_t input_addr,
                                 local_addr_t roi_addr, const dim4 *input_shape, int output_w,
                                 const dim2 *kernel, data_type_t output_dtype,
                                 data_type_t input_dtype, scalar_t pad_val, scalar_t scale) {
    // The three checks together give the encoder what it assumes: an 8-bit input, an 8-bit or
    // 16-bit output, and one sign valid for both. There is no shift parameter in this form, so
    // scale is the only rescaling the caller controls.
    check_int8_roi_out(__func__, output_dtype);
    check_int8_input(__func__, input_dtype);
    check_same_sign(__func__, output_dtype, input_dtype);
    issue([&](cmd_id_node *node) {
        atomic_roi_avg_pooling_gen_cmd(input_addr, roi_addr, output_addr, input_shape->n,
                                       input_shape->c, input_shape->h, input_shape->w, output_w,
                                       kernel->h, kernel->w, scale.u32, pad_val.u32,
                                       sign_of(input_dtype), prec_of(input_dtype),
                                       prec_of(output_dtype), node);
    });
}

void tpu_bdc_fp_roi_depthwise2d(local_addr_t output_addr, local_addr_t input_addr,
                                local_addr_t weight_addr, local_addr_t roi_addr,
                                const dim4 *input_shape, int output_w, const dim2 *kernel,
                                data_type_t dtype, scalar_t pad_val) {
    // The condition is constantly false, so wherever the requirement check is active, each call is
    // reported as unsupported regardless of its arguments.
    POOL_REQ(__func__, false, "0 && \"Not supported\"");
    issue([&](cmd_id_node *node) {
        atomic_roi_depthwise_gen_cmd(input_addr, weight_addr, roi_addr, output_addr,
                                     input_shape->n, input_shape->c, input_shape->h,
                                     input_shape->w, output_w, kernel->h, kernel->w, pad_val.u32,
                                     0, 0, 0, 0, prec_of(dtype), prec_of(dtype), node);
    });
}

void tpu_bdc_int8_roi_depthwise2d(local_addr_t output_addr, local_addr_t input_addr,
                                  local_addr_t weight_addr, local_addr_t roi_addr,
                                  const dim4 *input_shape, int output_w, const dim2 *kernel,
                                  data_type_t output_dtype, data_type_t input_dtype,
                                  data_type_t weight_dtype, scalar_t pad_val) {
    check_int8_roi_out(__func__, output_dtype);
    check_int8_input(__func__, input_dtype);
    POOL_REQ(__func__, weight_dtype == DT_INT8 || weight_dtype == DT_UINT8,
             "weight_dtype == DT_INT8 || weight_dtype == DT_UINT8");
    // The same rule as for ordinary depthwise without relu or bias, neither of which this form
    // offers. A uint8 input with an int8 weight gives 0 | 1 = 1, so the output has to be signed;
    // only two unsigned operands allow an unsigned output.
    POOL_REQ(__func__, sign_of(output_dtype) == (sign_of(input_dtype) | sign_of(weight_dtype)),
             "((output_dtype) & 0x1) == (((input_dtype) & 0x1) | ((weight_dtype) & 0x1))");
    issue([&](cmd_id_node *node) {
        // The encoder takes the weight address before the ROI address. All four addresses have the
        // same type, so their order has to be checked by eye when this call is edited.
        atomic_roi_depthwise_gen_cmd(input_addr, weight_addr, roi_addr, output_addr,
                                     input_shape->n, input_shape->c, input_shape->h,
                                     input_shape->w, output_w, kernel->h, kernel->w, pad_val.u32,
                                     0, 0, sign_of(input_dtype), sign_of(weight_dtype),
                                     prec_of(input_dtype), prec_of(output_dtype), node);
    });
}
