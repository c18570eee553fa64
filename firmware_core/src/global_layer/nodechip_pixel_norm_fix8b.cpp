// Pixel normalisation of an 8-bit input with a float output: per step the
// channel sum and the sum of squares of every pixel are exact integers from
// 1 x 1 convolutions with a constant kernel of 1 (the squares summed as two
// byte planes, so that the 8-bit convolution serves for them too); only the
// statistics and the output are float. Slots of the bank partition:
//   0 input (8-bit), 1 weight, 2 bias, 3 work (32-bit), 4 plane sums, then
//   the output, 5 channel sum, then the mean, 6 sum of squares, then the
//   variance and rstd.
#include <stdio.h>

#include "bank_partition.h"
#include "global_layer_util.h"
#include "local_binary_util.h"
#include "loop_3stage.h"
#include "nodechip_pixel_norm.h"
#include "pixel_norm_common.h"
#include "norm_layer_util.h"
#include "qk_fatal.h"
#include "qk_kit.h"
#include "tpu_bdc_cmp.h"
#include "tpu_bdc_conv.h"
#include "tpu_bdc_eltwise.h"
#include "tpu_bdc_int.h"
#include "tpu_chip.h"
#include "tpu_gdma.h"
#include "tpu_kernel.h"
#include "tpu_utils.h"

static constexpr const char *QK_SRC_PATH =
    "firmware_core/src/global_layer/nodechip_pixel_norm_fix8b";

