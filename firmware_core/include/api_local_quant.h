#ifndef API_LOCAL_QUANT_H
#define API_LOCAL_QUANT_H

// Entries of the quantisation layers in a dynamic run: the global and local
// entries of the integer division by a constant, whose divisor is the
// processor-side value of a scalar INT32 shape tensor (input 1), and the
// local adaptors of float dequantisation and requantisation and of integer
// requantisation and dequantisation, with their parameter records. The local
// entries follow the contract of api_local_common.h; the per-channel operand
// of the (de)quantisation layers is input 1 with the per-channel flag set,
// else 0.

#include <stddef.h>
#include <stdint.h>

#include "common_def.h"
#include "nodechip_dequant.h"  // dyn_dequant_fp_param_t
#include "qk_export.h"

// Global type 121.
typedef struct __attribute__((packed)) quant_div_global_spec_t {
    int32_t quant_mode;    // 0 result in FP32, 1 add a half and convert back, 2 convert back
    int32_t output_dtype;  // qk_data_type_t
} quant_div_global_spec_t;
static_assert(sizeof(quant_div_global_spec_t) == 8);
static_assert(offsetof(quant_div_global_spec_t, output_dtype) == 4);

// Local type 121.
typedef struct __attribute__((packed)) quant_div_local_spec_t {
    int32_t quant_mode;    // as above
    int32_t output_dtype;  // qk_data_type_t
    uint32_t buffer_addr;  // scratch
} quant_div_local_spec_t;
static_assert(sizeof(quant_div_local_spec_t) == 12);
static_assert(offsetof(quant_div_local_spec_t, buffer_addr) == 8);

// Local type 134: dyn_dequant_fp_param_t, the record of the global layer.

// Local type 132.
typedef struct __attribute__((packed)) dyn_requant_fp_local_param_t {
    uint8_t is_perchannel;
    uint8_t reserved[3];
    float scale_val;
    int32_t offset_val;      // zero point
    int32_t output_dtype;    // qk_data_type_t
    uint32_t requant_mode;   // nonzero: the requantise instruction
    int32_t round_mode;      // qk_round_mode_t
    uint32_t buffer_addr;    // scratch
} dyn_requant_fp_local_param_t;
static_assert(sizeof(dyn_requant_fp_local_param_t) == 28);
static_assert(offsetof(dyn_requant_fp_local_param_t, scale_val) == 4);
static_assert(offsetof(dyn_requant_fp_local_param_t, offset_val) == 8);
static_assert(offsetof(dyn_requant_fp_local_param_t, output_dtype) == 12);
static_assert(offsetof(dyn_requant_fp_local_param_t, requant_mode) == 16);
static_assert(offsetof(dyn_requant_fp_local_param_t, round_mode) == 20);
static_assert(offsetof(dyn_requant_fp_local_param_t, buffer_addr) == 24);

// Local type 133.
typedef struct __attribute__((packed)) dyn_requant_int_local_param_t {
    uint8_t is_perchannel;
    uint8_t reserved0[3];
    int32_t mul_val;
    int8_t shift_val;
    uint8_t reserved1[3];
    uint32_t offset_val;   // output zero point, read with the output type's width
    int32_t output_dtype;  // qk_data_type_t
    int32_t mode;          // requantisation mode 0 to 2
    int32_t reserved2;     // not read
    int32_t zx_value;      // input zero point (int8 inputs)
    int32_t round_mode;    // qk_round_mode_t
    uint32_t buffer_addr;  // scratch
} dyn_requant_int_local_param_t;
static_assert(sizeof(dyn_requant_int_local_param_t) == 40);
static_assert(offsetof(dyn_requant_int_local_param_t, mul_val) == 4);
static_assert(offsetof(dyn_requant_int_local_param_t, shift_val) == 8);
static_assert(offsetof(dyn_requant_int_local_param_t, offset_val) == 12);
static_assert(offsetof(dyn_requant_int_local_param_t, output_dtype) == 16);
static_assert(offsetof(dyn_requant_int_local_param_t, mode) == 20);
static_assert(offsetof(dyn_requant_int_local_param_t, zx_value) == 28);
static_assert(offsetof(dyn_requant_int_local_param_t, round_mode) == 32);
static_assert(offsetof(dyn_requant_int_local_param_t, buffer_addr) == 36);

