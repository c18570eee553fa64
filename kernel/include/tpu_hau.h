#ifndef TPU_HAU_H
#define TPU_HAU_H

// Auxiliary-engine operations of the kernel interface: sorts on the SORT
// engine, hard and soft NMS on the NMS engine, line gather on the GDE engine.
// Operands are 64-bit device addresses (global memory or L2 SRAM). The
// commands carry no ids and the operations do not wait: each counts its
// command for its engine, and the caller waits for all of them with
// tpu_hau_poll (tpu_kernel.h). Argument conventions are checked under the
// assertion switch; the encoders check the command limits always.

#include <stdint.h>

#include "common_def.h"
#include "qk_export.h"

QK_EXTERN_C_BEGIN

// ---- sorts (SORT engine) ---------------------------------------------------------
// The first K of the len keys in ascending (is_descend 0) or descending order.
// dtype DT_FP32, DT_INT32 or DT_UINT32 (any other type sorts as UINT32 while
// the assertion switch is off).
QK_EXPORT void tpu_hau_sort(global_addr_t output_addr, global_addr_t input_addr, int len, int K,
                            int is_descend, data_type_t dtype);
// Also writes each kept key's position in the input.
QK_EXPORT void tpu_hau_sort_natural_index(global_addr_t output_addr,
                                          global_addr_t output_index_addr,
                                          global_addr_t input_addr, int len, int K,
                                          int is_descend, data_type_t dtype);
// Also writes the given index word of each kept key.
QK_EXPORT void tpu_hau_sort_specific_index(global_addr_t output_addr,
                                           global_addr_t output_index_addr,
                                           global_addr_t input_addr,
                                           global_addr_t input_index_addr, int len, int K,
                                           int is_descend, data_type_t dtype);
// Every option given; dtype_flags already the command's code 0..2.
QK_EXPORT void tpu_hau_sort_general(global_addr_t src_data_addr, global_addr_t src_idx_addr,
                                    global_addr_t dst_data_addr, global_addr_t dst_idx_addr,
                                    int dtype_flags, int len, int is_descend, int idx_enable,
                                    int idx_auto, int topk);

// ---- NMS (NMS engine) ----------------------------------------------------------------
// Return the encoder's result (the profile record of a null node).
QK_EXPORT void *tpu_hau_hard_nms(global_addr_t output_addr, global_addr_t input_addr,
                                 int box_num, int keep_num);
QK_EXPORT void *tpu_hau_soft_nms(global_addr_t output_addr, global_addr_t input_addr,
                                 global_addr_t score_addr, int box_num, int keep_num,
                                 float threshold);

// ---- line gather (GDE engine) -------------------------------------------------------
// Rows start..end of a line_num x line_len table at input_addr, chosen by
// index_size 32-bit indices; other indices give a row of const_value
// (is_fill_const 1) or leave the row alone. The element width comes from
// dtype: 8, 16 or 32 bits.
QK_EXPORT void *tpu_hau_line_gather(global_addr_t output_addr, global_addr_t input_addr,
                                    global_addr_t index_addr, int const_value, int line_num,
                                    int line_len, int index_size, int start, int end,
                                    data_type_t dtype, int is_fill_const);

QK_EXTERN_C_END

namespace qk {

// The checks tpu_hau_sort_natural_index makes of these arguments (its own
// under the assertion switch, then its encoder's), in its order and with its
// messages, without issuing the sort: a kernel whose sort arguments are
// known before its first command refuses them there.
void hau_check_sort_natural_index(global_addr_t output_addr, global_addr_t output_index_addr,
                                  global_addr_t input_addr, int len, int K, int is_descend,
                                  data_type_t dtype);

// Whether the regions of a sort with indices (tpu_hau_sort_specific_index
// when indices_given, else tpu_hau_sort_natural_index) lie in the node's
// memories, as the sort engine finds them when it runs the command; with
// refuse, the first that does not ends the process with the engine's
// message. For a kernel that looks for the first of many sorts that would be
// refused before it issues any.
bool hau_sort_regions_inside(global_addr_t output_addr, global_addr_t output_index_addr,
                             global_addr_t input_addr, global_addr_t input_index_addr,
                             bool indices_given, int len, int K, bool refuse);

}  // namespace qk

#endif
