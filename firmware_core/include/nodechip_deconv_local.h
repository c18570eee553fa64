#ifndef NODECHIP_DECONV_LOCAL_H
#define NODECHIP_DECONV_LOCAL_H

// Transposed-convolution tiles resident in local memory. The transposed
// forms of the convolution and depthwise operations insert stride - 1 zeros
// (or the insert value) between input elements, rotate the kernel and
// convolve with stride 1; the pads are those of that equivalent convolution,
// so per dimension the output size is
//     pad_first + pad_last + stride x (in - 1) - dilation x (k - 1) + 1.
// groups >= 2 with groups = ic = oc takes one depthwise; otherwise one
// convolution per group and batch item (a non-FP32 group that does not start
// in lane 0 is first moved to buffer_local_addr).
//
// Weights with output channels across lanes from lane 0, per output channel
// kh x kw x icA elements (icA: the input channels per group, rounded up to
// 32 for 16-bit and 64 for 8-bit input). Float: FP32 bias; ReLU, then the
// limit (when above 0) only under ReLU.

#include <stdint.h>

#include "common_def.h"
#include "qk_export.h"

QK_EXTERN_C_BEGIN

QK_EXPORT void nodechip_deconv_float_local(
    local_addr_t input_local_addr, local_addr_t weight_local_addr, local_addr_t bias_local_addr,
    local_addr_t buffer_local_addr, local_addr_t output_local_addr, const dim4 *input_shape,
    float relu_upper_limit, int groups, int output_c, const dim2 *kernel, const dim2 *stride,
    const dim2 *dilation, const padding_t *pad, int has_bias, int if_relu,
    data_type_t input_dtype, data_type_t weight_dtype, data_type_t bias_dtype,
    data_type_t output_dtype);

// Symmetric int8: bias, rounding right shift and ReLU in the operation; the
// limit (when above 0, converted to the output type with saturation) after
// the grouped form only, with or without ReLU.
QK_EXPORT void nodechip_deconv_quant_sym_local(
    local_addr_t input_local_addr, local_addr_t weight_local_addr, local_addr_t bias_local_addr,
    local_addr_t buffer_local_addr, local_addr_t output_local_addr, const dim4 *input_shape,
    int groups, int output_c, const dim2 *kernel, const dim2 *stride, const dim2 *dilation,
    const padding_t *pad, int has_bias, int if_relu, int relu_upper_limit, uint8_t rshift,
    data_type_t input_dtype, data_type_t weight_dtype, data_type_t bias_dtype,
    data_type_t output_dtype);

// Asymmetric int8 into the accumulator (DT_UINT32 when input, weight and
// zero-point types are unsigned and the zero point is the constant 0, else
// DT_INT32): constant zero point, pad and insert values, or per-channel zero
// points (one per output channel, output's lanes) and pad/insert pairs (two
// elements per input channel). The depthwise form takes only the constant
// zero point 0 and adds the bias itself; the grouped form adds it after,
// saturating. ReLU, then the limit (when above 0) only under ReLU.
QK_EXPORT void nodechip_deconv_quant_asym_local(
    local_addr_t input_local_addr, local_addr_t weight_local_addr, local_addr_t bias_local_addr,
    local_addr_t kzp_local_addr, local_addr_t pad_local_addr, local_addr_t buffer_local_addr,
    local_addr_t output_local_addr, const dim4 *input_shape, int groups, int output_c,
    const dim2 *kernel, const dim2 *stride, const dim2 *dilation, const padding_t *pad,
    int has_bias, int kzp_is_const, int pad_insert_is_const, int kzp_val, int pad_val,
    int ins_val, data_type_t input_dtype, data_type_t weight_dtype, data_type_t bias_dtype,
    data_type_t kzp_dtype, int if_relu, int relu_upper_limit);

// Asymmetric int8 3-D transposed convolution: 5-D tiles (depth, n, c, h, w)
// stored as (depth x n, c, h, w); kernel, stride, dilation (depth, h, w),
// pads (front, back, top, bottom, left, right) of the equivalent
// convolution; output depth pad front + pad back + sd x (id - 1) - (kd - 1)
// + 1. Depth tap t uses weight slice t (t x icA x ceil(oc / 64) x kh x kw
// elements on) and adds one 2-D transposed convolution where it lands on an
// input slice; slices no tap lands on hold 0. The bias is added to the whole
// output at the end, saturating. The depth dilation must be 1.
QK_EXPORT void nodechip_deconv3d_quant_asym_local(
    local_addr_t input_local_addr, local_addr_t weight_local_addr, local_addr_t bias_local_addr,
    local_addr_t kzp_local_addr, local_addr_t pad_local_addr, local_addr_t buffer_local_addr,
    local_addr_t output_local_addr, const int (*input_shape)[5], int groups, int output_c,
    const int (*kernel)[3], const int (*stride)[3], const int (*dilation)[3], const int (*pad)[6],
    int has_bias, int kzp_is_const, int pad_insert_is_const, int kzp_val, int pad_val,
    int ins_val, data_type_t input_dtype, data_type_t weight_dtype, data_type_t bias_dtype,
    data_type_t kzp_dtype);

QK_EXTERN_C_END

#endif
