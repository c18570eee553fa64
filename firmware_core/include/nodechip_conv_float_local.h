#ifndef NODECHIP_CONV_FLOAT_LOCAL_H
#define NODECHIP_CONV_FLOAT_LOCAL_H

// The float convolution tile resident in local memory: FP32, FP16 or BFP16
// input, output in the input type or FP32, FP32 bias. Nothing is allocated:
// temporaries live behind buffer_local_addr (lane 0).
//
// Input (n, ic, H, W) aligned; weights with output channels across lanes in
// the output's lanes, per output channel kh x kw x icA elements of the input
// type (icA: the input channels per group, rounded up to 32 for 16-bit
// input); bias one FP32 per output channel in the output's lanes.
// input_unused: rows at the top and bottom, columns at the left and right of
// the stored input that the tile does not use.
//
// Paths: a stride or dilation above 15 decomposes the window into gathered
// rows and columns (weights then in lane 0: pre-cut into kernel segments when a
// stride is above 15, the caller's layout otherwise; every group after the
// first overwrites the weights and bias at their addresses); else a non-zero
// use_3ic_optimize folds kernel taps into input channels (bit 0 the height,
// bit 1 the width, bit 4 first broadcasts every input channel c in place to
// the lanes from c x T); else one convolution (groups 1 or merge_groups) or
// one per group and batch item. ReLU is a maximum with 0, the upper limit
// (when above 0) a minimum with it.

#include "common_def.h"
#include "qk_export.h"

QK_EXTERN_C_BEGIN

QK_EXPORT void nodechip_conv_float_local(
    local_addr_t input_local_addr, local_addr_t weight_local_addr, local_addr_t bias_local_addr,
    local_addr_t output_local_addr, local_addr_t buffer_local_addr, const dim4 *input_shape,
    float relu_upper_limit, int groups, int output_c, const dim2 *kernel, const dim2 *stride,
    const dim2 *dilation, const padding_t *pad, int has_bias, int if_relu, int result_add,
    const int (*input_unused)[4], data_type_t input_dtype, data_type_t output_dtype,
    int merge_groups, int use_3ic_optimize);

QK_EXTERN_C_END

#endif
