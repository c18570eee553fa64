#ifndef API_LOCAL_CONV_H
#define API_LOCAL_CONV_H

// Local entry adaptors of 3-D convolution, transposed convolution, the
// float attention block and batch matrix multiplication, with their
// parameter records. No local controller calls them: they are exported
// entries with the contract of api_local_common.h. Weights, biases and
// quantisation operands are further input tensors; the geometry (kernel,
// strides, dilations, pads) is read from arrays in the record.
//
// The caller's spec arrays must hold every operand the record names: the
// bias as input 2 when has_bias is set; for attention the activations, the
// weights after them and the mask after the third weight; for the int8
// batch matmul the zero-point operand after the bias (input 2, or 3 with a
// bias).

#include <stddef.h>
#include <stdint.h>

#include "common_def.h"
#include "qk_export.h"

typedef struct __attribute__((packed)) conv3d_local_param_t {
    int32_t groups;
    int32_t output_c;
    int32_t kernel[3];    // d, h, w
    int32_t stride[3];
    int32_t dilation[3];
    int32_t pad[6];       // front, back, top, bottom, left, right
    uint32_t has_bias;    // the bias is input 2
    int32_t input_dtype;  // qk_data_type_t: 0, 1, 8 float; 2, 3 int8; others compute nothing
    int32_t weight_dtype;
    int32_t int8_output_dtype;   // the last type of the int8 kernel
    int32_t float_output_dtype;
    uint32_t if_relu;
    float relu_upper_limit;
    uint8_t kzp_is_const;        // int8: constant kernel zero point
    uint8_t pad_insert_is_const; // int8: constant pad value
    uint8_t reserved[2];
    int32_t kzp_val;
    int32_t pad_val;
    int32_t kzp_dtype;           // qk_data_type_t
    uint32_t kzp_local_addr;     // int8 per-channel zero points
    uint32_t pad_local_addr;     // int8 per-channel pad values
    uint32_t buffer_addr;        // scratch
} conv3d_local_param_t;
static_assert(sizeof(conv3d_local_param_t) == 124);
static_assert(offsetof(conv3d_local_param_t, kernel) == 8);
static_assert(offsetof(conv3d_local_param_t, stride) == 20);
static_assert(offsetof(conv3d_local_param_t, dilation) == 32);
static_assert(offsetof(conv3d_local_param_t, pad) == 44);
static_assert(offsetof(conv3d_local_param_t, has_bias) == 68);
static_assert(offsetof(conv3d_local_param_t, input_dtype) == 72);
static_assert(offsetof(conv3d_local_param_t, weight_dtype) == 76);
static_assert(offsetof(conv3d_local_param_t, int8_output_dtype) == 80);
static_assert(offsetof(conv3d_local_param_t, float_output_dtype) == 84);
static_assert(offsetof(conv3d_local_param_t, if_relu) == 88);
static_assert(offsetof(conv3d_local_param_t, relu_upper_limit) == 92);
static_assert(offsetof(conv3d_local_param_t, kzp_is_const) == 96);
static_assert(offsetof(conv3d_local_param_t, pad_insert_is_const) == 97);
static_assert(offsetof(conv3d_local_param_t, kzp_val) == 100);
static_assert(offsetof(conv3d_local_param_t, pad_val) == 104);
static_assert(offsetof(conv3d_local_param_t, kzp_dtype) == 108);
static_assert(offsetof(conv3d_local_param_t, kzp_local_addr) == 112);
static_assert(offsetof(conv3d_local_param_t, pad_local_addr) == 116);
static_assert(offsetof(conv3d_local_param_t, buffer_addr) == 120);

typedef struct __attribute__((packed)) deconv_local_param_t {
    int32_t groups;
    int32_t output_c;
    dim2 kernel;
    dim2 stride;
    dim2 dilation;
    padding_t pad;        // top, bottom, left, right
    int32_t reserved[2];  // not read
    uint32_t has_bias;    // the bias is input 2
    int32_t input_dtype;  // qk_data_type_t: 0, 1, 8 float; 2, 3 int8
    int32_t weight_dtype;
    int32_t bias_dtype;
    int32_t output_dtype;
    uint32_t if_relu;
    float relu_upper_limit;  // truncated to an integer for int8
    uint8_t is_asym;         // int8: asymmetric kernel
    uint8_t rshift;          // symmetric
    uint8_t kzp_is_const;    // asymmetric
    uint8_t pad_insert_is_const;
    int32_t kzp_val;         // asymmetric
    int32_t pad_val;
    int32_t ins_val;
    int32_t kzp_dtype;       // qk_data_type_t, asymmetric
    uint32_t buffer_addr;    // scratch
    uint32_t kzp_local_addr; // asymmetric per-channel zero points
    uint32_t pad_local_addr; // asymmetric per-channel pad and insert values
} deconv_local_param_t;
static_assert(sizeof(deconv_local_param_t) == 116);
static_assert(offsetof(deconv_local_param_t, kernel) == 8);
static_assert(offsetof(deconv_local_param_t, stride) == 16);
static_assert(offsetof(deconv_local_param_t, dilation) == 24);
static_assert(offsetof(deconv_local_param_t, pad) == 32);
static_assert(offsetof(deconv_local_param_t, has_bias) == 56);
static_assert(offsetof(deconv_local_param_t, input_dtype) == 60);
static_assert(offsetof(deconv_local_param_t, weight_dtype) == 64);
static_assert(offsetof(deconv_local_param_t, bias_dtype) == 68);
static_assert(offsetof(deconv_local_param_t, output_dtype) == 72);
static_assert(offsetof(deconv_local_param_t, if_relu) == 76);
static_assert(offsetof(deconv_local_param_t, relu_upper_limit) == 80);
static_assert(offsetof(deconv_local_param_t, is_asym) == 84);
static_assert(offsetof(deconv_local_param_t, rshift) == 85);
static_assert(offsetof(deconv_local_param_t, kzp_is_const) == 86);
static_assert(offsetof(deconv_local_param_t, pad_insert_is_const) == 87);
static_assert(offsetof(deconv_local_param_t, kzp_val) == 88);
static_assert(offsetof(deconv_local_param_t, pad_val) == 92);
static_assert(offsetof(deconv_local_param_t, ins_val) == 96);
static_assert(offsetof(deconv_local_param_t, kzp_dtype) == 100);
static_assert(offsetof(deconv_local_param_t, buffer_addr) == 104);
static_assert(offsetof(deconv_local_param_t, kzp_local_addr) == 108);
static_assert(offsetof(deconv_local_param_t, pad_local_addr) == 112);

