#ifndef NODECHIP_CONV_FLOAT_PARALLEL_H
#define NODECHIP_CONV_FLOAT_PARALLEL_H

// The grouped float 2-D convolution of tensors in global memory and its
// request record (id 18).

#include <stddef.h>
#include <stdint.h>

#include "common_def.h"
#include "qk_export.h"

// Id 18: one float convolution. Flags are u32, non-zero is true; the data
// types are API codes.
typedef struct __attribute__((packed)) qk_api_conv_float_t {
    uint64_t input_global_addr;
    uint64_t weight_global_addr;
    uint64_t bias_global_addr;
    uint64_t output_global_addr;
    int32_t input_shape[4];  // n, c, h, w
    int32_t groups;
    int32_t output_c;
    int32_t kernel[2];    // h, w
    int32_t stride[2];    // h, w
    int32_t dilation[2];  // h, w
    int32_t pad[4];       // top, bottom, left, right
    uint32_t has_bias;
    uint32_t do_relu;
    float relu_upper_limit;
    uint32_t result_add;
    uint32_t input_dtype;   // qk_data_type_t
    uint32_t output_dtype;  // qk_data_type_t
} qk_api_conv_float_t;
// The router's size check names this line.
static constexpr int QK_API_CONV_FLOAT_SIZE_LINE = __LINE__ + 1;
static_assert(sizeof(qk_api_conv_float_t) == 120);
static_assert(offsetof(qk_api_conv_float_t, input_global_addr) == 0);
static_assert(offsetof(qk_api_conv_float_t, weight_global_addr) == 8);
static_assert(offsetof(qk_api_conv_float_t, bias_global_addr) == 16);
static_assert(offsetof(qk_api_conv_float_t, output_global_addr) == 24);
static_assert(offsetof(qk_api_conv_float_t, input_shape) == 32);
static_assert(offsetof(qk_api_conv_float_t, groups) == 48);
static_assert(offsetof(qk_api_conv_float_t, output_c) == 52);
static_assert(offsetof(qk_api_conv_float_t, kernel) == 56);
static_assert(offsetof(qk_api_conv_float_t, stride) == 64);
static_assert(offsetof(qk_api_conv_float_t, dilation) == 72);
static_assert(offsetof(qk_api_conv_float_t, pad) == 80);
static_assert(offsetof(qk_api_conv_float_t, has_bias) == 96);
static_assert(offsetof(qk_api_conv_float_t, do_relu) == 100);
static_assert(offsetof(qk_api_conv_float_t, relu_upper_limit) == 104);
static_assert(offsetof(qk_api_conv_float_t, result_add) == 108);
static_assert(offsetof(qk_api_conv_float_t, input_dtype) == 112);
static_assert(offsetof(qk_api_conv_float_t, output_dtype) == 116);

QK_EXTERN_C_BEGIN

// Grouped float convolution: output (n, oc, oh, ow) = bias + the sum over the
// group's input channels and the dilated window, added to the output's
// content with result_add, then relu (do_relu) and the upper limit (when
// above 0). Weights per output channel: ceil(ic_g / A) blocks of A input
// channels (A = 1 for FP32, 32 for 16-bit types), then kernel row, kernel
// column, the A channels. The bias is FP32; with bias_lane_major it is read
// lane by lane and needs groups == 1. A stride or dilation above 15 goes to
// the large-stride path, which takes the same arguments.
QK_EXPORT void nodechip_conv_float_parallel(
    global_addr_t input_global_addr, global_addr_t weight_global_addr,
    global_addr_t bias_global_addr, global_addr_t output_global_addr, const dim4 *input_shape,
    int groups, int output_c, const dim2 *kernel, const dim2 *stride, const dim2 *dilation,
    const padding_t *pad, bool has_bias, bool do_relu, float relu_upper_limit, bool result_add,
    data_type_t input_dtype, data_type_t output_dtype, bool bias_lane_major);

// The large-stride path: every stride or dilation of 16 or more is cut into
// gathered convolutions of at most 15, summed in FP32. When a stride is 16 or
// more the weights are stored lane by lane: (lane, group, kernel piece,
// channel index within the lane, record of khp x kwp x ic_al elements), a
// smaller piece keeping its own kernel at the start of its record.
QK_EXPORT void _conv_float_parallel_for_stride_special_case(
    global_addr_t input_global_addr, global_addr_t weight_global_addr,
    global_addr_t bias_global_addr, global_addr_t output_global_addr, const dim4 *input_shape,
    int groups, int output_c, const dim2 *kernel, const dim2 *stride, const dim2 *dilation,
    const padding_t *pad, bool has_bias, bool do_relu, float relu_upper_limit, bool result_add,
    data_type_t input_dtype, data_type_t output_dtype, bool bias_lane_major);

QK_EXTERN_C_END

namespace qk {

// Body of the router's id-18 row: unpacks the record and runs the layer.
void api_conv_float_body(const void *record);

}  // namespace qk

#endif
