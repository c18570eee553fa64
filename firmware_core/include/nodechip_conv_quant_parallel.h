#ifndef NODECHIP_CONV_QUANT_PARALLEL_H
#define NODECHIP_CONV_QUANT_PARALLEL_H

// The int8 2-D convolutions of tensors in global memory: the symmetric
// convolution (id 17) and the convolution with fused requantisation (id 79),
// with their request records and the section counts of their slicing.

#include <stddef.h>
#include <stdint.h>

#include "common_def.h"
#include "qk_export.h"

// Section counts of an int8 convolution plan: batch, output rows, output
// columns and output channels of one group.
typedef struct conv_secs_t {
    int32_t nsecs;
    int32_t ohsecs;
    int32_t owsecs;
    int32_t ocsecs;
} conv_secs_t;

// Id 17: one symmetric int8 convolution. Flags are u32, non-zero is true; the
// data types are API codes. Only the byte at 108 of the word there is read.
typedef struct __attribute__((packed)) qk_api_conv_quant_sym_t {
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
    uint32_t if_relu;
    int32_t relu_upper_limit;  // applied when above 0
    uint8_t rshift;
    uint8_t reserved[3];    // not read
    uint32_t input_dtype;   // qk_data_type_t
    uint32_t weight_dtype;  // qk_data_type_t
    uint32_t bias_dtype;    // qk_data_type_t
    uint32_t output_dtype;  // qk_data_type_t
} qk_api_conv_quant_sym_t;
// The router's size check names this line.
static constexpr int QK_API_CONV_QUANT_SYM_SIZE_LINE = __LINE__ + 1;
static_assert(sizeof(qk_api_conv_quant_sym_t) == 128);
static_assert(offsetof(qk_api_conv_quant_sym_t, input_shape) == 32);
static_assert(offsetof(qk_api_conv_quant_sym_t, groups) == 48);
static_assert(offsetof(qk_api_conv_quant_sym_t, output_c) == 52);
static_assert(offsetof(qk_api_conv_quant_sym_t, kernel) == 56);
static_assert(offsetof(qk_api_conv_quant_sym_t, stride) == 64);
static_assert(offsetof(qk_api_conv_quant_sym_t, dilation) == 72);
static_assert(offsetof(qk_api_conv_quant_sym_t, pad) == 80);
static_assert(offsetof(qk_api_conv_quant_sym_t, has_bias) == 96);
static_assert(offsetof(qk_api_conv_quant_sym_t, if_relu) == 100);
static_assert(offsetof(qk_api_conv_quant_sym_t, relu_upper_limit) == 104);
static_assert(offsetof(qk_api_conv_quant_sym_t, rshift) == 108);
static_assert(offsetof(qk_api_conv_quant_sym_t, input_dtype) == 112);
static_assert(offsetof(qk_api_conv_quant_sym_t, weight_dtype) == 116);
static_assert(offsetof(qk_api_conv_quant_sym_t, bias_dtype) == 120);
static_assert(offsetof(qk_api_conv_quant_sym_t, output_dtype) == 124);

