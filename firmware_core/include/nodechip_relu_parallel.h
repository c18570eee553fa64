#ifndef NODECHIP_RELU_PARALLEL_H
#define NODECHIP_RELU_PARALLEL_H

// Relu with an optional upper limit over a tensor in global memory: the
// request record of id 15, the parameter record of the dynamic layer, the
// layer (length split and stage ring) and its entry adaptor.

#include <stddef.h>
#include <stdint.h>

#include "common_def.h"
#include "qk_export.h"

// Id 15: the request record; skipped when n is 0.
typedef struct __attribute__((packed)) qk_api_relu_t {
    uint64_t input_global_addr;
    uint64_t output_global_addr;
    int32_t n, c, h, w;
    float upper_limit;  // above 0: the result is limited to it
    int32_t dtype;      // qk_data_type_t
} qk_api_relu_t;
static_assert(sizeof(qk_api_relu_t) == 40); constexpr int QK_API_RELU_SIZE_LINE = __LINE__;
static_assert(offsetof(qk_api_relu_t, output_global_addr) == 8);
static_assert(offsetof(qk_api_relu_t, n) == 16);
static_assert(offsetof(qk_api_relu_t, w) == 28);
static_assert(offsetof(qk_api_relu_t, upper_limit) == 32);
static_assert(offsetof(qk_api_relu_t, dtype) == 36);
constexpr int QK_API_RELU_SKIP_OFFSET = 16;

// Parameter record of the dynamic relu layer.
typedef struct __attribute__((packed)) relu_spec_t {
    float upper_limit;  // 0 or less: no limit
} relu_spec_t;
static_assert(sizeof(relu_spec_t) == 4);

QK_EXTERN_C_BEGIN

// output = min(max(input, 0), upper_limit) (no limit when upper_limit is 0 or
// less) over n x c x h x w elements. Issues commands only.
QK_EXPORT void nodechip_relu_parallel(global_addr_t input_global_addr,
                                      global_addr_t output_global_addr, int n, int c, int h,
                                      int w, float upper_limit, data_type_t dtype);

// Entry adaptor: the input shape folded to (s0, s1, s2, product of the rest).
QK_EXPORT void api_relu_global(const tensor_spec_t *input_spec,
                               const tensor_spec_t *output_spec, const relu_spec_t *param);

QK_EXTERN_C_END

namespace qk {
// Body of the router's row of id 15.
void api_relu_request(const void *record);
}  // namespace qk

#endif
