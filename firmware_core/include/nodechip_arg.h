#ifndef NODECHIP_ARG_H
#define NODECHIP_ARG_H

// Local arg kernels: the position of the maximum (method 0) or minimum
// (method 1) along h (axis 2) or w (axis 3) of a local tile, and optionally
// the extreme values. No comparison loop: a max pooling gives the extreme,
// an equality mask marks where the input reaches it, the mask selects from
// an index sequence and a second pooling picks the first or last position.
// Indices come out as DT_FP32 (exact below 2^24), or DT_INT32 with
// index_is_int32 set.

#include <stdint.h>

#include "common_def.h"
#include "qk_export.h"

QK_EXTERN_C_BEGIN

// Checks its arguments and lays out its work area: the index sequence (L
// 32-bit values per lane), the mask (the input's shape and type) at
// align(work + 4 L, 64), and for types other than DT_FP32 the 32-bit
// widened mask after it, 64-byte aligned.
QK_EXPORT void nodechip_arg_local(local_addr_t input_addr, local_addr_t index_addr,
                                  local_addr_t value_addr, local_addr_t work_addr, int input_n,
                                  int input_c, int input_h, int input_w, int axis, int method,
                                  int index_is_int32, int select_last, int need_values,
                                  data_type_t dtype);

// The engine of the family. With bcast_sequence set the sequence area holds
// 0 .. L - 1 once per lane, read with stride 0 except along the axis;
// otherwise a full index tensor of the input's shape (aligned). With
// make_sequence set the engine writes 0 .. L - 1 into the first lanes.
QK_EXPORT void nodechip_arg_loc_glb_switch(local_addr_t input_addr, local_addr_t index_addr,
                                           local_addr_t value_addr, local_addr_t sequence_addr,
                                           local_addr_t mask_addr, local_addr_t widen_addr,
                                           int n, int c, int h, int w, int axis, int method,
                                           int index_is_int32, int select_last, int need_values,
                                           data_type_t dtype, int bcast_sequence,
                                           int make_sequence);

QK_EXTERN_C_END

// Helpers of the same file, internal to the library.
#ifdef __cplusplus
// Byte offset at which an index sequence of L 32-bit values (L = w with
// along_w set, else h) goes next to a tensor of the shape: before it (a
// negative offset) when that takes less room per lane, else after it.
int get_buffer_offset(dim4 shape, int along_w, data_type_t dtype);
// 0 .. count - 1 as DT_FP32 in the first lane_num lanes at dst.
void simple_arithmetic_sequence_bcast(local_addr_t dst_addr, int lane_num, int count);
#endif

#endif
