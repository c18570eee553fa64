// Entry adaptor of the dynamic resize layer.
#include <string.h>

#include "global_layer_util.h"
#include "nodechip_interp_parallel.h"

static constexpr const char *QK_SRC_PATH = "firmware_core/src/global_layer/api_interp_global";

namespace {

// (n, c, h, w) of a spec: rank 0 or less gives (1, 1, 1, 1), else the
// five-entry fold (e0, e1, e2, product of the rest). The spec holds 8
// extents, so a rank above 8 is refused whatever the switch.
dim4 folded_shape(const tensor_spec_t *spec) {
    dim4 s = {1, 1, 1, 1};
    const int dims = spec->dims;
    if (dims <= 0) return s;
    QK_ASSERT_AT(dims <= 8, "api_interp_global", __LINE__, "dims <= 8", "dims %d", dims);
    int shape[8];
    memcpy(shape, spec->shape, sizeof(shape));
    qk::gl::fold_shape_5(shape, dims, &s, QK_SRC_PATH, "api_interp_global", __LINE__,
                         "w <= (2147483647)");
    return s;
}

}  // namespace

void api_interp_global(const tensor_spec_t *input_spec, const tensor_spec_t *output_spec,
                       const interp_global_param_t *param) {
    interp_global_param_t p;
    memcpy(&p, param, sizeof(p));
    const dim4 is = folded_shape(input_spec), os = folded_shape(output_spec);
    const data_type_t dtype = tpu_type_convert((qk_data_type_t)input_spec->dtype);
    // The size field is an address in this process (see interp_global_param_t).
    uint64_t *size_out =
        p.query_buffer_size != 0 ? (uint64_t *)(uintptr_t)p.buffer_size_out : nullptr;
    nodechip_interp_parallel(input_spec->addr, output_spec->addr, p.buffer_addr, size_out, is.n,
                             is.c, is.h, is.w, os.h, os.w, p.pad_bag, p.pad_end,
                             p.align_corners != 0, p.half_pixel_centers != 0, p.resize_mode,
                             dtype);
}
