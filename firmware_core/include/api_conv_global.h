#ifndef API_CONV_GLOBAL_H
#define API_CONV_GLOBAL_H

// The dynamic entry of the 2-D convolution layer: one record, the input,
// weight and optional bias, kernel-zero-point and pad-value specs, and the
// output spec; it runs one of the six float or int8 convolution layers.

#include <stddef.h>
#include <stdint.h>

#include "common_def.h"
#include "qk_export.h"

// The layer record: 108 bytes, 27 little-endian words. Flags are non-zero
// for true; round_mode is a qk_round_mode_t code.
typedef struct conv_global_spec_t {
    int32_t groups;
    int32_t ic;  // the c of the input shape (the input spec's c is not read)
    int32_t oc;
    int32_t kh;
    int32_t kw;
    int32_t stride_h;
    int32_t stride_w;
    int32_t dilation_h;
    int32_t dilation_w;
    int32_t pad_top;
    int32_t pad_bottom;
    int32_t pad_left;
    int32_t pad_right;
    int32_t has_bias;
    int32_t do_relu;
    float relu_upper_limit;  // truncated toward zero for the int8 layers
    int32_t rshift;          // int8 symmetric layers
    int32_t round_mode;      // int8 asymmetric layers and the int8 depthwise
    int32_t is_asym;
    int32_t kzp_is_const;
    int32_t kzp_value;
    int32_t pad_is_const;
    int32_t pad_value;
    int32_t packed_bias_signed;  // with weight_pack_mode 2: INT32 bias, else UINT32
    int32_t use_3ic_optimize;
    int32_t weight_pack_mode;  // 0: bias spec of its own; 2: no bias, zero-point
                               // or pad spec
    int32_t reserved;          // not read
} conv_global_spec_t;
static_assert(sizeof(conv_global_spec_t) == 108);
static_assert(offsetof(conv_global_spec_t, groups) == 0);
static_assert(offsetof(conv_global_spec_t, ic) == 4);
static_assert(offsetof(conv_global_spec_t, oc) == 8);
static_assert(offsetof(conv_global_spec_t, kh) == 12);
static_assert(offsetof(conv_global_spec_t, kw) == 16);
static_assert(offsetof(conv_global_spec_t, stride_h) == 20);
static_assert(offsetof(conv_global_spec_t, stride_w) == 24);
static_assert(offsetof(conv_global_spec_t, dilation_h) == 28);
static_assert(offsetof(conv_global_spec_t, dilation_w) == 32);
static_assert(offsetof(conv_global_spec_t, pad_top) == 36);
static_assert(offsetof(conv_global_spec_t, pad_bottom) == 40);
static_assert(offsetof(conv_global_spec_t, pad_left) == 44);
static_assert(offsetof(conv_global_spec_t, pad_right) == 48);
static_assert(offsetof(conv_global_spec_t, has_bias) == 52);
static_assert(offsetof(conv_global_spec_t, do_relu) == 56);
static_assert(offsetof(conv_global_spec_t, relu_upper_limit) == 60);
static_assert(offsetof(conv_global_spec_t, rshift) == 64);
static_assert(offsetof(conv_global_spec_t, round_mode) == 68);
static_assert(offsetof(conv_global_spec_t, is_asym) == 72);
static_assert(offsetof(conv_global_spec_t, kzp_is_const) == 76);
static_assert(offsetof(conv_global_spec_t, kzp_value) == 80);
static_assert(offsetof(conv_global_spec_t, pad_is_const) == 84);
static_assert(offsetof(conv_global_spec_t, pad_value) == 88);
static_assert(offsetof(conv_global_spec_t, packed_bias_signed) == 92);
static_assert(offsetof(conv_global_spec_t, use_3ic_optimize) == 96);
static_assert(offsetof(conv_global_spec_t, weight_pack_mode) == 100);
static_assert(offsetof(conv_global_spec_t, reserved) == 104);

QK_EXTERN_C_BEGIN

// Runs the convolution of input_specs[0] with input_specs[1] into
// output_specs[0]: depthwise (groups == ic == oc > 1) or ordinary, float or
// int8, symmetric or asymmetric by the input's type and is_asym. The bias,
// zero-point and pad-value specs follow the weight, each only where the
// record names a tensor for it. Input types no layer takes do nothing. The
// entry neither initialises nor polls.
QK_EXPORT void api_conv_global(const tensor_spec_t *in, const tensor_spec_t *out,
                               const conv_global_spec_t *param);

QK_EXTERN_C_END

#endif
