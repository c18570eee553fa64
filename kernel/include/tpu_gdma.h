#ifndef TPU_GDMA_H
#define TPU_GDMA_H

// DMA transfers of the kernel interface: tensor moves between system memory
// (global memory or L2 SRAM) and local memory, inside local memory and inside
// system memory, N/C and C/W exchanges on the way, channel broadcasts,
// constant fills, matrix and vector moves, flat copies; row gather and
// scatter by index tensors, masked select, nonzero and the filter count.
//
// Common frame of every transfer:
//  - local operands are unified addresses (lane << 18 | offset); system
//    operands 64-bit device addresses; strides are in elements;
//  - a null stride means the default layout (tpu_chip.h): aligned for a
//    local operand, continuous for a system operand; the lane an aligned
//    default starts from is part of each function's contract below;
//  - each command draws its ids from the parallel section's DMA record while
//    a section is open, from the request's record otherwise, and is followed
//    by the DMA id overflow guard;
//  - a transfer returns once its commands are queued; tpu_poll, a later
//    dependent command or the end of a section makes the data visible.
// Argument conventions are checked by the encoders under the assertion
// switch; memory ranges by the DMA model, always.

#include <stdint.h>

#include "common_def.h"
#include "qk_export.h"

QK_EXTERN_C_BEGIN

// ---- tensor moves ------------------------------------------------------------------
// Cut into commands of at most 65535 per dimension (n outermost, w innermost).
// The local default is the aligned layout from lane 0, whatever lane dst or
// src starts in.
QK_EXPORT void tpu_gdma_cpy_S2L(local_addr_t dst, global_addr_t src, const dim4 *shape,
                                const dim4 *dst_stride, const dim4 *src_stride,
                                data_type_t dtype);
QK_EXPORT void tpu_gdma_cpy_L2S(global_addr_t dst, local_addr_t src, const dim4 *shape,
                                const dim4 *dst_stride, const dim4 *src_stride,
                                data_type_t dtype);
// Chunked as above; returns 0.
QK_EXPORT int tpu_gdma_cpy_S2S(global_addr_t dst, global_addr_t src, const dim4 *shape,
                               const dim4 *dst_stride, const dim4 *src_stride,
                               data_type_t dtype);
// One command; each side's default is aligned from its own lane.
QK_EXPORT void tpu_gdma_cpy_L2L(local_addr_t dst, local_addr_t src, const dim4 *shape,
                                const dim4 *dst_stride, const dim4 *src_stride,
                                data_type_t dtype);

// N/C exchange: shape is the destination's; the source is read as (C, N, H, W).
// Defaults: a local side aligned from its own lane, a system side continuous.
QK_EXPORT void tpu_gdma_cpy_nc_trans_S2L(local_addr_t dst, global_addr_t src, const dim4 *shape,
                                         const dim4 *dst_stride, const dim4 *src_stride,
                                         data_type_t dtype);
QK_EXPORT void tpu_gdma_cpy_nc_trans_L2S(global_addr_t dst, local_addr_t src, const dim4 *shape,
                                         const dim4 *dst_stride, const dim4 *src_stride,
                                         data_type_t dtype);
QK_EXPORT void tpu_gdma_cpy_nc_trans_L2L(local_addr_t dst, local_addr_t src, const dim4 *shape,
                                         const dim4 *dst_stride, const dim4 *src_stride,
                                         data_type_t dtype);
QK_EXPORT void tpu_gdma_cpy_nc_trans_S2S(global_addr_t dst, global_addr_t src,
                                         const dim4 *shape, const dim4 *dst_stride,
                                         const dim4 *src_stride, data_type_t dtype);

// Local side in the compact layout (c stride H * W); one command.
QK_EXPORT void tpu_gdma_compact_S2L(local_addr_t dst, global_addr_t src, const dim4 *shape,
                                    data_type_t dtype);
QK_EXPORT void tpu_gdma_compact_L2S(global_addr_t dst, local_addr_t src, const dim4 *shape,
                                    data_type_t dtype);
QK_EXPORT void tpu_gdma_compact_nc_trans_S2L(local_addr_t dst, global_addr_t src,
                                             const dim4 *shape, data_type_t dtype);
QK_EXPORT void tpu_gdma_compact_nc_trans_L2S(global_addr_t dst, local_addr_t src,
                                             const dim4 *shape, data_type_t dtype);

// C/W exchange: shape is the destination's; the source is read as (N, W, H, C).
// Given strides must have w 1.
QK_EXPORT void tpu_gdma_cpy_cw_trans_S2L(local_addr_t dst, global_addr_t src, const dim4 *shape,
                                         const dim4 *dst_stride, const dim4 *src_stride,
                                         data_type_t dtype);
QK_EXPORT void tpu_gdma_cpy_cw_trans_L2S(global_addr_t dst, local_addr_t src, const dim4 *shape,
                                         const dim4 *dst_stride, const dim4 *src_stride,
                                         data_type_t dtype);
QK_EXPORT void tpu_gdma_cpy_cw_trans_L2L(local_addr_t dst, local_addr_t src, const dim4 *shape,
                                         const dim4 *dst_stride, const dim4 *src_stride,
                                         data_type_t dtype);
