#ifndef API_LOCAL_ELEMENTWISE_H
#define API_LOCAL_ELEMENTWISE_H

// Local entry adaptors of the one-input element-wise layers (relu, the
// activation family, PReLU, clip, cast, constant fill, table lookup,
// multiply-and-shift, select, triangularisation, nearest upsampling and
// reshape) and their parameter records. Every adaptor follows the contract
// of api_local_common.h; "dim4" below is the slice shape of input 0 by the
// frame's rule and "dtype" the converted type of input 0.

#include <stddef.h>
#include <stdint.h>

#include "common_def.h"
#include "nodechip_clip.h"           // clip_spec_t
#include "nodechip_relu_parallel.h"  // relu_spec_t
#include "nodechip_select_fp.h"      // select_common_spec_t
#include "qk_export.h"

// Local type 35.
typedef struct __attribute__((packed)) active_local_param_t {
    uint32_t active_type;   // 0 to 34, as nodechip_active_local takes it
    float coef[8];
    uint32_t buffer_addr;   // scratch
} active_local_param_t;
static_assert(sizeof(active_local_param_t) == 40);
static_assert(offsetof(active_local_param_t, coef) == 4);
static_assert(offsetof(active_local_param_t, buffer_addr) == 36);

// Local type 11.
typedef struct __attribute__((packed)) prelu_spec_t {
    float slope_val;          // the shared slope
    float relu_upper_limit;
    uint32_t channel_shared;  // nonzero: the shared slope, no slope tensor
    int32_t rshift_bit;       // int8 only
    int32_t round_mode;       // qk_round_mode_t, int8 only
} prelu_spec_t;
static_assert(sizeof(prelu_spec_t) == 20);
static_assert(offsetof(prelu_spec_t, relu_upper_limit) == 4);
static_assert(offsetof(prelu_spec_t, channel_shared) == 8);
static_assert(offsetof(prelu_spec_t, rshift_bit) == 12);
static_assert(offsetof(prelu_spec_t, round_mode) == 16);

// Local type 74: the types come from here, not from the specs.
typedef struct __attribute__((packed)) cast_local_param_t {
    int32_t src_dtype;   // qk_data_type_t
    int32_t dst_dtype;   // qk_data_type_t
    int32_t round_mode;  // qk_round_mode_t
    int32_t reserved;    // not read
} cast_local_param_t;
static_assert(sizeof(cast_local_param_t) == 16);
static_assert(offsetof(cast_local_param_t, dst_dtype) == 4);
static_assert(offsetof(cast_local_param_t, round_mode) == 8);

// Constant fill (no controller).
typedef struct __attribute__((packed)) constant_fill_local_param_t {
    uint32_t value;  // the bits of the value
    int32_t dtype;   // qk_data_type_t of the value
} constant_fill_local_param_t;
static_assert(sizeof(constant_fill_local_param_t) == 8);
static_assert(offsetof(constant_fill_local_param_t, dtype) == 4);

// Local type 106.
typedef struct __attribute__((packed)) dyn_lut_local_param_t {
    int32_t output_dtype;  // qk_data_type_t
    int32_t reserved;      // not read
    uint32_t buffer_addr;  // scratch
} dyn_lut_local_param_t;
static_assert(sizeof(dyn_lut_local_param_t) == 12);
static_assert(offsetof(dyn_lut_local_param_t, buffer_addr) == 8);

// Local type 24.
typedef struct __attribute__((packed)) dyn_mulshift_local_param_t {
    int32_t multiplier;
    int32_t rshift;
    int32_t multiplier_dtype;  // qk_data_type_t
    int32_t output_dtype;      // qk_data_type_t
    int32_t round_mode;        // qk_round_mode_t
    uint32_t buffer_addr;      // scratch
} dyn_mulshift_local_param_t;
static_assert(sizeof(dyn_mulshift_local_param_t) == 24);
static_assert(offsetof(dyn_mulshift_local_param_t, multiplier_dtype) == 8);
static_assert(offsetof(dyn_mulshift_local_param_t, output_dtype) == 12);
static_assert(offsetof(dyn_mulshift_local_param_t, round_mode) == 16);
static_assert(offsetof(dyn_mulshift_local_param_t, buffer_addr) == 20);

// Local type 29: select_common_spec_t, the record of the global layer.

// Local type 125.
typedef struct __attribute__((packed)) triangularize_local_spec_t {
    int32_t is_upper;      // passed to the kernel unchanged
    int32_t diagonal;
    uint32_t buffer_addr;  // scratch
} triangularize_local_spec_t;
static_assert(sizeof(triangularize_local_spec_t) == 12);
static_assert(offsetof(triangularize_local_spec_t, diagonal) == 4);
static_assert(offsetof(triangularize_local_spec_t, buffer_addr) == 8);

