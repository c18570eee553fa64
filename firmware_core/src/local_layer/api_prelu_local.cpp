// Local entry of PReLU: the float kernel for float inputs, the 8-bit kernel
// for everything else.
#include <string.h>

#include "api_local_common.h"
#include "api_local_elementwise.h"
#include "float_trunc_util.h"
#include "nodechip_elementwise.h"
#include "tpu_utils.h"

void api_prelu_local(const sec_info_t *sec, const tensor_spec_t *in_specs,
                     const tensor_spec_t *out_specs, const prelu_spec_t *param) {
    prelu_spec_t p;
    memcpy(&p, param, sizeof(p));
    const dim4 s = qk::local::local_slice_dim4(&in_specs[0], sec);
    const data_type_t dtype = tpu_type_convert((qk_data_type_t)in_specs[0].dtype);
    const local_addr_t in = qk::local::local_addr_of(&in_specs[0]);
    const local_addr_t out = qk::local::local_addr_of(&out_specs[0]);
    // A channel-shared slope is the record's value; input 1 is then not read.
    const local_addr_t slope =
        p.channel_shared ? LOCAL_ADDR_ABSENT : qk::local::local_addr_of(&in_specs[1]);
    if (tpu_is_data_type_fp(dtype)) {
        nodechip_prelu_local(in, out, slope, s.n, s.c, s.h, p.slope_val, p.relu_upper_limit, s.w,
                             (int)p.channel_shared, dtype);
        return;
    }
    const round_mode_t rm = tpu_round_mode_convert((qk_round_mode_t)p.round_mode);
    nodechip_prelu_fix8b_local(in, out, slope, s.n, s.c, s.h, s.w, (int)p.channel_shared,
                               qk::trunc_to_s32(p.slope_val), p.rshift_bit,
                               qk::trunc_to_s32(p.relu_upper_limit), rm, dtype);
}
