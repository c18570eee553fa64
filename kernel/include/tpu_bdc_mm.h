#ifndef TPU_BDC_MM_H
#define TPU_BDC_MM_H

// Matrix multiply operations of the kernel interface on the tensor engine.
// Each issues exactly one matrix multiply command with the current id record
// and runs the overflow guard; none waits for the engine.
//
// MM forms (fp32, int, int pcs, int8): a rows x cols matrix with W columns
// per channel is the local tensor (rows, ceil(cols / W), 1, W) with aligned
// strides, channel j in lane (start lane + j) % 64, the last channel holding
// cols % W valid columns (W when that is 0). L lies anywhere; R (L_col_num
// rows, or L_row_num in the L-transposed forms, by R_col_num), the bias or
// shift row and Y start in one lane and use R_tensor_W columns per channel.
// Every address is 64-byte aligned. L_row_num x L_col_num describes L as
// stored: the L_trans forms multiply its transpose (L_col_num result rows,
// inner length L_row_num).
//
// MM2 forms (fp, int8 zp, int8 pc zp): every matrix keeps one row per
// channel from lane 0, the tensor (1, rows, 1, cols) with aligned strides.
// R_col_num is always the result's column count; the R_trans forms keep R as
// R_col_num rows of the inner length; the all_trans forms keep L stored as
// L_row_num x L_col_num (the inner length by the result rows) and write the
// result transposed (R_col_num rows of L_col_num).
//
// Data types enter the command as sign bit (bit 0) and precision (code >> 1).
// Constants are scalar_t bits in their data type (the fp32 form takes a
// float). Checks of the data types run under the assertion switch; the
// encoders check the command limits always.

#include <stdint.h>

#include "common_def.h"
#include "qk_export.h"

QK_EXTERN_C_BEGIN

// ---- FP32 (MM sub-type 1): Y = L x R (+ bias row) (+ previous Y) ------------------
QK_EXPORT void tpu_bdc_fp32_mm(local_addr_t output_addr, local_addr_t L_addr,
                               local_addr_t R_addr, local_addr_t bias_addr, int L_row_num,
                               int L_col_num, int R_col_num, int L_tensor_W, int R_tensor_W,
                               bool has_bias, bool add_result);
QK_EXPORT void tpu_bdc_fp32_mm_L_trans(local_addr_t output_addr, local_addr_t L_addr,
                                       local_addr_t R_addr, local_addr_t bias_addr,
                                       int L_row_num, int L_col_num, int R_col_num,
                                       int L_tensor_W, int R_tensor_W, bool has_bias,
                                       bool add_result);
// Every element of L is C.
QK_EXPORT void tpu_bdc_fp32_mm_L_const(local_addr_t output_addr, local_addr_t R_addr,
                                       local_addr_t bias_addr, float C, int L_row_num,
                                       int L_col_num, int R_col_num, int R_tensor_W,
                                       bool has_bias, bool add_result);

// ---- integer (MM sub-type 1): INT32 Y; for 32-bit operands the sum is shifted
// by a signed shift (negative: right, rounded by round_mode) -----------------------
QK_EXPORT void tpu_bdc_int_mm(local_addr_t output_addr, local_addr_t L_addr, local_addr_t R_addr,
                              int L_row_num, int L_col_num, int R_col_num, int L_tensor_W,
                              int R_tensor_W, data_type_t left_dtype, data_type_t right_dtype,
                              int8_t shift, round_mode_t round_mode);
QK_EXPORT void tpu_bdc_int_mm_L_trans(local_addr_t output_addr, local_addr_t L_addr,
                                      local_addr_t R_addr, int L_row_num, int L_col_num,
                                      int R_col_num, int L_tensor_W, int R_tensor_W,
                                      data_type_t left_dtype, data_type_t right_dtype,
                                      int8_t shift, round_mode_t round_mode);
