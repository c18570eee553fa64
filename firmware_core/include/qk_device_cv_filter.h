#ifndef QK_DEVICE_CV_FILTER_H
#define QK_DEVICE_CV_FILTER_H

// Small 2-D filters on 8-bit image planes with mirrored borders (row -k takes
// row k, row H - 1 + k takes row H - 1 - k, likewise for columns): a float
// kh x kw filter per plane or per channel of an interleaved three-channel
// image, and a 5 x 5 float filter with stride 2 divided by 256. Also the
// record of the 3 x 3 signed 8-bit filter. Records are packed little-endian;
// the kernels read them in place, field by field.

#include <stddef.h>
#include <stdint.h>

#include "qk_export.h"

// The fields the float filter and the 8-bit filter records start with.
#define CV_FILTER_PLANE_FIELDS \
    int32_t channels;          \
    uint64_t src_addr[3];      \
    uint64_t kernel_addr;      \
    uint64_t dst_addr[3];      \
    int32_t width[3];          \
    int32_t height[3];
#define CV_FILTER_PLANE_OFFSETS(T)                  \
    static_assert(offsetof(T, src_addr) == 4);      \
    static_assert(offsetof(T, kernel_addr) == 28);  \
    static_assert(offsetof(T, dst_addr) == 36);     \
    static_assert(offsetof(T, width) == 60);        \
    static_assert(offsetof(T, height) == 72);

// kh x kw f32 weights row by row; is_packed: one interleaved three-channel
// image described by element 0 of the per-plane fields. Each row slice goes
// to dst_addr + first row x dst_stride x (dst_row_scale + 1).
typedef struct __attribute__((packed)) cv_gaussinan_blur_param_t {
    CV_FILTER_PLANE_FIELDS
    int32_t kw;
    int32_t kh;
    int32_t src_stride[3];
    int32_t dst_stride[3];
    float aux_value;  // not read
    int32_t is_packed;
    int32_t dst_row_scale;
} cv_gaussinan_blur_param_t;
static_assert(sizeof(cv_gaussinan_blur_param_t) == 128);
CV_FILTER_PLANE_OFFSETS(cv_gaussinan_blur_param_t)
static_assert(offsetof(cv_gaussinan_blur_param_t, kw) == 84);
static_assert(offsetof(cv_gaussinan_blur_param_t, kh) == 88);
static_assert(offsetof(cv_gaussinan_blur_param_t, src_stride) == 92);
static_assert(offsetof(cv_gaussinan_blur_param_t, dst_stride) == 104);
static_assert(offsetof(cv_gaussinan_blur_param_t, aux_value) == 116);
static_assert(offsetof(cv_gaussinan_blur_param_t, is_packed) == 120);
static_assert(offsetof(cv_gaussinan_blur_param_t, dst_row_scale) == 124);

// Plane 0 only, rows packed on both sides; kernel_addr holds 9 signed bytes.
typedef struct __attribute__((packed)) cv_laplacian_param_t {
    CV_FILTER_PLANE_FIELDS
} cv_laplacian_param_t;
static_assert(sizeof(cv_laplacian_param_t) == 84);
CV_FILTER_PLANE_OFFSETS(cv_laplacian_param_t)

// 25 f32 weights row by row; output (width + 1) / 2 x (height + 1) / 2.
typedef struct __attribute__((packed)) cv_pyramid_param_t {
    uint64_t src_addr;
    uint64_t kernel_addr;
    uint64_t dst_addr;
    int32_t width;
    int32_t height;
    int32_t dst_width;
    uint8_t unused[4];
    int32_t src_stride;
    int32_t dst_stride;
} cv_pyramid_param_t;
static_assert(sizeof(cv_pyramid_param_t) == 48);
static_assert(offsetof(cv_pyramid_param_t, width) == 24);
static_assert(offsetof(cv_pyramid_param_t, dst_width) == 32);
static_assert(offsetof(cv_pyramid_param_t, src_stride) == 40);
static_assert(offsetof(cv_pyramid_param_t, dst_stride) == 44);

QK_EXTERN_C_BEGIN
// Each takes a pointer to its record (any alignment).
QK_EXPORT void cv_gaussinan_blur_(const void *param);
QK_EXPORT void cv_laplacian(const void *param);
QK_EXPORT void cv_pyramid(const void *param);
QK_EXTERN_C_END

#endif
