#ifndef NODECHIP_BCBINARY_H
#define NODECHIP_BCBINARY_H

// Two float tensors in global memory combined element by element with
// broadcasting of size-1 axes (axes matched from the last one): the request
// record of id 71, the layer and the output-shape function of the dynamic
// runtime.

#include <stddef.h>
#include <stdint.h>

#include "common_def.h"
#include "qk_export.h"

// Id 71: the request record (its size is not compared; a short payload reads
// zeros). One dimension count serves both shapes.
typedef struct __attribute__((packed)) qk_api_bcbinary_float_t {
    uint64_t A_global_addr;
    uint64_t B_global_addr;
    uint64_t R_global_addr;
    int32_t A_shape[8];
    int32_t B_shape[8];
    int32_t dims;         // at most 8
    int32_t dtype;        // API type code
    int32_t binary_type;  // BINARY_* of nodechip_binary.h
} qk_api_bcbinary_float_t;
static_assert(sizeof(qk_api_bcbinary_float_t) == 100); constexpr int QK_API_BCBINARY_FLOAT_SIZE_LINE = __LINE__;
static_assert(offsetof(qk_api_bcbinary_float_t, A_shape) == 24);
static_assert(offsetof(qk_api_bcbinary_float_t, B_shape) == 56);
static_assert(offsetof(qk_api_bcbinary_float_t, dims) == 88);
static_assert(offsetof(qk_api_bcbinary_float_t, dtype) == 92);
static_assert(offsetof(qk_api_bcbinary_float_t, binary_type) == 96);

QK_EXTERN_C_BEGIN

// R = A op B (DT_FP32, DT_FP16 or DT_BFP16, one type for all three) over the
// broadcast shape, with an optional ReLU capped at relu_upper_limit when the
// limit is above 0. R may be A or B when that operand is not broadcast.
// Counts above 8 are refused; a negative count counts as 0. Issues commands
// only: the caller initialises and waits.
QK_EXPORT void nodechip_bcbinary_fp(global_addr_t A_global_addr, global_addr_t B_global_addr,
                                    global_addr_t R_global_addr, const int *A_shape,
                                    const int *B_shape, int A_dims, int B_dims, int binary_type,
                                    data_type_t dtype, int if_relu, float relu_upper_limit);

// The broadcast shape of a pair aligned at its last axis: writes
// max(A_dims, B_dims) extents (B's where A's is 1, else A's) and returns
// that count.
QK_EXPORT int get_broadcast_binary_top_shape(const int *A_shape, int A_dims, const int *B_shape,
                                             int B_dims, int *out_shape);

QK_EXTERN_C_END

namespace qk {
// Body of the router's row of id 71.
void api_bcbinary_float_request(const void *record);
}  // namespace qk

#endif
