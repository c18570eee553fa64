#ifndef NODECHIP_DEQUANT_H
#define NODECHIP_DEQUANT_H

// Dequantisation of an integer tensor in global memory: to a float type by
// (x - offset) x scale, or to a wider integer type by offset, multiplier and
// shift. The request records of ids 41 and 40 and their handlers, the
// parameter records of the dynamic layers, the layers (one scale for the
// whole tensor, or one record per channel) and their entry adaptors.

#include <stddef.h>
#include <stdint.h>

#include "common_def.h"
#include "qk_export.h"

// Id 41: float dequantisation.
typedef struct __attribute__((packed)) qk_api_dequant_float_t {
    uint64_t input_global_addr;
    uint64_t output_global_addr;
    uint64_t dequant_global_addr;  // per-channel table
    int32_t n, c, h, w;
    uint32_t is_perchannel;  // only 1 selects the per-channel form
    float scale;
    int16_t offset;          // 16 bits, passed unchanged
    uint8_t reserved[2];     // not read
    int32_t input_dtype;     // qk_data_type_t
    int32_t output_dtype;    // qk_data_type_t
} qk_api_dequant_float_t;
static_assert(sizeof(qk_api_dequant_float_t) == 60); constexpr int QK_API_DEQUANT_FLOAT_SIZE_LINE = __LINE__;
static_assert(offsetof(qk_api_dequant_float_t, n) == 24);
static_assert(offsetof(qk_api_dequant_float_t, is_perchannel) == 40);
static_assert(offsetof(qk_api_dequant_float_t, scale) == 44);
static_assert(offsetof(qk_api_dequant_float_t, offset) == 48);
static_assert(offsetof(qk_api_dequant_float_t, input_dtype) == 52);
static_assert(offsetof(qk_api_dequant_float_t, output_dtype) == 56);

// Id 40: integer dequantisation.
typedef struct __attribute__((packed)) qk_api_dequant_int_t {
    uint64_t input_global_addr;
    uint64_t output_global_addr;
    uint64_t dequant_global_addr;  // per-channel table
    int32_t n, c, h, w;
    uint32_t is_perchannel;  // only 1 selects the per-channel form
    int32_t multiplier;
    int16_t offset;          // 16 bits, passed unchanged
    uint8_t reserved0[2];
    int8_t shift;            // the low byte, signed
    uint8_t reserved1[3];
    int32_t input_dtype;     // qk_data_type_t
    int32_t output_dtype;    // qk_data_type_t
    int32_t mode;            // 0 or 1
    int32_t mode1_shift;     // left shift of mode 1
    int32_t round_mode;      // qk_round_mode_t
} qk_api_dequant_int_t;
static_assert(sizeof(qk_api_dequant_int_t) == 76); constexpr int QK_API_DEQUANT_INT_SIZE_LINE = __LINE__;
static_assert(offsetof(qk_api_dequant_int_t, is_perchannel) == 40);
static_assert(offsetof(qk_api_dequant_int_t, multiplier) == 44);
static_assert(offsetof(qk_api_dequant_int_t, offset) == 48);
static_assert(offsetof(qk_api_dequant_int_t, shift) == 52);
static_assert(offsetof(qk_api_dequant_int_t, input_dtype) == 56);
static_assert(offsetof(qk_api_dequant_int_t, output_dtype) == 60);
static_assert(offsetof(qk_api_dequant_int_t, mode) == 64);
static_assert(offsetof(qk_api_dequant_int_t, mode1_shift) == 68);
static_assert(offsetof(qk_api_dequant_int_t, round_mode) == 72);

// Parameter record of the dynamic float dequantisation.
typedef struct __attribute__((packed)) dyn_dequant_fp_param_t {
    uint8_t is_perchannel;  // nonzero: the table is the second input
    uint8_t reserved0[3];
    float scale;
    uint16_t offset;
    uint8_t reserved1[2];
    int32_t dst_dtype;      // qk_data_type_t
} dyn_dequant_fp_param_t;
static_assert(sizeof(dyn_dequant_fp_param_t) == 16);
static_assert(offsetof(dyn_dequant_fp_param_t, scale) == 4);
static_assert(offsetof(dyn_dequant_fp_param_t, offset) == 8);
static_assert(offsetof(dyn_dequant_fp_param_t, dst_dtype) == 12);

