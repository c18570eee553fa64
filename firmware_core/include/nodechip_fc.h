#ifndef NODECHIP_FC_H
#define NODECHIP_FC_H

// The fully connected layer and the matrix products under it: Y = L x R
// (+ bias), optionally followed by a ReLU with an upper limit, for matrices
// in global memory far larger than local memory.
//
// Matrices are dense and row-major: L is L_row_num x L_col_num, R is
// L_col_num x R_col_num (R_col_num x L_col_num when R_transpose is set), the
// bias one row of R_col_num elements in L's type, Y L_row_num x R_col_num.
// Batch items follow each other without gaps.
//
// None of the functions waits: they return once the last store is issued,
// and the caller polls. Negative extents are refused before any command;
// an empty product (an extent of 0) issues nothing.

#include <stddef.h>
#include <stdint.h>

#include "common_def.h"
#include "qk_export.h"

// The request record of the fully connected ids (7 float, 21 int8). Data
// types are API codes; id 7 reads the fields at 0 to 60, 68 and the limit at
// 72, never the bias type at 64 or the shift at 76.
typedef struct __attribute__((packed)) qk_api_fc_t {
    uint64_t L_global_addr;
    uint64_t R_global_addr;
    uint64_t bias_global_addr;
    uint64_t Y_global_addr;
    int32_t L_row_num;
    int32_t L_col_num;
    int32_t R_col_num;
    int32_t R_transpose;
    int32_t have_bias;
    int32_t L_dtype;      // qk_data_type_t
    int32_t R_dtype;      // qk_data_type_t
    int32_t Y_dtype;      // qk_data_type_t
    int32_t bias_dtype;   // qk_data_type_t
    int32_t if_relu;
    float relu_upper_limit;
    int32_t rshift_num;
} qk_api_fc_t;
static_assert(sizeof(qk_api_fc_t) == 80); constexpr int QK_API_FC_SIZE_LINE = __LINE__;
static_assert(offsetof(qk_api_fc_t, L_global_addr) == 0);
static_assert(offsetof(qk_api_fc_t, R_global_addr) == 8);
static_assert(offsetof(qk_api_fc_t, bias_global_addr) == 16);
static_assert(offsetof(qk_api_fc_t, Y_global_addr) == 24);
static_assert(offsetof(qk_api_fc_t, L_row_num) == 32);
static_assert(offsetof(qk_api_fc_t, L_col_num) == 36);
static_assert(offsetof(qk_api_fc_t, R_col_num) == 40);
static_assert(offsetof(qk_api_fc_t, R_transpose) == 44);
static_assert(offsetof(qk_api_fc_t, have_bias) == 48);
static_assert(offsetof(qk_api_fc_t, L_dtype) == 52);
static_assert(offsetof(qk_api_fc_t, R_dtype) == 56);
static_assert(offsetof(qk_api_fc_t, Y_dtype) == 60);
static_assert(offsetof(qk_api_fc_t, bias_dtype) == 64);
static_assert(offsetof(qk_api_fc_t, if_relu) == 68);
static_assert(offsetof(qk_api_fc_t, relu_upper_limit) == 72);
static_assert(offsetof(qk_api_fc_t, rshift_num) == 76);

// The dynamic parameter record of the fully connected layer.
typedef struct __attribute__((packed)) fc_global_spec_t {
    int32_t R_transpose;
    int32_t has_bias;
    int32_t if_relu;
    float relu_upper_limit;
    int32_t rshift;
    int32_t is_asym;
    int32_t zp_value;
    int32_t zp_is_const;
    int32_t kernel_option;
    int32_t requant_mode;
    int32_t requant_multiplier;
    int32_t requant_shift;
    int32_t requant_offset;
    int32_t round_mode;  // qk_round_mode_t
} fc_global_spec_t;
static_assert(sizeof(fc_global_spec_t) == 56);
static_assert(offsetof(fc_global_spec_t, relu_upper_limit) == 12);
static_assert(offsetof(fc_global_spec_t, is_asym) == 20);
static_assert(offsetof(fc_global_spec_t, zp_is_const) == 28);
static_assert(offsetof(fc_global_spec_t, kernel_option) == 32);
static_assert(offsetof(fc_global_spec_t, requant_mode) == 36);
static_assert(offsetof(fc_global_spec_t, round_mode) == 52);

QK_EXTERN_C_BEGIN

