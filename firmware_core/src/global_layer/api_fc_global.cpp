// Entry adaptor of the dynamic fully connected layer: the sizes from the
// specs, and the road by type and by the cost estimates A(e) and B(e): the
// float fully connected layer or batch product, the symmetric or asymmetric
// int8 fully connected layer, or the int8 batch product.
#include <string.h>

#include "global_layer_util.h"
#include "nodechip_batch_matmul.h"
#include "nodechip_fc.h"
#include "qk_fatal.h"
#include "qk_kit.h"
#include "tpu_chip.h"
#include "tpu_utils.h"

// Reduces a fully connected layer to an M x K by K x N product and picks the layer that runs it. K
// is the right operand's first extent, N the product of its others, and M what is left of the left
// operand's volume. Empty operands return before any division or layer call. The choice then
// follows the left type, the is_asym flag and, on two of the roads, a comparison of the cost
// estimates.
static constexpr const char *QK_SRC_PATH = "firmware_core/src/global_layer/api_fc_global";

namespace {

constexpr const char *kFunc = "api_fc_global";

using qk::ceil_div;

// Cost of the batch product against the fully connected layer.
// The road costs, held at INT64_MAX past the int64 range (three extents of
// up to 2^31 - 1 each).
using qk::gl::mul_sat;
// Estimate for the fully connected layer. With 64 NPUs, e = 16, M = 1, K = 64 and N = 256 it is 2
// * 64 * ceil(8 / 64) * 1 = 128.
int64_t cost_a(int64_t M, int64_t K, int64_t N, int64_t e) {
    return mul_sat(mul_sat(2 * K, ceil_div(ceil_div(N, 2 * e), tpu_npu_num())), M);
}
// Estimate for the batch product, where M is what gets spread over the NPUs. The same sizes give 1
// * ceil(64 / 16) * 64 = 256, so the fully connected layer wins that case.
int64_t cost_b(int64_t M, int64_t K, int64_t N, int64_t e) {
    return mul_sat(mul_sat(ceil_div(M, tpu_npu_num()), ceil_div(K, e)), (N + 3) / 4);
}

bool is_half(int32_t code) { return code == QK_DTYPE_FP16 || code == QK_DTYPE_BFP16; }
bool is_8bit_or_less(int32_t code) {
    return code == QK_DTYPE_INT8 || code == QK_DTYPE_UINT8 || code == QK_DTYPE_INT4 ||
           code == QK_DTYPE_UINT4;
}
// Returns 1 for the signed integer codes, INT4 included, and 0 for other codes, the float ones
// among them.
int signed_code(int32_t code) {
    return code == QK_DTYPE_INT8 || code == QK_DTYPE_INT16 || code == QK_DTYPE_INT32 ||
                   code == QK_DTYPE_INT4
               ? 1
               : 0;
}

}  // namespace

// Multiplying as unsigned makes an overflow wrap instead of being undefined. A count of zero or
// less gives 1.
int32_t shape_volume(const int32_t *shape, int32_t count) {
    uint32_t v = 1;
    for (int32_t i = 0; i < count; i++) v *= (uint32_t)shape[i];
    return (int32_t)v;
}

