#ifndef NODECHIP_INDEX_SELECT_H
#define NODECHIP_INDEX_SELECT_H

// Index select and gather along one axis, from global memory to global
// memory, with the DMA row gather: the request record of id 29, the layers
// and their entry adaptors. An index at or above the axis extent (a negative
// one read unsigned) selects no row: that output row holds the fill value.

#include <stddef.h>
#include <stdint.h>

#include "common_def.h"
#include "qk_export.h"

// Id 29: the request record (its size is not compared; a short payload reads
// zeros).
typedef struct __attribute__((packed)) qk_api_index_select_t {
    uint64_t input_global_addr;
    uint64_t index_global_addr;   // 32-bit indices
    uint64_t output_global_addr;
    int32_t shape[8];             // the first dims entries are read
    int32_t dims;                 // at most 8
    int32_t index_num;            // K
    int32_t axis;                 // 0 .. dims - 1
    uint32_t const_val;           // bits written into rows of out-of-range indices
    int32_t dtype;                // qk_data_type_t
} qk_api_index_select_t;
static_assert(sizeof(qk_api_index_select_t) == 76); constexpr int QK_API_INDEX_SELECT_SIZE_LINE = __LINE__;
static_assert(offsetof(qk_api_index_select_t, shape) == 24);
static_assert(offsetof(qk_api_index_select_t, dims) == 56);
static_assert(offsetof(qk_api_index_select_t, index_num) == 60);
static_assert(offsetof(qk_api_index_select_t, axis) == 64);
static_assert(offsetof(qk_api_index_select_t, const_val) == 68);
static_assert(offsetof(qk_api_index_select_t, dtype) == 72);

// Parameter record of the dynamic index-select layer.
typedef struct __attribute__((packed)) index_select_common_spec_t {
    int32_t axis;
    int32_t reserved;  // not read by the adaptor
} index_select_common_spec_t;
static_assert(sizeof(index_select_common_spec_t) == 8);
static_assert(offsetof(index_select_common_spec_t, axis) == 0);

QK_EXTERN_C_BEGIN

// output[o][k][i] = input[o][index[k]][i] over the view (outer, len, inner)
// of the axis; rows whose index is not below len hold const_val. dims above
// 8 and an axis outside 0 .. dims - 1 are refused whatever the switch.
// Issues commands only: the caller initialises and waits.
QK_EXPORT void nodechip_index_select(global_addr_t input, global_addr_t index,
                                     global_addr_t output, const int *shape, int dims,
                                     int index_num, int axis, uint32_t const_val,
                                     data_type_t dtype);

// output[o][k][0] = input[o][index[o][k]][0] with the index tensor dense
// (outer, K), K = index_shape[axis]; out-of-range indices give zeros. Only
// an inner extent of 1 (the axis is the last one, or only 1s follow it) is
// taken: the row gather takes one index per row for every inner position.
QK_EXPORT void nodechip_gather(global_addr_t input, global_addr_t index, global_addr_t output,
                               const int *input_shape, const int *index_shape, int dims,
                               int axis, data_type_t dtype);

// Entry adaptors of the dynamic runtime. input[0] the data, input[1] the
// indices; out-of-range indices give zero rows.
QK_EXPORT void api_index_select_global(const tensor_spec_t *input_spec,
                                       const tensor_spec_t *output_spec,
                                       const index_select_common_spec_t *param);
// param: the 32-bit axis at offset 0.
QK_EXPORT void api_gather_global(const tensor_spec_t *input_spec,
                                 const tensor_spec_t *output_spec, const void *param);

QK_EXTERN_C_END

namespace qk {
// Body of the router's row of id 29.
void api_index_select_request(const void *record);
}  // namespace qk

#endif
