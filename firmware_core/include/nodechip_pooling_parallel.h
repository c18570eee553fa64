#ifndef NODECHIP_POOLING_PARALLEL_H
#define NODECHIP_POOLING_PARALLEL_H

// Float (FP32, FP16, BFP16) 2-D pooling of tensors in global memory, sliced
// through local memory: n x c independent planes of h x w pooled into
// planes of oh x ow. The data split chooses how many planes and input rows
// one slice holds; the slice loop loads, pools and stores the slices, the
// load of one step overlapping the compute of the previous one.

#include <stddef.h>
#include <stdint.h>

#include "common_def.h"
#include "qk_export.h"

// Id 3.
typedef struct __attribute__((packed)) qk_api_pooling_parallel_t {
    uint64_t input_global_addr;
    uint64_t output_global_addr;
    uint64_t mask_global_addr;  // read on the mask road only
    int32_t n;                  // 0 skips the request
    int32_t c;
    int32_t h;
    int32_t w;
    int32_t output_h;
    int32_t output_w;
    int32_t kh;
    int32_t kw;
    int32_t pad_top;
    int32_t pad_bottom;
    int32_t pad_left;
    int32_t pad_right;
    int32_t stride_h;
    int32_t stride_w;
    int32_t dilation_h;
    int32_t dilation_w;
    int32_t is_avg_pooling;
    int32_t avg_pooling_mode;
    uint32_t with_mask;  // 1: max pooling that also writes the mask
    int32_t if_relu;
    float relu_upper_limit;
    int32_t dtype;  // qk_data_type_t
} qk_api_pooling_parallel_t;
static_assert(sizeof(qk_api_pooling_parallel_t) == 112); constexpr int QK_API_POOLING_PARALLEL_SIZE_LINE = __LINE__;
static_assert(offsetof(qk_api_pooling_parallel_t, mask_global_addr) == 16);
static_assert(offsetof(qk_api_pooling_parallel_t, n) == 24);
static_assert(offsetof(qk_api_pooling_parallel_t, output_h) == 40);
static_assert(offsetof(qk_api_pooling_parallel_t, kh) == 48);
static_assert(offsetof(qk_api_pooling_parallel_t, pad_top) == 56);
static_assert(offsetof(qk_api_pooling_parallel_t, pad_bottom) == 60);
static_assert(offsetof(qk_api_pooling_parallel_t, pad_left) == 64);
static_assert(offsetof(qk_api_pooling_parallel_t, pad_right) == 68);
static_assert(offsetof(qk_api_pooling_parallel_t, stride_h) == 72);
static_assert(offsetof(qk_api_pooling_parallel_t, dilation_h) == 80);
static_assert(offsetof(qk_api_pooling_parallel_t, is_avg_pooling) == 88);
static_assert(offsetof(qk_api_pooling_parallel_t, with_mask) == 96);
static_assert(offsetof(qk_api_pooling_parallel_t, if_relu) == 100);
static_assert(offsetof(qk_api_pooling_parallel_t, relu_upper_limit) == 104);
static_assert(offsetof(qk_api_pooling_parallel_t, dtype) == 108);

// Parameter record of the dynamic 2-D pooling layer.
typedef struct __attribute__((packed)) pooling_common_spec_t {
    int32_t kh;  // both written with the input h and w when is_global_pooling is set
    int32_t kw;
    int32_t pad_top;
    int32_t pad_bottom;
    int32_t pad_left;
    int32_t pad_right;
    int32_t stride_h;
    int32_t stride_w;
    int32_t dilation_h;
    int32_t dilation_w;
    int32_t is_global_pooling;
    int32_t is_avg_pooling;
    int32_t avg_pooling_mode;
    int32_t if_relu;
    float relu_upper_limit;
    int32_t ceil_mode;            // int8 2-D road
    int32_t round_mode;           // qk_round_mode_t, int8 3-D road
    int32_t avg_pool_quant_mode;  // nonzero with an integer input: the int8 3-D road
    int32_t need_mask;            // 1 with a float input: the mask in output[1]
    int32_t multiplier;           // int8 2-D road
    int32_t rshift;               // int8 2-D road
    int32_t requant_enable;       // int8 3-D road
    float requant_scale;
    float requant_offset;
} pooling_common_spec_t;
static_assert(sizeof(pooling_common_spec_t) == 96);
static_assert(offsetof(pooling_common_spec_t, is_global_pooling) == 40);
static_assert(offsetof(pooling_common_spec_t, relu_upper_limit) == 56);
static_assert(offsetof(pooling_common_spec_t, avg_pool_quant_mode) == 68);
static_assert(offsetof(pooling_common_spec_t, need_mask) == 72);
static_assert(offsetof(pooling_common_spec_t, requant_enable) == 84);
static_assert(offsetof(pooling_common_spec_t, requant_offset) == 92);

