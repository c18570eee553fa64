#ifndef TPU_BDC_SG_H
#define TPU_BDC_SG_H

// Gather and scatter operations of the kernel interface on the tensor engine
// (scatter-gather family): gather (output element = source element at the
// index) and scatter (output element at the index = source element), along w,
// by (h, w) coordinate pairs, or by whole h lines, a masked select, and the
// 4-bank gather.
//
// Operands are unified local addresses, 64-byte aligned, in the aligned
// layout; shape is the output's shape unless a line says otherwise. Forms:
//  - per-lane (w_*, hw_*): one index list in lane 0, shared by every channel;
//    source and output in one lane; index UINT8 or UINT16 (hw: INT16 (h, w)
//    pairs);
//  - batch-broadcast (batch_bcast_*): index, source and output in one lane,
//    an index row per (n, c); with is_param_repeated the source has one
//    channel that serves every output channel. The w forms issue the hazard
//    code when two operands share a bank, the plain one otherwise;
//  - 4-bank: index in banks 0..3, output in 4..7, source in 8..9; n and h 1.
// The _exception forms count an index of all ones (255, 65535) as invalid:
// the output element takes C (fill_const 1) or keeps its contents. Every
// other form sends no fill and no limit.
// Checks run under the assertion switch; the encoders check the command
// limits always. Each operation issues one command with the current id
// record and runs the overflow guard.

#include <stdint.h>

#include "common_def.h"
#include "qk_export.h"

QK_EXTERN_C_BEGIN

QK_EXPORT void tpu_bdc_w_gather(local_addr_t output_addr, local_addr_t param_addr,
                                local_addr_t index_addr, const dim4 *shape, int param_w,
                                data_type_t dtype, data_type_t index_dtype);
QK_EXPORT void tpu_bdc_w_gather_exception(local_addr_t output_addr, local_addr_t param_addr,
                                          local_addr_t index_addr, scalar_t C, const dim4 *shape,
                                          int param_w, data_type_t dtype,
                                          data_type_t index_dtype, int fill_const);
QK_EXPORT void tpu_bdc_w_scatter(local_addr_t output_addr, local_addr_t param_addr,
                                 local_addr_t index_addr, const dim4 *shape, int param_w,
                                 data_type_t dtype, data_type_t index_dtype);

// The output is sent as (n, c, 1, h x w).
QK_EXPORT void tpu_bdc_hw_gather(local_addr_t output_addr, local_addr_t param_addr,
                                 local_addr_t index_addr, const dim4 *shape, int param_h,
                                 int param_w, data_type_t dtype);
QK_EXPORT void tpu_bdc_hw_gather_exception(local_addr_t output_addr, local_addr_t param_addr,
                                           local_addr_t index_addr, scalar_t C,
                                           const dim4 *shape, int param_h, int param_w,
                                           data_type_t dtype, int fill_const);
// The source is sent as one row of param_h x param_w elements.
QK_EXPORT void tpu_bdc_hw_scatter(local_addr_t output_addr, local_addr_t param_addr,
                                  local_addr_t index_addr, const dim4 *shape, int param_h,
                                  int param_w, data_type_t dtype);

QK_EXPORT void tpu_bdc_batch_bcast_w_gather(local_addr_t output_addr, local_addr_t param_addr,
                                            local_addr_t index_addr, const dim4 *shape,
                                            int param_w, data_type_t dtype,
                                            data_type_t index_dtype, bool is_param_repeated);
QK_EXPORT void tpu_bdc_batch_bcast_w_gather_exception(
    local_addr_t output_addr, local_addr_t param_addr, local_addr_t index_addr, scalar_t C,
    const dim4 *shape, int param_w, data_type_t dtype, data_type_t index_dtype,
    bool is_param_repeated, int fill_const);
QK_EXPORT void tpu_bdc_batch_bcast_w_scatter(local_addr_t output_addr, local_addr_t param_addr,
                                             local_addr_t index_addr, const dim4 *shape,
                                             int param_w, data_type_t dtype,
                                             data_type_t index_dtype, bool is_param_repeated);
// Packs the source elements whose mask element is non-zero; count_addr
// receives the UINT16 count of each (n, c).
QK_EXPORT void tpu_bdc_batch_bcast_w_mask_select(local_addr_t output_addr, local_addr_t count_addr,
                                                 local_addr_t param_addr, local_addr_t mask_addr,
                                                 const dim4 *shape, data_type_t dtype,
                                                 data_type_t mask_dtype, bool is_param_repeated);

QK_EXPORT void tpu_bdc_batch_bcast_h_gather(local_addr_t output_addr, local_addr_t param_addr,
                                            local_addr_t index_addr, const dim4 *shape,
                                            int param_h, data_type_t dtype,
                                            data_type_t index_dtype, bool is_param_repeated);
QK_EXPORT void tpu_bdc_batch_bcast_h_gather_exception(
    local_addr_t output_addr, local_addr_t param_addr, local_addr_t index_addr, scalar_t C,
    const dim4 *shape, int param_h, data_type_t dtype, data_type_t index_dtype,
    bool is_param_repeated, int fill_const);
QK_EXPORT void tpu_bdc_batch_bcast_h_scatter(local_addr_t output_addr, local_addr_t param_addr,
                                             local_addr_t index_addr, const dim4 *shape,
                                             int param_h, data_type_t dtype,
                                             data_type_t index_dtype, bool is_param_repeated);

QK_EXPORT void tpu_bdc_4bank_w_gather(local_addr_t output_addr, local_addr_t param_addr,
                                      local_addr_t index_addr, const dim4 *shape, int param_w,
                                      data_type_t dtype, data_type_t index_dtype,
                                      bool is_param_repeated);
QK_EXPORT void tpu_bdc_4bank_w_gather_exception(local_addr_t output_addr,
                                                local_addr_t param_addr, local_addr_t index_addr,
                                                scalar_t C, const dim4 *shape, int param_w,
                                                data_type_t dtype, data_type_t index_dtype,
                                                bool is_param_repeated, int fill_const);

QK_EXTERN_C_END

#endif
