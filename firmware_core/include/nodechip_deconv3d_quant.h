#ifndef NODECHIP_DECONV3D_QUANT_H
#define NODECHIP_DECONV3D_QUANT_H

// The 8-bit asymmetric 3-D transposed convolution of tensors in global memory.

#include <stdint.h>

#include "common_def.h"
#include "qk_export.h"

QK_EXTERN_C_BEGIN

// Input (n, ic, id, ih, iw) of an 8-bit type, output (n, oc, od, oh, ow) of
// the 32-bit accumulator with, per dimension, (in - 1) * stride + the dilated
// kernel - both pads + the output padding. The kernel depth is folded into
// the input channels: weights per output channel in blocks of 64 folded
// channels (block, kernel row, kernel column, channel), folded channel
// c * kd + t holding input channel c at depth tap t: output plane z's tap t
// reads plane z + t * dilation of the inserted volume padded in front by the
// dilated kernel depth - 1 - the front pad (the depth taps are in reading
// order; rows and columns are rotated by the tensor engine). The kernel zero
// point is subtracted from the weights; padded positions hold the pad value
// and inserted ones the insert value in all three dimensions (constants, or
// a zero point per output channel and a (pad, insert) pair per input
// channel); then the bias. The output is the accumulator: DT_UINT32 when the
// input, weight and zero-point types are unsigned with a constant zero point
// of 0 and no signed bias, else DT_INT32. Pads are front, back, top, bottom,
// left, right; kernel, stride, dilation and output padding are (d, h, w).
QK_EXPORT void nodechip_deconv3d_quant_asym_parallel(
    global_addr_t input_global_addr, global_addr_t weight_global_addr,
    global_addr_t bias_global_addr, global_addr_t kzp_global_addr,
    global_addr_t pad_insert_global_addr, global_addr_t output_global_addr,
    const int *input_shape, int groups, int output_c, const int *kernel, const int *stride,
    const int *dilation, const int *pad, const int *output_padding, bool has_bias,
    bool kzp_is_const, bool pad_insert_is_const, int kzp_val, int pad_val, int insert_val,
    data_type_t input_dtype, data_type_t weight_dtype, data_type_t bias_dtype,
    data_type_t kzp_dtype);

QK_EXTERN_C_END

#endif