QK_EXTERN_C_BEGIN

// What the data split chose.
typedef struct pooling_split_t {
    int32_t nc_slice;  // planes per slice, a multiple of 64
    int32_t h_slice;   // input rows that one h step advances, a multiple of stride_h
    float ratio;       // share of the banks that the two input buffers take
} pooling_split_t;

// Returns 1 and writes *split when a split was found; 0 (nothing written)
// when pad_top > kh, pad_left > kw or fewer than kh rows fit one input
// buffer. dilation_h and dilation_w are not read.
QK_EXPORT int32_t global_pooling_data_split(int n, int c, int h, int w, int oh, int ow, int kh,
                                            int kw, int dilation_h, int dilation_w, int pad_top,
                                            int pad_left, int stride_h, data_type_t dtype,
                                            pooling_split_t *split);

// The slice loop over the split's ratio, nc slice and h slice. Max or
// average (avg_pooling_mode 0: the divisor counts the caller's pads, 1: only
// input elements), then with if_relu ReLU and a minimum with
// relu_upper_limit when it is above 0.
QK_EXPORT void nodechip_pooling_parallel(global_addr_t input, global_addr_t output, int n, int c,
                                         int h, int w, int oh, int ow, int kh, int kw,
                                         int pad_top, int pad_left, int pad_bottom, int pad_right,
                                         int stride_h, int stride_w, int dilation_h,
                                         int dilation_w, int is_avg_pooling, int avg_pooling_mode,
                                         int if_relu, float relu_upper_limit, data_type_t dtype,
                                         float ratio, int nc_slice, int h_slice);

// Max pooling that also writes, for every output element, the row-major
// position y x w + x in the input plane of the first element equal to its
// window's maximum (after ReLU and the limit when if_relu is set), h x w
// when no element is; pads hold 0 and never match. Output and mask are
// dense n x c x oh x ow tensors of dtype. is_avg_pooling and
// avg_pooling_mode are accepted and not used.
QK_EXPORT void nodechip_max_pooling_with_mask_forward(
    global_addr_t input, global_addr_t output, global_addr_t mask, int n, int c, int h, int w,
    int oh, int ow, int kh, int kw, int pad_top, int pad_left, int pad_bottom, int pad_right,
    int stride_h, int stride_w, int dilation_h, int dilation_w, int is_avg_pooling,
    int avg_pooling_mode, int if_relu, float relu_upper_limit, data_type_t dtype);

// Pooling with stride_h or stride_w above 15 (any strides are taken), the
// arguments of the slice loop without its split. Max pads with the lowest
// finite value of dtype; average modes and relu as in the slice loop.
QK_EXPORT void nodechip_pooling_parallel_special_case(
    global_addr_t input, global_addr_t output, int n, int c, int h, int w, int oh, int ow,
    int kh, int kw, int pad_top, int pad_left, int pad_bottom, int pad_right, int stride_h,
    int stride_w, int dilation_h, int dilation_w, int is_avg_pooling, int avg_pooling_mode,
    int if_relu, float relu_upper_limit, data_type_t dtype);

// The dispatcher: a window equal to the plane with no pads and unit strides
// and dilations is one reduction over h and w (a copy for a 1 x 1 plane);
// strides above 15 take the large-stride road; everything else the data
// split and the slice loop. A refused split prints "Not supported pooling
// parameters." and issues nothing.
QK_EXPORT void nodechip_pooling_parallel_with_data_split(
    global_addr_t input, global_addr_t output, int n, int c, int h, int w, int oh, int ow,
    int kh, int kw, int pad_top, int pad_left, int pad_bottom, int pad_right, int stride_h,
    int stride_w, int dilation_h, int dilation_w, int is_avg_pooling, int avg_pooling_mode,
    int if_relu, float relu_upper_limit, data_type_t dtype);

// Entry adaptor: n, c, h, w from input[0], oh and ow from output[0]; float
// inputs take the mask road (need_mask 1, the mask in output[1]) or the
// dispatcher; integer inputs the 3-D layer with depth 1 (avg_pool_quant_mode
// nonzero) or the int8 2-D layer.
QK_EXPORT void api_pooling_global(const tensor_spec_t *input_spec,
                                  const tensor_spec_t *output_spec,
                                  pooling_common_spec_t *param);

QK_EXTERN_C_END

namespace qk {
// Body of the router's row of id 3.
void api_pooling_request(const void *record);
}  // namespace qk

#endif
