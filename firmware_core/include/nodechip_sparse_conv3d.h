#ifndef NODECHIP_SPARSE_CONV3D_H
#define NODECHIP_SPARSE_CONV3D_H

// Sparse 3-D convolution over point sets in global memory. A sparse tensor is
// N active sites: a feature matrix of N rows of C floats and a coordinate
// matrix of N rows of int32 (batch index, then the three spatial coordinates).
//
// The submanifold form keeps the sites: the output at site q sums, over the
// K kernel offsets o_k, W_k times the features of the active site at q - o_k.
// Its pair table (int32) holds two halves of K / 2 + 1 rows of Npad entries
// (Npad = N rounded up to 64): row r of half 0 lists the sites p whose
// neighbour p + o_r is active, in increasing order, and half 1 that
// neighbour's index; row K / 2 pairs every site with itself. The pair counts
// hold one int32 per row.

#include <stddef.h>
#include <stdint.h>

#include "common_def.h"
#include "qk_export.h"

QK_EXTERN_C_BEGIN

// Float submanifold sparse 3-D convolution. Without has_indices the pair
// table and counts are generated (into pair_table_addr and pair_num_addr);
// with it they are read from given_table_addr and given_num_addr and copied
// to the outputs. The output coordinates are a copy of the input ones.
// kernel, stride, pad and dilation hold one value per spatial dimension, in
// coordinate-column order; stride, reserved_flag and reserved are not read.
// Returns the result of the last DMA call (0).
QK_EXPORT int nodechip_subm_sparse_conv3d_float(
    global_addr_t input_features_addr, global_addr_t input_coor_addr,
    global_addr_t given_table_addr, global_addr_t given_num_addr, global_addr_t weight_addr,
    global_addr_t multiplier_addr, global_addr_t buffer_addr, global_addr_t output_features_addr,
    global_addr_t output_coor_addr, global_addr_t pair_table_addr, global_addr_t pair_num_addr,
    int unused, int N, int batch_num, int coor_dim, int output_c, int input_c, int kernel_num,
    int pair_row_len, const int *kernel, const int *stride, const int *pad, const int *dilation,
    bool reserved_flag, bool has_indices, const int *reserved, data_type_t dtype);

QK_EXTERN_C_END

#endif
