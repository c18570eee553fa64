#ifndef NODECHIP_BILINEAR_INTERPOLATE_H
#define NODECHIP_BILINEAR_INTERPOLATE_H

// Bilinear sampling of a C x H x W feature map at P fractional points: the
// request record of id 78, the layer and its handler.

#include <stddef.h>
#include <stdint.h>

#include "common_def.h"
#include "qk_export.h"

// Id 78: the operands in the layer's order.
typedef struct __attribute__((packed)) qk_api_bilinear_interpolate_t {
    uint64_t input_global_addr;   // C x H x W feature map
    uint64_t coord_h_global_addr; // P FP32 row positions
    uint64_t coord_w_global_addr; // P FP32 column positions
    uint64_t output_global_addr;  // C x P samples
    int32_t input_c;
    int32_t input_h;
    int32_t input_w;
    int32_t point_num;
    int32_t mode;      // 0 is not implemented; any other value samples
    int32_t border;    // border convention: 0 or nonzero
    int32_t dtype;     // qk_data_type_t
} qk_api_bilinear_interpolate_t;
static_assert(sizeof(qk_api_bilinear_interpolate_t) == 60); constexpr int QK_API_BILINEAR_INTERPOLATE_SIZE_LINE = __LINE__;
static_assert(offsetof(qk_api_bilinear_interpolate_t, coord_h_global_addr) == 8);
static_assert(offsetof(qk_api_bilinear_interpolate_t, coord_w_global_addr) == 16);
static_assert(offsetof(qk_api_bilinear_interpolate_t, output_global_addr) == 24);
static_assert(offsetof(qk_api_bilinear_interpolate_t, input_c) == 32);
static_assert(offsetof(qk_api_bilinear_interpolate_t, input_h) == 36);
static_assert(offsetof(qk_api_bilinear_interpolate_t, input_w) == 40);
static_assert(offsetof(qk_api_bilinear_interpolate_t, point_num) == 44);
static_assert(offsetof(qk_api_bilinear_interpolate_t, mode) == 48);
static_assert(offsetof(qk_api_bilinear_interpolate_t, border) == 52);
static_assert(offsetof(qk_api_bilinear_interpolate_t, dtype) == 56);

QK_EXTERN_C_BEGIN

// Output element (c, p), at c x P + p, is the bilinear blend of the four
// pixels around (coord_h[p], coord_w[p]) of channel c; a corner outside the
// map contributes 0. Border convention 0 blends a point within one pixel of
// the map's edge with zeros beyond it; any other convention repeats the last
// row and column and drops points left of or above the map. Float types only.
QK_EXPORT void nodechip_bilinear_interpolate(global_addr_t input, global_addr_t coord_h,
                                             global_addr_t coord_w, global_addr_t output,
                                             int C, int H, int W, int P, int mode, int border,
                                             data_type_t dtype);

// Handler of id 78: size check, tpu_initialize, the layer, tpu_poll; result 0.
QK_EXPORT int32_t qk_api_bilinear_interpolate(const void *payload, uint32_t size);

QK_EXTERN_C_END

#endif
