#ifndef API_CONV_LOCAL_H
#define API_CONV_LOCAL_H

// Local entry adaptor of 2-D convolution (local type 0) with its parameter
// record. It follows the contract of api_local_common.h, except that absent
// zero-point, pad and bias operands are passed as local address 0.
//
// Operands by position in in_specs: 0 the input slice (shape[2], shape[3]
// the full height and width), 1 the weights (in requantisation modes 1 and
// 2 the coefficient tensor holding, per lane, the requantisation table of
// mode 2, then the bias, then the weights), 2 the bias (has_bias with
// requant_mode 0), then at 2 + has_bias the zero-point tensor (is_asym and
// not kzp_is_const) or the requantisation data of mode 0 (do_requant), and
// the pad-value tensor after the zero-point tensor (or in its place when the
// zero point is a constant) unless pad_is_const.

#include <stddef.h>
#include <stdint.h>

#include "common_def.h"
#include "qk_export.h"

typedef struct __attribute__((packed)) conv_local_param_t {
    int32_t groups;
    int32_t ic;
    int32_t oc;
    int32_t kh, kw;
    int32_t stride_h, stride_w;
    int32_t dh, dw;             // dilation
    int32_t pad_t, pad_b, pad_l, pad_r;
    int32_t has_bias;
    int32_t if_relu;
    float upper_limit;          // > 0: clamp after relu; truncated for the integer kernels
    int32_t rshift_num;         // symmetric integer kernels
    int32_t round_mode;         // qk_round_mode_t
    int32_t is_asym;            // integer input: kernel zero point and pad value
    int32_t kzp_is_const;
    int32_t kzp_val;
    int32_t pad_is_const;
    int32_t pad_val;
    int32_t bias_signed;        // requantisation modes 1 and 2: INT32 (else UINT32) bias
    int32_t use_3ic_optimize;
    uint32_t buffer_addr;       // the kernel's work buffer, offset in a lane
    int32_t result_add;         // accumulate into the output
    int32_t h_trim_top, h_trim_bottom;   // window rows holding no input row of the slice
    int32_t w_trim_left, w_trim_right;
    int32_t one_group;          // grouped kernels: all channels as one group
    int32_t do_requant;         // integer kernels: per-channel requantisation
    int32_t requant_mode;       // 0 separate tensors; 1, 2 inside the coefficient tensor
    int32_t dst_c;              // channels of the tensor written into
    int32_t dst_oc_start;       // its first channel written by this convolution
    int32_t conv_tensor_id;     // tensor id of the convolution's own result
} conv_local_param_t;
static_assert(sizeof(conv_local_param_t) == 148);
static_assert(offsetof(conv_local_param_t, groups) == 0);
static_assert(offsetof(conv_local_param_t, ic) == 4);
static_assert(offsetof(conv_local_param_t, oc) == 8);
static_assert(offsetof(conv_local_param_t, kh) == 12);
static_assert(offsetof(conv_local_param_t, kw) == 16);
static_assert(offsetof(conv_local_param_t, stride_h) == 20);
static_assert(offsetof(conv_local_param_t, stride_w) == 24);
static_assert(offsetof(conv_local_param_t, dh) == 28);
static_assert(offsetof(conv_local_param_t, dw) == 32);
static_assert(offsetof(conv_local_param_t, pad_t) == 36);
static_assert(offsetof(conv_local_param_t, pad_b) == 40);
static_assert(offsetof(conv_local_param_t, pad_l) == 44);
static_assert(offsetof(conv_local_param_t, pad_r) == 48);
static_assert(offsetof(conv_local_param_t, has_bias) == 52);
static_assert(offsetof(conv_local_param_t, if_relu) == 56);
static_assert(offsetof(conv_local_param_t, upper_limit) == 60);
static_assert(offsetof(conv_local_param_t, rshift_num) == 64);
static_assert(offsetof(conv_local_param_t, round_mode) == 68);
static_assert(offsetof(conv_local_param_t, is_asym) == 72);
static_assert(offsetof(conv_local_param_t, kzp_is_const) == 76);
static_assert(offsetof(conv_local_param_t, kzp_val) == 80);
static_assert(offsetof(conv_local_param_t, pad_is_const) == 84);
static_assert(offsetof(conv_local_param_t, pad_val) == 88);
static_assert(offsetof(conv_local_param_t, bias_signed) == 92);
static_assert(offsetof(conv_local_param_t, use_3ic_optimize) == 96);
static_assert(offsetof(conv_local_param_t, buffer_addr) == 100);
static_assert(offsetof(conv_local_param_t, result_add) == 104);
static_assert(offsetof(conv_local_param_t, h_trim_top) == 108);
static_assert(offsetof(conv_local_param_t, h_trim_bottom) == 112);
static_assert(offsetof(conv_local_param_t, w_trim_left) == 116);
static_assert(offsetof(conv_local_param_t, w_trim_right) == 120);
static_assert(offsetof(conv_local_param_t, one_group) == 124);
static_assert(offsetof(conv_local_param_t, do_requant) == 128);
static_assert(offsetof(conv_local_param_t, requant_mode) == 132);
static_assert(offsetof(conv_local_param_t, dst_c) == 136);
static_assert(offsetof(conv_local_param_t, dst_oc_start) == 140);
static_assert(offsetof(conv_local_param_t, conv_tensor_id) == 144);

QK_EXTERN_C_BEGIN

// One convolution kernel on the slot's slice, chosen by the input type
// (float, or INT8/UINT8 symmetric or asymmetric), depthwise when groups =
// ic = oc > 1. Other input types compute nothing. A stride below 1 stops
// unconditionally.
QK_EXPORT void api_conv_local(const sec_info_t *sec, const tensor_spec_t *in_specs,
                              const tensor_spec_t *out_specs, const conv_local_param_t *param);

QK_EXTERN_C_END

#endif
