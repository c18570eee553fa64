#ifndef TPU_BDC_CONV_H
#define TPU_BDC_CONV_H

// Convolution operations of the kernel interface on the tensor engine: each
// issues one convolution command of a local tensor.
//
// Operands are unified local addresses. The input (n, c, h, w) starts in lane
// 0 for 8- and 16-bit input and in any lane for FP32; input_stride null means
// the aligned layout. Weights, bias and kernel zero points start in the lane
// of the output; output channel o lies in lane (output lane + o) mod 64. The
// output (n, output_c, output_h, output_w) is aligned, with per direction
//     output = (pad_first + (in - 1) x (ins + 1) + pad_last - dilation x (k - 1)) / stride + 1
// Weights per output channel: kh x kw x icA elements, icA the input channels
// rounded up to 64 (8-bit) or 32 (FP16, BFP16) in lane rows, FP32 compact.
//
// Forms: float (FP32 bias, output FP32 or the input type), int8 symmetric
// (INT16 bias, rounding right shift 0..32, optional relu, INT8 or INT16
// output) and int8 asymmetric (kernel zero point subtracted from the
// weights, pad value, INT16 or INT32 output, accumulation into INT32). The
// _kernel_const forms use one constant for every weight; the
// _for_deconv2d forms run a transposed convolution: stride 1, ins rows /
// columns inserted between input elements, kernel rotated by 180 degrees.
// The padding mode is always constant; constants travel in the command's
// address fields (the float and symmetric forms pad with 0, the constant
// asymmetric forms with pad_val, inserted positions taking 0 or ins_val).
//
// Type checks run under the assertion switch ("[ERR] ...", exit 233); the
// encoder enforces the command limits always (exit -1). Each operation
// issues its command with the current id record and runs the overflow guard.

#include <stdbool.h>
#include <stdint.h>

#include "common_def.h"
#include "qk_export.h"

QK_EXTERN_C_BEGIN

// ---- float -----------------------------------------------------------------
QK_EXPORT void tpu_bdc_fp_conv2d(local_addr_t output_addr, local_addr_t input_addr,
                                 local_addr_t weight_addr, local_addr_t bias_addr,
                                 const dim4 *input_shape, const dim4 *input_stride, int output_c,
                                 const dim2 *kernel, const padding_t *padding, const dim2 *stride,
                                 const dim2 *dilation, data_type_t output_dtype,
                                 data_type_t input_dtype, bool has_bias, bool result_add);
QK_EXPORT void tpu_bdc_fp_conv2d_kernel_const(local_addr_t output_addr, local_addr_t input_addr,
                                              local_addr_t bias_addr, scalar_t C,
                                              const dim4 *input_shape, const dim4 *input_stride,
                                              int output_c, const dim2 *kernel,
                                              const padding_t *padding, const dim2 *stride,
                                              const dim2 *dilation, data_type_t output_dtype,
                                              data_type_t input_dtype, bool has_bias,
                                              bool result_add);
QK_EXPORT void tpu_bdc_fp_conv2d_for_deconv2d(local_addr_t output_addr, local_addr_t input_addr,
                                              local_addr_t weight_addr, local_addr_t bias_addr,
                                              const dim4 *input_shape, const dim4 *input_stride,
                                              int output_c, const dim2 *kernel, const dim2 *ins,
                                              const padding_t *padding, const dim2 *dilation,
                                              data_type_t output_dtype, data_type_t input_dtype,
                                              bool has_bias, bool result_add);

// ---- int8 symmetric ------------------------------------------------------------
QK_EXPORT void tpu_bdc_int8_sym_quant_conv2d(
    local_addr_t output_addr, local_addr_t input_addr, local_addr_t weight_addr,
    local_addr_t bias_addr, const dim4 *input_shape, const dim4 *input_stride, int output_c,
    const dim2 *kernel, const padding_t *padding, const dim2 *stride, const dim2 *dilation,
    data_type_t output_dtype, data_type_t input_dtype, data_type_t weight_dtype,
    data_type_t bias_dtype, uint8_t rshift, bool has_bias, bool do_relu);
