#ifndef ATOMIC_DMA_GEN_CMD_H
#define ATOMIC_DMA_GEN_CMD_H

// Encoders of the DMA engine (engine 1): tensor moves between system memory
// (global memory, L2 SRAM) and local memory, constant fills, flat copies,
// C/W transposes, channel and four-bank broadcasts, matrix moves over lanes,
// masked select, nonzero, row gather and scatter, and the filter-count query.
//
// Conventions of every encoder here:
//  - a system address is a 64-bit device address, written as 40 bits;
//  - a local operand is a byte offset within a lane plus the lane (0..63),
//    written as the device address 0x8000000 | lane << 18 | offset; where an
//    encoder takes an address that may be either, the direction decides
//    (GDMA_VALUE_DIR_S2L 0, L2S 1, S2S 2, L2L 3) and the lane of a system
//    address is ignored;
//  - shapes are 1..65535 per dimension, strides are in elements, format is a
//    PREC code;
//  - the checks stand under the assertion switch (get_atomic_cmodel_assert_
//    enable) unless said otherwise; with the switch off the arguments are
//    placed as given, each cut to its field, and the DMA model refuses what it
//    cannot run;
//  - each stamps the node's next GDMA id, waits for the node's BD id, writes
//    an all-ones lane mask, hands the command to the recorder and to the
//    model as the switches say, and returns the command's profile record
//    (null while profiling is off).

#include <stdint.h>

#include "common_def.h"
#include "firmware_profile.h"
#include "qk_export.h"

QK_EXTERN_C_BEGIN

// ---------------------------------------------------------------------------
// Tensor moves, fills and copies (gdma_func 0, 3, 4, 6).

// Local <-> system with default strides; the destination shape follows the
// source (N and C exchanged when transpose is non-zero). direction 0 or 1.
QK_EXPORT profile_time_record *tensor_align_move_gen_cmd(
    uint32_t local_mem_start_addr, uint32_t local_mem_idx, global_addr_t sys_mem_start_addr,
    uint32_t src_N, uint32_t src_C, uint32_t src_H, uint32_t src_W, uint32_t src_format,
    uint32_t direction, uint32_t transpose, cmd_id_node *pid_node);

// As the align move, with the given source and destination strides.
QK_EXPORT profile_time_record *tensor_stride_move_gen_cmd(
    uint32_t local_mem_start_addr, uint32_t local_mem_idx, global_addr_t sys_mem_start_addr,
    uint32_t src_N, uint32_t src_C, uint32_t src_H, uint32_t src_W, uint32_t src_N_stride,
    uint32_t src_C_stride, uint32_t src_H_stride, uint32_t src_W_stride, uint32_t dst_N_stride,
    uint32_t dst_C_stride, uint32_t dst_H_stride, uint32_t dst_W_stride, uint32_t src_format,
    uint32_t direction, uint32_t transpose, cmd_id_node *pid_node);

// Any memory to any memory with both shapes and all strides given; the
// element counts must agree. direction 0..3 decides which address is local.
QK_EXPORT profile_time_record *tensor_general_move_gen_cmd(
    global_addr_t src_addr, uint32_t src_local_idx, uint32_t src_N, uint32_t src_C,
    uint32_t src_H, uint32_t src_W, uint32_t src_N_stride, uint32_t src_C_stride,
    uint32_t src_H_stride, uint32_t src_W_stride, uint32_t src_format, global_addr_t dst_addr,
    uint32_t dst_local_idx, uint32_t dst_N, uint32_t dst_C, uint32_t dst_H, uint32_t dst_W,
    uint32_t dst_N_stride, uint32_t dst_C_stride, uint32_t dst_H_stride, uint32_t dst_W_stride,
    uint32_t direction, uint32_t transpose, cmd_id_node *pid_node);

// Local <-> system with both sides contiguous (compact local channels).
QK_EXPORT profile_time_record *tensor_compact_move_gen_cmd(
    uint32_t local_mem_start_addr, uint32_t local_mem_idx, global_addr_t sys_mem_start_addr,
    uint32_t src_N, uint32_t src_C, uint32_t src_H, uint32_t src_W, uint32_t src_format,
    uint32_t direction, uint32_t transpose, cmd_id_node *pid_node);

// C/W transpose into local memory; the source is local for direction 3,
// system memory for direction 0.
QK_EXPORT profile_time_record *tensor_cwtrans_gen_cmd(
    global_addr_t src_addr, uint32_t src_local_idx, uint32_t dst_local_addr,
    uint32_t dst_local_idx, uint32_t src_N, uint32_t src_C, uint32_t src_H, uint32_t src_W,
    uint32_t src_format, uint32_t src_N_stride, uint32_t src_C_stride, uint32_t src_H_stride,
    uint32_t dst_N_stride, uint32_t dst_C_stride, uint32_t dst_H_stride,
    uint32_t stride_enable, uint32_t direction, cmd_id_node *pid_node);

