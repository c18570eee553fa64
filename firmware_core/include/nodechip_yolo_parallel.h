#ifndef NODECHIP_YOLO_PARALLEL_H
#define NODECHIP_YOLO_PARALLEL_H

// YOLO region activation of a float feature map in global memory, and the
// request record of id 45 that reaches it (or the local kernel on one tile).

#include <stddef.h>
#include <stdint.h>

#include "common_def.h"
#include "qk_export.h"

// Id 45: the region activation. A non-zero global_path runs the layer over
// global memory; zero loads the whole tensor into local memory and runs the
// local kernel there.
typedef struct __attribute__((packed)) qk_api_yolo_t {
    uint64_t input_global_addr;
    uint64_t output_global_addr;
    uint64_t buffer_global_addr;  // softmax scratch of the global path
    int32_t n, c, h, w;
    int32_t num;      // anchors per grid cell
    int32_t classes;
    int32_t coords;   // box terms per anchor
    int32_t background;
    int32_t use_softmax;
    int32_t dtype;    // qk_data_type_t
    int32_t global_path;
} qk_api_yolo_t;
// The printed line of the record's size check.
constexpr int QK_API_YOLO_SIZE_LINE = 35;
static_assert(sizeof(qk_api_yolo_t) == 68);
static_assert(offsetof(qk_api_yolo_t, buffer_global_addr) == 16);
static_assert(offsetof(qk_api_yolo_t, n) == 24);
static_assert(offsetof(qk_api_yolo_t, w) == 36);
static_assert(offsetof(qk_api_yolo_t, num) == 40);
static_assert(offsetof(qk_api_yolo_t, use_softmax) == 56);
static_assert(offsetof(qk_api_yolo_t, dtype) == 60);
static_assert(offsetof(qk_api_yolo_t, global_path) == 64);

QK_EXTERN_C_BEGIN

// The (n, c, h, w) FP32 input read as G = c / F groups of F = classes +
// coords + 1 channels. In each of the first num groups of a batch item:
// channels 0, 1 and coords onward become sigmoids, channels 2 .. coords - 1
// stay raw (the objectness channel too when background is set and softmax
// is off); with use_softmax the class channels (and the background channel
// when background is set) hold a softmax of the raw values, formed in the
// scratch (n x num x (classes + background) x h x w FP32). Groups num .. G - 1
// are copied unchanged. Issues commands only; the result is always 0.
QK_EXPORT int nodechip_yolo_parallel(global_addr_t input_global_addr,
                                     global_addr_t output_global_addr,
                                     global_addr_t buffer_global_addr, int n, int input_c, int h,
                                     int w, int num, int classes, int coords, int background,
                                     int use_softmax, data_type_t dtype);

// Handler of id 45: the record and its length in bytes; 0 once the work is
// complete.
QK_EXPORT int32_t qk_api_yolo(const void *payload, uint32_t size);

QK_EXTERN_C_END

#endif