QK_EXPORT void tpu_bdc_int8_sym_quant_conv2d_for_deconv2d(
    local_addr_t output_addr, local_addr_t input_addr, local_addr_t weight_addr,
    local_addr_t bias_addr, const dim4 *input_shape, const dim4 *input_stride, int output_c,
    const dim2 *kernel, const dim2 *ins, const padding_t *padding, const dim2 *dilation,
    data_type_t output_dtype, data_type_t input_dtype, data_type_t weight_dtype,
    data_type_t bias_dtype, uint8_t rshift, bool has_bias, bool do_relu);

// ---- int8 asymmetric -------------------------------------------------------------
// Constant kernel zero point and pad value.
QK_EXPORT void tpu_bdc_int8_asym_quant_conv2d(
    local_addr_t output_addr, local_addr_t input_addr, local_addr_t weight_addr, scalar_t kzp_val,
    scalar_t pad_val, const dim4 *input_shape, const dim4 *input_stride, int output_c,
    const dim2 *kernel, const padding_t *padding, const dim2 *stride, const dim2 *dilation,
    data_type_t output_dtype, data_type_t input_dtype, data_type_t weight_dtype,
    data_type_t kzp_dtype, bool result_add);
// Per-channel zero points (output's lane) and pad/insert pairs (lane 0).
QK_EXPORT void tpu_bdc_int8_asym_pc_quant_conv2d(
    local_addr_t output_addr, local_addr_t input_addr, local_addr_t weight_addr,
    local_addr_t kzp_addr, local_addr_t pad_ins_addr, const dim4 *input_shape,
    const dim4 *input_stride, int output_c, const dim2 *kernel, const padding_t *padding,
    const dim2 *stride, const dim2 *dilation, data_type_t output_dtype, data_type_t input_dtype,
    data_type_t weight_dtype, data_type_t kzp_dtype, bool result_add);
QK_EXPORT void tpu_bdc_int8_asym_quant_conv2d_kernel_const(
    local_addr_t output_addr, local_addr_t input_addr, scalar_t C, scalar_t kzp_val,
    scalar_t pad_val, const dim4 *input_shape, const dim4 *input_stride, int output_c,
    const dim2 *kernel, const padding_t *padding, const dim2 *stride, const dim2 *dilation,
    data_type_t output_dtype, data_type_t input_dtype, data_type_t weight_dtype,
    data_type_t kzp_dtype, bool result_add);
QK_EXPORT void tpu_bdc_int8_asym_quant_conv2d_for_deconv2d(
    local_addr_t output_addr, local_addr_t input_addr, local_addr_t weight_addr, scalar_t kzp_val,
    scalar_t pad_val, scalar_t ins_val, const dim4 *input_shape, const dim4 *input_stride,
    int output_c, const dim2 *kernel, const dim2 *ins, const padding_t *padding,
    const dim2 *dilation, data_type_t output_dtype, data_type_t input_dtype,
    data_type_t weight_dtype, data_type_t kzp_dtype, bool result_add);
QK_EXPORT void tpu_bdc_int8_asym_pc_quant_conv2d_for_deconv2d(
    local_addr_t output_addr, local_addr_t input_addr, local_addr_t weight_addr,
    local_addr_t kzp_addr, local_addr_t pad_ins_addr, const dim4 *input_shape,
    const dim4 *input_stride, int output_c, const dim2 *kernel, const dim2 *ins,
    const padding_t *padding, const dim2 *dilation, data_type_t output_dtype,
    data_type_t input_dtype, data_type_t weight_dtype, data_type_t kzp_dtype, bool result_add);

// ---- requantising convolutions: not on this chip ------------------------------------
// Each ends the process ("ASSERT ... 0", "ASSERT info: <name> is not supported
// on QET9K", exit -1) whatever the assertion switch; the arguments are not
// read.
QK_EXPORT void tpu_bdc_conv2d_requant_pc(...);
QK_EXPORT void tpu_bdc_conv2d_requant_C(...);
QK_EXPORT void tpu_bdc_conv2d_requant_pc_asym_pc(...);
QK_EXPORT void tpu_bdc_conv2d_requant_C_asym_pc(...);
QK_EXPORT void tpu_bdc_conv2d_requant_C_asym_C(...);
QK_EXPORT void tpu_bdc_conv2d_requant_pc_asym_C(...);
QK_EXPORT void tpu_bdc_depthwise2d_requant_pc_asym_C(...);
QK_EXPORT void tpu_bdc_depthwise2d_requant_C_sym_C(...);

QK_EXTERN_C_END

#endif
