// Local entry of the broadcasting binary operation, also exported as the
// entry of the element-wise binary layer.
#include <string.h>

#include "api_local_binary.h"
#include "api_local_common.h"
#include "float_trunc_util.h"
#include "nodechip_binary.h"
#include "qk_fatal.h"
#include "tpu_utils.h"

// Runs a binary operation on two tensor slices that may differ in shape, choosing the kernel by
// the type of the first operand. The record is copied, both slice shapes and the three addresses
// are worked out once, and then either the integer or the float kernel is called. The integer path
// adds per-operand scales and shifts, a work buffer and three separate element types; the float
// path needs one type shared by both inputs.
static constexpr const char *QK_SRC_PATH = "firmware_core/src/local_layer/api_bcbinary_local";

void api_bcbinary_local(const sec_info_t *sec, const tensor_spec_t *in_specs,
                        const tensor_spec_t *out_specs, const bcbinary_local_param_t *param) {
    bcbinary_local_param_t p;
    memcpy(&p, param, sizeof(p));
    const tensor_spec_t *a_spec = &in_specs[0];
    const tensor_spec_t *b_spec = &in_specs[1];
    // Each operand gets its own slice shape, since under broadcasting an extent of one may differ
    // from the other's.
    const dim4 a_shape = qk::local::local_slice_dim4(a_spec, sec);
    const dim4 b_shape = qk::local::local_slice_dim4(b_spec, sec);
    const local_addr_t A = qk::local::local_addr_of(a_spec);
    const local_addr_t B = qk::local::local_addr_of(b_spec);
    const local_addr_t R = qk::local::local_addr_of(&out_specs[0]);
    if (!qk::local::is_float_code(a_spec->dtype)) {
        // The branch was chosen by A alone, so B has to be checked here: an integer A goes with an
        // integer B.
        QK_REQ_ASSERT_AT(!qk::local::is_float_code(b_spec->dtype), "api_bcbinary_local", 21,
                         "!(((b_spec->dtype) == QK_DTYPE_FP32) || ((b_spec->dtype) == "
                         "QK_DTYPE_FP16) || ((b_spec->dtype) == QK_DTYPE_BFP16))");
        const data_type_t a_dtype = tpu_type_convert((qk_data_type_t)a_spec->dtype);
        const data_type_t b_dtype = tpu_type_convert((qk_data_type_t)b_spec->dtype);
        const data_type_t r_dtype = tpu_type_convert((qk_data_type_t)out_specs[0].dtype);
        // The integer kernel takes the upper limit as an integer, so the record's float is
        // truncated first: 6.7 becomes 6.
        nodechip_bcbinary_fix8b_local(A, B, R, p.common.buffer_addr, &a_shape, &b_shape,
                                      p.common.rshift_A, p.common.rshift_B, p.common.scale_A,
                                      p.common.scale_B, p.common.binary_type, a_dtype, b_dtype,
                                      r_dtype, (int)p.a_is_coeff, (int)p.b_is_coeff,
                                      p.common.if_relu,
                                      qk::trunc_to_s32(p.common.relu_upper_limit));
        return;
    }
    // The float kernel is given a single input type, A's, and reads both operands by it. An FP16 A
    // with an FP32 B therefore fails this check.
    QK_REQ_ASSERT_AT(a_spec->dtype == b_spec->dtype, "api_bcbinary_local", 42,
                     "a_spec->dtype == b_spec->dtype && \"fp binary input dtype must be same\"");
    nodechip_bcbinary_fp_local(A, B, R, &a_shape, &b_shape, p.common.binary_type,
                               p.common.relu_upper_limit,
                               tpu_type_convert((qk_data_type_t)a_spec->dtype),
                               (int)p.a_is_coeff, (int)p.b_is_coeff, p.common.if_relu);
}

// One function under two exported names.
extern "C" void api_eltbinary_local(const sec_info_t *sec, const tensor_spec_t *in_specs,
                                    const tensor_spec_t *out_specs,
                                    const bcbinary_local_param_t *param)
    __attribute__((alias("api_bcbinary_local")));
