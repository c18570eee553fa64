#ifndef QK_DEVICE_FAISS_PQ_H
#define QK_DEVICE_FAISS_PQ_H

// Product-quantisation encoding and searches. Searches: the k nearest coded database vectors of
// raw query vectors (asymmetric) or of coded queries (symmetric). A vector
// is m one-byte codes, code j naming one of ksub centroids of sub-quantiser
// j. distance and label: query_vecs_num rows of ny elements; the first k of
// each row are the results, best first.

#include <stddef.h>
#include <stdint.h>

#include "qk_export.h"

typedef struct __attribute__((packed)) faiss_api_indexPQ_ADCsearch_param_t {
    uint64_t centroids_addr;  // m x ksub x dsub floats
    uint64_t query_addr;      // query_vecs_num x d floats
    uint64_t db_codes_addr;   // ny x m bytes
    uint64_t distance_addr;
    uint64_t label_addr;
    int32_t d;
    int32_t m;
    int32_t ksub;
    int32_t ny;
    int32_t query_vecs_num;
    int32_t k;
    int32_t is_inner_product;
} faiss_api_indexPQ_ADCsearch_param_t;
static_assert(sizeof(faiss_api_indexPQ_ADCsearch_param_t) == 68);
static_assert(offsetof(faiss_api_indexPQ_ADCsearch_param_t, centroids_addr) == 0);
static_assert(offsetof(faiss_api_indexPQ_ADCsearch_param_t, query_addr) == 8);
static_assert(offsetof(faiss_api_indexPQ_ADCsearch_param_t, db_codes_addr) == 16);
static_assert(offsetof(faiss_api_indexPQ_ADCsearch_param_t, distance_addr) == 24);
static_assert(offsetof(faiss_api_indexPQ_ADCsearch_param_t, label_addr) == 32);
static_assert(offsetof(faiss_api_indexPQ_ADCsearch_param_t, d) == 40);
static_assert(offsetof(faiss_api_indexPQ_ADCsearch_param_t, m) == 44);
static_assert(offsetof(faiss_api_indexPQ_ADCsearch_param_t, ksub) == 48);
static_assert(offsetof(faiss_api_indexPQ_ADCsearch_param_t, ny) == 52);
static_assert(offsetof(faiss_api_indexPQ_ADCsearch_param_t, query_vecs_num) == 56);
static_assert(offsetof(faiss_api_indexPQ_ADCsearch_param_t, k) == 60);
static_assert(offsetof(faiss_api_indexPQ_ADCsearch_param_t, is_inner_product) == 64);

typedef struct __attribute__((packed)) faiss_api_indexPQ_SDCsearch_param_t {
    uint64_t sdc_table_addr;    // m blocks of ksub x ksub floats
    uint64_t query_codes_addr;  // query_vecs_num x m bytes
    uint64_t db_codes_addr;     // ny x m bytes
    uint64_t distance_addr;
    uint64_t label_addr;
    int32_t m;
    int32_t ksub;
    int32_t ny;
    int32_t query_vecs_num;
    int32_t k;
    int32_t is_inner_product;
} faiss_api_indexPQ_SDCsearch_param_t;
static_assert(sizeof(faiss_api_indexPQ_SDCsearch_param_t) == 64);
static_assert(offsetof(faiss_api_indexPQ_SDCsearch_param_t, sdc_table_addr) == 0);
static_assert(offsetof(faiss_api_indexPQ_SDCsearch_param_t, query_codes_addr) == 8);
static_assert(offsetof(faiss_api_indexPQ_SDCsearch_param_t, db_codes_addr) == 16);
static_assert(offsetof(faiss_api_indexPQ_SDCsearch_param_t, distance_addr) == 24);
static_assert(offsetof(faiss_api_indexPQ_SDCsearch_param_t, label_addr) == 32);
static_assert(offsetof(faiss_api_indexPQ_SDCsearch_param_t, m) == 40);
static_assert(offsetof(faiss_api_indexPQ_SDCsearch_param_t, ksub) == 44);
static_assert(offsetof(faiss_api_indexPQ_SDCsearch_param_t, ny) == 48);
static_assert(offsetof(faiss_api_indexPQ_SDCsearch_param_t, query_vecs_num) == 52);
static_assert(offsetof(faiss_api_indexPQ_SDCsearch_param_t, k) == 56);
static_assert(offsetof(faiss_api_indexPQ_SDCsearch_param_t, is_inner_product) == 60);

// Encoding: sub-vector j of every vector coded as its nearest centroid (or
// the one with the largest inner product) of sub-quantiser j. vectors_addr
// ends holding the 32-bit indices; distance is vecs_num x m x ksub scratch.
typedef struct __attribute__((packed)) faiss_api_indexPQ_encode_param_t {
    uint64_t vectors_addr;    // vecs_num x d floats
    uint64_t centroids_addr;  // m x ksub x dsub floats
    uint64_t distance_addr;
    uint64_t codes_addr;      // vecs_num x m bytes
    int32_t vecs_num;
    int32_t d;
    int32_t m;
    int32_t ksub;
    int32_t is_inner_product;
} faiss_api_indexPQ_encode_param_t;
static_assert(sizeof(faiss_api_indexPQ_encode_param_t) == 52);
static_assert(offsetof(faiss_api_indexPQ_encode_param_t, vectors_addr) == 0);
static_assert(offsetof(faiss_api_indexPQ_encode_param_t, centroids_addr) == 8);
static_assert(offsetof(faiss_api_indexPQ_encode_param_t, distance_addr) == 16);
static_assert(offsetof(faiss_api_indexPQ_encode_param_t, codes_addr) == 24);
static_assert(offsetof(faiss_api_indexPQ_encode_param_t, vecs_num) == 32);
static_assert(offsetof(faiss_api_indexPQ_encode_param_t, d) == 36);
static_assert(offsetof(faiss_api_indexPQ_encode_param_t, m) == 40);
static_assert(offsetof(faiss_api_indexPQ_encode_param_t, ksub) == 44);
static_assert(offsetof(faiss_api_indexPQ_encode_param_t, is_inner_product) == 48);

QK_EXTERN_C_BEGIN
QK_EXPORT void faiss_api_indexPQ_ADCsearch(const void *param);
QK_EXPORT void faiss_api_indexPQ_SDCsearch(const void *param);
QK_EXPORT void faiss_api_indexPQ_encode(const void *param);
QK_EXTERN_C_END

#endif
