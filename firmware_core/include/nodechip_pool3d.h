#ifndef NODECHIP_POOL3D_H
#define NODECHIP_POOL3D_H

// 3-D pooling of a dense N, C, D, H, W tensor in global memory into N, C,
// OD, OH, OW, maximum or average over windows in depth, height and width.
// Kernel, stride and dilation are (d, h, w); pads are (front, back, top,
// bottom, left, right). Both bodies plan one split (channels in multiples of
// 64, then output depth, height and width), print it, and run one slice
// loop over a fixed bank plan: input and output ping-pong pairs of three
// banks each and a three-bank work buffer.

#include <stddef.h>
#include <stdint.h>

#include "common_def.h"
#include "qk_export.h"

// Parameter record of the dynamic 3-D pooling layer.
typedef struct __attribute__((packed)) dyn_pooling3d_global_spec_t {
    int32_t output_n;  // not read
    int32_t output_c;  // not read
    int32_t output_d;
    int32_t output_h;
    int32_t output_w;
    int32_t kernel[3];
    int32_t stride[3];
    int32_t dilation[3];
    int32_t pads[6];
    uint8_t is_avg_pooling;
    uint8_t reserved0[3];
    int32_t avg_pooling_mode;
    int32_t round_mode;  // qk_round_mode_t, integer body only
    int32_t if_relu;
    float relu_upper_limit;
    int32_t input_dtype;   // qk_data_type_t
    int32_t output_dtype;  // qk_data_type_t, integer body only
    int32_t avg_pool_quant_mode;
    uint8_t requant;
    uint8_t reserved1[3];
    float requant_scale;
    float requant_offset;
    uint8_t reserved2[12];
} dyn_pooling3d_global_spec_t;
static_assert(sizeof(dyn_pooling3d_global_spec_t) == 136);
static_assert(offsetof(dyn_pooling3d_global_spec_t, kernel) == 20);
static_assert(offsetof(dyn_pooling3d_global_spec_t, pads) == 56);
static_assert(offsetof(dyn_pooling3d_global_spec_t, is_avg_pooling) == 80);
static_assert(offsetof(dyn_pooling3d_global_spec_t, avg_pooling_mode) == 84);
static_assert(offsetof(dyn_pooling3d_global_spec_t, if_relu) == 92);
static_assert(offsetof(dyn_pooling3d_global_spec_t, relu_upper_limit) == 96);
static_assert(offsetof(dyn_pooling3d_global_spec_t, avg_pool_quant_mode) == 108);
static_assert(offsetof(dyn_pooling3d_global_spec_t, requant) == 112);
static_assert(offsetof(dyn_pooling3d_global_spec_t, requant_scale) == 116);
static_assert(offsetof(dyn_pooling3d_global_spec_t, requant_offset) == 120);

QK_EXTERN_C_BEGIN

// One dimension's split: extent (in: the output extent; out: the slice
// length) and slice count (in: the first count tried; out: the count
// chosen). The slice's input, output and middle buffers, (in_n, cs, input
// extent, in_rest), (out_n, cs, len, out_rest) and (in_n, cs, len,
// out_rest), or in the depth form (input extent, cs, in_rest, 1), (len, cs,
// out_rest, 1) and (input extent, cs, out_rest, 1), must stay within the
// three limits. Returns true when a slice fits; false (length 1) when not.
QK_EXPORT bool pool_split_output(int *extent, int *secs, int stride, int kernel_extent, int cs,
                                 int in_n, int out_n, int in_rest, int out_rest, bool depth_form,
                                 data_type_t in_dtype, data_type_t out_dtype,
                                 data_type_t mid_dtype, int64_t in_limit, int64_t out_limit,
                                 int64_t mid_limit);

// The planner: input (d, c, h, w) and output (od, c, oh, ow); secs receives
// csecs, otsecs, ohsecs, owsecs. Returns true when every slice fits.
QK_EXPORT bool split_pool3d(const int *input_shape, const int *output_shape, const int *kernel,
                            const int *dilation, const int *stride, data_type_t in_dtype,
                            data_type_t out_dtype, data_type_t mid_dtype, int *secs);

// FP32 mean of each (n, c) volume, streamed in row chunks.
QK_EXPORT void nodechip_pool3d_global_avg_fp(global_addr_t input, global_addr_t output,
                                             const int *input_shape, data_type_t dtype);

// Float body (DT_FP32, DT_FP16, DT_BFP16).
QK_EXPORT void nodechip_pool3d_fp(global_addr_t input, global_addr_t output,
                                  const int *input_shape, int output_d, int output_h,
                                  int output_w, float relu_upper_limit, const int *kernel,
                                  const int *stride, const int *dilation, const int *pads,
                                  bool is_avg_pooling, int avg_pooling_mode, bool if_relu,
                                  data_type_t dtype);

// Integer body (INT8, UINT8 input): per slice the local int8 3-D kernel.
QK_EXPORT void nodechip_pool3d_fix8b(global_addr_t input, global_addr_t output,
                                     const int *input_shape, int output_d, int output_h,
                                     int output_w, float scale, float offset, const int *kernel,
                                     const int *stride, const int *dilation, const int *pads,
                                     bool is_avg_pooling, int avg_pooling_mode,
                                     round_mode_t round_mode, bool if_relu, int relu_upper_limit,
                                     data_type_t input_dtype, data_type_t output_dtype,
                                     int avg_pool_quant_mode, bool requant);

// Entry adaptor: the input spec folded to five extents (four: depth 1),
// float types to the float body, the rest to the integer body.
QK_EXPORT void api_pooling3d_global(const tensor_spec_t *input_spec,
                                    const tensor_spec_t *output_spec,
                                    const dyn_pooling3d_global_spec_t *param);

QK_EXTERN_C_END

#endif
