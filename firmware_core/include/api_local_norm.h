#ifndef API_LOCAL_NORM_H
#define API_LOCAL_NORM_H

// Local entry adaptors of the normalisation layers (batchnorm, scale, group,
// instance, layer and pixel normalisation) and of softmax, with their
// parameter records and the buffer-size entries of group, instance, layer
// and pixel normalisation. Every adaptor follows the contract of
// api_local_common.h. The normalisation kernels take the 5-d slice shape
// (n, c, d, h, w) of input 0 itself; batchnorm, scale and softmax take its
// fold (n x d, c, h, w).
//
// Optional operands are picked by the record's flag bits and passed as
// LOCAL_ADDR_ABSENT when absent: with affine bit 0 the weight is input 1,
// with bit 1 the bias is the next input (input 2 after a weight, else
// input 1). The caller's spec arrays must hold every operand the record
// names: the scale adaptor reads up to input 3 by its input count, the
// layer-norm adaptor up to output 2 by its flags.
//
// A buffer-size entry returns, unchanged, what the kernel's size function
// answers for exactly the shape and arguments its adaptor builds: the bytes
// of scratch one lane needs for the slice. The host compiler plans the
// scratch addresses of the records from them.

#include <stddef.h>
#include <stdint.h>

#include "common_def.h"
#include "nodechip_batchnorm_parallel.h"  // batchnorm_spec_t
#include "qk_export.h"

// Local type 9.
typedef struct __attribute__((packed)) scale_local_spec_t {
    uint32_t if_relu;
    float relu_upper_limit;  // truncated to an integer for int8
    uint32_t scale_is_coeff; // the scale is stored compactly
    uint32_t bias_is_coeff;  // the bias is stored compactly
    int32_t input_num;       // inputs of the layer
    uint32_t is_packed;      // float: input 1 also holds the bias; int8: the bias and the shift
    int32_t scale_shape[4];  // n, c, h, w of the scale; c of -1: already in every lane
    uint32_t buffer_addr;    // scratch (int8)
    uint32_t shift_is_coeff; // int8: the shift is stored compactly
    int32_t round_mode;      // qk_round_mode_t (int8)
    int32_t version;         // passed to the int8 kernel
    int32_t bias_dtype;      // qk_data_type_t of the bias
} scale_local_spec_t;
static_assert(sizeof(scale_local_spec_t) == 60);
static_assert(offsetof(scale_local_spec_t, relu_upper_limit) == 4);
static_assert(offsetof(scale_local_spec_t, scale_is_coeff) == 8);
static_assert(offsetof(scale_local_spec_t, bias_is_coeff) == 12);
static_assert(offsetof(scale_local_spec_t, input_num) == 16);
static_assert(offsetof(scale_local_spec_t, is_packed) == 20);
static_assert(offsetof(scale_local_spec_t, scale_shape) == 24);
static_assert(offsetof(scale_local_spec_t, buffer_addr) == 40);
static_assert(offsetof(scale_local_spec_t, shift_is_coeff) == 44);
static_assert(offsetof(scale_local_spec_t, round_mode) == 48);
static_assert(offsetof(scale_local_spec_t, version) == 52);
static_assert(offsetof(scale_local_spec_t, bias_dtype) == 56);

// Local type 122.
typedef struct __attribute__((packed)) group_norm_local_param_t {
    int32_t group_num;
    float eps;
    uint32_t affine;       // bit 0 weight, bit 1 bias
    uint32_t buffer_addr;  // scratch
} group_norm_local_param_t;
static_assert(sizeof(group_norm_local_param_t) == 16);
static_assert(offsetof(group_norm_local_param_t, eps) == 4);
static_assert(offsetof(group_norm_local_param_t, affine) == 8);
static_assert(offsetof(group_norm_local_param_t, buffer_addr) == 12);

// Instance normalisation (no controller): one group per channel.
typedef struct __attribute__((packed)) instance_norm_local_param_t {
    float eps;
    uint32_t affine;       // bit 0 weight, bit 1 bias
    uint32_t buffer_addr;  // scratch
} instance_norm_local_param_t;
static_assert(sizeof(instance_norm_local_param_t) == 12);
static_assert(offsetof(instance_norm_local_param_t, affine) == 4);
static_assert(offsetof(instance_norm_local_param_t, buffer_addr) == 8);

// Local type 131.
typedef struct __attribute__((packed)) layer_norm_local_spec_t {
    int32_t axis;          // first normalised axis of the 4-d view
    float eps;
    uint32_t affine;       // bit 0 weight, bit 1 bias
    uint32_t need_mean;    // the mean goes to output 1
    uint32_t need_rstd;    // the rstd goes to output 2 (output 1 without the mean)
    uint32_t buffer_addr;  // scratch
} layer_norm_local_spec_t;
static_assert(sizeof(layer_norm_local_spec_t) == 24);
static_assert(offsetof(layer_norm_local_spec_t, eps) == 4);
static_assert(offsetof(layer_norm_local_spec_t, affine) == 8);
static_assert(offsetof(layer_norm_local_spec_t, need_mean) == 12);
static_assert(offsetof(layer_norm_local_spec_t, need_rstd) == 16);
static_assert(offsetof(layer_norm_local_spec_t, buffer_addr) == 20);

