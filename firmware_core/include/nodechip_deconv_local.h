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

QK_EXTERN_C_END

#endif
