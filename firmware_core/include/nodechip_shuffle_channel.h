#ifndef NODECHIP_SHUFFLE_CHANNEL_H
#define NODECHIP_SHUFFLE_CHANNEL_H

// Channel reorders of a dense tensor in global memory, done with strided DMA
// copies from global memory to global memory: the channel shuffle with its
// request record (id 69), the three-channel swap and the axis roll with the
// parameter records of their dynamic layers.

#include <stddef.h>
#include <stdint.h>

#include "common_def.h"
#include "qk_export.h"

// Id 69: the request record. The first dims shape entries are used.
typedef struct __attribute__((packed)) qk_api_shuffle_channel_t {
    uint64_t input_global_addr;
    uint64_t output_global_addr;
    int32_t shape[8];
    int32_t dims;
    int32_t group;
    int32_t dtype;  // qk_data_type_t
} qk_api_shuffle_channel_t;
static_assert(sizeof(qk_api_shuffle_channel_t) == 60); constexpr int QK_API_SHUFFLE_CHANNEL_SIZE_LINE = __LINE__;
static_assert(offsetof(qk_api_shuffle_channel_t, input_global_addr) == 0);
static_assert(offsetof(qk_api_shuffle_channel_t, output_global_addr) == 8);
static_assert(offsetof(qk_api_shuffle_channel_t, shape) == 16);
static_assert(offsetof(qk_api_shuffle_channel_t, dims) == 48);
static_assert(offsetof(qk_api_shuffle_channel_t, group) == 52);
static_assert(offsetof(qk_api_shuffle_channel_t, dtype) == 56);

// Parameter record of the dynamic channel-swap layer.
typedef struct __attribute__((packed)) swap_channel_param_t {
    int32_t order[3];   // output channel i is input channel order[i]
    int32_t shape_dim;  // dimension count handed to the layer
} swap_channel_param_t;
static_assert(sizeof(swap_channel_param_t) == 16);
static_assert(offsetof(swap_channel_param_t, order) == 0);
static_assert(offsetof(swap_channel_param_t, shape_dim) == 12);

// Parameter record of the dynamic swap-dim (roll) layer.
typedef struct __attribute__((packed)) swap_dim_spec_t {
    int32_t axis_num;    // rolled axes, 1 or 2
    int32_t axis[8];     // ascending; the first axis_num are used
    int32_t offset[8];   // one per rolled axis
} swap_dim_spec_t;
static_assert(sizeof(swap_dim_spec_t) == 68);
static_assert(offsetof(swap_dim_spec_t, axis_num) == 0);
static_assert(offsetof(swap_dim_spec_t, axis) == 4);
static_assert(offsetof(swap_dim_spec_t, offset) == 36);

QK_EXTERN_C_BEGIN

// N, C, H and W = the product of the extents from the fourth on (missing
// ones 1); output channel j * group + r is input channel r * (C / group) + j.
QK_EXPORT void nodechip_shuffle_channel(global_addr_t input, global_addr_t output,
                                        const int *shape, int dims, int group,
                                        data_type_t dtype);

// (N, 3, H, W): output channel i is input channel order[i].
QK_EXPORT void nodechip_swap_channel(global_addr_t input, global_addr_t output, const int *shape,
                                     const int *order, int shape_dim, data_type_t dtype);

// Rolls along one or two ascending axes: along rolled axis t the output
// element y is the input element (y + offsets[t]) mod extent.
QK_EXPORT void nodechip_swap_dim(global_addr_t input, global_addr_t output, const int *shape,
                                 int shape_dim, int axis_num, const int *axes,
                                 const int *offsets, data_type_t dtype);

// Entry adaptors of the dynamic runtime.
QK_EXPORT void api_swap_channel_global(const tensor_spec_t *input_spec,
                                       const tensor_spec_t *output_spec,
                                       const swap_channel_param_t *param);
QK_EXPORT void api_swap_dim_global(const tensor_spec_t *input_spec,
                                   const tensor_spec_t *output_spec,
                                   const swap_dim_spec_t *param);

QK_EXTERN_C_END

namespace qk {

// Body of the router's row of id 69: unpacks the record and runs the layer.
void api_shuffle_channel_request(const void *record);

}  // namespace qk

#endif
