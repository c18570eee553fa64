#ifndef NODECHIP_ROI_POOLING_H
#define NODECHIP_ROI_POOLING_H

// ROI pooling over a float feature map in global memory: every ROI becomes
// pooled_h x pooled_w bins, the maximum of each bin (plain form) or the
// average of its own input channel group (position-sensitive form); the
// request of id 48 and the entry adaptor of the dynamic runtime.

#include <stddef.h>
#include <stdint.h>

#include "common_def.h"
#include "qk_export.h"

// The layer's parameters as the compiled stream holds them.
typedef struct __attribute__((packed)) roipooling_global_param_t {
    int32_t pooled_h;
    int32_t pooled_w;
    float spatial_scale;
    int32_t position_sensitive;
} roipooling_global_param_t;
static_assert(sizeof(roipooling_global_param_t) == 16);
static_assert(offsetof(roipooling_global_param_t, spatial_scale) == 8);
static_assert(offsetof(roipooling_global_param_t, position_sensitive) == 12);

// Id 48.
typedef struct __attribute__((packed)) qk_api_roi_pooling_t {
    uint64_t input_addr;
    uint64_t rois_addr;
    uint64_t output_addr;
    int32_t input_n;  // 0 skips the request
    int32_t input_c;
    int32_t input_h;
    int32_t input_w;
    int32_t roi_num;
    int32_t roi_len;
    int32_t pooled_h;
    int32_t pooled_w;
    float spatial_scale;
    int32_t position_sensitive;
    int32_t dtype;  // qk_data_type_t
} qk_api_roi_pooling_t;
static_assert(sizeof(qk_api_roi_pooling_t) == 68);
static_assert(offsetof(qk_api_roi_pooling_t, rois_addr) == 8);
static_assert(offsetof(qk_api_roi_pooling_t, output_addr) == 16);
static_assert(offsetof(qk_api_roi_pooling_t, input_n) == 24);
static_assert(offsetof(qk_api_roi_pooling_t, input_w) == 36);
static_assert(offsetof(qk_api_roi_pooling_t, roi_num) == 40);
static_assert(offsetof(qk_api_roi_pooling_t, roi_len) == 44);
static_assert(offsetof(qk_api_roi_pooling_t, pooled_h) == 48);
static_assert(offsetof(qk_api_roi_pooling_t, pooled_w) == 52);
static_assert(offsetof(qk_api_roi_pooling_t, spatial_scale) == 56);
static_assert(offsetof(qk_api_roi_pooling_t, position_sensitive) == 60);
static_assert(offsetof(qk_api_roi_pooling_t, dtype) == 64);
// Line of the request's size check, printed with this header's path.
#define QK_API_ROI_POOLING_SIZE_LINE 43

QK_EXTERN_C_BEGIN

QK_EXPORT void nodechip_roi_pooling(global_addr_t input_addr, global_addr_t rois_addr,
                                    global_addr_t output_addr, int32_t input_n, int32_t input_c,
                                    int32_t input_h, int32_t input_w, int32_t roi_num,
                                    int32_t roi_len, int32_t pooled_h, int32_t pooled_w,
                                    float spatial_scale, int32_t position_sensitive,
                                    data_type_t dtype);

// Inputs: the feature map and the ROIs (roi_num x roi_len); output: the
// pooled blocks.
QK_EXPORT void api_roi_pooling_global(const tensor_spec_t *input_specs,
                                      const tensor_spec_t *output_specs,
                                      const roipooling_global_param_t *param);

QK_EXTERN_C_END

namespace qk {

// Slice plan of one ROI's bins: channel groups of 64 per slice and slice
// count, bin rows per slice and their slice count, bin columns per slice and
// their slice count, and whether any plan fits.
struct roi_slice_info {
    int cgroups, csecs;
    int phslice, phsecs;
    int pwslice, pwsecs;
    bool is_valid;
};

// The bins of one ROI and their channels split over mem_size bytes per lane.
roi_slice_info get_slice_info_nps(int mem_size, int channels, int pooled_h, int pooled_w,
                                  int max_bin_h, int max_bin_w, data_type_t dtype);

// The three plans of the position-sensitive form.
enum class roi_ps_plan { whole, row_block, per_bin };
roi_ps_plan roi_ps_plan_of(int mem_size, int c_out, int pooled_h, int pooled_w, int input_h,
                           int input_w, int max_bin_h, int max_bin_w, data_type_t dtype,
                           roi_slice_info *info);

// Body of the id 48 row (record of sizeof(qk_api_roi_pooling_t)).
void api_roi_pooling_request(const void *record);

}  // namespace qk

#endif