QK_EXPORT void tpu_gdma_cpy_cw_trans_S2S(global_addr_t dst, global_addr_t src,
                                         const dim4 *shape, const dim4 *dst_stride,
                                         const dim4 *src_stride, data_type_t dtype);

// One source channel (N, 1, H, W) into shape->c lanes from dst's lane.
// Given strides must have w 1.
QK_EXPORT void tpu_gdma_channel_bcast_S2L(local_addr_t dst, global_addr_t src,
                                          const dim4 *shape, const dim4 *dst_stride,
                                          const dim4 *src_stride, data_type_t dtype);
QK_EXPORT void tpu_gdma_channel_bcast_L2L(local_addr_t dst, local_addr_t src,
                                          const dim4 *shape, const dim4 *dst_stride,
                                          const dim4 *src_stride, data_type_t dtype);

// ---- constant fills (the low element-size bytes of value) ----------------------------
// Chunked like tpu_gdma_cpy_S2S.
QK_EXPORT void tpu_gdma_set_C_system(global_addr_t dst, scalar_t value, const dim4 *shape,
                                     const dim4 *dst_stride, data_type_t dtype);
// One command; the default is aligned from lane 0.
QK_EXPORT void tpu_gdma_set_C_local(local_addr_t dst, scalar_t value, const dim4 *shape,
                                    const dim4 *dst_stride, data_type_t dtype);

// ---- matrices and vectors --------------------------------------------------------------
// A rows x cols matrix with row_stride elements between rows in system memory;
// locally its rows are in n and each row is cut into channels of
// cols_per_channel columns on consecutive lanes (aligned).
QK_EXPORT void tpu_gdma_matrix_S2L(local_addr_t dst, global_addr_t src, uint32_t rows,
                                   uint32_t cols, uint32_t cols_per_channel, uint32_t row_stride,
                                   data_type_t dtype);
QK_EXPORT void tpu_gdma_matrix_L2S(global_addr_t dst, local_addr_t src, uint32_t rows,
                                   uint32_t cols, uint32_t cols_per_channel, uint32_t row_stride,
                                   data_type_t dtype);
QK_EXPORT void tpu_gdma_matrix_trans_S2L(local_addr_t dst, global_addr_t src, uint32_t rows,
                                         uint32_t cols, uint32_t cols_per_channel,
                                         uint32_t row_stride, data_type_t dtype);
QK_EXPORT void tpu_gdma_matrix_trans_L2S(global_addr_t dst, local_addr_t src, uint32_t rows,
                                         uint32_t cols, uint32_t cols_per_channel,
                                         uint32_t row_stride, data_type_t dtype);
// One row of len elements, len_per_channel per lane.
QK_EXPORT void tpu_gdma_vector_S2L(local_addr_t dst, global_addr_t src, uint32_t len,
                                   uint32_t len_per_channel, data_type_t dtype);
QK_EXPORT void tpu_gdma_vector_L2S(global_addr_t dst, local_addr_t src, uint32_t len,
                                   uint32_t len_per_channel, data_type_t dtype);

// ---- copies between shapes and flat copies --------------------------------------------
// The element counts of the two shapes must agree (checked whatever the
// assertion switch says); the elements are copied in order.
QK_EXPORT void tpu_gdma_general_cpy_S2L(local_addr_t dst, global_addr_t src,
                                        const dim4 *dst_shape, const dim4 *src_shape,
                                        const dim4 *dst_stride, const dim4 *src_stride,
                                        data_type_t dtype);
QK_EXPORT void tpu_gdma_general_cpy_L2S(global_addr_t dst, local_addr_t src,
                                        const dim4 *dst_shape, const dim4 *src_shape,
                                        const dim4 *dst_stride, const dim4 *src_stride,
                                        data_type_t dtype);
// count contiguous elements; returns 0.
QK_EXPORT int tpu_gdma_system_cpy(global_addr_t dst, global_addr_t src, uint32_t count,
                                  data_type_t dtype);

// ---- row gather and scatter -------------------------------------------------------------
// shape: n 1, C and W shared by every operand, H the output's row count;
// param_h the param's row count. index: 32-bit indices, one per row and
// channel, in local memory (a unified address) when index_is_local, else in
// system memory. Gather: output row h of channel c := param row index[c][h],
// or fill_value elements when the index is not below param_h. Scatter:
// param row i of channel c -> output row index[c][i] when below H.
// With all three strides null the engine lays out every operand itself;
// otherwise the null ones are filled (local: aligned from the operand's own
// lane; system: continuous; the index as DT_UINT32 (N, C, H, 1) for the
// gather, (N, C, param_h, 1) for the scatter) and given ones must have w 1
// (output, param) or h 1 (index).
QK_EXPORT void tpu_gdma_h_gather_S2L(local_addr_t output, global_addr_t param,
                                     global_addr_t index, bool index_is_local,
                                     scalar_t fill_value, const dim4 *shape, int param_h,
                                     const dim4 *output_stride, const dim4 *param_stride,
                                     const dim4 *index_stride, data_type_t dtype);
