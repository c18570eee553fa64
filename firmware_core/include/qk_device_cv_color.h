#ifndef QK_DEVICE_CV_COLOR_H
#define QK_DEVICE_CV_COLOR_H

// Colour conversion kernels on 8-bit image planes: three colour planes to
// Y, U, V (U and V at full size), and 4:2:0 YUV (planar, or semi-planar with
// interleaved chroma) to three colour planes, and a Bayer mosaic to three
// planes. Records are packed
// little-endian; the kernels read them in place, field by field.

#include <stddef.h>
#include <stdint.h>

#include "qk_export.h"

// Up to four images of height x width pixels, rows packed.
typedef struct __attribute__((packed)) cv_rgb2yuv_param_t {
    uint64_t src_addr[4];  // planes R, G, B one after another
    uint64_t y_addr[4];
    uint64_t u_addr[4];
    uint64_t v_addr[4];
    int32_t height;
    int32_t width;
    int32_t image_num;
} cv_rgb2yuv_param_t;
static_assert(sizeof(cv_rgb2yuv_param_t) == 140);
static_assert(offsetof(cv_rgb2yuv_param_t, y_addr) == 32);
static_assert(offsetof(cv_rgb2yuv_param_t, u_addr) == 64);
static_assert(offsetof(cv_rgb2yuv_param_t, v_addr) == 96);
static_assert(offsetof(cv_rgb2yuv_param_t, height) == 128);
static_assert(offsetof(cv_rgb2yuv_param_t, width) == 132);
static_assert(offsetof(cv_rgb2yuv_param_t, image_num) == 136);

// The fields both YUV-to-colour records start with. format 0: planar U and V
// of height/2 x width/2; 3 and 4: one interleaved chroma plane at u_addr of
// height/2 x width bytes, U at even bytes.
#define CV_YUV2RGB_FIELDS \
    uint64_t y_addr;      \
    uint64_t u_addr;      \
    uint64_t v_addr;      \
    uint64_t dst_addr;    \
    int32_t width;        \
    int32_t height;
#define CV_YUV2RGB_OFFSETS(T)                  \
    static_assert(offsetof(T, u_addr) == 8);   \
    static_assert(offsetof(T, v_addr) == 16);  \
    static_assert(offsetof(T, dst_addr) == 24); \
    static_assert(offsetof(T, width) == 32);   \
    static_assert(offsetof(T, height) == 36);

// Output planes R, G, B of 8-bit elements.
typedef struct __attribute__((packed)) cv_yuv2rgb_param_t {
    CV_YUV2RGB_FIELDS
    uint8_t unused[12];
    int32_t format;
} cv_yuv2rgb_param_t;
static_assert(sizeof(cv_yuv2rgb_param_t) == 56);
CV_YUV2RGB_OFFSETS(cv_yuv2rgb_param_t)
static_assert(offsetof(cv_yuv2rgb_param_t, format) == 52);

// Output planes B, G, R; out_type 0: f32, 1: 8-bit, other: f16.
typedef struct __attribute__((packed)) qecv_yuv2rgb_formula_param_t {
    CV_YUV2RGB_FIELDS
    int32_t format;
    uint8_t unused[4];
    int32_t out_type;
} qecv_yuv2rgb_formula_param_t;
static_assert(sizeof(qecv_yuv2rgb_formula_param_t) == 52);
CV_YUV2RGB_OFFSETS(qecv_yuv2rgb_formula_param_t)
static_assert(offsetof(qecv_yuv2rgb_formula_param_t, format) == 40);
static_assert(offsetof(qecv_yuv2rgb_formula_param_t, out_type) == 48);

// A raw Bayer mosaic (height x width bytes, both even) to three planes of
// height x width bytes at dst_addr, one after another, by a host-supplied
// 3 x 3 integer convolution: the 6912-byte weight table holds 12 output
// channels x 9 taps x 64 bytes (one byte per input channel). The work areas
// hold (height + 1) x width bytes, the padded mosaics (height + 1) x
// (width + 1).
typedef struct __attribute__((packed)) cv_bayer2rgb_param_t {
    int32_t width;
    int32_t height;
    uint64_t src_addr;
    uint64_t dst_addr;
    uint64_t work0_addr;
    uint64_t work1_addr;
    uint64_t pad_tl_addr;  // a mirrored row on top and a mirrored column on the left
    uint64_t pad_br_addr;  // a mirrored row at the bottom and a mirrored column on the right
    uint64_t kernel_addr;
} cv_bayer2rgb_param_t;
static_assert(sizeof(cv_bayer2rgb_param_t) == 64);
static_assert(offsetof(cv_bayer2rgb_param_t, src_addr) == 8);
static_assert(offsetof(cv_bayer2rgb_param_t, dst_addr) == 16);
static_assert(offsetof(cv_bayer2rgb_param_t, work0_addr) == 24);
static_assert(offsetof(cv_bayer2rgb_param_t, work1_addr) == 32);
static_assert(offsetof(cv_bayer2rgb_param_t, pad_tl_addr) == 40);
static_assert(offsetof(cv_bayer2rgb_param_t, pad_br_addr) == 48);
static_assert(offsetof(cv_bayer2rgb_param_t, kernel_addr) == 56);

QK_EXTERN_C_BEGIN
// Each takes a pointer to its record (any alignment).
QK_EXPORT void cv_rgb2yuv_(const void *param);
QK_EXPORT void cv_yuv2rgb(const void *param);
QK_EXPORT void cv_bayer2rgb(const void *param);
QK_EXPORT void qecv_yuv2rgb_formula_t9k(const void *param);
QK_EXTERN_C_END

#endif
