#ifndef NODECHIP_PSROI_POOLING_H
#define NODECHIP_PSROI_POOLING_H

// Position-sensitive ROI pooling with a decode of all ROIs at once: the
// decode writes every ROI's bin rectangles, bin sizes and per-bin scales to a
// scratch area; the pooling averages each bin of each output channel over
// its own input channel group. The request of id 54.

#include <stddef.h>
#include <stdint.h>

#include "common_def.h"
#include "qk_export.h"

// Id 54.
typedef struct __attribute__((packed)) qk_api_psroi_pooling_t {
    uint64_t input_addr;
    uint64_t output_addr;
    uint64_t rois_addr;
    uint64_t scratch_addr;
    int32_t input_n;  // 0 skips the request
    int32_t input_c;
    int32_t input_h;
    int32_t input_w;
    int32_t output_dim;  // D
    int32_t group_size;  // G, also the pooled height and width
    int32_t roi_num;     // R
    float spatial_scale;
    int32_t dtype;  // qk_data_type_t
} qk_api_psroi_pooling_t;
static_assert(sizeof(qk_api_psroi_pooling_t) == 68);
static_assert(offsetof(qk_api_psroi_pooling_t, output_addr) == 8);
static_assert(offsetof(qk_api_psroi_pooling_t, rois_addr) == 16);
static_assert(offsetof(qk_api_psroi_pooling_t, scratch_addr) == 24);
static_assert(offsetof(qk_api_psroi_pooling_t, input_n) == 32);
static_assert(offsetof(qk_api_psroi_pooling_t, input_h) == 40);
static_assert(offsetof(qk_api_psroi_pooling_t, output_dim) == 48);
static_assert(offsetof(qk_api_psroi_pooling_t, group_size) == 52);
static_assert(offsetof(qk_api_psroi_pooling_t, roi_num) == 56);
static_assert(offsetof(qk_api_psroi_pooling_t, spatial_scale) == 60);
static_assert(offsetof(qk_api_psroi_pooling_t, dtype) == 64);
// Line of the request's size check, printed with this header's path.
#define QK_API_PSROI_POOLING_SIZE_LINE 31

QK_EXTERN_C_BEGIN

// Decodes R ROIs (five FP32 each: batch index, x1, y1, x2, y2) into the
// three scratch areas: G x G bin rectangles (four INT16 each), the bin width
// and height, and G x G scale factors per ROI. position_sensitive shifts the
// rows of bin k by k x H. Returns 0.
QK_EXPORT int nodechip_roi_decode(global_addr_t rois_addr, global_addr_t scratch_addr,
                                  int32_t input_h, int32_t input_w, int32_t group_size,
                                  int32_t roi_num, float spatial_scale,
                                  int32_t position_sensitive);

QK_EXPORT void nodechip_psroi_pooling(global_addr_t input_addr, global_addr_t output_addr,
                                      global_addr_t rois_addr, global_addr_t scratch_addr,
                                      int32_t input_n, int32_t input_c, float spatial_scale,
                                      int32_t input_h, int32_t input_w, int32_t output_dim,
                                      int32_t group_size, int32_t roi_num, data_type_t dtype);

QK_EXTERN_C_END

namespace qk {
// Body of the id 54 row (record of sizeof(qk_api_psroi_pooling_t)).
void api_psroi_pooling_request(const void *record);
}  // namespace qk

#endif
