#ifndef NODECHIP_DEPTHWISE_H
#define NODECHIP_DEPTHWISE_H

// The float depthwise convolution of tensors in global memory and its
// request record (id 16).

#include <stddef.h>
#include <stdint.h>

#include "common_def.h"
#include "qk_export.h"

// Id 16: one float depthwise convolution. The data type is an API code.
typedef struct __attribute__((packed)) qk_api_depthwise_normal_t {
    uint64_t input_global_addr;
    uint64_t weight_global_addr;
    uint64_t bias_global_addr;
    uint64_t output_global_addr;
    int32_t n, c, h, w;
    int32_t kh, kw;
    int32_t stride_h, stride_w;
    int32_t pad_top, pad_bottom, pad_left, pad_right;
    int32_t dilation_h, dilation_w;
    int32_t has_bias;
    int32_t do_relu;
    float relu_upper_limit;
    uint32_t dtype;  // qk_data_type_t
} qk_api_depthwise_normal_t;
// The router's size check names this line.
static constexpr int QK_API_DEPTHWISE_NORMAL_SIZE_LINE = __LINE__ + 1;
static_assert(sizeof(qk_api_depthwise_normal_t) == 104);
static_assert(offsetof(qk_api_depthwise_normal_t, input_global_addr) == 0);
static_assert(offsetof(qk_api_depthwise_normal_t, weight_global_addr) == 8);
static_assert(offsetof(qk_api_depthwise_normal_t, bias_global_addr) == 16);
static_assert(offsetof(qk_api_depthwise_normal_t, output_global_addr) == 24);
static_assert(offsetof(qk_api_depthwise_normal_t, n) == 32);
static_assert(offsetof(qk_api_depthwise_normal_t, c) == 36);
static_assert(offsetof(qk_api_depthwise_normal_t, h) == 40);
static_assert(offsetof(qk_api_depthwise_normal_t, w) == 44);
static_assert(offsetof(qk_api_depthwise_normal_t, kh) == 48);
static_assert(offsetof(qk_api_depthwise_normal_t, kw) == 52);
static_assert(offsetof(qk_api_depthwise_normal_t, stride_h) == 56);
static_assert(offsetof(qk_api_depthwise_normal_t, stride_w) == 60);
static_assert(offsetof(qk_api_depthwise_normal_t, pad_top) == 64);
static_assert(offsetof(qk_api_depthwise_normal_t, pad_bottom) == 68);
static_assert(offsetof(qk_api_depthwise_normal_t, pad_left) == 72);
static_assert(offsetof(qk_api_depthwise_normal_t, pad_right) == 76);
static_assert(offsetof(qk_api_depthwise_normal_t, dilation_h) == 80);
static_assert(offsetof(qk_api_depthwise_normal_t, dilation_w) == 84);
static_assert(offsetof(qk_api_depthwise_normal_t, has_bias) == 88);
static_assert(offsetof(qk_api_depthwise_normal_t, do_relu) == 92);
static_assert(offsetof(qk_api_depthwise_normal_t, relu_upper_limit) == 96);
static_assert(offsetof(qk_api_depthwise_normal_t, dtype) == 100);

QK_EXTERN_C_BEGIN

// Depthwise convolution: output (n, c, oh, ow) = bias (of dtype) + each
// channel's window sum with its own kh x kw kernel (weights (c, kh, kw)),
// then relu and, with relu, the upper limit when above 0. A stride or
// dilation above 15, or a kernel of one channel above two banks, goes to the
// large-window path. A batch or channel count of 0 issues nothing.
QK_EXPORT void nodechip_depthwise_normal(
    global_addr_t input_global_addr, global_addr_t weight_global_addr,
    global_addr_t bias_global_addr, global_addr_t output_global_addr, int n, int c, int ih,
    int iw, int kh, int kw, int stride_h, int stride_w, int pad_top, int pad_bottom, int pad_left,
    int pad_right, int dilation_h, int dilation_w, int has_bias, int do_relu,
    float relu_upper_limit, data_type_t dtype);

// The wider entry: runs the depthwise convolution when reserved is 0, p and
// q are 0, r is 1 and s is 0; otherwise issues nothing and returns p | q.
// unused_a, unused_b and unused_c are ignored.
QK_EXPORT int nodechip_depthwise(global_addr_t input_global_addr,
                                 global_addr_t weight_global_addr,
                                 global_addr_t bias_global_addr, global_addr_t reserved,
                                 global_addr_t output_global_addr, int n, int c, int ih, int iw,
                                 int kh, int kw, int stride_h, int stride_w, int pad_top,
                                 int pad_bottom, int pad_left, int pad_right, int unused_a,
                                 int unused_b, int dilation_h, int dilation_w, int p, int q,
                                 int r, int s, int unused_c, int has_bias, int do_relu,
                                 data_type_t dtype, float relu_upper_limit);

// The large-window path: kernel pieces of at most 15 along an axis whose
// stride is 16 or more, the input lines each piece reads gathered side by
// side, partial sums added in dtype; the limit applies whenever above 0.
// When a stride is 16 or more the weights are stored lane by lane: (lane,
// kernel piece, channel index within the lane, record of khp x kwp
// elements), a smaller piece keeping its own kernel at the start of its
// record.
QK_EXPORT void nodechip_depthwise_float_special(
    global_addr_t input_global_addr, global_addr_t weight_global_addr,
    global_addr_t bias_global_addr, global_addr_t output_global_addr, const dim4 *shape,
    const dim2 *kernel, float relu_upper_limit, const dim2 *stride, const dim2 *dilation,
    const padding_t *pad, bool has_bias, bool do_relu, data_type_t dtype);

QK_EXTERN_C_END

namespace qk {

// Body of the router's id-16 row: unpacks the record and runs the layer.
void api_depthwise_normal_body(const void *record);

}  // namespace qk

#endif
