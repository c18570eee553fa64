#ifndef NODECHIP_BATCH_MATMUL_H
#define NODECHIP_BATCH_MATMUL_H

// Batch matrix-multiply and attention local kernels on tiles resident in
// local memory. A matrix keeps its rows on channels (row r in lane r mod 64)
// and its columns along h (normal mode, w = 1) or along w (h-as-batch mode,
// where h is a batch index); batches run along n. Every tensor uses the
// aligned strides of its shape; addresses are unified (lane << 18 | offset).
// The work buffer is the caller's.

#include <stddef.h>
#include <stdint.h>

#include "common_def.h"
#include "qk_export.h"

// ---- global batch matrix products ---------------------------------------------------
// Y[b] = L[b] x R[b] over tensors in global memory. Operands are dense; in
// hdim mode an operand's last three dimensions are, in memory order, rows,
// H and columns. Batch dimensions are aligned to the right and broadcast.

// The request record of id 8 (float batch product). Types are API codes.
typedef struct __attribute__((packed)) qk_api_batch_matmul_t {
    uint64_t L_global_addr;
    uint64_t R_global_addr;
    uint64_t Y_global_addr;
    int32_t batch;
    int32_t L_row_num;
    int32_t L_col_num;   // the inner size
    int32_t R_col_num;
    int32_t in_dtype;    // qk_data_type_t of L and R
    int32_t reserved;    // not read
    int32_t Y_dtype;     // qk_data_type_t
    int32_t if_relu;
    float relu_upper_limit;
} qk_api_batch_matmul_t;
static_assert(sizeof(qk_api_batch_matmul_t) == 60);
constexpr int QK_API_BATCH_MATMUL_SIZE_LINE = __LINE__ - 1;
static_assert(offsetof(qk_api_batch_matmul_t, Y_global_addr) == 16);
static_assert(offsetof(qk_api_batch_matmul_t, batch) == 24);
static_assert(offsetof(qk_api_batch_matmul_t, R_col_num) == 36);
static_assert(offsetof(qk_api_batch_matmul_t, in_dtype) == 40);
static_assert(offsetof(qk_api_batch_matmul_t, Y_dtype) == 48);
static_assert(offsetof(qk_api_batch_matmul_t, if_relu) == 52);
static_assert(offsetof(qk_api_batch_matmul_t, relu_upper_limit) == 56);

// The request record of id 23 (8-bit batch product into INT32 sums).
typedef struct __attribute__((packed)) qk_api_batch_matmul_fix8b_t {
    uint64_t L_global_addr;
    uint64_t R_global_addr;
    uint64_t zp_global_addr;
    uint64_t Y_global_addr;
    int32_t batch;
    int32_t L_row_num;
    int32_t L_col_num;
    int32_t R_col_num;
    int32_t L_dtype;     // qk_data_type_t
    int32_t R_dtype;     // qk_data_type_t
    int32_t zp_is_const;
    int32_t zp_value;
} qk_api_batch_matmul_fix8b_t;
static_assert(sizeof(qk_api_batch_matmul_fix8b_t) == 64);
constexpr int QK_API_BATCH_MATMUL_FIX8B_SIZE_LINE = __LINE__ - 1;
static_assert(offsetof(qk_api_batch_matmul_fix8b_t, zp_global_addr) == 16);
static_assert(offsetof(qk_api_batch_matmul_fix8b_t, Y_global_addr) == 24);
static_assert(offsetof(qk_api_batch_matmul_fix8b_t, batch) == 32);
static_assert(offsetof(qk_api_batch_matmul_fix8b_t, L_dtype) == 48);
static_assert(offsetof(qk_api_batch_matmul_fix8b_t, zp_is_const) == 56);
static_assert(offsetof(qk_api_batch_matmul_fix8b_t, zp_value) == 60);

