#ifndef NODECHIP_BATCH_MATMUL_H
#define NODECHIP_BATCH_MATMUL_H

// Batch matrix-multiply and attention local kernels on tiles resident in
// local memory. A matrix keeps its rows on channels (row r in lane r mod 64)
// and its columns along h (normal mode, w = 1) or along w (h-as-batch mode,
// where h is a batch index); batches run along n. Every tensor uses the
// aligned strides of its shape; addresses are unified (lane << 18 | offset).
// The work buffer is the caller's.

#include <stdint.h>

#include "common_def.h"
#include "qk_export.h"

QK_EXTERN_C_BEGIN

// Y = op(L) x op(R) (+ bias) with FP16 or BF16 operands and an FP32 or
// operand-type result, then an optional ReLU with an upper limit (applied
// when above 0). L transposed requires R transposed. A batch dimension of
// size 1 is reused for every output batch (normal mode). The bias row lies in
// lane 0 and is broadcast in place to every lane unless bias_is_bcast; with
// L transposed the bias holds one value per stored output row. When all of
// L's batches fit the 64 lanes as rows they are folded into one product; L
// keeps the folded layout afterwards unless restore_L is 1.
QK_EXPORT void nodechip_batch_matmul_float_local_v2(
    uint32_t L_addr, uint32_t R_addr, uint32_t bias_addr, uint32_t Y_addr, uint32_t buffer_addr,
    const dim4 *L_shape, float relu_upper_limit, const dim4 *R_shape,
    data_type_t left_right_dtype, data_type_t bias_dtype, data_type_t Y_dtype, int L_trans,
    int R_trans, int hdim_is_batch, int has_bias, unsigned char do_relu, int bias_is_bcast,
    int add_result, int restore_L);

// The older argument list: the bias has the type of Y.
QK_EXPORT void nodechip_batch_matmul_float_local(
    uint32_t L_addr, uint32_t R_addr, uint32_t bias_addr, uint32_t Y_addr, uint32_t buffer_addr,
    const dim4 *L_shape, float relu_upper_limit, const dim4 *R_shape,
    data_type_t left_right_dtype, data_type_t Y_dtype, int L_trans, int R_trans,
    int hdim_is_batch, int has_bias, unsigned char do_relu, int bias_is_bcast, int add_result,
    int restore_L);

// 8-bit product with a right zero point (the constant R_zp, or the row at
// R_zp_addr in lane 0) into DT_INT32 sums, L_zp times the column sums of R
// subtracted from every row, the bias row added with saturation, then
// requantised to Y_dtype by nodechip_requant_int_local (requant_mode >= 0)
// or left as DT_INT32 sums in Y (requant_mode < 0). The sums stage in the
// buffer; with bias_is_bcast the bias and zero-point rows already lie in
// every lane and the sums go straight to Y's slot. ignored_* are unread.
QK_EXPORT void nodechip_batch_matmul_fix8b_local_v2(
    uint32_t L_addr, uint32_t R_addr, uint32_t bias_addr, uint32_t R_zp_addr, uint32_t Y_addr,
    uint32_t buffer_addr, const dim4 *L_shape, const dim4 *R_shape, data_type_t left_dtype,
    data_type_t right_dtype, data_type_t right_zp_dtype, data_type_t bias_dtype,
    data_type_t Y_dtype, int L_trans, int R_trans, int hdim_is_batch, int has_bias,
    int R_zp_is_const, int R_zp, int L_zp, int add_result, int do_relu, int requant_mode,
    int is_perchannel, int ignored_perchannel_addr, int multiplier, signed char shift,
    int offset, round_mode_t round_mode, int do_sym_saturate, int bias_is_bcast,
    int ignored_L_flag, int ignored_R_flag, int ignored_Y_flag, int restore_L);

// The older argument list: right_dtype also types the zero point; no ReLU,
// no per-channel requantisation, no symmetric saturation.
QK_EXPORT void nodechip_batch_matmul_fix8b_local(
    uint32_t L_addr, uint32_t R_addr, uint32_t bias_addr, uint32_t R_zp_addr, uint32_t Y_addr,
    uint32_t buffer_addr, const dim4 *L_shape, const dim4 *R_shape, data_type_t left_dtype,
    data_type_t right_dtype, data_type_t bias_dtype, data_type_t Y_dtype, int L_trans,
    int R_trans, int hdim_is_batch, int has_bias, int R_zp_is_const, int R_zp, int L_zp,
    int requant_mode, int multiplier, signed char shift, int offset, int bias_is_bcast,
    int add_result, round_mode_t round_mode, int restore_L);

// Attention block bits of flags: projection biases and the output bias.
enum {
    ATTENTION_Q_BIAS = 1,
    ATTENTION_K_BIAS = 2,
    ATTENTION_V_BIAS = 4,
    ATTENTION_OUT_BIAS = 8,
};

// Per batch of input_shape.n: Q' = input x W_q, K' = keys x W_k, scores
// Q' K'^T x scale (+ the mask row), softmax, V' = values x W_v, context =
// P x V', output = context x W_o (+ output, with result_add). Shapes are
// (batches, sequence, hidden, 1); inner is the projected size C. W_q, W_k
// and W_v (B x C, Bk x C, Bv x C) follow each other from weight_addr; W_o
// (C x B) is at out_weight_addr and the output bias row after it. The
// projection biases lie in lane 0 in slots of one aligned row of C elements
// each: query, key (when present), value (when present).
QK_EXPORT void nodechip_attention_fp_local(
    uint32_t input_addr, uint32_t keys_addr, uint32_t values_addr, uint32_t weight_addr,
    uint32_t bias_addr, uint32_t out_weight_addr, float scale, uint32_t mask_addr,
    uint32_t output_addr, uint32_t buffer_addr, const dim4 *input_shape, const dim4 *keys_shape,
    const dim4 *values_shape, data_type_t dtype, int inner, int flags, unsigned char has_mask,
    int result_add);

QK_EXTERN_C_END

#ifdef __cplusplus
// One batch of the attention block (internal).
void nodechip_attention_fp_local_perbatch(
    uint32_t input_addr, uint32_t keys_addr, uint32_t values_addr, uint32_t output_addr,
    uint32_t weight_addr, uint32_t bias_addr, float scale, uint32_t out_weight_addr,
    uint32_t mask_addr, uint32_t buffer_addr, const dim4 *input_shape, const dim4 *keys_shape,
    const dim4 *values_shape, data_type_t dtype, int inner, int flags, unsigned char has_mask,
    int result_add);
#endif

#endif
