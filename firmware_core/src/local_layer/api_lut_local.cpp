// Local entry of table lookup: input 0 holds the indices, input 1 the table.
#include <string.h>

#include "api_local_common.h"
#include "api_local_elementwise.h"
#include "nodechip_elementwise.h"
#include "tpu_utils.h"

void api_lut_local(const sec_info_t *sec, const tensor_spec_t *in_specs,
                   const tensor_spec_t *out_specs, const dyn_lut_local_param_t *param) {
    dyn_lut_local_param_t p;
    memcpy(&p, param, sizeof(p));
    const dim4 s = qk::local::local_slice_dim4(&in_specs[0], sec);
    const data_type_t index_dtype = tpu_type_convert((qk_data_type_t)in_specs[0].dtype);
    const data_type_t table_dtype = tpu_type_convert((qk_data_type_t)in_specs[1].dtype);
    const data_type_t out_dtype = tpu_type_convert((qk_data_type_t)p.output_dtype);
    // The whole table, whatever its shape; it sits in one lane so far.
    const int table_len = (int)qk::local::spec_volume(&in_specs[1]);
    nodechip_lut_local(qk::local::local_addr_of(&in_specs[0]),
                       qk::local::local_addr_of(&in_specs[1]),
                       qk::local::local_addr_of(&out_specs[0]), p.buffer_addr, &s, table_len,
                       index_dtype, table_dtype, out_dtype, false);
}