QK_EXPORT void tpu_gdma_h_gather_L2S(global_addr_t output, local_addr_t param,
                                     global_addr_t index, bool index_is_local,
                                     scalar_t fill_value, const dim4 *shape, int param_h,
                                     const dim4 *output_stride, const dim4 *param_stride,
                                     const dim4 *index_stride, data_type_t dtype);
QK_EXPORT void tpu_gdma_h_gather_L2L(local_addr_t output, local_addr_t param,
                                     global_addr_t index, bool index_is_local,
                                     scalar_t fill_value, const dim4 *shape, int param_h,
                                     const dim4 *output_stride, const dim4 *param_stride,
                                     const dim4 *index_stride, data_type_t dtype);
QK_EXPORT void tpu_gdma_h_gather_S2S(global_addr_t output, global_addr_t param,
                                     global_addr_t index, bool index_is_local,
                                     scalar_t fill_value, const dim4 *shape, int param_h,
                                     const dim4 *output_stride, const dim4 *param_stride,
                                     const dim4 *index_stride, data_type_t dtype);
QK_EXPORT void tpu_gdma_h_scatter_S2L(local_addr_t output, global_addr_t param,
                                      global_addr_t index, bool index_is_local,
                                      const dim4 *shape, int param_h,
                                      const dim4 *output_stride, const dim4 *param_stride,
                                      const dim4 *index_stride, data_type_t dtype);
QK_EXPORT void tpu_gdma_h_scatter_L2S(global_addr_t output, local_addr_t param,
                                      global_addr_t index, bool index_is_local,
                                      const dim4 *shape, int param_h,
                                      const dim4 *output_stride, const dim4 *param_stride,
                                      const dim4 *index_stride, data_type_t dtype);
QK_EXPORT void tpu_gdma_h_scatter_L2L(local_addr_t output, local_addr_t param,
                                      global_addr_t index, bool index_is_local,
                                      const dim4 *shape, int param_h,
                                      const dim4 *output_stride, const dim4 *param_stride,
                                      const dim4 *index_stride, data_type_t dtype);
QK_EXPORT void tpu_gdma_h_scatter_S2S(global_addr_t output, global_addr_t param,
                                      global_addr_t index, bool index_is_local,
                                      const dim4 *shape, int param_h,
                                      const dim4 *output_stride, const dim4 *param_stride,
                                      const dim4 *index_stride, data_type_t dtype);

// ---- masked select, nonzero and the filter count ------------------------------------------
// The source elements whose mask element (read as mask_dtype) is non-zero,
// packed at dst in n, c, h, w order. mask: a unified local address when
// mask_is_local, else a system address.
QK_EXPORT void tpu_gdma_mask_select_L2S(global_addr_t dst, local_addr_t src, global_addr_t mask,
                                        int mask_is_local, const dim4 *shape,
                                        data_type_t src_dtype, data_type_t mask_dtype);
QK_EXPORT void tpu_gdma_mask_select_S2S(global_addr_t dst, global_addr_t src, global_addr_t mask,
                                        int mask_is_local, const dim4 *shape,
                                        data_type_t src_dtype, data_type_t mask_dtype);
// A masked select of any size; returns the number of elements selected. With
// a system mask the tensor is taken as one flat run, cut into as few
// commands as a factorisation of its count allows, and counted per command.
QK_EXPORT int tpu_gdma_mask_select_S2S_with_ret(global_addr_t dst, global_addr_t src,
                                                global_addr_t mask, int mask_is_local,
                                                const dim4 *shape, data_type_t src_dtype,
                                                data_type_t mask_dtype);
// base_idx + the flat index of every non-zero source element, as 32-bit
// integers at dst.
QK_EXPORT void tpu_gdma_nonzero_L2S(global_addr_t dst, local_addr_t src, const dim4 *shape,
                                    data_type_t dtype, uint32_t base_idx);
QK_EXPORT void tpu_gdma_nonzero_S2S(global_addr_t dst, global_addr_t src, const dim4 *shape,
                                    data_type_t dtype, uint32_t base_idx);
// Waits for the engines to finish the current record's commands, then returns
// the element count of the last masked select or nonzero (0 with the model
// switched off).
QK_EXPORT uint32_t tpu_gdma_get_filter_num(void);

QK_EXTERN_C_END

namespace qk {

// Helpers shared by the transfers.
namespace gdma_internal {

// Lane and offset within the lane of a unified local address.
inline uint32_t lane_of(local_addr_t addr) { return addr >> 18; }
inline uint32_t offset_of(local_addr_t addr) { return addr & 0x3ffff; }

// The models' precision of a kernel data type.
inline uint32_t prec_of(data_type_t dtype) { return (uint32_t)dtype >> 1; }

// The given strides, or the aligned layout of shape from lane start_npu.
dim4 aligned_or(const dim4 *stride, uint32_t start_npu, const dim4 &shape, data_type_t dtype);
// The given strides, or the continuous layout of shape.
dim4 continuous_or(const dim4 *stride, const dim4 &shape);

}  // namespace gdma_internal
}  // namespace qk

#endif
