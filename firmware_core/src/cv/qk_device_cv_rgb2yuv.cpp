// Three colour planes to Y, U and V with the limited-range matrix in single
// precision. Rows go in pairs, one pair per lane run; Y is stored as
// converted, U and V at full size: the even positions of a pair's run of
// converted values fill both rows of the pair.
#include <algorithm>
#include <cstring>

#include "qk_device_cv_color.h"
#include "qk_device_cv_util.h"
#include "tpu_bdc_eltwise.h"
#include "tpu_chip.h"
#include "tpu_gdma.h"
#include "tpu_kernel.h"

static constexpr const char *QK_SRC_PATH = "firmware_core/src/cv/qk_device_cv_rgb2yuv";

namespace {

using T = cv_rgb2yuv_param_t;
using namespace qk::cv;

struct yuv_row {
    uint32_t a[3];
    uint32_t b;
};
// Coefficients of R, G, B and the offset of Y, U and V (f32 bits).
constexpr yuv_row kRows[3] = {
    {{0x3e839581u, 0x3f010625u, 0x3dc8b439u}, 0x41800000u},
    {{0xbe178d50u, 0xbe94fdf4u, 0x3ee0c49cu}, 0x43000000u},
    {{0x3ee0c49cu, 0xbebc6a7fu, 0xbd916873u}, 0x43000000u},
};

float f32_of(uint32_t u) {
    float f;
    memcpy(&f, &u, 4);
    return f;
}

// One slice of `pairs` row pairs of one image, starting at row `row`. Local
// plan per lane, in units of E bytes (one 8-bit run of the lane's pairs):
// f32 planes at 0, 4E, 8E; the sum at 12E; the 8-bit loads inside the sum's
// area at 12E, 13E, 14E (read before the sum is written).
void convert_slice(const uint64_t src[3], const uint64_t out[3], int64_t row, int pairs,
                   int width, int e) {
    const dim4 shape = {1, pairs, 2, width};
    const dim4 st = {0, 2 * width, width, 1};
    const local_addr_t f32_at[3] = {0, (local_addr_t)(4 * e), (local_addr_t)(8 * e)};
    const local_addr_t sum = 12 * e;
    for (int c = 0; c < 3; c++) {
        const local_addr_t u8 = sum + c * e;
        tpu_gdma_cpy_S2L(u8, src[c] + (uint64_t)(row * width), &shape, &st, &st, DT_UINT8);
        tpu_bdc_cast(f32_at[c], u8, &shape, &st, &st, DT_FP32, DT_UINT8, RM_HALF_AWAY_FROM_ZERO);
    }
    for (int o = 0; o < 3; o++) {
        scalar_t a0, b;
        a0.f32 = f32_of(kRows[o].a[0]);
        b.f32 = f32_of(kRows[o].b);
        tpu_bdc_fp_mul_C(sum, f32_at[0], a0, &shape, &st, &st, DT_FP32);
        tpu_bdc_fp32_mac_C(sum, f32_at[1], f32_of(kRows[o].a[1]), &shape, &st, &st);
        tpu_bdc_fp32_mac_C(sum, f32_at[2], f32_of(kRows[o].a[2]), &shape, &st, &st);
        tpu_bdc_fp_add_C(sum, sum, b, &shape, &st, &st, DT_FP32);
        tpu_bdc_cast(sum, sum, &shape, &st, &st, DT_UINT8, DT_FP32, RM_HALF_AWAY_FROM_ZERO);
        const uint64_t dst = out[o] + (uint64_t)(row * width);
        if (o == 0) {
            tpu_gdma_cpy_L2S(dst, sum, &shape, &st, &st, DT_UINT8);
        } else {
            // Both rows of a pair take the even positions of its run.
            const dim4 even = {0, 2 * width, 0, 2};
            tpu_gdma_cpy_L2S(dst, sum, &shape, &st, &even, DT_UINT8);
        }
    }
}

}  // namespace

void cv_rgb2yuv_(const void *param) {
    tpu_initialize();
    const int q = tpu_local_mem_size_per_npu() / 32;
    const int width = CV_FIELD(param, T, width), height = CV_FIELD(param, T, height);
    const int images = CV_FIELD(param, T, image_num);
    refuse_unless(images <= 4, QK_SRC_PATH, __LINE__, "cv_rgb2yuv_", "param->image_num <= 4");
    const int size_max = q;
    check(width <= size_max, QK_SRC_PATH, __LINE__, "cv_rgb2yuv_", "param->width <= size_max");
    // r rows of the width fit the budget; a lane takes r row pairs, which
    // with their f32 forms and the sum take 32 r width <= L bytes.
    const plane_slices plan = plan_plane_rows(width, height, 1, q, QK_SRC_PATH, __LINE__,
                                              "cv_rgb2yuv_");
    const int per_lane = plan.rows_per_lane;
    const int e = (int)align_up((int64_t)per_lane * 2 * width, kLineBytes);
    const int64_t total_pairs = height > 0 ? height / 2 : 0;
    const int64_t slice_pairs = (int64_t)kLanes * per_lane;
    for (int k = 0; k < images; k++) {
        const uint64_t base = CV_ELEM(param, T, src_addr, k);
        const uint64_t plane = (uint64_t)((int64_t)height * width);
        const uint64_t src[3] = {base, base + plane, base + 2 * plane};
        const uint64_t out[3] = {CV_ELEM(param, T, y_addr, k), CV_ELEM(param, T, u_addr, k),
                                 CV_ELEM(param, T, v_addr, k)};
        for (int64_t p = 0; p < total_pairs; p += slice_pairs) {
            const int pairs = (int)std::min<int64_t>(slice_pairs, total_pairs - p);
            convert_slice(src, out, 2 * p, pairs, width, e);
        }
    }
    tpu_poll();
}
