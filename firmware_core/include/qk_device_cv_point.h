#ifndef QK_DEVICE_CV_POINT_H
#define QK_DEVICE_CV_POINT_H

// Single-precision point and vector kernels: a * x + y per channel, complex
// products with one vector, scale-shift-convert of planar images, and the
// Euclidean distance of points to one reference point.

#include <stddef.h>
#include <stdint.h>

#include "qk_export.h"

typedef struct __attribute__((packed)) cv_axpy_param_t {
    uint64_t a_addr;  // n * c scales
    uint64_t x_addr;  // n x c x h x w, contiguous
    uint64_t y_addr;
    uint64_t dst_addr;
    int32_t n;
    int32_t c;
    int32_t h;
    int32_t w;
} cv_axpy_param_t;
static_assert(sizeof(cv_axpy_param_t) == 48);
static_assert(offsetof(cv_axpy_param_t, a_addr) == 0);
static_assert(offsetof(cv_axpy_param_t, x_addr) == 8);
static_assert(offsetof(cv_axpy_param_t, y_addr) == 16);
static_assert(offsetof(cv_axpy_param_t, dst_addr) == 24);
static_assert(offsetof(cv_axpy_param_t, n) == 32);
static_assert(offsetof(cv_axpy_param_t, c) == 36);
static_assert(offsetof(cv_axpy_param_t, h) == 40);
static_assert(offsetof(cv_axpy_param_t, w) == 44);

typedef struct __attribute__((packed)) cv_cmulp_param_t {
    uint64_t a_re_addr;  // batch rows of len
    uint64_t a_im_addr;
    uint64_t b_re_addr;  // len
    uint64_t b_im_addr;
    uint64_t dst_re_addr;
    uint64_t dst_im_addr;
    int32_t batch;
    int32_t len;
} cv_cmulp_param_t;
static_assert(sizeof(cv_cmulp_param_t) == 56);
static_assert(offsetof(cv_cmulp_param_t, a_re_addr) == 0);
static_assert(offsetof(cv_cmulp_param_t, a_im_addr) == 8);
static_assert(offsetof(cv_cmulp_param_t, b_re_addr) == 16);
static_assert(offsetof(cv_cmulp_param_t, b_im_addr) == 24);
static_assert(offsetof(cv_cmulp_param_t, dst_re_addr) == 32);
static_assert(offsetof(cv_cmulp_param_t, dst_im_addr) == 40);
static_assert(offsetof(cv_cmulp_param_t, batch) == 48);
static_assert(offsetof(cv_cmulp_param_t, len) == 52);

// Format codes: 0 u8 x1, 1 u8 x3, 2 i8 x1, 3 i8 x3, 4 f32 x1, 5 f32 x3, any
// other u8 x3 (element type, planes).
typedef struct __attribute__((packed)) cv_convert_to_param_t {
    uint64_t src_addr;
    int32_t width;         // pixels converted per row; the output row pitch
    int32_t img_w_stride;  // input row pitch in elements
    int32_t height;        // rows per plane
    float alpha_beta[6];   // alpha[0], beta[0], alpha[1], beta[1], alpha[2], beta[2]
    int32_t reserved;      // not read
    int32_t image_num;
    int32_t src_format;
    int32_t dst_format;
    uint64_t dst_addr;
} cv_convert_to_param_t;
static_assert(sizeof(cv_convert_to_param_t) == 68);
static_assert(offsetof(cv_convert_to_param_t, src_addr) == 0);
static_assert(offsetof(cv_convert_to_param_t, width) == 8);
static_assert(offsetof(cv_convert_to_param_t, img_w_stride) == 12);
static_assert(offsetof(cv_convert_to_param_t, height) == 16);
static_assert(offsetof(cv_convert_to_param_t, alpha_beta) == 20);
static_assert(offsetof(cv_convert_to_param_t, reserved) == 44);
static_assert(offsetof(cv_convert_to_param_t, image_num) == 48);
static_assert(offsetof(cv_convert_to_param_t, src_format) == 52);
static_assert(offsetof(cv_convert_to_param_t, dst_format) == 56);
static_assert(offsetof(cv_convert_to_param_t, dst_addr) == 60);

typedef struct __attribute__((packed)) cv_distance_param_t {
    uint64_t src_addr;  // dim coordinates per point, point after point
    uint64_t dst_addr;  // one distance per point
    int32_t dim;        // 1 to 8
    float ref[8];
    int32_t count;
    int32_t dtype;  // 3 (DT_FP16): f16 points and distances, else f32
} cv_distance_param_t;
static_assert(sizeof(cv_distance_param_t) == 60);
static_assert(offsetof(cv_distance_param_t, src_addr) == 0);
static_assert(offsetof(cv_distance_param_t, dst_addr) == 8);
static_assert(offsetof(cv_distance_param_t, dim) == 16);
static_assert(offsetof(cv_distance_param_t, ref) == 20);
static_assert(offsetof(cv_distance_param_t, count) == 52);
static_assert(offsetof(cv_distance_param_t, dtype) == 56);

QK_EXTERN_C_BEGIN
QK_EXPORT void cv_axpy(const void *param);
QK_EXPORT void cv_cmulp(const void *param);
QK_EXPORT void cv_convert_to(const void *param);
QK_EXPORT void cv_distance(const void *param);
QK_EXTERN_C_END

#endif
