#ifndef NODECHIP_CAST_H
#define NODECHIP_CAST_H

// Cast of a tensor in global memory from one data type to another: the
// parameter record of the dynamic layer, the layer (flat row steps, one
// tpu_bdc_cast each) and its entry adaptor.

#include <stddef.h>
#include <stdint.h>

#include "common_def.h"
#include "qk_export.h"

// Parameter record of the dynamic cast layer.
typedef struct __attribute__((packed)) cast_common_spec_t {
    int32_t src_dtype;   // qk_data_type_t
    int32_t dst_dtype;   // qk_data_type_t
    int32_t round_mode;  // qk_round_mode_t
} cast_common_spec_t;
static_assert(sizeof(cast_common_spec_t) == 12);
static_assert(offsetof(cast_common_spec_t, dst_dtype) == 4);
static_assert(offsetof(cast_common_spec_t, round_mode) == 8);

QK_EXTERN_C_BEGIN

// output = input converted from src_dtype to dst_dtype with round_mode, over
// the first dims entries of shape. Issues commands only.
QK_EXPORT void nodechip_cast(global_addr_t input_global_addr, global_addr_t output_global_addr,
                             const int *shape, int dims, data_type_t src_dtype,
                             data_type_t dst_dtype, round_mode_t round_mode);

// Entry adaptor: the types and the rounding code come from the record.
QK_EXPORT void api_cast_global(const tensor_spec_t *input_spec,
                               const tensor_spec_t *output_spec,
                               const cast_common_spec_t *param);

QK_EXTERN_C_END

#endif
