// Int8 batchnorm-scale of a local tile: input x scale[c] + bias[c] in 16
// bits, shifted by the signed per-channel shift and saturated to 8 bits.
// Version 0 takes one operation per step; version 10 fuses the add and the
// shift into one per-channel-shift add.
#include "local_binary_util.h"
#include "nodechip_norm.h"
#include "tpu_bdc_int.h"

// Multiplies the tile by its channel scales into a 16-bit buffer that both versions share. The
// checks and the type choices come first, and one signed operand is enough to make the product and
// the sum signed. Version 0 then works in place in the buffer until the last narrowing, while
// version 10 writes the output straight from the fused add unless relu is asked for.
static constexpr const char *QK_SRC_PATH =
    "firmware_core/src/local_layer/nodechip_bnscale_fix8b_local";

namespace {

// One value per channel at the start of an aligned line of the type, or
// packed one after another with the coefficient flag.
dim4 per_channel_stride(data_type_t dtype, int is_coeff) {
    // Zero strides in n, h and w repeat one value over the plane and the batch; the c stride is
    // the step, in elements, between channels that share a lane.
    return {0, is_coeff ? 1 : tpu_eu_num(dtype), 0, 0};
}

}  // namespace

void nodechip_bnscale_fix8b_local_forward(uint32_t input_addr, uint32_t buffer_addr,
                                          uint32_t scale_addr, uint32_t bias_addr,
                                          uint32_t shift_addr, uint32_t output_addr,
                                          const dim4 *shape, int input_sign, int scale_sign,
                                          int bias_sign, int do_relu, int relu_upper_limit,
                                          int is_scale_coeff, int is_bias_coeff,
                                          int is_shift_coeff, round_mode_t round_mode,
                                          int version) {
    constexpr const char *kFunc = "nodechip_bnscale_fix8b_local_forward";
    QK_REQ_ASSERT_AT(scale_sign, kFunc, 26,
                     "scale_sign && \"for now we assume SIGNED scale (which is calib-tool's "
                     "default)!\"");
    QK_REQ_ASSERT_AT(bias_sign, kFunc, 27,
                     "bias_sign && \"for now we assume SIGNED bias (which is calib-tool's "
                     "default)!\"");
    const int start_idx = tpu_npu_index(input_addr);
    QK_REQ_ASSERT_AT(start_idx == 0, kFunc, 30, "start_idx == 0");

    const data_type_t in_t = input_sign ? DT_INT8 : DT_UINT8;
    const data_type_t scale_t = scale_sign ? DT_INT8 : DT_UINT8;
    const data_type_t bias_t = bias_sign ? DT_INT16 : DT_UINT16;
    // A DT_UINT8 input of 255 times a scale of -128 gives -32640, which still fits DT_INT16, so
    // the product needs no shift.
    const bool prod_signed = input_sign || scale_sign;
    const data_type_t prod_t = prod_signed ? DT_INT16 : DT_UINT16;
    const bool sum_signed = prod_signed || bias_sign;
    const data_type_t sum_t = sum_signed ? DT_INT16 : DT_UINT16;
    // Relu leaves no negative values, so the result can use the full unsigned range: 200 fits
    // DT_UINT8, where DT_INT8 ends at 127.
    const data_type_t out_t = sum_signed && !do_relu ? DT_INT8 : DT_UINT8;
    const dim4 scale_stride = per_channel_stride(scale_t, is_scale_coeff);
    const dim4 bias_stride = per_channel_stride(bias_t, is_bias_coeff);
    const dim4 shift_stride = per_channel_stride(DT_INT8, is_shift_coeff);
    scalar_t limit;
    limit.u32 = (uint32_t)relu_upper_limit;  // already an 8-bit value

    if (version != 0 && version != 10) {
        QK_REQ_ASSERT_AT(0, kFunc, 224, "0 && \"NOT support this version scale!\"");
        return;
    }
    // The fused add is given no stride for the shift, so the shift has to be packed; version 0
    // passes shift_stride and takes both layouts.
    if (version == 10) QK_REQ_ASSERT_AT(is_shift_coeff == 1, kFunc, 144, "is_shift_coeff == 1");

    tpu_bdc_int_mul(buffer_addr, input_addr, scale_addr, shape, nullptr, nullptr, &scale_stride,
                    prod_t, in_t, scale_t, 0, RM_HALF_UP, true);
    if (version == 0) {
        tpu_bdc_int_add(buffer_addr, bias_addr, buffer_addr, shape, nullptr, &bias_stride,
                        nullptr, sum_t, bias_t, prod_t, 0, RM_HALF_UP, true);
        if (do_relu) tpu_bdc_relu(buffer_addr, buffer_addr, shape, nullptr, nullptr, sum_t);
        // After relu the 16-bit values are zero or more, so the same bits can be read as unsigned.
        const data_type_t shifted_t = do_relu ? DT_UINT16 : sum_t;
        tpu_bdc_arithmetic_shift(buffer_addr, buffer_addr, shift_addr, shape, nullptr, nullptr,
                                 &shift_stride, shifted_t, shifted_t, DT_INT8, round_mode);
        scalar_t zero;
        zero.u32 = 0;
        // Adding zero changes only the type: the saturating add narrows 16 bits to 8, so 300
        // becomes 255 in DT_UINT8.
        tpu_bdc_int_add_C(output_addr, buffer_addr, zero, shape, nullptr, nullptr, out_t,
                          shifted_t, DT_UINT16, 0, RM_HALF_UP, true);
        // A limit of zero or below means no upper cap.
        if (do_relu && relu_upper_limit > 0)
            tpu_bdc_min_C(output_addr, output_addr, limit, shape, nullptr, nullptr, DT_UINT8);
        return;
    }
    if (!do_relu) {
        tpu_bdc_int_pcs_add(output_addr, bias_addr, buffer_addr, shift_addr, shape, nullptr,
                            &bias_stride, nullptr, out_t, bias_t, prod_t, round_mode, true);
        return;
    }
    // With relu the fused result stays in 16 bits, since the negatives must go before the cast
    // reads the buffer as DT_UINT16; a -1 left there would read as 65535.
    tpu_bdc_int_pcs_add(buffer_addr, bias_addr, buffer_addr, shift_addr, shape, nullptr,
                        &bias_stride, nullptr, sum_t, bias_t, prod_t, round_mode, true);
    tpu_bdc_relu(buffer_addr, buffer_addr, shape, nullptr, nullptr, sum_t);
    tpu_bdc_cast(output_addr, buffer_addr, shape, nullptr, nullptr, DT_UINT8, DT_UINT16, RM_UP);
    if (relu_upper_limit > 0)
        tpu_bdc_min_C(output_addr, output_addr, limit, shape, nullptr, nullptr, DT_UINT8);
}
