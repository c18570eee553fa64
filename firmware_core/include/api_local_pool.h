#ifndef API_LOCAL_POOL_H
#define API_LOCAL_POOL_H

// Local entry adaptors of 2-D and 3-D pooling, full reduction and arg
// max/min, with their parameter records. Every adaptor follows the contract
// of api_local_common.h.
//
// 2-D pooling takes its shapes straight from the slice record. Its windows
// near a slice edge reach into the layer's padding or the neighbouring
// slice: with is_h_split (is_w_split) set the slice window is clipped by
// clip_slice_and_unused, whose pads replace the record's; otherwise the
// record's pads are used, plus, for INT8 and UINT8 inputs, the extra bottom
// (right) pad that makes the full output reachable from the full input.

#include <stddef.h>
#include <stdint.h>

#include "common_def.h"
#include "qk_export.h"

// Local type 1.
typedef struct __attribute__((packed)) pooling_local_spec_t {
    uint32_t buffer_addr;   // scratch of global pooling and of the int8 3-D kernel
    int32_t kh, kw;
    int32_t pad_h_t, pad_h_b;
    int32_t pad_w_l, pad_w_r;
    int32_t stride_h, stride_w;
    int32_t dh, dw;         // dilation
    uint32_t is_global_pooling;
    uint32_t is_avg_pooling;
    int32_t avg_pooling_mode;
    uint32_t if_relu;
    float relu_upper_limit;
    int32_t ceil_mode;      // output-size rounding; passed to the int8 2-D kernel, unread there
    int32_t round_mode;     // qk_round_mode_t (int8)
    int32_t avg_pool_quant_mode;  // 0: int8 2-D kernel; 1, 2: int8 3-D kernel
    int32_t reserved;       // not read
    int32_t avg_multiplier; // int8 2-D average, low 8 bits; 0 and 0: the kernel's tables
    int32_t avg_rshift;
    uint8_t do_requant;     // int8 3-D kernel
    uint8_t reserved1[3];
    float requant_scale;    // int8 3-D kernel, FP32 requantisation
    float requant_offset;
} pooling_local_spec_t;
static_assert(sizeof(pooling_local_spec_t) == 100);
static_assert(offsetof(pooling_local_spec_t, kh) == 4);
static_assert(offsetof(pooling_local_spec_t, pad_h_t) == 12);
static_assert(offsetof(pooling_local_spec_t, pad_w_l) == 20);
static_assert(offsetof(pooling_local_spec_t, stride_h) == 28);
static_assert(offsetof(pooling_local_spec_t, dh) == 36);
static_assert(offsetof(pooling_local_spec_t, is_global_pooling) == 44);
static_assert(offsetof(pooling_local_spec_t, is_avg_pooling) == 48);
static_assert(offsetof(pooling_local_spec_t, avg_pooling_mode) == 52);
static_assert(offsetof(pooling_local_spec_t, if_relu) == 56);
static_assert(offsetof(pooling_local_spec_t, relu_upper_limit) == 60);
static_assert(offsetof(pooling_local_spec_t, ceil_mode) == 64);
static_assert(offsetof(pooling_local_spec_t, round_mode) == 68);
static_assert(offsetof(pooling_local_spec_t, avg_pool_quant_mode) == 72);
static_assert(offsetof(pooling_local_spec_t, avg_multiplier) == 80);
static_assert(offsetof(pooling_local_spec_t, avg_rshift) == 84);
static_assert(offsetof(pooling_local_spec_t, do_requant) == 88);
static_assert(offsetof(pooling_local_spec_t, requant_scale) == 92);
static_assert(offsetof(pooling_local_spec_t, requant_offset) == 96);

