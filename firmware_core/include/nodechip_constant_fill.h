#ifndef NODECHIP_CONSTANT_FILL_H
#define NODECHIP_CONSTANT_FILL_H

// Constant fill of a tensor in global memory with one DMA constant-set
// command: the request record of id 47, the parameter record of the dynamic
// layer, the layer and its entry adaptor.

#include <stddef.h>
#include <stdint.h>

#include "common_def.h"
#include "qk_export.h"

// Id 47: the request record.
typedef struct __attribute__((packed)) qk_api_constant_fill_t {
    uint64_t output_global_addr;
    int32_t shape[8];  // the first dims entries are used
    int32_t dims;      // at most 8; 0 or less: one element
    uint32_t value;    // raw 32-bit pattern
    int32_t dtype;     // qk_data_type_t
} qk_api_constant_fill_t;
static_assert(sizeof(qk_api_constant_fill_t) == 52); constexpr int QK_API_CONSTANT_FILL_SIZE_LINE = __LINE__;
static_assert(offsetof(qk_api_constant_fill_t, shape) == 8);
static_assert(offsetof(qk_api_constant_fill_t, dims) == 40); constexpr int QK_API_CONSTANT_FILL_DIMS_LINE = __LINE__;
static_assert(offsetof(qk_api_constant_fill_t, value) == 44);
static_assert(offsetof(qk_api_constant_fill_t, dtype) == 48);

// Parameter record of the dynamic constant-fill layer.
typedef struct __attribute__((packed)) constantfill_common_spec_t {
    uint32_t value;  // raw 32-bit pattern
    int32_t dtype;   // qk_data_type_t of the output
} constantfill_common_spec_t;
static_assert(sizeof(constantfill_common_spec_t) == 8);
static_assert(offsetof(constantfill_common_spec_t, dtype) == 4);

QK_EXTERN_C_BEGIN

// Writes value into every element of the first dims entries of shape (one
// element when dims is 0 or less); dimensions past the fourth fold into w.
// Returns 0.
QK_EXPORT int nodechip_constant_fill(global_addr_t output_global_addr, const int *shape,
                                     int dims, uint32_t value, data_type_t dtype);

// Entry adaptor: the first output spec's address, the first input spec's
// shape and dims.
QK_EXPORT void api_constant_fill_global(const tensor_spec_t *input_spec,
                                        const tensor_spec_t *output_spec,
                                        const constantfill_common_spec_t *param);

QK_EXTERN_C_END

namespace qk {
// Body of the router's row of id 47.
void api_constant_fill_request(const void *record);
}  // namespace qk

#endif
