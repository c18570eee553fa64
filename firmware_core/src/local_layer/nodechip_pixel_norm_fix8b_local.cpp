// Pixel normalisation of an 8-bit quantised local tile into a float type.
// The channel sums of x and of x^2 stay exact in integers: the 16-bit
// squares are split into their high and low bytes, each summed by the 8-bit
// constant-kernel convolution; floating point starts with the per-position
// statistics, the variance being E[x^2] - mean^2 clamped at 0.
#include "local_norm_util.h"
#include "nodechip_norm.h"
#include "tpu_bdc_int.h"

static constexpr const char *QK_SRC_PATH =
    "firmware_core/src/local_layer/nodechip_pixel_norm_fix8b_local";

namespace {

using namespace qk_local;

// Channel sums of 8-bit src (read with src_stride) into min(c, 64) channels.
void int8_channel_sum(local_addr_t dst, local_addr_t src, const dim4 &s, const dim4 *src_stride,
                      data_type_t sum_dtype, data_type_t src_dtype) {
    const dim2 kernel = {1, 1}, stride = {1, 1}, dilation = {1, 1};
    const padding_t pad = {0, 0, 0, 0};
    const data_type_t w_dtype = tpu_is_data_type_signed_int(src_dtype) ? DT_INT8 : DT_UINT8;
    scalar_t one, zero;
    one.u32 = 1;
    zero.u32 = 0;
    tpu_bdc_int8_asym_quant_conv2d_kernel_const(dst, src, one, zero, zero, &s, src_stride,
                                                std::min(s.c, tpu_npu_num()), &kernel, &pad,
                                                &stride, &dilation, sum_dtype, src_dtype, w_dtype,
                                                w_dtype, false);
}

}  // namespace

int nodechip_pixel_norm_fix8b_local_buffer_size(const int *shape, data_type_t /*unused*/) {
    const dim4 s = tile_5d(shape);
    return aligned_size(s, DT_INT32) + 2 * aligned_size(pixel_stats_shape(s), DT_INT32);
}