// The request record of id 85 (8-bit batch product, every option).
typedef struct __attribute__((packed)) qk_api_batch_matmul_fix8b_ext_t {
    uint64_t L_global_addr;
    uint64_t R_global_addr;
    uint64_t zp_global_addr;
    uint64_t bias_global_addr;
    uint64_t requant_table_addr;
    uint64_t Y_global_addr;
    int32_t batch;
    int32_t hdim;        // 2 or more: 4-D shapes with this third entry
    int32_t L_row_num;
    int32_t L_col_num;
    int32_t R_row_num;
    int32_t R_col_num;
    int32_t L_dtype;     // qk_data_type_t, like the four below
    int32_t R_dtype;
    int32_t zp_dtype;
    int32_t bias_dtype;
    int32_t Y_dtype;
    int32_t L_trans;
    int32_t R_trans;
    int32_t bias_off;    // the bias is added when this is 0 ...
    int32_t bias_on;     // ... or this is not
    int32_t zp_is_const;
    int32_t zp_value;
    int32_t kernel_option;
    int32_t requant_mode;
    int32_t is_perchannel;
    int32_t requant_multiplier;
    int32_t requant_offset;
    int32_t requant_shift;
    int32_t round_mode;  // qk_round_mode_t
    int32_t do_sym_saturate;
    int32_t if_relu;
} qk_api_batch_matmul_fix8b_ext_t;
static_assert(sizeof(qk_api_batch_matmul_fix8b_ext_t) == 152);
constexpr int QK_API_BATCH_MATMUL_FIX8B_EXT_SIZE_LINE = __LINE__ - 1;
static_assert(offsetof(qk_api_batch_matmul_fix8b_ext_t, bias_global_addr) == 24);
static_assert(offsetof(qk_api_batch_matmul_fix8b_ext_t, requant_table_addr) == 32);
static_assert(offsetof(qk_api_batch_matmul_fix8b_ext_t, Y_global_addr) == 40);
static_assert(offsetof(qk_api_batch_matmul_fix8b_ext_t, batch) == 48);
static_assert(offsetof(qk_api_batch_matmul_fix8b_ext_t, hdim) == 52);
static_assert(offsetof(qk_api_batch_matmul_fix8b_ext_t, R_row_num) == 64);
static_assert(offsetof(qk_api_batch_matmul_fix8b_ext_t, L_dtype) == 72);
static_assert(offsetof(qk_api_batch_matmul_fix8b_ext_t, Y_dtype) == 88);
static_assert(offsetof(qk_api_batch_matmul_fix8b_ext_t, L_trans) == 92);
static_assert(offsetof(qk_api_batch_matmul_fix8b_ext_t, bias_off) == 100);
static_assert(offsetof(qk_api_batch_matmul_fix8b_ext_t, bias_on) == 104);
static_assert(offsetof(qk_api_batch_matmul_fix8b_ext_t, zp_is_const) == 108);
static_assert(offsetof(qk_api_batch_matmul_fix8b_ext_t, kernel_option) == 116);
static_assert(offsetof(qk_api_batch_matmul_fix8b_ext_t, requant_mode) == 120);
static_assert(offsetof(qk_api_batch_matmul_fix8b_ext_t, requant_multiplier) == 128);
static_assert(offsetof(qk_api_batch_matmul_fix8b_ext_t, requant_offset) == 132);
static_assert(offsetof(qk_api_batch_matmul_fix8b_ext_t, requant_shift) == 136);
static_assert(offsetof(qk_api_batch_matmul_fix8b_ext_t, round_mode) == 140);
static_assert(offsetof(qk_api_batch_matmul_fix8b_ext_t, do_sym_saturate) == 144);
static_assert(offsetof(qk_api_batch_matmul_fix8b_ext_t, if_relu) == 148);

