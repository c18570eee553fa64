#ifndef NODECHIP_CONV_QUANT_LOCAL_H
#define NODECHIP_CONV_QUANT_LOCAL_H

// Quantised convolution and depthwise tiles resident in local memory, plus
// the float depthwise tile. Nothing is allocated: temporaries live behind
// the caller's buffer address.
//
// Convolution tiles: input (n, ic, H, W) aligned, starting in lane 0;
// weights with output channels across lanes, per output channel kh x kw x
// icA elements (icA the input channels per group rounded up to 64);
// input_unused holds the rows at the top and bottom and the columns at the
// left and right of the stored input that the tile does not use. The output
// size follows from the used window, pads, strides and dilations.
//
// Symmetric: INT16 bias, right shift, ReLU (unsigned result) and an integer
// upper limit, converted to the output type with saturation.
// Asymmetric: kernel zero point and pad value, constants (kzp_is_const and
// pad_insert_is_const both set) or per-channel tensors (zero points one
// element per output channel in the output's lanes, pad/insert pairs two
// elements per input channel from lane 0); 32-bit result in the output, or
// in the buffer and requantised per channel (record at requant_local_addr)
// into output_dtype with do_requant.

#include <stdint.h>

#include "common_def.h"
#include "qk_export.h"

QK_EXTERN_C_BEGIN

QK_EXPORT void nodechip_conv_quant_sym_local(
    local_addr_t input_local_addr, local_addr_t weight_local_addr, local_addr_t bias_local_addr,
    local_addr_t output_local_addr, local_addr_t buffer_local_addr, const dim4 *input_shape,
    int groups, int output_c, const dim2 *kernel, const dim2 *stride, const dim2 *dilation,
    const padding_t *pad, int has_bias, int if_relu, int relu_upper_limit,
    const int (*input_unused)[4], uint8_t rshift, data_type_t input_dtype,
    data_type_t weight_dtype, data_type_t bias_dtype, data_type_t output_dtype,
    int use_3ic_optimize, int merge_groups);

QK_EXPORT void nodechip_conv_quant_asym_local(
    local_addr_t input_local_addr, local_addr_t weight_local_addr, local_addr_t bias_local_addr,
    local_addr_t kzp_local_addr, local_addr_t pad_local_addr, local_addr_t requant_local_addr,
    local_addr_t output_local_addr, local_addr_t buffer_local_addr, const dim4 *input_shape,
    int groups, int output_c, const dim2 *kernel, const dim2 *stride, const dim2 *dilation,
    const padding_t *pad, int has_bias, int result_add, const int (*input_unused)[4],
    int kzp_is_const, int pad_insert_is_const, int kzp_val, int pad_val, data_type_t input_dtype,
    data_type_t weight_dtype, data_type_t kzp_dtype, data_type_t bias_dtype,
    int use_3ic_optimize, int merge_groups, int do_requant, data_type_t output_dtype,
    round_mode_t round_mode);

// Float depthwise: one depthwise operation, then ReLU and the upper limit
// (when above 0) only under if_relu.
QK_EXPORT void nodechip_depthwise_normal_local(
    local_addr_t input_local_addr, local_addr_t weight_local_addr, local_addr_t bias_local_addr,
    local_addr_t output_local_addr, const dim4 *input_shape, int oh, float relu_upper_limit,
    int ow, int kh, int kw, int stride_h, int stride_w, int pad_top, int pad_bottom,
    int pad_left, int pad_right, int dilation_h, int dilation_w, int has_bias, int if_relu,
    data_type_t dtype);

// Symmetric int8 depthwise with right shift, or with per-channel
// requantisation (do_requant: bias_local_addr is the requantisation record
// and the INT32 bias sits 12 + 64 x ((c - 1) / 64) bytes into it).
QK_EXPORT void nodechip_depthwise_fix8b_normal_local(
    local_addr_t input_local_addr, local_addr_t weight_local_addr, local_addr_t bias_local_addr,
    local_addr_t output_local_addr, local_addr_t buffer_local_addr, const dim4 *input_shape,
    int oh, int ow, int kh, int kw, int stride_h, int stride_w, int pad_top, int pad_bottom,
    int pad_left, int pad_right, int dilation_h, int dilation_w, int has_bias, int if_relu,
    int relu_upper_limit, int rshift, int do_requant, int input_sign, int weight_sign,
    int bias_sign, data_type_t output_dtype, round_mode_t round_mode);

// Asymmetric int8 depthwise: the weight sum minus the zero-point sum over
// the same windows, in 32 bits, then optional per-channel requantisation.
// Scratch: the INT32 result area, the zero-point correction area and the
// zero-point kernel area.
QK_EXPORT void nodechip_depthwise_quant_asym_local(
    local_addr_t input_local_addr, local_addr_t weight_local_addr, local_addr_t bias_local_addr,
    local_addr_t kzp_local_addr, local_addr_t pad_local_addr, local_addr_t requant_local_addr,
    local_addr_t output_local_addr, local_addr_t result_local_addr,
    local_addr_t correction_local_addr, local_addr_t kzp_kernel_local_addr,
    const dim4 *input_shape, const dim2 *kernel, const dim2 *stride, const dim2 *dilation,
    const padding_t *pad, int kzp_is_const, int pad_insert_is_const, int kzp_val, int pad_val,
    int has_bias, int do_requant, int if_relu, data_type_t input_dtype, data_type_t weight_dtype,
    data_type_t kzp_dtype, data_type_t bias_dtype, data_type_t output_dtype,
    round_mode_t round_mode);

QK_EXTERN_C_END

#endif
