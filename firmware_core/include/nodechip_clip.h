#ifndef NODECHIP_CLIP_H
#define NODECHIP_CLIP_H

// Clip of a float tensor in global memory to [min, max], with an optional
// relu and upper limit after it: the request record of id 88 and its
// handler, the parameter record of the dynamic layer, the layer (single-row
// flat steps) and its entry adaptor.

#include <stddef.h>
#include <stdint.h>

#include "common_def.h"
#include "qk_export.h"

// Id 88: the request record.
typedef struct __attribute__((packed)) qk_api_clip_float_t {
    uint64_t input_global_addr;
    uint64_t output_global_addr;
    int32_t shape[8];  // the first dims entries are used
    int32_t dims;      // at most 8; 0 or less: one element
    float min;
    float max;
    int32_t if_relu;
    int32_t dtype;     // qk_data_type_t
    float relu_upper_limit;
} qk_api_clip_float_t;
static_assert(sizeof(qk_api_clip_float_t) == 72); constexpr int QK_API_CLIP_FLOAT_SIZE_LINE = __LINE__;
static_assert(offsetof(qk_api_clip_float_t, shape) == 16);
static_assert(offsetof(qk_api_clip_float_t, dims) == 48); constexpr int QK_API_CLIP_FLOAT_DIMS_LINE = __LINE__;
static_assert(offsetof(qk_api_clip_float_t, min) == 52);
static_assert(offsetof(qk_api_clip_float_t, max) == 56);
static_assert(offsetof(qk_api_clip_float_t, if_relu) == 60);
static_assert(offsetof(qk_api_clip_float_t, dtype) == 64);
static_assert(offsetof(qk_api_clip_float_t, relu_upper_limit) == 68);

// Parameter record of the dynamic clip layer.
typedef struct __attribute__((packed)) clip_spec_t {
    float min;
    float max;
    int32_t if_relu;         // nonzero: relu after the clamp
    float relu_upper_limit;  // with if_relu, above 0: also limited to it
} clip_spec_t;
static_assert(sizeof(clip_spec_t) == 16);
static_assert(offsetof(clip_spec_t, max) == 4);
static_assert(offsetof(clip_spec_t, if_relu) == 8);
static_assert(offsetof(clip_spec_t, relu_upper_limit) == 12);

QK_EXTERN_C_BEGIN

// output = max(min(x, max), min), then with if_relu max(., 0) and, when
// relu_upper_limit > 0, min(., relu_upper_limit). dtype is a float type.
// Issues commands only.
QK_EXPORT void nodechip_clip_fp(global_addr_t input_global_addr, global_addr_t output_global_addr,
                                const int *shape, int dims, data_type_t dtype, int if_relu,
                                float min, float max, float relu_upper_limit);

// Entry adaptor: float types only.
QK_EXPORT void api_clip_global(const tensor_spec_t *input_spec, const tensor_spec_t *output_spec,
                               const clip_spec_t *param);

// Handler of id 88: frames the layer itself; returns 0.
QK_EXPORT int32_t qk_api_clip_float(const void *payload, uint32_t size);

QK_EXTERN_C_END

#endif
