// A kh x kw single-precision filter with stride 1 over 8-bit planes, or over
// the three channels of an interleaved image one by one. Every slice is one
// depthwise convolution of the lanes' padded row windows, rounded half away
// from zero and saturated back to 8 bits.
#include <algorithm>

#include "global_layer_util.h"
#include "qk_device_cv_filter.h"
#include "qk_device_cv_planes.h"
#include "qk_device_cv_window.h"
#include "tpu_bdc_eltwise.h"
#include "tpu_bdc_pool.h"
#include "tpu_chip.h"
#include "tpu_gdma.h"
#include "tpu_kernel.h"

static constexpr const char *QK_SRC_PATH = "firmware_core/src/cv/qk_device_cv_gaussinan_blur";

namespace {

using T = cv_gaussinan_blur_param_t;
using namespace qk::cv;

struct blur_plan {
    int K, half, R, r, n;
    int last_per_lane, last_lanes, last_rows;  // r', l' and the last lane's share
};

// The slice plan of a plane; a window that cannot hold kh rows is refused.
blur_plan plan_blur(int width, int height, int kw, int kh) {
    const int64_t L = tpu_local_mem_size_per_npu();
    const int ph = (kh - 1) / 2;
    const int64_t wp = (int64_t)width + kw - 1;
    blur_plan p{};
    // Window sizes from the record, held instead of overflowing: a window
    // past the lane leaves no rows and is refused.
    const int64_t K = qk::gl::align_up(qk::gl::mul_sat(4LL * kh, kw), 64);
    const int64_t half = K < L ? 64 * ((L - K) / 128) : 0;
    const int64_t R = half > 0 ? half / (4 * wp) : 0;
    refuse_unless(R >= kh, QK_SRC_PATH, __LINE__, "cv_gaussinan_blur_",
                  "R >= kh");
    p.K = (int)K;
    p.half = (int)half;
    p.R = (int)R;
    p.r = p.R - kh + 1;
    p.n = (int)ceil_div(ceil_div(height, kLanes), p.r);
    const int rem = height - kLanes * p.r * (p.n - 1);
    int rl = std::max<int>((int)ceil_div(rem, kLanes), ph);
    auto share = [&](int v) { return rem % v ? rem % v : v; };
    // The last lane's share should cover the halo; one lane with the whole
    // remainder ends the raise, and a lane never takes more than r rows.
    while (share(rl) < ph && rl < rem && rl < p.r) rl++;
    rl = std::min(rl, p.r);
    p.last_per_lane = rl;
    p.last_lanes = (int)ceil_div(rem, rl);
    p.last_rows = rem - (p.last_lanes - 1) * rl;
    return p;
}

struct blur_plane {
    uint64_t src, dst;
    int width, height, src_stride, dst_stride;
};

void blur_plane_run(const blur_plane &pl, uint64_t kernel, int kw, int kh, int step,
                    int row_scale, const blur_plan &p) {
    const int ph = (kh - 1) / 2, pw = (kw - 1) / 2;
    // The weights in every lane at 0.
    const dim4 wshape = {1, kLanes, 1, kh * kw};
    const dim4 wst = {0, 0, 0, 1};
    tpu_gdma_cpy_S2L(0, kernel, &wshape, &wst, &wst, DT_FP32);
    row_window g{};
    g.src = pl.src;
    g.src_stride = pl.src_stride;
    g.step = step;
    g.width = pl.width;
    g.height = pl.height;
    g.top = ph;
    g.bottom = kh - 1 - ph;
    g.left = pw;
    g.right = kw - 1 - pw;
    g.in = p.K;
    g.stage = p.K + p.half;
    const local_addr_t out = g.stage;
    for (int k = 0; k < p.n; k++) {
        window_slice s{};
        s.first = (int64_t)k * kLanes * p.r;
        const bool last = k + 1 == p.n;
        s.per_lane = last ? p.last_per_lane : p.r;
        s.lanes = last ? p.last_lanes : kLanes;
        s.last = last ? p.last_rows : p.r;
        load_windows(g, s);
        const int win = s.window_rows(g);
        const dim4 in_shape = {1, s.lanes, win, g.pitch()};
        const dim2 kernel_hw = {kh, kw}, one = {1, 1};
        const padding_t none = {0, 0, 0, 0};
        tpu_bdc_fp_depthwise2d(out, g.in, 0, 0, &in_shape, &kernel_hw, &none, &one, &one,
                               DT_FP32, false);
        const dim4 res = {1, s.lanes, s.per_lane, pl.width};
        const dim4 res_st = {0, s.per_lane * pl.width, pl.width, 1};
        tpu_bdc_cast(out, out, &res, &res_st, &res_st, DT_UINT8, DT_FP32,
                     RM_HALF_AWAY_FROM_ZERO);
        const uint64_t base =
            pl.dst + (uint64_t)(s.first * pl.dst_stride * ((int64_t)row_scale + 1));
        const dim4 gst = {0, s.per_lane * pl.dst_stride, pl.dst_stride, step};
        const int full = s.last == s.per_lane ? s.lanes : s.lanes - 1;
        if (full > 0) {
            const dim4 shape = {1, full, s.per_lane, pl.width};
            tpu_gdma_cpy_L2S(base, out, &shape, &gst, &res_st, DT_UINT8);
        }
        if (full < s.lanes) {
            const int j = s.lanes - 1;
            const dim4 shape = {1, 1, s.last, pl.width};
            tpu_gdma_cpy_L2S(base + (uint64_t)((int64_t)j * s.per_lane * pl.dst_stride),
                             ((local_addr_t)j << 18) | out, &shape, &gst, &res_st, DT_UINT8);
        }
    }
}

}  // namespace

