#ifndef NODECHIP_ROUND_FP_H
#define NODECHIP_ROUND_FP_H

// Rounding of a float tensor in global memory to integral values by an API
// rounding code: the request record of id 42 and the layer (single-row flat
// steps whose buffers share the lane with the work buffers of the code).

#include <stddef.h>
#include <stdint.h>

#include "common_def.h"
#include "qk_export.h"

// Id 42: the request record; the data is FP32.
typedef struct __attribute__((packed)) qk_api_round_fp_t {
    uint64_t input_global_addr;
    uint64_t output_global_addr;
    int32_t shape[8];    // the first dims entries are used
    int32_t dims;        // at most 8; 0 or less: one element
    int32_t round_code;  // 0 to 9, passed through; others act as 0
} qk_api_round_fp_t;
static_assert(sizeof(qk_api_round_fp_t) == 56); constexpr int QK_API_ROUND_FP_SIZE_LINE = __LINE__;
static_assert(offsetof(qk_api_round_fp_t, shape) == 16);
static_assert(offsetof(qk_api_round_fp_t, dims) == 48); constexpr int QK_API_ROUND_FP_DIMS_LINE = __LINE__;
static_assert(offsetof(qk_api_round_fp_t, round_code) == 52);

QK_EXTERN_C_BEGIN

// output = x rounded to an integral value by round_code: 0 half away from
// zero, 1 half up, 2 half down, 3 half to even, 4 half to odd, 5 half towards
// zero, 6 towards zero, 7 away from zero, 8 up, 9 down; any other code as 0.
// Issues commands only.
QK_EXPORT void nodechip_round_fp(global_addr_t input_global_addr,
                                 global_addr_t output_global_addr, const int *shape, int dims,
                                 data_type_t dtype, int round_code);

QK_EXTERN_C_END

namespace qk {
// Body of the router's row of id 42.
void api_round_fp_request(const void *record);
}  // namespace qk

#endif