// 3-D pooling (no controller); the input type is the record's.
// Not packed: every field sits at its natural alignment (the offsets below
// hold it), so the kernels can read the arrays in place.
typedef struct pooling3d_local_param_t {
    int32_t reserved[2];    // not read
    int32_t output_d, output_h, output_w;  // of the slice
    int32_t kernel[3];      // d, h, w
    int32_t stride[3];
    int32_t dilation[3];
    int32_t pads[6];        // front, back, top, bottom, left, right
    uint8_t is_avg_pooling;
    uint8_t reserved1[3];
    int32_t avg_pooling_mode;
    int32_t round_mode;     // qk_round_mode_t (int8)
    uint32_t if_relu;
    float relu_upper_limit; // truncated to an integer for int8
    int32_t input_dtype;    // qk_data_type_t
    int32_t output_dtype;   // qk_data_type_t
    int32_t avg_pool_quant_mode;  // int8
    uint8_t do_requant;     // int8
    uint8_t reserved2[3];
    float requant_scale;    // int8, FP32 requantisation
    float requant_offset;
    uint32_t buffer_addr;   // scratch
} pooling3d_local_param_t;
static_assert(sizeof(pooling3d_local_param_t) == 128);
static_assert(offsetof(pooling3d_local_param_t, output_d) == 8);
static_assert(offsetof(pooling3d_local_param_t, kernel) == 20);
static_assert(offsetof(pooling3d_local_param_t, stride) == 32);
static_assert(offsetof(pooling3d_local_param_t, dilation) == 44);
static_assert(offsetof(pooling3d_local_param_t, pads) == 56);
static_assert(offsetof(pooling3d_local_param_t, is_avg_pooling) == 80);
static_assert(offsetof(pooling3d_local_param_t, avg_pooling_mode) == 84);
static_assert(offsetof(pooling3d_local_param_t, round_mode) == 88);
static_assert(offsetof(pooling3d_local_param_t, if_relu) == 92);
static_assert(offsetof(pooling3d_local_param_t, relu_upper_limit) == 96);
static_assert(offsetof(pooling3d_local_param_t, input_dtype) == 100);
static_assert(offsetof(pooling3d_local_param_t, output_dtype) == 104);
static_assert(offsetof(pooling3d_local_param_t, avg_pool_quant_mode) == 108);
static_assert(offsetof(pooling3d_local_param_t, do_requant) == 112);
static_assert(offsetof(pooling3d_local_param_t, requant_scale) == 116);
static_assert(offsetof(pooling3d_local_param_t, requant_offset) == 120);
static_assert(offsetof(pooling3d_local_param_t, buffer_addr) == 124);

// Local type 50.
typedef struct __attribute__((packed)) reduce_full_local_spec_t {
    int32_t axis;           // of a one-axis reduction: 2 h, 3 w
    int32_t reserved[7];    // not read
    int32_t axis_num;       // 1, or 2 for h and w
    int32_t method;         // 0 mean, 1 sum, 2 max, 3 min, 4 prod, 5 L2, 6 L1
    float input_scale;      // int8
    float output_scale;     // int8
    int32_t reserved1;      // not read
    int32_t depth;          // depth factor of a d-h-w reduction
    uint8_t is_dhw;         // d-h-w reduction
    uint8_t reserved2[3];
    uint32_t buffer_addr;   // scratch
} reduce_full_local_spec_t;
static_assert(sizeof(reduce_full_local_spec_t) == 64);
static_assert(offsetof(reduce_full_local_spec_t, axis_num) == 32);
static_assert(offsetof(reduce_full_local_spec_t, method) == 36);
static_assert(offsetof(reduce_full_local_spec_t, input_scale) == 40);
static_assert(offsetof(reduce_full_local_spec_t, output_scale) == 44);
static_assert(offsetof(reduce_full_local_spec_t, depth) == 52);
static_assert(offsetof(reduce_full_local_spec_t, is_dhw) == 56);
static_assert(offsetof(reduce_full_local_spec_t, buffer_addr) == 60);

// Local type 27.
typedef struct __attribute__((packed)) arg_local_spec_t {
    int32_t axis;           // 2 or 3
    int32_t method;         // 0 maximum, 1 minimum
    uint32_t is_index_int32;  // indices as INT32, else FP32
    uint32_t select_last_index;
    uint32_t need_val;      // the values go to output 1
    uint32_t buffer_addr;   // scratch
} arg_local_spec_t;
static_assert(sizeof(arg_local_spec_t) == 24);
static_assert(offsetof(arg_local_spec_t, method) == 4);
static_assert(offsetof(arg_local_spec_t, is_index_int32) == 8);
static_assert(offsetof(arg_local_spec_t, select_last_index) == 12);
static_assert(offsetof(arg_local_spec_t, need_val) == 16);
static_assert(offsetof(arg_local_spec_t, buffer_addr) == 20);

QK_EXTERN_C_BEGIN

// Float inputs: global or plain float pooling; other inputs: the int8 2-D
// kernel, or the int8 3-D kernel when avg_pool_quant_mode is non-zero. An
// extra pad of 16 or more stops unconditionally.
QK_EXPORT void api_pooling_local(const sec_info_t *sec, const tensor_spec_t *in_specs,
                                 const tensor_spec_t *out_specs,
                                 const pooling_local_spec_t *param);

QK_EXPORT void api_pooling3d_local(const sec_info_t *sec, const tensor_spec_t *in_specs,
                                   const tensor_spec_t *out_specs,
                                   const pooling3d_local_param_t *param);

// One of seven kernels by input type, axes and slice extents; a one-axis
// float reduction whose reduced extent is already 1 is a plain copy. Types
// other than float and INT8/UINT8 fail the gated assertion and, with the
// switch off, compute nothing.
QK_EXPORT void api_reduce_full_local(const sec_info_t *sec, const tensor_spec_t *in_specs,
                                     const tensor_spec_t *out_specs,
                                     const reduce_full_local_spec_t *param);

// Indices to output 0; the values to output 1 with need_val.
QK_EXPORT void api_arg_local(const sec_info_t *sec, const tensor_spec_t *in_specs,
                             const tensor_spec_t *out_specs, const arg_local_spec_t *param);

QK_EXTERN_C_END

#endif
