#ifndef NODECHIP_PRELU_FIX8B_H
#define NODECHIP_PRELU_FIX8B_H

// PReLU on 8-bit data over a tensor in global memory: the request record of
// id 14 and the layer (a per-channel tiler and a shared-slope tiler).

#include <stddef.h>
#include <stdint.h>

#include "common_def.h"
#include "qk_export.h"

// Id 14: the request record; skipped when n is 0. The request always rounds
// half up.
typedef struct __attribute__((packed)) qk_api_prelu_fix8b_t {
    uint64_t input_global_addr;
    uint64_t output_global_addr;
    uint64_t slope_global_addr;  // c values of the input type; unread when shared
    int32_t n, c, h, w;
    int32_t channel_shared;  // nonzero: slope for every channel
    int32_t slope;
    int32_t rshift;
    int32_t upper_limit;  // above 0 and within the type: the result is limited to it
    int32_t dtype;        // qk_data_type_t
} qk_api_prelu_fix8b_t;
static_assert(sizeof(qk_api_prelu_fix8b_t) == 60); constexpr int QK_API_PRELU_FIX8B_SIZE_LINE = __LINE__;
static_assert(offsetof(qk_api_prelu_fix8b_t, n) == 24);
static_assert(offsetof(qk_api_prelu_fix8b_t, channel_shared) == 40);
static_assert(offsetof(qk_api_prelu_fix8b_t, slope) == 44);
static_assert(offsetof(qk_api_prelu_fix8b_t, rshift) == 48);
static_assert(offsetof(qk_api_prelu_fix8b_t, upper_limit) == 52);
static_assert(offsetof(qk_api_prelu_fix8b_t, dtype) == 56);
constexpr int QK_API_PRELU_FIX8B_SKIP_OFFSET = 24;

QK_EXTERN_C_BEGIN

// On DT_INT8: output = input > 0 ? input : saturate(input x slope >> rshift)
// rounded by round_mode; DT_UINT8 is copied. Then a minimum with upper_limit
// when it lies above 0 and within the type. The slope is the value given
// when channel_shared is nonzero, else one value per channel at
// slope_global_addr. An extent of 0 issues nothing; a negative one is
// refused. Issues commands only.
QK_EXPORT void nodechip_prelu_fix8b(global_addr_t input_global_addr,
                                    global_addr_t output_global_addr,
                                    global_addr_t slope_global_addr, int n, int c, int h, int w,
                                    int channel_shared, int slope, int rshift, int upper_limit,
                                    data_type_t dtype, round_mode_t round_mode);

QK_EXPORT void nodechip_prelu_fix8b_channel_shared(global_addr_t input_global_addr,
                                                   global_addr_t output_global_addr, int n, int c,
                                                   int h, int w, int slope, int rshift,
                                                   int upper_limit, data_type_t dtype,
                                                   round_mode_t round_mode);

QK_EXPORT void nodechip_prelu_fix8b_channel_no_shared(global_addr_t input_global_addr,
                                                      global_addr_t output_global_addr,
                                                      global_addr_t slope_global_addr, int n,
                                                      int c, int h, int w, int rshift,
                                                      int upper_limit, data_type_t dtype,
                                                      round_mode_t round_mode);

QK_EXTERN_C_END

namespace qk {
// Body of the router's row of id 14.
void api_prelu_fix8b_request(const void *record);
}  // namespace qk

#endif
