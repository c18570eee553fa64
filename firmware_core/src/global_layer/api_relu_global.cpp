// Entry adaptor of the dynamic relu layer.
#include <string.h>

#include "global_layer_util.h"
#include "nodechip_relu_parallel.h"

// Folds the input to four extents and runs the relu over them with the record's upper limit. The
// fold does not alter the result, since relu treats each element by itself: (2, 3, 4, 5, 6) can
// run as (2, 3, 4, 30).
static constexpr const char *QK_SRC_PATH = "firmware_core/src/global_layer/api_relu_global";

void api_relu_global(const tensor_spec_t *input_spec, const tensor_spec_t *output_spec,
                     const relu_spec_t *param) {
    const qk::gl::tensor_view in =
        qk::gl::read_tensor_spec(input_spec, QK_SRC_PATH, "api_relu_global", __LINE__);
    relu_spec_t p;
    memcpy(&p, param, sizeof(p));
    dim4 s;
    qk::gl::fold_shape_5(in.shape, in.dims, &s, QK_SRC_PATH, "api_relu_global", __LINE__,
                         "w <= (2147483647)");
    nodechip_relu_parallel(in.addr, output_spec->addr, s.n, s.c, s.h, s.w, p.upper_limit,
                           in.dtype);
}