// One plane (or one channel of an interleaved image when packed): source,
// weights, destination, width, height, kw, kh, row strides, packed flag and
// destination row scale. Plans are checked by the caller's plan_blur first.
void cv_gaussinan_blur_single_channel(uint64_t src, uint64_t kernel, uint64_t dst, int width,
                                      int height, int kw, int kh, int src_stride, int dst_stride,
                                      bool packed, int row_scale) {
    if (width <= 0 || height <= 0) return;
    const blur_plan p = plan_blur(width, height, kw, kh);
    blur_plane_run({src, dst, width, height, src_stride, dst_stride}, kernel, kw, kh,
                   packed ? 3 : 1, row_scale, p);
}

void cv_gaussinan_blur_(const void *param) {
    tpu_initialize();
    const int kw = CV_FIELD(param, T, kw), kh = CV_FIELD(param, T, kh);
    refuse_unless(kw > 0 && kh > 0, QK_SRC_PATH, __LINE__, "cv_gaussinan_blur_",
                  "kw > 0 && kh > 0");
    const uint64_t kernel = CV_FIELD(param, T, kernel_addr);
    const bool packed = CV_FIELD(param, T, is_packed) != 0;
    const int row_scale = CV_FIELD(param, T, dst_row_scale);
    const int planes = packed ? 3
                              : plane_count(CV_FIELD(param, T, channels), QK_SRC_PATH, __LINE__,
                                            "cv_gaussinan_blur_");
    blur_plane pl[3];
    for (int i = 0; i < planes; i++) {
        const int e = packed ? 0 : i;
        pl[i] = {CV_ELEM(param, T, src_addr, e) + (packed ? i : 0),
                 CV_ELEM(param, T, dst_addr, e) + (packed ? i : 0),
                 CV_ELEM(param, T, width, e),
                 CV_ELEM(param, T, height, e),
                 CV_ELEM(param, T, src_stride, e),
                 CV_ELEM(param, T, dst_stride, e)};
        // Every plane's plan is checked before the first command, with the
        // rows per lane times the destination row stride (a DMA stride).
        if (pl[i].width > 0 && pl[i].height > 0) {
            const blur_plan p = plan_blur(pl[i].width, pl[i].height, kw, kh);
            checked_int((int64_t)(p.n > 1 ? p.r : p.last_per_lane) * pl[i].dst_stride,
                        QK_SRC_PATH, __LINE__, "cv_gaussinan_blur_",
                        "rows_per_lane * dst_stride fits in int");
        }
    }
    for (int i = 0; i < planes; i++)
        cv_gaussinan_blur_single_channel(pl[i].src, kernel, pl[i].dst, pl[i].width,
                                         pl[i].height, kw, kh, pl[i].src_stride,
                                         pl[i].dst_stride, packed, row_scale);
    tpu_poll();
}
