#ifndef NODECHIP_SSD_DETECT_OUT_H
#define NODECHIP_SSD_DETECT_OUT_H

// The SSD detection output layer: per-prior box offsets and class
// confidences of a batch in, per-class suppressed, keep_top_k-capped corner
// records (image, label, score, xmin, ymin, xmax, ymax) out; its request
// (id 50) and its dynamic-runtime entry.

#include <stddef.h>
#include <stdint.h>

#include "common_def.h"
#include "qk_export.h"

// Id 50.
typedef struct __attribute__((packed)) qk_api_ssd_detect_out_t {
    uint64_t loc_addr;     // offsets (layout 0) or decoded boxes (layout 1)
    uint64_t conf_addr;    // confidences
    uint64_t prior_addr;   // prior boxes, then their variances (layout 0)
    uint64_t output_addr;  // records
    int32_t batch_num;
    int32_t num_priors;
    int32_t num_classes;
    int32_t num_loc_classes;
    int32_t share_location;
    int32_t background_label_id;
    int32_t top_k;
    int32_t code_type;
    int32_t keep_top_k;
    int32_t variance_encoded_in_target;
    float nms_threshold;
    float confidence_threshold;
    float eta;
    int32_t box_layout;
} qk_api_ssd_detect_out_t;
static_assert(sizeof(qk_api_ssd_detect_out_t) == 88);
static_assert(offsetof(qk_api_ssd_detect_out_t, loc_addr) == 0);
static_assert(offsetof(qk_api_ssd_detect_out_t, conf_addr) == 8);
static_assert(offsetof(qk_api_ssd_detect_out_t, prior_addr) == 16);
static_assert(offsetof(qk_api_ssd_detect_out_t, output_addr) == 24);
static_assert(offsetof(qk_api_ssd_detect_out_t, batch_num) == 32);
static_assert(offsetof(qk_api_ssd_detect_out_t, num_priors) == 36);
static_assert(offsetof(qk_api_ssd_detect_out_t, num_classes) == 40);
static_assert(offsetof(qk_api_ssd_detect_out_t, num_loc_classes) == 44);
static_assert(offsetof(qk_api_ssd_detect_out_t, share_location) == 48);
static_assert(offsetof(qk_api_ssd_detect_out_t, background_label_id) == 52);
static_assert(offsetof(qk_api_ssd_detect_out_t, top_k) == 56);
static_assert(offsetof(qk_api_ssd_detect_out_t, code_type) == 60);
static_assert(offsetof(qk_api_ssd_detect_out_t, keep_top_k) == 64);
static_assert(offsetof(qk_api_ssd_detect_out_t, variance_encoded_in_target) == 68);
static_assert(offsetof(qk_api_ssd_detect_out_t, nms_threshold) == 72);
static_assert(offsetof(qk_api_ssd_detect_out_t, confidence_threshold) == 76);
static_assert(offsetof(qk_api_ssd_detect_out_t, eta) == 80);
static_assert(offsetof(qk_api_ssd_detect_out_t, box_layout) == 84);

// The layer's record in a compiled dynamic stream; the 32-bit word after it
// receives the detection count.
typedef struct __attribute__((packed)) ssd_detect_out_spec_t {
    int32_t num_classes;
    int32_t share_location;
    int32_t background_label_id;
    int32_t code_type;  // 2: centre-size coding
    int32_t variance_encoded_in_target;
    int32_t keep_top_k;
    float confidence_threshold;
    float nms_threshold;
    float eta;
    int32_t top_k;
    int32_t box_layout;
} ssd_detect_out_spec_t;
static_assert(sizeof(ssd_detect_out_spec_t) == 44);
static_assert(offsetof(ssd_detect_out_spec_t, num_classes) == 0);
static_assert(offsetof(ssd_detect_out_spec_t, share_location) == 4);
static_assert(offsetof(ssd_detect_out_spec_t, background_label_id) == 8);
static_assert(offsetof(ssd_detect_out_spec_t, code_type) == 12);
static_assert(offsetof(ssd_detect_out_spec_t, variance_encoded_in_target) == 16);
static_assert(offsetof(ssd_detect_out_spec_t, keep_top_k) == 20);
static_assert(offsetof(ssd_detect_out_spec_t, confidence_threshold) == 24);
static_assert(offsetof(ssd_detect_out_spec_t, nms_threshold) == 28);
static_assert(offsetof(ssd_detect_out_spec_t, eta) == 32);
static_assert(offsetof(ssd_detect_out_spec_t, top_k) == 36);
static_assert(offsetof(ssd_detect_out_spec_t, box_layout) == 40);
#define SSD_DETECT_OUT_COUNT_OFFSET 44

// Line of the handler's size check, printed with this header's path.
#define QK_API_SSD_DETECT_OUT_SIZE_CHECK_LINE 103

QK_EXTERN_C_BEGIN

// The layer. The detection count (or N after the no-detection records) goes
// to *detected_num when it is given.
QK_EXPORT void nodechip_ssd_detect_out(
    global_addr_t loc_addr, global_addr_t conf_addr, global_addr_t prior_addr,
    global_addr_t output_addr, int32_t batch_num, int32_t num_priors, int32_t num_classes,
    int32_t num_loc_classes, int32_t share_location, int32_t background_label_id, int32_t top_k,
    int32_t code_type, int32_t keep_top_k, int32_t variance_encoded_in_target,
    float nms_threshold, float confidence_threshold, float eta, int32_t box_layout,
    int32_t *detected_num);

// The dynamic runtime's entry: inputs (location, confidence, prior), the
// output, the layer record; the count into the word at SSD_DETECT_OUT_COUNT_OFFSET.
QK_EXPORT void api_ssd_detect_out(const tensor_spec_t *input, const tensor_spec_t *output,
                                  void *spec);

// Id 50: size check, tpu_initialize, the layer, tpu_poll; the detection
// count goes to register SHARE_REG_MESSAGE_COUNT. Returns 0.
QK_EXPORT int32_t qk_api_ssd_detect_out(const void *payload, uint32_t size);

QK_EXTERN_C_END

#endif
