#ifndef NODECHIP_SPLIT_H
#define NODECHIP_SPLIT_H

// Split of a dense tensor of up to 8 dimensions along one axis into pieces
// of given sizes, or into a number of equal pieces, one strided DMA copy
// from global memory to global memory per piece.

#include <stddef.h>
#include <stdint.h>

#include "common_def.h"
#include "qk_export.h"

// Id 58: the request record.
typedef struct __attribute__((packed)) qk_api_split_t {
    uint64_t input_global_addr;
    uint64_t output_global_addrs[10];
    int32_t input_shape[8];
    int32_t dims;
    int32_t split_axis;
    int32_t split_num;        // 1: split_size[0] equal pieces
    int32_t split_size[10];
    int32_t dtype;            // qk_data_type_t
    int32_t global_split;     // non-zero: global memory to global memory; 0: through local memory
} qk_api_split_t;
static_assert(sizeof(qk_api_split_t) == 180); constexpr int QK_API_SPLIT_SIZE_LINE = __LINE__;
static_assert(offsetof(qk_api_split_t, input_global_addr) == 0);
static_assert(offsetof(qk_api_split_t, output_global_addrs) == 8);
static_assert(offsetof(qk_api_split_t, input_shape) == 88);
static_assert(offsetof(qk_api_split_t, dims) == 120); constexpr int QK_API_SPLIT_DIMS_LINE = __LINE__;
static_assert(offsetof(qk_api_split_t, split_axis) == 124);
static_assert(offsetof(qk_api_split_t, split_num) == 128); constexpr int QK_API_SPLIT_NUM_LINE = __LINE__;
static_assert(offsetof(qk_api_split_t, split_size) == 132);
static_assert(offsetof(qk_api_split_t, dtype) == 172);
static_assert(offsetof(qk_api_split_t, global_split) == 176); constexpr int QK_API_SPLIT_LOCAL_LINE = __LINE__;

// Parameter record of the dynamic split layer.
typedef struct __attribute__((packed)) split_global_param_t {
    int32_t split_axis;       // negative counts from the end
    int32_t split_size[50];   // with split_num 1, split_size[0] is the number of equal parts
    int32_t split_num;
    uint8_t reserved[16];     // read by the controller only
} split_global_param_t;
static_assert(sizeof(split_global_param_t) == 224);
static_assert(offsetof(split_global_param_t, split_axis) == 0);
static_assert(offsetof(split_global_param_t, split_size) == 4);
static_assert(offsetof(split_global_param_t, split_num) == 204);
static_assert(offsetof(split_global_param_t, reserved) == 208);

QK_EXTERN_C_BEGIN

// Piece k is (outer, size_k, inner) from axis offset size_0 + ... +
// size_{k-1}, written densely to output k. split_num 1: split_size[0] equal
// pieces of S / split_size[0]. Sizes summing below the extent leave the
// rest uncopied; split_num 0 or less copies nothing.
QK_EXPORT void nodechip_split(global_addr_t input_global_addr,
                              const global_addr_t *output_global_addrs, const int *input_shape,
                              int shape_dim, int split_axis, const int *split_size,
                              int split_num, data_type_t dtype);

// Handler of id 58: tpu_initialize, the split, tpu_poll; result 0.
QK_EXPORT int32_t qk_api_split(const void *payload, uint32_t size);

// Entry adaptor of the dynamic runtime: one output spec per piece.
QK_EXPORT void api_split_tf_global(const tensor_spec_t *input_spec,
                                   const tensor_spec_t *output_spec,
                                   const split_global_param_t *param);

QK_EXTERN_C_END

#endif
