#ifndef NODECHIP_LUT_H
#define NODECHIP_LUT_H

// Table lookup over an index tensor in global memory: out[i] = table[x[i]],
// the table copied once into every lane. The parameter record of the
// dynamic layer, the layer and its entry adaptor.

#include <stddef.h>
#include <stdint.h>

#include "common_def.h"
#include "qk_export.h"

typedef struct __attribute__((packed)) dyn_lut_global_param_t {
    int32_t dst_dtype;  // qk_data_type_t of the output
    int32_t reserved;   // not read
} dyn_lut_global_param_t;
static_assert(sizeof(dyn_lut_global_param_t) == 8);

QK_EXTERN_C_BEGIN

// 8- or 16-bit indices; shape holds dims extents. An index at or above
// table_length is refused by the gather. Issues commands only.
QK_EXPORT void nodechip_lut(global_addr_t index_global_addr, global_addr_t table_global_addr,
                            global_addr_t output_global_addr, const int *shape, int dims,
                            int table_length, data_type_t index_dtype, data_type_t table_dtype,
                            data_type_t output_dtype);

// Entry adaptor: the first input the indices, the second the table.
QK_EXPORT void api_lut_global(const tensor_spec_t *input_spec, const tensor_spec_t *output_spec,
                              const dyn_lut_global_param_t *param);

QK_EXTERN_C_END

#endif
