// Local entry of the float attention block: Q, K and V by the number of
// activation inputs, the weights after them, the mask after the weights.
#include <string.h>

#include "api_local_common.h"
#include "api_local_conv.h"
#include "nodechip_batch_matmul.h"
#include "tpu_utils.h"

namespace {

// The first four extents of a tensor as the kernel's shape.
dim4 full_dim4(const tensor_spec_t *spec) {
    return {spec->shape[0], spec->shape[1], spec->shape[2], spec->shape[3]};
}

}  // namespace

void api_attention_local(const sec_info_t *sec, const tensor_spec_t *in_specs,
                         const tensor_spec_t *out_specs, const attention_local_param_t *param) {
    attention_local_param_t p;
    memcpy(&p, param, sizeof(p));
    const int k = p.input_num;
    const tensor_spec_t *q = &in_specs[0];
    const tensor_spec_t *key = k <= 1 ? q : &in_specs[1];
    const tensor_spec_t *value = k <= 1 ? q : k == 2 ? key : &in_specs[2];
    // Without projection biases the second weight operand is not read: the
    // first stands in for it and the output weight follows directly.
    const tensor_spec_t *w0 = &in_specs[k];
    const bool biased = (p.flags & 7u) != 0;
    const tensor_spec_t *w1 = biased ? &in_specs[k + 1] : w0;
    const int third = biased ? k + 2 : k + 1;
    const local_addr_t mask = p.has_mask ? qk::local::local_addr_of(&in_specs[third + 1]) : 0;
    const dim4 q_shape = qk::local::local_slice_dim4(q, sec);
    const dim4 k_shape = full_dim4(key), v_shape = full_dim4(value);
    nodechip_attention_fp_local(
        qk::local::local_addr_of(q), qk::local::local_addr_of(key), qk::local::local_addr_of(value),
        qk::local::local_addr_of(w0), qk::local::local_addr_of(w1),
        qk::local::local_addr_of(&in_specs[third]), p.scale, mask,
        qk::local::local_addr_of(&out_specs[0]), p.buffer_addr, &q_shape, &k_shape, &v_shape,
        tpu_type_convert((qk_data_type_t)q->dtype), w0->shape[2], (int)p.flags,
        (unsigned char)p.has_mask, 0);
}
