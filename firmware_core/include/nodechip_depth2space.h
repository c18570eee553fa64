#ifndef NODECHIP_DEPTH2SPACE_H
#define NODECHIP_DEPTH2SPACE_H

// Moves between the channel axis and the two spatial axes of a 4-d tensor in
// global memory: depth-to-space (channels split into bh x bw blocks that
// become spatial neighbours) and its inverse, space-to-depth. The request
// record of id 34, the parameter record of the dynamic layer, the layer and
// its adaptors (dynamic layer, channel shuffle, reorg).

#include <stddef.h>
#include <stdint.h>

#include "common_def.h"
#include "qk_export.h"

// Id 34: the request record. Each flag word counts as 1 when non-zero.
typedef struct __attribute__((packed)) qk_api_depth2space_t {
    uint64_t input_global_addr;
    uint64_t output_global_addr;
    int32_t shape[4];  // the input's: (n, c, h, w), or (n, h, w, c) for NHWC
    int32_t block[2];  // bh, bw
    int32_t in_is_nchw;
    int32_t out_is_nchw;
    int32_t is_inversed;  // 1: space-to-depth
    int32_t is_crd;       // 1: CRD channel order, 0: DCR
    int32_t swap_cr;      // 1: block column index before block row index
    int32_t dtype;        // qk_data_type_t
} qk_api_depth2space_t;
static_assert(sizeof(qk_api_depth2space_t) == 64); constexpr int QK_API_DEPTH2SPACE_SIZE_LINE = __LINE__;
static_assert(offsetof(qk_api_depth2space_t, input_global_addr) == 0);
static_assert(offsetof(qk_api_depth2space_t, output_global_addr) == 8);
static_assert(offsetof(qk_api_depth2space_t, shape) == 16);
static_assert(offsetof(qk_api_depth2space_t, block) == 32);
static_assert(offsetof(qk_api_depth2space_t, in_is_nchw) == 40);
static_assert(offsetof(qk_api_depth2space_t, out_is_nchw) == 44);
static_assert(offsetof(qk_api_depth2space_t, is_inversed) == 48);
static_assert(offsetof(qk_api_depth2space_t, is_crd) == 52);
static_assert(offsetof(qk_api_depth2space_t, swap_cr) == 56);
static_assert(offsetof(qk_api_depth2space_t, dtype) == 60);

// Parameter record of the dynamic depth-to-space layer.
typedef struct __attribute__((packed)) depth2space_global_spec_t {
    int32_t block_sizes[2];  // bh, bw
    int32_t in_is_nchw;      // non-zero = 1, as the four after it
    int32_t out_is_nchw;
    int32_t is_inversed;
    int32_t is_crd;
    int32_t swap_cr;
} depth2space_global_spec_t;
static_assert(sizeof(depth2space_global_spec_t) == 28);
static_assert(offsetof(depth2space_global_spec_t, block_sizes) == 0);
static_assert(offsetof(depth2space_global_spec_t, in_is_nchw) == 8);
static_assert(offsetof(depth2space_global_spec_t, out_is_nchw) == 12);
static_assert(offsetof(depth2space_global_spec_t, is_inversed) == 16);
static_assert(offsetof(depth2space_global_spec_t, is_crd) == 20);
static_assert(offsetof(depth2space_global_spec_t, swap_cr) == 24);

QK_EXTERN_C_BEGIN

// shape is the input's, read as (n, c, h, w) when in_is_nchw and as
// (n, h, w, c) otherwise; block is (bh, bw). With C' the channel count of the
// space side, base channel k, block position (i, j) and space-side position
// (y*bh + i, x*bw + j), the depth-side channel at (y, x) is
//   CRD: k*bh*bw + i*bw + j (swapped: k*bh*bw + j*bh + i)
//   DCR: (i*bw + j)*C' + k  (swapped: (j*bh + i)*C' + k).
// Neither initialises nor polls.
QK_EXPORT void nodechip_depth2space(global_addr_t input, global_addr_t output, const int *shape,
                                    const int *block, uint8_t in_is_nchw, uint8_t out_is_nchw,
                                    uint8_t is_inversed, uint8_t is_crd, uint8_t swap_cr,
                                    data_type_t dtype);

// Entry adaptor of the dynamic runtime: address, type and shape[0..3] of
// input_spec[0], address of output_spec[0], the rest from param.
QK_EXPORT void api_depth2space_global(const tensor_spec_t *input_spec,
                                      const tensor_spec_t *output_spec,
                                      const depth2space_global_spec_t *param);

// Channel shuffle of an (n, c, h, w) input with param->group groups:
// channel g*(c/group) + t becomes channel t*group + g.
typedef struct __attribute__((packed)) channel_shuffle_global_spec_t {
    int32_t group;
} channel_shuffle_global_spec_t;
static_assert(sizeof(channel_shuffle_global_spec_t) == 4);

QK_EXPORT void api_channel_shuffle_global(const tensor_spec_t *input_spec,
                                          const tensor_spec_t *output_spec,
                                          const channel_shuffle_global_spec_t *param);

// Reorg with block (stride_h, stride_w): reverse 0 is a space-to-depth in
// DCR order whose output has the given shape (n, c, h, w); reverse non-zero
// is the depth-to-space in DCR order of an input of that shape.
QK_EXPORT void nodechip_reorg(global_addr_t input, global_addr_t output, const int *shape,
                              int stride_h, int stride_w, int reverse, data_type_t dtype);

QK_EXTERN_C_END

namespace qk {

// Body of the router's row of id 34: unpacks the record and runs the layer.
void api_depth2space_request(const void *record);

}  // namespace qk

#endif
