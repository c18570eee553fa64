// GLU: batch and height sliced in steps of 2 until four work buffers and the
// exponential tables fit a lane; per slice the table loads with the load of
// B, the sigmoid of B with the load of A, then the multiply and the store.
#include "nodechip_glu.h"

#include <stdio.h>

#include <algorithm>

#include "global_layer_util.h"
#include "qk_fatal.h"
#include "tpu_bdc_act.h"
#include "tpu_bdc_eltwise.h"
#include "tpu_bdc_seq.h"
#include "tpu_chip.h"
#include "tpu_gdma.h"
#include "tpu_kernel.h"
#include "tpu_utils.h"

static constexpr const char *QK_SRC_PATH = "firmware_core/src/global_layer/nodechip_glu";

namespace {

constexpr int64_t kLane = 0x40000;

}  // namespace

void nodechip_glu(global_addr_t input_global_addr, global_addr_t output_global_addr, int n, int c,
                  int h, int w, int split_dim, data_type_t dtype) {
    qk::gl::check_always(n >= 0 && c >= 0 && h >= 0 && w >= 0, QK_SRC_PATH, "nodechip_glu",
                         __LINE__, "n >= 0 && c >= 0 && h >= 0 && w >= 0");
    // The sigmoid and its tables are FP32 only.
    QK_REQ_ASSERT_AT(dtype == DT_FP32, "nodechip_glu", __LINE__, "dtype == DT_FP32");
    if (dtype != DT_FP32) return;
    int on = n, oc = c, oh = h, ow = w;
    switch (split_dim) {
    case 0: on /= 2; break;
    case 1: oc /= 2; break;
    case 2: oh /= 2; break;
    case 3: ow /= 2; break;
    default: break;
    }
    // The input's strides are int DMA fields.
    using qk::gl::mul_sat;
    qk::gl::checked_extent(mul_sat(mul_sat(c, h), w), QK_SRC_PATH, "nodechip_glu", __LINE__,
                           "c * h * w <= (2147483647)");
    const int64_t size = tpu_data_type_size(dtype);
    const int64_t base = 224 * size;
    const int64_t eu = tpu_eu_num(DT_FP32);
    // Held at INT64_MAX past the int64 range.
    auto buffer = [&](int64_t ns, int64_t hs) {
        const int64_t row = qk::gl::align_up(mul_sat(hs, w), eu);
        return mul_sat(mul_sat(mul_sat(((int64_t)c + 63) / 64, ns), row), size);
    };
    int n_slice = on, h_slice = oh;
    for (;;) {
        if (c == 0 ? base <= kLane : mul_sat(4, buffer(n_slice, h_slice)) <= kLane - base) break;
        if (n_slice >= 3) {
            n_slice -= 2;
        } else if (h_slice >= 3) {
            h_slice -= 2;
        } else {
            printf("tensor is too large for glu");
            fflush(stdout);
            if (get_atomic_cmodel_assert_enable())
                ::qk::fatal_request(QK_SRC_PATH, 55, "nodechip_glu", "0");
            return;  // said once; nothing is issued
        }
    }
    if (on == 0 || oc == 0 || oh == 0 || ow == 0) return;
    const int64_t u = buffer(n_slice, h_slice);
    const local_addr_t a_buf = (local_addr_t)base, b_buf = (local_addr_t)(base + u),
                       y_buf = (local_addr_t)(base + 2 * u), work = (local_addr_t)(base + 3 * u);
    const local_addr_t coeff = 0, table = (local_addr_t)(32 * size);
    const dim4 in_stride = {(int)((int64_t)c * h * w), (int)((int64_t)h * w), w, 1};
    const dim4 out_stride = {(int)((int64_t)oc * oh * ow), (int)((int64_t)oh * ow), ow, 1};
    // Element offset of B's first element from A's.
    const int64_t dn = n - on, dc = c - oc, dh = h - oh, dw = w - ow;
    const int64_t b_shift = dn * in_stride.n + dc * in_stride.c + dh * in_stride.h + dw;
    for (int b0 = 0; b0 < on; b0 += n_slice) {
        const int ns = std::min(n_slice, on - b0);
        for (int y0 = 0; y0 < oh; y0 += h_slice) {
            const int hs = std::min(h_slice, oh - y0);
            const dim4 shape = {ns, oc, hs, ow};
            const uint64_t a_at =
                input_global_addr + (uint64_t)(b0 * (int64_t)in_stride.n + y0 * (int64_t)w) * size;
            tpu_parallel_start();
            tpu_bdc_load_fp32_exp_coeff(coeff);
            tpu_bdc_load_fp32_exp_table(table);
            tpu_gdma_cpy_S2L(b_buf, a_at + (uint64_t)(b_shift * size), &shape, nullptr, &in_stride,
                             dtype);
            tpu_parallel_end();
            tpu_parallel_start();
            tpu_bdc_fp32_sigmoid(b_buf, b_buf, y_buf, work, coeff, table, &shape);
            tpu_gdma_cpy_S2L(a_buf, a_at, &shape, nullptr, &in_stride, dtype);
            tpu_parallel_end();
            tpu_bdc_fp_mul(y_buf, a_buf, b_buf, &shape, nullptr, nullptr, nullptr, dtype);
            tpu_gdma_cpy_L2S(output_global_addr +
                                 (uint64_t)(b0 * (int64_t)out_stride.n + y0 * (int64_t)ow) * size,
                             y_buf, &shape, &out_stride, nullptr, dtype);
        }
    }
}
