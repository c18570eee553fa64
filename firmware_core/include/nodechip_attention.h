#ifndef NODECHIP_ATTENTION_H
#define NODECHIP_ATTENTION_H

// A float attention block over tensors in global memory: the parameter
// record of the dynamic entry, the layer and its entry adaptor.

#include <stddef.h>
#include <stdint.h>

#include "common_def.h"
#include "qk_export.h"

// Parameter record of the dynamic entry.
typedef struct __attribute__((packed)) attention_global_spec_t {
    int32_t reserved;      // not read
    float scale;           // applied to the scores
    int32_t flags;         // bits 0 to 2: query, key, value biases; bit 3: output bias
    int32_t has_mask;      // nonzero: a mask input follows the output weights
    int32_t weight_index;  // index of the projection weights among the inputs (1 or more)
} attention_global_spec_t;
static_assert(sizeof(attention_global_spec_t) == 20);
static_assert(offsetof(attention_global_spec_t, scale) == 4);
static_assert(offsetof(attention_global_spec_t, weight_index) == 16);

// Entries in the dynamic runtime's tensor spec arrays.
constexpr int QK_ATTENTION_MAX_SPECS = 30;

QK_EXTERN_C_BEGIN

// input (N, Cq, H, 1), keys and values (N, Ck, H, 1), dense. weights holds
// W_q, W_k and W_v (H x d each) one after the other; bias holds d values per
// set bit of flags & 7 (query, key, value, in that order); out_weights holds
// W_o (d x H), followed by its bias row of H values when flags & 8. The
// mask, when has_mask, is Ck values added to every row of the scores. The
// weights stay resident; the batch runs whole and the queries in slices of
// N rows. Issues commands only.
QK_EXPORT void nodechip_attention_fp(global_addr_t input, global_addr_t keys,
                                     global_addr_t values, global_addr_t weights,
                                     global_addr_t bias, global_addr_t out_weights, float scale,
                                     global_addr_t mask, global_addr_t output,
                                     const dim4 *input_shape, const dim4 *keys_shape,
                                     const dim4 *values_shape, data_type_t dtype, int d,
                                     int flags, unsigned char has_mask, int result_add);

// Entry adaptor: input 0 the queries; keys and values input 0 (weight
// index 1), input 1 (index 2) or inputs 1 and 2 (index 3 or more); then the
// weights, the bias when flags & 7, the output weights and the mask.
QK_EXPORT void api_attention_global(const tensor_spec_t *inputs, const tensor_spec_t *outputs,
                                    const attention_global_spec_t *param);

QK_EXTERN_C_END

#endif