namespace {

using namespace qk::pn;
constexpr layer_text kText = {QK_SRC_PATH, "nodechip_pixel_norm_fix8b", 885, 896, 898, 937};
constexpr int SLOT_SUM = 5, SLOT_SQ = 6;

using qk::gl::align_up;
using qk::ceil_div;

// Bytes per lane of shape in dtype, aligned from lane 0, saturated to 32 bits.
int32_t local_bytes(const dim4 &s, data_type_t dtype) {
    const int64_t lanes = tpu_npu_num();
    // Saturating: a size past the int64 range holds at the int range's end too.
    const int64_t v = qk::gl::mul_sat(
        qk::gl::mul_sat((int64_t)s.n * ceil_div(s.c, lanes),
                        align_up((int64_t)s.h * s.w, tpu_eu_num(dtype))),
        tpu_data_type_size(dtype));
    return v > kIntMax ? (int32_t)kIntMax : (int32_t)v;
}

struct pn_ctx {
    global_addr_t input, output;
};

struct pn_param {
    float scale;
    int N, C, affine;
    float eps;
    data_type_t idtype, odtype;
    dim4 gstride;
};

constexpr auto &step_len = qk::norm_step_len;

void pn_load_h_split(void *ctx, const local_addr_t *addrs, const int32_t *index,
                     const swpl_loop_t *loop, void *param) {
    const pn_ctx &k = *static_cast<const pn_ctx *>(ctx);
    const pn_param &p = *static_cast<const pn_param *>(param);
    const dim4 s = {p.N, p.C, step_len(index, loop), 1};
    tpu_gdma_cpy_S2L(addrs[SLOT_IN], k.input + (uint64_t)index[0], &s, nullptr, &p.gstride,
                     p.idtype);
}

void pn_store_h_split(void *ctx, const local_addr_t *addrs, const int32_t *index,
                      const swpl_loop_t *loop, void *param) {
    const pn_ctx &k = *static_cast<const pn_ctx *>(ctx);
    const pn_param &p = *static_cast<const pn_param *>(param);
    const dim4 s = {p.N, p.C, step_len(index, loop), 1};
    tpu_gdma_cpy_L2S(k.output + (uint64_t)index[0] * tpu_data_type_size(p.odtype),
                     addrs[SLOT_OUT], &s, &p.gstride, nullptr, p.odtype);
}

// dst = the channel sum of the 8-bit src at every pixel, on the lanes of
// the statistics, in sum_dtype.
void channel_sum(local_addr_t dst, local_addr_t src, const dim4 &xs, const dim4 *src_stride,
                 int lanes_used, data_type_t sum_dtype, data_type_t src_dtype) {
    const dim2 one = {1, 1};
    const padding_t pad = {0, 0, 0, 0};
    scalar_t k1, zero;
    k1.u32 = 1;
    zero.u32 = 0;
    tpu_bdc_int8_asym_quant_conv2d_kernel_const(dst, src, k1, zero, zero, &xs, src_stride,
                                                lanes_used, &one, &pad, &one, &one, sum_dtype,
                                                src_dtype, src_dtype, src_dtype, false);
}

void pn_compute_h_split(const local_addr_t *addrs, const int32_t *index, const swpl_loop_t *loop,
                        void *param, int64_t) {
    const pn_param &p = *static_cast<const pn_param *>(param);
    const int len = step_len(index, loop);
    const int m = p.C < tpu_npu_num() ? p.C : tpu_npu_num();
    const dim4 xs = {p.N, p.C, len, 1}, ts = {p.N, m, len, 1};
    const bool is_signed = p.idtype == DT_INT8, wide = p.C > 256;
    const data_type_t sum_t = wide ? (is_signed ? DT_INT32 : DT_UINT32)
                                   : (is_signed ? DT_INT16 : DT_UINT16);
    const data_type_t plane_t = wide ? DT_UINT32 : DT_UINT16;
    const data_type_t sq_t = is_signed ? DT_INT16 : DT_UINT16;
    const local_addr_t x = addrs[SLOT_IN], work = addrs[SLOT_WORK], out = addrs[SLOT_OUT];
    const local_addr_t sum = addrs[SLOT_SUM], sq = addrs[SLOT_SQ];

    channel_sum(sum, x, xs, nullptr, m, sum_t, p.idtype);
    tpu_bdc_int_square(work, x, &xs, nullptr, nullptr, sq_t, p.idtype, 0, RM_HALF_TO_EVEN, false);
    // The squares' bytes: 16-bit elements read as bytes at doubled strides.
    dim4 st16;
    tpu_aligned_stride(&st16, 0, &xs, sq_t);
    const dim4 bytes = {st16.n * 2, st16.c * 2, 2, 1};
    // The high bytes go behind the squares in the work slot.
    const local_addr_t high = work + (local_addr_t)align_up((int64_t)st16.n * p.N * 2, 64);
    tpu_bdc_cpy(high, work + 1, &xs, nullptr, &bytes, DT_UINT8);
    channel_sum(out, high, xs, nullptr, m, plane_t, DT_UINT8);
    scalar_t one;
    one.u32 = 1;
    tpu_bdc_int_mul_C(sq, out, one, &ts, nullptr, nullptr, DT_UINT32, plane_t, DT_UINT8, 8,
                      RM_HALF_TO_EVEN, true);
    tpu_bdc_cpy(work, work, &xs, nullptr, &bytes, DT_UINT8);
    channel_sum(out, work, xs, nullptr, m, plane_t, DT_UINT8);
    tpu_bdc_int_add(sq, sq, out, &ts, nullptr, nullptr, nullptr, DT_UINT32, DT_UINT32, plane_t, 0,
                    RM_HALF_TO_EVEN, true);

    // Statistics: in the output type, FP32 for an FP16 output (whose range
    // a sum of squares of 8-bit values passes).
    const data_type_t F = p.odtype == DT_FP16 ? DT_FP32 : p.odtype;
    const scalar_t inv_c = qk_local::fp32_const(1.0f / (float)p.C, F);
    tpu_bdc_cast(work, sum, &ts, nullptr, nullptr, F, sum_t, RM_HALF_TO_EVEN);
    tpu_bdc_fp_mul_C(sum, work, inv_c, &ts, nullptr, nullptr, F);
    tpu_bdc_cast(sq, sq, &ts, nullptr, nullptr, F, DT_UINT32, RM_HALF_TO_EVEN);
    tpu_bdc_fp_mul_C(sq, sq, inv_c, &ts, nullptr, nullptr, F);
    tpu_bdc_fp_mul(work, sum, sum, &ts, nullptr, nullptr, nullptr, F);
    tpu_bdc_fp_sub(sq, sq, work, &ts, nullptr, nullptr, nullptr, F);
    tpu_bdc_max_C(sq, sq, qk_local::fp32_const(0.0f, F), &ts, nullptr, nullptr, F);
    tpu_bdc_fp_mul_C(sq, sq, qk_local::fp32_const(p.scale * p.scale, F), &ts, nullptr, nullptr, F);
    tpu_bdc_fp_add_C(sq, sq, qk_local::fp32_const(p.eps, F), &ts, nullptr, nullptr, F);
    qk::norm_rsqrt(sq, work, ts, 2, F);
    tpu_bdc_fp_mul_C(sq, sq, qk_local::fp32_const(p.scale, F), &ts, nullptr, nullptr, F);
    if (F != p.odtype) {
        tpu_bdc_cast(sum, sum, &ts, nullptr, nullptr, p.odtype, F, RM_HALF_AWAY_FROM_ZERO);
        tpu_bdc_cast(sq, sq, &ts, nullptr, nullptr, p.odtype, F, RM_HALF_AWAY_FROM_ZERO);
    }

    // Output: (F(x) - mean) x rstd, every lane reading its own statistics.
    dim4 st;
    tpu_aligned_stride(&st, 0, &ts, p.odtype);
    st.c = 0;
    tpu_bdc_cast(out, x, &xs, nullptr, nullptr, p.odtype, p.idtype, RM_HALF_TO_EVEN);
    tpu_bdc_fp_sub(out, out, sum, &xs, nullptr, nullptr, &st, p.odtype);
    tpu_bdc_fp_mul(out, out, sq, &xs, nullptr, nullptr, &st, p.odtype);
    if (p.affine == 1) tpu_bdc_fp_scale(out, out, addrs[SLOT_W], &xs, p.odtype);
    if (p.affine == 2) tpu_bdc_fp_bias(out, out, addrs[SLOT_B], &xs, p.odtype);
    if (p.affine == 3)
        tpu_bdc_fp_scale_bias(out, out, addrs[SLOT_W], addrs[SLOT_B], &xs, p.odtype);
}

// An inner limit: cap / per bytes, rounded down to a multiple of eu.
int64_t limit_of(int64_t cap, int64_t per, int64_t eu) { return cap / per / eu * eu; }

}  // namespace

