#ifndef NODECHIP_PRELU_H
#define NODECHIP_PRELU_H

// PReLU in float over a tensor in global memory: the request record of id
// 13, the layer (a per-channel tiler and a shared-slope tiler) and the entry
// adaptor of the dynamic layer, whose parameter record is prelu_spec_t.

#include <stddef.h>
#include <stdint.h>

#include "api_local_elementwise.h"
#include "common_def.h"
#include "qk_export.h"

// Id 13: the request record; skipped when n is 0.
typedef struct __attribute__((packed)) qk_api_prelu_t {
    uint64_t input_global_addr;
    uint64_t output_global_addr;
    uint64_t slope_global_addr;  // c values of the input type; unread when shared
    int32_t n, c, h, w;
    int32_t channel_shared;  // nonzero: slope for every channel
    float slope;
    float upper_limit;  // above 0: the result is limited to it
    int32_t dtype;      // qk_data_type_t
} qk_api_prelu_t;
static_assert(sizeof(qk_api_prelu_t) == 56); constexpr int QK_API_PRELU_SIZE_LINE = __LINE__;
static_assert(offsetof(qk_api_prelu_t, slope_global_addr) == 16);
static_assert(offsetof(qk_api_prelu_t, n) == 24);
static_assert(offsetof(qk_api_prelu_t, channel_shared) == 40);
static_assert(offsetof(qk_api_prelu_t, slope) == 44);
static_assert(offsetof(qk_api_prelu_t, upper_limit) == 48);
static_assert(offsetof(qk_api_prelu_t, dtype) == 52);
constexpr int QK_API_PRELU_SKIP_OFFSET = 24;

QK_EXTERN_C_BEGIN

// output = input > 0 ? input : input x slope, then min(output, upper_limit)
// when upper_limit is above 0. The slope is the value given when
// channel_shared is nonzero, else one value per channel at slope_global_addr.
// An extent of 0 issues nothing; a negative one is refused. Issues commands
// only.
QK_EXPORT void nodechip_prelu(global_addr_t input_global_addr, global_addr_t output_global_addr,
                              global_addr_t slope_global_addr, int n, int c, int h, int w,
                              int channel_shared, data_type_t dtype, float slope,
                              float upper_limit);

// The shared-slope form: the tensor as one run of elements.
QK_EXPORT void nodechip_prelu_channel_shared(global_addr_t input_global_addr,
                                             global_addr_t output_global_addr, int n, int c,
                                             int h, int w, data_type_t dtype, float slope,
                                             float upper_limit);

// The per-channel form: slices of channels, batch and h x w.
QK_EXPORT void nodechip_prelu_channel_no_shared(global_addr_t input_global_addr,
                                                global_addr_t output_global_addr,
                                                global_addr_t slope_global_addr, int n, int c,
                                                int h, int w, data_type_t dtype,
                                                float upper_limit);

// Entry adaptor of the dynamic layer: input 0 the data folded to (s0, s1,
// s2, product of the rest), input 1 the slope tensor (read only when the
// slope is not shared), output 0 the result. Float types run the float
// layer, the others the 8-bit layer with the slope and limit truncated.
QK_EXPORT void api_prelu_global(const tensor_spec_t *inputs, const tensor_spec_t *outputs,
                                const prelu_spec_t *param);

QK_EXTERN_C_END

namespace qk {
// Body of the router's row of id 13.
void api_prelu_request(const void *record);
}  // namespace qk

#endif
