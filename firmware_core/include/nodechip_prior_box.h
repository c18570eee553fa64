#ifndef NODECHIP_PRIOR_BOX_H
#define NODECHIP_PRIOR_BOX_H

// Prior boxes of one feature map of a single-shot detector: per cell of a
// layer_h x layer_w map, num_priors boxes (xmin, ymin, xmax, ymax) as
// fractions of the image, then in a second block of the same size their four
// variances. Output layout [2][layer_h][layer_w][num_priors][4], FP32 or
// INT8 (floor(v x 128 / int8_scale + 0.5) clamped to [-128, 127]).

#include <stddef.h>
#include <stdint.h>

#include "common_def.h"
#include "qk_export.h"

// Id 63. The first address is the layer's work area, not a feature map: the
// layer writes its index pattern and variances there (4 x (2 x num_priors x
// max(layer_h, layer_w) + var_size) bytes, 64-byte aligned).
typedef struct __attribute__((packed)) qk_api_prior_box_t {
    uint64_t work_global_addr;
    uint64_t output_global_addr;
    float min_sizes[8];
    float max_sizes[8];
    float aspect_ratios[8];
    float variances[8];
    int32_t min_size;           // entries of min_sizes, at most 8
    int32_t max_size;           // entries of max_sizes: 0 or min_size
    int32_t num_aspect_ratios;  // entries of aspect_ratios, 1 counted once
    int32_t var_size;           // entries of variances: 1 or 4
    float step_h;
    float step_w;
    int32_t img_h;
    int32_t img_w;
    int32_t layer_h;
    int32_t layer_w;
    int32_t num_priors;
    float offset;
    int32_t clip;
    float int8_scale;
    int32_t dtype;  // qk_data_type_t
} qk_api_prior_box_t;
static_assert(sizeof(qk_api_prior_box_t) == 204); constexpr int QK_API_PRIOR_BOX_SIZE_LINE = __LINE__;
static_assert(offsetof(qk_api_prior_box_t, min_sizes) == 16);
static_assert(offsetof(qk_api_prior_box_t, max_sizes) == 48);
static_assert(offsetof(qk_api_prior_box_t, aspect_ratios) == 80);
static_assert(offsetof(qk_api_prior_box_t, variances) == 112);
static_assert(offsetof(qk_api_prior_box_t, min_size) == 144);
static_assert(offsetof(qk_api_prior_box_t, var_size) == 156);
static_assert(offsetof(qk_api_prior_box_t, step_h) == 160);
static_assert(offsetof(qk_api_prior_box_t, step_w) == 164);
static_assert(offsetof(qk_api_prior_box_t, img_h) == 168);
static_assert(offsetof(qk_api_prior_box_t, num_priors) == 184);
static_assert(offsetof(qk_api_prior_box_t, offset) == 188);
static_assert(offsetof(qk_api_prior_box_t, clip) == 192);
static_assert(offsetof(qk_api_prior_box_t, int8_scale) == 196);
static_assert(offsetof(qk_api_prior_box_t, dtype) == 200);

// Parameter record of the dynamic prior-box layer.
typedef struct __attribute__((packed)) prior_box_spec_t {
    int32_t out_dims;
    int32_t out_shape[3];
    uint8_t reserved0[20];
    float min_sizes[8];
    int32_t min_size;
    float max_sizes[8];
    int32_t max_size;
    float aspect_ratios[8];
    int32_t num_aspect_ratios;
    float variances[8];
    int32_t var_size;
    int32_t num_priors;
    int32_t img_w;
    int32_t img_h;
    float step_w;
    float step_h;
    float offset;
    float int8_scale;
    int32_t layer_w;
    int32_t layer_h;
    int32_t input_img_w;
    int32_t input_img_h;
    int32_t precomputed_len;
    uint8_t precomputed;
    uint8_t reserved1;
    uint8_t clip;
    uint8_t reserved2[5];
} prior_box_spec_t;
static_assert(sizeof(prior_box_spec_t) == 236);
static_assert(offsetof(prior_box_spec_t, min_sizes) == 36);
static_assert(offsetof(prior_box_spec_t, min_size) == 68);
static_assert(offsetof(prior_box_spec_t, max_sizes) == 72);
static_assert(offsetof(prior_box_spec_t, max_size) == 104);
static_assert(offsetof(prior_box_spec_t, aspect_ratios) == 108);
static_assert(offsetof(prior_box_spec_t, num_aspect_ratios) == 140);
static_assert(offsetof(prior_box_spec_t, variances) == 144);
static_assert(offsetof(prior_box_spec_t, var_size) == 176);
static_assert(offsetof(prior_box_spec_t, num_priors) == 180);
static_assert(offsetof(prior_box_spec_t, step_w) == 192);
static_assert(offsetof(prior_box_spec_t, int8_scale) == 204);
static_assert(offsetof(prior_box_spec_t, layer_w) == 208);
static_assert(offsetof(prior_box_spec_t, precomputed_len) == 224);
static_assert(offsetof(prior_box_spec_t, precomputed) == 228);
static_assert(offsetof(prior_box_spec_t, clip) == 230);

QK_EXTERN_C_BEGIN

// The priors of one map into output. work holds the index pattern and the
// variances the processor writes first (or, with precomputed, the ready-made
// FP32 priors). The arrays are processor memory of at least the given counts
// (min_sizes and max_sizes of min_size entries when max_size is not 0).
// odtype DT_FP32 or DT_INT8. Issues commands only.
QK_EXPORT void nodechip_prior_box(global_addr_t work_global_addr,
                                  global_addr_t output_global_addr, const float *min_sizes,
                                  const float *max_sizes, const float *aspect_ratios,
                                  const float *variances, float step_h, float step_w,
                                  float offset, float int8_scale, int min_size, int max_size,
                                  int num_aspect_ratios, int var_size, int img_h, int img_w,
                                  int layer_h, int layer_w, int num_priors, int clip,
                                  int precomputed, data_type_t odtype);

// Handler of id 63: the record and its length in bytes; 0 once the work is
// complete.
QK_EXPORT int32_t qk_api_prior_box(const void *payload, uint32_t size);

QK_EXTERN_C_END

#endif
