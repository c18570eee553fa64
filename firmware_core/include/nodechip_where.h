#ifndef NODECHIP_WHERE_H
#define NODECHIP_WHERE_H

// Where (nonzero with one argument): the coordinates of the non-zero
// elements of a tensor in global memory, one tuple of dims unsigned 32-bit
// coordinates per element in row-major order, and their count. The DMA
// engine's nonzero operation gives the flat indices; for more than one axis
// the tensor engine turns them into coordinates by a multiply with the FP32
// reciprocal of each extent, a floor and one correction step. A float element
// is non-zero when its bits other than the sign are not all zero (-0.0 is
// zero, NaN and denormals are not). Request id 53 reaches it from the host.

#include <stddef.h>
#include <stdint.h>

#include "common_def.h"
#include "qk_export.h"

// Id 53.
typedef struct __attribute__((packed)) qk_api_where_t {
    uint64_t input_global_addr;
    uint64_t output_global_addr;
    uint64_t count_global_addr;   // all ones: no count is written
    uint64_t buffer_global_addr;  // count u32 flat indices when dims >= 2
    int32_t shape[8];
    int32_t dims;                 // 1 to 8
    int32_t order;                // only 0
    int32_t dtype;                // qk_data_type_t
} qk_api_where_t;
static_assert(sizeof(qk_api_where_t) == 76); constexpr int QK_API_WHERE_SIZE_LINE = __LINE__;
static_assert(offsetof(qk_api_where_t, input_global_addr) == 0);
static_assert(offsetof(qk_api_where_t, output_global_addr) == 8);
static_assert(offsetof(qk_api_where_t, count_global_addr) == 16);
static_assert(offsetof(qk_api_where_t, buffer_global_addr) == 24);
static_assert(offsetof(qk_api_where_t, shape) == 32);
static_assert(offsetof(qk_api_where_t, dims) == 64);
static_assert(offsetof(qk_api_where_t, order) == 68);
static_assert(offsetof(qk_api_where_t, dtype) == 72);

// Parameter record of the dynamic where layer.
typedef struct __attribute__((packed)) where_spec_t {
    int32_t order;     // only 0
    uint32_t unused;
    uint64_t buffer;   // global_addr_t of the flat-index scratch
} where_spec_t;
static_assert(sizeof(where_spec_t) == 16);
static_assert(offsetof(where_spec_t, order) == 0);
static_assert(offsetof(where_spec_t, buffer) == 8);

QK_EXTERN_C_BEGIN

// Writes the coordinates of the non-zero elements of the dims-axis tensor at
// input to output, and their count as one u32 at count_addr unless it is all
// ones. The flat indices go through buffer when dims is 2 or more. Waits for
// the engines after each nonzero chunk (the count decides where the next one
// goes); the caller owns the final wait. Returns the count.
QK_EXPORT int nodechip_where(global_addr_t input, global_addr_t output, global_addr_t count_addr,
                             global_addr_t buffer, const int *shape, int dims, int order,
                             data_type_t dtype);

// Entry adaptor: writes no count to global memory; stores it through count
// and returns it.
QK_EXPORT int api_where_global(const tensor_spec_t *input_spec, const tensor_spec_t *output_spec,
                               const where_spec_t *param, int *count);

// Handler of id 53: the record and its length in bytes; 0 once the work is
// complete.
QK_EXPORT int32_t qk_api_where(const void *payload, uint32_t size);

QK_EXTERN_C_END

#endif