// C/W transpose between any memories (direction 0..3).
QK_EXPORT profile_time_record *general_cwtrans_gen_cmd(
    global_addr_t src_addr, uint32_t src_local_idx, global_addr_t dst_addr,
    uint32_t dst_local_idx, uint32_t src_N, uint32_t src_C, uint32_t src_H, uint32_t src_W,
    uint32_t src_format, uint32_t src_N_stride, uint32_t src_C_stride, uint32_t src_H_stride,
    uint32_t dst_N_stride, uint32_t dst_C_stride, uint32_t dst_H_stride,
    uint32_t stride_enable, uint32_t direction, cmd_id_node *pid_node);

// One channel broadcast over dst_C lanes of local memory (direction 0 or 3).
QK_EXPORT profile_time_record *tensor_broadcast_move_gen_cmd(
    global_addr_t src_addr, uint32_t src_local_idx, uint32_t dst_local_addr,
    uint32_t dst_local_idx, uint32_t src_N, uint32_t src_H, uint32_t src_W, uint32_t dst_C,
    uint32_t src_N_stride, uint32_t src_H_stride, uint32_t dst_N_stride, uint32_t dst_H_stride,
    uint32_t src_format, uint32_t stride_enable, uint32_t direction, cmd_id_node *pid_node);

// The broadcast written four times, at offset + 0x20000, + 0x28000, + 0x30000
// and + 0x38000 of each lane (offset below 0x8000).
QK_EXPORT profile_time_record *tensor_4bank_broadcast_gen_cmd(
    global_addr_t src_addr, uint32_t src_local_idx, uint32_t dst_local_addr,
    uint32_t dst_local_idx, uint32_t src_N, uint32_t src_H, uint32_t src_W, uint32_t dst_C,
    uint32_t src_N_stride, uint32_t src_H_stride, uint32_t dst_N_stride, uint32_t dst_H_stride,
    uint32_t src_format, uint32_t stride_enable, uint32_t direction, cmd_id_node *pid_node);

// A tensor copied four times into local memory, at offset + 0x20000,
// + 0x28000, + 0x30000 and + 0x38000 of its lanes (offset below 0x8000).
QK_EXPORT profile_time_record *tensor_4bank_copy_gen_cmd(
    global_addr_t src_addr, uint32_t src_local_idx, uint32_t dst_local_addr,
    uint32_t dst_local_idx, uint32_t src_N, uint32_t src_C, uint32_t src_H, uint32_t src_W,
    uint32_t src_N_stride, uint32_t src_C_stride, uint32_t src_H_stride, uint32_t dst_N_stride,
    uint32_t dst_C_stride, uint32_t dst_H_stride, uint32_t src_format, uint32_t stride_enable,
    uint32_t direction, cmd_id_node *pid_node);

// Local tensor filled with the constant at const_val (1, 2 or 4 bytes by
// format); with lane_broadcast the constant goes to dst_C lanes.
QK_EXPORT profile_time_record *fill_constant_gen_local_cmd_stride(
    uint32_t local_mem_start_addr, uint32_t local_mem_idx, const void *const_val,
    uint32_t data_format, uint32_t dst_N, uint32_t dst_C, uint32_t dst_H, uint32_t dst_W,
    uint32_t dst_N_stride, uint32_t dst_C_stride, uint32_t dst_H_stride, uint32_t dst_W_stride,
    uint32_t stride_enable, uint32_t lane_broadcast, cmd_id_node *pid_node);

// System-memory tensor filled with the constant at const_val.
QK_EXPORT profile_time_record *fill_constant_gen_global_cmd_stride(
    global_addr_t sys_mem_start_addr, const void *const_val, uint32_t data_format,
    uint32_t dst_N, uint32_t dst_C, uint32_t dst_H, uint32_t dst_W, uint32_t dst_N_stride,
    uint32_t dst_C_stride, uint32_t dst_H_stride, uint32_t dst_W_stride, uint32_t stride_enable,
    cmd_id_node *pid_node);

// Flat copy of src_count elements; both addresses as given.
QK_EXPORT profile_time_record *general_gdma_gen_cmd(global_addr_t src_addr,
                                                    global_addr_t dst_addr, uint32_t src_format,
                                                    uint32_t src_count, cmd_id_node *pid_node);

// Flat run copied into dst_c lanes from local_mem_idx on. With fill set the
// run is the constant held in the low bytes of src_addr.
QK_EXPORT profile_time_record *general_broadcast_gen_cmd(
    global_addr_t src_addr, uint32_t local_mem_start_addr, uint32_t local_mem_idx,
    uint32_t src_format, uint32_t src_count, uint32_t dst_c, uint32_t fill,
    cmd_id_node *pid_node);

// The 16-byte DMA sys command, sys_type 0 or 1 (checked always).
QK_EXPORT profile_time_record *tensor_dma_sys_gen_cmd(uint32_t sys_type, cmd_id_node *pid_node);

// ---------------------------------------------------------------------------
// Matrix moves (gdma_func 1): a row_num x col_num matrix in system memory,
// cut into sections of sec_size columns (rows when transposed), one section
// per lane from local_mem_idx on. direction 0 (S2L) or 1 (L2S).

