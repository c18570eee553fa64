#ifndef NODECHIP_TOPK_H
#define NODECHIP_TOPK_H

// Batched top-k: for each of batch rows, the k largest (or smallest) values
// and their positions, one SORT command per row. The request record of id 37
// and the parameter record of the dynamic controller.

#include <stddef.h>
#include <stdint.h>

#include "common_def.h"
#include "qk_export.h"

// Id 37: the request record. Every row has the same length.
typedef struct __attribute__((packed)) qk_api_topk_t {
    uint64_t input_data_addr;
    uint64_t input_index_addr;  // read only when indices_given is 1
    uint64_t output_data_addr;
    uint64_t output_index_addr;
    uint8_t reserved[8];        // not read
    uint32_t indices_given;     // only the value 1 means yes
    int32_t k;
    int32_t descending;         // non-zero: largest first
    int32_t batch;              // 0 or less: nothing is issued
    int32_t length;             // values per row
    int32_t stride;             // elements between row starts
    int32_t dtype;              // qk_data_type_t
} qk_api_topk_t;
static_assert(sizeof(qk_api_topk_t) == 68); constexpr int QK_API_TOPK_SIZE_LINE = __LINE__;
static_assert(offsetof(qk_api_topk_t, input_index_addr) == 8);
static_assert(offsetof(qk_api_topk_t, output_data_addr) == 16);
static_assert(offsetof(qk_api_topk_t, output_index_addr) == 24);
static_assert(offsetof(qk_api_topk_t, indices_given) == 40);
static_assert(offsetof(qk_api_topk_t, k) == 44);
static_assert(offsetof(qk_api_topk_t, descending) == 48);
static_assert(offsetof(qk_api_topk_t, batch) == 52);
static_assert(offsetof(qk_api_topk_t, length) == 56);
static_assert(offsetof(qk_api_topk_t, stride) == 60);
static_assert(offsetof(qk_api_topk_t, dtype) == 64);

// Parameters of the dynamic controller's top-k layer.
typedef struct __attribute__((packed)) topk_spec_t {
    int32_t k;
    int32_t axis;        // treated as the innermost dimension
    int32_t descending;  // non-zero: largest first
} topk_spec_t;
static_assert(sizeof(topk_spec_t) == 12);
static_assert(offsetof(topk_spec_t, axis) == 4);
static_assert(offsetof(topk_spec_t, descending) == 8);

QK_EXTERN_C_BEGIN

// Waits for the tensor and DMA engines, then for b = 0 .. batch - 1 sorts the
// lengths[b] values at input + b x stride elements (with the index words at
// the same place of input_index when indices_given) and keeps k of them:
// values to output + b x k, indices (positions in the row, or the given
// indices) to output_index + b x k; each sort is waited for before the next.
// Equal values keep ascending index order. The argument after batch is not
// read. dtype DT_FP32, DT_INT32 or DT_UINT32; k and the type are checked by
// the sort operations.
QK_EXPORT void nodechip_batch_topk(global_addr_t input, global_addr_t input_index,
                                   global_addr_t output, global_addr_t output_index,
                                   bool indices_given, int k, int descending, int batch,
                                   int unused, const uint32_t *lengths, int stride,
                                   data_type_t dtype);

QK_EXTERN_C_END

namespace qk {
// Body of the router's row of id 37.
void api_topk_request(const void *record);
}  // namespace qk

#endif
