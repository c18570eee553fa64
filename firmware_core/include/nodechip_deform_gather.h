#ifndef NODECHIP_DEFORM_GATHER_H
#define NODECHIP_DEFORM_GATHER_H

// Deformable gather: the sampled columns of a deformable convolution. The
// request record of id 77, the parameter record of the dynamic entry, the
// layer, its handler and its entry adaptor.

#include <stddef.h>
#include <stdint.h>

#include "common_def.h"
#include "qk_export.h"

// Border conventions of the frameworks (modes 0 and 1 behave alike).
enum {
    DEFORM_MXNET_MODE = 0,
    DEFORM_TORCH_CAFFE2_MODE = 1,
    DEFORM_TORCHVISION_MODE = 2,
};

// Id 77.
typedef struct __attribute__((packed)) qk_api_deform_gather_t {
    uint64_t input_global_addr;
    uint64_t offset_global_addr;  // FP32, 2 x K maps per image
    uint64_t mask_global_addr;    // K maps per image, read when modulated
    uint64_t output_global_addr;
    uint64_t buffer_global_addr;  // work buffer
    int32_t input_n;
    int32_t input_c;
    int32_t input_h;
    int32_t input_w;
    int32_t modulated;
    int32_t deform_groups;
    int32_t kernel_h;
    int32_t kernel_w;
    int32_t pad_h;
    int32_t pad_w;
    int32_t pad_h_after;
    int32_t pad_w_after;
    int32_t stride_h;
    int32_t stride_w;
    int32_t dilation_h;
    int32_t dilation_w;
    int32_t mode;
    int32_t offset_interleave;
    int32_t dtype;  // qk_data_type_t
} qk_api_deform_gather_t;
static_assert(sizeof(qk_api_deform_gather_t) == 116); constexpr int QK_API_DEFORM_GATHER_SIZE_LINE = __LINE__;
static_assert(offsetof(qk_api_deform_gather_t, offset_global_addr) == 8);
static_assert(offsetof(qk_api_deform_gather_t, mask_global_addr) == 16);
static_assert(offsetof(qk_api_deform_gather_t, output_global_addr) == 24);
static_assert(offsetof(qk_api_deform_gather_t, buffer_global_addr) == 32);
static_assert(offsetof(qk_api_deform_gather_t, input_n) == 40);
static_assert(offsetof(qk_api_deform_gather_t, input_c) == 44);
static_assert(offsetof(qk_api_deform_gather_t, input_h) == 48);
static_assert(offsetof(qk_api_deform_gather_t, input_w) == 52);
static_assert(offsetof(qk_api_deform_gather_t, modulated) == 56);
static_assert(offsetof(qk_api_deform_gather_t, deform_groups) == 60);
static_assert(offsetof(qk_api_deform_gather_t, kernel_h) == 64);
static_assert(offsetof(qk_api_deform_gather_t, kernel_w) == 68);
static_assert(offsetof(qk_api_deform_gather_t, pad_h) == 72);
static_assert(offsetof(qk_api_deform_gather_t, pad_w) == 76);
static_assert(offsetof(qk_api_deform_gather_t, pad_h_after) == 80);
static_assert(offsetof(qk_api_deform_gather_t, pad_w_after) == 84);
static_assert(offsetof(qk_api_deform_gather_t, stride_h) == 88);
static_assert(offsetof(qk_api_deform_gather_t, stride_w) == 92);
static_assert(offsetof(qk_api_deform_gather_t, dilation_h) == 96);
static_assert(offsetof(qk_api_deform_gather_t, dilation_w) == 100);
static_assert(offsetof(qk_api_deform_gather_t, mode) == 104);
static_assert(offsetof(qk_api_deform_gather_t, offset_interleave) == 108);
static_assert(offsetof(qk_api_deform_gather_t, dtype) == 112);

// Parameter record of the dynamic deformable gather.
typedef struct __attribute__((packed)) deform_gather_spec_t {
    int32_t modulated;
    int32_t deform_groups;      // must be 1
    int32_t kernel_h;
    int32_t kernel_w;
    int32_t pad_h;
    int32_t pad_w;
    int32_t pad_h_after;
    int32_t pad_w_after;
    int32_t stride_h;
    int32_t stride_w;
    int32_t dilation_h;
    int32_t dilation_w;
    int32_t mode;               // 0, 1 or 2
    int32_t offset_interleave;  // must be 1
    uint64_t buffer_global_addr;
} deform_gather_spec_t;
static_assert(sizeof(deform_gather_spec_t) == 64);
static_assert(offsetof(deform_gather_spec_t, deform_groups) == 4);
static_assert(offsetof(deform_gather_spec_t, kernel_h) == 8);
static_assert(offsetof(deform_gather_spec_t, kernel_w) == 12);
static_assert(offsetof(deform_gather_spec_t, pad_h) == 16);
static_assert(offsetof(deform_gather_spec_t, pad_w) == 20);
static_assert(offsetof(deform_gather_spec_t, pad_h_after) == 24);
static_assert(offsetof(deform_gather_spec_t, pad_w_after) == 28);
static_assert(offsetof(deform_gather_spec_t, stride_h) == 32);
static_assert(offsetof(deform_gather_spec_t, stride_w) == 36);
static_assert(offsetof(deform_gather_spec_t, dilation_h) == 40);
static_assert(offsetof(deform_gather_spec_t, dilation_w) == 44);
static_assert(offsetof(deform_gather_spec_t, mode) == 48);
static_assert(offsetof(deform_gather_spec_t, offset_interleave) == 52);
static_assert(offsetof(deform_gather_spec_t, buffer_global_addr) == 56);

QK_EXTERN_C_BEGIN

// Per image, channel, kernel position k and output position (r, c): the
// channel sampled bilinearly at (r x stride_h - pad_h + ki x dilation_h +
// row offset, c x stride_w - pad_w + kj x dilation_w + column offset), times
// the mask of (k, r, c) when modulated. The work buffer takes 2 x n x K x V
// FP32 coordinates (and n x C x K x V elements when modulated). Returns 0.
QK_EXPORT int nodechip_deform_gather(global_addr_t input_global_addr,
                                     global_addr_t offset_global_addr,
                                     global_addr_t mask_global_addr,
                                     global_addr_t output_global_addr,
                                     global_addr_t buffer_global_addr, int input_n, int input_c,
                                     int input_h, int input_w, int modulated, int deform_groups,
                                     int kernel_h, int kernel_w, int pad_h, int pad_w,
                                     int pad_h_after, int pad_w_after, int stride_h, int stride_w,
                                     int dilation_h, int dilation_w, int mode,
                                     int offset_interleave, data_type_t dtype);

// Handler of id 77: size check, tpu_initialize, the layer, tpu_poll; result 0.
QK_EXPORT int32_t qk_api_deform_gather(const void *payload, uint32_t size);

// Entry adaptor: input[0] the images (type and n, c, h, w), input[1] the
// offsets, input[2] the mask (read only when modulated); output[0].
QK_EXPORT int api_deform_gather_global(const tensor_spec_t *input_spec,
                                       const tensor_spec_t *output_spec,
                                       const deform_gather_spec_t *param);

QK_EXTERN_C_END

#endif
