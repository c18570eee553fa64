#ifndef NODECHIP_DECONV3D_FLOAT_PARALLEL_H
#define NODECHIP_DECONV3D_FLOAT_PARALLEL_H

// The grouped float transposed 3-D convolution of tensors in global memory.

#include <stdint.h>

#include "common_def.h"
#include "qk_export.h"

QK_EXTERN_C_BEGIN

// Transposed convolution: input (n, ic, id, ih, iw), output (n, oc, od, oh,
// ow) with od = (id - 1) * sd + the dilated kernel depth - front - back +
// the output padding d (oh and ow likewise). Shapes, kernel, stride and
// dilation (d, h, w), pads (front, back, top, bottom, left, right) and the
// output padding (d, h, w) are int32 arrays. Weights per output channel: the
// ic_g x kd conv-input channels (input channel m at depth tap k is channel
// m * kd + k, taps in window order), then kernel row and column, FP32 plain
// and 16-bit types in blocks of 32 channels. Optional FP32 bias, relu, and
// the upper limit when above 0. One output channel's weights above 12 banks
// go to the large-kernel body.
QK_EXPORT void nodechip_deconv3d_float_parallel(
    global_addr_t input_global_addr, global_addr_t weight_global_addr,
    global_addr_t bias_global_addr, global_addr_t output_global_addr, const int *input_shape,
    int groups, int output_c, const int *kernel, const int *stride, const int *dilation,
    const int *pad, const int *output_padding, bool has_bias, bool if_relu,
    data_type_t input_dtype, data_type_t output_dtype, float upper_limit);

// The same with the input channels cut into sections whose partial results
// are summed in local memory (FP32 input only).
QK_EXPORT void nodechip_deconv3d_float_parallel_large_kernel(
    global_addr_t input_global_addr, global_addr_t weight_global_addr,
    global_addr_t bias_global_addr, global_addr_t output_global_addr, const int *input_shape,
    int groups, int output_c, const int *kernel, const int *stride, const int *dilation,
    const int *pad, const int *output_padding, bool has_bias, bool if_relu,
    data_type_t input_dtype, data_type_t output_dtype, float upper_limit);

QK_EXTERN_C_END

#endif
