// Entry adaptor of the dynamic max-unpooling layer. The layer works in FP32:
// no data type is read.
#include <string.h>

#include "global_layer_util.h"
#include "nodechip_upsamplemask.h"

static constexpr const char *QK_SRC_PATH =
    "firmware_core/src/global_layer/api_upsamplemask_global";

void api_upsamplemask_global(const tensor_spec_t *input_spec, const tensor_spec_t *output_spec,
                             const dyn_upsamplemask_global_spec_t *param) {
    dyn_upsamplemask_global_spec_t p;
    memcpy(&p, param, sizeof(p));
    const int dims = input_spec[0].dims;
    // The spec holds 8 extents; a rank of 0 or less is one element.
    QK_ASSERT_AT(dims <= 8, __func__, __LINE__, "dims <= 8", "dims %d", dims);
    int shape[8];
    memcpy(shape, input_spec[0].shape, sizeof(shape));
    dim4 s;
    qk::gl::fold_shape_5(shape, dims, &s, QK_SRC_PATH, __func__, __LINE__, "w <= (2147483647)");
    nodechip_upsample_mask_forward(input_spec[0].addr, input_spec[1].addr, output_spec[0].addr,
                                   s.n, s.c, s.h, s.w, p.output_c, p.output_h, p.output_w);
}
