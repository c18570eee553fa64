#ifndef NODECHIP_CONV3D_LOCAL_H
#define NODECHIP_CONV3D_LOCAL_H

// 3-D convolution tiles resident in local memory. A 5-D tile (depth, n, c,
// h, w) is the local tensor (depth x n, c, h, w) with plane (batch b, depth
// d) at n index d x n + b; the output likewise with the output depth. The
// depth is a sum of 2-D convolutions, one per depth tap that meets an input
// slice, accumulated by the convolution's own flag; an output slice whose
// window meets no input slice is filled with 0.
//
// Shapes are (depth, n, c, h, w); kernel, stride and dilation (depth, h, w);
// pads (front, back, top, bottom, left, right). The depth dilation must be
// 1. Depth tap t's weights start t x icA x ceil(oc / 64) x kh x kw elements
// after weight_local_addr, each tap laid out as the 2-D convolution's
// weights.
//
// Float: FP32, FP16 or BFP16 input, output the input type or FP32, FP32
// bias added with the first used tap. With two or more depth taps and
// neither type FP32 the taps accumulate in FP32 in the buffer and are cast
// back (half to even) per batch item. ReLU and the limit (when above 0) over
// the whole output.

#include <stdint.h>

#include "common_def.h"
#include "qk_export.h"

QK_EXTERN_C_BEGIN

QK_EXPORT void nodechip_conv3d_float_local(
    local_addr_t input_local_addr, local_addr_t weight_local_addr, local_addr_t bias_local_addr,
    local_addr_t buffer_local_addr, local_addr_t output_local_addr, const int (*input_shape)[5],
    float relu_upper_limit, int groups, int output_c, const int (*kernel)[3],
    const int (*stride)[3], const int (*dilation)[3], const int (*pad)[6], int has_bias,
    int if_relu, data_type_t input_dtype, data_type_t output_dtype);

// Asymmetric int8 into the accumulator type (DT_UINT32 when input, weight
// and zero-point types are unsigned and the zero point is the constant 0,
// else DT_INT32): constant zero point and pad value, or per-channel zero
// points (one per output channel, output's lanes) and pad/insert pairs (two
// elements per input channel). The bias is added to the whole output at the
// end, saturating, so a slice whose window meets no input slice holds it.
QK_EXPORT void nodechip_conv3d_quant_local(
    local_addr_t input_local_addr, local_addr_t weight_local_addr, local_addr_t bias_local_addr,
    local_addr_t kzp_local_addr, local_addr_t pad_local_addr, local_addr_t buffer_local_addr,
    local_addr_t output_local_addr, const int (*input_shape)[5], int groups, int output_c,
    const int (*kernel)[3], const int (*stride)[3], const int (*dilation)[3], const int (*pad)[6],
    int has_bias, int kzp_is_const, int pad_insert_is_const, int kzp_val, int pad_val,
    data_type_t input_dtype, data_type_t weight_dtype, data_type_t kzp_dtype,
    data_type_t bias_dtype);

QK_EXTERN_C_END

#endif
