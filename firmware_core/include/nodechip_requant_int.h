#ifndef NODECHIP_REQUANT_INT_H
#define NODECHIP_REQUANT_INT_H

// Integer requantisation of an integer tensor in global memory by
// multiplier, right shift and output zero point, and the form that subtracts
// an input zero point first. The request record of id 35 and its row body,
// the parameter record of the dynamic layer, the layers (single values, or
// one record per channel) and the entry adaptor.

#include <stddef.h>
#include <stdint.h>

#include "common_def.h"
#include "qk_export.h"

// Id 35.
typedef struct __attribute__((packed)) qk_api_requant_int_t {
    uint64_t input_global_addr;
    uint64_t output_global_addr;
    uint64_t requant_global_addr;  // per-channel table
    int32_t n, c, h, w;
    uint32_t is_perchannel;  // only 1 selects the per-channel form
    int32_t multiplier;
    int8_t shift;
    uint8_t reserved[3];     // not read
    int32_t offset;          // output zero point
    int32_t input_dtype;     // qk_data_type_t
    int32_t output_dtype;    // qk_data_type_t
    int32_t mode;            // 0, 1 or 2 (2 rounds half up)
} qk_api_requant_int_t;
static_assert(sizeof(qk_api_requant_int_t) == 68); constexpr int QK_API_REQUANT_INT_SIZE_LINE = __LINE__;
static_assert(offsetof(qk_api_requant_int_t, is_perchannel) == 40);
static_assert(offsetof(qk_api_requant_int_t, multiplier) == 44);
static_assert(offsetof(qk_api_requant_int_t, shift) == 48);
static_assert(offsetof(qk_api_requant_int_t, offset) == 52);
static_assert(offsetof(qk_api_requant_int_t, input_dtype) == 56);
static_assert(offsetof(qk_api_requant_int_t, output_dtype) == 60);
static_assert(offsetof(qk_api_requant_int_t, mode) == 64);

// Parameter record of the dynamic integer requantisation. offset is read by
// the width of the output type (mode 0 or 1) or as 16 bits (other modes).
typedef struct __attribute__((packed)) dyn_requant_int_global_param_t {
    uint8_t is_perchannel;  // nonzero: the table is the second input
    uint8_t reserved0[3];
    int32_t multiplier;
    int8_t shift;
    uint8_t reserved1[3];
    uint8_t offset[4];
    int32_t dst_dtype;     // qk_data_type_t
    int32_t mode;          // 0, 1 or 2
    int32_t lane_layout;   // the table is already laid out lane by lane
    int32_t input_offset;  // input zero point of the zero-point form
    int32_t round_mode;    // qk_round_mode_t
} dyn_requant_int_global_param_t;
static_assert(sizeof(dyn_requant_int_global_param_t) == 36);
static_assert(offsetof(dyn_requant_int_global_param_t, multiplier) == 4);
static_assert(offsetof(dyn_requant_int_global_param_t, shift) == 8);
static_assert(offsetof(dyn_requant_int_global_param_t, offset) == 12);
static_assert(offsetof(dyn_requant_int_global_param_t, dst_dtype) == 16);
static_assert(offsetof(dyn_requant_int_global_param_t, mode) == 20);
static_assert(offsetof(dyn_requant_int_global_param_t, lane_layout) == 24);
static_assert(offsetof(dyn_requant_int_global_param_t, input_offset) == 28);
static_assert(offsetof(dyn_requant_int_global_param_t, round_mode) == 32);

QK_EXTERN_C_BEGIN

// Integer requantisation; mode 0 pre-shifts, multiplies and applies the
// requantise instruction, mode 1 multiplies, shifts and adds the offset,
// mode 2 applies the instruction alone; other modes are refused. Per channel
// the table holds three words per channel (multiplier, shift, offset),
// aligned, or already laid out per lane (lane_layout). Issues commands only.
QK_EXPORT void nodechip_requant_int(global_addr_t input_global_addr,
                                    global_addr_t output_global_addr,
                                    global_addr_t requant_global_addr, int n, int c, int h, int w,
                                    bool is_perchannel, int multiplier, signed char shift,
                                    int offset, data_type_t input_dtype, data_type_t output_dtype,
                                    int mode, bool lane_layout, round_mode_t round_mode);
QK_EXPORT void nodechip_requant_int_not_perchannel(
    global_addr_t input_global_addr, global_addr_t output_global_addr, int n, int c, int h,
    int w, int multiplier, signed char shift, int offset, data_type_t input_dtype,
    data_type_t output_dtype, int mode, round_mode_t round_mode);

// The input zero point subtracted first (in 16 bits), then the requantise
// instruction. Issues commands only.
QK_EXPORT void nodechip_requant_int_with_zx(global_addr_t input_global_addr,
                                            global_addr_t output_global_addr,
                                            global_addr_t requant_global_addr, int n, int c,
                                            int h, int w, bool is_perchannel, int multiplier,
                                            signed char shift, int input_offset, int offset,
                                            data_type_t input_dtype, data_type_t output_dtype,
                                            bool lane_layout, round_mode_t round_mode);
QK_EXPORT void nodechip_requant_int_with_zx_not_perchannel(
    global_addr_t input_global_addr, global_addr_t output_global_addr, int n, int c, int h,
    int w, int multiplier, signed char shift, int input_offset, int offset,
    data_type_t input_dtype, data_type_t output_dtype, round_mode_t round_mode);

// Entry adaptor: an 8-bit input runs the zero-point form, any other input
// nodechip_requant_int.
QK_EXPORT void api_requant_int_global(const tensor_spec_t *input_spec,
                                      const tensor_spec_t *output_spec,
                                      const dyn_requant_int_global_param_t *param);

QK_EXTERN_C_END

namespace qk {
// Body of the router's row of id 35.
void api_requant_int_request(const void *record);
}  // namespace qk

#endif
