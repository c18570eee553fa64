#ifndef TPU_BDC_VC_H
#define TPU_BDC_VC_H

// Vector-correlation operations of the tensor engine: dst row i is
// src0[i] op src1 for every element of src1.
//
// src0 holds src0_len elements over channels of src0_w, src1 holds src1_len
// elements over channels of src1_w (the last channel of each may be partly
// filled). The result is (src0_len, ceil(src1_len / src1_w), 1, src1_w) in
// the aligned layout, laid out like src1 in each row. All three addresses are
// 64-byte aligned; src1 and dst start in the same lane. Every operation
// issues its commands and returns before the engine runs them.

#include <stdint.h>

#include "common_def.h"
#include "qk_export.h"

QK_EXTERN_C_BEGIN

QK_EXPORT void tpu_bdc_vc_min(local_addr_t dst_addr, local_addr_t src0_addr,
                              local_addr_t src1_addr, int src0_len, int src1_len, int src0_w,
                              int src1_w, data_type_t dtype);
QK_EXPORT void tpu_bdc_vc_max(local_addr_t dst_addr, local_addr_t src0_addr,
                              local_addr_t src1_addr, int src0_len, int src1_len, int src0_w,
                              int src1_w, data_type_t dtype);
// Bitwise, floats combined as signed integers of their width.
QK_EXPORT void tpu_bdc_vc_and(local_addr_t dst_addr, local_addr_t src0_addr,
                              local_addr_t src1_addr, int src0_len, int src1_len, int src0_w,
                              int src1_w, data_type_t dtype);
QK_EXPORT void tpu_bdc_vc_or(local_addr_t dst_addr, local_addr_t src0_addr,
                             local_addr_t src1_addr, int src0_len, int src1_len, int src0_w,
                             int src1_w, data_type_t dtype);
QK_EXPORT void tpu_bdc_vc_xor(local_addr_t dst_addr, local_addr_t src0_addr,
                              local_addr_t src1_addr, int src0_len, int src1_len, int src0_w,
                              int src1_w, data_type_t dtype);
// Float types only.
QK_EXPORT void tpu_bdc_fp_vc_add(local_addr_t dst_addr, local_addr_t src0_addr,
                                 local_addr_t src1_addr, int src0_len, int src1_len, int src0_w,
                                 int src1_w, data_type_t dtype);
QK_EXPORT void tpu_bdc_fp_vc_sub(local_addr_t dst_addr, local_addr_t src0_addr,
                                 local_addr_t src1_addr, int src0_len, int src1_len, int src0_w,
                                 int src1_w, data_type_t dtype);
QK_EXPORT void tpu_bdc_fp_vc_mul(local_addr_t dst_addr, local_addr_t src0_addr,
                                 local_addr_t src1_addr, int src0_len, int src1_len, int src0_w,
                                 int src1_w, data_type_t dtype);
// FP32, 3 iterations of the engine's division.
QK_EXPORT void tpu_bdc_fp32_vc_div(local_addr_t dst_addr, local_addr_t src0_addr,
                                   local_addr_t src1_addr, int src0_len, int src1_len, int src0_w,
                                   int src1_w);
// Integer forms, optionally saturating.
QK_EXPORT void tpu_bdc_int_vc_add(local_addr_t dst_addr, local_addr_t src0_addr,
                                  local_addr_t src1_addr, int src0_len, int src1_len, int src0_w,
                                  int src1_w, data_type_t dst_dtype, data_type_t src0_dtype,
                                  data_type_t src1_dtype, bool saturation);
QK_EXPORT void tpu_bdc_int_vc_sub(local_addr_t dst_addr, local_addr_t src0_addr,
                                  local_addr_t src1_addr, int src0_len, int src1_len, int src0_w,
                                  int src1_w, data_type_t dst_dtype, data_type_t src0_dtype,
                                  data_type_t src1_dtype, bool saturation);
QK_EXPORT void tpu_bdc_int_vc_mul(local_addr_t dst_addr, local_addr_t src0_addr,
                                  local_addr_t src1_addr, int src0_len, int src1_len, int src0_w,
                                  int src1_w, data_type_t dst_dtype, data_type_t src0_dtype,
                                  data_type_t src1_dtype, bool saturation);
// Comparisons: true_val (of dst_dtype) where the condition holds, else 0.
QK_EXPORT void tpu_bdc_vc_greater(local_addr_t dst_addr, local_addr_t src0_addr,
                                  local_addr_t src1_addr, scalar_t true_val, int src0_len,
                                  int src1_len, int src0_w, int src1_w, data_type_t dst_dtype,
                                  data_type_t src_dtype);
QK_EXPORT void tpu_bdc_vc_less(local_addr_t dst_addr, local_addr_t src0_addr,
                               local_addr_t src1_addr, scalar_t true_val, int src0_len,
                               int src1_len, int src0_w, int src1_w, data_type_t dst_dtype,
                               data_type_t src_dtype);
QK_EXPORT void tpu_bdc_vc_equal(local_addr_t dst_addr, local_addr_t src0_addr,
                                local_addr_t src1_addr, scalar_t true_val, int src0_len,
                                int src1_len, int src0_w, int src1_w, data_type_t dst_dtype,
                                data_type_t src_dtype);
// The opposite comparison, then an XOR of the result with true_val.
QK_EXPORT void tpu_bdc_vc_greater_equal(local_addr_t dst_addr, local_addr_t src0_addr,
                                        local_addr_t src1_addr, scalar_t true_val, int src0_len,
                                        int src1_len, int src0_w, int src1_w,
                                        data_type_t dst_dtype, data_type_t src_dtype);
QK_EXPORT void tpu_bdc_vc_less_equal(local_addr_t dst_addr, local_addr_t src0_addr,
                                     local_addr_t src1_addr, scalar_t true_val, int src0_len,
                                     int src1_len, int src0_w, int src1_w, data_type_t dst_dtype,
                                     data_type_t src_dtype);
QK_EXPORT void tpu_bdc_vc_not_equal(local_addr_t dst_addr, local_addr_t src0_addr,
                                    local_addr_t src1_addr, scalar_t true_val, int src0_len,
                                    int src1_len, int src0_w, int src1_w, data_type_t dst_dtype,
                                    data_type_t src_dtype);

QK_EXTERN_C_END

#endif