void api_fc_global(const tensor_spec_t *input_spec, const tensor_spec_t *output_spec,
                   const fc_global_spec_t *param) {
    fc_global_spec_t p;
    memcpy(&p, param, sizeof(p));
    const tensor_spec_t *Ls = &input_spec[0], *Rs = &input_spec[1], *Ys = &output_spec[0];
    const qk::gl::tensor_view L = qk::gl::read_tensor_spec(Ls, QK_SRC_PATH, kFunc, __LINE__);
    const qk::gl::tensor_view R = qk::gl::read_tensor_spec(Rs, QK_SRC_PATH, kFunc, __LINE__);
    for (int i = 0; i < L.dims; i++)
        QK_ASSERT_AT(L.shape[i] >= 0, kFunc, __LINE__, "L->shape[i] >= 0", "none.");
    for (int i = 0; i < R.dims; i++)
        QK_ASSERT_AT(R.shape[i] >= 0, kFunc, __LINE__, "R->shape[i] >= 0", "none.");
    const int64_t K = R.dims > 0 ? R.shape[0] : 1;
    const int64_t vol = qk::gl::extent_product(L.shape, 0, L.dims);
    const int64_t N = qk::gl::extent_product(R.shape, 1, R.dims);
    // This must stay ahead of the division by K. An empty operand ends the call with the output
    // unwritten.
    if (K == 0 || vol == 0 || N == 0) return;
    // A left shape (2, 3, 4) against K = 12 gives 24 / 12 = 2 rows.
    const int64_t M = vol / K;
    // The sizes are cast to int in the layer calls below, so they have to be within range first.
    QK_ASSERT_AT(M <= qk::gl::kMaxExtent && K <= qk::gl::kMaxExtent && N <= qk::gl::kMaxExtent,
                 kFunc, __LINE__, "M <= 2147483647 && K <= 2147483647 && N <= 2147483647",
                 "none.");
    // The division yields 0 when the left operand holds fewer than K elements.
    if (M == 0) return;
    // The zero point follows the bias when there is one, so its index shifts from 2 to 3.
    const int bias_at = 2, zp_at = p.has_bias ? 3 : 2;
    const global_addr_t bias_addr = p.has_bias ? input_spec[bias_at].addr : 0;
    // The -1 is only a filler: later uses of bias_code are guarded by has_bias.
    const int32_t bias_code = p.has_bias ? input_spec[bias_at].dtype : -1;
    const data_type_t Y_dtype = tpu_type_convert((qk_data_type_t)Ys->dtype);

    if (!is_8bit_or_less(Ls->dtype)) {
        const int64_t e = tpu_eu_num(DT_FP16);
        // The batch product needs half-precision types on all three tensors, and it also wins a
        // tie. FP32 goes to nodechip_fc whatever the costs.
        if (is_half(Ls->dtype) && is_half(Rs->dtype) && is_half(Ys->dtype) &&
            cost_a(M, K, N, e) >= cost_b(M, K, N, e)) {
            const int Lshape[3] = {1, (int)M, (int)K};
            const int Rshape[3] = {1, p.R_transpose ? (int)N : (int)K,
                                   p.R_transpose ? (int)K : (int)N};
            nodechip_batch_matmul_float(L.addr, R.addr, bias_addr, Ys->addr, L.dtype, Y_dtype,
                                        p.relu_upper_limit, Lshape, Rshape, 3, 3, nullptr,
                                        nullptr, 0, p.R_transpose, 0, p.has_bias,
                                        p.if_relu != 0);
            return;
        }
        nodechip_fc(L.addr, R.addr, bias_addr, Ys->addr, (int)M, (int)K, (int)N, p.R_transpose,
                    p.has_bias, L.dtype, R.dtype, Y_dtype, p.if_relu, p.relu_upper_limit);
        return;
    }
    if (!p.is_asym) {
        // Signedness is passed as flags, an absent bias counting as signed, and the last but one
        // argument tells whether the output is 16-bit.
        nodechip_fc_quant_sym(L.addr, R.addr, bias_addr, Ys->addr, (int)M, (int)K, (int)N,
                              p.R_transpose, p.has_bias, signed_code(Ls->dtype),
                              signed_code(Rs->dtype), p.has_bias ? signed_code(bias_code) : 1,
                              p.rshift, Ys->dtype == QK_DTYPE_INT16 || Ys->dtype == QK_DTYPE_UINT16,
                              p.if_relu);
        return;
    }
    const round_mode_t rm = tpu_round_mode_convert((qk_round_mode_t)p.round_mode);
    const int64_t e = tpu_eu_num(DT_INT8);
    const bool L8 = Ls->dtype == QK_DTYPE_INT8 || Ls->dtype == QK_DTYPE_UINT8;
    // nodechip_fc_quant_asym receives no zero point, so it is eligible only when that is a
    // constant 0. Ties go to it here, unlike on the float road, and M = 64 already falls to the
    // batch product.
    if (L8 && p.zp_is_const && p.zp_value == 0 && !p.R_transpose &&
        cost_a(M, K, N, e) <= cost_b(M, K, N, e) && M <= 63) {
        const data_type_t bias_dtype =
            p.has_bias ? tpu_type_convert((qk_data_type_t)bias_code) : Y_dtype;
        nodechip_fc_quant_asym(L.addr, R.addr, bias_addr, Ys->addr, (int)M, (int)K, (int)N,
                               p.R_transpose, p.has_bias, p.requant_mode, p.requant_multiplier,
                               p.requant_shift, p.requant_offset, L.dtype, R.dtype, bias_dtype,
                               Y_dtype, rm);
        return;
    }
    // Without a bias the type handed over is INT32 here, while the road above uses the output
    // type.
    const data_type_t bias_dtype =
        p.has_bias ? tpu_type_convert((qk_data_type_t)bias_code) : DT_INT32;
    // Only this road reads a zero-point tensor: the input is there only then.
    const global_addr_t zp_addr = p.zp_is_const ? 0 : input_spec[zp_at].addr;
    const int Lshape[3] = {1, (int)M, (int)K};
    // Both operands get a leading batch of 1, and a transposed right operand is described as N x
    // K.
    const int Rshape[3] = {1, p.R_transpose ? (int)N : (int)K, p.R_transpose ? (int)K : (int)N};
    nodechip_batch_matmul_fix8b(L.addr, R.addr, bias_addr, zp_addr, Ys->addr, L.dtype, R.dtype,
                                bias_dtype, Y_dtype, Lshape, Rshape, 3, 3, nullptr, nullptr, 0,
                                p.R_transpose, 0, p.has_bias, p.zp_is_const, p.zp_value,
                                p.kernel_option, p.requant_mode, p.requant_multiplier,
                                p.requant_shift, p.requant_offset, rm);
}
