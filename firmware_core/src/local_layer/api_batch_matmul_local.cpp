// Local entry of batch matrix multiplication: L is input 0, R input 1, Y
// output 0. R's slice shape follows from L's and Y's.
#include <string.h>

#include "api_local_common.h"
#include "api_local_conv.h"
#include "nodechip_batch_matmul.h"
#include "tpu_utils.h"

namespace {

// With 4-d inputs the products run along w and h is a second batch
// dimension; otherwise along h with w 1.
dim4 right_shape(const dim4 &L, const dim4 &Y, bool four_d, bool L_trans, bool R_trans,
                 bool shared_batch) {
    // The extent summed over: L's columns, or L.c when L is transposed. For 4-d L (2, 8, 4, 16)
    // and Y (2, 8, 4, 32) without transposes, contract is 16 and result 32, so R becomes (2, 16,
    // 4, 32). With R_trans the two swap places and R is (2, 32, 4, 16).
    const int contract = L_trans ? L.c : four_d ? L.w : L.h;
    const int result = four_d ? Y.w : Y.h;
    const int c = R_trans ? result : contract, inner = R_trans ? contract : result;
    dim4 R;
    // A right operand with a batch extent of 1 serves every batch of L, so its n stays 1 however
    // many batches the slice holds.
    R.n = shared_batch ? 1 : L.n;
    R.c = c;
    if (four_d) {
        R.h = L.h;
        R.w = inner;
    } else {
        // In this layout L (2, 8, 16, 1) and Y (2, 8, 32, 1) give R (2, 16, 32, 1).
        R.h = inner;
        R.w = 1;
    }
    return R;
}

// Selects the quantized kernel, 4-bit types included. Any other code, float or not, takes the
// float path in the caller.
bool is_int8_left(int32_t code) {
    return code == QK_DTYPE_INT8 || code == QK_DTYPE_UINT8 || code == QK_DTYPE_INT4 ||
           code == QK_DTYPE_UINT4;
}

}  // namespace

void api_batch_matmul_local(const sec_info_t *sec, const tensor_spec_t *in_specs,
                            const tensor_spec_t *out_specs,
                            const batch_matmul_local_param_t *param) {
    batch_matmul_local_param_t p;
    memcpy(&p, param, sizeof(p));
    const dim4 L = qk::local::local_slice_dim4(&in_specs[0], sec);
    // Y by the same rule on the output-side fields of the slice record.
    sec_info_t out_sec = *sec;
    // The n, h and w slices are replaced in a copy because the caller's record is const and still
    // describes the input side. Y must be measured by the output slice, since right_shape takes
    // R's result extent from it.
    out_sec.n_slice = sec->out_n_slice;
    out_sec.h_slice = sec->out_h_slice;
    out_sec.w_slice = sec->out_w_slice;
    const dim4 Y = qk::local::local_slice_dim4(&out_specs[0], &out_sec);
    const dim4 R = right_shape(L, Y, in_specs[0].dims == 4, p.L_trans != 0, p.R_trans != 0,
                               in_specs[1].shape[0] == 1);
    const local_addr_t left = qk::local::local_addr_of(&in_specs[0]);
    const local_addr_t right = qk::local::local_addr_of(&in_specs[1]);
    const local_addr_t out = qk::local::local_addr_of(&out_specs[0]);
    const data_type_t L_dtype = tpu_type_convert((qk_data_type_t)in_specs[0].dtype);
    const data_type_t Y_dtype = tpu_type_convert((qk_data_type_t)p.Y_dtype);
    if (!is_int8_left(in_specs[0].dtype)) {
        const local_addr_t bias =
            p.has_bias ? qk::local::local_addr_of(&in_specs[2]) : LOCAL_ADDR_ABSENT;
        nodechip_batch_matmul_float_local(left, right, bias, out, p.buffer_addr, &L, 0.0f, &R,
                                          L_dtype, Y_dtype, (int)p.L_trans, (int)p.R_trans,
                                          p.hdim_is_batch, p.has_bias, 0, 0, 0, p.restore_L);
        return;
    }
    const local_addr_t bias =
        p.has_bias ? qk::local::local_addr_of(&in_specs[2]) : LOCAL_ADDR_ABSENT;
    // Without a bias there is no third operand to take a type from, so Y's type fills the
    // argument.
    const data_type_t bias_dtype =
        p.has_bias ? tpu_type_convert((qk_data_type_t)in_specs[2].dtype) : Y_dtype;
    // The zero-point operand follows the optional bias: input 3 with a bias, input 2 without. The
    // kernel gets this address together with the constant R_zp and the flag that tells the two
    // forms apart.
    const local_addr_t R_zp = qk::local::local_addr_of(&in_specs[2 + (p.has_bias ? 1 : 0)]);
    nodechip_batch_matmul_fix8b_local(
        left, right, bias, R_zp, out, p.buffer_addr, &L, &R, L_dtype,
        tpu_type_convert((qk_data_type_t)in_specs[1].dtype), bias_dtype, Y_dtype,
        (int)p.L_trans, (int)p.R_trans, p.hdim_is_batch, p.has_bias, p.R_zp_is_const, p.R_zp,
        p.L_zp, p.requant_mode, p.multiplier, (signed char)p.shift, p.offset, 0, 0,
        tpu_round_mode_convert((qk_round_mode_t)p.round_mode), p.restore_L);
}
