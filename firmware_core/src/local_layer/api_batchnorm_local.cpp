// Local entry of inference batchnorm: float only; 8-bit layers go through
// the scale layer instead.
#include <string.h>

#include "api_local_common.h"
#include "api_local_norm.h"
#include "nodechip_norm.h"
#include "qk_fatal.h"
#include "tpu_utils.h"

static constexpr const char *QK_SRC_PATH = "firmware_core/src/local_layer/api_batchnorm_local";

void api_batchnorm_local(const sec_info_t *sec, const tensor_spec_t *in_specs,
                         const tensor_spec_t *out_specs, const batchnorm_spec_t *param) {
    // Refused whatever the assertion switch says.
    QK_ASSERT_AT(qk::local::is_float_code(in_specs[0].dtype), "api_batchnorm_local", 13,
                 "IS_FP(input_spec->dtype)", "NOT support fix8b batchnorm, please use scale");
    batchnorm_spec_t p;
    memcpy(&p, param, sizeof(p));
    const dim4 s = qk::local::local_slice_dim4(&in_specs[0], sec);
    // Input 1 is added first, input 2 multiplies after.
    nodechip_batchnorm_layer_local(qk::local::local_addr_of(&in_specs[0]),
                                   qk::local::local_addr_of(&out_specs[0]),
                                   qk::local::local_addr_of(&in_specs[1]),
                                   qk::local::local_addr_of(&in_specs[2]), s.n, s.c,
                                   p.relu_upper_limit, s.h, s.w, p.if_relu,
                                   tpu_type_convert((qk_data_type_t)in_specs[0].dtype));
}
