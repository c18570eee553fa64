#ifndef QK_DEVICE_CV_PIXEL_H
#define QK_DEVICE_CV_PIXEL_H

// Per-pixel kernels on 8-bit unsigned image planes: absolute difference,
// weighted sum, bitwise logic and thresholds. One to three planes, each with
// its own addresses, width, height and row strides (bytes). Records are
// packed little-endian; the kernels read them in place, field by field.

#include <stddef.h>
#include <stdint.h>

#include "qk_export.h"

// The 136 bytes the records of two input images share, and their offsets.
#define CV_TWO_INPUT_PLANE_FIELDS                                 \
    int32_t channels;        /* planes, 1 to 3 */                 \
    uint64_t src0_addr[3];   /* first image, plane i */           \
    uint64_t src1_addr[3];   /* second image, plane i */          \
    uint64_t dst_addr[3];    /* result, plane i */                \
    int32_t width[3];        /* pixels per row */                 \
    int32_t height[3];       /* rows */                           \
    int32_t src0_stride[3];  /* bytes between rows */             \
    int32_t src1_stride[3];                                       \
    int32_t dst_stride[3];
#define CV_TWO_INPUT_PLANE_OFFSETS(T)             \
    static_assert(offsetof(T, channels) == 0);    \
    static_assert(offsetof(T, src0_addr) == 4);   \
    static_assert(offsetof(T, src1_addr) == 28);  \
    static_assert(offsetof(T, dst_addr) == 52);   \
    static_assert(offsetof(T, width) == 76);      \
    static_assert(offsetof(T, height) == 88);     \
    static_assert(offsetof(T, src0_stride) == 100); \
    static_assert(offsetof(T, src1_stride) == 112); \
    static_assert(offsetof(T, dst_stride) == 124);

typedef struct __attribute__((packed)) cv_absdiff_param_t {
    CV_TWO_INPUT_PLANE_FIELDS
} cv_absdiff_param_t;
static_assert(sizeof(cv_absdiff_param_t) == 136);
CV_TWO_INPUT_PLANE_OFFSETS(cv_absdiff_param_t)

// alpha * a + beta * b + gamma.
typedef struct __attribute__((packed)) cv_add_weighted_param_t {
    CV_TWO_INPUT_PLANE_FIELDS
    float alpha;
    float beta;
    float gamma;
} cv_add_weighted_param_t;
static_assert(sizeof(cv_add_weighted_param_t) == 148);
CV_TWO_INPUT_PLANE_OFFSETS(cv_add_weighted_param_t)
static_assert(offsetof(cv_add_weighted_param_t, alpha) == 136);
static_assert(offsetof(cv_add_weighted_param_t, beta) == 140);
static_assert(offsetof(cv_add_weighted_param_t, gamma) == 144);

// op 7 and, 8 or, 9 xor; any other op stores the first image.
typedef struct __attribute__((packed)) cv_bitwise_param_t {
    CV_TWO_INPUT_PLANE_FIELDS
    int32_t op;
} cv_bitwise_param_t;
static_assert(sizeof(cv_bitwise_param_t) == 140);
CV_TWO_INPUT_PLANE_OFFSETS(cv_bitwise_param_t)
static_assert(offsetof(cv_bitwise_param_t, op) == 136);

// type 0 two-level, 1 two-level inverted, 2 truncate, 3 to zero, 4 to zero
// inverted.
typedef struct __attribute__((packed)) cv_threshold_param_t {
    int32_t channels;
    uint64_t src_addr[3];
    uint64_t dst_addr[3];
    int32_t width[3];
    int32_t height[3];
    int32_t src_stride[3];
    int32_t dst_stride[3];
    int32_t type;
    uint32_t thresh;     // 0 to 255
    uint32_t max_value;  // 0 to 255
} cv_threshold_param_t;
static_assert(sizeof(cv_threshold_param_t) == 112);
static_assert(offsetof(cv_threshold_param_t, channels) == 0);
static_assert(offsetof(cv_threshold_param_t, src_addr) == 4);
static_assert(offsetof(cv_threshold_param_t, dst_addr) == 28);
static_assert(offsetof(cv_threshold_param_t, width) == 52);
static_assert(offsetof(cv_threshold_param_t, height) == 64);
static_assert(offsetof(cv_threshold_param_t, src_stride) == 76);
static_assert(offsetof(cv_threshold_param_t, dst_stride) == 88);
static_assert(offsetof(cv_threshold_param_t, type) == 100);
static_assert(offsetof(cv_threshold_param_t, thresh) == 104);
static_assert(offsetof(cv_threshold_param_t, max_value) == 108);

QK_EXTERN_C_BEGIN
// Each takes a pointer to its record (any alignment).
QK_EXPORT void cv_absdiff(const void *param);
QK_EXPORT void cv_add_weighted(const void *param);
QK_EXPORT void cv_bitwise(const void *param);
QK_EXPORT void cv_threshold(const void *param);
QK_EXTERN_C_END

#endif
