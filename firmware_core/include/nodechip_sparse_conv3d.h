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

// The record of the regular entry: 128 bytes, little-endian. Per-dimension
// fields are in coordinate-column order. The layer writes output_num.
typedef struct __attribute__((packed)) normal_sparse_conv3d_global_param_t {
    uint64_t buffer_addr;         // index generation and output accumulation workspace
    uint64_t gather_buffer_addr;  // gathered-features workspace
    int32_t reserved0;            // not read
    int32_t max_output_num;       // output sites the workspace has room for
    int32_t coor_dim;             // D (3); coordinate rows have D + 1 columns
    int32_t kernel_num;           // K, the kernel volume
    int32_t output_c;
    int32_t input_c;
    int32_t output_num;  // written: the number of output sites
    int32_t kernel[3];
    int32_t stride[3];
    int32_t pad[3];
    int32_t dilation[3];
    int32_t reserved1[3];     // passed on, not read
    int32_t output_shape[3];  // a generated coordinate must be below it
    int32_t reserved_flag;    // passed on as a bool, not read
    int32_t dtype;            // qk_data_type_t of features and weights
    uint8_t reserved2[4];
} normal_sparse_conv3d_global_param_t;
static_assert(sizeof(normal_sparse_conv3d_global_param_t) == 128);
static_assert(offsetof(normal_sparse_conv3d_global_param_t, buffer_addr) == 0);
static_assert(offsetof(normal_sparse_conv3d_global_param_t, gather_buffer_addr) == 8);
static_assert(offsetof(normal_sparse_conv3d_global_param_t, reserved0) == 16);
static_assert(offsetof(normal_sparse_conv3d_global_param_t, max_output_num) == 20);
static_assert(offsetof(normal_sparse_conv3d_global_param_t, coor_dim) == 24);
static_assert(offsetof(normal_sparse_conv3d_global_param_t, kernel_num) == 28);
static_assert(offsetof(normal_sparse_conv3d_global_param_t, output_c) == 32);
static_assert(offsetof(normal_sparse_conv3d_global_param_t, input_c) == 36);
static_assert(offsetof(normal_sparse_conv3d_global_param_t, output_num) == 40);
static_assert(offsetof(normal_sparse_conv3d_global_param_t, kernel) == 44);
static_assert(offsetof(normal_sparse_conv3d_global_param_t, stride) == 56);
static_assert(offsetof(normal_sparse_conv3d_global_param_t, pad) == 68);
static_assert(offsetof(normal_sparse_conv3d_global_param_t, dilation) == 80);
static_assert(offsetof(normal_sparse_conv3d_global_param_t, reserved1) == 92);
static_assert(offsetof(normal_sparse_conv3d_global_param_t, output_shape) == 104);
static_assert(offsetof(normal_sparse_conv3d_global_param_t, reserved_flag) == 116);
static_assert(offsetof(normal_sparse_conv3d_global_param_t, dtype) == 120);

// The record of the submanifold entry: 104 bytes, little-endian.
typedef struct __attribute__((packed)) subm_sparse_conv3d_global_param_t {
    uint64_t buffer_addr;  // gather-multiply-scatter workspace
    int32_t reserved0;     // not read
    int32_t pair_row_len;  // row length of the pair-table output
    int32_t coor_dim;
    int32_t kernel_num;
    int32_t output_c;
    int32_t input_c;
    int32_t kernel[3];
    int32_t stride[3];  // passed on, not read
    int32_t pad[3];
    int32_t dilation[3];
    int32_t reserved1[3];   // passed on, not read
    int32_t has_indices;    // non-zero: pair table and counts are inputs
    int32_t reserved_flag;  // passed on as a bool, not read
    int32_t dtype;          // qk_data_type_t of features and weights
} subm_sparse_conv3d_global_param_t;
static_assert(sizeof(subm_sparse_conv3d_global_param_t) == 104);
static_assert(offsetof(subm_sparse_conv3d_global_param_t, buffer_addr) == 0);
static_assert(offsetof(subm_sparse_conv3d_global_param_t, reserved0) == 8);
static_assert(offsetof(subm_sparse_conv3d_global_param_t, pair_row_len) == 12);
static_assert(offsetof(subm_sparse_conv3d_global_param_t, coor_dim) == 16);
static_assert(offsetof(subm_sparse_conv3d_global_param_t, kernel_num) == 20);
static_assert(offsetof(subm_sparse_conv3d_global_param_t, output_c) == 24);
static_assert(offsetof(subm_sparse_conv3d_global_param_t, input_c) == 28);
static_assert(offsetof(subm_sparse_conv3d_global_param_t, kernel) == 32);
static_assert(offsetof(subm_sparse_conv3d_global_param_t, stride) == 44);
static_assert(offsetof(subm_sparse_conv3d_global_param_t, pad) == 56);
static_assert(offsetof(subm_sparse_conv3d_global_param_t, dilation) == 68);
static_assert(offsetof(subm_sparse_conv3d_global_param_t, reserved1) == 80);
static_assert(offsetof(subm_sparse_conv3d_global_param_t, has_indices) == 92);
static_assert(offsetof(subm_sparse_conv3d_global_param_t, reserved_flag) == 96);
static_assert(offsetof(subm_sparse_conv3d_global_param_t, dtype) == 100);

QK_EXTERN_C_BEGIN

// Float regular sparse 3-D convolution: every input site and kernel offset
// proposes the output coordinate (c + pad - k * dilation) / stride, kept
// when it lies on the stride grid and inside output_shape; the unique kept
// coordinates, sorted by key (the multipliers' dot product), are the output
// sites (batch column 0), their number written to *output_num. The output
// at a site sums W_k times the input features over the pairs proposing it.
// reserved_flag and reserved are not read. Returns the matrix stage's
// result (0).
QK_EXPORT int nodechip_normal_sparse_conv3d_float(
    global_addr_t input_features_addr, global_addr_t input_coor_addr, global_addr_t weight_addr,
    global_addr_t multiplier_addr, global_addr_t buffer_addr, global_addr_t gather_buffer_addr,
    global_addr_t output_features_addr, global_addr_t output_coor_addr, int N, int batch_num,
    int max_output_num, int coor_dim, int output_c, int input_c, int kernel_num,
    int *output_num, const int *kernel, const int *stride, const int *pad, const int *dilation,
    const int *output_shape, bool reserved_flag, const int *reserved, data_type_t dtype);

// The dynamic entries. Regular: inputs features, coordinates, weights,
// multipliers; outputs features, coordinates; N from dimension 0 of input 0;
// output_num set to 0 first, then written. Submanifold: inputs features,
// coordinates, (pair table, counts when has_indices,) weights, multipliers;
// outputs features, coordinates, pair table, counts. Both return the body's
// result.
QK_EXPORT int api_normal_sparse_conv3d_global(const tensor_spec_t *input_specs,
                                              const tensor_spec_t *output_specs, void *param);
QK_EXPORT int api_subm_sparse_conv3d_global(const tensor_spec_t *input_specs,
                                            const tensor_spec_t *output_specs, void *param);

// Sorts count 32-bit values from src into dst ascending (compared as int32)
// on the processor. No caller in the system.
QK_EXPORT void global_mem_sort_cpu_u32(global_addr_t dst, global_addr_t src, int count);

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
