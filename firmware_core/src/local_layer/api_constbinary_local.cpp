// Local entry of the tensor-constant binary operation.
#include <string.h>

#include "api_local_binary.h"
#include "api_local_common.h"
#include "float_trunc_util.h"
#include "nodechip_binary.h"
#include "qk_fatal.h"
#include "tpu_utils.h"

// Combines a tensor slice with one constant that the record holds as a floating-point value. A
// float tensor goes straight to the float kernel with the constant unchanged. For an integer
// tensor the constant is first turned into a 32-bit integer according to its declared type, then
// passed to the fixed-point kernel with the scale, shift and work buffer.
static constexpr const char *QK_SRC_PATH = "firmware_core/src/local_layer/api_constbinary_local";

void api_constbinary_local(const sec_info_t *sec, const tensor_spec_t *in_specs,
                           const tensor_spec_t *out_specs,
                           const constbinary_local_param_t *param) {
    constbinary_local_param_t common_spec;
    memcpy(&common_spec, param, sizeof(common_spec));
    const dim4 s = qk::local::local_slice_dim4(&in_specs[0], sec);
    const local_addr_t A = qk::local::local_addr_of(&in_specs[0]);
    const local_addr_t R = qk::local::local_addr_of(&out_specs[0]);
    // The tensor's type picks the path, not the constant's: B_dtype is not looked at for a float
    // tensor.
    if (qk::local::is_float_code(in_specs[0].dtype)) {
        nodechip_const_binary_fp_local(A, R, &s, common_spec.inversed, common_spec.binary_type,
                                       tpu_type_convert((qk_data_type_t)in_specs[0].dtype),
                                       common_spec.B_const_val, common_spec.relu_upper_limit,
                                       common_spec.if_relu);
        return;
    }
    // On the integer path the constant must be declared as an integer type too, because it is
    // truncated below and its type goes to the kernel.
    QK_REQ_ASSERT_AT(!qk::local::is_float_code(common_spec.B_dtype), "api_constbinary_local", 23,
                     "!(((common_spec->B_dtype) == QK_DTYPE_FP32) || ((common_spec->B_dtype) == "
                     "QK_DTYPE_FP16) || ((common_spec->B_dtype) == QK_DTYPE_BFP16))");
    // Truncated towards zero; an unsigned 32-bit constant goes through 64
    // bits, so values above 2^31 - 1 keep their bits.
    const int32_t C = common_spec.B_dtype == QK_DTYPE_UINT32
                          ? (int32_t)(uint32_t)(uint64_t)qk::trunc_to_s64(common_spec.B_const_val)
                          : qk::trunc_to_s32(common_spec.B_const_val);
    const data_type_t a_dtype = tpu_type_convert((qk_data_type_t)in_specs[0].dtype);
    // This type must travel with C. A UINT32 constant of 3000000000 arrives as the int32 value
    // -1294967296, and only the type tells that the bits are unsigned.
    const data_type_t c_dtype = tpu_type_convert((qk_data_type_t)common_spec.B_dtype);
    const data_type_t r_dtype = tpu_type_convert((qk_data_type_t)out_specs[0].dtype);
    // The shift is narrowed to eight bits, so it has to lie in -128 to 127. The relu limit is
    // truncated like the constant, 6.9 becoming 6.
    nodechip_const_binary_fix8b_local(A, R, common_spec.buffer_addr, &s,
                                      (int8_t)common_spec.rshift_A, common_spec.scale_A, C,
                                      common_spec.inversed, common_spec.binary_type, a_dtype,
                                      c_dtype, r_dtype, common_spec.if_relu,
                                      qk::trunc_to_s32(common_spec.relu_upper_limit));
}