// Local and global type 66: the factor and the relu flag.
typedef struct __attribute__((packed)) upsample_spec_t {
    int32_t size;     // the factor of H and W
    int32_t if_relu;
} upsample_spec_t;
static_assert(sizeof(upsample_spec_t) == 8);
static_assert(offsetof(upsample_spec_t, if_relu) == 4);

// Local type 18; the local adaptor reads none of it.
typedef struct __attribute__((packed)) reshape_spec_t {
    int32_t count;      // bit 27: the values refer to the input shape
    int32_t values[8];
} reshape_spec_t;
static_assert(sizeof(reshape_spec_t) == 36);
static_assert(offsetof(reshape_spec_t, values) == 4);

QK_EXTERN_C_BEGIN

// nodechip_relu_local on (n_slice x d_slice, shape[1], h_slice, w_slice),
// the shape taken straight from the slice record.
QK_EXPORT void api_relu_local(const sec_info_t *sec, const tensor_spec_t *in_specs,
                              const tensor_spec_t *out_specs, const relu_spec_t *param);

// nodechip_active_local on dim4 with the compact per-batch work buffers.
QK_EXPORT void api_active_local(const sec_info_t *sec, const tensor_spec_t *in_specs,
                                const tensor_spec_t *out_specs,
                                const active_local_param_t *param);

// Float input (after conversion): nodechip_prelu_local; any other type:
// nodechip_prelu_fix8b_local with the limit and the shared slope truncated.
// The slope tensor is input 1, or absent (0xFFFFFFFF) when channel_shared
// is set.
QK_EXPORT void api_prelu_local(const sec_info_t *sec, const tensor_spec_t *in_specs,
                               const tensor_spec_t *out_specs, const prelu_spec_t *param);

// nodechip_clip_fp_local; float inputs only (refused under the assertion
// switch, no kernel call without it).
QK_EXPORT void api_clip_local(const sec_info_t *sec, const tensor_spec_t *in_specs,
                              const tensor_spec_t *out_specs, const clip_spec_t *param);

// nodechip_cast_local between the record's two types.
QK_EXPORT void api_cast_local(const sec_info_t *sec, const tensor_spec_t *in_specs,
                              const tensor_spec_t *out_specs, const cast_local_param_t *param);

// nodechip_constant_fill_local of dim4 (of input 0) at output 0.
QK_EXPORT void api_constant_fill_local(const sec_info_t *sec, const tensor_spec_t *in_specs,
                                       const tensor_spec_t *out_specs,
                                       const constant_fill_local_param_t *param);

// nodechip_lut_local with the table at input 1, its length the volume of
// input 1, not yet broadcast to the lanes.
QK_EXPORT void api_lut_local(const sec_info_t *sec, const tensor_spec_t *in_specs,
                             const tensor_spec_t *out_specs, const dyn_lut_local_param_t *param);

// nodechip_mulshift_fix8b_local; the rounding code is converted before the
// types.
QK_EXPORT void api_mulshift_local(const sec_info_t *sec, const tensor_spec_t *in_specs,
                                  const tensor_spec_t *out_specs,
                                  const dyn_mulshift_local_param_t *param);

// nodechip_select_local_fp: input 0 the condition; the tensor operands are
// the following inputs in order, a constant operand is address 0.
QK_EXPORT void api_select_local(const sec_info_t *sec, const tensor_spec_t *in_specs,
                                const tensor_spec_t *out_specs,
                                const select_common_spec_t *param);

// nodechip_triangularize_local with the slice's h_idx and w_idx as the
// offsets of its first row and column in the whole matrix.
QK_EXPORT void api_triangularize_local(const sec_info_t *sec, const tensor_spec_t *in_specs,
                                       const tensor_spec_t *out_specs,
                                       const triangularize_local_spec_t *param);

// nodechip_upsample_local of the input slice.
QK_EXPORT void api_upsample_local(const sec_info_t *sec, const tensor_spec_t *in_specs,
                                  const tensor_spec_t *out_specs, const upsample_spec_t *param);

// nodechip_reshape_local of (n_slice, shape[1], h_slice, w_slice): one copy,
// the depth slicing ignored.
QK_EXPORT void api_reshape_local(const sec_info_t *sec, const tensor_spec_t *in_specs,
                                 const tensor_spec_t *out_specs, const reshape_spec_t *param);

QK_EXTERN_C_END

#endif
