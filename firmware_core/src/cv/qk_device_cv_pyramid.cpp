// One down-step of an image pyramid: a 5 x 5 single-precision filter with
// stride 2 in both directions over mirrored row windows, divided by 256,
// rounded half away from zero and saturated to 8 bits.
#include <algorithm>

#include "qk_device_cv_filter.h"
#include "qk_device_cv_util.h"
#include "qk_device_cv_window.h"
#include "tpu_bdc_eltwise.h"
#include "tpu_bdc_pool.h"
#include "tpu_chip.h"
#include "tpu_gdma.h"
#include "tpu_kernel.h"

static constexpr const char *QK_SRC_PATH = "firmware_core/src/cv/qk_device_cv_pyramid";

namespace {

using T = cv_pyramid_param_t;
using namespace qk::cv;

constexpr int kTaps = 5, kPad = 2;

}  // namespace

void cv_pyramid(const void *param) {
    tpu_initialize();
    const int W = CV_FIELD(param, T, width), H = CV_FIELD(param, T, height);
    const int dst_width = CV_FIELD(param, T, dst_width);
    const int src_stride = CV_FIELD(param, T, src_stride);
    const int dst_stride = CV_FIELD(param, T, dst_stride);
    const uint64_t dst = CV_FIELD(param, T, dst_addr);
    const int L = tpu_local_mem_size_per_npu();
    // The 25 float weights take 100 bytes, rounded up to 128. The rest of the lane is split into
    // two equal halves in multiples of 64 bytes: one for the input windows, one for staging and
    // then output.
    const int K = (int)align_up(4 * kTaps * kTaps, 64);
    const int half = 64 * ((L - K) / 128);
    // Float rows of the padded width that fit one half. With 262144 bytes per lane and W = 1920,
    // half is 131008, a row is 7696 bytes and e is 17.
    const int e = W > 0 ? (int)(half / (4 * ((int64_t)W + 2 * kPad))) : 0;
    refuse_unless(W <= 0 || e >= 6, QK_SRC_PATH, __LINE__, "cv_pyramid", "e >= 6");
    if (W <= 0 || H <= 0) {
        tpu_poll();
        return;
    }
    // Output-producing rows per lane, even; the last slice's rows per lane
    // h' even, raised while the last lane would hold a single row, but never
    // past the remainder or the window.
    const int f = (e - 4) / 2 * 2;
    const int n = (int)ceil_div(ceil_div(H, kLanes), f);
    const int rem = H - kLanes * f * (n - 1);
    // For rem = 65 the start value is 2, which leaves a single row over, as does 4; with f = 12 it
    // stops at 6, giving 11 lanes with 5 rows in the last.
    int hl = std::max(2, (int)align_up(ceil_div(rem, kLanes), 2));
    while (rem % hl == 1 && hl < rem && hl + 2 <= f) hl += 2;
    const int last_lanes = (int)ceil_div(rem, hl);
    const int last_rows = rem - (last_lanes - 1) * hl;
    // Output rows per lane times the destination row stride is a DMA stride.
    if (dst_width > 0)
        checked_int((int64_t)(n > 1 ? f : hl) / 2 * dst_stride, QK_SRC_PATH, __LINE__,
                    "cv_pyramid", "out_rows_per_lane * dst_stride fits in int");

    // The channel stride of 0 gives every lane the same 25 weights.
    const dim4 wshape = {1, kLanes, 1, kTaps * kTaps};
    const dim4 wst = {0, 0, 0, 1};
    tpu_gdma_cpy_S2L(0, CV_FIELD(param, T, kernel_addr), &wshape, &wst, &wst, DT_FP32);
    row_window g{};
    g.src = CV_FIELD(param, T, src_addr);
    g.src_stride = src_stride;
    g.step = 1;
    g.width = W;
    g.height = H;
    g.top = g.bottom = g.left = g.right = kPad;
    g.in = K;
    g.stage = K + half;
    // The output reuses the staging area, so the windows must be complete in g.in before the
    // filter runs.
    const local_addr_t out = g.stage;
    const int ow = (W + 1) / 2;
    for (int k = 0; k < n; k++) {
        window_slice s{};
        s.first = (int64_t)k * kLanes * f;
        const bool last = k + 1 == n;
        s.per_lane = last ? hl : f;
        s.lanes = last ? last_lanes : kLanes;
        s.last = last ? last_rows : f;
        load_windows(g, s);
        const dim4 in_shape = {1, s.lanes, s.window_rows(g), g.pitch()};
        const dim2 kernel_hw = {kTaps, kTaps}, two = {2, 2}, one = {1, 1};
        const padding_t none = {0, 0, 0, 0};
        tpu_bdc_fp_depthwise2d(out, g.in, 0, 0, &in_shape, &kernel_hw, &none, &two, &one,
                               DT_FP32, false);
        const int orows = s.per_lane / 2;
        const dim4 res = {1, s.lanes, orows, ow};
        const dim4 res_st = {0, orows * ow, ow, 1};
        scalar_t scale;
        scale.u32 = 0x3b800000u;
        tpu_bdc_fp_mul_C(out, out, scale, &res, &res_st, &res_st, DT_FP32);
        tpu_bdc_cast(out, out, &res, &res_st, &res_st, DT_UINT8, DT_FP32, RM_HALF_AWAY_FROM_ZERO);
        if (dst_width <= 0) continue;
        const dim4 gst = {0, orows * dst_stride, dst_stride, 1};
        const uint64_t base = dst + (uint64_t)(s.first / 2 * dst_stride);
        // A last lane with fewer rows is stored on its own. With 65 rows at 6 per lane, 10 lanes
        // store 3 rows each and the last lane's 5 rows give 3 more, 33 in all.
        const int full = s.last == s.per_lane ? s.lanes : s.lanes - 1;
        if (full > 0) {
            const dim4 shape = {1, full, orows, dst_width};
            tpu_gdma_cpy_L2S(base, out, &shape, &gst, &res_st, DT_UINT8);
        }
        if (full < s.lanes) {
            const int j = s.lanes - 1;
            const dim4 shape = {1, 1, (s.last + 1) / 2, dst_width};
            // Only the final slice can have a short lane, so its place is counted from the end of
            // the image: (65 - 5) / 2 = 30 output rows down. The shift by 18 bits selects lane j
            // in the local address.
            tpu_gdma_cpy_L2S(dst + (uint64_t)((int64_t)(H - s.last) / 2 * dst_stride),
                             ((local_addr_t)j << 18) | out, &shape, &gst, &res_st, DT_UINT8);
        }
    }
    tpu_poll();
}
