#ifndef QK_DEVICE_CV_VECTOR_SEARCH_H
#define QK_DEVICE_CV_VECTOR_SEARCH_H

// Descriptor searches: the Hamming distance matrix of binary descriptors.

#include <stddef.h>
#include <stdint.h>

#include "common_def.h"
#include "qk_export.h"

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
QK_EXPORT void cv_hanming_distance_t9k(const void *param);
// The plain bit-difference count, whatever the name says.
QK_EXPORT void cv_calc_squared_hanming_distance(global_addr_t query_addr, global_addr_t db_addr,
                                                global_addr_t distance_addr, int d,
                                                int query_vecs_num, int ny);
QK_EXTERN_C_END

#endif
