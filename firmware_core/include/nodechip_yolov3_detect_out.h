#ifndef NODECHIP_YOLOV3_DETECT_OUT_H
#define NODECHIP_YOLOV3_DETECT_OUT_H

// The YOLOv3 detection output layer: feature maps (or decoded boxes) of a
// batch of images in, at most keep_top_k sorted and suppressed 7-float
// records per image out; its request (id 59) and its dynamic-runtime entry.

#include <stddef.h>
#include <stdint.h>

#include "common_def.h"
#include "qk_export.h"

// Id 59.
typedef struct __attribute__((packed)) qk_api_yolov3_detect_out_t {
    uint64_t input_addr[3];    // feature maps; the first input_num are read
    uint64_t output_addr;      // records
    uint64_t unused_addr;      // not read by the layer
    int32_t input_num;         // 1 or 3
    int32_t batch_num;         // images; also the image_sizes pairs in mode 2
    int32_t map_shapes[3][2];  // (h, w) of each map
    int32_t num_classes;
    int32_t num_boxes;
    int32_t mask_group_size;
    int32_t keep_top_k;
    float nms_threshold;
    float confidence_threshold;
    float biases[18];
    float anchors_scale[3];
    float mask[9];
    int32_t yolo_mode;     // 0, 1 or 2
    int32_t box_elems;     // mode 1: values per image
    int32_t letterbox_nms;
    int32_t image_sizes[50][2];  // mode 2: width, then height of each image
    int32_t net_h;
    int32_t net_w;
} qk_api_yolov3_detect_out_t;
static_assert(sizeof(qk_api_yolov3_detect_out_t) == 636);
static_assert(offsetof(qk_api_yolov3_detect_out_t, input_addr) == 0);
static_assert(offsetof(qk_api_yolov3_detect_out_t, output_addr) == 24);
static_assert(offsetof(qk_api_yolov3_detect_out_t, unused_addr) == 32);
static_assert(offsetof(qk_api_yolov3_detect_out_t, input_num) == 40);
static_assert(offsetof(qk_api_yolov3_detect_out_t, batch_num) == 44);
static_assert(offsetof(qk_api_yolov3_detect_out_t, map_shapes) == 48);
static_assert(offsetof(qk_api_yolov3_detect_out_t, num_classes) == 72);
static_assert(offsetof(qk_api_yolov3_detect_out_t, num_boxes) == 76);
static_assert(offsetof(qk_api_yolov3_detect_out_t, mask_group_size) == 80);
static_assert(offsetof(qk_api_yolov3_detect_out_t, keep_top_k) == 84);
static_assert(offsetof(qk_api_yolov3_detect_out_t, nms_threshold) == 88);
static_assert(offsetof(qk_api_yolov3_detect_out_t, confidence_threshold) == 92);
static_assert(offsetof(qk_api_yolov3_detect_out_t, biases) == 96);
static_assert(offsetof(qk_api_yolov3_detect_out_t, anchors_scale) == 168);
static_assert(offsetof(qk_api_yolov3_detect_out_t, mask) == 180);
static_assert(offsetof(qk_api_yolov3_detect_out_t, yolo_mode) == 216);
static_assert(offsetof(qk_api_yolov3_detect_out_t, box_elems) == 220);
static_assert(offsetof(qk_api_yolov3_detect_out_t, letterbox_nms) == 224);
static_assert(offsetof(qk_api_yolov3_detect_out_t, image_sizes) == 228);
static_assert(offsetof(qk_api_yolov3_detect_out_t, net_h) == 628);
static_assert(offsetof(qk_api_yolov3_detect_out_t, net_w) == 632);

// The layer's record in a compiled dynamic stream; the 32-bit word after it
// receives the record count.
typedef struct __attribute__((packed)) yolov3_detect_out_spec_t {
    int32_t input_num;
    int32_t batch_num;
    int32_t num_classes;
    int32_t num_boxes;
    int32_t mask_group_size;
    int32_t keep_top_k;
    float nms_threshold;
    float confidence_threshold;
    float biases[18];
    float anchors_scale[3];
    float mask[9];
    int32_t scale_to_image;
    int32_t clip_to_image;
    float unused_float;  // passed on, not read
    int32_t image_h;
    int32_t image_w;
} yolov3_detect_out_spec_t;
static_assert(sizeof(yolov3_detect_out_spec_t) == 172);
static_assert(offsetof(yolov3_detect_out_spec_t, input_num) == 0);
static_assert(offsetof(yolov3_detect_out_spec_t, batch_num) == 4);
static_assert(offsetof(yolov3_detect_out_spec_t, num_classes) == 8);
static_assert(offsetof(yolov3_detect_out_spec_t, num_boxes) == 12);
static_assert(offsetof(yolov3_detect_out_spec_t, mask_group_size) == 16);
static_assert(offsetof(yolov3_detect_out_spec_t, keep_top_k) == 20);
static_assert(offsetof(yolov3_detect_out_spec_t, nms_threshold) == 24);
static_assert(offsetof(yolov3_detect_out_spec_t, confidence_threshold) == 28);
static_assert(offsetof(yolov3_detect_out_spec_t, biases) == 32);
static_assert(offsetof(yolov3_detect_out_spec_t, anchors_scale) == 104);
static_assert(offsetof(yolov3_detect_out_spec_t, mask) == 116);
static_assert(offsetof(yolov3_detect_out_spec_t, scale_to_image) == 152);
static_assert(offsetof(yolov3_detect_out_spec_t, clip_to_image) == 156);
static_assert(offsetof(yolov3_detect_out_spec_t, unused_float) == 160);
static_assert(offsetof(yolov3_detect_out_spec_t, image_h) == 164);
static_assert(offsetof(yolov3_detect_out_spec_t, image_w) == 168);
#define YOLOV3_DETECT_OUT_COUNT_OFFSET 172

// Line of the handler's size check, printed with this header's path.
#define QK_API_YOLOV3_DETECT_OUT_SIZE_CHECK_LINE 26

QK_EXTERN_C_BEGIN

// The layer: slices of 8 or 16 images, per slice the candidates, then sort,
// suppression and records; a slice without any record writes one
// placeholder per image. The total goes to *detected_num when it is given.
QK_EXPORT void nodechip_yolov3_detect_out(
    const global_addr_t *input_addrs, global_addr_t output_addr, global_addr_t unused_addr,
    int32_t input_num, int32_t batch_num, const int32_t *map_shapes, float nms_threshold,
    float confidence_threshold, float unused_float, int32_t num_classes, int32_t num_boxes,
    int32_t mask_group_size, int32_t keep_top_k, const float *biases, const float *anchors_scale,
    const float *mask, int32_t *detected_num, int32_t scale_to_image, int32_t clip_to_image,
    int32_t image_h, int32_t image_w, int32_t yolo_mode, int32_t box_elems,
    int32_t letterbox_nms, const int32_t *image_sizes, int32_t net_h, int32_t net_w);

// The dynamic runtime's entry: addresses and (h, w) from the input specs,
// the count into the word at YOLOV3_DETECT_OUT_COUNT_OFFSET of the layer record.
QK_EXPORT void api_yolov3_detect_out(const tensor_spec_t *input, const tensor_spec_t *output,
                                     void *spec);

// Id 59: size check, tpu_initialize, the layer, tpu_poll; the record count
// goes to register SHARE_REG_MESSAGE_COUNT. Returns 0.
QK_EXPORT int32_t qk_api_yolov3_detect_out(const void *payload, uint32_t size);

QK_EXTERN_C_END

#endif
