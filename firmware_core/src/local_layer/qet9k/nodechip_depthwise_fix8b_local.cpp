// Symmetric and asymmetric int8 depthwise tiles.

#include "base_def.h"
#include "local_binary_util.h"
#include "local_conv_util.h"
#include "nodechip_conv_quant_local.h"
#include "nodechip_requant.h"
#include "qk_fatal.h"
#include "tpu_bdc_act.h"
#include "tpu_bdc_eltwise.h"
#include "tpu_bdc_int.h"
#include "tpu_bdc_pool.h"

// Runs 8-bit depthwise convolutions on tiles already in local memory, through two entry points.
// The symmetric one finishes in one of two ways: the convolution command shifts the sum itself, or
// 32-bit sums go to a buffer and are requantised from a record. The asymmetric one fills an
// asym_depthwise with addresses and types, then picks a constant or a per-channel form. Both forms
// rest on sum((w - k) * x) = sum(w * x) - k * sum(x): one pass yields the plain sum, a second
// yields the zero-point correction, and the difference may then be requantised.
static constexpr const char *QK_SRC_PATH =
    "firmware_core/src/local_layer/qet9k/nodechip_depthwise_fix8b_local";

namespace {

data_type_t int8_type(int sign) { return sign ? DT_INT8 : DT_UINT8; }

// Clears the whole 32-bit word, so the value reads as 0 in whichever integer type the padding
// takes.
scalar_t zero_scalar() {
    scalar_t s;
    s.u32 = 0;
    return s;
}

// The requantised type of the asymmetric and per-channel forms.
data_type_t requant_type(int if_relu) { return if_relu ? DT_UINT8 : DT_INT8; }

// The record is read from local memory, so it must be loaded before the call. Both entry points
// pass 32-bit sums as src.
void requant_per_channel(local_addr_t src, local_addr_t dst, local_addr_t record,
                         const dim4 &shape, data_type_t src_dtype, data_type_t dst_dtype,
                         round_mode_t round_mode) {
    nodechip_requant_int_local(src, dst, record, 0, shape.n, shape.c, shape.h, shape.w, true, 0,
                               0, 0, src_dtype, dst_dtype, 2, round_mode);
}

// The asymmetric depthwise's window and types, shared by its two forms.
struct asym_depthwise {
    // dest equals result when requantisation follows, so the subtraction then runs in place.
    // Otherwise it is the caller's output.
    local_addr_t input, weight, bias, result, correction, dest;
    dim4 shape, out_shape;
    // Borrowed from the caller, not copied, so they must stay valid until the last command has
    // been issued.
    const dim2 *kernel, *stride, *dilation;
    const padding_t *pad;
    int has_bias;
    data_type_t in_dt, w_dt, kzp_dt, bias_dt, res_dt, sum_dt, corr_dt;
    round_mode_t round_mode;