void nodechip_pixel_norm_fix8b(global_addr_t input_global_addr, global_addr_t weight_global_addr,
                               global_addr_t bias_global_addr, global_addr_t output_global_addr,
                               const int32_t *shape, int32_t dims, float scale, float eps,
                               int32_t affine, data_type_t input_dtype,
                               data_type_t output_dtype) {
    check_dims(kText, dims);
    check(kText, eps > 0, 886, "eps > 0", false);
    check(kText, 0 <= affine && affine < 4, 887, "0 <= affine && affine < 4", false);
    check(kText, tpu_is_data_type_int8(input_dtype), 888, "tpu_is_data_type_int8(idtype)",
          false);
    check(kText, tpu_is_data_type_fp(output_dtype), 889, "tpu_is_data_type_fp(odtype)", false);
    int64_t N, C, inner;
    // An empty tensor has no pixel to normalise; without the switch, types
    // outside the layer's have nothing it could compute.
    if (!view(kText, shape, dims, &N, &C, &inner)) return;
    if (!tpu_is_data_type_int8(input_dtype) || !tpu_is_data_type_fp(output_dtype)) return;
    const int64_t lanes = tpu_npu_num(), cpl = ceil_div(C, lanes);
    const int64_t m = C < lanes ? C : lanes;
    const dim4 S = {(int)N, (int)C, (int)inner, 1}, T = {(int)N, (int)m, (int)inner, 1};
    const dim4 coeffs = {1, (int)C, 1, 1};
    const int32_t csize = -local_bytes(coeffs, output_dtype);
    int32_t ref[qk::kPartitionSlots] = {SLOT_IN, (affine & 1) ? SLOT_W : -1,
                                        (affine & 2) ? SLOT_B : -1, SLOT_WORK, SLOT_OUT,
                                        SLOT_SUM, SLOT_SQ};
    int32_t size[qk::kPartitionSlots] = {local_bytes(S, input_dtype), csize, csize,
                                         -local_bytes(S, DT_INT32), local_bytes(S, output_dtype),
                                         -local_bytes(T, DT_INT32), -local_bytes(T, DT_INT32)};
    qk::auto_partition(ref, size, QK_SRC_PATH, 310);
    auto cap = [&](int k) { return slot_cap(size, k); };

    const int isize = tpu_data_type_size(input_dtype), osize = tpu_data_type_size(output_dtype);
    bool fits = coeffs_fit(size, affine, C, osize, (int)lanes);
    int64_t limit = inner;
    const int64_t limits[4] = {
        limit_of(cap(SLOT_IN), isize * cpl * N, tpu_eu_num(input_dtype)),
        limit_of(cap(SLOT_OUT), osize * cpl * N, tpu_eu_num(output_dtype)),
        // The work slot holds the 16-bit squares and their high bytes:
        // whole 64-element rows keep both inside it.
        limit_of(cap(SLOT_WORK), 4 * cpl * N, tpu_eu_num(DT_INT8)),
        limit_of(cap(SLOT_SUM) < cap(SLOT_SQ) ? cap(SLOT_SUM) : cap(SLOT_SQ), 4 * N,
                 tpu_eu_num(DT_INT32)),
    };
    for (int64_t l : limits) {
        if (l < 1) fits = false;
        if (l < limit) limit = l;
    }
    if (!fits) {
        split_failed(kText);
        return;
    }
    const int slice = (int)ceil_div(inner, ceil_div(inner, limit));

    pn_param p = {scale, (int)N, (int)C, affine & 3, eps, input_dtype, output_dtype, {}};
    tpu_continuous_stride(&p.gstride, &S);
    pn_ctx ctx = {input_global_addr, output_global_addr};
    run_steps(ref, size, weight_global_addr, bias_global_addr, C, affine, output_dtype, inner,
              slice, pn_load_h_split, pn_compute_h_split, pn_store_h_split, &ctx, &p);
}
