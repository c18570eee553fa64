#ifndef TPU_BDC_SEQ_H
#define TPU_BDC_SEQ_H

// Lane moves of the tensor engine and what is built on them: the copy of a
// tensor to another lane range, broadcasts of one lane's tensor or of a
// static-memory vector to consecutive lanes, the distribution of a
// static-memory vector one element per lane, the loaders of the
// special-function tables into every lane, and arithmetic sequences built
// from the INT32 values 0..63 that static memory holds.
//
// Local operands are unified local addresses; static-memory operands are
// byte offsets into static memory (the operations add 0x9000000). Every
// operation issues its commands and returns before the engine runs them.
// Sequences are INT32 in the aligned layout unless stated.

#include <stdint.h>

#include "common_def.h"
#include "qk_export.h"

QK_EXTERN_C_BEGIN

// ---- lane moves ----------------------------------------------------------------
// The aligned tensor at src copied to the lane range starting at dst's lane
// (dst != src, both 64-byte aligned).
QK_EXPORT void tpu_bdc_cpy_cross_npu(local_addr_t dst_addr, local_addr_t src_addr,
                                     const dim4 *shape, data_type_t dtype);
// The (n, 1, h, w) tensor in src's lane into shape->c lanes from dst's lane.
QK_EXPORT void tpu_bdc_npu_bcast(local_addr_t dst_addr, local_addr_t src_addr, const dim4 *shape,
                                 data_type_t dtype);
// len static-memory elements into npu_num lanes from dst's lane, at dst's
// offset: a (1, npu_num, 1, len) tensor.
QK_EXPORT void tpu_bdc_npu_bcast_from_static(local_addr_t dst_addr, uint32_t static_offset,
                                             int npu_num, int len, data_type_t dtype);
// Element k of len static-memory elements into channel k of the compact
// (1, len, 1, 1) tensor at dst (dst in lane 0).
QK_EXPORT void tpu_bdc_npu_distribute_from_static(local_addr_t dst_addr, uint32_t static_offset,
                                                  int len, data_type_t dtype);

// ---- special-function tables into all 64 lanes at dst's offset (dst in lane 0) ----
// The loaders copy the tables from the node's static memory, where the
// firmware writes them when its thread starts (load_lookup_tables(), declared
// in smem_lookup_tables.h). A host program that drives the kernel interface
// without the firmware calls load_lookup_tables() itself after cmodel_init
// and set_cur_nodechip_idx; without it the tables read as zeros (exp is 0
// everywhere, so sigmoid gives 1 and gelu acts as ReLU) and nothing warns.
QK_EXPORT void tpu_bdc_load_fp32_exp_table(local_addr_t dst_addr);    // 192 entries
QK_EXPORT void tpu_bdc_load_fp32_exp_coeff(local_addr_t dst_addr);    // 32
QK_EXPORT void tpu_bdc_load_fp32_log_coeff(local_addr_t dst_addr);    // 32
QK_EXPORT void tpu_bdc_load_fp32_erf_coeff(local_addr_t dst_addr);    // 10
QK_EXPORT void tpu_bdc_load_fp32_sin_coeff(local_addr_t dst_addr);    // 32
QK_EXPORT void tpu_bdc_load_fp32_cos_coeff(local_addr_t dst_addr);    // 32
QK_EXPORT void tpu_bdc_load_fp32_arcsin_coeff(local_addr_t dst_addr); // 32
QK_EXPORT void tpu_bdc_load_fp32_tan_coeff(local_addr_t dst_addr);    // 32

// ---- arithmetic sequences ------------------------------------------------------------
// (1, npu_num, 1, num): every channel holds start + w * step.
QK_EXPORT void tpu_bdc_arithmetic_sequence_bcast(local_addr_t dst_addr, int npu_num, int start,
                                                 int step, int num);
// (1, num, 1, 1) from lane 0: channel k holds start + k * step; compact
// layout, or aligned when the flag is set.
QK_EXPORT void tpu_bdc_arithmetic_sequence_distribute_general(local_addr_t dst_addr, int start,
                                                              int step, int num, bool aligned);
QK_EXPORT void tpu_bdc_arithmetic_sequence_distribute(local_addr_t dst_addr, int start, int step,
                                                      int num);
QK_EXPORT void tpu_bdc_arithmetic_sequence_distribute_aligned(local_addr_t dst_addr, int start,
                                                              int step, int num);
// 0, 1, ..., num - 1 along w in dst's lane as DT_UINT32 or DT_UINT16; the
// first 256 bytes at dst are written whatever num is (nothing for num <= 0).
QK_EXPORT void tpu_bdc_generate_arithmetic_sequence(local_addr_t dst_addr, int num,
                                                    data_type_t dtype);
// (1, c, 1, w) grid from lane 0 holding start + (channel * w + position) *
// step; work_addr takes a compact (1, min(c, 64), 1, 1) INT32 tensor in lane 0.
QK_EXPORT void tpu_bdc_arithmetic_sequence_general(local_addr_t dst_addr, local_addr_t work_addr,
                                                   int c, int start, int step, int w);

QK_EXTERN_C_END

#endif
