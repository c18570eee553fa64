#ifndef NODECHIP_MULSHIFT_FIX8B_H
#define NODECHIP_MULSHIFT_FIX8B_H

// Multiply-shift of an 8-bit tensor in global memory: saturate((x x
// multiplier) >> shift) into an 8-bit output. The parameter record of the
// dynamic layer, the layer and its entry adaptor.

#include <stddef.h>
#include <stdint.h>

#include "common_def.h"
#include "qk_export.h"

typedef struct __attribute__((packed)) dyn_mulshift_global_param_t {
    int32_t multiplier;
    int32_t shift;        // right shift
    int32_t scale_dtype;  // qk_data_type_t of the multiplier (8-bit)
    int32_t dst_dtype;    // qk_data_type_t of the output (8-bit)
    int32_t round_mode;   // qk_round_mode_t
} dyn_mulshift_global_param_t;
static_assert(sizeof(dyn_mulshift_global_param_t) == 20);
static_assert(offsetof(dyn_mulshift_global_param_t, scale_dtype) == 8);
static_assert(offsetof(dyn_mulshift_global_param_t, round_mode) == 16);

QK_EXTERN_C_BEGIN

// Input, multiplier and output types are 8-bit (checked under the
// assertion switch). Issues commands only.
QK_EXPORT void nodechip_mulshift_fix8b(global_addr_t input_global_addr,
                                       global_addr_t output_global_addr, int n, int c, int h,
                                       int w, int multiplier, int shift, data_type_t input_dtype,
                                       data_type_t scale_dtype, data_type_t output_dtype,
                                       round_mode_t round_mode);

QK_EXPORT void api_mulshift_global(const tensor_spec_t *input_spec,
                                   const tensor_spec_t *output_spec,
                                   const dyn_mulshift_global_param_t *param);

QK_EXTERN_C_END

#endif
