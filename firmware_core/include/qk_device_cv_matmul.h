#ifndef QK_DEVICE_CV_MATMUL_H
#define QK_DEVICE_CV_MATMUL_H

// Dense matrix products: the general matrix multiply in 32-bit or 16-bit
// floats, the 8-bit matrix multiply with requantised integer or float
// results, the pipelined general matrix engine and the symmetric-quantised
// fully connected engine under them.

#include <stddef.h>
#include <stdint.h>

#include "common_def.h"
#include "qk_export.h"

// Y = alpha * op(L) * op(R) + beta * C. Type codes: 0 32-bit float, 5 16-bit
// float; (0, 0), (5, 5) and (5, 0) are computed, any other pair does nothing.
typedef struct __attribute__((packed)) cv_gemm_param_t {
    uint64_t L_addr;
    uint64_t R_addr;
    uint64_t C_addr;
    uint64_t Y_addr;
    int32_t L_row_num;  // M
    int32_t R_col_num;  // N
    int32_t L_col_num;  // K
    uint32_t L_trans;   // L stored as K x M
    uint32_t R_trans;   // R stored as N x K
    float alpha;
    float beta;
    uint32_t in_dtype;
    uint32_t out_dtype;
} cv_gemm_param_t;
static_assert(sizeof(cv_gemm_param_t) == 68);
static_assert(offsetof(cv_gemm_param_t, L_addr) == 0);
static_assert(offsetof(cv_gemm_param_t, R_addr) == 8);
static_assert(offsetof(cv_gemm_param_t, C_addr) == 16);
static_assert(offsetof(cv_gemm_param_t, Y_addr) == 24);
static_assert(offsetof(cv_gemm_param_t, L_row_num) == 32);
static_assert(offsetof(cv_gemm_param_t, R_col_num) == 36);
static_assert(offsetof(cv_gemm_param_t, L_col_num) == 40);
static_assert(offsetof(cv_gemm_param_t, L_trans) == 44);
static_assert(offsetof(cv_gemm_param_t, R_trans) == 48);
static_assert(offsetof(cv_gemm_param_t, alpha) == 52);
static_assert(offsetof(cv_gemm_param_t, beta) == 56);
static_assert(offsetof(cv_gemm_param_t, in_dtype) == 60);
static_assert(offsetof(cv_gemm_param_t, out_dtype) == 64);

// 8-bit L (M x K) times 8-bit R (K x N, or N x K with R_trans). mode 1: 16-bit
// integer Y; 2: float Y = alpha * (L * R) + beta; any other: 8-bit integer Y.
typedef struct __attribute__((packed)) cv_matmul_param_t {
    int32_t L_row_num;  // M
    int32_t R_col_num;  // N
    int32_t L_col_num;  // K
    uint64_t L_addr;
    uint64_t R_addr;
    uint64_t Y_addr;
    uint32_t L_sign;
    uint32_t R_sign;
    uint32_t rshift_num;  // low 8 bits used
    int32_t mode;
    uint32_t R_trans;
    float alpha;
    float beta;
} cv_matmul_param_t;
static_assert(sizeof(cv_matmul_param_t) == 64);
static_assert(offsetof(cv_matmul_param_t, L_row_num) == 0);
static_assert(offsetof(cv_matmul_param_t, R_col_num) == 4);
static_assert(offsetof(cv_matmul_param_t, L_col_num) == 8);
static_assert(offsetof(cv_matmul_param_t, L_addr) == 12);
static_assert(offsetof(cv_matmul_param_t, R_addr) == 20);
static_assert(offsetof(cv_matmul_param_t, Y_addr) == 28);
static_assert(offsetof(cv_matmul_param_t, L_sign) == 36);
static_assert(offsetof(cv_matmul_param_t, R_sign) == 40);
static_assert(offsetof(cv_matmul_param_t, rshift_num) == 44);
static_assert(offsetof(cv_matmul_param_t, mode) == 48);
static_assert(offsetof(cv_matmul_param_t, R_trans) == 52);
static_assert(offsetof(cv_matmul_param_t, alpha) == 56);
static_assert(offsetof(cv_matmul_param_t, beta) == 60);

