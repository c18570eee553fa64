#ifndef TPU_BDC_POOL_H
#define TPU_BDC_POOL_H

// Window operations of the kernel interface on the tensor engine: max and
// average pooling, depthwise convolution and their ROI forms. Each issues one
// command of the pooling/depthwise family.
//
// Operands are unified local addresses. Input (n, c, h, w) and output use the
// aligned layout and start in the same lane; the input address is a multiple
// of 64 bytes, and so is the output address of the pooling forms. Weights
// (one kh x kw kernel per channel), bias and pad/insert pairs lie in the
// input's lane. The output plane is derived by the command, per direction
//     output = (pad_first + (in - 1) x (ins + 1) + pad_last - dilation x (k - 1)) / stride + 1
//
// Pad values: max pooling, the int8 depthwise forms and the ROI forms take a
// constant pad_val in the input type; the average-pooling forms and the float
// depthwise forms pad with 0; the pc_pad forms take a tensor of (pad value,
// insert value) pairs per channel. The inserted positions of the constant
// forms take 0, except in tpu_bdc_int8_depthwise_for_deconv2d, whose inserted
// positions take pad_val (they stand for real zeros, which the asymmetric
// pad value encodes).
//
// scale: the multiplier of average pooling, a value of the input's float type
// (FP32, FP16 or BFP16 bits) for float input, an integer for int8 input; the
// int8 forms then shift right by rshift (0..32).
//
// ROI forms: roi_addr holds four 16-bit values per output position (lane 0,
// 8-byte aligned); output_w is the number of output positions; window taps
// outside the region take pad_val.
//
// Type checks run under the assertion switch ("[ERR] ...", exit 233); the
// encoder enforces the command limits always (exit -1). Each operation issues
// its command with the current id record and runs the overflow guard.

#include <stdbool.h>
#include <stdint.h>

#include "common_def.h"
#include "qk_export.h"

QK_EXTERN_C_BEGIN

// ---- max pooling: output type = input type -------------------------------------------
QK_EXPORT void tpu_bdc_fp_max_pool2d(local_addr_t output_addr, local_addr_t input_addr,
                                     const dim4 *input_shape, const dim2 *kernel,
                                     const padding_t *padding, const dim2 *stride,
                                     const dim2 *dilation, data_type_t dtype, scalar_t pad_val);
QK_EXPORT void tpu_bdc_int8_max_pool2d(local_addr_t output_addr, local_addr_t input_addr,
                                       const dim4 *input_shape, const dim2 *kernel,
                                       const padding_t *padding, const dim2 *stride,
                                       const dim2 *dilation, data_type_t dtype,
                                       scalar_t pad_val);

// ---- average pooling: window sum x scale (float), >> rshift (int8) ------------------------
QK_EXPORT void tpu_bdc_fp_ins_avg_pool2d(local_addr_t output_addr, local_addr_t input_addr,
                                         const dim4 *input_shape, const dim2 *kernel,
                                         const padding_t *padding, const dim2 *stride,
                                         const dim2 *dilation, const dim2 *ins, data_type_t dtype,
                                         scalar_t scale);
QK_EXPORT void tpu_bdc_fp_avg_pool2d(local_addr_t output_addr, local_addr_t input_addr,
                                     const dim4 *input_shape, const dim2 *kernel,
                                     const padding_t *padding, const dim2 *stride,
                                     const dim2 *dilation, data_type_t dtype, scalar_t scale);
// Note the order: ins before dilation here, unlike the float form.
QK_EXPORT void tpu_bdc_int8_ins_avg_pool2d(local_addr_t output_addr, local_addr_t input_addr,
                                           const dim4 *input_shape, const dim2 *kernel,
                                           const padding_t *padding, const dim2 *stride,
                                           const dim2 *ins, const dim2 *dilation,
                                           data_type_t output_dtype, data_type_t input_dtype,
                                           scalar_t scale, int rshift);
QK_EXPORT void tpu_bdc_int8_avg_pool2d(local_addr_t output_addr, local_addr_t input_addr,
                                       const dim4 *input_shape, const dim2 *kernel,
                                       const padding_t *padding, const dim2 *stride,
                                       const dim2 *dilation, data_type_t output_dtype,
                                       data_type_t input_dtype, scalar_t scale, int rshift);

// ---- depthwise convolution -------------------------------------------------------------
// Float: pad value 0; output and bias in the input type.
QK_EXPORT void tpu_bdc_fp_depthwise2d(local_addr_t output_addr, local_addr_t input_addr,
                                      local_addr_t weight_addr, local_addr_t bias_addr,
                                      const dim4 *input_shape, const dim2 *kernel,
                                      const padding_t *padding, const dim2 *stride,
                                      const dim2 *dilation, data_type_t dtype, bool has_bias);
QK_EXPORT void tpu_bdc_fp_ins_depthwise(local_addr_t output_addr, local_addr_t input_addr,
                                        local_addr_t weight_addr, local_addr_t bias_addr,
                                        const dim4 *input_shape, const dim2 *kernel,
                                        const padding_t *padding, const dim2 *stride,
                                        const dim2 *ins, const dim2 *dilation, data_type_t dtype,
                                        bool has_bias);
// Int8: the sum (plus INT32 bias) shifted right by rshift with round_mode;
// do_relu selects the depthwise-relu command (unsigned output).
QK_EXPORT void tpu_bdc_int8_depthwise2d(local_addr_t output_addr, local_addr_t input_addr,
                                        local_addr_t weight_addr, local_addr_t bias_addr,
                                        scalar_t pad_val, const dim4 *input_shape,
                                        const dim2 *kernel, const padding_t *padding,
                                        const dim2 *stride, const dim2 *dilation,
                                        data_type_t output_dtype, data_type_t input_dtype,
                                        data_type_t weight_dtype, data_type_t bias_dtype,
                                        int rshift, bool has_bias, bool do_relu,
                                        round_mode_t round_mode);
