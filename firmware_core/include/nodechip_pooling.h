#ifndef NODECHIP_POOLING_H
#define NODECHIP_POOLING_H

// Pooling local kernels: one tile of a 2-D, 3-D or global pooling layer whose
// input already lies in local memory, pooled by window operations into an
// output tile in local memory. Element-wise operations accumulate depth
// planes, correct the divisor of border windows, convert, requantise and
// clamp. Operands use the aligned layout; nothing is allocated; work areas
// are the caller's.
//
// 3-D tensors (n, c, d, h, w) are held as the 4-D local tensor (d x n, c, h,
// w): plane (n_i, d_i) is N index d_i x n + n_i. kernel, stride and dilation
// are (d, h, w); pads are (front, back, top, bottom, left, right).
//
// avg_pooling_mode of the average: 0 counts the caller's padding in the
// divisor but not the padding added to reach the output size; 1 divides
// every window by the number of its input elements; other values correct
// nothing. Except in nodechip_pooling_fix8b_local and
// nodechip_global_pooling_local, the bottom, right (and back) pads given to
// the window operations are those that produce exactly the requested output
// (the dilated window extent counted); the caller's own pads only decide the
// mode-0 correction. A correction whose count of real input rows (columns,
// planes) is 0 or less is skipped: that output keeps the pooled value.

#include <stdint.h>

#include "common_def.h"
#include "qk_export.h"

QK_EXTERN_C_BEGIN

// Integer division by a window area k (0..255): x / k ~ (x x dev_table_i[k])
// >> dev_table_e[k]. Areas 1..225 hold the largest power-of-two scale whose
// odd multiplier fits a byte; 0 holds (1, 0) and 226..255 hold (0, 0).
QK_EXPORT extern const uint8_t dev_table_i[256];
QK_EXPORT extern const uint8_t dev_table_e[256];

// Float (FP32, FP16, BFP16) 2-D max or average pooling, then, with do_relu,
// ReLU and a minimum with upper_limit when it is above 0.
QK_EXPORT void nodechip_pooling_local(local_addr_t input_addr, local_addr_t output_addr,
                                      const dim4 *input_shape, const dim4 *output_shape, int kh,
                                      int kw, float upper_limit, int pad_top, int pad_left,
                                      int pad_bottom, int pad_right, int stride_h, int stride_w,
                                      int dilation_h, int dilation_w, int is_avg_pooling,
                                      int avg_pooling_mode, int do_relu, data_type_t dtype);

// Int8 2-D pooling with the caller's pads. Max pads with -128 (DT_INT8) or
// 0 in output_dtype. Average: (window sum x avg_multiplier) >> avg_shift,
// both taken from the division tables when both are 0 (areas above 255 must
// be powers of two: multiplier 1, shift log2 of the area); a non-zero
// avg_pooling_mode rescales the rows and columns whose windows are cut by
// the input's border, with round_mode and saturation. ceil_mode is not read.
QK_EXPORT void nodechip_pooling_fix8b_local(local_addr_t input_addr, local_addr_t output_addr,
                                            const dim4 *input_shape, const dim4 *output_shape,
                                            int kh, int kw, int pad_top, int pad_bottom,
                                            int pad_left, int pad_right, int stride_h,
                                            int stride_w, int dilation_h, int dilation_w,
                                            int is_avg_pooling, int avg_pooling_mode,
                                            int ceil_mode, int avg_multiplier, int avg_shift,
                                            data_type_t output_dtype, data_type_t input_dtype,
                                            round_mode_t round_mode);

// Float pooling over the whole h x w plane: the plane is folded into rows of
// EU elements (the tail of the last row, in the input's padding, is filled
// with the neutral value), pooled along the rows into buffer_addr (n, c, 1,
// EU) and then along the EU elements into the output. avg_pooling_mode is
// not read.
QK_EXPORT void nodechip_global_pooling_local(local_addr_t input_addr, local_addr_t output_addr,
                                             local_addr_t buffer_addr, const dim4 *input_shape,
                                             const dim4 *output_shape, int kh,
                                             float upper_limit, int kw, int pad_top,
                                             int pad_left, int pad_bottom, int pad_right,
                                             int stride_h, int stride_w, int dilation_h,
                                             int dilation_w, int is_avg_pooling,
                                             int avg_pooling_mode, int do_relu,
                                             data_type_t dtype);

// Float 3-D pooling: per output depth, the 2-D poolings of the window's
// input planes (tap k at plane start + k x dilation_d) combined by maximum
// or sum; an average is then divided by kd whatever the number of valid
// planes; a window without an input plane writes 0. buffer_addr holds one
// output plane (1, c, output_h, output_w).
QK_EXPORT void nodechip_pool3d_local_fp(local_addr_t input_addr, local_addr_t output_addr,
                                        local_addr_t buffer_addr, const int *input_shape,
                                        int output_d, int output_h, float upper_limit,
                                        int output_w, const int *kernel, const int *stride,
                                        const int *dilation, const int *pads, int is_avg_pooling,
                                        int avg_pooling_mode, int do_relu, data_type_t dtype);

// Int8 3-D pooling (INT8 / UINT8 input). Average quantisation mode 1 sums in
// 32 bits, scales in FP32 and converts with round_mode; mode 2 requantises
// the sums with scale and offset (do_requant) or writes them straight in
// output_dtype. With kd, stride_d, dilation_d at most 1 and no depth pads
// the planes are pooled as one 2-D batch. buffer_addr holds one plane of the
// accumulation type followed by output_d accumulator planes (average) or one
// plane of the input type (max); the 2-D mode-1 shortcut with avg_pooling_mode
// 1 and pads keeps two FP32 reciprocal tables 64-byte aligned after its first
// plane. upper_limit (with do_relu) is an integer limit.
QK_EXPORT void nodechip_pool3d_local_fix8b(
    local_addr_t input_addr, local_addr_t output_addr, local_addr_t buffer_addr,
    const int *input_shape, int output_d, int output_h, float scale, float offset, int output_w,
    const int *kernel, const int *stride, const int *dilation, const int *pads,
    int is_avg_pooling, int avg_pooling_mode, round_mode_t round_mode, int do_relu,
    int upper_limit, data_type_t input_dtype, data_type_t output_dtype, int avg_pool_quant_mode,
    int do_requant);

QK_EXTERN_C_END

#endif
