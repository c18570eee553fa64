// Pixel normalisation of float tensors: the {N, C, inner} view cut along
// inner into equal steps; per step the channel mean and variance of every
// pixel come from 1 x 1 convolutions with a constant kernel of 1 / C, which
// leave the statistic on every lane that holds channels. Local memory is
// laid out by the bank partition of seven slots:
//   0 input, 1 weight, 2 bias, 3 work, 4 output, 5 statistics (6 shares 5).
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
#include "tpu_chip.h"
#include "tpu_gdma.h"
#include "tpu_kernel.h"
#include "tpu_utils.h"

static constexpr const char *QK_SRC_PATH = "firmware_core/src/global_layer/nodechip_pixel_norm";

namespace {

using namespace qk::pn;
constexpr layer_text kText = {QK_SRC_PATH, "nodechip_pixel_norm", 631, 641, 643, 680};

using qk::align_up;
using qk::ceil_div;
int32_t saturate(int64_t v) { return v > kIntMax ? (int32_t)kIntMax : (int32_t)v; }

struct pn_ctx {
    global_addr_t input, output;
};

struct pn_param {
    int N, C, affine;
    float eps;
    data_type_t dtype;
    dim4 gstride;
};

constexpr auto &step_len = qk::norm_step_len;

void pn_load_h_split(void *ctx, const local_addr_t *addrs, const int32_t *index,
                     const swpl_loop_t *loop, void *param) {
    const pn_ctx &k = *static_cast<const pn_ctx *>(ctx);
    const pn_param &p = *static_cast<const pn_param *>(param);
    const dim4 s = {p.N, p.C, step_len(index, loop), 1};
    tpu_gdma_cpy_S2L(addrs[SLOT_IN], k.input + (uint64_t)index[0] * tpu_data_type_size(p.dtype),
                     &s, nullptr, &p.gstride, p.dtype);
}

void pn_store_h_split(void *ctx, const local_addr_t *addrs, const int32_t *index,
                      const swpl_loop_t *loop, void *param) {
    const pn_ctx &k = *static_cast<const pn_ctx *>(ctx);
    const pn_param &p = *static_cast<const pn_param *>(param);
    const dim4 s = {p.N, p.C, step_len(index, loop), 1};
    tpu_gdma_cpy_L2S(k.output + (uint64_t)index[0] * tpu_data_type_size(p.dtype),
                     addrs[SLOT_OUT], &s, &p.gstride, nullptr, p.dtype);
}

// stat = the channel mean of src at every pixel, on min(C, lanes) lanes.
void channel_mean(local_addr_t stat, local_addr_t src, const dim4 &xs, int lanes_used,
                  const pn_param &p) {
    const dim2 one = {1, 1};
    const padding_t pad = {0, 0, 0, 0};
    tpu_bdc_fp_conv2d_kernel_const(stat, src, 0, qk_local::fp32_const(1.0f / (float)p.C, p.dtype),
                                   &xs, nullptr, lanes_used, &one, &pad, &one, &one, p.dtype,
                                   p.dtype, false, false);
}

void pn_compute_h_split(const local_addr_t *addrs, const int32_t *index, const swpl_loop_t *loop,
                        void *param, int64_t) {
    const pn_param &p = *static_cast<const pn_param *>(param);
    const int len = step_len(index, loop);
    const int m = p.C < tpu_npu_num() ? p.C : tpu_npu_num();
    const dim4 xs = {p.N, p.C, len, 1}, ss = {p.N, m, len, 1};
    // Every lane reads its own copy of the pixel's statistic.
    dim4 st;
    tpu_aligned_stride(&st, 0, &ss, p.dtype);
    st.c = 0;
    const local_addr_t x = addrs[SLOT_IN], stat = addrs[SLOT_STAT], out = addrs[SLOT_OUT];
    channel_mean(stat, x, xs, m, p);
    tpu_bdc_fp_sub(x, x, stat, &xs, nullptr, nullptr, &st, p.dtype);
    tpu_bdc_fp_square(addrs[SLOT_WORK], x, &xs, nullptr, nullptr, p.dtype);
    channel_mean(stat, addrs[SLOT_WORK], xs, m, p);
    tpu_bdc_fp_add_C(stat, stat, qk_local::fp32_const(p.eps, p.dtype), &ss, nullptr, nullptr,
                     p.dtype);
    qk::norm_rsqrt(stat, addrs[SLOT_WORK], ss, 4, p.dtype);
    tpu_bdc_fp_mul(out, x, stat, &xs, nullptr, nullptr, &st, p.dtype);
    if (p.affine == 1) tpu_bdc_fp_scale(out, out, addrs[SLOT_W], &xs, p.dtype);
    if (p.affine == 2) tpu_bdc_fp_bias(out, out, addrs[SLOT_B], &xs, p.dtype);
    if (p.affine == 3)
        tpu_bdc_fp_scale_bias(out, out, addrs[SLOT_W], addrs[SLOT_B], &xs, p.dtype);
}

}  // namespace

