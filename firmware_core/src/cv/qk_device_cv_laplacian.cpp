// A 3 x 3 signed 8-bit filter over one 8-bit plane with 16-bit sums, clamped
// to 0..255. The image is cut into bands of rows, one band per lane in
// groups of 64; each band holds its rows with one halo row above and below
// and one padding column on each side, mirrored at the image borders. Loads,
// the depthwise convolutions and the stores of a group overlap in two
// batches of lanes.
#include <stdio.h>

#include <algorithm>

#include "qk_device_cv_filter.h"
#include "qk_device_cv_util.h"
#include "tpu_bdc_eltwise.h"
#include "tpu_bdc_pool.h"
#include "tpu_chip.h"
#include "tpu_gdma.h"
#include "tpu_kernel.h"

namespace {

using T = cv_laplacian_param_t;
using namespace qk::cv;

constexpr int kMaxBands = 1024;
// Lanes of the first batch of a group; the second takes the rest.
constexpr int kFirstBatch = 21;

local_addr_t in_lane(int lane, local_addr_t at) { return ((local_addr_t)lane << 18) | at; }

struct band_plan {
    int O;      // bytes of the input band area; the 16-bit results follow it
    int e;      // window rows of a band: e - 2 output rows and a halo row on each side
    int bands;  // 0 when the image does not fit
};

// The band plan: starting from 64 bands, the band count grows until a band
// of e rows and its 16-bit results fit. The band count only grows with the
// bands' count, so the search stops as soon as it passes the limit.
band_plan plan_bands(int64_t W, int64_t H, int L) {
    band_plan p{};
    p.O = 64 * ((L - 9) / 192);
    const int64_t Wp = W + 2;
    auto fits = [&](int64_t e) { return L - p.O - 9 >= 2 * e * W && p.O >= e * Wp; };
    if (!fits(3)) return p;
    for (int64_t n = 64;; n++) {
        const int64_t e = ceil_div(H + 2, n) + 2;
        const int64_t bands = ceil_div(H, e - 2);
        if (bands > kMaxBands) return p;
        if (fits(e)) {
            p.e = (int)e;
            p.bands = (int)bands;
            return p;
        }
    }
}

struct laplacian {
    uint64_t src, dst;
    int W, H, Wp, e, bands, O, L;

    int first_row(int band) const { return band * (e - 2); }
    int out_rows(int band) const { return std::min(e - 2, H - first_row(band)); }
    // Window rows of a band holding image rows: the first band's row 0 and
    // the last band's row past the image are filled by reflection.
    int loaded_from(int band) const { return std::max(first_row(band) - 1, 0); }
    int loaded_rows(int band) const {
        const int end = std::min(first_row(band) + e - 1, H);
        return end - loaded_from(band);
    }
    int window_row_of_load(int band) const { return band == 0 ? 1 : 0; }

    void load(int b0, int count) const {
        for (int k = 0; k < count; k++) {
            const int band = b0 + k;
            const dim4 shape = {1, 1, loaded_rows(band), W};
            const dim4 local = {0, e * Wp, Wp, 1};
            const dim4 global = {0, W, W, 1};
            tpu_gdma_cpy_S2L(
                in_lane(band % kLanes, (local_addr_t)(window_row_of_load(band) * Wp + 1)),
                src + (uint64_t)loaded_from(band) * W, &shape, &local, &global, DT_UINT8);
        }
    }

    void copy_row(int lane, int to, int from) const {
        const dim4 row = {1, 1, 1, Wp};
        const dim4 st = {0, Wp, Wp, 1};
        tpu_bdc_cpy(in_lane(lane, (local_addr_t)(to * Wp)),
                    in_lane(lane, (local_addr_t)(from * Wp)), &row, &st, &st, DT_UINT8);
    }

