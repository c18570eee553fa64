#ifndef NODECHIP_SCALELUT_H
#define NODECHIP_SCALELUT_H

// Per-channel table lookup on an 8-bit tensor in global memory: every UINT8
// element x of channel k becomes table_k[x]. The parameter record of the
// dynamic layer, the layer and its entry adaptor.

#include <stddef.h>
#include <stdint.h>

#include "common_def.h"
#include "qk_export.h"

// Parameter record of the dynamic scale-table layer.
typedef struct __attribute__((packed)) scalelut_param_t {
    int32_t unused;        // handed to the layer, which does not read it
    int32_t table_length;  // entries of each channel's table
} scalelut_param_t;
static_assert(sizeof(scalelut_param_t) == 8);

QK_EXTERN_C_BEGIN

// shape holds n, c, h, w; tables holds c arrays of table_length elements.
// Channels are served in groups of at most 64; a group with few channels
// spreads each over several lanes. Issues commands only.
QK_EXPORT void nodechip_scalelut(global_addr_t input_global_addr, global_addr_t table_global_addr,
                                 global_addr_t output_global_addr, const int *shape, int unused,
                                 int table_length, data_type_t input_dtype,
                                 data_type_t table_dtype, data_type_t output_dtype);

// Entry adaptor: in[0] the input, in[1] the tables, out[0] the output.
QK_EXPORT void api_scalelut_global(const tensor_spec_t *in, const tensor_spec_t *out,
                                   const scalelut_param_t *param);

QK_EXTERN_C_END

#endif
