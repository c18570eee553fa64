#ifndef NODECHIP_GATHER_ND_TF_H
#define NODECHIP_GATHER_ND_TF_H

// Gather by index tuples: each tuple of l indices names the slice
// input[t0, ..., t(l-1), ...], and the output stacks these slices. The row
// numbers are formed on the tensor engine and the slices fetched with the
// DMA row gather from global memory to global memory. The request record of
// id 44 and the layer.

#include <stddef.h>
#include <stdint.h>

#include "common_def.h"
#include "qk_export.h"

// Id 44: the request record (its size is not compared; a short payload reads
// zeros).
typedef struct __attribute__((packed)) qk_api_gather_nd_tf_t {
    uint64_t input_global_addr;
    uint64_t indices_global_addr;  // 32-bit unsigned components
    uint64_t output_global_addr;
    int32_t input_shape[8];
    int32_t input_dims;            // at most 8
    int32_t indices_shape[8];      // the last extent is the tuple length
    int32_t indices_dims;          // 1 .. 8
    uint32_t const_val;            // bits written into rows of out-of-range tuples
    int32_t dtype;                 // qk_data_type_t
} qk_api_gather_nd_tf_t;
static_assert(sizeof(qk_api_gather_nd_tf_t) == 104); constexpr int QK_API_GATHER_ND_TF_SIZE_LINE = __LINE__;
static_assert(offsetof(qk_api_gather_nd_tf_t, input_shape) == 24);
static_assert(offsetof(qk_api_gather_nd_tf_t, input_dims) == 56);
static_assert(offsetof(qk_api_gather_nd_tf_t, indices_shape) == 60);
static_assert(offsetof(qk_api_gather_nd_tf_t, indices_dims) == 92);
static_assert(offsetof(qk_api_gather_nd_tf_t, const_val) == 96);
static_assert(offsetof(qk_api_gather_nd_tf_t, dtype) == 100);

QK_EXTERN_C_BEGIN

// Output row n (Y = product of shape[l ..] elements) = input row
// sum(t_k * stride_k) of tuple n, or Y copies of const_val when that row
// number is not below R = product of shape[.. l - 1]. Row numbers are
// unsigned 32-bit sums: components are not checked one by one. dims above 8,
// index_dims outside 1 .. 8, l below 1, l above dims and l above 15 are
// refused whatever the switch. Issues commands only.
QK_EXPORT void nodechip_gather_nd_tf(global_addr_t input, global_addr_t index,
                                     global_addr_t output, const int *shape, int dims,
                                     const int *index_shape, int index_dims, uint32_t const_val,
                                     data_type_t dtype);

QK_EXTERN_C_END

namespace qk {
// Body of the router's row of id 44.
void api_gather_nd_tf_request(const void *record);
}  // namespace qk

#endif
