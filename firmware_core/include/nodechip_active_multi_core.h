#ifndef NODECHIP_ACTIVE_MULTI_CORE_H
#define NODECHIP_ACTIVE_MULTI_CORE_H

// Entries beside the router that no API id reaches: one slice of an
// element-wise activation split across cores, and the replay of a list of
// kernel-interface calls described in a byte buffer.
//
// Replay buffer (little-endian): u32 command count N, then N commands of
// u32 function index (0 to 8), u32 argument bytes S and S argument bytes.
// The functions, by index: tpu_gdma_cpy_S2S, tpu_gdma_cpy_L2S,
// tpu_gdma_cpy_S2L, tpu_gdma_cpy_L2L, tpu_gdma_set_C_local,
// tpu_gdma_set_C_system, tpu_parallel_start, tpu_parallel_end, tpu_poll.

#include <stdint.h>

#include "common_def.h"
#include "qk_export.h"

// Lines of the slice checks, printed with this header's path.
constexpr int QK_ACTIVE_MULTI_CORE_NUM_LINE = __LINE__;
constexpr int QK_ACTIVE_MULTI_CORE_IDX_LINE = __LINE__;

QK_EXTERN_C_BEGIN

// Slice slice_idx of slice_num of the element run: ceil(total / slice_num)
// elements per slice (1 when total < slice_num), then the synchronisation of
// the cores, which this chip does not support (the process ends there). A
// slice without elements returns at once.
QK_EXPORT void nodechip_active_multi_core(global_addr_t input_global_addr,
                                          global_addr_t output_global_addr, const int *shape,
                                          int dims, int active_type, const float *coef,
                                          data_type_t dtype, int slice_num, int slice_idx);

// Replays the buffer between tpu_initialize and tpu_poll, printing each call;
// returns 0. The caller vouches for the buffer's extent.
QK_EXPORT int32_t qk_api_zelk_debug(const void *buffer);

// The same for a buffer of bytes bytes (from a file or another process): a
// command header or argument area that passes the end is refused.
QK_EXPORT int32_t qk_api_zelk_debug_sized(const void *buffer, uint64_t bytes);

QK_EXTERN_C_END

#endif