// Integer dequantisation (no controller).
typedef struct __attribute__((packed)) dequant_int_local_param_t {
    uint8_t is_perchannel;
    uint8_t reserved0[3];
    int32_t scale_val;     // multiplier
    int8_t shift_val;
    uint8_t reserved1[3];
    int16_t offset_val;    // zero point
    uint8_t reserved2[2];
    int32_t mode;          // dequantisation mode 0 to 2
    int32_t lshift;        // second shift of mode 1
    int32_t input_dtype;   // qk_data_type_t
    int32_t output_dtype;  // qk_data_type_t
    int32_t round_mode;    // qk_round_mode_t
    uint32_t buffer_addr;  // scratch
    uint32_t dequant_addr; // the packed per-channel table
} dequant_int_local_param_t;
static_assert(sizeof(dequant_int_local_param_t) == 44);
static_assert(offsetof(dequant_int_local_param_t, scale_val) == 4);
static_assert(offsetof(dequant_int_local_param_t, shift_val) == 8);
static_assert(offsetof(dequant_int_local_param_t, offset_val) == 12);
static_assert(offsetof(dequant_int_local_param_t, mode) == 16);
static_assert(offsetof(dequant_int_local_param_t, lshift) == 20);
static_assert(offsetof(dequant_int_local_param_t, input_dtype) == 24);
static_assert(offsetof(dequant_int_local_param_t, output_dtype) == 28);
static_assert(offsetof(dequant_int_local_param_t, round_mode) == 32);
static_assert(offsetof(dequant_int_local_param_t, buffer_addr) == 36);
static_assert(offsetof(dequant_int_local_param_t, dequant_addr) == 40);

QK_EXTERN_C_BEGIN

// nodechip_quant_div over the whole of input 0 (tensors in global memory).
// Input 1 must be a 0-dimensional INT32 tensor with its value in host_data:
// checked in that order, whatever the assertion switch, before the value
// is read. A divisor of 0 goes to the layer.
QK_EXPORT void api_quant_div_global(const tensor_spec_t *in_specs,
                                    const tensor_spec_t *out_specs,
                                    const quant_div_global_spec_t *param);

// nodechip_quant_div_local on (n_slice x d_slice, shape[1], h_slice,
// w_slice), with the same checks of input 1.
QK_EXPORT void api_quant_div_local(const sec_info_t *sec, const tensor_spec_t *in_specs,
                                   const tensor_spec_t *out_specs,
                                   const quant_div_local_spec_t *param);

// nodechip_dequant_float_local.
QK_EXPORT void api_dequant_float_local(const sec_info_t *sec, const tensor_spec_t *in_specs,
                                       const tensor_spec_t *out_specs,
                                       const dyn_dequant_fp_param_t *param);

// nodechip_requant_float_local.
QK_EXPORT void api_requant_float_local(const sec_info_t *sec, const tensor_spec_t *in_specs,
                                       const tensor_spec_t *out_specs,
                                       const dyn_requant_fp_local_param_t *param);

// nodechip_requant_int_with_zx_local for inputs of the int8 class,
// nodechip_requant_int_local otherwise. The output zero point is read with
// the width of the output type (modes 0 and 1: 32 bits for INT32, the low
// 16 bits of INT16 and UINT16, the low 8 bits of INT8 and UINT8, zero
// extended; mode 2: the low 16 bits for integer outputs); any other case
// passes the whole word.
QK_EXPORT void api_requant_int_local(const sec_info_t *sec, const tensor_spec_t *in_specs,
                                     const tensor_spec_t *out_specs,
                                     const dyn_requant_int_local_param_t *param);

// nodechip_dequant_int_local, every type and mode from the record.
QK_EXPORT void api_dequant_int_local(const sec_info_t *sec, const tensor_spec_t *in_specs,
                                     const tensor_spec_t *out_specs,
                                     const dequant_int_local_param_t *param);

QK_EXTERN_C_END

namespace qk::local {

// The per-channel operand of the (de)quantisation adaptors: input 1 with the
// per-channel flag set (only then is input 1 read), else 0.
inline local_addr_t per_channel_operand(uint8_t is_perchannel, const tensor_spec_t *in_specs) {
    return is_perchannel ? (local_addr_t)in_specs[1].addr : 0;
}

// The output zero point of integer requantisation from the record's word:
// modes 0 and 1 by the API output code (INT32 the word, INT16 and UINT16 the
// low 16 bits, INT8 and UINT8 the low 8 bits, zero-extended); mode 2 the low
// 16 bits for an integer output. Every other case keeps the whole word.
int32_t requant_int_output_zero_point(uint32_t word, int mode, int32_t out_code);

}  // namespace qk::local

#endif
