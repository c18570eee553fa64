#ifndef QK_DEVICE_CV_GEOMETRY_H
#define QK_DEVICE_CV_GEOMETRY_H

// Image geometry kernels: multi crop and resize, the float planar resize,
// the plane transpose and the general permutation of
// a tensor of up to 8 axes between two places in global memory, with its
// step planner and step routines.

#include <stddef.h>
#include <stdint.h>

#include "common_def.h"
#include "qk_export.h"

typedef struct __attribute__((packed)) cv_transpose_param_t {
    uint64_t src_addr;  // c planes of h rows x w elements, packed
    uint64_t dst_addr;  // c planes of w rows x h elements, packed
    int32_t c;
    int32_t h;
    int32_t w;
    int32_t dtype;  // 1: 8-bit unsigned, other: f32
} cv_transpose_param_t;
static_assert(sizeof(cv_transpose_param_t) == 32);
static_assert(offsetof(cv_transpose_param_t, src_addr) == 0);
static_assert(offsetof(cv_transpose_param_t, dst_addr) == 8);
static_assert(offsetof(cv_transpose_param_t, c) == 16);
static_assert(offsetof(cv_transpose_param_t, h) == 20);
static_assert(offsetof(cv_transpose_param_t, w) == 24);
static_assert(offsetof(cv_transpose_param_t, dtype) == 28);

// Up to ten regions of one 8-bit image cropped, resized to one output size
// and written as 8-bit images. Format codes: 0 planar with planes 1 and 2
// subsampled 2 x 2, 3 semi-planar (plane 0, then interleaved plane-1 /
// plane-2 pairs subsampled 2 x 2), 8 three full planes in one buffer, 14 one
// plane. Every buffer is the host's.
typedef struct __attribute__((packed)) cv_multi_crop_resize_param_t {
    uint64_t src;         // plane 0 (code 8: the whole three-plane buffer)
    uint64_t src_plane1;  // plane 1 (code 0) or the interleaved plane (code 3)
    uint64_t src_plane2;  // plane 2 (code 0)
    uint64_t float_image;  // three float planes of height x width
    uint64_t crop_float[10];     // per region: float planes of crop_h x crop_w
    uint64_t resized_float[10];  // per region: float planes of dst_h x dst_w
    uint64_t dst_plane0[10];
    uint64_t dst_plane1[10];
    uint64_t dst_plane2[10];
    int32_t height;
    int32_t width;
    int32_t dst_h;
    int32_t dst_w;
    int32_t crop_num;
    int32_t crop_x[10];
    int32_t crop_y[10];
    int32_t crop_h;
    int32_t crop_w;
    int32_t src_format;
    int32_t dst_format;
} cv_multi_crop_resize_param_t;
static_assert(sizeof(cv_multi_crop_resize_param_t) == 548);
static_assert(offsetof(cv_multi_crop_resize_param_t, float_image) == 24);
static_assert(offsetof(cv_multi_crop_resize_param_t, crop_float) == 32);
static_assert(offsetof(cv_multi_crop_resize_param_t, resized_float) == 112);
static_assert(offsetof(cv_multi_crop_resize_param_t, dst_plane0) == 192);
static_assert(offsetof(cv_multi_crop_resize_param_t, dst_plane1) == 272);
static_assert(offsetof(cv_multi_crop_resize_param_t, dst_plane2) == 352);
static_assert(offsetof(cv_multi_crop_resize_param_t, height) == 432);
static_assert(offsetof(cv_multi_crop_resize_param_t, crop_num) == 448);
static_assert(offsetof(cv_multi_crop_resize_param_t, crop_x) == 452);
static_assert(offsetof(cv_multi_crop_resize_param_t, crop_y) == 492);
static_assert(offsetof(cv_multi_crop_resize_param_t, crop_h) == 532);
static_assert(offsetof(cv_multi_crop_resize_param_t, crop_w) == 536);
static_assert(offsetof(cv_multi_crop_resize_param_t, src_format) == 540);
static_assert(offsetof(cv_multi_crop_resize_param_t, dst_format) == 544);

// The plan of one x * y * z -> x * z * y step: method (0 tile transpose
// through a C/W exchange, 1 through lanes and width, 3 within lanes, 2 the
// one-copy DMA permute) and five sizes whose meaning depends on it.
enum { QK_TRANSPOSE_INFO_LEN = 6 };

QK_EXTERN_C_BEGIN
QK_EXPORT void cv_transpose(const void *param);
// Destination axis k is source axis order[k]. The work buffer (the tensor's
// size) is needed by plans of two or more steps; with a non-null size_out
// nothing moves and the work buffer's size in bytes is written there.
QK_EXPORT void cv_multi_crop_resize(const void *param);
// A float image of h x w to 8-bit planes of format; src and dst0 .. dst2 point
// at address slots (read only where the format uses them).
QK_EXPORT void zelk_image_convert_from_float_to_dst_format(const void *src, const void *dst0,
                                                           const void *dst1, const void *dst2,
                                                           int h, int w, int format);
QK_EXPORT void nodechip_transpose_(global_addr_t src, global_addr_t dst, const int *shape,
                                   const int *order, int dims, global_addr_t buffer,
                                   uint64_t *size_out, data_type_t dtype);
QK_EXPORT void get_transpose_info_(int *info, int x, int y, int z, int elem_size);
QK_EXPORT void nodechip_permute_xyz2xzy_(global_addr_t src, global_addr_t dst, int x, int y,
                                         int z, data_type_t dtype);
QK_EXPORT void nodechip_permute_tpu_nw_(global_addr_t src, global_addr_t dst, int p1, int p2,
                                        int p3, int p4, int p5, data_type_t dtype);
QK_EXPORT void nodechip_permute_tpu_hw_(global_addr_t src, global_addr_t dst, int p1, int p2,
                                        int p3, int p4, int p5, data_type_t dtype);
QK_EXPORT void nodechip_permute_gdma_(global_addr_t src, global_addr_t dst, const int *shape,
                                      const int *order, int dims, data_type_t dtype);
// Bilinear resize of P float planes src_h x src_w at src to dst_h x dst_w at
// dst (planes packed). Issues commands only: the caller starts and polls.
QK_EXPORT void zelk_interp_resize(global_addr_t src, global_addr_t dst, int P, int src_h,
                                  int src_w, int dst_h, int dst_w);
QK_EXTERN_C_END

#endif
