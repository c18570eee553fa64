// Entry adaptor of the dynamic batch matrix product: 8-bit L takes the
// integer layer, every other type the float layer.
#include <string.h>

#include "global_layer_util.h"
#include "nodechip_batch_matmul.h"
#include "qk_fatal.h"
#include "tpu_utils.h"

static constexpr const char *QK_SRC_PATH = "firmware_core/src/global_layer/api_batch_matmul_global";

// Only the type of L picks the layer. Both calls receive the output's shape and the address of its
// rank from output_spec, while the result type comes from p.out_dtype and not from
// output_spec->dtype.
void api_batch_matmul_global(const tensor_spec_t *input_spec, tensor_spec_t *output_spec,
                             const batch_matmul_common_spec_t *param) {
    static constexpr const char *kFunc = "api_batch_matmul_global";
    batch_matmul_common_spec_t p;
    memcpy(&p, param, sizeof(p));
    const tensor_spec_t *L = &input_spec[0];
    const tensor_spec_t *R = &input_spec[1];
    const qk::gl::tensor_view Lv = qk::gl::read_tensor_spec(L, QK_SRC_PATH, kFunc, __LINE__);
    const qk::gl::tensor_view Rv = qk::gl::read_tensor_spec(R, QK_SRC_PATH, kFunc, __LINE__);
    // Passed as the bias address by both layers' calls when has_bias is 0.
    const uint64_t no_bias = ~(uint64_t)0;
    // This branch does not compare the types of L and R: each is passed on its own, so a signed L
    // may meet an unsigned R.
    if (L->dtype == QK_DTYPE_INT8 || L->dtype == QK_DTYPE_UINT8) {
        const round_mode_t rm = tpu_round_mode_convert((qk_round_mode_t)p.round_mode);
        uint64_t bias_addr = no_bias;
        data_type_t bias_dtype;
        // Optional inputs are packed without gaps. Entry 2 is the bias if there is one, and a
        // zero-point tensor then sits at entry 3; without a bias the zero point itself is entry 2.
        // Reading entry 2 as a bias without this test would pick up the zero point or run past the
        // inputs.
        if (p.has_bias) {
            bias_addr = input_spec[2].addr;
            bias_dtype = tpu_type_convert((qk_data_type_t)input_spec[2].dtype);
        } else {
            // No bias spec to read a type from; the output type keeps the argument initialised.
            bias_dtype = tpu_type_convert((qk_data_type_t)p.out_dtype);
        }
        // A constant zero point reads no tensor: its tensor record may not be there.
        const uint64_t zp_addr = p.zp_is_const ? 0 : input_spec[p.has_bias ? 3 : 2].addr;
        const data_type_t Y_dtype = tpu_type_convert((qk_data_type_t)p.out_dtype);
        nodechip_batch_matmul_fix8b(Lv.addr, Rv.addr, bias_addr, zp_addr, output_spec->addr,
                                    Lv.dtype, Rv.dtype, bias_dtype, Y_dtype, Lv.shape, Rv.shape,
                                    Lv.dims, Rv.dims, output_spec->shape, &output_spec->dims,
                                    p.L_trans, p.R_trans, p.hdim_is_batch, p.has_bias,
                                    p.zp_is_const, p.zp_value, p.kernel_option, p.requant_mode,
                                    p.requant_multiplier, p.requant_shift, p.requant_offset, rm);
        return;
    }
    // The float layer takes a single input type, Lv.dtype, so a different R would be read in the
    // wrong format.
    QK_REQ_ASSERT_AT(L->dtype == R->dtype, kFunc, __LINE__,
                     "L->dtype == R->dtype && \"BatchMatmul input must have same dtype for fp\"");
    // The result type is passed apart from the input type, so the two may differ.
    const data_type_t out_dtype = tpu_type_convert((qk_data_type_t)p.out_dtype);
    nodechip_batch_matmul_float(Lv.addr, Rv.addr, p.has_bias ? input_spec[2].addr : no_bias,
                                output_spec->addr, Lv.dtype, out_dtype, 0.0f, Lv.shape,
                                Rv.shape, Lv.dims, Rv.dims, output_spec->shape,
                                &output_spec->dims, p.L_trans, p.R_trans, p.hdim_is_batch,
                                p.has_bias, 0);
}