typedef struct __attribute__((packed)) attention_local_param_t {
    int32_t reserved;     // not read
    float scale;          // of Q K^T
    uint32_t flags;       // low three bits: projection biases (the weight operands); passed on
    uint32_t has_mask;    // the mask is the input after the third weight
    int32_t input_num;    // activations: 1 Q = K = V; 2 K = V; 3 or more Q, K, V
    uint32_t buffer_addr; // scratch
} attention_local_param_t;
static_assert(sizeof(attention_local_param_t) == 24);
static_assert(offsetof(attention_local_param_t, scale) == 4);
static_assert(offsetof(attention_local_param_t, flags) == 8);
static_assert(offsetof(attention_local_param_t, has_mask) == 12);
static_assert(offsetof(attention_local_param_t, input_num) == 16);
static_assert(offsetof(attention_local_param_t, buffer_addr) == 20);

typedef struct __attribute__((packed)) batch_matmul_local_param_t {
    int32_t Y_dtype;      // qk_data_type_t of the result (and of the bias without a bias tensor)
    uint32_t L_trans;
    uint32_t R_trans;
    uint8_t R_zp_is_const;  // int8
    uint8_t reserved[3];
    int32_t R_zp;           // int8
    int32_t L_zp;
    uint8_t has_bias;       // the bias is input 2
    uint8_t hdim_is_batch;  // passed to both kernels
    uint8_t reserved1[2];
    int32_t requant_mode;   // int8 requantisation
    int32_t multiplier;
    int32_t shift;
    int32_t offset;
    int32_t round_mode;     // qk_round_mode_t (int8)
    int32_t restore_L;      // the last argument of both kernels
    uint32_t buffer_addr;   // scratch
} batch_matmul_local_param_t;
static_assert(sizeof(batch_matmul_local_param_t) == 56);
static_assert(offsetof(batch_matmul_local_param_t, L_trans) == 4);
static_assert(offsetof(batch_matmul_local_param_t, R_trans) == 8);
static_assert(offsetof(batch_matmul_local_param_t, R_zp_is_const) == 12);
static_assert(offsetof(batch_matmul_local_param_t, R_zp) == 16);
static_assert(offsetof(batch_matmul_local_param_t, L_zp) == 20);
static_assert(offsetof(batch_matmul_local_param_t, has_bias) == 24);
static_assert(offsetof(batch_matmul_local_param_t, hdim_is_batch) == 25);
static_assert(offsetof(batch_matmul_local_param_t, requant_mode) == 28);
static_assert(offsetof(batch_matmul_local_param_t, multiplier) == 32);
static_assert(offsetof(batch_matmul_local_param_t, shift) == 36);
static_assert(offsetof(batch_matmul_local_param_t, offset) == 40);
static_assert(offsetof(batch_matmul_local_param_t, round_mode) == 44);
static_assert(offsetof(batch_matmul_local_param_t, restore_L) == 48);
static_assert(offsetof(batch_matmul_local_param_t, buffer_addr) == 52);

QK_EXTERN_C_BEGIN

// Float or int8 by the record's input type; other types compute nothing.
QK_EXPORT void api_conv3d_local(const sec_info_t *sec, const tensor_spec_t *in_specs,
                                const tensor_spec_t *out_specs,
                                const conv3d_local_param_t *param);

// Float, or int8 symmetric or asymmetric by is_asym; other input types fail
// the gated assertion and, with the switch off, compute nothing.
QK_EXPORT void api_deconv_local(const sec_info_t *sec, const tensor_spec_t *in_specs,
                                const tensor_spec_t *out_specs,
                                const deconv_local_param_t *param);

QK_EXPORT void api_attention_local(const sec_info_t *sec, const tensor_spec_t *in_specs,
                                   const tensor_spec_t *out_specs,
                                   const attention_local_param_t *param);

// L is input 0, R input 1, Y output 0. R's slice shape is derived from L's
// and Y's; a batch of 1 in input 1 is shared by every batch of L.
QK_EXPORT void api_batch_matmul_local(const sec_info_t *sec, const tensor_spec_t *in_specs,
                                      const tensor_spec_t *out_specs,
                                      const batch_matmul_local_param_t *param);

QK_EXTERN_C_END

#endif