    // dest = result - correction, saturated in 32 bits.
    void subtract() const {
        // The operands may be unsigned while the difference is negative: a sum of 10 less a
        // correction of 16 is -6, which is why res_dt is separate from sum_dt and corr_dt.
        tpu_bdc_int_sub(dest, result, correction, &out_shape, nullptr, nullptr, nullptr, res_dt,
                        sum_dt, corr_dt, 0, RM_HALF_AWAY_FROM_ZERO, true);
    }
};

// Handles a zero point and a pad value that are both constants. With x = {3, 5}, w = {4, 6} and k
// = 2, the first pass gives 42, the second 2 * 8 = 16, and the difference 26 equals 3 * 2 + 5 * 4.
void int8_asym_quant_depthwise(const asym_depthwise &a, int kzp_val, int pad_val,
                               bool unsigned_result) {
    QK_REQ_ASSERT_AT(!unsigned_result, "int8_asym_quant_depthwise", 162,
                     "output_dtype == DT_INT32");
    const scalar_t pad = qk_local::int32_const(pad_val, a.in_dt);
    const scalar_t kzp = qk_local::int32_const(kzp_val, a.kzp_dt);
    // The zero point is an 8-bit operand, so only the low byte of the packed constant decides.
    const bool kzp_zero = (kzp.u32 & 0xff) == 0;
    // With k = 0 the correction would be zero, so one pass writes straight to dest, and result and
    // correction need no separate space.
    if (kzp_zero) {
        tpu_bdc_int8_depthwise2d(a.dest, a.input, a.weight, a.bias, pad, &a.shape, a.kernel,
                                 a.pad, a.stride, a.dilation, a.sum_dt, a.in_dt, a.w_dt,
                                 a.bias_dt, 0, a.has_bias, false, a.round_mode);
        return;
    }
    tpu_bdc_int8_depthwise2d(a.result, a.input, a.weight, a.bias, pad, &a.shape, a.kernel, a.pad,
                             a.stride, a.dilation, a.sum_dt, a.in_dt, a.w_dt, a.bias_dt, 0,
                             a.has_bias, false, a.round_mode);
    // Same input, pad value and window as the first pass, so padded cells are corrected too. The
    // bias is left out here, because adding it to both passes would cancel it.
    tpu_bdc_int8_depthwise2d_kernel_const(a.correction, a.input, 0, kzp, pad, &a.shape, a.kernel,
                                          a.pad, a.stride, a.dilation, a.corr_dt, a.in_dt,
                                          a.kzp_dt, a.corr_dt, 0, false, false, a.round_mode);
    a.subtract();
}

// Same two passes, with the zero point and pad value read per channel from local memory.
// kzp_kernel is scratch space that must hold a full kernel for each channel.
void int8_asym_pc_quant_depthwise(const asym_depthwise &a, local_addr_t kzp_addr,
                                  local_addr_t pad_addr, local_addr_t kzp_kernel,
                                  bool unsigned_result) {
    QK_REQ_ASSERT_AT(!unsigned_result, "int8_asym_pc_quant_depthwise", 247,
                     "output_dtype == DT_INT32");
    tpu_bdc_int8_pc_pad_depthwise2d(a.result, a.input, a.weight, a.bias, pad_addr, &a.shape,
                                    a.kernel, a.pad, a.stride, a.dilation, a.sum_dt, a.in_dt,
                                    a.w_dt, a.bias_dt, 0, a.has_bias, false, a.round_mode);
    // Every tap of channel k's kernel is its zero point.
    const dim4 kshape = {1, a.shape.c, a.kernel->h, a.kernel->w};
    // Zero strides in h and w make the copy reread one value per channel: for a 3x3 kernel, the
    // same byte fills all nine taps.
    const dim4 src_stride = {0, 1, 0, 0};
    dim4 dst_stride;
    tpu_compact_stride(&dst_stride, tpu_npu_index(kzp_kernel), &kshape);
    tpu_bdc_cpy(kzp_kernel, kzp_addr, &kshape, &dst_stride, &src_stride, a.kzp_dt);
    tpu_bdc_int8_pc_pad_depthwise2d(a.correction, a.input, kzp_kernel, 0, pad_addr, &a.shape,
                                    a.kernel, a.pad, a.stride, a.dilation, a.corr_dt, a.in_dt,
                                    a.kzp_dt, a.corr_dt, 0, false, false, a.round_mode);
    a.subtract();
}

}  // namespace

