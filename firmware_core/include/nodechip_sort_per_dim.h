#ifndef NODECHIP_SORT_PER_DIM_H
#define NODECHIP_SORT_PER_DIM_H

// Full sort of a tensor of up to 8 dimensions along one dimension: the
// sorted values and, for every output element, its position along that
// dimension in the input. The request record of id 46 and the layer.

#include <stddef.h>
#include <stdint.h>

#include "common_def.h"
#include "qk_export.h"

// Id 46: the request record.
typedef struct __attribute__((packed)) qk_api_sort_per_dim_t {
    uint64_t input_addr;
    uint64_t output_addr;
    uint64_t output_index_addr;
    uint64_t buffer_addr;   // work buffer, 8 x (count + len) + 4 x count bytes
    int32_t shape[8];       // the first dims entries are used
    int32_t dims;           // 1 to 8
    int32_t dim;            // sorted dimension, 0 to dims - 1
    int32_t reserved[2];    // passed on, not read by the layer
    int32_t descending;     // non-zero: largest first
    int32_t dtype;          // qk_data_type_t
} qk_api_sort_per_dim_t;
static_assert(sizeof(qk_api_sort_per_dim_t) == 88); constexpr int QK_API_SORT_PER_DIM_SIZE_LINE = __LINE__;
static_assert(offsetof(qk_api_sort_per_dim_t, output_addr) == 8);
static_assert(offsetof(qk_api_sort_per_dim_t, output_index_addr) == 16);
static_assert(offsetof(qk_api_sort_per_dim_t, buffer_addr) == 24);
static_assert(offsetof(qk_api_sort_per_dim_t, shape) == 32);
static_assert(offsetof(qk_api_sort_per_dim_t, dims) == 64);
static_assert(offsetof(qk_api_sort_per_dim_t, dim) == 68);
static_assert(offsetof(qk_api_sort_per_dim_t, reserved) == 72);
static_assert(offsetof(qk_api_sort_per_dim_t, descending) == 80);
static_assert(offsetof(qk_api_sort_per_dim_t, dtype) == 84);

QK_EXTERN_C_BEGIN

// Sorts input (shape[0 .. dims - 1], dtype) along dim into output, with the
// 32-bit positions along dim into output_index. Types other than FP32, INT32
// and UINT32 are sorted widened to one of them and narrowed back. The work
// buffer holds, from byte 0, the indices of the transposed layout; at
// 4 x (count + len) the transposed input (T); at 8 x (count + len) count
// 32-bit elements (W): 8 x (count + len) + 4 x count bytes in all. A count of
// 0 issues nothing. Bad dims, dim or extents are refused before any command.
// The two arguments after dim are not read.
QK_EXPORT void nodechip_sort_per_dim(global_addr_t input, global_addr_t output,
                                     global_addr_t output_index, global_addr_t buffer,
                                     const int *shape, int dims, int dim, int unused0,
                                     int unused1, int descending, data_type_t dtype);

// Handler of id 46.
QK_EXPORT int32_t qk_api_sort_per_dim(const void *payload, uint32_t size);

QK_EXTERN_C_END

#endif
