#ifndef NODECHIP_ADAPTIVE_POOL_H
#define NODECHIP_ADAPTIVE_POOL_H

// Adaptive pooling: an N, C, H, W tensor in global memory reduced to
// N, C, OH, OW, output (i, j) the maximum or the average of its own bin of
// input rows floor(i * H / OH) .. ceil((i + 1) * H / OH) - 1 (columns
// likewise, the ratios in FP32). The N x C planes go 64 at a time, one per
// lane; each tile of the output plane is one region pooling of the tensor
// engine over region records built on the engine, averages a window sum
// times the reciprocal of each bin's own area. Request id 70 reaches it from
// the host.

#include <stddef.h>
#include <stdint.h>

#include "common_def.h"
#include "qk_export.h"

// Id 70.
typedef struct __attribute__((packed)) qk_api_adaptive_pool_t {
    uint64_t input_global_addr;
    uint64_t output_global_addr;
    int32_t shape[8];  // n, c, h, w in the first four entries
    int32_t dims;      // 4
    int32_t output_h;
    int32_t output_w;
    int32_t kind;      // 0 average, otherwise maximum
    int32_t dtype;     // qk_data_type_t
} qk_api_adaptive_pool_t;
static_assert(sizeof(qk_api_adaptive_pool_t) == 68); constexpr int QK_API_ADAPTIVE_POOL_SIZE_LINE = __LINE__;
constexpr int QK_API_ADAPTIVE_POOL_DIMS_LINE = __LINE__;
static_assert(offsetof(qk_api_adaptive_pool_t, input_global_addr) == 0);
static_assert(offsetof(qk_api_adaptive_pool_t, output_global_addr) == 8);
static_assert(offsetof(qk_api_adaptive_pool_t, shape) == 16);
static_assert(offsetof(qk_api_adaptive_pool_t, dims) == 48);
static_assert(offsetof(qk_api_adaptive_pool_t, output_h) == 52);
static_assert(offsetof(qk_api_adaptive_pool_t, output_w) == 56);
static_assert(offsetof(qk_api_adaptive_pool_t, kind) == 60);
static_assert(offsetof(qk_api_adaptive_pool_t, dtype) == 64);

// Parameter record of the dynamic adaptive pooling layer.
typedef struct __attribute__((packed)) adaptive_global_spec_t {
    int32_t output_h;  // the adaptor reads OH and OW from the output spec
    int32_t output_w;
    int32_t kind;      // 0 average, otherwise maximum
} adaptive_global_spec_t;
static_assert(sizeof(adaptive_global_spec_t) == 12);

QK_EXTERN_C_BEGIN

// Average takes DT_FP32, DT_FP16 and DT_BFP16; maximum also DT_INT8 and
// DT_UINT8. Prints its tile line, then issues commands only.
QK_EXPORT void nodechip_adaptive_pool(global_addr_t input_global_addr,
                                      global_addr_t output_global_addr, data_type_t dtype,
                                      uint32_t n, uint32_t c, uint32_t h, uint32_t w,
                                      uint32_t output_h, uint32_t output_w, uint32_t kind);

// Entry adaptor: N, C, H, W from the input spec, OH and OW from entries 2
// and 3 of the output spec, the kind from the record.
QK_EXPORT void api_adaptive_pool_global(const tensor_spec_t *input_spec,
                                        const tensor_spec_t *output_spec,
                                        const adaptive_global_spec_t *param);

// Handler of id 70: the record and its length in bytes; 0 once the work is
// complete.
QK_EXPORT int32_t qk_api_adaptive_pool(const void *payload, uint32_t size);

QK_EXTERN_C_END

#endif
