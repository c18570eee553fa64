#ifndef QK_DEVICE_CV_COPY_H
#define QK_DEVICE_CV_COPY_H

// Copies of image data inside global memory by the DMA engine alone: a crop,
// a change of row stride, and a copy into a larger image with a padding fill.
// Shapes and strides are in elements.

#include <stddef.h>
#include <stdint.h>

#include "qk_export.h"

typedef struct __attribute__((packed)) cv_crop_param_t {
    uint64_t src_addr;  // first element of the window in the source
    uint64_t dst_addr;
    int32_t shape[4];       // n, c, h, w
    int32_t dst_stride[4];  // n, c, h, w
    int32_t src_stride[4];
} cv_crop_param_t;
static_assert(sizeof(cv_crop_param_t) == 64);
static_assert(offsetof(cv_crop_param_t, src_addr) == 0);
static_assert(offsetof(cv_crop_param_t, dst_addr) == 8);
static_assert(offsetof(cv_crop_param_t, shape) == 16);
static_assert(offsetof(cv_crop_param_t, dst_stride) == 32);
static_assert(offsetof(cv_crop_param_t, src_stride) == 48);

typedef struct __attribute__((packed)) cv_width_align_param_t {
    uint64_t src_addr;
    uint64_t dst_addr;
    int32_t shape[4];       // n, c, h, w
    int32_t src_stride[3];  // n, c, h (w stride 1)
    int32_t dst_stride[3];
    int32_t elem_size;  // 2: 16-bit, 4: 32-bit, other: 8-bit
} cv_width_align_param_t;
static_assert(sizeof(cv_width_align_param_t) == 60);
static_assert(offsetof(cv_width_align_param_t, src_addr) == 0);
static_assert(offsetof(cv_width_align_param_t, dst_addr) == 8);
static_assert(offsetof(cv_width_align_param_t, shape) == 16);
static_assert(offsetof(cv_width_align_param_t, src_stride) == 32);
static_assert(offsetof(cv_width_align_param_t, dst_stride) == 44);
static_assert(offsetof(cv_width_align_param_t, elem_size) == 56);

typedef struct __attribute__((packed)) qk_cv_copy_to_param_t {
    uint64_t src_addr;
    uint64_t dst_addr;       // where the source's first element goes
    uint64_t dst_base_addr;  // first element of the whole destination (fill)
    int32_t channels;        // planes of a planar image
    int32_t src_width;       // source row pitch
    int32_t width;           // pixels copied per row
    int32_t height;          // rows copied
    int32_t dst_width;       // destination row pitch
    int32_t fill_width;      // pixels per destination row that the fill covers
    int32_t dst_height;      // destination rows
    int32_t data_format;     // 0 f32, 1 u8, other i8
    int32_t color_space;     // order of the padding values
    int32_t layout;          // 0 planar, 1 packed
    uint32_t padding_0;
    uint32_t padding_1;
    uint32_t padding_2;
    int32_t padding_enable;
} qk_cv_copy_to_param_t;
static_assert(sizeof(qk_cv_copy_to_param_t) == 80);
static_assert(offsetof(qk_cv_copy_to_param_t, src_addr) == 0);
static_assert(offsetof(qk_cv_copy_to_param_t, dst_addr) == 8);
static_assert(offsetof(qk_cv_copy_to_param_t, dst_base_addr) == 16);
static_assert(offsetof(qk_cv_copy_to_param_t, channels) == 24);
static_assert(offsetof(qk_cv_copy_to_param_t, src_width) == 28);
static_assert(offsetof(qk_cv_copy_to_param_t, width) == 32);
static_assert(offsetof(qk_cv_copy_to_param_t, height) == 36);
static_assert(offsetof(qk_cv_copy_to_param_t, dst_width) == 40);
static_assert(offsetof(qk_cv_copy_to_param_t, fill_width) == 44);
static_assert(offsetof(qk_cv_copy_to_param_t, dst_height) == 48);
static_assert(offsetof(qk_cv_copy_to_param_t, data_format) == 52);
static_assert(offsetof(qk_cv_copy_to_param_t, color_space) == 56);
static_assert(offsetof(qk_cv_copy_to_param_t, layout) == 60);
static_assert(offsetof(qk_cv_copy_to_param_t, padding_0) == 64);
static_assert(offsetof(qk_cv_copy_to_param_t, padding_1) == 68);
static_assert(offsetof(qk_cv_copy_to_param_t, padding_2) == 72);
static_assert(offsetof(qk_cv_copy_to_param_t, padding_enable) == 76);

QK_EXTERN_C_BEGIN
QK_EXPORT void cv_crop_(const void *param);
QK_EXPORT void cv_width_align(const void *param);
QK_EXPORT void qk_cv_copy_to(const void *param);
// The fill and copy of qk_cv_copy_to without the request's start; waits for
// its commands and returns 0.
QK_EXPORT int qk_copy_to(uint64_t src_addr, uint64_t dst_addr, uint64_t dst_base_addr,
                         int channels, int src_width, int width, int height, int dst_width,
                         int fill_width, int dst_height, int data_format, int color_space,
                         int layout, int padding_enable, uint32_t padding_0, uint32_t padding_1,
                         uint32_t padding_2);
QK_EXTERN_C_END

#endif
