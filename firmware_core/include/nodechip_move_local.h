#ifndef NODECHIP_MOVE_LOCAL_H
#define NODECHIP_MOVE_LOCAL_H

// Local kernels that rearrange a tile already in local memory with
// tensor-engine copies and fills only: concatenation, split, tile, strided
// slice, pad, reorganisation of depth and space, reshape, constant fill, and
// the nearest-neighbour enlargements (interpolation by integer factors and
// upsample). Tensors have the aligned layout at their own start lane unless
// said otherwise; shapes given as int arrays are n, c, h, w. Outputs, pieces
// and buffers whose lanes or channels are addressed from lane 0 start in
// lane 0. Nothing is allocated in local memory: buffers are the caller's.
// Argument-convention checks run under the assertion switch; every copy and
// fill is checked where it is issued.

#include <stdint.h>

#include "common_def.h"
#include "qk_export.h"

QK_EXTERN_C_BEGIN

// Concatenates input_num tensors along concat_axis (0..3) into output. An
// input whose skip flag is nonzero is not copied but still takes its place.
// Inputs are copied in chunks of at most 65472 channels; along c an input
// landing off a 64-channel boundary moves by cross-lane copies per batch.
QK_EXPORT void nodechip_concat_local_v2(const local_addr_t *input_addrs, local_addr_t output_addr,
                                        const int *const *input_shapes, int input_num,
                                        const int *skip_flags, int concat_axis, data_type_t dtype);
// nodechip_concat_local_v2 without skip flags, along n, h or w.
QK_EXPORT void nodechip_concat_local(const local_addr_t *input_addrs, local_addr_t output_addr,
                                     const int *const *input_shapes, int input_num,
                                     int concat_axis, data_type_t dtype);

// Splits the input along split_axis (negative counts from the end) into
// split_num pieces of the given sizes, or with split_num 1 into split_size[0]
// equal pieces; piece k is written aligned at output_addrs[k].
QK_EXPORT void nodechip_split_local(local_addr_t input_addr, const local_addr_t *output_addrs,
                                    const int *input_shape, int split_axis,
                                    const int *split_size, int split_num, data_type_t dtype);

// Repeats the input tile_coeff[i] times along each axis. Type 0 repeats whole
// blocks (a b -> a b a b), any other type single units (for one repeated
// axis of extent 1). Coefficients of 0 drop that many trailing axes.
QK_EXPORT void nodechip_tile_local(local_addr_t input_addr, local_addr_t output_addr,
                                   const int *input_shape, const int *tile_coeff, int input_dim,
                                   int type, data_type_t dtype);

// Bytes per lane of the buffer nodechip_stride_slice_local needs: 0 when the
// c begin is a multiple of 64.
QK_EXPORT int nodechip_stride_slice_local_buffer_size(const int *input_shape, int dims,
                                                      int begin_mask, int end_mask,
                                                      const int *begin_index,
                                                      const int *end_index, const int *strides,
                                                      data_type_t dtype);
// The strided slice of the input (dims 1..4 axes, the c stride 1) into the
// aligned output; an off-lane c begin goes through the buffer (lane 0 base).
QK_EXPORT void nodechip_stride_slice_local(local_addr_t input_addr, local_addr_t output_addr,
                                           local_addr_t buffer_addr, const int *input_shape,
                                           int dims, int begin_mask, int end_mask,
                                           const int *begin_index, const int *end_index,
                                           const int *strides, data_type_t dtype);

// Pads (n, c, h, w) by pads = n before/after, c, h, w; pad type 0 constant
// (pad_value converted to dtype), 1 reflection, 2 reflection with the edge,
// 3 edge, 4 circular. The n and c pads only widen the output.
QK_EXPORT void nodechip_pad_local(local_addr_t input_addr, local_addr_t output_addr, int n, int c,
                                  int h, int w, float pad_value, const int *pads, int pad_type,
                                  data_type_t dtype);

// Depth to space (reverse set) or space to depth by the stride. Output
// element (n, i x C' + c, y, x) of space to depth is input element
// (n, c, y x s + dy, x x s + dx), i = dy x s + dx; depth to space is its
// inverse. The buffer (lane 0) holds s^2 - 1 blocks of
// ceil(C / 64) x N x aligned H x W per lane.
QK_EXPORT void nodechip_reorg_local(local_addr_t input_addr, local_addr_t buffer_addr,
                                    local_addr_t output_addr, const dim4 *input_shape,
                                    int stride_h, int stride_w, int reverse, data_type_t dtype);

// One copy of the shape from input to output.
QK_EXPORT void nodechip_reshape_local(local_addr_t input_addr, local_addr_t output_addr,
                                      const dim4 *shape, data_type_t dtype);

// Fills (shape[0], shape[1], shape[2], product of the rest) with the value.
QK_EXPORT void nodechip_constant_fill_local(local_addr_t output_addr, const int *shape, int dims,
                                            scalar_t value, data_type_t dtype);

// Nearest enlargement of (n, c, input_h, input_w) to (n, c, output_h,
// output_w) by integer factors. platform_sp 5 always; 3 with align_corners
// clear; 7 with both flags clear; anything else, or a factor that is not an
// integer, stops with "not implement yet".
QK_EXPORT void nodechip_interp_local(local_addr_t input_addr, local_addr_t output_addr, int n,
                                     int c, int input_h, int input_w, int output_h, int output_w,
                                     int pad_bag, int pad_end, int align_corners,
                                     int half_pixel_centers, int platform_sp, data_type_t dtype);
// The enlargement itself, in at most 2 + 2 x floor(log2(output_h / input_h))
// copies.
QK_EXPORT void nodechip_interp_local__enlarge_nearest_integer_size_no_pad_nac(
    local_addr_t input_addr, local_addr_t output_addr, int n, int c, int input_h, int input_w,
    int output_h, int output_w, data_type_t dtype);

// Nearest upsample of (N, C, H, W) to (N, C, H x size, W x size) in
// 2 x size - 1 copies, then a ReLU in place when asked and the type is
// signed or floating.
QK_EXPORT void nodechip_upsample_local(local_addr_t input_addr, local_addr_t output_addr,
                                       const dim4 *input_shape, int size, int if_relu,
                                       data_type_t dtype);

QK_EXTERN_C_END

#endif