QK_EXPORT void tpu_bdc_int_mm_L_const(local_addr_t output_addr, local_addr_t R_addr, scalar_t C,
                                      int L_row_num, int L_col_num, int R_col_num,
                                      int R_tensor_W, data_type_t C_dtype,
                                      data_type_t right_dtype, int8_t shift,
                                      round_mode_t round_mode);
// Per-channel shift: one INT8 shift per result column, a tensor in Y's lane.
QK_EXPORT void tpu_bdc_int_pcs_mm(local_addr_t output_addr, local_addr_t L_addr,
                                  local_addr_t R_addr, local_addr_t shift_addr, int L_row_num,
                                  int L_col_num, int R_col_num, int L_tensor_W, int R_tensor_W,
                                  data_type_t left_dtype, data_type_t right_dtype,
                                  round_mode_t round_mode);
QK_EXPORT void tpu_bdc_int_pcs_mm_L_trans(local_addr_t output_addr, local_addr_t L_addr,
                                          local_addr_t R_addr, local_addr_t shift_addr,
                                          int L_row_num, int L_col_num, int R_col_num,
                                          int L_tensor_W, int R_tensor_W,
                                          data_type_t left_dtype, data_type_t right_dtype,
                                          round_mode_t round_mode);
QK_EXPORT void tpu_bdc_int_pcs_mm_L_const(local_addr_t output_addr, local_addr_t R_addr,
                                          local_addr_t shift_addr, scalar_t C, int L_row_num,
                                          int L_col_num, int R_col_num, int R_tensor_W,
                                          data_type_t C_dtype, data_type_t right_dtype,
                                          round_mode_t round_mode);

// ---- int8 quantised (MM sub-type 2, 3 with do_relu): INT8 or INT16 Y -------------
// acc = previous Y (read as 16-bit, shifted left by lshift) when add_result,
// + INT16 bias row when has_bias, + the products; relu; rounding right shift
// by rshift; saturation to the output type.
QK_EXPORT void tpu_bdc_int8_mm(local_addr_t output_addr, local_addr_t L_addr,
                               local_addr_t R_addr, local_addr_t bias_addr, int L_row_num,
                               int L_col_num, int R_col_num, int L_tensor_W, int R_tensor_W,
                               data_type_t output_dtype, data_type_t left_dtype,
                               data_type_t right_dtype, data_type_t bias_dtype, uint8_t lshift,
                               uint8_t rshift, bool has_bias, bool add_result, bool do_relu);
QK_EXPORT void tpu_bdc_int8_mm_L_trans(local_addr_t output_addr, local_addr_t L_addr,
                                       local_addr_t R_addr, local_addr_t bias_addr,
                                       int L_row_num, int L_col_num, int R_col_num,
                                       int L_tensor_W, int R_tensor_W, data_type_t output_dtype,
                                       data_type_t left_dtype, data_type_t right_dtype,
                                       data_type_t bias_dtype, uint8_t lshift, uint8_t rshift,
                                       bool has_bias, bool add_result, bool do_relu);
QK_EXPORT void tpu_bdc_int8_mm_L_const(local_addr_t output_addr, local_addr_t R_addr,
                                       local_addr_t bias_addr, scalar_t C, int L_row_num,
                                       int L_col_num, int R_col_num, int R_tensor_W,
                                       data_type_t output_dtype, data_type_t C_dtype,
                                       data_type_t right_dtype, data_type_t bias_dtype,
                                       uint8_t lshift, uint8_t rshift, bool has_bias,
                                       bool add_result, bool do_relu);

// ---- FP16/BF16 (MM2): Y in FP32 or the operand type --------------------------------
QK_EXPORT void tpu_bdc_fp_mm(local_addr_t output_addr, local_addr_t L_addr, local_addr_t R_addr,
                             int L_row_num, int L_col_num, int R_col_num,
                             data_type_t output_dtype, data_type_t left_right_dtype,
                             bool add_result);
QK_EXPORT void tpu_bdc_fp_mm_R_trans(local_addr_t output_addr, local_addr_t L_addr,
                                     local_addr_t R_addr, int L_row_num, int L_col_num,
                                     int R_col_num, data_type_t output_dtype,
                                     data_type_t left_right_dtype);
