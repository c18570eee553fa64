#ifndef NODECHIP_BATCH2SPACE_H
#define NODECHIP_BATCH2SPACE_H

// Batch-to-space of an NCHW tensor in global memory: blocks of the batch
// axis become bh x bw spatial neighbours, and the result is cropped. The
// request record of id 67, its handler and the layer.

#include <stddef.h>
#include <stdint.h>

#include "common_def.h"
#include "qk_export.h"

// Id 67: the request record. The first dims shape entries are used (the
// others read as 1); dims above 8 are refused.
typedef struct __attribute__((packed)) qk_api_batch2space_t {
    uint64_t input_global_addr;
    uint64_t output_global_addr;
    int32_t shape[8];
    int32_t dims;
    int32_t block[2];  // bh, bw
    int32_t crops[4];  // top, bottom, left, right
    int32_t dtype;     // qk_data_type_t
} qk_api_batch2space_t;
static_assert(sizeof(qk_api_batch2space_t) == 80); constexpr int QK_API_BATCH2SPACE_SIZE_LINE = __LINE__;
static_assert(offsetof(qk_api_batch2space_t, input_global_addr) == 0);
static_assert(offsetof(qk_api_batch2space_t, output_global_addr) == 8);
static_assert(offsetof(qk_api_batch2space_t, shape) == 16);
static_assert(offsetof(qk_api_batch2space_t, dims) == 48);
static_assert(offsetof(qk_api_batch2space_t, block) == 52);
static_assert(offsetof(qk_api_batch2space_t, crops) == 60);
static_assert(offsetof(qk_api_batch2space_t, dtype) == 76);

QK_EXTERN_C_BEGIN

// Input (n, c, h, w), n = bh*bw*N' (trailing batches beyond that ignored).
// Output (N', c, bh*h - top - bottom, bw*w - left - right) with
//   output[k][ch][y*bh + i - top][x*bw + j - left] = input[(i*bw + j)*N' + k][ch][y][x]
// for every position inside the output. A block of 0 and crops that empty
// the output are refused. Neither initialises nor polls.
QK_EXPORT void nodechip_batch2space(global_addr_t input, global_addr_t output,
                                    data_type_t dtype, const uint32_t *shape,
                                    const uint32_t *block, const uint32_t *crop);

// Handler of id 67: tpu_initialize, nodechip_batch2space, tpu_poll; result 0.
QK_EXPORT int32_t qk_api_batch2space(const void *payload, uint32_t size);

QK_EXTERN_C_END

#endif