    void compute(int b0, int count) const {
        const int lane0 = b0 % kLanes;
        const dim4 rows = {1, count, e, 1};
        const dim4 st = {0, e * Wp, Wp, 1};
        // Border rows, mirrored without repeating the edge (a single image
        // row stands for its own mirror).
        for (int k = 0; k < count; k++) {
            const int band = b0 + k;
            const int s = window_row_of_load(band) + loaded_rows(band);
            if (band == 0) copy_row(band % kLanes, 0, H > 1 ? 2 : 1);
            if (band == bands - 1) copy_row(band % kLanes, s, H > 1 ? s - 2 : s - 1);
        }
        // Border columns of every row.
        tpu_bdc_cpy(in_lane(lane0, 0), in_lane(lane0, W > 1 ? 2 : 1), &rows, &st, &st, DT_UINT8);
        tpu_bdc_cpy(in_lane(lane0, (local_addr_t)(Wp - 1)),
                    in_lane(lane0, (local_addr_t)(W > 1 ? Wp - 3 : Wp - 2)), &rows, &st, &st,
                    DT_UINT8);
        const dim4 window = {1, count, e, Wp};
        const dim2 k3 = {3, 3}, one = {1, 1};
        const padding_t none = {0, 0, 0, 0};
        scalar_t zero;
        zero.u32 = 0;
        const local_addr_t out = in_lane(lane0, (local_addr_t)O);
        tpu_bdc_int8_depthwise2d(out, in_lane(lane0, 0), in_lane(lane0, (local_addr_t)(L - 9)), 0,
                                 zero, &window, &k3, &none, &one, &one, DT_INT16, DT_UINT8, DT_INT8,
                                 DT_INT16, 0, false, false, RM_HALF_AWAY_FROM_ZERO);
        const dim4 res = {1, count, e - 2, W};
        const dim4 res_st = {0, (e - 2) * W, W, 1};
        scalar_t lo, hi;
        lo.s32 = 0;
        hi.s32 = 255;
        tpu_bdc_max_C(out, out, lo, &res, &res_st, &res_st, DT_INT16);
        tpu_bdc_min_C(out, out, hi, &res, &res_st, &res_st, DT_INT16);
        tpu_bdc_cast(out, out, &res, &res_st, &res_st, DT_UINT8, DT_INT16, RM_HALF_AWAY_FROM_ZERO);
    }

    // Full bands in one store; the image's last band, when shorter, alone.
    void store(int b0, int count) const {
        const int lane0 = b0 % kLanes;
        const int last = b0 + count - 1;
        const int full = out_rows(last) == e - 2 ? count : count - 1;
        const dim4 local = {0, (e - 2) * W, W, 1};
        if (full > 0) {
            const dim4 shape = {1, full, e - 2, W};
            const dim4 global = {0, (e - 2) * W, W, 1};
            tpu_gdma_cpy_L2S(dst + (uint64_t)first_row(b0) * W, in_lane(lane0, (local_addr_t)O),
                             &shape, &global, &local, DT_UINT8);
        }
        if (full < count) {
            const dim4 shape = {1, 1, out_rows(last), W};
            tpu_gdma_cpy_L2S(dst + (uint64_t)first_row(last) * W,
                             in_lane(last % kLanes, (local_addr_t)O), &shape, &local, &local,
                             DT_UINT8);
        }
    }
};

}  // namespace

void cv_laplacian(const void *param) {
    tpu_initialize();
    laplacian k{};
    k.W = CV_ELEM(param, T, width, 0);
    k.H = CV_ELEM(param, T, height, 0);
    if (k.W <= 0 || k.H <= 0) return;
    k.L = tpu_local_mem_size_per_npu();
    const band_plan p = plan_bands(k.W, k.H, k.L);
    if (p.bands == 0) {
        printf("image size is too big, please reduce the image size.");
        return;
    }
    k.src = CV_ELEM(param, T, src_addr, 0);
    k.dst = CV_ELEM(param, T, dst_addr, 0);
    k.Wp = k.W + 2;
    k.e = p.e;
    k.bands = p.bands;
    k.O = p.O;
    const uint64_t kernel = CV_FIELD(param, T, kernel_addr);
    for (int g0 = 0; g0 < k.bands; g0 += kLanes) {
        const int lanes = std::min(kLanes, k.bands - g0);
        const int n1 = std::min(kFirstBatch, lanes), n2 = lanes - n1;
        const dim4 wshape = {1, lanes, 3, 3};
        const dim4 wlocal = {0, 9, 3, 1};
        const dim4 wglobal = {0, 0, 3, 1};
        tpu_gdma_cpy_S2L((local_addr_t)(k.L - 9), kernel, &wshape, &wlocal, &wglobal, DT_INT8);
        k.load(g0, n1);
        tpu_parallel_start();
        k.compute(g0, n1);
        if (n2 > 0) k.load(g0 + n1, n2);
        tpu_parallel_end();
        tpu_parallel_start();
        if (n2 > 0) k.compute(g0 + n1, n2);
        k.store(g0, n1);
        tpu_parallel_end();
        tpu_parallel_start();
        if (n2 > 0) k.store(g0 + n1, n2);
        tpu_parallel_end();
        tpu_poll();
    }
}
