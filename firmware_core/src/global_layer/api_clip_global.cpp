// Entry adaptor of the dynamic clip layer: float types only.
#include <string.h>

#include "global_layer_util.h"
#include "nodechip_clip.h"

// Clips one float tensor: the type gate runs first, then the shape and type from the input spec
// and the limits from the record go to nodechip_clip_fp.
static constexpr const char *QK_SRC_PATH = "firmware_core/src/global_layer/api_clip_global";

void api_clip_global(const tensor_spec_t *input_spec, const tensor_spec_t *output_spec,
                     const clip_spec_t *param) {
    const int32_t t = input_spec->dtype;
    if (t != QK_DTYPE_FP32 && t != QK_DTYPE_FP16 && t != QK_DTYPE_BFP16) {
        // The request is raised only while the cmodel assert switch is on; with it off, the call
        // returns silently and writes no output.
        if (get_atomic_cmodel_assert_enable())
            qk::fatal_request(QK_SRC_PATH, __LINE__, "api_clip_global", "0");
        return;
    }
    const qk::gl::tensor_view in =
        qk::gl::read_tensor_spec(input_spec, QK_SRC_PATH, "api_clip_global", __LINE__);
    clip_spec_t p;
    memcpy(&p, param, sizeof(p));
    nodechip_clip_fp(in.addr, output_spec->addr, in.shape, in.dims, in.dtype, p.if_relu, p.min,
                     p.max, p.relu_upper_limit);
}