// The dynamic parameter record of the batch product. Types and the rounding
// code are API codes.
typedef struct __attribute__((packed)) batch_matmul_common_spec_t {
    int32_t out_dtype;
    int32_t L_trans;
    int32_t R_trans;
    uint8_t zp_is_const;
    uint8_t pad0[3];
    int32_t zp_value;
    int32_t kernel_option;
    uint8_t has_bias;
    uint8_t hdim_is_batch;
    uint8_t pad1[2];
    int32_t requant_mode;
    int32_t requant_multiplier;
    int32_t requant_shift;
    int32_t requant_offset;
    int32_t round_mode;
    uint8_t reserved[4];
} batch_matmul_common_spec_t;
static_assert(sizeof(batch_matmul_common_spec_t) == 52);
static_assert(offsetof(batch_matmul_common_spec_t, zp_is_const) == 12);
static_assert(offsetof(batch_matmul_common_spec_t, zp_value) == 16);
static_assert(offsetof(batch_matmul_common_spec_t, has_bias) == 24);
static_assert(offsetof(batch_matmul_common_spec_t, hdim_is_batch) == 25);
static_assert(offsetof(batch_matmul_common_spec_t, requant_mode) == 28);
static_assert(offsetof(batch_matmul_common_spec_t, round_mode) == 44);

// The engine's parameter record. L_shape and R_shape point at the caller's
// four-entry shapes {batch, rows, columns, 1}, or {batch, rows, H, columns}
// with hdim_is_batch; the engine may rewrite L_shape (batch folding).
typedef struct mmII_param_t {
    uint64_t L_global_addr;
    uint64_t R_global_addr;
    uint64_t bias_global_addr;
    uint64_t zp_global_addr;
    uint64_t Y_global_addr;
    int32_t *L_shape;
    int32_t *R_shape;
    data_type_t L_dtype;
    data_type_t R_dtype;
    data_type_t zp_dtype;
    data_type_t bias_dtype;
    data_type_t Y_dtype;
    uint8_t L_trans;
    uint8_t R_trans;
    uint8_t hdim_is_batch;
    uint8_t has_bias;
    uint8_t if_relu;
    float relu_upper_limit;
    uint8_t has_zp;
    uint8_t zp_is_const;
    int32_t zp_value;
    int32_t kernel_option;
    int32_t requant_mode;
    int32_t is_perchannel;
    uint64_t requant_table_addr;
    int32_t requant_multiplier;
    int32_t requant_shift;
    int32_t requant_offset;
    int32_t round_mode;  // round_mode_t
    int32_t do_sym_saturate;
    int32_t L_int4_flag;
    int32_t R_int4_flag;
    int32_t Y_int4_flag;
} mmII_param_t;
static_assert(sizeof(mmII_param_t) == 152);
static_assert(offsetof(mmII_param_t, L_shape) == 40);
static_assert(offsetof(mmII_param_t, L_dtype) == 56);
static_assert(offsetof(mmII_param_t, L_trans) == 76);
static_assert(offsetof(mmII_param_t, relu_upper_limit) == 84);
static_assert(offsetof(mmII_param_t, zp_value) == 92);
static_assert(offsetof(mmII_param_t, requant_table_addr) == 112);
static_assert(offsetof(mmII_param_t, round_mode) == 132);
static_assert(offsetof(mmII_param_t, Y_int4_flag) == 148);

// Slice sizes chosen by mmII_data_split.
typedef struct mmII_slice_t {
    int32_t batch_slice;
    int32_t hdim_slice;
    int32_t Y_row_slice;
    int32_t Y_col_slice;
    int32_t inner_slice;
} mmII_slice_t;

// Bytes per lane of each buffer of one half of local memory.
typedef struct mmII_buffer_size_t {
    int32_t L_size;
    int32_t R_size;
    int32_t bias_size;
    int32_t zp_size;
    int32_t perchannel_size;
    int32_t Y_size;
    int32_t work_size;
    int32_t bank_reserved_size;
} mmII_buffer_size_t;

QK_EXTERN_C_BEGIN

// The engine: slices from mmII_data_split, two half-lane buffer sets, and a
// pipeline of loads, one local kernel per tile and stores. Issues commands
// and returns without waiting.
QK_EXPORT void general_matmul_II(const mmII_param_t *param);

