#ifndef NODECHIP_ROI_ALIGN_H
#define NODECHIP_ROI_ALIGN_H

// ROI align over a float feature map in global memory: every ROI becomes
// pooled_height x pooled_width bins, each the mean of a grid of bilinear
// samples, in the plain or the position-sensitive form; the request of id 52
// and the entry adaptor of the dynamic runtime.

#include <stddef.h>
#include <stdint.h>

#include "common_def.h"
#include "qk_export.h"

// The layer's parameters as the compiled stream holds them.
typedef struct __attribute__((packed)) roi_align_spec_t {
    int32_t pooled_height;
    int32_t pooled_width;
    float spatial_scale;
    int32_t sampling_ratio;      // 0 or less: adaptive
    int32_t position_sensitive;  // non-zero: position-sensitive pooling
    int32_t aligned;             // non-zero: half a pixel off the scaled coordinates
    int32_t plat;                // tiny-ROI convention, 0 or 1
} roi_align_spec_t;
static_assert(sizeof(roi_align_spec_t) == 28);
static_assert(offsetof(roi_align_spec_t, spatial_scale) == 8);
static_assert(offsetof(roi_align_spec_t, plat) == 24);

// Id 52.
typedef struct __attribute__((packed)) qk_api_roi_align_t {
    uint64_t input_addr;
    uint64_t rois_addr;
    uint64_t output_addr;
    int32_t input_n;
    int32_t input_c;
    int32_t input_h;
    int32_t input_w;
    int32_t roi_num;
    int32_t roi_len;
    int32_t pooled_height;
    int32_t pooled_width;
    float spatial_scale;
    int32_t sampling_ratio;
    int32_t position_sensitive;
    int32_t aligned;
    int32_t plat;
    int32_t dtype;  // qk_data_type_t
} qk_api_roi_align_t;
static_assert(sizeof(qk_api_roi_align_t) == 80);
static_assert(offsetof(qk_api_roi_align_t, rois_addr) == 8);
static_assert(offsetof(qk_api_roi_align_t, output_addr) == 16);
static_assert(offsetof(qk_api_roi_align_t, input_n) == 24);
static_assert(offsetof(qk_api_roi_align_t, input_w) == 36);
static_assert(offsetof(qk_api_roi_align_t, roi_num) == 40);
static_assert(offsetof(qk_api_roi_align_t, roi_len) == 44);
static_assert(offsetof(qk_api_roi_align_t, pooled_height) == 48);
static_assert(offsetof(qk_api_roi_align_t, pooled_width) == 52);
static_assert(offsetof(qk_api_roi_align_t, spatial_scale) == 56);
static_assert(offsetof(qk_api_roi_align_t, sampling_ratio) == 60);
static_assert(offsetof(qk_api_roi_align_t, position_sensitive) == 64);
static_assert(offsetof(qk_api_roi_align_t, aligned) == 68);
static_assert(offsetof(qk_api_roi_align_t, plat) == 72);
static_assert(offsetof(qk_api_roi_align_t, dtype) == 76);
// Line of the request's size check, printed with this header's path.
#define QK_API_ROI_ALIGN_SIZE_CHECK_LINE 49

QK_EXTERN_C_BEGIN

QK_EXPORT void nodechip_roi_align_parallel(global_addr_t input_addr, global_addr_t rois_addr,
                                           global_addr_t output_addr, int32_t input_n,
                                           int32_t input_c, int32_t input_h,
                                           float spatial_scale, int32_t input_w,
                                           int32_t roi_num, int32_t roi_len,
                                           int32_t pooled_height, int32_t pooled_width,
                                           int32_t sampling_ratio, int32_t position_sensitive,
                                           int32_t aligned, int32_t plat, data_type_t dtype);

// Inputs: the feature map and the ROIs; output: the pooled blocks.
QK_EXPORT void api_roi_align_global(const tensor_spec_t *input_specs,
                                    const tensor_spec_t *output_specs,
                                    const roi_align_spec_t *spec);

// Id 52: size check, tpu_initialize, the layer, tpu_poll. Returns 0.
QK_EXPORT int32_t qk_api_roi_align(const void *payload, uint32_t size);

QK_EXTERN_C_END

#endif
