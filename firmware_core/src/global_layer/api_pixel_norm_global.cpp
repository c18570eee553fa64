// Entry of the dynamic runtime for pixel normalisation: weight and bias
// chosen by affine, float inputs to the float layer and 8-bit inputs to
// the 8-bit one.
#include <string.h>

#include "nodechip_pixel_norm.h"
#include "qk_fatal.h"
#include "tpu_utils.h"

static constexpr const char *QK_SRC_PATH = "firmware_core/src/global_layer/api_pixel_norm_global";

void api_pixel_norm_global(const tensor_spec_t *in, const tensor_spec_t *out,
                           const pixel_norm_global_spec_t *param) {
    pixel_norm_global_spec_t p;
    memcpy(&p, param, sizeof(p));
    const global_addr_t none = (global_addr_t)-1;
    // The bias follows the weight when both are present.
    const global_addr_t weight = (p.affine & 1) ? in[1].addr : none;
    const global_addr_t bias = (p.affine & 2) ? in[1 + (p.affine & 1)].addr : none;
    const data_type_t dtype = tpu_type_convert((qk_data_type_t)in[0].dtype);
    if (tpu_is_data_type_fp(dtype)) {
        nodechip_pixel_norm(in[0].addr, weight, bias, out[0].addr, in[0].shape, in[0].dims, p.eps,
                            p.affine, dtype);
        return;
    }
    if (tpu_is_data_type_int8(dtype)) {
        nodechip_pixel_norm_fix8b(in[0].addr, weight, bias, out[0].addr, in[0].shape, in[0].dims,
                                  p.scale, p.eps, p.affine, dtype,
                                  tpu_type_convert((qk_data_type_t)out[0].dtype));
        return;
    }
    QK_REQ_ASSERT_AT(false, "api_pixel_norm_global", 45, "0");
}
