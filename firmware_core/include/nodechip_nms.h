#ifndef NODECHIP_NMS_H
#define NODECHIP_NMS_H

// The NMS layer: hard NMS (byte overlap matrix, NMS engine), soft NMS (FP32
// weight matrix, linear or Gaussian) and vector NMS (input indices of the
// kept boxes), and the request of id 49 that reaches it.

#include <stddef.h>
#include <stdint.h>

#include "common_def.h"
#include "qk_export.h"

// One box with its score: the input of hard and soft NMS and each record of
// their output.
typedef struct __attribute__((packed)) nms_box_t {
    float x1;
    float y1;
    float x2;
    float y2;
    float score;
} nms_box_t;
static_assert(sizeof(nms_box_t) == 20);
static_assert(offsetof(nms_box_t, x1) == 0);
static_assert(offsetof(nms_box_t, y1) == 4);
static_assert(offsetof(nms_box_t, x2) == 8);
static_assert(offsetof(nms_box_t, y2) == 12);
static_assert(offsetof(nms_box_t, score) == 16);

// Output of hard and soft NMS: the kept count, then that many records in
// descending score order (the array runs past the record's end).
typedef struct __attribute__((packed)) nms_output_t {
    int32_t num;
    nms_box_t boxes[1];
} nms_output_t;
static_assert(offsetof(nms_output_t, num) == 0);
static_assert(offsetof(nms_output_t, boxes) == 4);

// Staging slice in L2 SRAM: up to 1024 output records before they are copied
// out.
#define NMS_OUT_SLICE_BOXES 1024
typedef struct __attribute__((packed)) nms_out_slice_t {
    int32_t num;
    int32_t reserved;
    nms_box_t boxes[NMS_OUT_SLICE_BOXES];
} nms_out_slice_t;
static_assert(sizeof(nms_out_slice_t) == 20488);
static_assert(offsetof(nms_out_slice_t, num) == 0);
static_assert(offsetof(nms_out_slice_t, boxes) == 8);

// Id 49.
typedef struct __attribute__((packed)) qk_api_nms_t {
    uint64_t input_addr;   // boxes (nms_box_t; 4 x f32 per box for vector NMS)
    uint64_t output_addr;  // nms_output_t, or i32 indices for vector NMS
    uint64_t buffer_addr;  // mask buffer (hard, soft) or scores (vector)
    uint64_t unused_addr;  // not read
    uint32_t nms_type;     // 0 hard (vector with v2_flag), 1 to 3 soft
    uint32_t box_num;
    float overlap_threshold;
    float score_threshold;
    float sigma;
    int32_t soft_method;  // 0 linear, 1 Gaussian
    float unused_float;   // not read
    uint32_t v2_flag;
    int32_t max_output;   // vector NMS
} qk_api_nms_t;
static_assert(sizeof(qk_api_nms_t) == 68);
static_assert(offsetof(qk_api_nms_t, input_addr) == 0);
static_assert(offsetof(qk_api_nms_t, output_addr) == 8);
static_assert(offsetof(qk_api_nms_t, buffer_addr) == 16);
static_assert(offsetof(qk_api_nms_t, unused_addr) == 24);
static_assert(offsetof(qk_api_nms_t, nms_type) == 32);
static_assert(offsetof(qk_api_nms_t, box_num) == 36);
static_assert(offsetof(qk_api_nms_t, overlap_threshold) == 40);
static_assert(offsetof(qk_api_nms_t, score_threshold) == 44);
static_assert(offsetof(qk_api_nms_t, sigma) == 48);
static_assert(offsetof(qk_api_nms_t, soft_method) == 52);
static_assert(offsetof(qk_api_nms_t, unused_float) == 56);
static_assert(offsetof(qk_api_nms_t, v2_flag) == 60);
static_assert(offsetof(qk_api_nms_t, max_output) == 64);
// Line of the request's size check, printed with this header's path.
#define QK_API_NMS_SIZE_CHECK_LINE 67

QK_EXTERN_C_BEGIN

// L2 SRAM bump pointer of the layer (all ones at load) and the face-demo
// switch (0 at load; non-zero makes hard NMS issue nothing).
QK_EXPORT extern uint64_t l2_sram_sp;
QK_EXPORT extern int32_t nms_vec_face_demo_mode;

QK_EXPORT void nodechip_nms(global_addr_t input_addr, global_addr_t output_addr,
                            global_addr_t buffer_addr, global_addr_t unused_addr,
                            uint32_t nms_type, uint32_t proposal_size, float overlap_threshold,
                            float score_threshold, float sigma, float unused_float,
                            uint32_t soft_method, int32_t *count, uint32_t v2_flag,
                            int32_t max_output);
QK_EXPORT void nodechip_hard_nms_v2(global_addr_t boxes_addr, global_addr_t scores_addr,
                                    global_addr_t output_addr, uint32_t proposal_size,
                                    int32_t max_output, int32_t *count, float threshold);
QK_EXPORT void nodechip_hard_nms(global_addr_t input_addr, global_addr_t output_addr,
                                 global_addr_t mask_buffer_addr, global_addr_t index_addr,
                                 uint32_t box_num, uint32_t proposal_size, float threshold,
                                 float unused_float, uint8_t separate_flag, uint32_t unused,
                                 global_addr_t boxes_addr, global_addr_t scores_addr,
                                 int32_t *count);
QK_EXPORT void nodechip_soft_nms(global_addr_t input_addr, global_addr_t output_addr,
                                 global_addr_t mask_buffer_addr, uint32_t proposal_size,
                                 uint32_t soft_method, int32_t *count, float sigma,
                                 float overlap_threshold, float score_threshold);

// Id 49: size check, tpu_initialize, nodechip_nms, tpu_poll; the kept count
// goes to register SHARE_REG_MESSAGE_COUNT. Returns 0.
QK_EXPORT int32_t qk_api_nms(const void *payload, uint32_t size);

QK_EXTERN_C_END

#endif
