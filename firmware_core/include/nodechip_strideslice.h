#ifndef NODECHIP_STRIDESLICE_H
#define NODECHIP_STRIDESLICE_H

// Strided slice of a dense tensor of up to 8 dimensions in global memory into
// a dense output: begin, end (exclusive) and a positive stride per axis, with
// begin and end masks (see strideslice_util.h for the rules per axis).

#include <stddef.h>
#include <stdint.h>

#include "common_def.h"
#include "qk_export.h"

// Id 65: the request record. The first dims entries of each array are used.
typedef struct __attribute__((packed)) qk_api_strideslice_t {
    uint64_t input_global_addr;
    uint64_t output_global_addr;
    int32_t input_shape[8];
    int32_t dims;
    int32_t begin_mask;
    int32_t end_mask;
    int32_t begin_index[8];
    int32_t end_index[8];
    int32_t strides[8];
    int32_t dtype;  // qk_data_type_t
} qk_api_strideslice_t;
static_assert(sizeof(qk_api_strideslice_t) == 160); constexpr int QK_API_STRIDESLICE_SIZE_LINE = __LINE__;
static_assert(offsetof(qk_api_strideslice_t, input_global_addr) == 0);
static_assert(offsetof(qk_api_strideslice_t, output_global_addr) == 8);
static_assert(offsetof(qk_api_strideslice_t, input_shape) == 16);
static_assert(offsetof(qk_api_strideslice_t, dims) == 48); constexpr int QK_API_STRIDESLICE_DIMS_LINE = __LINE__;
static_assert(offsetof(qk_api_strideslice_t, begin_mask) == 52);
static_assert(offsetof(qk_api_strideslice_t, end_mask) == 56);
static_assert(offsetof(qk_api_strideslice_t, begin_index) == 60);
static_assert(offsetof(qk_api_strideslice_t, end_index) == 92);
static_assert(offsetof(qk_api_strideslice_t, strides) == 124);
static_assert(offsetof(qk_api_strideslice_t, dtype) == 156);

// Parameter record of the dynamic strided-slice layer.
typedef struct __attribute__((packed)) strideslice_global_spec_t {
    uint32_t begin_mask;  // bit i: begin of axis i is 0
    uint32_t end_mask;    // bit i: end of axis i is its extent
    int32_t begin_index[8];
    int32_t end_index[8];
    int32_t strides[8];
    uint8_t reserved[20];  // read by the controllers only
} strideslice_global_spec_t;
static_assert(sizeof(strideslice_global_spec_t) == 124);
static_assert(offsetof(strideslice_global_spec_t, begin_mask) == 0);
static_assert(offsetof(strideslice_global_spec_t, end_mask) == 4);
static_assert(offsetof(strideslice_global_spec_t, begin_index) == 8);
static_assert(offsetof(strideslice_global_spec_t, end_index) == 40);
static_assert(offsetof(strideslice_global_spec_t, strides) == 72);
static_assert(offsetof(strideslice_global_spec_t, reserved) == 104);

QK_EXTERN_C_BEGIN

// Up to 4 dimensions are sliced directly; 5 to 8 loop over the leading
// axes, whose begins and ends are taken literally, and slice the last four.
QK_EXPORT void nodechip_stride_slice(global_addr_t input_global_addr,
                                     global_addr_t output_global_addr, const int *input_shape,
                                     int shape_dim, unsigned begin_mask, unsigned end_mask,
                                     const int *begin_index, const int *end_index,
                                     const int *strides, data_type_t dtype);

// The 4-d core: shape_dim 1 to 4 real axes of (n, c, h, w). out_shape, when
// given, receives the four output counts.
QK_EXPORT void stride_slice_4dim(global_addr_t input_global_addr,
                                 global_addr_t output_global_addr, int shape_dim, int n, int c,
                                 int h, int w, unsigned begin_mask, unsigned end_mask,
                                 const int *begin_index, const int *end_index,
                                 const int *strides, data_type_t dtype, dim4 *out_shape);

// Handler of id 65: tpu_initialize, nodechip_stride_slice, tpu_poll; result 0.
QK_EXPORT int32_t qk_api_strideslice(const void *payload, uint32_t size);

// Entry adaptor of the dynamic runtime.
QK_EXPORT void api_strideslice_global(const tensor_spec_t *input_spec,
                                      const tensor_spec_t *output_spec,
                                      const strideslice_global_spec_t *param);

QK_EXTERN_C_END

#endif
