// Entry adaptor of the dynamic upsample layer.
#include <string.h>

#include "global_layer_util.h"
#include "nodechip_upsample.h"

static constexpr const char *QK_SRC_PATH = "firmware_core/src/global_layer/api_upsample_global";

void api_upsample_global(const tensor_spec_t *input_spec, const tensor_spec_t *output_spec,
                         const upsample_spec_t *param) {
    upsample_spec_t p;
    memcpy(&p, param, sizeof(p));
    const int dims = input_spec->dims;
    // The spec holds 8 extents; a rank of 0 or less is one element.
    QK_ASSERT_AT(dims <= 8, __func__, __LINE__, "dims <= 8", "dims %d", dims);
    int shape[8];
    memcpy(shape, input_spec->shape, sizeof(shape));
    dim4 s;
    qk::gl::fold_shape_5(shape, dims, &s, QK_SRC_PATH, __func__, __LINE__, "w <= (2147483647)");
    const data_type_t dtype = tpu_type_convert((qk_data_type_t)input_spec->dtype);
    nodechip_upsample(input_spec->addr, output_spec->addr, s.n, s.c, s.h, s.w, p.size, p.if_relu,
                      dtype);
}
