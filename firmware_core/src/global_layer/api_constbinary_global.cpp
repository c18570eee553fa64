// Entry adaptor of the dynamic tensor-scalar layer: float inputs to the
// float layer, other inputs to the integer layer.
#include <string.h>

#include "float_trunc_util.h"
#include "global_layer_util.h"
#include "nodechip_const_binary.h"

// Applies a binary operation between a tensor and a constant held in the record. The input's type
// picks the road: the float layer takes the constant as it is, the integer layer takes it
// truncated to 32 bits together with a shift and a scale for the tensor.
static constexpr const char *QK_SRC_PATH = "firmware_core/src/global_layer/api_constbinary_global";

void api_constbinary_global(const tensor_spec_t *input_spec, const tensor_spec_t *output_spec,
                            const constbinary_common_spec_t *param) {
    constbinary_common_spec_t p;
    memcpy(&p, param, sizeof(p));
    const int32_t t = input_spec->dtype;
    if (t == QK_DTYPE_FP32 || t == QK_DTYPE_FP16 || t == QK_DTYPE_BFP16) {
        const qk::gl::tensor_view in =
            qk::gl::read_tensor_spec(input_spec, QK_SRC_PATH, "api_constbinary_global", __LINE__);
        nodechip_const_binary_fp(in.addr, output_spec->addr, in.shape, in.dims, p.inversed,
                                 p.binary_type, p.B_const_val, p.relu_upper_limit, in.dtype,
                                 p.if_relu);
        return;
    }
    // Only the integer road converts the output type and the constant's type; the float road hands
    // over the input type alone.
    const data_type_t R_dtype = tpu_type_convert((qk_data_type_t)output_spec->dtype);
    const data_type_t C_dtype = tpu_type_convert((qk_data_type_t)p.B_dtype);
    const qk::gl::tensor_view in =
        qk::gl::read_tensor_spec(input_spec, QK_SRC_PATH, "api_constbinary_global", __LINE__);
    // An unsigned 32-bit constant goes through 64 bits, so values above
    // 2^31 - 1 keep their bits.
    const int32_t C = p.B_dtype == QK_DTYPE_UINT32
                          ? (int32_t)(uint32_t)(uint64_t)qk::trunc_to_s64(p.B_const_val)
                          : qk::trunc_to_s32(p.B_const_val);
    // C_dtype tells the layer how to read C: an unsigned constant of 3000000000 arrives as
    // -1294967296 with the same bits. The relu limit loses its fraction.
    nodechip_const_binary_fix8b(in.addr, output_spec->addr, in.shape, in.dims, p.rshift_A,
                                p.scale_A, C, p.inversed, p.binary_type, in.dtype, C_dtype,
                                R_dtype, p.if_relu, qk::trunc_to_s32(p.relu_upper_limit));
}
