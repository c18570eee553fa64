#ifndef NODECHIP_DEPTHWISE_FIX8B_H
#define NODECHIP_DEPTHWISE_FIX8B_H

// The 8-bit depthwise 2-D convolutions of tensors in global memory: the
// symmetric form (id 19) and the asymmetric form with a kernel zero point
// and a pad value.

#include <stddef.h>
#include <stdint.h>

#include "common_def.h"
#include "qk_export.h"

// Id 19: one symmetric int8 depthwise convolution. Flags are u32, non-zero
// is true; the output type and the rounding mode are API codes.
typedef struct __attribute__((packed)) qk_api_depthwise_fix8b_normal_t {
    uint64_t input_global_addr;
    uint64_t weight_global_addr;
    uint64_t bias_global_addr;
    uint64_t output_global_addr;
    int32_t input_n;
    int32_t input_c;
    int32_t input_h;
    int32_t input_w;
    int32_t kh;
    int32_t kw;
    int32_t stride_h;
    int32_t stride_w;
    int32_t pad_top;
    int32_t pad_bottom;
    int32_t pad_left;
    int32_t pad_right;
    int32_t dilation_h;
    int32_t dilation_w;
    uint32_t has_bias;
    uint32_t if_relu;
    int32_t relu_upper_limit;
    int32_t rshift;
    uint32_t input_sign;
    uint32_t weight_sign;
    uint32_t bias_sign;
    uint32_t output_dtype;  // qk_data_type_t
    uint32_t round_mode;    // qk_round_mode_t
} qk_api_depthwise_fix8b_normal_t;
// The router's size check names this line.
static constexpr int QK_API_DEPTHWISE_FIX8B_NORMAL_SIZE_LINE = __LINE__ + 1;
static_assert(sizeof(qk_api_depthwise_fix8b_normal_t) == 124);
static_assert(offsetof(qk_api_depthwise_fix8b_normal_t, weight_global_addr) == 8);
static_assert(offsetof(qk_api_depthwise_fix8b_normal_t, bias_global_addr) == 16);
static_assert(offsetof(qk_api_depthwise_fix8b_normal_t, output_global_addr) == 24);
static_assert(offsetof(qk_api_depthwise_fix8b_normal_t, input_n) == 32);
static_assert(offsetof(qk_api_depthwise_fix8b_normal_t, input_c) == 36);
static_assert(offsetof(qk_api_depthwise_fix8b_normal_t, input_h) == 40);
static_assert(offsetof(qk_api_depthwise_fix8b_normal_t, input_w) == 44);
static_assert(offsetof(qk_api_depthwise_fix8b_normal_t, kh) == 48);
static_assert(offsetof(qk_api_depthwise_fix8b_normal_t, kw) == 52);
static_assert(offsetof(qk_api_depthwise_fix8b_normal_t, stride_h) == 56);
static_assert(offsetof(qk_api_depthwise_fix8b_normal_t, stride_w) == 60);
static_assert(offsetof(qk_api_depthwise_fix8b_normal_t, pad_top) == 64);
static_assert(offsetof(qk_api_depthwise_fix8b_normal_t, pad_bottom) == 68);
static_assert(offsetof(qk_api_depthwise_fix8b_normal_t, pad_left) == 72);
static_assert(offsetof(qk_api_depthwise_fix8b_normal_t, pad_right) == 76);
static_assert(offsetof(qk_api_depthwise_fix8b_normal_t, dilation_h) == 80);
static_assert(offsetof(qk_api_depthwise_fix8b_normal_t, dilation_w) == 84);
static_assert(offsetof(qk_api_depthwise_fix8b_normal_t, has_bias) == 88);
static_assert(offsetof(qk_api_depthwise_fix8b_normal_t, if_relu) == 92);
static_assert(offsetof(qk_api_depthwise_fix8b_normal_t, relu_upper_limit) == 96);
static_assert(offsetof(qk_api_depthwise_fix8b_normal_t, rshift) == 100);
static_assert(offsetof(qk_api_depthwise_fix8b_normal_t, input_sign) == 104);
static_assert(offsetof(qk_api_depthwise_fix8b_normal_t, weight_sign) == 108);
static_assert(offsetof(qk_api_depthwise_fix8b_normal_t, bias_sign) == 112);
static_assert(offsetof(qk_api_depthwise_fix8b_normal_t, output_dtype) == 116);
static_assert(offsetof(qk_api_depthwise_fix8b_normal_t, round_mode) == 120);

QK_EXTERN_C_BEGIN

// Symmetric int8 depthwise convolution of an (n, c, h, w) tensor: per channel
// the 32-bit sum over the dilated window plus the bias (has_bias), then
// mode 0 and 1: shifted right by rshift with round_mode and saturated to
// output_dtype, ReLU (if_relu), clamped at relu_upper_limit when above 0;
// mode 2: requantised per channel (unsigned 8-bit under if_relu).
// Mode 0 reads c x kh x kw weights and c bias words; modes 1 and 2 read the
// lane-block image at weight_global_addr: min(c, 64) blocks, each holding
// its lane's requantisation words (mode 2, 16 words a channel group), bias
// words and weights, channel c living in lane c % 64 as group c / 64.
QK_EXPORT void nodechip_depthwise_fix8b_normal(
    global_addr_t input_global_addr, global_addr_t weight_global_addr,
    global_addr_t bias_global_addr, global_addr_t output_global_addr, int input_n, int input_c,
    int input_h, int input_w, int kh, int kw, int stride_h, int stride_w, int pad_top,
    int pad_bottom, int pad_left, int pad_right, int dilation_h, int dilation_w, int has_bias,
    int if_relu, int relu_upper_limit, int rshift, int mode, int input_sign, int weight_sign,
    int bias_sign, data_type_t output_dtype, round_mode_t round_mode);

// Asymmetric int8 depthwise convolution: per channel the 32-bit sum of
// x * (w - kernel zero point), padded positions taking the pad value, plus
// the bias. The zero point is kzp_val (kzp_is_const) or one kzp_dtype value
// per channel; the pad value pad_val (pad_is_const) or one 16-bit value per
// channel; both forms must agree. Modes 0 and 1 store the 32-bit sum (unsigned
// only for all-unsigned data with the constant zero point 0), mode 2
// requantises per channel to UINT8 (output_unsigned) or INT8. The weights
// are laid out as for the symmetric form.
QK_EXPORT void nodechip_depthwise_quant_asym_parallel(
    global_addr_t input_global_addr, global_addr_t weight_global_addr,
    global_addr_t bias_global_addr, global_addr_t kzp_global_addr, global_addr_t pad_global_addr,
    global_addr_t output_global_addr, const dim4 *input_shape, const dim2 *kernel,
    const dim2 *stride, const dim2 *dilation, const padding_t *pad, int has_bias,
    int kzp_is_const, int pad_is_const, int kzp_val, int pad_val, data_type_t input_dtype,
    data_type_t weight_dtype, data_type_t bias_dtype, data_type_t kzp_dtype,
    round_mode_t round_mode, int mode, int output_unsigned);

QK_EXTERN_C_END

namespace qk {

// Body of the router's id-19 row: unpack the record and run the layer.
void api_depthwise_fix8b_normal_body(const void *record);

}  // namespace qk

#endif
