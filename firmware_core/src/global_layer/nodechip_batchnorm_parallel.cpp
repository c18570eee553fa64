// Inference batchnorm: the two channel vectors loaded once in compact
// layout, then tile by tile (batch pieces, h pieces, w pieces, w fastest)
// load, transform in place, store, strictly in sequence.
#include "nodechip_batchnorm_parallel.h"

#include <string.h>

#include "global_layer_util.h"
#include "nodechip_norm.h"
#include "qk_kit.h"
#include "tpu_chip.h"
#include "tpu_gdma.h"
#include "tpu_kernel.h"
#include "tpu_utils.h"

static constexpr const char *QK_SRC_PATH =
    "firmware_core/src/global_layer/nodechip_batchnorm_parallel";

namespace {

using qk::align_up;
using qk::ceil_div;

// Number of batch, h and w pieces such that a tile of ceil(n / j) batch rows,
// ceil(h / k) rows and ceil(w / i) columns of all channels fits the budget.
// Returns false when not even one element column fits.
bool bn_split_nh_par(int n, int h, int w, int64_t f, int64_t size, int eu, int64_t budget,
                     int *jn, int *kh, int *iw) {
    *jn = *kh = *iw = 1;
    // Saturating products: extents from a record may be anything.
    using qk::gl::mul_sat;
    if (mul_sat(mul_sat(mul_sat(n, f), align_up(mul_sat(h, w), eu)), size) <= budget) return true;
    auto fits = [&](int j, int k, int i) {
        const int64_t row = mul_sat(mul_sat(ceil_div(h, k), ceil_div(w, i)), size);
        return row <= budget && mul_sat(mul_sat(ceil_div(n, j), f), align_up(row, 64)) <= budget;
    };
    // A tile only shrinks as a count grows: the smallest count that fits is
    // found by halving (extents from a record can be near 2^31).
    using qk::gl::smallest_fitting;
    const int64_t j = smallest_fitting(1, n, [&](int64_t v) { return fits((int)v, 1, 1); });
    if (j <= n) return *jn = (int)j, true;
    const int64_t k = smallest_fitting(1, h, [&](int64_t v) { return fits(n, (int)v, 1); });
    if (k <= h) return *jn = n, *kh = (int)k, true;
    const int64_t i = smallest_fitting(1, w, [&](int64_t v) { return fits(n, h, (int)v); });
    if (i <= w) return *jn = n, *kh = h, *iw = (int)i, true;
    QK_REQ_ASSERT_AT(false, "bn_split_nh_par", 24, "0");
    return false;
}

}  // namespace

void nodechip_batchnorm_forward(global_addr_t input_global_addr, global_addr_t a_global_addr,
                                global_addr_t b_global_addr, global_addr_t output_global_addr,
                                int n, int c, int h, int w, int if_relu, data_type_t dtype,
                                float relu_upper_limit) {
    // Negative extents describe no tensor; an empty one has nothing to do.
    QK_ASSERT_AT(n >= 0 && c >= 0 && h >= 0 && w >= 0, "nodechip_batchnorm_forward", __LINE__,
                 "n >= 0 && c >= 0 && h >= 0 && w >= 0", "none.");
    if (n == 0 || c == 0 || h == 0 || w == 0) return;
    const int64_t size = tpu_data_type_size(dtype);
    const int64_t f = ceil_div(c, tpu_npu_num());
    const int64_t lmem = tpu_local_mem_size_per_npu();
    const int64_t vectors = size * f * 2;
    const local_addr_t t0 = (local_addr_t)align_up(vectors, 64);
    const int64_t budget = (lmem - align_up(vectors, 128)) / 2;
    int jn, kh, iw;
    if (!bn_split_nh_par(n, h, w, f, size, tpu_eu_num(dtype), budget, &jn, &kh, &iw)) return;

    // The tiles cover the input and the output whole: an operand past the
    // end of global memory is refused before the first command, not at the
    // tile that reaches the end.
    using qk::gl::mul_sat;
    const int64_t elems = mul_sat(mul_sat(n, c), mul_sat(h, w));
    qk::gl::check_operand(a_global_addr, c, size, false);
    qk::gl::check_operand(b_global_addr, c, size, false);
    qk::gl::check_operand(input_global_addr, elems, size, false);
    qk::gl::check_operand(output_global_addr, elems, size, true);
    const dim4 vshape = {1, c, 1, 1};
    tpu_gdma_compact_S2L(0, a_global_addr, &vshape, dtype);
    tpu_gdma_compact_S2L((local_addr_t)(size * f), b_global_addr, &vshape, dtype);

    const int nstep = n / jn, hstep = h / kh, wstep = w / iw;
    const dim4 full = {n, c, h, w};
    dim4 gstride;
    tpu_continuous_stride(&gstride, &full);
    for (int b0 = 0; b0 < n; b0 += nstep) {
        const int ns = b0 + nstep <= n ? nstep : n - b0;
        for (int h0 = 0; h0 < h; h0 += hstep) {
            const int hs = h0 + hstep <= h ? hstep : h - h0;
            for (int w0 = 0; w0 < w; w0 += wstep) {
                const int ws = w0 + wstep <= w ? wstep : w - w0;
                const uint64_t off =
                    (uint64_t)size * ((uint64_t)w0 + (uint64_t)w * ((uint64_t)h0 +
                                                                    (uint64_t)c * b0 * h));
                const dim4 tile = {ns, c, hs, ws};
                tpu_gdma_cpy_S2L(t0, input_global_addr + off, &tile, nullptr, &gstride, dtype);
                nodechip_batchnorm_layer_local_v2(t0, t0, 0, (uint32_t)(size * f), ns, c,
                                                  relu_upper_limit, hs, ws, if_relu, dtype,
                                                  (uint32_t)(t0 + budget));
                tpu_gdma_cpy_L2S(output_global_addr + off, t0, &tile, &gstride, nullptr, dtype);
            }
        }
    }
}

namespace qk {

void api_batchnorm_request(const void *record) {
    qk_api_batchnorm_forward_inference_parallel_t api;
    memcpy(&api, record, sizeof(api));
    const data_type_t dtype = tpu_type_convert((qk_data_type_t)api.dtype);
    nodechip_batchnorm_forward(api.input_global_addr, api.a_global_addr, api.b_global_addr,
                               api.output_global_addr, api.n, api.c, api.h, api.w, api.if_relu,
                               dtype, api.relu_upper_limit);
}

}  // namespace qk
