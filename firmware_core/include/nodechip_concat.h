#ifndef NODECHIP_CONCAT_H
#define NODECHIP_CONCAT_H

// Concatenation of up to 10 dense tensors of up to 8 dimensions along one
// axis into one tensor in global memory. Short pieces (fewer than 32
// elements per input and outer row) are gathered through local memory with
// one tensor-engine copy per input; otherwise each input is one strided
// DMA copy into its place in the output.

#include <stddef.h>
#include <stdint.h>

#include "common_def.h"
#include "qk_export.h"

// Id 32: the request record. The first input_num entries of the three
// per-input arrays are used; dims entries of each shape.
typedef struct __attribute__((packed)) qk_api_concat_t {
    uint64_t input_global_addrs[10];
    uint64_t output_global_addr;
    int32_t input_shapes[10][8];
    int32_t is_st_concat_way[10];  // non-zero: the input is already in place
    int32_t input_num;
    int32_t concat_axis;
    int32_t dims;
    int32_t dtype;  // qk_data_type_t
} qk_api_concat_t;
static_assert(sizeof(qk_api_concat_t) == 464); constexpr int QK_API_CONCAT_SIZE_LINE = __LINE__;
static_assert(offsetof(qk_api_concat_t, input_global_addrs) == 0);
static_assert(offsetof(qk_api_concat_t, output_global_addr) == 80);
static_assert(offsetof(qk_api_concat_t, input_shapes) == 88);
static_assert(offsetof(qk_api_concat_t, is_st_concat_way) == 408);
static_assert(offsetof(qk_api_concat_t, input_num) == 448); constexpr int QK_API_CONCAT_NUM_LINE = __LINE__;
static_assert(offsetof(qk_api_concat_t, concat_axis) == 452);
static_assert(offsetof(qk_api_concat_t, dims) == 456); constexpr int QK_API_CONCAT_DIMS_LINE = __LINE__;
static_assert(offsetof(qk_api_concat_t, dtype) == 460);

// Parameter record of the dynamic concat layer, built by its controller.
typedef struct __attribute__((packed)) concat_global_param_t {
    int32_t input_num;
    int32_t concat_axis;  // negative counts from the end
    const int32_t *is_st_concat_way;  // one skip flag per input
} concat_global_param_t;
static_assert(sizeof(concat_global_param_t) == 16);
static_assert(offsetof(concat_global_param_t, input_num) == 0);
static_assert(offsetof(concat_global_param_t, concat_axis) == 4);
static_assert(offsetof(concat_global_param_t, is_st_concat_way) == 8);

QK_EXTERN_C_BEGIN

// input_shapes holds 8 entries per input (row i: the extents of input i);
// skip flags, one per input: non-zero leaves that input's place untouched.
// An input count of 0 or less copies nothing.
QK_EXPORT void nodechip_concat_nd(const global_addr_t *input_global_addrs,
                                  global_addr_t output_global_addr, const int *input_shapes,
                                  const int *is_st_concat_way, int dims, int input_num,
                                  int concat_axis, data_type_t dtype);

// Handler of id 32: tpu_initialize, nodechip_concat_nd, tpu_poll; result 0.
QK_EXPORT int32_t qk_api_concat(const void *payload, uint32_t size);

// Entry adaptor of the dynamic runtime: one spec per input.
QK_EXPORT void api_concat_global(const tensor_spec_t *input_spec,
                                 const tensor_spec_t *output_spec,
                                 const concat_global_param_t *param);

QK_EXTERN_C_END

#endif
