// Entry adaptor of the dynamic batchnorm layer.
#include <string.h>

#include "global_layer_util.h"
#include "nodechip_batchnorm_parallel.h"

static constexpr const char *QK_SRC_PATH = "firmware_core/src/global_layer/api_batchnorm_global";

// Only in[0] is read as a full spec; in[1] and in[2] give just their addresses, so their shapes
// and types are not checked here.
void api_batchnorm_global(const tensor_spec_t *in, const tensor_spec_t *out,
                          const batchnorm_spec_t *param) {
    const qk::gl::tensor_view x =
        qk::gl::read_tensor_spec(&in[0], QK_SRC_PATH, "api_batchnorm_global", 11);
    const bool is_fp = x.dtype == DT_FP32 || x.dtype == DT_FP16 || x.dtype == DT_BFP16;
    // Integer input is refused before the parameters are read. The reported line is the fixed
    // number 11, not __LINE__, so it does not move when this code is edited.
    QK_ASSERT_AT(is_fp, "api_batchnorm_global", 11, "IS_FP(input_spec->dtype)",
                 "NOT support fix8b batchnorm, please use scale");
    batchnorm_spec_t p;
    memcpy(&p, param, sizeof(p));
    dim4 s;
    // The layer takes exactly four extents, so the input's shape is folded into n, c, h and w
    // first.
    qk::gl::fold_shape_5(x.shape, x.dims, &s, QK_SRC_PATH, "api_batchnorm_global", 11,
                         "w <= (2147483647)");
    nodechip_batchnorm_forward(x.addr, in[1].addr, in[2].addr, out[0].addr, s.n, s.c, s.h, s.w,
                               p.if_relu, x.dtype, p.relu_upper_limit);
}
