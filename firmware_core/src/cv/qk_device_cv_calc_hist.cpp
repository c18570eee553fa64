// Histogram bin positions: x * scale + bias, or -1.0 where that is not below
// bin_num, one f32 per value. Values are cut into passes of rows of e values,
// one row per lane in turn.
#include <algorithm>

#include "qk_device_cv_hist_sort.h"
#include "qk_device_cv_util.h"
#include "tpu_bdc_cmp.h"
#include "tpu_bdc_eltwise.h"
#include "tpu_chip.h"
#include "tpu_gdma.h"
#include "tpu_kernel.h"

namespace {

using T = cv_calc_hist_param_t;
using namespace qk::cv;

constexpr int64_t kMaxRowValues = 32768;

// The positions of the rows rows of e values at local 0, row pitch g.
void positions(float scale, float bias, float bin_num, int rows, int g) {
    const dim4 shape = {1, rows, 1, g};
    scalar_t s, b;
    s.f32 = scale;
    b.f32 = bias;
    tpu_bdc_fp_scale_bias_C(0, 0, s, b, &shape, DT_FP32);
    scalar_t bins, minus_one;
    bins.f32 = bin_num;
    minus_one.f32 = -1.0f;
    const select_operand_t s0 = {1, bins.u32}, s1 = {0, 0}, s2 = {0, 0}, s3 = {1, minus_one.u32};
    tpu_bdc_greater_select(0, &s0, &s1, &s2, &s3, &shape, DT_FP32, DT_FP32);
}

}  // namespace

void cv_calc_hist(const void *param) {
    tpu_initialize();
    const uint64_t src = CV_FIELD(param, T, src_addr), dst = CV_FIELD(param, T, dst_addr);
    const float scale = CV_FIELD(param, T, scale), bias = CV_FIELD(param, T, bias);
    const float bin_num = CV_FIELD(param, T, bin_num);
    const bool is_u8 = CV_FIELD(param, T, is_u8) != 0;
    const int64_t lane = tpu_local_mem_size_per_npu();
    int64_t c = CV_FIELD(param, T, count), d = 0;
    while (c > 0) {
        const int64_t e = std::min(ceil_div(c, kLanes), kMaxRowValues);
        const int64_t g = align_up(e, 64);
        // f32 rows take 4g bytes a lane; 8-bit input stages its bytes behind
        // them, g more.
        const int64_t max_rows = kLanes * (is_u8 ? lane / (5 * g) : lane / (4 * g));
        const int64_t f = std::min(ceil_div(c, e), max_rows);
        const dim4 shape = {1, (int)f, (int)e, 1};
        const dim4 local = {0, (int)g, 1, 1};
        const dim4 global = {0, (int)e, 1, 1};
        if (is_u8) {
            const local_addr_t staging = (local_addr_t)(ceil_div(f, kLanes) * 4 * g);
            tpu_gdma_cpy_S2L(staging, src + d, &shape, &local, &global, DT_UINT8);
            const dim4 rows = {1, (int)f, 1, (int)g};
            tpu_bdc_cast(0, staging, &rows, nullptr, nullptr, DT_FP32, DT_UINT8,
                         RM_HALF_AWAY_FROM_ZERO);
        } else {
            tpu_gdma_cpy_S2L(0, src + 4 * d, &shape, &local, &global, DT_FP32);
        }
        positions(scale, bias, bin_num, (int)f, (int)g);
        if (c >= e * f) {
            tpu_gdma_cpy_L2S(dst + 4 * d, 0, &shape, &global, &local, DT_FP32);
        } else {
            if (f > 1) {
                const dim4 full = {1, (int)f - 1, (int)e, 1};
                tpu_gdma_cpy_L2S(dst + 4 * d, 0, &full, &global, &local, DT_FP32);
            }
            const int64_t last = f - 1;
            const dim4 part = {1, 1, (int)(c % e), 1};
            const local_addr_t at =
                (local_addr_t)((last % kLanes) << 18 | (last / kLanes) * g * 4);
            tpu_gdma_cpy_L2S(dst + 4 * (d + last * e), at, &part, &global, &local, DT_FP32);
        }
        const int64_t done = std::min(e * f, c);
        d += done;
        c -= done;
    }
    tpu_poll();
}