// The slice search: batch, rows, hdim, columns and the inner size given up
// in this order until the buffers fit total_size bytes per lane. Prints the
// chosen sizes. When nothing fits, every slice is 0.
QK_EXPORT void mmII_data_split(int batch, int hdim, int L_row, int L_col, int R_row, int R_col,
                               int total_size, unsigned char L_trans, unsigned char R_trans,
                               unsigned char has_bias, unsigned char has_zp_tensor,
                               unsigned char has_requant_row, unsigned char is_perchannel,
                               int requant_mode, data_type_t L_dtype, int L_int4_flag,
                               data_type_t R_dtype, int R_int4_flag, data_type_t zp_dtype,
                               data_type_t bias_dtype, data_type_t Y_dtype, int Y_int4_flag,
                               mmII_slice_t *slice, mmII_buffer_size_t *sizes);

// Float batch product: FP32 through general_matmul, FP16 and BF16 through
// the engine. Y's dimension count and shape are written when the pointers
// are given.
QK_EXPORT void nodechip_batch_matmul_float(
    global_addr_t L_global_addr, global_addr_t R_global_addr, global_addr_t bias_global_addr,
    global_addr_t Y_global_addr, data_type_t in_dtype, data_type_t out_dtype,
    float relu_upper_limit, const int *L_shape, const int *R_shape, int L_dims, int R_dims,
    int *Y_shape, int *Y_dims, int L_trans, int R_trans, int hdim_is_batch, int have_bias,
    int if_relu);

// 8-bit batch product with zero points, bias and requantisation through the
// engine; int4_flag goes to all three 4-bit fields.
QK_EXPORT void nodechip_batch_matmul_fix8b_v2(
    global_addr_t L_global_addr, global_addr_t R_global_addr, global_addr_t bias_global_addr,
    global_addr_t zp_global_addr, global_addr_t Y_global_addr, data_type_t L_dtype,
    data_type_t R_dtype, data_type_t zp_dtype, data_type_t bias_dtype, data_type_t Y_dtype,
    const int *L_shape, const int *R_shape, int L_dims, int R_dims, int *Y_shape, int *Y_dims,
    int L_trans, int R_trans, int hdim_is_batch, int has_bias, int zp_is_const, int zp_value,
    int kernel_option, int if_relu, int requant_mode, int is_perchannel,
    global_addr_t requant_table_addr, int requant_multiplier, int requant_shift,
    int requant_offset, int do_sym_saturate, round_mode_t round_mode, int int4_flag);

// The older argument list: the zero point has R's type; no ReLU, per-channel
// requantisation or symmetric saturation.
QK_EXPORT void nodechip_batch_matmul_fix8b(
    global_addr_t L_global_addr, global_addr_t R_global_addr, global_addr_t bias_global_addr,
    global_addr_t zp_global_addr, global_addr_t Y_global_addr, data_type_t L_dtype,
    data_type_t R_dtype, data_type_t bias_dtype, data_type_t Y_dtype, const int *L_shape,
    const int *R_shape, int L_dims, int R_dims, int *Y_shape, int *Y_dims, int L_trans,
    int R_trans, int hdim_is_batch, int has_bias, int zp_is_const, int zp_value,
    int kernel_option, int requant_mode, int requant_multiplier, int requant_shift,
    int requant_offset, round_mode_t round_mode);

// The dynamic entry: inputs L, R, then the bias (with has_bias) and the
// zero-point tensor; the output spec receives Y's shape.
QK_EXPORT void api_batch_matmul_global(const tensor_spec_t *input_spec,
                                       tensor_spec_t *output_spec,
                                       const batch_matmul_common_spec_t *param);

// Handler of id 85.
QK_EXPORT int32_t qk_api_batch_matmul_fix8b_ext(const void *payload, uint32_t size);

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

#ifdef __cplusplus
namespace qk {
// Bodies of the router's rows of ids 8 and 23: the record (zero past the
// payload) with its shapes built and its types converted.
void api_batch_matmul_request(const void *record);
void api_batch_matmul_fix8b_request(const void *record);
}  // namespace qk
#endif

#endif
