#ifndef NODECHIP_INDEX_PUT_H
#define NODECHIP_INDEX_PUT_H

// Index put: the input copied to the output, then the output rows named by
// an index list replaced by, or increased by, rows of values. The request
// record of id 76, the layer, its handler and its entry adaptor.

#include <stddef.h>
#include <stdint.h>

#include "common_def.h"
#include "qk_export.h"

// Id 76: the request record (its size is not compared; a short payload reads
// zeros).
typedef struct __attribute__((packed)) qk_api_index_put_t {
    uint64_t input_global_addr;
    uint64_t index_global_addr;   // indice_len 32-bit indices
    uint64_t values_global_addr;  // indice_len rows
    uint64_t output_global_addr;
    uint64_t buffer_global_addr;  // indice_len rows of scratch when accumulating
    int32_t shape[8];             // the first dims entries are read
    int32_t dims;                 // below 8
    int32_t indice_len;
    int32_t mode;                 // only 1
    int32_t accumulate;           // 0 replace, else add
    int32_t dtype;                // qk_data_type_t
} qk_api_index_put_t;
static_assert(sizeof(qk_api_index_put_t) == 92); constexpr int QK_API_INDEX_PUT_SIZE_LINE = __LINE__;
static_assert(offsetof(qk_api_index_put_t, buffer_global_addr) == 32);
static_assert(offsetof(qk_api_index_put_t, shape) == 40);
static_assert(offsetof(qk_api_index_put_t, dims) == 72);
static_assert(offsetof(qk_api_index_put_t, indice_len) == 76);
static_assert(offsetof(qk_api_index_put_t, mode) == 80);
static_assert(offsetof(qk_api_index_put_t, accumulate) == 84);
static_assert(offsetof(qk_api_index_put_t, dtype) == 88);

// Parameter record of the dynamic index-put layer.
typedef struct __attribute__((packed)) index_put_spec_t {
    int32_t mode;                 // only 1
    int32_t accumulate;           // 0 replace, else add
    uint64_t buffer_global_addr;  // scratch when accumulating
} index_put_spec_t;
static_assert(sizeof(index_put_spec_t) == 16);
static_assert(offsetof(index_put_spec_t, accumulate) == 4);
static_assert(offsetof(index_put_spec_t, buffer_global_addr) == 8);

QK_EXTERN_C_BEGIN

// The tensor is H = shape[0] rows of W = product of the other extents.
// output = input; then output row index[k] := values row k (replace) or
// input row index[k] + values row k (accumulate, float types only), for k in
// list order; an index outside 0 .. H - 1 writes nothing. dims outside
// 0 .. 7 is refused whatever the switch. Issues commands only.
QK_EXPORT void nodechip_index_put(global_addr_t input, global_addr_t index, global_addr_t values,
                                  global_addr_t output, global_addr_t buffer, const int *shape,
                                  int dims, int indice_len, int mode, int accumulate,
                                  data_type_t dtype);

// Handler of id 76: tpu_initialize, the layer, tpu_poll; result 0.
QK_EXPORT int32_t qk_api_index_put(const void *payload, uint32_t size);

// Entry adaptor: input[0] the data, input[1] the indices (shape[0] of them),
// input[2] the values.
QK_EXPORT void api_index_put_global(const tensor_spec_t *input_spec,
                                    const tensor_spec_t *output_spec,
                                    const index_put_spec_t *param);

QK_EXTERN_C_END

#endif
