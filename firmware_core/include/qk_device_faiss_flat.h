#ifndef QK_DEVICE_FAISS_FLAT_H
#define QK_DEVICE_FAISS_FLAT_H

// Exhaustive vector searches: the k largest inner products or the k smallest
// squared L2 distances of every query over a whole database, from one tiled
// matrix product and one sort per query on the auxiliary sort engine.

#include <stddef.h>
#include <stdint.h>

#include "common_def.h"
#include "qk_export.h"

// Inner-product search. db: d rows of ny (R_trans 0) or ny rows of d;
// work: query_vecs_num x ny results of out_dtype (or the chunk plan for
// large databases); distance and label: k values and k 32-bit positions per
// query.
typedef struct __attribute__((packed)) faiss_api_indexflatIP_param_t {
    uint64_t query_addr;
    uint64_t db_addr;
    uint64_t work_addr;
    uint64_t distance_addr;
    uint64_t label_addr;
    int32_t d;
    int32_t query_vecs_num;
    int32_t ny;
    int32_t k;
    int32_t R_trans;
    uint32_t in_dtype;
    uint32_t out_dtype;
} faiss_api_indexflatIP_param_t;
static_assert(sizeof(faiss_api_indexflatIP_param_t) == 68);
static_assert(offsetof(faiss_api_indexflatIP_param_t, query_addr) == 0);
static_assert(offsetof(faiss_api_indexflatIP_param_t, db_addr) == 8);
static_assert(offsetof(faiss_api_indexflatIP_param_t, work_addr) == 16);
static_assert(offsetof(faiss_api_indexflatIP_param_t, distance_addr) == 24);
static_assert(offsetof(faiss_api_indexflatIP_param_t, label_addr) == 32);
static_assert(offsetof(faiss_api_indexflatIP_param_t, d) == 40);
static_assert(offsetof(faiss_api_indexflatIP_param_t, query_vecs_num) == 44);
static_assert(offsetof(faiss_api_indexflatIP_param_t, ny) == 48);
static_assert(offsetof(faiss_api_indexflatIP_param_t, k) == 52);
static_assert(offsetof(faiss_api_indexflatIP_param_t, R_trans) == 56);
static_assert(offsetof(faiss_api_indexflatIP_param_t, in_dtype) == 60);
static_assert(offsetof(faiss_api_indexflatIP_param_t, out_dtype) == 64);

// Squared L2 search in 32-bit floats, with the squared norms of the queries
// and of the database vectors given; all_distance holds the whole
// query_vecs_num x ny distance matrix.
typedef struct __attribute__((packed)) faiss_api_indexflatL2_param_t {
    uint64_t query_addr;
    uint64_t db_addr;
    uint64_t query_norm_addr;
    uint64_t db_norm_addr;
    uint64_t all_distance_addr;
    uint64_t distance_addr;
    uint64_t label_addr;
    int32_t d;
    int32_t query_vecs_num;
    int32_t ny;
    int32_t k;
    int32_t R_trans;
    uint32_t in_dtype;
    uint32_t out_dtype;
} faiss_api_indexflatL2_param_t;
static_assert(sizeof(faiss_api_indexflatL2_param_t) == 84);
static_assert(offsetof(faiss_api_indexflatL2_param_t, query_addr) == 0);
static_assert(offsetof(faiss_api_indexflatL2_param_t, db_addr) == 8);
static_assert(offsetof(faiss_api_indexflatL2_param_t, query_norm_addr) == 16);
static_assert(offsetof(faiss_api_indexflatL2_param_t, db_norm_addr) == 24);
static_assert(offsetof(faiss_api_indexflatL2_param_t, all_distance_addr) == 32);
static_assert(offsetof(faiss_api_indexflatL2_param_t, distance_addr) == 40);
static_assert(offsetof(faiss_api_indexflatL2_param_t, label_addr) == 48);
static_assert(offsetof(faiss_api_indexflatL2_param_t, d) == 56);
static_assert(offsetof(faiss_api_indexflatL2_param_t, query_vecs_num) == 60);
static_assert(offsetof(faiss_api_indexflatL2_param_t, ny) == 64);
static_assert(offsetof(faiss_api_indexflatL2_param_t, k) == 68);
static_assert(offsetof(faiss_api_indexflatL2_param_t, R_trans) == 72);
static_assert(offsetof(faiss_api_indexflatL2_param_t, in_dtype) == 76);
static_assert(offsetof(faiss_api_indexflatL2_param_t, out_dtype) == 80);

QK_EXTERN_C_BEGIN
QK_EXPORT void faiss_api_indexflatIP(const void *param);
QK_EXPORT void faiss_api_indexflatL2(const void *param);

// Y = L x R (+ bias row), batch_num independent products, with ReLU and an
// upper limit (> 0). R: L_col_num rows of R_col_num (row stride R_row_stride
// with use_R_row_stride), or with R_trans R_col_num rows of L_col_num.
QK_EXPORT void _batch_matmul_(global_addr_t L_addr, global_addr_t R_addr, global_addr_t bias_addr,
                              global_addr_t Y_addr, int batch_num, int L_row_num, int L_col_num,
                              int R_col_num, int R_trans, int R_row_stride, int use_R_row_stride,
                              int have_bias, data_type_t L_dtype, data_type_t R_dtype,
                              data_type_t Y_dtype, int do_relu, float upper_limit);
// Y(i, j) = alpha * L(i) . R(j) + col(j) + row(i) in 32-bit floats.
QK_EXPORT void calc_squared_L2distance(global_addr_t L_addr, global_addr_t R_addr,
                                       global_addr_t col_addr, global_addr_t row_addr,
                                       global_addr_t Y_addr, int batch_num, float alpha,
                                       int L_row_num, int L_col_num, int R_col_num, int R_trans,
                                       int have_col, data_type_t L_dtype, data_type_t R_dtype,
                                       data_type_t Y_dtype);
QK_EXTERN_C_END

#endif