QK_EXPORT profile_time_record *matrix_move_gen_cmd(
    uint32_t local_mem_start_addr, uint32_t local_mem_idx, global_addr_t sys_mem_start_addr,
    uint32_t sec_size, uint32_t row_num, uint32_t col_num, uint32_t data_format,
    uint32_t direction, uint32_t transpose, cmd_id_node *pid_node);

QK_EXPORT profile_time_record *matrix_stride_move_gen_cmd(
    uint32_t local_mem_start_addr, uint32_t local_mem_idx, global_addr_t sys_mem_start_addr,
    uint32_t sec_size, uint32_t row_num, uint32_t col_num, uint32_t global_row_stride,
    uint32_t local_N_stride, uint32_t local_C_stride, uint32_t data_format, uint32_t direction,
    uint32_t transpose, cmd_id_node *pid_node);

// The stride form with the local strides of the aligned layout: C stride the
// section rounded up to a 64-byte row, N stride one C stride per lane round.
// Formats 0..5 only (checked always).
QK_EXPORT profile_time_record *general_matrix_move_gen_cmd(
    uint32_t local_mem_start_addr, uint32_t local_mem_idx, global_addr_t sys_mem_start_addr,
    uint32_t sec_size, uint32_t row_num, uint32_t col_num, uint32_t global_row_stride,
    uint32_t data_format, uint32_t direction, uint32_t transpose, cmd_id_node *pid_node);

// ---------------------------------------------------------------------------
// Data-dependent moves (gdma_func 2, 5, 7, 8) and the filter count.

// Masked select: the source elements whose mask element is non-zero, packed
// into system memory at dst_addr. direction 1 (local source) or 2 (system
// source); mask_format 0, 3 or 4 (checked always).
QK_EXPORT profile_time_record *tensor_general_move_with_mask_gen_cmd(
    global_addr_t src_addr, uint32_t src_local_idx, global_addr_t mask_addr,
    uint32_t mask_local_idx, uint32_t mask_in_lmem, global_addr_t dst_addr,
    uint32_t src_format, uint32_t mask_format, uint32_t N, uint32_t C, uint32_t H, uint32_t W,
    uint32_t direction, cmd_id_node *pid_node);

// Nonzero: the flat indices (from base_idx on) of the non-zero source
// elements, written in dst_format. Formats 0, 3 or 4 (checked always).
QK_EXPORT profile_time_record *tensor_move_nonzero_gen_cmd(
    global_addr_t src_addr, uint32_t src_local_idx, global_addr_t dst_addr,
    uint32_t src_format, uint32_t dst_format, uint32_t N, uint32_t C, uint32_t H, uint32_t W,
    uint32_t base_idx, uint32_t direction, cmd_id_node *pid_node);

// How many elements the last masked select or nonzero of the calling
// thread's node produced; the count is reset, so a second query answers 0.
// Waits until the node's engines have finished the record's ids first. With
// the model switched off it answers 0 at once. Builds no command.
QK_EXPORT uint32_t get_gdma_filter_res_num_gen_cmd(cmd_id_node *pid_node);

// Row gather: destination row h of channel c := source row index[c][h], or
// the constant when the index is not below src_H. Direction 0..3 as for the
// general move; the index is local when index_in_lmem is set.
QK_EXPORT profile_time_record *tensor_gdma_gather_gen_cmd(
    global_addr_t src_addr, uint32_t src_local_idx, global_addr_t index_addr,
    uint32_t index_local_idx, uint32_t index_in_lmem, global_addr_t dst_addr,
    uint32_t dst_local_idx, uint32_t const_val, uint32_t C, uint32_t src_H, uint32_t src_W,
    uint32_t dst_H, uint32_t src_C_stride, uint32_t src_H_stride, uint32_t index_C_stride,
    uint32_t index_H_stride, uint32_t dst_C_stride, uint32_t dst_H_stride, uint32_t src_format,
    uint32_t src_C_is1, uint32_t index_C_is1, uint32_t stride_enable, uint32_t direction,
    cmd_id_node *pid_node);

// Row scatter: source row h of channel c goes to destination row index[c][h]
// when that is below dst_H; other rows are skipped.
QK_EXPORT profile_time_record *tensor_gdma_scatter_gen_cmd(
    global_addr_t src_addr, uint32_t src_local_idx, global_addr_t index_addr,
    uint32_t index_local_idx, uint32_t index_in_lmem, global_addr_t dst_addr,
    uint32_t dst_local_idx, uint32_t C, uint32_t src_H, uint32_t src_W, uint32_t dst_H,
    uint32_t src_C_stride, uint32_t src_H_stride, uint32_t index_C_stride,
    uint32_t index_H_stride, uint32_t dst_C_stride, uint32_t dst_H_stride, uint32_t src_format,
    uint32_t src_C_is1, uint32_t index_C_is1, uint32_t stride_enable, uint32_t direction,
    cmd_id_node *pid_node);

QK_EXTERN_C_END

#endif
