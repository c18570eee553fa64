#ifndef NODECHIP_PROPOSAL_LAYER_H
#define NODECHIP_PROPOSAL_LAYER_H

// The region proposal layer: objectness scores and box deltas of one feature
// map for a batch of images in, at most 1000 suppressed proposals (batch
// index, x1, y1, x2, y2) per image out; its request (id 75) and its
// dynamic-runtime entry.

#include <stddef.h>
#include <stdint.h>

#include "common_def.h"
#include "qk_export.h"

// The layer's record in a compiled dynamic stream; the 32-bit word after it
// receives the proposal count.
typedef struct __attribute__((packed)) proposal_layer_spec_t {
    int32_t feat_stride;    // map stride in image pixels
    int32_t min_size;       // minimum box side, in units of the image scale
    int32_t pre_nms_topN;   // candidates kept per image before suppression; 0 keeps all
    int32_t post_nms_topN;  // survivors kept per image; 0 or less: no limit of its own
    float nms_thresh;
    float score_thresh;
    int32_t base_size;
    int32_t scales_num;  // 1 to 5
    int32_t ratios_num;  // 1 to 5
    int32_t anchor_scales[5];
    float anchor_ratios[5];  // height to width
    int32_t reserved;        // passed on, not read
    int32_t output_score;    // non-zero: the scores output is written too
} proposal_layer_spec_t;
static_assert(sizeof(proposal_layer_spec_t) == 84);
static_assert(offsetof(proposal_layer_spec_t, feat_stride) == 0);
static_assert(offsetof(proposal_layer_spec_t, min_size) == 4);
static_assert(offsetof(proposal_layer_spec_t, pre_nms_topN) == 8);
static_assert(offsetof(proposal_layer_spec_t, post_nms_topN) == 12);
static_assert(offsetof(proposal_layer_spec_t, nms_thresh) == 16);
static_assert(offsetof(proposal_layer_spec_t, score_thresh) == 20);
static_assert(offsetof(proposal_layer_spec_t, base_size) == 24);
static_assert(offsetof(proposal_layer_spec_t, scales_num) == 28);
static_assert(offsetof(proposal_layer_spec_t, ratios_num) == 32);
static_assert(offsetof(proposal_layer_spec_t, anchor_scales) == 36);
static_assert(offsetof(proposal_layer_spec_t, anchor_ratios) == 56);
static_assert(offsetof(proposal_layer_spec_t, reserved) == 76);
static_assert(offsetof(proposal_layer_spec_t, output_score) == 80);
#define PROPOSAL_LAYER_COUNT_OFFSET 84

// Id 75.
typedef struct __attribute__((packed)) qk_api_proposal_t {
    uint64_t input_addrs[3];  // scores, deltas, image information
    int32_t feat_stride;
    int32_t min_size;
    int32_t pre_nms_topN;
    int32_t post_nms_topN;
    float nms_thresh;
    float score_thresh;
    int32_t base_size;
    int32_t scales_num;       // 1 to 5
    int32_t ratios_num;       // 1 to 5
    float anchor_scales[5];   // whole values; the layer takes them as i32
    float anchor_ratios[5];
    int32_t batch_num;
    int32_t map_height;
    int32_t map_width;
    int32_t reserved;  // passed on, not read
    int32_t output_score;
    uint64_t output_addr;        // proposals, 5 x f32 each
    uint64_t score_output_addr;  // scores, when output_score is set
} qk_api_proposal_t;
static_assert(sizeof(qk_api_proposal_t) == 136);
static_assert(offsetof(qk_api_proposal_t, input_addrs) == 0);
static_assert(offsetof(qk_api_proposal_t, feat_stride) == 24);
static_assert(offsetof(qk_api_proposal_t, min_size) == 28);
static_assert(offsetof(qk_api_proposal_t, pre_nms_topN) == 32);
static_assert(offsetof(qk_api_proposal_t, post_nms_topN) == 36);
static_assert(offsetof(qk_api_proposal_t, nms_thresh) == 40);
static_assert(offsetof(qk_api_proposal_t, score_thresh) == 44);
static_assert(offsetof(qk_api_proposal_t, base_size) == 48);
static_assert(offsetof(qk_api_proposal_t, scales_num) == 52);
static_assert(offsetof(qk_api_proposal_t, ratios_num) == 56);
static_assert(offsetof(qk_api_proposal_t, anchor_scales) == 60);
static_assert(offsetof(qk_api_proposal_t, anchor_ratios) == 80);
static_assert(offsetof(qk_api_proposal_t, batch_num) == 100);
static_assert(offsetof(qk_api_proposal_t, map_height) == 104);
static_assert(offsetof(qk_api_proposal_t, map_width) == 108);
static_assert(offsetof(qk_api_proposal_t, reserved) == 112);
static_assert(offsetof(qk_api_proposal_t, output_score) == 116);
static_assert(offsetof(qk_api_proposal_t, output_addr) == 120);
static_assert(offsetof(qk_api_proposal_t, score_output_addr) == 128);
// Line of the handler's size check, printed with this header's path.
#define QK_API_PROPOSAL_SIZE_CHECK_LINE 70

QK_EXTERN_C_BEGIN

// The layer: groups of 64 div A images; per group the decoded, filtered and
// sorted candidates, then per image the suppression and the records. The
// total number of records goes to *proposal_count.
QK_EXPORT void nodechip_proposal_layer(const global_addr_t *input_addrs, int32_t feat_stride,
                                       int32_t min_size, int32_t pre_nms_topN,
                                       int32_t post_nms_topN, float nms_thresh,
                                       float score_thresh, int32_t base_size, int32_t scales_num,
                                       int32_t ratios_num, const int32_t *anchor_scales,
                                       const float *anchor_ratios, int32_t batch_num,
                                       int32_t map_height, int32_t map_width,
                                       int32_t *proposal_count, int32_t output_score,
                                       global_addr_t output_addr, global_addr_t score_output_addr,
                                       int32_t reserved);

// The dynamic runtime's entry: inputs scores, deltas, image information;
// outputs proposals, then scores when output_score is set; spec points to a
// proposal_layer_spec_t followed by the count word (PROPOSAL_LAYER_COUNT_OFFSET).
QK_EXPORT void api_proposal_layer(const tensor_spec_t *input_specs,
                                  const tensor_spec_t *output_specs, void *spec);

// Id 75: size check, tpu_initialize, the layer, tpu_poll; the proposal count
// goes to register SHARE_REG_MESSAGE_COUNT. Returns 0.
QK_EXPORT int32_t qk_api_proposal_layer(const void *payload, uint32_t size);

QK_EXTERN_C_END

#endif
