#ifndef NODECHIP_NORM_H
#define NODECHIP_NORM_H

// Per-channel affine and normalisation local kernels on one tile resident
// in local memory: float batchnorm (with and without a work buffer), the
// int8 batchnorm-scale, the broadcasting scale, and the L2 normalisation
// across channels or across channels and positions. Nothing is allocated;
// work areas are the caller's.
//
// Per-channel terms of the float kernels are compact (1, c, 1, 1) tensors:
// channel k in lane k mod 64, element k / 64 of that lane.

#include <stdint.h>

#include "common_def.h"
#include "qk_export.h"

QK_EXTERN_C_BEGIN

// output = (input + bias[c]) x scale[c], then max(., 0) when do_relu and a
// minimum with the limit when it is above 0; every step in dtype.
QK_EXPORT void nodechip_batchnorm_layer_local(uint32_t input_addr, uint32_t output_addr,
                                              uint32_t bias_addr, uint32_t scale_addr, int n,
                                              int c, float relu_upper_limit, int h, int w,
                                              int do_relu, data_type_t dtype);

// As above; unless buffer_addr is 0x40000 (no buffer) the steps alternate
// between the buffer and the output so that the last one writes the output.
QK_EXPORT void nodechip_batchnorm_layer_local_v2(uint32_t input_addr, uint32_t output_addr,
                                                 uint32_t bias_addr, uint32_t scale_addr, int n,
                                                 int c, float relu_upper_limit, int h, int w,
                                                 int do_relu, data_type_t dtype,
                                                 uint32_t buffer_addr);

// Int8 form: saturate((input x scale[c] + bias[c]) shifted by shift[c]) with
// 16-bit intermediates in buffer_addr. Per-channel operands hold one value
// at the start of each aligned line of their channel, or, with their
// coefficient flag set, one value per channel packed in the lane. version 0
// or 10.
QK_EXPORT void nodechip_bnscale_fix8b_local_forward(
    uint32_t input_addr, uint32_t buffer_addr, uint32_t scale_addr, uint32_t bias_addr,
    uint32_t shift_addr, uint32_t output_addr, const dim4 *shape, int input_sign, int scale_sign,
    int bias_sign, int do_relu, int relu_upper_limit, int is_scale_coeff, int is_bias_coeff,
    int is_shift_coeff, round_mode_t round_mode, int version);

// output = input x scale (+ bias), scale and bias broadcast over the size-1
// dimensions of scale_shape (c = -1: they already lie in every lane); then
// the optional ReLU and limit.
QK_EXPORT void nodechip_scale_local_forward(uint32_t input_addr, uint32_t scale_addr,
                                            uint32_t bias_addr, uint32_t output_addr,
                                            const dim4 *shape, const dim4 *scale_shape,
                                            float relu_upper_limit, int has_bias, int do_relu,
                                            int scale_is_compact, int bias_is_compact,
                                            data_type_t dtype);

// L2 normalisation of an FP32 tile: tensor_normalize, then tensor_scale.
QK_EXPORT void nodechip_normalize_forward_local(uint32_t bottom_lo, uint32_t top_lo,
                                                uint32_t scale_lo, uint32_t imm_buffer_lo,
                                                int across_spatial, int channel_shared,
                                                float eps, float scale, int n, int c, int h,
                                                int w, int relu);

// Pixel normalisation: every position of the (n, c, d, h, w) tile, seen as
// (n x d, c, h, w), normalised over its channels, then affine 1 (weight),
// 2 (bias) or 3 (both), per channel. Buffer per lane: mean and variance
// (each an aligned (n x d, min(c, 64), h, w) tensor of dtype), then a work
// area; the buffer-size functions give its bytes.
QK_EXPORT void nodechip_pixel_norm_local(uint32_t input_addr, uint32_t weight_addr,
                                         uint32_t bias_addr, uint32_t output_addr,
                                         uint32_t buffer_addr, const int *shape, float eps,
                                         int affine, data_type_t dtype);