void nodechip_depthwise_fix8b_normal_local(
    local_addr_t input_local_addr, local_addr_t weight_local_addr, local_addr_t bias_local_addr,
    local_addr_t output_local_addr, local_addr_t buffer_local_addr, const dim4 *input_shape,
    int oh, int ow, int kh, int kw, int stride_h, int stride_w, int pad_top, int pad_bottom,
    int pad_left, int pad_right, int dilation_h, int dilation_w, int has_bias, int if_relu,
    int relu_upper_limit, int rshift, int do_requant, int input_sign, int weight_sign,
    int bias_sign, data_type_t output_dtype, round_mode_t round_mode) {
    // Both checks run before the requantising branch, so they bind that path as well.
    QK_REQ_ASSERT_AT(rshift >= 0, "nodechip_depthwise_fix8b_normal_local", 42, "rshift_num >= 0");
    const int res_sign = input_sign || weight_sign || (has_bias && bias_sign);
    // The low bit of the type code is matched against signedness. Signed input without ReLU needs
    // an output type with that bit set; with ReLU the bit must be clear.
    QK_REQ_ASSERT_AT((int)(output_dtype & 0x1) == (res_sign && !if_relu),
                     "nodechip_depthwise_fix8b_normal_local", 45,
                     "(int)(output_dtype & 0x1) == res_sign");
    const dim2 kernel = {kh, kw}, stride = {stride_h, stride_w};
    const dim2 dilation = {dilation_h, dilation_w};
    const padding_t pad = {pad_top, pad_bottom, pad_left, pad_right};
    const dim4 out_shape = {input_shape->n, input_shape->c, oh, ow};
    const data_type_t in_dt = int8_type(input_sign), w_dt = int8_type(weight_sign);
    const data_type_t bias_dt = bias_sign ? DT_INT32 : DT_UINT32;

    if (do_requant) {
        const data_type_t res_dt = res_sign ? DT_INT32 : DT_UINT32;
        const int c_rows = (input_shape->c + NPU_NUM - 1) / NPU_NUM;
        // bias_local_addr serves as both the requantisation record and the bias here. The bias
        // starts 12 past the start of the last 64-wide row, so two channel rows give an offset of
        // 12 + 64 = 76.
        const local_addr_t bias = bias_local_addr + 12 + 64 * (c_rows - 1);
        // The shift is 0, so the requantisation step receives the full 32-bit sum.
        tpu_bdc_int8_depthwise2d(buffer_local_addr, input_local_addr, weight_local_addr, bias,
                                 zero_scalar(), input_shape, &kernel, &pad, &stride, &dilation,
                                 res_dt, in_dt, w_dt, bias_dt, 0, has_bias, false, round_mode);
        requant_per_channel(buffer_local_addr, output_local_addr, bias_local_addr, out_shape,
                            res_dt, requant_type(if_relu), round_mode);
        return;
    }

    // A signed result under ReLU keeps 32 bits until the ReLU, except for an
    // 8-bit unsigned output, which the command's own ReLU produces.
    const bool wide = if_relu && res_sign && output_dtype != DT_UINT8;
    // 32-bit values would overrun a 16-bit output tile, so they stay in the buffer until the cast.
    // A 32-bit output is rectified in place.
    const bool via_buffer = wide && output_dtype == DT_UINT16;
    const data_type_t res_dt = wide ? DT_INT32 : output_dtype;
    const local_addr_t dest = via_buffer ? buffer_local_addr : output_local_addr;
    tpu_bdc_int8_depthwise2d(dest, input_local_addr, weight_local_addr, bias_local_addr,
                             zero_scalar(), input_shape, &kernel, &pad, &stride, &dilation,
                             res_dt, in_dt, w_dt, bias_dt, rshift, has_bias,
                             if_relu && output_dtype == DT_UINT8, round_mode);
    if (!if_relu) return;
    if (wide) tpu_bdc_relu(dest, dest, &out_shape, nullptr, nullptr, DT_INT32);
    // After the ReLU no value is negative, so reading the signed words as unsigned for the cast
    // changes nothing.
    if (via_buffer)
        tpu_bdc_cast(output_local_addr, buffer_local_addr, &out_shape, nullptr, nullptr,
                     DT_UINT16, DT_UINT32, RM_TOWARDS_ZERO);
    // A limit of zero or less means no cap. With a limit of 6, a 9 becomes 6.
    if (relu_upper_limit > 0)
        tpu_bdc_min_C(output_local_addr, output_local_addr,
                      qk_local::int32_const(relu_upper_limit, output_dtype), &out_shape, nullptr,
                      nullptr, output_dtype);
}

