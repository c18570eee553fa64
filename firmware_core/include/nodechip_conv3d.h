#ifndef NODECHIP_CONV3D_H
#define NODECHIP_CONV3D_H

// The grouped 3-D convolutions of tensors in global memory (float, and int8
// with asymmetric quantisation) and the entry of the dynamic runtime with its
// parameter record.

#include <stddef.h>
#include <stdint.h>

#include "common_def.h"
#include "qk_export.h"

// The record of the dynamic 3-D convolution entry: 144 bytes, little-endian.
// Data types are qk_data_type_t codes; flags are int32 (non-zero is true)
// except the two const bytes.
typedef struct __attribute__((packed)) dyn_conv3d_global_param_t {
    uint32_t groups;
    uint32_t output_c;
    int32_t kernel[3];    // d, h, w
    int32_t stride[3];    // d, h, w
    int32_t dilation[3];  // d, h, w
    int32_t pad[6];       // front, back, top, bottom, left, right
    int32_t has_bias;
    int32_t input_dtype;   // selects the float or the int8 layer
    int32_t weight_dtype;  // int8 layer
    int32_t bias_dtype;    // int8 layer
    int32_t output_dtype;  // float layer
    int32_t if_relu;       // float layer
    float upper_limit;     // float layer: applied when above 0
    uint8_t kzp_is_const;  // int8 layer
    uint8_t pad_is_const;  // int8 layer
    uint8_t reserved0[2];
    int32_t kzp_val;
    int32_t pad_val;
    int32_t kzp_dtype;
    uint64_t kzp_global_addr;  // one zero point per output channel
    uint64_t pad_global_addr;  // one 16-bit pad value per input channel
    uint8_t reserved1[16];
} dyn_conv3d_global_param_t;
static_assert(sizeof(dyn_conv3d_global_param_t) == 144);
static_assert(offsetof(dyn_conv3d_global_param_t, groups) == 0);
static_assert(offsetof(dyn_conv3d_global_param_t, output_c) == 4);
static_assert(offsetof(dyn_conv3d_global_param_t, kernel) == 8);
static_assert(offsetof(dyn_conv3d_global_param_t, stride) == 20);
static_assert(offsetof(dyn_conv3d_global_param_t, dilation) == 32);
static_assert(offsetof(dyn_conv3d_global_param_t, pad) == 44);
static_assert(offsetof(dyn_conv3d_global_param_t, has_bias) == 68);
static_assert(offsetof(dyn_conv3d_global_param_t, input_dtype) == 72);
static_assert(offsetof(dyn_conv3d_global_param_t, weight_dtype) == 76);
static_assert(offsetof(dyn_conv3d_global_param_t, bias_dtype) == 80);
static_assert(offsetof(dyn_conv3d_global_param_t, output_dtype) == 84);
static_assert(offsetof(dyn_conv3d_global_param_t, if_relu) == 88);
static_assert(offsetof(dyn_conv3d_global_param_t, upper_limit) == 92);
static_assert(offsetof(dyn_conv3d_global_param_t, kzp_is_const) == 96);
static_assert(offsetof(dyn_conv3d_global_param_t, pad_is_const) == 97);
static_assert(offsetof(dyn_conv3d_global_param_t, kzp_val) == 100);
static_assert(offsetof(dyn_conv3d_global_param_t, pad_val) == 104);
static_assert(offsetof(dyn_conv3d_global_param_t, kzp_dtype) == 108);
static_assert(offsetof(dyn_conv3d_global_param_t, kzp_global_addr) == 112);
static_assert(offsetof(dyn_conv3d_global_param_t, pad_global_addr) == 120);

QK_EXTERN_C_BEGIN

// Float 3-D convolution: input (n, ic, id, ih, iw), output (n, oc, od, oh,
// ow), the shapes, kernel, stride and dilation (d, h, w) and the pads
// (front, back, top, bottom, left, right) as int32 arrays. Weights per output
// channel: the ic_g x kd conv-input channels (input channel m at depth tap k
// is channel m * kd + k) in blocks of G (1 for 32-bit types, 32 for 16-bit
// ones), then kernel row, kernel column, the G channels. Optional FP32 bias,
// relu, and the upper limit when above 0.
QK_EXPORT void nodechip_conv3d_float_parallel(
    global_addr_t input_global_addr, global_addr_t weight_global_addr,
    global_addr_t bias_global_addr, global_addr_t output_global_addr, const int *input_shape,
    int groups, int output_c, const int *kernel, const int *stride, const int *dilation,
    const int *pad, bool has_bias, bool if_relu, data_type_t input_dtype,
    data_type_t output_dtype, float upper_limit);

// Int8 3-D convolution with a kernel zero point and an input pad value, each
// constant or per channel (zero points per output channel in their own type,
// pad values per input channel as int16); 32-bit results plus the optional
// integer bias. Geometry and weight layout as the float layer, G = 64.
QK_EXPORT void nodechip_conv3d_quant_asym_parallel(
    global_addr_t input_global_addr, global_addr_t weight_global_addr,
    global_addr_t bias_global_addr, global_addr_t kzp_global_addr,
    global_addr_t pad_global_addr, global_addr_t output_global_addr, const int *input_shape,
    int groups, int output_c, const int *kernel, const int *stride, const int *dilation,
    const int *pad, bool has_bias, uint8_t kzp_is_const, uint8_t pad_is_const, int kzp_val,
    int pad_val, data_type_t input_dtype, data_type_t weight_dtype, data_type_t bias_dtype,
    data_type_t kzp_dtype);

// The dynamic entry: the 5-D input shape from input spec 0, then the float
// layer (FP32, FP16, BF16 input) or the int8 layer (INT8, UINT8 input); any
// other input code does nothing.
QK_EXPORT void api_conv3d_global(const tensor_spec_t *input_specs,
                                 const tensor_spec_t *output_specs,
                                 const dyn_conv3d_global_param_t *param);

QK_EXTERN_C_END

#endif
