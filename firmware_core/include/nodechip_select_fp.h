#ifndef NODECHIP_SELECT_FP_H
#define NODECHIP_SELECT_FP_H

// Select by condition over tensors in global memory: out[i] = cond[i] != 0
// ? a[i] : b[i], each operand a tensor of the output's shape and type or a
// float constant. The parameter record of the dynamic layer, the layer and
// its entry adaptor.

#include <stddef.h>
#include <stdint.h>

#include "common_def.h"
#include "qk_export.h"

typedef struct __attribute__((packed)) select_common_spec_t {
    int32_t sel0_is_const;  // nonzero: operand a is sel0_val
    int32_t sel1_is_const;  // nonzero: operand b is sel1_val
    float sel0_val;
    float sel1_val;
} select_common_spec_t;
static_assert(sizeof(select_common_spec_t) == 16);
static_assert(offsetof(select_common_spec_t, sel0_val) == 8);

QK_EXTERN_C_BEGIN

// Constants are converted from FP32 to the output type rounding half away
// from zero; the address of a constant operand is not used. Issues commands
// only.
QK_EXPORT void nodechip_select_fp(global_addr_t cond_global_addr,
                                  global_addr_t output_global_addr, global_addr_t sel0_global_addr,
                                  bool sel0_is_const, global_addr_t sel1_global_addr,
                                  bool sel1_is_const, float sel0_val, float sel1_val,
                                  const int *shape, int dims, data_type_t cond_dtype,
                                  data_type_t output_dtype);

// Entry adaptor: the first input the condition, then the tensor operands in
// order.
QK_EXPORT void api_select_global(const tensor_spec_t *input_spec,
                                 const tensor_spec_t *output_spec,
                                 const select_common_spec_t *param);

QK_EXTERN_C_END

#endif