// Id 79: one convolution with fused requantisation. The narrow settings are
// sign-extended; the bytes after them are not read.
typedef struct __attribute__((packed)) qk_api_conv_requant_t {
    uint64_t input_global_addr;
    uint64_t weight_global_addr;
    uint64_t bias_global_addr;
    uint64_t requant_global_addr;
    uint64_t output_global_addr;
    int32_t input_shape[4];  // n, c, h, w
    int32_t groups;
    int32_t output_c;
    int32_t kernel[2];    // h, w
    int32_t stride[2];    // h, w
    int32_t dilation[2];  // h, w
    int32_t pad[4];       // top, bottom, left, right
    uint32_t has_bias;
    uint32_t if_relu;
    uint32_t do_requant;
    uint32_t requant_is_const;
    int8_t requant_shift;
    uint8_t reserved0[3];
    int16_t requant_offset;
    uint8_t reserved1[2];
    int32_t requant_multiplier;
    uint32_t input_dtype;   // qk_data_type_t
    uint32_t weight_dtype;  // qk_data_type_t
    uint32_t bias_dtype;    // qk_data_type_t
    uint32_t output_dtype;  // qk_data_type_t
} qk_api_conv_requant_t;
// The router's size check names this line.
static constexpr int QK_API_CONV_REQUANT_SIZE_LINE = __LINE__ + 1;
static_assert(sizeof(qk_api_conv_requant_t) == 148);
static_assert(offsetof(qk_api_conv_requant_t, requant_global_addr) == 24);
static_assert(offsetof(qk_api_conv_requant_t, output_global_addr) == 32);
static_assert(offsetof(qk_api_conv_requant_t, input_shape) == 40);
static_assert(offsetof(qk_api_conv_requant_t, groups) == 56);
static_assert(offsetof(qk_api_conv_requant_t, output_c) == 60);
static_assert(offsetof(qk_api_conv_requant_t, kernel) == 64);
static_assert(offsetof(qk_api_conv_requant_t, stride) == 72);
static_assert(offsetof(qk_api_conv_requant_t, dilation) == 80);
static_assert(offsetof(qk_api_conv_requant_t, pad) == 88);
static_assert(offsetof(qk_api_conv_requant_t, has_bias) == 104);
static_assert(offsetof(qk_api_conv_requant_t, requant_is_const) == 116);
static_assert(offsetof(qk_api_conv_requant_t, requant_shift) == 120);
static_assert(offsetof(qk_api_conv_requant_t, requant_offset) == 124);
static_assert(offsetof(qk_api_conv_requant_t, requant_multiplier) == 128);
static_assert(offsetof(qk_api_conv_requant_t, input_dtype) == 132);
static_assert(offsetof(qk_api_conv_requant_t, output_dtype) == 144);

QK_EXTERN_C_BEGIN

// Grouped symmetric int8 convolution: output (n, oc, oh, ow) = the int32 sum
// over the group's input channels and the dilated window, plus the bias
// (16-bit, has_bias), relu (if_relu), shifted right by rshift rounding half
// up, saturated to the output type, then clamped at relu_upper_limit when
// that is above 0. Weights per output channel: ceil(ic_g / 64) blocks of 64
// input channels, then kernel row, kernel column, the 64 channels. With
// bias_lane_major the bias is stored lane by lane and needs groups == 1. A
// non-zero use_3ic_optimize runs the three-input-channel path.
QK_EXPORT void nodechip_conv_quant_sym_parallel(
    global_addr_t input_global_addr, global_addr_t weight_global_addr,
    global_addr_t bias_global_addr, global_addr_t output_global_addr, const dim4 *input_shape,
    int groups, int output_c, const dim2 *kernel, const dim2 *stride, const dim2 *dilation,
    const padding_t *pad, bool has_bias, bool if_relu, int relu_upper_limit, uint8_t rshift,
    data_type_t input_dtype, data_type_t weight_dtype, data_type_t bias_dtype,
    data_type_t output_dtype, bool bias_lane_major, int use_3ic_optimize);

// The three-input-channel path of the symmetric convolution, same arguments.
QK_EXPORT void nodechip_conv_quant_sym_parallel_3ic_optimized(
    global_addr_t input_global_addr, global_addr_t weight_global_addr,
    global_addr_t bias_global_addr, global_addr_t output_global_addr, const dim4 *input_shape,
    int groups, int output_c, const dim2 *kernel, const dim2 *stride, const dim2 *dilation,
    const padding_t *pad, bool has_bias, bool if_relu, int relu_upper_limit, uint8_t rshift,
    data_type_t input_dtype, data_type_t weight_dtype, data_type_t bias_dtype,
    data_type_t output_dtype, bool bias_lane_major, int use_3ic_optimize);

