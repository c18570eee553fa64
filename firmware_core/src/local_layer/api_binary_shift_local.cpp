// Local entry of the binary operation with shift: one kernel for all types.
#include <string.h>

#include "api_local_binary.h"
#include "api_local_common.h"
#include "nodechip_shift.h"
#include "tpu_utils.h"

namespace {

// The kernel type of a constant B by its range: signed below 0, unsigned
// from 0 on. The byte type stops at 127, so 128 to 255 take DT_UINT16.
data_type_t const_b_dtype(int32_t v) {
    if (v < -32768) return DT_INT32;
    if (v < -128) return DT_INT16;
    if (v < 0) return DT_INT8;
    if (v <= 127) return DT_UINT8;
    if (v <= 32767) return DT_UINT16;
    return DT_UINT32;
}

}  // namespace

void api_binary_shift_local(const sec_info_t *sec, const tensor_spec_t *in_specs,
                            const tensor_spec_t *out_specs, const binaryshift_local_spec_t *param) {
    binaryshift_local_spec_t p;
    memcpy(&p, param, sizeof(p));
    const dim4 a_shape = qk::local::local_slice_dim4(&in_specs[0], sec);
    const data_type_t a_dtype = tpu_type_convert((qk_data_type_t)in_specs[0].dtype);
    local_addr_t B = 0;
    dim4 b_shape = a_shape;
    data_type_t b_dtype;
    if (p.b_is_const) {
        b_dtype = const_b_dtype(p.b_const_val);
    } else {
        B = qk::local::local_addr_of(&in_specs[1]);
        b_shape = qk::local::local_slice_dim4(&in_specs[1], sec);
        b_dtype = tpu_type_convert((qk_data_type_t)in_specs[1].dtype);
    }
    const data_type_t r_dtype = tpu_type_convert((qk_data_type_t)out_specs[0].dtype);
    const round_mode_t rm = tpu_round_mode_convert((qk_round_mode_t)p.round_mode);
    nodechip_binary_shift_local(qk::local::local_addr_of(&in_specs[0]), B,
                                qk::local::local_addr_of(&out_specs[0]), p.buffer_addr, &a_shape,
                                &b_shape, p.binary_type, p.rshift_num, p.b_is_const,
                                p.b_const_val, (int)p.a_is_coeff, (int)p.b_is_coeff, p.inversed,
                                a_dtype, b_dtype, r_dtype, rm, p.is_saturate != 0);
}