QK_EXPORT void tpu_bdc_fp_mm_all_trans(local_addr_t output_addr, local_addr_t L_addr,
                                       local_addr_t R_addr, int L_row_num, int L_col_num,
                                       int R_col_num, data_type_t output_dtype,
                                       data_type_t left_right_dtype, bool add_result);
QK_EXPORT void tpu_bdc_fp_mm_L_const(local_addr_t output_addr, local_addr_t R_addr, scalar_t C,
                                     int L_row_num, int L_col_num, int R_col_num,
                                     data_type_t output_dtype, data_type_t right_C_dtype,
                                     bool add_result);
QK_EXPORT void tpu_bdc_fp_mm_L_const_R_trans(local_addr_t output_addr, local_addr_t R_addr,
                                             scalar_t C, int L_row_num, int L_col_num,
                                             int R_col_num, data_type_t output_dtype,
                                             data_type_t right_C_dtype);
QK_EXPORT void tpu_bdc_fp_mm_L_const_all_trans(local_addr_t output_addr, local_addr_t R_addr,
                                               scalar_t C, int L_row_num, int L_col_num,
                                               int R_col_num, data_type_t output_dtype,
                                               data_type_t right_C_dtype, bool add_result);
QK_EXPORT void tpu_bdc_fp_mm_R_const(local_addr_t output_addr, local_addr_t L_addr, scalar_t C,
                                     int L_row_num, int L_col_num, int R_col_num,
                                     data_type_t output_dtype, data_type_t left_C_dtype,
                                     bool add_result);
QK_EXPORT void tpu_bdc_fp_mm_R_const_all_trans(local_addr_t output_addr, local_addr_t L_addr,
                                               scalar_t C, int L_row_num, int L_col_num,
                                               int R_col_num, data_type_t output_dtype,
                                               data_type_t left_C_dtype, bool add_result);

// ---- int8 with a constant zero point (MM2): INT32 Y = L x (R - zp) -----------------
QK_EXPORT void tpu_bdc_int8_zp_mm(local_addr_t output_addr, local_addr_t L_addr,
                                  local_addr_t R_addr, scalar_t zp_val, int L_row_num,
                                  int L_col_num, int R_col_num, data_type_t left_dtype,
                                  data_type_t right_zp_dtype, bool add_result);
QK_EXPORT void tpu_bdc_int8_zp_mm_R_trans(local_addr_t output_addr, local_addr_t L_addr,
                                          local_addr_t R_addr, scalar_t zp_val, int L_row_num,
                                          int L_col_num, int R_col_num, data_type_t left_dtype,
                                          data_type_t right_zp_dtype);
QK_EXPORT void tpu_bdc_int8_zp_mm_all_trans(local_addr_t output_addr, local_addr_t L_addr,
                                            local_addr_t R_addr, scalar_t zp_val, int L_row_num,
                                            int L_col_num, int R_col_num,
                                            data_type_t left_dtype, data_type_t right_zp_dtype,
                                            bool add_result);
QK_EXPORT void tpu_bdc_int8_zp_mm_L_const(local_addr_t output_addr, local_addr_t R_addr,
                                          scalar_t C, scalar_t zp_val, int L_row_num,
                                          int L_col_num, int R_col_num, data_type_t C_dtype,
                                          data_type_t right_zp_dtype, bool add_result);
QK_EXPORT void tpu_bdc_int8_zp_mm_L_const_R_trans(local_addr_t output_addr, local_addr_t R_addr,
                                                  scalar_t C, scalar_t zp_val, int L_row_num,
                                                  int L_col_num, int R_col_num,
                                                  data_type_t C_dtype,
                                                  data_type_t right_zp_dtype);
QK_EXPORT void tpu_bdc_int8_zp_mm_L_const_all_trans(local_addr_t output_addr,
                                                    local_addr_t R_addr, scalar_t C,
                                                    scalar_t zp_val, int L_row_num,
                                                    int L_col_num, int R_col_num,
                                                    data_type_t C_dtype,
                                                    data_type_t right_zp_dtype, bool add_result);
