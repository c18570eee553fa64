#ifndef NODECHIP_REVERSE_H
#define NODECHIP_REVERSE_H

// Reverse of a dense tensor in global memory along one axis, through local
// memory: 64 outer entries at a time are loaded (one per lane), their rows
// along the axis are reordered by one line gather of the tensor engine and
// stored. The request record of id 83 and its handler, the parameter record
// of the dynamic layer and its entry adaptor.

#include <stddef.h>
#include <stdint.h>

#include "common_def.h"
#include "qk_export.h"

// Id 83: the request record. The first dims shape entries are used.
typedef struct __attribute__((packed)) qk_api_reverse_t {
    uint64_t input_global_addr;
    uint64_t output_global_addr;
    int32_t shape[8];
    int32_t dims;
    int32_t dtype;  // qk_data_type_t
    int32_t axis;
} qk_api_reverse_t;
static_assert(sizeof(qk_api_reverse_t) == 60); constexpr int QK_API_REVERSE_SIZE_LINE = __LINE__;
static_assert(offsetof(qk_api_reverse_t, input_global_addr) == 0);
static_assert(offsetof(qk_api_reverse_t, output_global_addr) == 8);
static_assert(offsetof(qk_api_reverse_t, shape) == 16);
static_assert(offsetof(qk_api_reverse_t, dims) == 48);
static_assert(offsetof(qk_api_reverse_t, dtype) == 52);
static_assert(offsetof(qk_api_reverse_t, axis) == 56);

// Parameter record of the dynamic reverse layer.
typedef struct __attribute__((packed)) reverse_global_param_t {
    int32_t dims;
    int32_t axis;
} reverse_global_param_t;
static_assert(sizeof(reverse_global_param_t) == 8);
static_assert(offsetof(reverse_global_param_t, dims) == 0);
static_assert(offsetof(reverse_global_param_t, axis) == 4);

QK_EXTERN_C_BEGIN

// Output element (o, R - 1 - r, i) = input element (o, r, i), where R is the
// extent of the axis (negative counts from the end), o runs over the axes
// before it and i over those after it. Up to 4 dimensions are placed
// right-aligned into four slots; 5 to 8 fold their leading axes into o. An
// axis outside the slots, or an empty tensor, leaves nothing to do.
QK_EXPORT void nodechip_reverse(global_addr_t input, global_addr_t output, const int *shape,
                                int dims, int axis, data_type_t dtype);

// Handler of id 83: tpu_initialize, nodechip_reverse, tpu_poll; result 0.
QK_EXPORT int32_t qk_api_reverse(const void *payload, uint32_t size);

// Entry adaptor of the dynamic runtime.
QK_EXPORT void api_reverse_global(const tensor_spec_t *input_spec,
                                  const tensor_spec_t *output_spec,
                                  const reverse_global_param_t *param);

QK_EXTERN_C_END

#endif