// Every kernel element is C; the bias address precedes the constant.
QK_EXPORT void tpu_bdc_int8_depthwise2d_kernel_const(
    local_addr_t output_addr, local_addr_t input_addr, local_addr_t bias_addr, scalar_t C,
    scalar_t pad_val, const dim4 *input_shape, const dim2 *kernel, const padding_t *padding,
    const dim2 *stride, const dim2 *dilation, data_type_t output_dtype, data_type_t input_dtype,
    data_type_t weight_dtype, data_type_t bias_dtype, int rshift, bool has_bias, bool do_relu,
    round_mode_t round_mode);
QK_EXPORT void tpu_bdc_int8_pc_pad_depthwise2d(
    local_addr_t output_addr, local_addr_t input_addr, local_addr_t weight_addr,
    local_addr_t bias_addr, local_addr_t pad_ins_addr, const dim4 *input_shape,
    const dim2 *kernel, const padding_t *padding, const dim2 *stride, const dim2 *dilation,
    data_type_t output_dtype, data_type_t input_dtype, data_type_t weight_dtype,
    data_type_t bias_dtype, int rshift, bool has_bias, bool do_relu, round_mode_t round_mode);
// Transposed forms: stride 1, ins rows / columns inserted, kernel rotated by
// 180 degrees, INT32 bias. Window arguments: kernel, padding, ins, dilation.
QK_EXPORT void tpu_bdc_int8_depthwise_for_deconv2d(
    local_addr_t output_addr, local_addr_t input_addr, local_addr_t weight_addr,
    local_addr_t bias_addr, scalar_t pad_val, const dim4 *input_shape, const dim2 *kernel,
    const padding_t *padding, const dim2 *ins, const dim2 *dilation, data_type_t output_dtype,
    data_type_t input_dtype, data_type_t weight_dtype, data_type_t bias_dtype, int rshift,
    bool has_bias, bool do_relu, round_mode_t round_mode);
QK_EXPORT void tpu_bdc_int8_pc_pad_depthwise_for_deconv2d(
    local_addr_t output_addr, local_addr_t input_addr, local_addr_t weight_addr,
    local_addr_t bias_addr, local_addr_t pad_ins_addr, const dim4 *input_shape,
    const dim2 *kernel, const padding_t *padding, const dim2 *ins, const dim2 *dilation,
    data_type_t output_dtype, data_type_t input_dtype, data_type_t weight_dtype,
    data_type_t bias_dtype, int rshift, bool has_bias, bool do_relu, round_mode_t round_mode);
// Float transposed depthwise (a convolution operation that issues this
// family's command): stride 1, ins insertions, kernel rotated, pad and insert
// value 0; kernel_is_const makes weight_addr carry one constant kernel value.
// Window arguments: kernel, ins, padding, dilation.
QK_EXPORT void tpu_bdc_fp_depthwise_for_deconv2d(
    local_addr_t output_addr, local_addr_t input_addr, local_addr_t weight_addr,
    local_addr_t bias_addr, const dim4 *input_shape, const dim2 *kernel, const dim2 *ins,
    const padding_t *padding, const dim2 *dilation, data_type_t output_dtype,
    data_type_t input_dtype, bool kernel_is_const, bool has_bias);

// ---- ROI forms ---------------------------------------------------------------------------
QK_EXPORT void tpu_bdc_fp_roi_max_pool2d(local_addr_t output_addr, local_addr_t input_addr,
                                         local_addr_t roi_addr, const dim4 *input_shape,
                                         int output_w, const dim2 *kernel, data_type_t dtype,
                                         scalar_t pad_val);
QK_EXPORT void tpu_bdc_int8_roi_max_pool2d(local_addr_t output_addr, local_addr_t input_addr,
                                           local_addr_t roi_addr, const dim4 *input_shape,
                                           int output_w, const dim2 *kernel, data_type_t dtype,
                                           scalar_t pad_val);
QK_EXPORT void tpu_bdc_fp_roi_avg_pool2d(local_addr_t output_addr, local_addr_t input_addr,
                                         local_addr_t roi_addr, const dim4 *input_shape,
                                         int output_w, const dim2 *kernel, data_type_t dtype,
                                         scalar_t pad_val, scalar_t scale);
QK_EXPORT void tpu_bdc_int8_roi_avg_pool2d(local_addr_t output_addr, local_addr_t input_addr,
                                           local_addr_t roi_addr, const dim4 *input_shape,
                                           int output_w, const dim2 *kernel,
                                           data_type_t output_dtype, data_type_t input_dtype,
                                           scalar_t pad_val, scalar_t scale);
// Refused while the assertion switch is on; with the switch off it issues
// the ROI depthwise command.
QK_EXPORT void tpu_bdc_fp_roi_depthwise2d(local_addr_t output_addr, local_addr_t input_addr,
                                          local_addr_t weight_addr, local_addr_t roi_addr,
                                          const dim4 *input_shape, int output_w,
                                          const dim2 *kernel, data_type_t dtype,
                                          scalar_t pad_val);
QK_EXPORT void tpu_bdc_int8_roi_depthwise2d(local_addr_t output_addr, local_addr_t input_addr,
                                            local_addr_t weight_addr, local_addr_t roi_addr,
                                            const dim4 *input_shape, int output_w,
                                            const dim2 *kernel, data_type_t output_dtype,
                                            data_type_t input_dtype, data_type_t weight_dtype,
                                            scalar_t pad_val);

QK_EXTERN_C_END

#endif
