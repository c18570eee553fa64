#ifndef NODECHIP_YOLOV5_DETECT_OUT_H
#define NODECHIP_YOLOV5_DETECT_OUT_H

// The YOLOv5 detection outputs: raw feature maps, or boxes already decoded,
// in; per image at most keep_top_k sorted and suppressed 7-float records and
// one count word out. A host calls the entries directly with one parameter
// record each.

#include <stddef.h>
#include <stdint.h>

#include "common_def.h"
#include "qk_export.h"

// The record of zelk_api_yolov5_detect_out.
typedef struct __attribute__((packed)) yolov5_detect_out_param_t {
    uint64_t input_addrs[3];   // feature maps
    uint64_t output_addr;      // first record
    uint64_t count_addr;       // INT32 count words
    int32_t input_num;         // 1 to 3
    int32_t batch_num;
    int32_t map_shapes[3][2];  // (h, w) of each map
    int32_t num_classes;
    int32_t num_boxes;         // anchors per grid cell
    int32_t keep_top_k;        // not negative
    float nms_threshold;
    float confidence_threshold;
    float biases[18];          // anchor a of map f: width 6f + 2a, height 6f + 2a + 1
    float anchors_scale[3];    // stride of each map
    int32_t reserved;          // not read
    int32_t cross_class_nms;
} yolov5_detect_out_param_t;
static_assert(sizeof(yolov5_detect_out_param_t) == 184);
static_assert(offsetof(yolov5_detect_out_param_t, input_addrs) == 0);
static_assert(offsetof(yolov5_detect_out_param_t, output_addr) == 24);
static_assert(offsetof(yolov5_detect_out_param_t, count_addr) == 32);
static_assert(offsetof(yolov5_detect_out_param_t, input_num) == 40);
static_assert(offsetof(yolov5_detect_out_param_t, batch_num) == 44);
static_assert(offsetof(yolov5_detect_out_param_t, map_shapes) == 48);
static_assert(offsetof(yolov5_detect_out_param_t, num_classes) == 72);
static_assert(offsetof(yolov5_detect_out_param_t, num_boxes) == 76);
static_assert(offsetof(yolov5_detect_out_param_t, keep_top_k) == 80);
static_assert(offsetof(yolov5_detect_out_param_t, nms_threshold) == 84);
static_assert(offsetof(yolov5_detect_out_param_t, confidence_threshold) == 88);
static_assert(offsetof(yolov5_detect_out_param_t, biases) == 92);
static_assert(offsetof(yolov5_detect_out_param_t, anchors_scale) == 164);
static_assert(offsetof(yolov5_detect_out_param_t, reserved) == 176);
static_assert(offsetof(yolov5_detect_out_param_t, cross_class_nms) == 180);

// The record of zelk_api_yolov5_out_without_decode.
typedef struct __attribute__((packed)) yolov5_out_without_decode_param_t {
    uint64_t input_addr;   // [images][boxes][values]: x, y, w, h, objectness, classes
    uint64_t output_addr;  // first record
    uint64_t count_addr;   // INT32 count words
    int32_t box_shape[3];  // images, boxes per image, values per box
    int32_t keep_top_k;    // not negative
    float nms_threshold;
    float confidence_threshold;
    int32_t cross_class_nms;
    int32_t class_shift;
} yolov5_out_without_decode_param_t;
static_assert(sizeof(yolov5_out_without_decode_param_t) == 56);
static_assert(offsetof(yolov5_out_without_decode_param_t, input_addr) == 0);
static_assert(offsetof(yolov5_out_without_decode_param_t, output_addr) == 8);
static_assert(offsetof(yolov5_out_without_decode_param_t, count_addr) == 16);
static_assert(offsetof(yolov5_out_without_decode_param_t, box_shape) == 24);
static_assert(offsetof(yolov5_out_without_decode_param_t, keep_top_k) == 36);
static_assert(offsetof(yolov5_out_without_decode_param_t, nms_threshold) == 40);
static_assert(offsetof(yolov5_out_without_decode_param_t, confidence_threshold) == 44);
static_assert(offsetof(yolov5_out_without_decode_param_t, cross_class_nms) == 48);
static_assert(offsetof(yolov5_out_without_decode_param_t, class_shift) == 52);

QK_EXTERN_C_BEGIN

// Feature maps: per image the confidence filter (the threshold raised while
// more than 12032 cells pass), the decode of the passing cells, clipping to
// map 0's extent, then sort, suppression and records.
// param: yolov5_detect_out_param_t.
QK_EXPORT void zelk_api_yolov5_detect_out(const void *param);

// Boxes already decoded: per image the objectness pre-filter, the in-place
// compaction of the image's boxes, the class arg-max and the score filter,
// then sort, suppression and records. param: yolov5_out_without_decode_param_t.
QK_EXPORT void zelk_api_yolov5_out_without_decode(const void *param);

QK_EXTERN_C_END

#endif