void nodechip_pixel_norm_fix8b_local(uint32_t input_addr, uint32_t weight_addr,
                                     uint32_t bias_addr, uint32_t output_addr,
                                     uint32_t buffer_addr, const int *shape, float scale,
                                     float eps, int affine, data_type_t idtype,
                                     data_type_t odtype) {
    constexpr const char *kFunc = "nodechip_pixel_norm_fix8b_local";
    QK_REQ_ASSERT_AT(eps > 0, kFunc, 591, "eps > 0");
    QK_REQ_ASSERT_AT(0 <= affine && affine < 4, kFunc, 592, "0 <= affine && affine < 4");
    QK_REQ_ASSERT_AT(tpu_is_data_type_int8(idtype), kFunc, 593, "tpu_is_data_type_int8(idtype)");
    QK_REQ_ASSERT_AT(tpu_is_data_type_fp(odtype), kFunc, 594, "tpu_is_data_type_fp(odtype)");
    const dim4 s = tile_5d(shape), st = pixel_stats_shape(s);
    const uint32_t stats_bytes = (uint32_t)aligned_size(st, DT_INT32);
    const local_addr_t S1 = buffer_addr, S2 = S1 + stats_bytes, T = S2 + stats_bytes;
    const bool is_signed = tpu_is_data_type_signed_int(idtype), wide = s.c > 256;
    const data_type_t sum_t = is_signed ? (wide ? DT_INT32 : DT_INT16)
                                        : (wide ? DT_UINT32 : DT_UINT16);
    const data_type_t byte_sum_t = wide ? DT_UINT32 : DT_UINT16;
    const data_type_t sq_t = is_signed ? DT_INT16 : DT_UINT16;

    // S1: the channel sums of x.
    int8_channel_sum(S1, input_addr, s, nullptr, sum_t, idtype);

    // S2: the channel sums of x^2, byte by byte. The bytes of the squares
    // are read with doubled strides and packed compactly; the high bytes go
    // into the output area (free until the last steps), the low ones in
    // place in T.
    tpu_bdc_int_square(T, input_addr, &s, nullptr, nullptr, sq_t, idtype, 0, RM_HALF_UP, false);
    dim4 sq_bytes = aligned_stride(s, sq_t);
    sq_bytes = {sq_bytes.n * 2, sq_bytes.c * 2, sq_bytes.h * 2, 2};
    dim4 packed;
    tpu_compact_stride(&packed, 0, &s);
    scalar_t one;
    one.u32 = 1;
    tpu_bdc_cpy(output_addr, T + 1, &s, &packed, &sq_bytes, DT_UINT8);
    int8_channel_sum(output_addr, output_addr, s, &packed, byte_sum_t, DT_UINT8);
    tpu_bdc_int_mul_C(S2, output_addr, one, &st, nullptr, nullptr, DT_UINT32, byte_sum_t,
                      DT_UINT8, 8, RM_HALF_UP, true);
    tpu_bdc_cpy(T, T, &s, &packed, &sq_bytes, DT_UINT8);
    int8_channel_sum(output_addr, T, s, &packed, byte_sum_t, DT_UINT8);
    tpu_bdc_int_add(S2, S2, output_addr, &st, nullptr, nullptr, nullptr, DT_UINT32, DT_UINT32,
                    byte_sum_t, 0, RM_HALF_UP, true);

    // Statistics in FP32 (a 16-bit float cannot hold the sums of squares),
    // mean in S1, variance then rstd in S2, brought to the output type last.
    const data_type_t ft = DT_FP32;
    const scalar_t inv_c = fp32_const(1.0f / (float)s.c, ft);
    // (A 16-bit sum widens: converted through T rather than in place.)
    tpu_bdc_cast(T, S1, &st, nullptr, nullptr, ft, sum_t, RM_HALF_TO_EVEN);
    tpu_bdc_fp_mul_C(S1, T, inv_c, &st, nullptr, nullptr, ft);
    tpu_bdc_cast(S2, S2, &st, nullptr, nullptr, ft, DT_UINT32, RM_HALF_TO_EVEN);
    tpu_bdc_fp_mul_C(S2, S2, inv_c, &st, nullptr, nullptr, ft);
    tpu_bdc_fp_square(T, S1, &st, nullptr, nullptr, ft);
    tpu_bdc_fp_sub(S2, S2, T, &st, nullptr, nullptr, nullptr, ft);
    tpu_bdc_max_C(S2, S2, fp32_const(0.0f, ft), &st, nullptr, nullptr, ft);
    tpu_bdc_fp_mul_C(S2, S2, fp32_const(scale * scale, ft), &st, nullptr, nullptr, ft);
    tpu_bdc_fp_add_C(S2, S2, fp32_const(eps, ft), &st, nullptr, nullptr, ft);
    tpu_bdc_fp32_tunable_rsqrt(S2, S2, &st, 2);
    tpu_bdc_fp_mul_C(S2, S2, fp32_const(scale, ft), &st, nullptr, nullptr, ft);
    if (odtype != ft) {
        tpu_bdc_cast(S1, S1, &st, nullptr, nullptr, odtype, ft, RM_HALF_TO_EVEN);
        tpu_bdc_cast(S2, S2, &st, nullptr, nullptr, odtype, ft, RM_HALF_TO_EVEN);
    }

    const dim4 bst = stats_bcast_stride(st, odtype);
    tpu_bdc_cast(output_addr, input_addr, &s, nullptr, nullptr, odtype, idtype, RM_HALF_TO_EVEN);
    tpu_bdc_fp_sub(output_addr, output_addr, S1, &s, nullptr, nullptr, &bst, odtype);
    tpu_bdc_fp_mul(output_addr, output_addr, S2, &s, nullptr, nullptr, &bst, odtype);
    channel_affine(output_addr, weight_addr, bias_addr, s, affine, odtype);
}