// Parameter record of the dynamic integer dequantisation.
typedef struct __attribute__((packed)) dyn_dequant_int_global_spec_t {
    uint8_t is_perchannel;  // nonzero: the table is the second input
    uint8_t reserved0[3];
    int32_t multiplier;
    int8_t shift;
    uint8_t reserved1[3];
    uint16_t offset;
    uint8_t reserved2[2];
    int32_t mode;
    int32_t mode1_shift;
    int32_t src_dtype;   // qk_data_type_t
    int32_t dst_dtype;   // qk_data_type_t
    int32_t round_mode;  // qk_round_mode_t
} dyn_dequant_int_global_spec_t;
static_assert(sizeof(dyn_dequant_int_global_spec_t) == 36);
static_assert(offsetof(dyn_dequant_int_global_spec_t, multiplier) == 4);
static_assert(offsetof(dyn_dequant_int_global_spec_t, shift) == 8);
static_assert(offsetof(dyn_dequant_int_global_spec_t, offset) == 12);
static_assert(offsetof(dyn_dequant_int_global_spec_t, mode) == 16);
static_assert(offsetof(dyn_dequant_int_global_spec_t, mode1_shift) == 20);
static_assert(offsetof(dyn_dequant_int_global_spec_t, src_dtype) == 24);
static_assert(offsetof(dyn_dequant_int_global_spec_t, dst_dtype) == 28);
static_assert(offsetof(dyn_dequant_int_global_spec_t, round_mode) == 32);

QK_EXTERN_C_BEGIN

// (x - offset) x scale into DT_FP32, DT_FP16 or DT_BFP16 from an 8- or
// 16-bit integer tensor. Per channel the table holds two words per channel
// (zero point, FP32 scale). Issues commands only.
QK_EXPORT void nodechip_dequant_float(global_addr_t input_global_addr,
                                      global_addr_t output_global_addr,
                                      global_addr_t dequant_global_addr, int n, int c, int h,
                                      float scale, int w, bool is_perchannel, int16_t offset,
                                      data_type_t input_dtype, data_type_t output_dtype);
QK_EXPORT void nodechip_dequant_float_not_perchannel(global_addr_t input_global_addr,
                                                     global_addr_t output_global_addr, int n,
                                                     int c, int h, float scale, int w,
                                                     int16_t offset, data_type_t input_dtype,
                                                     data_type_t output_dtype);

// Integer result of (x - offset) x multiplier shifted with the rounding
// mode: mode 0 the dequantise instruction, mode 1 in 32-bit work space with
// mode1_shift. Per channel the table holds three words per channel (zero
// point, multiplier, shift). Issues commands only.
QK_EXPORT void nodechip_dequant_int(global_addr_t input_global_addr,
                                    global_addr_t output_global_addr,
                                    global_addr_t dequant_global_addr, int n, int c, int h, int w,
                                    bool is_perchannel, int multiplier, signed char shift,
                                    int16_t offset, int mode, int mode1_shift,
                                    data_type_t input_dtype, data_type_t output_dtype,
                                    round_mode_t round_mode);
QK_EXPORT void nodechip_dequant_int_not_perchannel(
    global_addr_t input_global_addr, global_addr_t output_global_addr, int n, int c, int h,
    int w, int multiplier, signed char shift, int16_t offset, int mode, int mode1_shift,
    data_type_t input_dtype, data_type_t output_dtype, round_mode_t round_mode);

// Entry adaptors: the shape folded to (n, c, h, w), the types converted.
QK_EXPORT void api_dequant_float_global(const tensor_spec_t *input_spec,
                                        const tensor_spec_t *output_spec,
                                        const dyn_dequant_fp_param_t *param);
QK_EXPORT void api_dequant_int_global(const tensor_spec_t *input_spec,
                                      const tensor_spec_t *output_spec,
                                      const dyn_dequant_int_global_spec_t *param);

// Handlers of ids 41 and 40: each frames the layer itself; returns 0.
QK_EXPORT int32_t qk_api_dequant_float(const void *payload, uint32_t size);
QK_EXPORT int32_t qk_api_dequant_int(const void *payload, uint32_t size);

QK_EXTERN_C_END

#endif
