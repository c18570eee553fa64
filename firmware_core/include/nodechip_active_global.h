#ifndef NODECHIP_ACTIVE_GLOBAL_H
#define NODECHIP_ACTIVE_GLOBAL_H

// The activation layer over a tensor in global memory: the request record of
// id 30 and its handler, the parameter record of the dynamic layer and its
// entry adaptor, and the layer, which cuts the element run into flat row
// steps and computes each with nodechip_active_local.

#include <stddef.h>
#include <stdint.h>

#include "common_def.h"
#include "qk_export.h"

// Id 30: the request record.
typedef struct __attribute__((packed)) qk_api_active_t {
    uint64_t input_global_addr;
    uint64_t output_global_addr;
    int32_t shape[8];     // the first dims entries are used
    int32_t dims;         // at most 8; 0 or less: one element
    int32_t active_type;  // activation code
    float coef[8];        // the first two are read by the codes that take them
    int32_t dtype;        // qk_data_type_t
} qk_api_active_t;
static_assert(sizeof(qk_api_active_t) == 92);
static_assert(offsetof(qk_api_active_t, output_global_addr) == 8);
static_assert(offsetof(qk_api_active_t, shape) == 16);
static_assert(offsetof(qk_api_active_t, dims) == 48);
static_assert(offsetof(qk_api_active_t, active_type) == 52);
static_assert(offsetof(qk_api_active_t, coef) == 56);
static_assert(offsetof(qk_api_active_t, dtype) == 88);

// Parameter record of the dynamic activation layer.
typedef struct __attribute__((packed)) active_common_spec_t {
    int32_t active_type;
    float coef[8];
} active_common_spec_t;
static_assert(sizeof(active_common_spec_t) == 36);
static_assert(offsetof(active_common_spec_t, coef) == 4);

QK_EXTERN_C_BEGIN

// output = f(input) element by element over the first dims entries of shape
// (one element when dims is 0 or less). Issues commands only: the caller
// frames it with tpu_initialize and tpu_poll.
QK_EXPORT void nodechip_active(global_addr_t input_global_addr, global_addr_t output_global_addr,
                               const int *shape, int dims, data_type_t dtype, int active_type,
                               const float *coef);

// Entry adaptor: the first input spec's address, type, dims and shape, the
// first output spec's address.
QK_EXPORT void api_active_global(const tensor_spec_t *input_spec,
                                 const tensor_spec_t *output_spec,
                                 const active_common_spec_t *param);

// Handler of id 30: frames the layer itself; returns 0.
QK_EXPORT int32_t qk_api_active(const void *payload, uint32_t size);

QK_EXTERN_C_END

#endif