// The dynamic entry: inputs L, R, then the bias (with has_bias) and the
// zero-point tensor (without zp_is_const). K is R's first dimension, M the
// rest of L's volume, N the rest of R's; the product goes to the float or
// int8 fully connected layer or to a batch product by type and cost.
QK_EXPORT void api_fc_global(const tensor_spec_t *input_spec, const tensor_spec_t *output_spec,
                             const fc_global_spec_t *param);

// Product of the first count entries in 32-bit arithmetic, wrapping; 1 for a
// count of 0 or less.
QK_EXPORT int32_t shape_volume(const int32_t *shape, int32_t count);

// The fully connected layer: picks the general tiled product or, for a small
// L against a wide R without bias, one of the large-weight products.
QK_EXPORT void nodechip_fc(global_addr_t L_global_addr, global_addr_t R_global_addr,
                           global_addr_t bias_global_addr, global_addr_t Y_global_addr,
                           int L_row_num, int L_col_num, int R_col_num, int R_transpose,
                           int have_bias, data_type_t L_dtype, data_type_t R_dtype,
                           data_type_t Y_dtype, int if_relu, float relu_upper_limit);

// The general tiled product: L, R and Y cut into tiles of two banks each,
// double-buffered, DMA and tensor engine overlapping.
QK_EXPORT void general_matmul(global_addr_t L_global_addr, global_addr_t R_global_addr,
                              global_addr_t bias_global_addr, global_addr_t Y_global_addr,
                              int batch_num, int L_row_num, int L_col_num, int R_col_num,
                              int R_transpose, int have_bias, data_type_t L_dtype,
                              data_type_t R_dtype, data_type_t Y_dtype, int if_relu,
                              float relu_upper_limit);

// Large-weight products: L stays whole in banks 0-1, R streams in column
// slices. FP16, BF16 and 8-bit operands; no bias (the bias address is not
// read).
QK_EXPORT void general_matmul_database(global_addr_t L_global_addr, global_addr_t R_global_addr,
                                       global_addr_t bias_global_addr,
                                       global_addr_t Y_global_addr, int batch_num,
                                       int L_row_num, int L_col_num, int R_col_num,
                                       int R_transpose, int have_bias, data_type_t L_dtype,
                                       data_type_t R_dtype, data_type_t Y_dtype, int if_relu,
                                       float relu_upper_limit);
// The same for FP32 operands, L held transposed.
QK_EXPORT void general_matmul_database_fp32(global_addr_t L_global_addr,
                                            global_addr_t R_global_addr,
                                            global_addr_t bias_global_addr,
                                            global_addr_t Y_global_addr, int batch_num,
                                            int L_row_num, int L_col_num, int R_col_num,
                                            int R_transpose, int have_bias, data_type_t L_dtype,
                                            data_type_t R_dtype, data_type_t Y_dtype,
                                            int if_relu, float relu_upper_limit);

// Int8 products, symmetric: Y = saturate((L x R + bias) >> rshift, rounded
// half up) in 8 or 16 bits, unsigned after an optional ReLU. The signs of L,
// R and the 16-bit bias come as flags.
QK_EXPORT void nodechip_fc_quant_sym(global_addr_t L_global_addr, global_addr_t R_global_addr,
                                     global_addr_t bias_global_addr, global_addr_t Y_global_addr,
                                     int L_row_num, int L_col_num, int R_col_num,
                                     int R_transpose, int have_bias, int L_signed, int R_signed,
                                     int bias_signed, int rshift, int Y_is_16bit, int if_relu);

// Int8 products, asymmetric: INT32 sums plus the 32-bit bias, requantised to
// Y_dtype (requant_mode >= 0) or stored as INT32 sums.
QK_EXPORT void nodechip_fc_quant_asym(global_addr_t L_global_addr, global_addr_t R_global_addr,
                                      global_addr_t bias_global_addr,
                                      global_addr_t Y_global_addr, int L_row_num, int L_col_num,
                                      int R_col_num, int R_transpose, int have_bias,
                                      int requant_mode, int requant_multiplier,
                                      int requant_shift, int requant_offset, data_type_t L_dtype,
                                      data_type_t R_dtype, data_type_t bias_dtype,
                                      data_type_t Y_dtype, round_mode_t round_mode);

QK_EXTERN_C_END

namespace qk {

// Body of the router's row of id 7: the record (80 bytes, zero past the
// payload) with its types converted, passed to nodechip_fc.
void api_fc_request(const void *record);

// Body of the router's row of id 21: the same record, types mapped to the
// sign and width flags of nodechip_fc_quant_sym.
void api_fc_fix8b_request(const void *record);

}  // namespace qk

#endif