void nodechip_depthwise_quant_asym_local(
    local_addr_t input_local_addr, local_addr_t weight_local_addr, local_addr_t bias_local_addr,
    local_addr_t kzp_local_addr, local_addr_t pad_local_addr, local_addr_t requant_local_addr,
    local_addr_t output_local_addr, local_addr_t result_local_addr,
    local_addr_t correction_local_addr, local_addr_t kzp_kernel_local_addr,
    const dim4 *input_shape, const dim2 *kernel, const dim2 *stride, const dim2 *dilation,
    const padding_t *pad, int kzp_is_const, int pad_insert_is_const, int kzp_val, int pad_val,
    int has_bias, int do_requant, int if_relu, data_type_t input_dtype, data_type_t weight_dtype,
    data_type_t kzp_dtype, data_type_t bias_dtype, data_type_t output_dtype,
    round_mode_t round_mode) {
    (void)output_dtype;  // the requantised type follows if_relu
    const int oh = qk_local::window_out(
        qk_local::window_span(input_shape->h, pad->top, pad->bottom, kernel->h, dilation->h),
        stride->h);
    const int ow = qk_local::window_out(
        qk_local::window_span(input_shape->w, pad->left, pad->right, kernel->w, dilation->w),
        stride->w);
    const bool all_unsigned =
        !tpu_is_data_type_signed(input_dtype) && !tpu_is_data_type_signed(weight_dtype) &&
        !tpu_is_data_type_signed(kzp_dtype) && !tpu_is_data_type_signed(bias_dtype);
    const bool kzp_const_zero =
        kzp_is_const && (qk_local::int32_const(kzp_val, kzp_dtype).u32 & 0xff) == 0;
    // Both forms assert that this is false, so an all-unsigned call with a constant zero point of
    // 0 is rejected.
    const bool unsigned_result = all_unsigned && kzp_const_zero;
    const bool corr_signed =
        tpu_is_data_type_signed(input_dtype) || tpu_is_data_type_signed(kzp_dtype);

    asym_depthwise a;
    a.input = input_local_addr;
    a.weight = weight_local_addr;
    a.bias = bias_local_addr;
    a.result = result_local_addr;
    a.correction = correction_local_addr;
    // The requantisation at the end reads from result, so the final sums must land there. Without
    // it they go to the output as 32-bit values.
    a.dest = do_requant ? result_local_addr : output_local_addr;
    a.shape = *input_shape;
    a.out_shape = {input_shape->n, input_shape->c, oh, ow};
    a.kernel = kernel;
    a.stride = stride;
    a.dilation = dilation;
    a.pad = pad;
    a.has_bias = has_bias;
    a.in_dt = input_dtype;
    a.w_dt = weight_dtype;
    a.kzp_dt = kzp_dtype;
    a.bias_dt = bias_dtype;
    a.res_dt = unsigned_result ? DT_UINT32 : DT_INT32;
    a.corr_dt = corr_signed ? DT_INT32 : DT_UINT32;
    // The depthwise command's result sign is that of its operands, the bias
    // counted only when there is one: an all-unsigned weight sum is produced
    // unsigned and subtracted from there.
    a.sum_dt = tpu_is_data_type_signed(input_dtype) || tpu_is_data_type_signed(weight_dtype) ||
                       (has_bias && tpu_is_data_type_signed(bias_dtype))
                   ? DT_INT32
                   : DT_UINT32;
    a.round_mode = round_mode;

    // One non-constant value is enough to take the per-channel form, which reads both from memory.
    // The caller must then fill both kzp_local_addr and pad_local_addr, even if the other value is
    // constant.
    if (kzp_is_const && pad_insert_is_const)
        int8_asym_quant_depthwise(a, kzp_val, pad_val, unsigned_result);
    else
        int8_asym_pc_quant_depthwise(a, kzp_local_addr, pad_local_addr, kzp_kernel_local_addr,
                                     unsigned_result);
    if (do_requant)
        requant_per_channel(result_local_addr, output_local_addr, requant_local_addr, a.out_shape,
                            a.res_dt, requant_type(if_relu), round_mode);
}
