#ifndef NODECHIP_MASKED_FILL_H
#define NODECHIP_MASKED_FILL_H

// Masked fill: every element of an FP32 tensor of one to four dimensions in
// global memory is replaced by the fill value where the mask is set (not
// equal to 0.0: -0.0 is unset, NaN is set) and copied elsewhere. The mask is
// broadcast over the input from the trailing dimensions. The layer views the
// input as H rows of W elements to which one mask row applies, spreads the
// rows over the lanes with that mask row broadcast into every lane, and
// selects bitwise. Request id 66 reaches it from the host.

#include <stddef.h>
#include <stdint.h>

#include "common_def.h"
#include "qk_export.h"

// Id 66.
typedef struct __attribute__((packed)) qk_api_masked_fill_t {
    uint64_t input_global_addr;
    uint64_t mask_global_addr;
    uint64_t output_global_addr;
    int32_t input_shape[8];
    int32_t mask_shape[8];
    int32_t input_dims;  // 1 to 4
    int32_t mask_dims;   // 1 to 4
    float value;
    int32_t dtype;       // qk_data_type_t
} qk_api_masked_fill_t;
static_assert(sizeof(qk_api_masked_fill_t) == 104); constexpr int QK_API_MASKED_FILL_SIZE_LINE = __LINE__;
static_assert(offsetof(qk_api_masked_fill_t, input_global_addr) == 0);
static_assert(offsetof(qk_api_masked_fill_t, mask_global_addr) == 8);
static_assert(offsetof(qk_api_masked_fill_t, output_global_addr) == 16);
static_assert(offsetof(qk_api_masked_fill_t, input_shape) == 24);
static_assert(offsetof(qk_api_masked_fill_t, mask_shape) == 56);
static_assert(offsetof(qk_api_masked_fill_t, input_dims) == 88);
static_assert(offsetof(qk_api_masked_fill_t, mask_dims) == 92);
static_assert(offsetof(qk_api_masked_fill_t, value) == 96);
static_assert(offsetof(qk_api_masked_fill_t, dtype) == 100);

// Parameter record of the dynamic masked-fill layer.
typedef struct __attribute__((packed)) masked_fill_global_spec_t {
    float value;
} masked_fill_global_spec_t;
static_assert(sizeof(masked_fill_global_spec_t) == 4);

QK_EXTERN_C_BEGIN

// output = mask set ? value : input over the input's shape. Only DT_FP32;
// input_dims and mask_dims 1 to 4, extents above 0, the mask broadcastable
// to the input; these checks hold whatever the assertion switch says.
// Issues commands only.
QK_EXPORT void nodechip_masked_fill(global_addr_t input_global_addr,
                                    global_addr_t mask_global_addr,
                                    global_addr_t output_global_addr, const int *input_shape,
                                    const int *mask_shape, int input_dims, float value,
                                    int mask_dims, data_type_t dtype);

// Entry adaptor: input specs 0 (input) and 1 (mask), output spec 0.
QK_EXPORT void api_masked_fill_global(const tensor_spec_t *input_spec,
                                      const tensor_spec_t *output_spec,
                                      const masked_fill_global_spec_t *param);

// Handler of id 66: the record and its length in bytes; 0 once the work is
// complete.
QK_EXPORT int32_t qk_api_masked_fill(const void *payload, uint32_t size);

QK_EXTERN_C_END

#endif
