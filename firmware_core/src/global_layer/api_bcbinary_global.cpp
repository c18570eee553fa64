// Entry adaptor of the dynamic broadcast and element-wise binary layers: a
// float A runs the float layer, any other type the integer layer.
#include <string.h>

#include "float_trunc_util.h"
#include "global_layer_util.h"
#include "nodechip_bcbinary.h"
#include "qk_fatal.h"
#include "tpu_utils.h"

static constexpr const char *QK_SRC_PATH = "firmware_core/src/global_layer/api_bcbinary_global";

namespace {

// Works on the type codes of the specs, before tpu_type_convert, so it must not be given a
// data_type_t.
bool is_float_code(int32_t t) {
    return t == QK_DTYPE_FP32 || t == QK_DTYPE_FP16 || t == QK_DTYPE_BFP16;
}

}  // namespace

// The type of A picks the layer and B must be of the same kind. This body also runs for
// api_eltbinary_global through the alias below, which names this function by its symbol: it needs
// C linkage, and a rename has to change the alias string too.
void api_bcbinary_global(const tensor_spec_t *inputs, const tensor_spec_t *outputs,
                         const bcbinary_common_spec_t *param) {
    bcbinary_common_spec_t p;
    // For a call through the alias, param points at an eltbinary_common_spec_t, so that type must
    // match this one in layout and be no smaller.
    memcpy(&p, param, sizeof(p));
    const tensor_spec_t *a_spec = &inputs[0];
    const tensor_spec_t *b_spec = &inputs[1];
    if (!is_float_code(a_spec->dtype)) {
        // Integer operands may differ from each other in type, as A.dtype and B.dtype are passed
        // separately, but a float B cannot join an integer A.
        QK_REQ_ASSERT_AT(!is_float_code(b_spec->dtype), "api_bcbinary_global", __LINE__,
                         "!(((b_spec->dtype) == QK_DTYPE_FP32) || ((b_spec->dtype) == "
                         "QK_DTYPE_FP16) || ((b_spec->dtype) == QK_DTYPE_BFP16))");
        // Only the integer layer is told the result type; the float call below passes none.
        const data_type_t R_dtype = tpu_type_convert((qk_data_type_t)outputs[0].dtype);
        // B is read before A here, and A before B in the float path. If both specs are bad, this
        // order decides which one is reported.
        const qk::gl::tensor_view B =
            qk::gl::read_tensor_spec(b_spec, QK_SRC_PATH, "api_bcbinary_global", __LINE__);
        const qk::gl::tensor_view A =
            qk::gl::read_tensor_spec(a_spec, QK_SRC_PATH, "api_bcbinary_global", __LINE__);
        // The integer layer takes shifts and scales for both operands and the relu limit as a
        // 32-bit integer, hence the conversion of the float limit.
        nodechip_bcbinary_fix8b(A.addr, B.addr, outputs[0].addr, A.shape, B.shape, A.dims, B.dims,
                                p.rshift_A, p.rshift_B, p.scale_A, p.scale_B, p.binary_type,
                                A.dtype, B.dtype, R_dtype, p.if_relu,
                                qk::trunc_to_s32(p.relu_upper_limit));
        return;
    }
    // Stricter than the integer path: the float layer gets one type, A.dtype, for both operands,
    // so FP32 with FP16 is refused.
    QK_REQ_ASSERT_AT(a_spec->dtype == b_spec->dtype, "api_bcbinary_global", __LINE__,
                     "a_spec->dtype == b_spec->dtype && \"fp binary input dtype must be same\"");
    const qk::gl::tensor_view A =
        qk::gl::read_tensor_spec(a_spec, QK_SRC_PATH, "api_bcbinary_global", __LINE__);
    const qk::gl::tensor_view B =
        qk::gl::read_tensor_spec(b_spec, QK_SRC_PATH, "api_bcbinary_global", __LINE__);
    nodechip_bcbinary_fp(A.addr, B.addr, outputs[0].addr, A.shape, B.shape, A.dims, B.dims,
                         p.binary_type, A.dtype, p.if_relu, p.relu_upper_limit);
}

// One function under two exported names.
extern "C" void api_eltbinary_global(const tensor_spec_t *inputs, const tensor_spec_t *outputs,
                                     const eltbinary_common_spec_t *param)
    __attribute__((alias("api_bcbinary_global")));
