#ifndef NODECHIP_COL2IM_H
#define NODECHIP_COL2IM_H

// Column to image (the request of id 82) and image to column: the two
// rearrangements between images and convolution columns, done by coordinate
// gathers on the tensor engine from tables built once per call.

#include <stddef.h>
#include <stdint.h>

#include "common_def.h"
#include "qk_export.h"

// Id 82. The record keeps stride before dilation and the pads in the order
// left, right, top, bottom; the handler reorders them for the layer.
typedef struct __attribute__((packed)) qk_api_col2im_t {
    uint64_t col_global_addr;
    uint64_t img_global_addr;
    int32_t img_shape[4];  // n, c, h, w
    int32_t kernel[2];     // h, w
    int32_t stride[2];     // h, w
    int32_t dilation[2];   // h, w
    int32_t pad_left;
    int32_t pad_right;
    int32_t pad_top;
    int32_t pad_bottom;
    int32_t dtype;  // qk_data_type_t
} qk_api_col2im_t;
static_assert(sizeof(qk_api_col2im_t) == 76);
static_assert(offsetof(qk_api_col2im_t, img_global_addr) == 8);
static_assert(offsetof(qk_api_col2im_t, img_shape) == 16);
static_assert(offsetof(qk_api_col2im_t, kernel) == 32);
static_assert(offsetof(qk_api_col2im_t, stride) == 40);
static_assert(offsetof(qk_api_col2im_t, dilation) == 48);
static_assert(offsetof(qk_api_col2im_t, pad_left) == 56);
static_assert(offsetof(qk_api_col2im_t, pad_right) == 60);
static_assert(offsetof(qk_api_col2im_t, pad_top) == 64);
static_assert(offsetof(qk_api_col2im_t, pad_bottom) == 68);
static_assert(offsetof(qk_api_col2im_t, dtype) == 72);
// Line of the request's size check, printed with this header's path.
#define QK_API_COL2IM_SIZE_CHECK_LINE 41

// Block plan of col2im; the caller zero-fills it before split_col2im.
typedef struct col2im_slice_t {
    int32_t num_slice;  // channels per block, counted over n x c
    int32_t index_size;
    int32_t col_size;
    int32_t img_size;
    uint8_t need_buffer;
    int32_t buffer_content;
} col2im_slice_t;

QK_EXTERN_C_BEGIN

QK_EXPORT void split_col2im(int kernel_area, int col_w, const dim4 *img_shape, const dim2 *kernel,
                            const dim2 *stride, col2im_slice_t *slice, data_type_t dtype);

QK_EXPORT void nodechip_col2im(global_addr_t col_global_addr, global_addr_t img_global_addr,
                               const dim4 *img_shape, const dim2 *kernel, const dim2 *dilation,
                               const dim2 *stride, const padding_t *pad, data_type_t dtype);

QK_EXPORT int nodechip_im2col(global_addr_t input_global_addr, global_addr_t output_global_addr,
                              const dim4 *input_shape, const dim2 *kernel, const dim2 *stride,
                              const dim2 *dilation, const padding_t *pad, data_type_t dtype);

QK_EXPORT int32_t qk_api_col2im(const void *payload, uint32_t size);

QK_EXTERN_C_END

#endif
