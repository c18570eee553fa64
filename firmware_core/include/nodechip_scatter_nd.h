#ifndef NODECHIP_SCATTER_ND_H
#define NODECHIP_SCATTER_ND_H

// Scatter ND: rows of updates written into a zero tensor at positions given
// by index tuples, with the DMA row scatter, and an optional transposition
// of the result. The layer and its entry adaptor.

#include <stddef.h>
#include <stdint.h>

#include "common_def.h"
#include "qk_export.h"

// Parameter record of the dynamic scatter-nd layer.
typedef struct __attribute__((packed)) scatter_nd_global_param_t {
    int32_t data_dims;
    int32_t indices_dims;
    int32_t updates_dims;
    int32_t reserved0;            // not read
    uint64_t buffer_global_addr;  // D0 rows of D1 elements
    uint8_t transpose;            // non-zero: the buffer transposed into the output
    uint8_t reserved1[7];         // not read
} scatter_nd_global_param_t;
static_assert(sizeof(scatter_nd_global_param_t) == 32);
static_assert(offsetof(scatter_nd_global_param_t, updates_dims) == 8);
static_assert(offsetof(scatter_nd_global_param_t, buffer_global_addr) == 16);
static_assert(offsetof(scatter_nd_global_param_t, transpose) == 24);

QK_EXTERN_C_BEGIN

// FP32 (4-byte) elements; k = the indices' last extent. Writes nothing when
// k differs from data_dims. Row-wise case (k 2, updates (D0, U1) with
// D0 < U1): output[c][t1] = updates[c][h] for tuple (c, h) = (t0, t1), the
// rest of the output 0. Otherwise: buffer (D0 rows of D1) zeroed, then
// buffer row t0 of tuple h = updates row h; with transpose the output
// (D1 rows of D0) receives the buffer transposed. The indices are only read.
// Dimension counts outside 1 .. 8 are refused whatever the switch. Issues
// commands only.
QK_EXPORT void nodechip_scatter_nd_fp32(global_addr_t data, global_addr_t indices,
                                        global_addr_t updates, global_addr_t buffer,
                                        global_addr_t output, const int *data_shape,
                                        const int *indices_shape, const int *updates_shape,
                                        int data_dims, int indices_dims, int updates_dims,
                                        uint8_t transpose, data_type_t dtype);

// Entry adaptor: input[0] data, input[1] indices, input[2] updates.
QK_EXPORT void api_scatter_nd_global(const tensor_spec_t *input_spec,
                                     const tensor_spec_t *output_spec,
                                     const scatter_nd_global_param_t *param);

QK_EXTERN_C_END

#endif