// Grouped asymmetric int8 convolution: the sum over the group's input
// channels and the dilated window of x * (w - kernel zero point), padded
// positions taking the pad value; the zero point is kzp_val (kzp_is_const)
// or one kzp_dtype value per output channel at kzp_global_addr, the pad value
// pad_val (pad_is_const) or one 16-bit value per input channel at
// pad_global_addr (both forms must agree). The 32-bit result is unsigned only
// for all-unsigned types with the constant zero point 0; with result_add it
// is added to the output already there; the bias (has_bias) is added with
// saturation. weight_pack_mode 0: weights as the symmetric convolution, bias
// of its own; 1: one 32-bit bias word per channel packed ahead of each lane's
// weights; 2: three requantisation words per channel (multiplier, shift, zero
// point) and the bias words packed ahead, the result requantised per channel
// to requant_output_dtype with round_mode. Strides or dilations above 15 and
// a non-zero use_3ic_optimize (bits 1 fold the rows, 2 the columns into the
// lanes) run paths of their own.
QK_EXPORT void nodechip_conv_quant_asym_int8_parallel(
    global_addr_t input_global_addr, global_addr_t weight_global_addr,
    global_addr_t bias_global_addr, global_addr_t kzp_global_addr, global_addr_t pad_global_addr,
    global_addr_t output_global_addr, const dim4 *input_shape, int groups, int output_c,
    const dim2 *kernel, const dim2 *stride, const dim2 *dilation, const padding_t *pad,
    bool has_bias, bool result_add, bool kzp_is_const, bool pad_is_const, int kzp_val,
    int pad_val, data_type_t input_dtype, data_type_t weight_dtype, data_type_t bias_dtype,
    data_type_t kzp_dtype, int weight_pack_mode, data_type_t requant_output_dtype,
    int use_3ic_optimize, round_mode_t round_mode);

// Convolution of 8- or 4-bit integers with the requantisation fused into the
// tensor-engine instruction, constant (requant_is_const) or per output
// channel (two int32 per channel at requant_global_addr, with do_requant).
// It plans and loads like the int8 convolutions; the fused instruction does
// not exist on this chip, so every call that reaches a tile ends the process
// with its not-supported report. The last argument is not read.
QK_EXPORT void nodechip_conv_requant_parallel(
    global_addr_t input_global_addr, global_addr_t weight_global_addr,
    global_addr_t bias_global_addr, global_addr_t requant_global_addr,
    global_addr_t output_global_addr, const dim4 *input_shape, int groups, int output_c,
    const dim2 *kernel, const dim2 *stride, const dim2 *dilation, const padding_t *pad,
    bool has_bias, bool if_relu, bool do_requant, bool requant_is_const, int8_t requant_shift,
    int16_t requant_offset, int32_t requant_multiplier, data_type_t input_dtype,
    data_type_t weight_dtype, data_type_t bias_dtype, data_type_t output_dtype,
    bool bias_lane_major, int unused);

QK_EXTERN_C_END

namespace qk {

// The asymmetric convolution with a stride (or a dilation) above 15, same
// arguments as nodechip_conv_quant_asym_int8_parallel.
void _conv_quant_asym_parallel_for_stride_special_case(
    global_addr_t input_global_addr, global_addr_t weight_global_addr,
    global_addr_t bias_global_addr, global_addr_t kzp_global_addr, global_addr_t pad_global_addr,
    global_addr_t output_global_addr, const dim4 *input_shape, int groups, int output_c,
    const dim2 *kernel, const dim2 *stride, const dim2 *dilation, const padding_t *pad,
    bool has_bias, bool result_add, bool kzp_is_const, bool pad_is_const, int kzp_val,
    int pad_val, data_type_t input_dtype, data_type_t weight_dtype, data_type_t bias_dtype,
    data_type_t kzp_dtype, int weight_pack_mode, data_type_t requant_output_dtype,
    int use_3ic_optimize, round_mode_t round_mode);
void _conv_quant_asym_parallel_for_dilation_special_case(
    global_addr_t input_global_addr, global_addr_t weight_global_addr,
    global_addr_t bias_global_addr, global_addr_t kzp_global_addr, global_addr_t pad_global_addr,
    global_addr_t output_global_addr, const dim4 *input_shape, int groups, int output_c,
    const dim2 *kernel, const dim2 *stride, const dim2 *dilation, const padding_t *pad,
    bool has_bias, bool result_add, bool kzp_is_const, bool pad_is_const, int kzp_val,
    int pad_val, data_type_t input_dtype, data_type_t weight_dtype, data_type_t bias_dtype,
    data_type_t kzp_dtype, int weight_pack_mode, data_type_t requant_output_dtype,
    int use_3ic_optimize, round_mode_t round_mode);

// Bodies of the router's id-17 and id-79 rows: unpack the record and run the
// layer.
void api_conv_quant_sym_body(const void *record);
void api_conv_requant_body(const void *record);

}  // namespace qk

#endif
