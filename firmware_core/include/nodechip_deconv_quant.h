#ifndef NODECHIP_DECONV_QUANT_H
#define NODECHIP_DECONV_QUANT_H

// The 8-bit transposed convolutions of tensors in global memory and the
// dynamic entry of the transposed-convolution layer.

#include <stddef.h>
#include <stdint.h>

#include "common_def.h"
#include "qk_export.h"

// The record of the dynamic transposed-convolution entry: 128 bytes,
// little-endian. Data types are qk_data_type_t codes; flags are int32
// (non-zero is true) except the four single-byte fields.
typedef struct __attribute__((packed)) dyn_deconv_global_spec_t {
    uint32_t groups;
    uint32_t output_c;
    int32_t kernel[2];          // h, w
    int32_t stride[2];          // h, w
    int32_t dilation[2];        // h, w
    int32_t pad[4];             // top, bottom, left, right
    int32_t output_padding[2];  // h, w (int8 paths)
    int32_t has_bias;
    int32_t input_dtype;   // selects the path
    int32_t weight_dtype;  // int8 paths
    int32_t bias_dtype;    // int8 paths
    int32_t output_dtype;  // float and symmetric paths
    int32_t if_relu;
    float upper_limit;  // applied when above 0; truncated for the int8 paths
    uint8_t is_asym;
    uint8_t rshift;               // symmetric path
    uint8_t kzp_is_const;         // asymmetric path
    uint8_t pad_insert_is_const;  // asymmetric path
    int32_t kzp_val;
    int32_t pad_val;
    int32_t insert_val;
    int32_t kzp_dtype;
    uint64_t kzp_global_addr;         // one zero point per output channel
    uint64_t pad_insert_global_addr;  // (pad, insert) per input channel
    int32_t float_output_padding[2];  // h, w (float path)
} dyn_deconv_global_spec_t;
static_assert(sizeof(dyn_deconv_global_spec_t) == 128);
static_assert(offsetof(dyn_deconv_global_spec_t, groups) == 0);
static_assert(offsetof(dyn_deconv_global_spec_t, output_c) == 4);
static_assert(offsetof(dyn_deconv_global_spec_t, kernel) == 8);
static_assert(offsetof(dyn_deconv_global_spec_t, stride) == 16);
static_assert(offsetof(dyn_deconv_global_spec_t, dilation) == 24);
static_assert(offsetof(dyn_deconv_global_spec_t, pad) == 32);
static_assert(offsetof(dyn_deconv_global_spec_t, output_padding) == 48);
static_assert(offsetof(dyn_deconv_global_spec_t, has_bias) == 56);
static_assert(offsetof(dyn_deconv_global_spec_t, input_dtype) == 60);
static_assert(offsetof(dyn_deconv_global_spec_t, weight_dtype) == 64);
static_assert(offsetof(dyn_deconv_global_spec_t, bias_dtype) == 68);
static_assert(offsetof(dyn_deconv_global_spec_t, output_dtype) == 72);
static_assert(offsetof(dyn_deconv_global_spec_t, if_relu) == 76);
static_assert(offsetof(dyn_deconv_global_spec_t, upper_limit) == 80);
static_assert(offsetof(dyn_deconv_global_spec_t, is_asym) == 84);
static_assert(offsetof(dyn_deconv_global_spec_t, rshift) == 85);
static_assert(offsetof(dyn_deconv_global_spec_t, kzp_is_const) == 86);
static_assert(offsetof(dyn_deconv_global_spec_t, pad_insert_is_const) == 87);
static_assert(offsetof(dyn_deconv_global_spec_t, kzp_val) == 88);
static_assert(offsetof(dyn_deconv_global_spec_t, pad_val) == 92);
static_assert(offsetof(dyn_deconv_global_spec_t, insert_val) == 96);
static_assert(offsetof(dyn_deconv_global_spec_t, kzp_dtype) == 100);
static_assert(offsetof(dyn_deconv_global_spec_t, kzp_global_addr) == 104);
static_assert(offsetof(dyn_deconv_global_spec_t, pad_insert_global_addr) == 112);
static_assert(offsetof(dyn_deconv_global_spec_t, float_output_padding) == 120);

QK_EXTERN_C_BEGIN

// Symmetric int8 transposed convolution: input (n, ic, ih, iw) of an 8-bit
// type, output (n, oc, oh, ow) of the output type with oh = (ih - 1) * sh +
// the dilated kernel - top - bottom + the output padding h (ow alike).
// Weights per output channel in blocks of 64 input channels (block, kernel
// row, kernel column, channel); ic == oc == groups > 1 runs the depthwise
// form with kh x kw weights per channel. Bias, rounding right shift, relu,
// then the limit when above 0 (whatever do_relu).
QK_EXPORT void nodechip_deconv_quant_sym_parallel(
    global_addr_t input_global_addr, global_addr_t weight_global_addr,
    global_addr_t bias_global_addr, global_addr_t output_global_addr, const int *input_shape,
    int groups, int output_c, const int *kernel, const int *stride, const int *dilation,
    const int *pad, const int *output_padding, bool has_bias, bool do_relu, int upper_limit,
    uint8_t rshift, data_type_t input_dtype, data_type_t weight_dtype, data_type_t bias_dtype,
    data_type_t output_dtype);

// Asymmetric int8 transposed convolution: the kernel zero point subtracted
// from the weights, padded positions holding the pad value and inserted ones
// the insert value (constants, or a zero point per output channel and a
// (pad, insert) pair per input channel); 32-bit output, plus the bias, then
// relu and the limit when above 0, only with do_relu.
QK_EXPORT void nodechip_deconv_quant_asym_parallel(
    global_addr_t input_global_addr, global_addr_t weight_global_addr,
    global_addr_t bias_global_addr, global_addr_t kzp_global_addr,
    global_addr_t pad_insert_global_addr, global_addr_t output_global_addr,
    const int *input_shape, int groups, int output_c, const int *kernel, const int *stride,
    const int *dilation, const int *pad, const int *output_padding, bool has_bias,
    bool kzp_is_const, bool pad_insert_is_const, int kzp_val, int pad_val, int insert_val,
    data_type_t input_dtype, data_type_t weight_dtype, data_type_t bias_dtype,
    data_type_t kzp_dtype, bool do_relu, int upper_limit);

// The dynamic entry: the input shape from input spec 0, then the float, the
// asymmetric or the symmetric body by the input type (other types: nothing).
QK_EXPORT void api_deconv_global(const tensor_spec_t *input_specs,
                                 const tensor_spec_t *output_specs,
                                 const dyn_deconv_global_spec_t *param);

QK_EXTERN_C_END

#endif
