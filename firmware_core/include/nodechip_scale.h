#ifndef NODECHIP_SCALE_H
#define NODECHIP_SCALE_H

// Float scale over a tensor in global memory: y = x x s (+ b), s and b of
// the input's shape restricted to a run of axes and broadcast over the
// others, then an optional ReLU and upper limit. The request record of id 6,
// the parameter record of the dynamic layer, the layer and its entry.

#include <stddef.h>
#include <stdint.h>

#include "common_def.h"
#include "qk_export.h"

// Id 6: the request record; skipped when n is 0.
typedef struct __attribute__((packed)) qk_api_scale_forward_t {
    uint64_t input_global_addr;
    uint64_t scale_global_addr;
    uint64_t bias_global_addr;
    uint64_t output_global_addr;
    int32_t n, c, h, w;
    int32_t axis;      // first axis of the scale; negative counts from 4
    int32_t axis_num;  // axes of the scale; negative: up to the last
    int32_t has_bias;
    int32_t if_relu;
    float relu_upper_limit;  // above 0: the ReLU result is limited to it
    int32_t dtype;           // qk_data_type_t
} qk_api_scale_forward_t;
static_assert(sizeof(qk_api_scale_forward_t) == 72); constexpr int QK_API_SCALE_SIZE_LINE = __LINE__;
static_assert(offsetof(qk_api_scale_forward_t, n) == 32);
static_assert(offsetof(qk_api_scale_forward_t, axis) == 48);
static_assert(offsetof(qk_api_scale_forward_t, has_bias) == 56);
static_assert(offsetof(qk_api_scale_forward_t, relu_upper_limit) == 64);
static_assert(offsetof(qk_api_scale_forward_t, dtype) == 68);
constexpr int QK_API_SCALE_SKIP_OFFSET = 32;

// Parameter record of the dynamic scale layer.
typedef struct __attribute__((packed)) scale_global_spec_t {
    int32_t axis;      // first axis of the scale; negative counts from 4
    int32_t axis_num;  // axes of the scale; negative: up to the last
    int32_t has_bias;
    int32_t if_relu;
    float relu_upper_limit;  // the 8-bit road takes it truncated
    int32_t scale_sign;      // 8-bit road
    int32_t bias_sign;       // 8-bit road
    int32_t is_packed;
    int32_t round_mode;  // 8-bit road: qk_round_mode_t
    int32_t version;     // 8-bit road: 0 or 10
} scale_global_spec_t;
static_assert(sizeof(scale_global_spec_t) == 40);
static_assert(offsetof(scale_global_spec_t, relu_upper_limit) == 16);
static_assert(offsetof(scale_global_spec_t, version) == 36);

QK_EXTERN_C_BEGIN

// y = x x s (+ b) over an (n, c, h, w) float tensor; s and b have the shape
// of axes axis .. axis + axis_num - 1 of the input, 1 elsewhere. An axis
// outside 0..3 (after adding 4 to a negative one) or a run past the last
// axis is refused whatever the switch. Issues commands only.
QK_EXPORT void nodechip_scale_forward(global_addr_t input_global_addr,
                                      global_addr_t scale_global_addr,
                                      global_addr_t bias_global_addr,
                                      global_addr_t output_global_addr, int n, int c, int h,
                                      int w, int axis, int axis_num, int has_bias, int if_relu,
                                      int is_packed, data_type_t dtype, float relu_upper_limit);

// The packed form: the scale tensor holds, for each of min(sc, 64) lanes, a
// row of 2 x ceil(sc / 64) values, the scales of the lane's channels then
// their biases (sc the scale's channel count; the scale varies over channels
// only). Tiles of batch rows or h rows, the channels always whole. The bias
// address is not read. Called by nodechip_scale_forward when is_packed is set.
QK_EXPORT void nodechip_scale_forward_ori(global_addr_t input_global_addr,
                                          global_addr_t scale_global_addr,
                                          global_addr_t bias_global_addr,
                                          global_addr_t output_global_addr, int n, int c, int h,
                                          int w, int axis, int axis_num, int has_bias,
                                          int if_relu, int is_packed, data_type_t dtype,
                                          float relu_upper_limit);

// Entry adaptor: float inputs to the float layer, INT8 and UINT8 to the
// int8 batchnorm-scale (shifts from in[2] or, with a bias, in[3]).
QK_EXPORT void api_scale_global(const tensor_spec_t *in, const tensor_spec_t *out,
                                const scale_global_spec_t *param);

QK_EXTERN_C_END

namespace qk {
// Body of the router's row of id 6.
void api_scale_request(const void *record);
}  // namespace qk

#endif