QK_EXPORT void tpu_bdc_int8_zp_mm_R_const(local_addr_t output_addr, local_addr_t L_addr,
                                          scalar_t C, scalar_t zp_val, int L_row_num,
                                          int L_col_num, int R_col_num, data_type_t left_dtype,
                                          data_type_t C_zp_dtype, bool add_result);
QK_EXPORT void tpu_bdc_int8_zp_mm_R_const_all_trans(local_addr_t output_addr,
                                                    local_addr_t L_addr, scalar_t C,
                                                    scalar_t zp_val, int L_row_num,
                                                    int L_col_num, int R_col_num,
                                                    data_type_t left_dtype,
                                                    data_type_t C_zp_dtype, bool add_result);

// ---- int8 with a zero-point tensor in lane 0 (MM2): INT32 Y = L x (R - zp) ---------
// NN and NT: every lane holds the R_col_num zero points at zp_addr's offset;
// TT: the zero point of column n is the one element in lane n.
QK_EXPORT void tpu_bdc_int8_pc_zp_mm(local_addr_t output_addr, local_addr_t L_addr,
                                     local_addr_t R_addr, local_addr_t zp_addr, int L_row_num,
                                     int L_col_num, int R_col_num, data_type_t left_dtype,
                                     data_type_t right_zp_dtype, bool add_result);
QK_EXPORT void tpu_bdc_int8_pc_zp_mm_R_trans(local_addr_t output_addr, local_addr_t L_addr,
                                             local_addr_t R_addr, local_addr_t zp_addr,
                                             int L_row_num, int L_col_num, int R_col_num,
                                             data_type_t left_dtype,
                                             data_type_t right_zp_dtype);
QK_EXPORT void tpu_bdc_int8_pc_zp_mm_all_trans(local_addr_t output_addr, local_addr_t L_addr,
                                               local_addr_t R_addr, local_addr_t zp_addr,
                                               int L_row_num, int L_col_num, int R_col_num,
                                               data_type_t left_dtype,
                                               data_type_t right_zp_dtype, bool add_result);
QK_EXPORT void tpu_bdc_int8_pc_zp_mm_L_const(local_addr_t output_addr, local_addr_t R_addr,
                                             local_addr_t zp_addr, scalar_t C, int L_row_num,
                                             int L_col_num, int R_col_num, data_type_t C_dtype,
                                             data_type_t right_zp_dtype, bool add_result);
QK_EXPORT void tpu_bdc_int8_pc_zp_mm_L_const_R_trans(local_addr_t output_addr,
                                                     local_addr_t R_addr, local_addr_t zp_addr,
                                                     scalar_t C, int L_row_num, int L_col_num,
                                                     int R_col_num, data_type_t C_dtype,
                                                     data_type_t right_zp_dtype);
QK_EXPORT void tpu_bdc_int8_pc_zp_mm_L_const_all_trans(local_addr_t output_addr,
                                                       local_addr_t R_addr, local_addr_t zp_addr,
                                                       scalar_t C, int L_row_num, int L_col_num,
                                                       int R_col_num, data_type_t C_dtype,
                                                       data_type_t right_zp_dtype,
                                                       bool add_result);
QK_EXPORT void tpu_bdc_int8_pc_zp_mm_R_const(local_addr_t output_addr, local_addr_t L_addr,
                                             local_addr_t zp_addr, scalar_t C, int L_row_num,
                                             int L_col_num, int R_col_num,
                                             data_type_t left_dtype, data_type_t C_zp_dtype,
                                             bool add_result);
QK_EXPORT void tpu_bdc_int8_pc_zp_mm_R_const_all_trans(local_addr_t output_addr,
                                                       local_addr_t L_addr, local_addr_t zp_addr,
                                                       scalar_t C, int L_row_num, int L_col_num,
                                                       int R_col_num, data_type_t left_dtype,
                                                       data_type_t C_zp_dtype, bool add_result);

QK_EXTERN_C_END

#endif
