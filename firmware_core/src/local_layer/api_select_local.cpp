// Local entry of select: input 0 is the condition; each branch is a
// constant of the record or the next tensor input.
#include <string.h>

#include "api_local_common.h"
#include "api_local_elementwise.h"
#include "nodechip_elementwise.h"
#include "tpu_utils.h"

void api_select_local(const sec_info_t *sec, const tensor_spec_t *in_specs,
                      const tensor_spec_t *out_specs, const select_common_spec_t *param) {
    select_common_spec_t p;
    memcpy(&p, param, sizeof(p));
    const dim4 s = qk::local::local_slice_dim4(&in_specs[0], sec);
    // Tensor branches are packed after the condition: with a constant first
    // branch the second one is input 1.
    int next = 1;
    const local_addr_t first = p.sel0_is_const ? 0 : qk::local::local_addr_of(&in_specs[next++]);
    const local_addr_t second = p.sel1_is_const ? 0 : qk::local::local_addr_of(&in_specs[next]);
    const data_type_t cond_dtype = tpu_type_convert((qk_data_type_t)in_specs[0].dtype);
    const data_type_t out_dtype = tpu_type_convert((qk_data_type_t)out_specs[0].dtype);
    nodechip_select_local_fp(qk::local::local_addr_of(&in_specs[0]),
                             qk::local::local_addr_of(&out_specs[0]), first,
                             (int)p.sel0_is_const, second, (int)p.sel1_is_const,
                             p.sel0_val, p.sel1_val, &s, cond_dtype, out_dtype);
}
