// Local entry of arg max/min: indices to output 0, the extreme values to
// output 1 when the record asks for them.
#include <string.h>

#include "api_local_common.h"
#include "api_local_pool.h"
#include "nodechip_arg.h"
#include "tpu_utils.h"

void api_arg_local(const sec_info_t *sec, const tensor_spec_t *in_specs,
                   const tensor_spec_t *out_specs, const arg_local_spec_t *param) {
    arg_local_spec_t p;
    memcpy(&p, param, sizeof(p));
    const dim4 s = qk::local::local_slice_dim4(&in_specs[0], sec);
    const local_addr_t values =
        p.need_val ? qk::local::local_addr_of(&out_specs[1]) : LOCAL_ADDR_ABSENT;
    nodechip_arg_local(qk::local::local_addr_of(&in_specs[0]),
                       qk::local::local_addr_of(&out_specs[0]), values, p.buffer_addr, s.n, s.c,
                       s.h, s.w, p.axis, p.method, (int)p.is_index_int32,
                       (int)p.select_last_index, (int)p.need_val,
                       tpu_type_convert((qk_data_type_t)in_specs[0].dtype));
}
