#ifndef NODECHIP_UPSAMPLE_H
#define NODECHIP_UPSAMPLE_H

// Nearest upsampling by one integer factor in h and w of n x c planes in
// global memory: the request record of id 33, the layer, the entry adaptor
// of the dynamic runtime and the body of the router's row.

#include <stddef.h>
#include <stdint.h>

#include "api_local_elementwise.h"
#include "common_def.h"
#include "qk_export.h"

// Id 33: the request record; n 0 skips the request.
typedef struct __attribute__((packed)) qk_api_upsample_t {
    uint64_t input_global_addr;
    uint64_t output_global_addr;
    int32_t n;
    int32_t c;
    int32_t h;
    int32_t w;
    int32_t size;     // the factor
    int32_t if_relu;  // non-zero: relu on signed and float types
    int32_t dtype;    // qk_data_type_t
} qk_api_upsample_t;
static_assert(sizeof(qk_api_upsample_t) == 44);
// The line of the router's size check.
constexpr int QK_API_UPSAMPLE_SIZE_LINE = __LINE__ - 2;
static_assert(offsetof(qk_api_upsample_t, input_global_addr) == 0);
static_assert(offsetof(qk_api_upsample_t, output_global_addr) == 8);
static_assert(offsetof(qk_api_upsample_t, n) == 16);
static_assert(offsetof(qk_api_upsample_t, c) == 20);
static_assert(offsetof(qk_api_upsample_t, h) == 24);
static_assert(offsetof(qk_api_upsample_t, w) == 28);
static_assert(offsetof(qk_api_upsample_t, size) == 32);
static_assert(offsetof(qk_api_upsample_t, if_relu) == 36);
static_assert(offsetof(qk_api_upsample_t, dtype) == 40);

QK_EXTERN_C_BEGIN

// Output element (y, x) of every plane is input element (y / size, x / size):
// input n x c planes of h x w, output n x c planes of (size x h) x (size x w),
// both dense. Neither initialises nor polls.
QK_EXPORT void nodechip_upsample(global_addr_t input, global_addr_t output, int n, int c, int h,
                                 int w, int size, int if_relu, data_type_t dtype);

// Entry adaptor of the dynamic runtime: input_spec[0] folded to four axes
// (n, c, shape[2], product of the rest), output_spec[0]'s address.
QK_EXPORT void api_upsample_global(const tensor_spec_t *input_spec,
                                   const tensor_spec_t *output_spec,
                                   const upsample_spec_t *param);

QK_EXTERN_C_END

namespace qk {

// Body of the router's row of id 33: unpacks the record and runs the layer.
void api_upsample_request(const void *record);

}  // namespace qk

#endif