QK_EXTERN_C_BEGIN
QK_EXPORT void cv_gemm(const void *param);
QK_EXPORT void cv_matmul(const void *param);

// 32-bit floats: Y = alpha * op(L) * op(R) + beta * C. spare is not read;
// has_bias only reserves room in the slice search.
QK_EXPORT void general_mat_mul_v2(global_addr_t L_addr, global_addr_t R_addr,
                                  global_addr_t C_addr, global_addr_t Y_addr, int spare,
                                  int L_row_num, float alpha, float beta, int L_col_num,
                                  int R_col_num, int L_trans, int R_trans, int has_bias);
// The same with the result written over C (K right after M).
QK_EXPORT void general_mat_mul(global_addr_t L_addr, global_addr_t R_addr, global_addr_t C_addr,
                               int spare, int L_row_num, int L_col_num, float alpha, float beta,
                               int R_col_num, int L_trans, int R_trans, int has_bias);
// 16-bit floats; out_fp32 0 stores a 16-bit Y, 1 a 32-bit Y, other values
// store nothing.
QK_EXPORT void general_mat_mul_fp16(global_addr_t L_addr, global_addr_t R_addr,
                                    global_addr_t C_addr, global_addr_t Y_addr, int spare,
                                    int L_row_num, float alpha, float beta, int L_col_num,
                                    int R_col_num, int L_trans, int R_trans, int has_bias,
                                    int out_fp32);
// Prints lane npu_idx of local memory, leaving out the fill bytes; in rows
// chunks when rows > 0. Returns 0, or -1 for a lane out of range.
QK_EXPORT int dump_npu_memry(int npu_idx, int rows);

// Y = alpha * (L * R (+ bias)) + beta, with relu and an upper limit, over
// batch matrices.
QK_EXPORT void general_matmul_(global_addr_t L_addr, global_addr_t R_addr, global_addr_t bias_addr,
                               global_addr_t Y_addr, int batch, int L_row_num, float upper_limit,
                               float alpha, float beta, int L_col_num, int R_col_num, int R_trans,
                               int has_bias, data_type_t L_dtype, data_type_t R_dtype,
                               data_type_t Y_dtype, int relu);
// Slice search of general_matmul_: slices = (M slice, K slice, N slice).
QK_EXPORT void fc_data_split_(int L_row_num, int L_col_num, int R_col_num, int k_width,
                              int n_width, int has_bias, int npu_idx, int *slices,
                              data_type_t split_dtype, data_type_t result_dtype, int narrow,
                              data_type_t final_dtype);
// The symmetric-quantised fully connected engine with its tiles sized: the
// weights get four banks when K fits them, else two and the output four.
QK_EXPORT void fc_quant_sym(global_addr_t L_addr, global_addr_t R_addr, global_addr_t bias_addr,
                            global_addr_t Y_addr, int L_row_num, int L_col_num, int R_col_num,
                            int R_trans, int has_bias, int L_sign, int R_sign, int bias_sign,
                            int rshift_num, int out16, int relu);
// The symmetric-quantised fully connected engine. slices = (output slice,
// input slice, batch slice); W = section widths (weights, input).
QK_EXPORT void common_fc_quant_sym_(global_addr_t L_addr, global_addr_t R_addr,
                                    global_addr_t bias_addr, global_addr_t Y_addr, int L_row_num,
                                    int L_col_num, int R_col_num, int R_trans, int has_bias,
                                    int L_sign, int R_sign, int bias_sign, int rshift_num,
                                    int out16, int relu, int L_bank_num, int weight_bank_num,
                                    int out_bank_num, const int *slices, const int *W);
QK_EXTERN_C_END

#endif