void nodechip_pixel_norm(global_addr_t input_global_addr, global_addr_t weight_global_addr,
                         global_addr_t bias_global_addr, global_addr_t output_global_addr,
                         const int32_t *shape, int32_t dims, float eps, int32_t affine,
                         data_type_t dtype) {
    check_dims(kText, dims);
    check(kText, eps > 0, 632, "eps > 0", false);
    check(kText, 0 <= affine && affine < 4, 633, "0 <= affine && affine < 4", false);
    check(kText, tpu_is_data_type_fp(dtype), 634, "tpu_is_data_type_fp(dtype)", false);
    int64_t N, C, inner;
    // An empty tensor has no pixel to normalise.
    if (!view(kText, shape, dims, &N, &C, &inner)) return;
    const int dsize = tpu_data_type_size(dtype), eu = tpu_eu_num(dtype);
    if (dsize < 1) return;
    const int64_t lanes = tpu_npu_num(), cpl = ceil_div(C, lanes);
    // Saturating: sizes past the int64 range hold at the int range's end too.
    using qk::gl::mul_sat;
    const int32_t P = saturate(mul_sat(mul_sat(N * cpl, align_up(inner, eu)), dsize));
    const int32_t stat = saturate(mul_sat(N * align_up(inner, eu), dsize));
    int32_t ref[qk::kPartitionSlots] = {SLOT_IN, (affine & 1) ? SLOT_W : -1,
                                        (affine & 2) ? SLOT_B : -1, SLOT_WORK, SLOT_OUT,
                                        SLOT_STAT, SLOT_STAT};
    int32_t size[qk::kPartitionSlots] = {P, -(int32_t)(cpl * dsize), -(int32_t)(cpl * dsize), P,
                                         P, -stat, -stat};
    qk::auto_partition(ref, size, QK_SRC_PATH, 194);
    auto cap = [&](int k) { return slot_cap(size, k); };

    // The step: equal cuts of inner within what the tile and statistics
    // slots hold.
    bool fits = coeffs_fit(size, affine, C, dsize, (int)lanes);
    int64_t tile = cap(SLOT_IN);
    if (cap(SLOT_WORK) < tile) tile = cap(SLOT_WORK);
    if (cap(SLOT_OUT) < tile) tile = cap(SLOT_OUT);
    int64_t limit = tile / (cpl * N * dsize) / eu * eu;
    int64_t stat_limit = cap(SLOT_STAT) / (dsize * N) / eu * eu;
    // The 16-bit types take the reciprocal square root through an FP32 copy
    // of the statistics in the work slot: it must hold that copy too.
    if (dsize < 4) {
        const int64_t copy_limit = cap(SLOT_WORK) / (4 * N) / eu * eu;
        if (copy_limit < stat_limit) stat_limit = copy_limit;
    }
    if (stat_limit < limit) limit = stat_limit;
    if (limit > inner) limit = inner;
    if (limit < 1) fits = false;
    if (!fits) {
        split_failed(kText);
        return;
    }
    const int slice = (int)ceil_div(inner, ceil_div(inner, limit));

    pn_param p = {(int)N, (int)C, affine & 3, eps, dtype, {}};
    const dim4 whole = {(int)N, (int)C, (int)inner, 1};
    tpu_continuous_stride(&p.gstride, &whole);
    pn_ctx ctx = {input_global_addr, output_global_addr};
    run_steps(ref, size, weight_global_addr, bias_global_addr, C, affine, dtype, inner, slice,
              pn_load_h_split, pn_compute_h_split, pn_store_h_split, &ctx, &p);
}
