// Entry adaptor of the dynamic reduction layer: 8-bit inputs go to the int8
// reduction with both types mapped, float inputs to the float reduction.
#include <string.h>

#include "global_layer_util.h"
#include "nodechip_reduce.h"
#include "nodechip_reduce_fix8b.h"

// Sends a reduction to the integer or the float body by the input spec's type, passing the extents
// and rank unfolded because the axis list refers to them. Both bodies share the buffer address,
// axes, method and optional size pointer. Types outside the two groups end in the request
// assertion.
static constexpr const char *QK_SRC_PATH = "firmware_core/src/global_layer/api_reduce_full_global";

void api_reduce_full_global(const tensor_spec_t *input_spec, const tensor_spec_t *output_spec,
                            const reduce_full_global_param_t *param) {
    reduce_full_global_param_t p;
    memcpy(&p, param, sizeof(p));
    // size_addr is a pointer of this process carried as an integer, so it is turned into one only
    // when a size query is set; otherwise the body gets null.
    uint64_t *size = p.size_query ? (uint64_t *)(uintptr_t)p.size_addr : nullptr;
    const int32_t in_type = input_spec->dtype;
    const int dims = input_spec->dims;
    const global_addr_t buffer = p.spec.buffer_global_addr;
    int axes[8];
    memcpy(axes, p.spec.axis_list, sizeof(axes));
    if (in_type == QK_DTYPE_INT8 || in_type == QK_DTYPE_UINT8) {
        const data_type_t in = tpu_type_convert((qk_data_type_t)in_type);
        const data_type_t out = tpu_type_convert((qk_data_type_t)output_spec->dtype);
        // Only this road uses the two scales and the output spec's type; the float call below
        // passes the input type alone.
        nodechip_reduce_fix8b_full(input_spec->addr, buffer, output_spec->addr, input_spec->shape,
                                   axes, dims, p.spec.input_scale,
                                   p.spec.output_scale, p.spec.axis_num, p.spec.method, size, in,
                                   out);
        return;
    }
    if (in_type == QK_DTYPE_FP32 || in_type == QK_DTYPE_FP16 || in_type == QK_DTYPE_BFP16) {
        nodechip_reduce_full(input_spec->addr, buffer, output_spec->addr, input_spec->shape,
                             axes, dims, p.spec.axis_num, p.spec.method, size,
                             tpu_type_convert((qk_data_type_t)in_type));
        return;
    }
    QK_REQ_ASSERT_AT(false, "api_reduce_full_global", __LINE__, "0");
}
