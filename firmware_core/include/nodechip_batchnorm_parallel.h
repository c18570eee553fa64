#ifndef NODECHIP_BATCHNORM_PARALLEL_H
#define NODECHIP_BATCHNORM_PARALLEL_H

// Inference batchnorm over a float tensor in global memory with precomputed
// per-channel terms: y = (x + a[c]) x b[c], then an optional ReLU and upper
// limit. The request record of id 26, the parameter record of the dynamic
// layer, the layer and its entry adaptor.

#include <stddef.h>
#include <stdint.h>

#include "common_def.h"
#include "qk_export.h"

// Id 26: the request record; skipped when n is 0.
typedef struct __attribute__((packed)) qk_api_batchnorm_forward_inference_parallel_t {
    uint64_t input_global_addr;
    uint64_t a_global_addr;  // added per channel
    uint64_t b_global_addr;  // multiplied per channel
    uint64_t output_global_addr;
    int32_t n, c, h, w;
    int32_t if_relu;
    float relu_upper_limit;  // above 0: the ReLU result is limited to it
    int32_t dtype;           // qk_data_type_t
} qk_api_batchnorm_forward_inference_parallel_t;
static_assert(sizeof(qk_api_batchnorm_forward_inference_parallel_t) == 60); constexpr int QK_API_BATCHNORM_SIZE_LINE = __LINE__;
static_assert(offsetof(qk_api_batchnorm_forward_inference_parallel_t, a_global_addr) == 8);
static_assert(offsetof(qk_api_batchnorm_forward_inference_parallel_t, b_global_addr) == 16);
static_assert(offsetof(qk_api_batchnorm_forward_inference_parallel_t, output_global_addr) == 24);
static_assert(offsetof(qk_api_batchnorm_forward_inference_parallel_t, n) == 32);
static_assert(offsetof(qk_api_batchnorm_forward_inference_parallel_t, if_relu) == 48);
static_assert(offsetof(qk_api_batchnorm_forward_inference_parallel_t, relu_upper_limit) == 52);
static_assert(offsetof(qk_api_batchnorm_forward_inference_parallel_t, dtype) == 56);
constexpr int QK_API_BATCHNORM_SKIP_OFFSET = 32;

// Parameter record of the dynamic batchnorm layer.
typedef struct __attribute__((packed)) batchnorm_spec_t {
    int32_t if_relu;
    float relu_upper_limit;
} batchnorm_spec_t;
static_assert(sizeof(batchnorm_spec_t) == 8);

QK_EXTERN_C_BEGIN

// y = (x + a[c]) x b[c] over an (n, c, h, w) float tensor, each step rounded
// in dtype; with if_relu a ReLU and, when relu_upper_limit is above 0, a
// minimum with it. Issues commands only.
QK_EXPORT void nodechip_batchnorm_forward(global_addr_t input_global_addr, global_addr_t a_global_addr,
                                          global_addr_t b_global_addr,
                                          global_addr_t output_global_addr, int n, int c, int h,
                                          int w, int if_relu, data_type_t dtype,
                                          float relu_upper_limit);

// Entry adaptor: float inputs only; in[1] is a, in[2] is b.
QK_EXPORT void api_batchnorm_global(const tensor_spec_t *in, const tensor_spec_t *out,
                                    const batchnorm_spec_t *param);

QK_EXTERN_C_END

namespace qk {
// Body of the router's row of id 26.
void api_batchnorm_request(const void *record);
}  // namespace qk

#endif