QK_EXPORT int nodechip_pixel_norm_local_buffer_size(const int *shape, data_type_t dtype);

// The 8-bit form: input of DT_INT8 / DT_UINT8 with its quantisation scale,
// output of the float type odtype. Buffer: two statistics areas in DT_INT32,
// then the tile in DT_INT32.
QK_EXPORT void nodechip_pixel_norm_fix8b_local(uint32_t input_addr, uint32_t weight_addr,
                                               uint32_t bias_addr, uint32_t output_addr,
                                               uint32_t buffer_addr, const int *shape,
                                               float scale, float eps, int affine,
                                               data_type_t idtype, data_type_t odtype);
// The second argument is not used.
QK_EXPORT int nodechip_pixel_norm_fix8b_local_buffer_size(const int *shape, data_type_t dtype);

// Group and layer normalisation of a float (n, c, d, h, w) tile, seen as
// (n x d, c, h, w): x - mean over the normalised axes (from axis to w),
// divided by sqrt(variance + eps), then the affine step (bit 0 weight, bit
// 1 bias). Group mode splits the channels into group_num groups and takes
// per-channel weight and bias; layer mode takes weight and bias shaped like
// the normalised axes and may also write the mean and the reciprocal
// standard deviation ((n x d, c, 1, 1), or (n x d, c, h, 1) for axis 4).
// The buffer-size functions give the bytes per lane of the work buffer.
QK_EXPORT void nodechip_group_norm_local(uint32_t input_addr, uint32_t output_addr,
                                         uint32_t weight_addr, uint32_t bias_addr,
                                         uint32_t buffer_addr, const int *shape, float eps,
                                         int group_num, int affine, data_type_t dtype);
QK_EXPORT void nodechip_layer_norm_local(uint32_t input_addr, uint32_t output_addr,
                                         uint32_t weight_addr, uint32_t bias_addr,
                                         uint32_t mean_addr, uint32_t rstd_addr, float eps,
                                         uint32_t buffer_addr, const int *shape, int axis,
                                         int affine, uint8_t need_mean, uint8_t need_rstd,
                                         data_type_t dtype);
QK_EXPORT int nodechip_group_norm_local_buffer_size(const int *shape, int group_num, int affine,
                                                    data_type_t dtype, float eps);
QK_EXPORT int nodechip_layer_norm_local_buffer_size(const int *shape, int axis, int affine,
                                                    uint8_t need_mean, uint8_t need_rstd,
                                                    data_type_t dtype, float eps);

QK_EXTERN_C_END

#ifdef __cplusplus
// The halves of the L2 normalisation, called per tile by the global layer.
void tensor_normalize(uint32_t bottom_lo, uint32_t top_lo, uint32_t imm_buffer_lo, int n, int c,
                      int h, float eps, int w, int across_spatial);
void tensor_scale(uint32_t bottom_lo, uint32_t top_lo, uint32_t scale_lo, int n, int c, int h,
                  float scale, int w, int channel_shared, int relu);
// In place: every channel of (n, c, h, w) receives the sum over channels.
void tensor_sumc(uint32_t src, uint32_t dst, int n, int c, int h, int w);
// Sums the h x w values of each channel of (1, c, h, w) into its first element.
void tensor_reduce_hw(uint32_t addr, int esize, int c, int h, int w);
// The core of the group and layer normalisations and its buffer size.
struct group_norm_addrs {
    uint32_t input, output, weight, bias, mean, rstd, buffer, dtype;
};
struct group_norm_params {
    int group_num;
    float eps;
    int affine;
    uint8_t need_mean, need_rstd;
    int mode;  // 0 group, 1 layer
};
int general_group_norm_local_buffer_size(const int *shape, int axis, int group_num, int affine,
                                         uint8_t need_mean, uint8_t need_rstd, float eps,
                                         data_type_t dtype, int mode);
void general_group_norm_local(const group_norm_addrs *addrs, const group_norm_params *params,
                              const int *shape, int axis);
#endif

#endif
