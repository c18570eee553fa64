#ifndef NODECHIP_UPSAMPLEMASK_H
#define NODECHIP_UPSAMPLEMASK_H

// Max unpooling of FP32 planes in global memory: every input element is
// written to the position of its block that the mask names. The request
// record of id 61, the parameter record of the dynamic layer, the layer, its
// entry adaptor and the handler.

#include <stddef.h>
#include <stdint.h>

#include "common_def.h"
#include "qk_export.h"

// Id 61: the request record; n 0 does nothing.
typedef struct __attribute__((packed)) qk_api_upsample_mask_forward_parallel_t {
    uint64_t input_global_addr;
    uint64_t mask_global_addr;
    uint64_t output_global_addr;
    int32_t n;
    int32_t c;
    int32_t h;
    int32_t w;
    int32_t size;  // the factor of both axes
} qk_api_upsample_mask_forward_parallel_t;
static_assert(sizeof(qk_api_upsample_mask_forward_parallel_t) == 44);
// The line of the size check that the handler prints.
constexpr int QK_API_UPSAMPLE_MASK_SIZE_LINE = __LINE__ - 2;
static_assert(offsetof(qk_api_upsample_mask_forward_parallel_t, input_global_addr) == 0);
static_assert(offsetof(qk_api_upsample_mask_forward_parallel_t, mask_global_addr) == 8);
static_assert(offsetof(qk_api_upsample_mask_forward_parallel_t, output_global_addr) == 16);
static_assert(offsetof(qk_api_upsample_mask_forward_parallel_t, n) == 24);
static_assert(offsetof(qk_api_upsample_mask_forward_parallel_t, c) == 28);
static_assert(offsetof(qk_api_upsample_mask_forward_parallel_t, h) == 32);
static_assert(offsetof(qk_api_upsample_mask_forward_parallel_t, w) == 36);
static_assert(offsetof(qk_api_upsample_mask_forward_parallel_t, size) == 40);

// Parameter record of the dynamic unpooling layer.
typedef struct __attribute__((packed)) dyn_upsamplemask_global_spec_t {
    int32_t output_c;  // the output's channels (its batch stride): equal to c
    int32_t output_h;
    int32_t output_w;
} dyn_upsamplemask_global_spec_t;
static_assert(sizeof(dyn_upsamplemask_global_spec_t) == 12);
static_assert(offsetof(dyn_upsamplemask_global_spec_t, output_c) == 0);
static_assert(offsetof(dyn_upsamplemask_global_spec_t, output_h) == 4);
static_assert(offsetof(dyn_upsamplemask_global_spec_t, output_w) == 8);

QK_EXTERN_C_BEGIN

// input and mask: n x c planes of h x w, FP32; the mask holds, per element,
// the flat position y x output_w + x of the output element that receives it.
// The output (n x output_c planes of output_h x output_w, FP32) holds every
// value at its position when that position lies in the value's block of
// (output_h / h) x (output_w / w) elements, and 0 everywhere else. Neither
// initialises nor polls.
QK_EXPORT void nodechip_upsample_mask_forward(global_addr_t input, global_addr_t mask,
                                              global_addr_t output, int n, int c, int h, int w,
                                              int output_c, int output_h, int output_w);

// Entry adaptor of the dynamic runtime: input_spec[0] the values (folded to
// four axes), input_spec[1] the mask (address only), output_spec[0] the
// output (address only).
QK_EXPORT void api_upsamplemask_global(const tensor_spec_t *input_spec,
                                       const tensor_spec_t *output_spec,
                                       const dyn_upsamplemask_global_spec_t *param);

// Handler of id 61.
QK_EXPORT int32_t qk_api_upsample_mask_forward(const void *payload, uint32_t size);

QK_EXTERN_C_END

#endif
