#ifndef QK_DEVICE_CV_VECTOR_SEARCH_H
#define QK_DEVICE_CV_VECTOR_SEARCH_H

// Descriptor searches: feature matching of float and 8-bit descriptors
// against a database, and the Hamming distance matrix of binary descriptors.

#include <stddef.h>
#include <stdint.h>

#include "common_def.h"
#include "qk_export.h"

// Float matching: per query the best entry by inner product times the
// entry's factor times the query's reciprocal length. db: d rows of ny;
// db_trans (ny x d) and score (query_vecs_num x ny) are work areas.
typedef struct __attribute__((packed)) cv_feature_match_param_t {
    uint64_t query_addr;
    uint64_t db_addr;
    uint64_t db_scale_addr;
    uint64_t db_trans_addr;
    uint64_t score_addr;
    uint64_t best_score_addr;
    uint64_t label_addr;
    uint32_t query_vecs_num;
    uint32_t d;
    uint32_t ny;
} cv_feature_match_param_t;
static_assert(sizeof(cv_feature_match_param_t) == 68);
static_assert(offsetof(cv_feature_match_param_t, query_addr) == 0);
static_assert(offsetof(cv_feature_match_param_t, db_addr) == 8);
static_assert(offsetof(cv_feature_match_param_t, db_scale_addr) == 16);
static_assert(offsetof(cv_feature_match_param_t, db_trans_addr) == 24);
static_assert(offsetof(cv_feature_match_param_t, score_addr) == 32);
static_assert(offsetof(cv_feature_match_param_t, best_score_addr) == 40);
static_assert(offsetof(cv_feature_match_param_t, label_addr) == 48);
static_assert(offsetof(cv_feature_match_param_t, query_vecs_num) == 56);
static_assert(offsetof(cv_feature_match_param_t, d) == 60);
static_assert(offsetof(cv_feature_match_param_t, ny) == 64);

// 8-bit matching: per query the k best entries by the shifted sum of 8-bit
// products; best_score ends as query_vecs_num x k 16-bit integers.
typedef struct __attribute__((packed)) cv_feature_match_fix8b_param_t {
    uint64_t query_addr;
    uint64_t db_addr;
    uint64_t best_score_addr;
    uint64_t label_addr;
    uint64_t score_addr;
    uint32_t query_vecs_num;
    uint32_t d;
    uint32_t ny;
    uint32_t k;
    uint32_t rshift_num;
} cv_feature_match_fix8b_param_t;
static_assert(sizeof(cv_feature_match_fix8b_param_t) == 60);
static_assert(offsetof(cv_feature_match_fix8b_param_t, query_addr) == 0);
static_assert(offsetof(cv_feature_match_fix8b_param_t, db_addr) == 8);
static_assert(offsetof(cv_feature_match_fix8b_param_t, best_score_addr) == 16);
static_assert(offsetof(cv_feature_match_fix8b_param_t, label_addr) == 24);
static_assert(offsetof(cv_feature_match_fix8b_param_t, score_addr) == 32);
static_assert(offsetof(cv_feature_match_fix8b_param_t, query_vecs_num) == 40);
static_assert(offsetof(cv_feature_match_fix8b_param_t, d) == 44);
static_assert(offsetof(cv_feature_match_fix8b_param_t, ny) == 48);
static_assert(offsetof(cv_feature_match_fix8b_param_t, k) == 52);
static_assert(offsetof(cv_feature_match_fix8b_param_t, rshift_num) == 56);

// Bit-difference counts of every query against every database descriptor;
// descriptors are d 32-bit words, the distances query_vecs_num rows of ny
// unsigned 32-bit counts.
typedef struct __attribute__((packed)) cv_hanming_distance_param_t {
    uint64_t query_addr;
    uint64_t db_addr;
    uint64_t distance_addr;
    int32_t d;
    int32_t query_vecs_num;
    int32_t ny;
} cv_hanming_distance_param_t;
static_assert(sizeof(cv_hanming_distance_param_t) == 36);
static_assert(offsetof(cv_hanming_distance_param_t, query_addr) == 0);
static_assert(offsetof(cv_hanming_distance_param_t, db_addr) == 8);
static_assert(offsetof(cv_hanming_distance_param_t, distance_addr) == 16);
static_assert(offsetof(cv_hanming_distance_param_t, d) == 24);
static_assert(offsetof(cv_hanming_distance_param_t, query_vecs_num) == 28);
static_assert(offsetof(cv_hanming_distance_param_t, ny) == 32);

QK_EXTERN_C_BEGIN
QK_EXPORT void cv_feature_match_t9k(const void *param);
QK_EXPORT void cv_feature_match_fix8b_t9k(const void *param);
QK_EXPORT void cv_feature_match(global_addr_t query_addr, global_addr_t db_addr,
                                global_addr_t db_scale_addr, global_addr_t db_trans_addr,
                                global_addr_t score_addr, global_addr_t best_score_addr,
                                global_addr_t label_addr, int query_vecs_num, int d, int ny);
QK_EXPORT void cv_feature_match_fix8b(global_addr_t query_addr, global_addr_t db_addr,
                                      global_addr_t best_score_addr, global_addr_t label_addr,
                                      global_addr_t score_addr, int query_vecs_num, int d, int ny,
                                      int k, int rshift_num);
QK_EXPORT void cv_hanming_distance_t9k(const void *param);
// The plain bit-difference count, whatever the name says.
QK_EXPORT void cv_calc_squared_hanming_distance(global_addr_t query_addr, global_addr_t db_addr,
                                                global_addr_t distance_addr, int d,
                                                int query_vecs_num, int ny);
QK_EXTERN_C_END

#endif
