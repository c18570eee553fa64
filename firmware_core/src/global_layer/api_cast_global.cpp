// Entry adaptor of the dynamic cast layer.
#include <string.h>

#include "global_layer_util.h"
#include "nodechip_cast.h"

// Casts one global tensor. The shape comes from the input spec, while both element types and the
// rounding mode come from the parameter record, so the dtype fields of the two specs do not choose
// the conversion.
static constexpr const char *QK_SRC_PATH = "firmware_core/src/global_layer/api_cast_global";

void api_cast_global(const tensor_spec_t *input_spec, const tensor_spec_t *output_spec,
                     const cast_common_spec_t *param) {
    const qk::gl::tensor_view in =
        qk::gl::read_tensor_spec(input_spec, QK_SRC_PATH, "api_cast_global", __LINE__);
    cast_common_spec_t p;
    memcpy(&p, param, sizeof(p));
    const round_mode_t rm = tpu_round_mode_convert((qk_round_mode_t)p.round_mode);
    const data_type_t dst = tpu_type_convert((qk_data_type_t)p.dst_dtype);
    const data_type_t src = tpu_type_convert((qk_data_type_t)p.src_dtype);
    nodechip_cast(in.addr, output_spec->addr, in.shape, in.dims, src, dst, rm);
}
