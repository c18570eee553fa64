#ifndef QK_DEVICE_CV_WARP_H
#define QK_DEVICE_CV_WARP_H

// Affine and perspective warps of multi-plane images: bilinear
// interpolation (8-bit or FP32 samples) and nearest-neighbour sampling
// (8-bit samples). Positions outside the source take the nearest border
// pixel. Records are packed little-endian; the kernels read them in place.
// Scratch buffers are gather operands and must start on 64-byte boundaries.

#include <stddef.h>
#include <stdint.h>

#include "qk_export.h"

typedef struct __attribute__((packed)) cv_api_warp_affine_bilinear_param_t {
    uint64_t src;            // channels planes of src_h x src_w samples
    uint64_t dst;            // channels planes of dst_h x dst_w samples
    uint64_t reserved;
    uint64_t plane_buf[3];   // copy of source plane p
    uint64_t gather_buf[2];  // gather results, used alternately
    uint64_t corner_buf[4];  // bottom-left, top-left, bottom-right, top-right
    int32_t src_is_u8;       // 0: FP32 source samples, else 8-bit
    int32_t dst_is_u8;       // 1: 8-bit output samples, else FP32
    float m[6];              // X = m0 x + m1 y + m2, Y = m3 x + m4 y + m5
    int32_t channels;        // 1 or 3
    int32_t src_h, src_w, dst_h, dst_w;
} cv_api_warp_affine_bilinear_param_t;
static_assert(sizeof(cv_api_warp_affine_bilinear_param_t) == 148);
static_assert(offsetof(cv_api_warp_affine_bilinear_param_t, corner_buf) == 64);
static_assert(offsetof(cv_api_warp_affine_bilinear_param_t, m) == 104);
static_assert(offsetof(cv_api_warp_affine_bilinear_param_t, channels) == 128);
static_assert(offsetof(cv_api_warp_affine_bilinear_param_t, dst_w) == 144);

typedef struct __attribute__((packed)) qk_cv_warp_perspective_param_t {
    uint64_t src;         // 3 planes of src_h x src_w bytes
    uint64_t dst;         // 3 planes of dst_h x dst_w bytes
    uint64_t index_buf;   // 32-bit source indices
    uint64_t plane_buf;   // copy of one source plane
    uint64_t gather_buf;  // one gathered plane
    float m[9];           // row-major 3 x 3
    int32_t param0, param1, ignored;
    int32_t src_h, src_w, dst_h, dst_w;
} qk_cv_warp_perspective_param_t;
static_assert(sizeof(qk_cv_warp_perspective_param_t) == 104);
static_assert(offsetof(qk_cv_warp_perspective_param_t, m) == 40);
static_assert(offsetof(qk_cv_warp_perspective_param_t, src_h) == 88);

typedef qk_cv_warp_perspective_param_t cv_api_warp_perspective_bilinear_param_t;

typedef struct __attribute__((packed)) qk_cv_warp_affine_param_t {
    uint64_t src;         // 3 planes of src_h x src_w bytes
    uint64_t dst;         // 3 planes of dst_h x dst_w bytes
    uint64_t index_buf;   // dst_h x dst_w 32-bit source indices
    uint64_t plane_buf;   // copy of one source plane
    uint64_t gather_buf;  // one gathered plane
    float m[6];           // row-major 2 x 3; m2 and m5 are raised by 0.5 per call
    int32_t param0, param1, ignored;
    int32_t src_h, src_w, dst_h, dst_w;
} qk_cv_warp_affine_param_t;
static_assert(sizeof(qk_cv_warp_affine_param_t) == 92);
static_assert(offsetof(qk_cv_warp_affine_param_t, m) == 40);
static_assert(offsetof(qk_cv_warp_affine_param_t, src_h) == 76);

QK_EXTERN_C_BEGIN
QK_EXPORT void cv_api_warp_affine_bilinear_t9k(const void *param);
QK_EXPORT void cv_api_warp_perspective_bilinear_t9k(const void *param);
QK_EXPORT void qk_cv_warp_affine_t9k(const void *param);
QK_EXPORT void qk_cv_warp_perspective_t9k(const void *param);
QK_EXTERN_C_END

#endif
