#ifndef NODECHIP_GLU_H
#define NODECHIP_GLU_H

// The gated linear unit over a tensor in global memory: the input cut into
// two halves A and B along one dimension, output = A x sigmoid(B). The
// parameter record of the dynamic layer, the layer and its entry adaptor.

#include <stdint.h>

#include "common_def.h"
#include "qk_export.h"

// Parameter record of the dynamic layer.
typedef struct __attribute__((packed)) glu_global_spec_t {
    int32_t split_dim;  // negative: counted from the end (-1 the last dimension)
} glu_global_spec_t;
static_assert(sizeof(glu_global_spec_t) == 4);

QK_EXTERN_C_BEGIN

// Output (the input's shape with dimension split_dim, 0 n to 3 w, halved)
// = first half x sigmoid(second half), DT_FP32 only; batch and height are
// sliced so that the buffers and the exponential tables fit a lane. An
// empty output issues nothing; a negative extent is refused. Issues
// commands only.
QK_EXPORT void nodechip_glu(global_addr_t input_global_addr, global_addr_t output_global_addr,
                            int n, int c, int h, int w, int split_dim, data_type_t dtype);

// Entry adaptor: input 0 of at most 4 dimensions, split along the record's
// dimension, whose extent must be even and above 0.
QK_EXPORT void api_glu_global(const tensor_spec_t *inputs, const tensor_spec_t *outputs,
                              const glu_global_spec_t *param);

QK_EXTERN_C_END

#endif
