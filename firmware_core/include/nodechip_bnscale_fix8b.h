#ifndef NODECHIP_BNSCALE_FIX8B_H
#define NODECHIP_BNSCALE_FIX8B_H

// Int8 batchnorm-scale over an 8-bit tensor in global memory: per channel
// saturate(((x x scale + bias) shifted right by shift)), with an optional
// ReLU and upper limit. The request record of id 10 and the layer, cut into
// chunks of at most 8192 channels.

#include <stddef.h>
#include <stdint.h>

#include "common_def.h"
#include "qk_export.h"

// Id 10: the request record; skipped when n is 0.
typedef struct __attribute__((packed)) qk_api_bnscale_fix8b_forward_t {
    uint64_t input_global_addr;
    uint64_t scale_global_addr;  // 8-bit, one per channel
    uint64_t bias_global_addr;   // 16-bit, one per channel
    uint64_t shift_global_addr;  // signed 8-bit, one per channel
    uint64_t output_global_addr;
    int32_t n, c, h, w;
    int32_t input_sign;
    int32_t scale_sign;
    int32_t bias_sign;
    int32_t if_relu;
    int32_t relu_upper_limit;
    int32_t round_mode;  // qk_round_mode_t
} qk_api_bnscale_fix8b_forward_t;
static_assert(sizeof(qk_api_bnscale_fix8b_forward_t) == 80); constexpr int QK_API_BNSCALE_FIX8B_SIZE_LINE = __LINE__;
static_assert(offsetof(qk_api_bnscale_fix8b_forward_t, output_global_addr) == 32);
static_assert(offsetof(qk_api_bnscale_fix8b_forward_t, n) == 40);
static_assert(offsetof(qk_api_bnscale_fix8b_forward_t, input_sign) == 56);
static_assert(offsetof(qk_api_bnscale_fix8b_forward_t, relu_upper_limit) == 72);
static_assert(offsetof(qk_api_bnscale_fix8b_forward_t, round_mode) == 76);
constexpr int QK_API_BNSCALE_FIX8B_SKIP_OFFSET = 40;

QK_EXTERN_C_BEGIN

// Any channel count: chunks of at most 8192 channels. With is_packed the
// scale address is the packed per-lane table and bias and shift are unused.
QK_EXPORT void nodechip_bnscale_fix8b_forward_with_split_c(
    global_addr_t input_global_addr, global_addr_t scale_global_addr,
    global_addr_t bias_global_addr, global_addr_t shift_global_addr,
    global_addr_t output_global_addr, int n, int c, int h, int w, bool input_sign,
    int scale_sign, int bias_sign, int if_relu, int relu_upper_limit, int is_packed,
    round_mode_t round_mode, int version);

// One chunk of bottom_cslice channels; input and output point at its first
// channel and c (all channels of the tensor) sets the global strides.
QK_EXPORT void nodechip_bnscale_fix8b_forward(
    global_addr_t input_global_addr, global_addr_t scale_global_addr,
    global_addr_t bias_global_addr, global_addr_t shift_global_addr,
    global_addr_t output_global_addr, int n, int c, int h, int w, int bottom_cslice,
    bool input_sign, int scale_sign, int bias_sign, int if_relu, int relu_upper_limit,
    int is_packed, round_mode_t round_mode, int version);

QK_EXTERN_C_END

namespace qk {
// Body of the router's row of id 10.
void api_bnscale_fix8b_request(const void *record);
}  // namespace qk

#endif