// Pixel normalisation (no controller).
typedef struct __attribute__((packed)) pixel_norm_local_param_t {
    float eps;
    uint32_t affine;       // bit 0 weight, bit 1 bias
    float input_scale;     // int8 input
    uint32_t buffer_addr;  // scratch
} pixel_norm_local_param_t;
static_assert(sizeof(pixel_norm_local_param_t) == 16);
static_assert(offsetof(pixel_norm_local_param_t, affine) == 4);
static_assert(offsetof(pixel_norm_local_param_t, input_scale) == 8);
static_assert(offsetof(pixel_norm_local_param_t, buffer_addr) == 12);

// Local type 19.
typedef struct __attribute__((packed)) softmax_local_param_t {
    float scale_val;       // input scale
    int32_t begin_axis;    // passed unchanged: the kernel takes h (2) and w (3)
    int32_t end_axis;
    uint32_t log;          // log-softmax
    int32_t reserved;      // not read
    uint32_t buffer_addr;  // scratch
} softmax_local_param_t;
static_assert(sizeof(softmax_local_param_t) == 24);
static_assert(offsetof(softmax_local_param_t, begin_axis) == 4);
static_assert(offsetof(softmax_local_param_t, end_axis) == 8);
static_assert(offsetof(softmax_local_param_t, log) == 12);
static_assert(offsetof(softmax_local_param_t, buffer_addr) == 20);

QK_EXTERN_C_BEGIN

// Local type 8, float inputs only: (in + input 1) x input 2 per channel.
// Any other type stops unconditionally.
QK_EXPORT void api_batchnorm_local(const sec_info_t *sec, const tensor_spec_t *in_specs,
                                   const tensor_spec_t *out_specs, const batchnorm_spec_t *param);

// Scale by input 1 with an optional bias: float or int8 kernel; any other
// input type stops unconditionally. A bias packed behind the scale in
// input 1 starts one lane-block further: ceil(C / 64) scale elements,
// rounded up to the bias type's size.
QK_EXPORT void api_scale_local(const sec_info_t *sec, const tensor_spec_t *in_specs,
                               const tensor_spec_t *out_specs, const scale_local_spec_t *param);

QK_EXPORT void api_group_norm_local(const sec_info_t *sec, const tensor_spec_t *in_specs,
                                    const tensor_spec_t *out_specs,
                                    const group_norm_local_param_t *param);
QK_EXPORT int api_group_norm_local_bfsz(const sec_info_t *sec, const tensor_spec_t *in_specs,
                                        const tensor_spec_t *out_specs,
                                        const group_norm_local_param_t *param);

QK_EXPORT void api_instance_norm_local(const sec_info_t *sec, const tensor_spec_t *in_specs,
                                       const tensor_spec_t *out_specs,
                                       const instance_norm_local_param_t *param);
QK_EXPORT int api_instance_norm_local_bfsz(const sec_info_t *sec, const tensor_spec_t *in_specs,
                                           const tensor_spec_t *out_specs,
                                           const instance_norm_local_param_t *param);

// The kernel's axis is that of the 5-d shape: the record's axis plus one
// above 1, where d sits before h, except in a 3-D group with an input of
// more than 4 dims. The buffer-size entry passes the same axis.
QK_EXPORT void api_layer_norm_local(const sec_info_t *sec, const tensor_spec_t *in_specs,
                                    const tensor_spec_t *out_specs,
                                    const layer_norm_local_spec_t *param);
QK_EXPORT int api_layer_norm_local_bfsz(const sec_info_t *sec, const tensor_spec_t *in_specs,
                                        const tensor_spec_t *out_specs,
                                        const layer_norm_local_spec_t *param);

// Float or 8-bit kernel; other types fail the gated assertion and, with the
// switch off, compute nothing (the size entry answers 0).
QK_EXPORT void api_pixel_norm_local(const sec_info_t *sec, const tensor_spec_t *in_specs,
                                    const tensor_spec_t *out_specs,
                                    const pixel_norm_local_param_t *param);
QK_EXPORT int api_pixel_norm_local_bfsz(const sec_info_t *sec, const tensor_spec_t *in_specs,
                                        const tensor_spec_t *out_specs,
                                        const pixel_norm_local_param_t *param);

QK_EXPORT void api_softmax_local(const sec_info_t *sec, const tensor_spec_t *in_specs,
                                 const tensor_spec_t *out_specs,
                                 const softmax_local_param_t *param);

QK_EXTERN_C_END

#endif
