// ROI align: per ROI, the processor reads the record, plans the geometry and
// samples the bins; every bin is the mean of a grid of bilinear samples.
#include "nodechip_roi_align.h"

#include <math.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "api_route.h"
#include "cmodel_memory.h"
#include "float_trunc_util.h"
#include "qk_fatal.h"
#include "roi_value_util.h"
#include "store_cmd.h"
#include "tpu_cast.h"
#include "tpu_chip.h"
#include "tpu_gdma.h"
#include "tpu_kernel.h"
#include "tpu_utils.h"

static constexpr const char *QK_SRC_PATH = "firmware_core/src/global_layer/nodechip_roi_align";

namespace {

constexpr int kMaxExtent = 65535;

using qk::roi::elem_size;
using qk::roi::inside_global;
using qk::roi::load_value;
using qk::roi::store_value;

// One direction of the sampling: the clamped position split into its row
// (or column) index and its fraction, and whether the sample is zeroed
// (only past the upper bound).
struct axis_sample {
    int idx;
    float frac;
    bool zero;
};

// Positions start + i x step, clamped to [lo, hi] when clamp is set.
void gen_pp(float *dst, int n, bool clamp, float lo, float hi, float step, float start) {
    for (int i = 0; i < n; i++) {
        float v = (float)i * step + start;
        if (clamp) v = fminf(fmaxf(v, lo), hi);
        dst[i] = v;
    }
}

// Index and fraction of n positions over the patch lo..hi, and the zeroing
// of those past the bound.
std::vector<axis_sample> filter_by_idx(int n, int lo, int hi, float start, float step,
                                       int bound) {
    std::vector<float> clamped(n), raw(n);
    gen_pp(clamped.data(), n, true, (float)lo, (float)hi, step, start);
    gen_pp(raw.data(), n, false, 0.f, 0.f, step, start);
    std::vector<axis_sample> out(n);
    for (int i = 0; i < n; i++) {
        const float p = clamped[i];
        const float fl = floorf(p);
        out[i].idx = lo == hi ? 0 : (int)(fl - (float)lo);
        out[i].frac = lo == hi ? 0.f : p - fl;
        out[i].zero = !(raw[i] <= (float)bound);
    }
    return out;
}

// Separable bilinear sampling of one channel plane of the patch (rows x cols
// values, row stride ld) on the l x m grid; the last row and column carry a
// zero difference.
void calc_rect_grid_bilinear_interp(float *dst, const float *patch, int ld, int row_lo,
                                    int col_lo, float y_start, float x_start, float y_step,
                                    float x_step, int row_hi, int col_hi, int l, int m,
                                    int row_bound, int col_bound) {
    const int rows = row_hi - row_lo + 1;
    const int cols = col_hi - col_lo + 1;
    const std::vector<axis_sample> ys =
        filter_by_idx(l, row_lo, row_hi, y_start, y_step, row_bound);
    const std::vector<axis_sample> xs =
        filter_by_idx(m, col_lo, col_hi, x_start, x_step, col_bound);
    std::vector<float> mid((size_t)l * cols);
    for (int j = 0; j < l; j++) {
        const int r = ys[j].idx;
        for (int x = 0; x < cols; x++) {
            const float b = patch[(size_t)r * ld + x];
            const float d = r + 1 < rows ? patch[(size_t)(r + 1) * ld + x] - b : 0.f;
            mid[(size_t)j * cols + x] = ys[j].zero ? 0.f : b + ys[j].frac * d;
        }
    }
    for (int j = 0; j < l; j++) {
        for (int k = 0; k < m; k++) {
            const int s = xs[k].idx;
            const float b = mid[(size_t)j * cols + s];
            const float d = s + 1 < cols ? mid[(size_t)j * cols + s + 1] - b : 0.f;
            dst[(size_t)j * m + k] = xs[k].zero ? 0.f : b + xs[k].frac * d;
        }
    }
}

struct roi_geometry {
    float y0, x0, bin_h, bin_w;
    int grid_h, grid_w;
};

// The mean of one bin's grid over one image plane.
float bin_mean(const float *plane, int H, int W, const roi_geometry &g, int ph, int pw,
               float scale, std::vector<float> &work) {
    const float ys = g.y0 + (float)ph * g.bin_h + 0.5f * g.bin_h / (float)g.grid_h;
    const float xs = g.x0 + (float)pw * g.bin_w + 0.5f * g.bin_w / (float)g.grid_w;
    const float y_step = g.bin_h / (float)g.grid_h;
    const float x_step = g.bin_w / (float)g.grid_w;
    work.resize((size_t)g.grid_h * g.grid_w);
    calc_rect_grid_bilinear_interp(work.data(), plane, W, 0, 0, ys, xs, y_step, x_step, H - 1,
                                   W - 1, g.grid_h, g.grid_w, H, W);
    float sum = 0.f;
    for (float v : work) sum += v;
    return sum * scale;
}

int align_to(int64_t v, int64_t a) { return (int)((v + a - 1) / a * a); }

int bank_bytes() { return tpu_local_mem_size_per_npu() / tpu_bank_num(); }

// The 16-bit index table of a grid of w_idx_max samples fits in mem_size.
void check_index_table(int64_t w_idx_max, int mem_size, const char *func) {
    QK_ASSERT_AT(w_idx_max <= kMaxExtent, func, __LINE__, "w_idx_max <= (65535)", "none.");
    const int64_t slots = w_idx_max == 0 ? 0 : (w_idx_max - 1) / tpu_npu_num() + 1;
    QK_ASSERT_AT(slots * tpu_eu_num(DT_UINT16) * tpu_data_type_size(DT_UINT16) <= mem_size, func,
                 __LINE__,
                 "((w_idx_max) == 0 ? 0 : ((w_idx_max) - 1) / (tpu_npu_num()) + 1) * "
                 "tpu_eu_num(DT_UINT16) * tpu_data_type_size(DT_UINT16) <= (int)scheme.d",
                 "none.");
}

// The plain mode's local-memory plan: the patch of one bin, the per-bin work,
// the tile (whole blocks, bin rows or parts of a row), the index table and,
// for grids above the pooling stride limit, the window records in L2.
void plan_nps(const roi_geometry &g, int PH, int PW, data_type_t dtype) {
    const char *func = "nodechip_roi_align_per_batch_nps";
    const int64_t eff_h = qk::trunc_to_s32(ceilf(g.bin_h));
    const int64_t eff_w = qk::trunc_to_s32(ceilf(g.bin_w));
    const bool large = g.grid_h > 15 || g.grid_w > 15;
    const int mem_size = large ? bank_bytes() * 3 / 2 : bank_bytes() * 2;
    const int64_t max_eff_bin_h = eff_h + 3, max_eff_bin_w = eff_w + 3;
    QK_ASSERT_AT((int64_t)align_to(max_eff_bin_h * max_eff_bin_w, tpu_eu_num(dtype)) *
                         tpu_data_type_size(dtype) <=
                     mem_size,
                 func, __LINE__,
                 "(((max_eff_bin_h * max_eff_bin_w) + ((__typeof__(max_eff_bin_h * "
                 "max_eff_bin_w))(tpu_eu_num(dtype)) - 1)) & ~((__typeof__(max_eff_bin_h * "
                 "max_eff_bin_w))(tpu_eu_num(dtype)) - 1)) * type_size <= mem_size",
                 "none.");
    const int64_t U = std::max({(int64_t)align_to(max_eff_bin_h * max_eff_bin_w, 16),
                                (int64_t)align_to(max_eff_bin_w * g.grid_h, 16),
                                (int64_t)align_to(max_eff_bin_h * g.grid_w, 16)});
    const int64_t cap = mem_size / 4;
    const int64_t cap16 = cap / 16 * 16;
    int64_t tile_rows = 0, tile_cols = 0;
    if (cap / align_to((int64_t)PH * PW * U, 16) >= 1) {
        tile_rows = PH, tile_cols = PW;
    } else if (cap16 / ((int64_t)PW * U) >= 1) {
        const int64_t n = cap16 / ((int64_t)PW * U);
        const int64_t tiles = (PH + n - 1) / n;
        tile_rows = (PH + tiles - 1) / tiles, tile_cols = PW;
    } else if (cap16 / U >= 1) {
        const int64_t n = cap16 / U;
        const int64_t tiles = (PW + n - 1) / n;
        tile_rows = 1, tile_cols = (PW + tiles - 1) / tiles;
    }
    QK_ASSERT_AT(tile_rows > 0, func, __LINE__, "info.is_valid", "none.");
    check_index_table((int64_t)g.grid_h * g.grid_w, mem_size, func);
    if (large) {
        // Four record sets of four INT16 per bin: full tiles, tiles short in
        // rows, in columns, and in both.
        const int64_t last_rows = PH - (PH - 1) / tile_rows * tile_rows;
        const int64_t last_cols = PW - (PW - 1) / tile_cols * tile_cols;
        const int64_t size0 = tile_rows * tile_cols * 8, size1 = last_rows * tile_cols * 8;
        const int64_t size2 = tile_rows * last_cols * 8, size3 = last_rows * last_cols * 8;
        QK_ASSERT_AT((size0 + size1 + size2 + size3) <= tpu_l2_sram_size(), func, __LINE__,
                     "(size0 + size1 + size2 + size3) <= tpu_l2_sram_size()", "none.");
    }
}

// The position-sensitive plan: channel slots per tile for one bin's patch,
// and the index table.
void plan_ps(const roi_geometry &g, data_type_t dtype) {
    const char *func = "nodechip_roi_align_per_batch_ps";
    const int mem_size = bank_bytes() * 2;
    const int64_t rows = std::max((int64_t)qk::trunc_to_s32(g.bin_h + 3.0f), (int64_t)g.grid_h);
    const int64_t cols = std::max((int64_t)qk::trunc_to_s32(g.bin_w + 3.0f), (int64_t)g.grid_w);
    const int64_t kslice =
        mem_size / ((int64_t)align_to(rows * cols, tpu_eu_num(dtype)) * tpu_data_type_size(dtype));
    QK_ASSERT_AT(kslice > 0, func, __LINE__, "kslice > 0", "none.");
    check_index_table((int64_t)g.grid_h * g.grid_w, mem_size, func);
}

// Reads one image's channels as FP32 planes.
void read_planes(std::vector<float> &dst, const uint8_t *src, uint64_t first, uint64_t count,
                 data_type_t dtype) {
    dst.resize(count);
    for (uint64_t i = 0; i < count; i++) dst[i] = load_value(src, first + i, dtype);
}

void nodechip_roi_align_per_batch(global_addr_t image, global_addr_t out, int C, int H, int W,
                                  int C_out, int PH, int PW, int sampling_ratio,
                                  data_type_t dtype, const roi_geometry &g, bool ps) {
    const int es = elem_size(dtype);
    const uint64_t plane = (uint64_t)H * W;
    const uint64_t in_bytes = (uint64_t)C * plane * es;
    const uint64_t out_bytes = (uint64_t)C_out * PH * PW * es;
    QK_ASSERT_AT(inside_global(image, in_bytes), "nodechip_roi_align_parallel", __LINE__,
                 "input inside global memory", "none.");
    QK_ASSERT_AT(inside_global(out, out_bytes), "nodechip_roi_align_parallel", __LINE__,
                 "output inside global memory", "none.");
    if (ps)
        plan_ps(g, dtype);
    else
        plan_nps(g, PH, PW, dtype);
    // With the model off the layer only records its commands.
    if (!get_atomic_cmodel_enable()) return;
    (void)sampling_ratio;
    tpu_invalidate_cache(image & ~63ull, (in_bytes + (image & 63) + 63) & ~63ull);
    const uint8_t *src = (const uint8_t *)tpu_global_mem_addr(image);
    uint8_t *dst = (uint8_t *)tpu_global_mem_addr(out);
    // 1 / (grid_h x grid_w) in FP32, then in the data type.
    scalar_t sc{};
    sc.f32 = 1.0f / (float)(g.grid_h * g.grid_w);
    if (dtype != DT_FP32) {
        const scalar_t n = tpu_fp_cast(sc, dtype, DT_FP32, RM_HALF_TO_EVEN);
        sc = tpu_fp_cast(n, DT_FP32, dtype, RM_HALF_TO_EVEN);
    }
    std::vector<float> planes, work;
    int64_t loaded = -1;
    for (int c = 0; c < C_out; c++) {
        for (int ph = 0; ph < PH; ph++) {
            for (int pw = 0; pw < PW; pw++) {
                const uint64_t ch = ps ? ((uint64_t)c * PH + ph) * PW + pw : (uint64_t)c;
                const float *view;
                if (dtype == DT_FP32) {
                    view = (const float *)(src + ch * plane * 4);
                } else {
                    if ((int64_t)ch != loaded) read_planes(planes, src, ch * plane, plane, dtype);
                    loaded = (int64_t)ch;
                    view = planes.data();
                }
                const float v = bin_mean(view, H, W, g, ph, pw, sc.f32, work);
                store_value(dst, ((uint64_t)c * PH + ph) * PW + pw, v, dtype);
            }
        }
    }
    tpu_flush_cache(out & ~63ull, (out_bytes + (out & 63) + 63) & ~63ull);
}

}  // namespace

void nodechip_roi_align_parallel(global_addr_t input_addr, global_addr_t rois_addr,
                                 global_addr_t output_addr, int32_t input_n, int32_t input_c,
                                 int32_t input_h, float spatial_scale, int32_t input_w,
                                 int32_t roi_num, int32_t roi_len, int32_t pooled_height,
                                 int32_t pooled_width, int32_t sampling_ratio,
                                 int32_t position_sensitive, int32_t aligned, int32_t plat,
                                 data_type_t dtype) {
    QK_ASSERT(dtype == DT_FP32 || dtype == DT_FP16 || dtype == DT_BFP16);
    QK_ASSERT(input_n > 0);
    QK_ASSERT(input_c > 0);
    QK_ASSERT_AT(0 < input_h && input_h <= kMaxExtent, __func__, __LINE__,
                 "0 < input_h && input_h <= (65535)", "none.");
    QK_ASSERT_AT(0 < input_w && input_w <= kMaxExtent, __func__, __LINE__,
                 "0 < input_w && input_w <= (65535)", "none.");
    QK_ASSERT(roi_len == 4 || roi_len == 5);
    QK_ASSERT(roi_num >= 0);
    if (roi_len == 4) QK_ASSERT(roi_num <= input_n);
    if (roi_num == 0) return;
    QK_ASSERT(pooled_height > 0);
    QK_ASSERT(pooled_width > 0);
    QK_ASSERT(0.0f < spatial_scale && spatial_scale <= 1.0f);
    const int pooled_size = pooled_height * pooled_width;
    if (position_sensitive)
        QK_ASSERT_INFO(input_c % pooled_size == 0,
                       "input channels must be a multiple of pooling height * pooling width");
    const int C_out = position_sensitive ? input_c / pooled_size : input_c;
    const int es = elem_size(dtype);
    const float offset = aligned ? 0.5f : 0.0f;

    // The whole ROI array lies in global memory; every batch index is
    // checked before any ROI runs.
    const uint64_t roi_bytes = 4ull * (uint64_t)roi_len * (uint64_t)roi_num;
    QK_ASSERT_AT(inside_global(rois_addr, roi_bytes), __func__, __LINE__,
                 "rois_addr + 4 * roi_len * roi_num <= global memory end", "none.");
    const uint64_t roi_span = (roi_bytes + (uint64_t)tpu_cache_line_size() - 1) /
                              (uint64_t)tpu_cache_line_size() * (uint64_t)tpu_cache_line_size();
    tpu_poll();
    tpu_invalidate_cache(rois_addr, roi_span);
    const float *rois = (const float *)tpu_global_mem_addr(rois_addr);
    if (roi_len == 5) {
        for (int i = 0; i < roi_num; i++) {
            float b;
            memcpy(&b, rois + 5 * (uint64_t)i, 4);
            QK_ASSERT_AT(0 <= b && b < (float)input_n, __func__, __LINE__,
                         "0 <= roi_data[5 * i] && roi_data[5 * i] < input_n",
                         "roi_batch_id out of range");
        }
    }

    const float inv_ph = (float)(1.0 / pooled_height);
    const float inv_pw = (float)(1.0 / pooled_width);
    const uint64_t image_bytes = (uint64_t)input_c * input_h * input_w * es;
    const uint64_t block_bytes = (uint64_t)C_out * pooled_size * es;
    for (int i = 0; i < roi_num; i++) {
        tpu_poll();
        tpu_invalidate_cache(rois_addr, roi_span);
        float r[5];
        memcpy(r, rois + (uint64_t)roi_len * i, 4 * (size_t)roi_len);
        const float *box = roi_len == 5 ? r + 1 : r;
        const int b = roi_len == 5 ? (int)r[0] : i;
        tpu_poll();
        roi_geometry g;
        g.y0 = box[1] * spatial_scale - offset;
        g.x0 = box[0] * spatial_scale - offset;
        float roi_h = (box[3] * spatial_scale - offset) - g.y0;
        float roi_w = (box[2] * spatial_scale - offset) - g.x0;
        if (!position_sensitive) {
            if (plat == 0) {
                if (!aligned) {
                    roi_h = fmaxf(roi_h, 1.0f);
                    roi_w = fmaxf(roi_w, 1.0f);
                }
            } else if (plat == 1) {
                roi_h = fmaxf(roi_h, 1.0f);
                roi_w = fmaxf(roi_w, 1.0f);
            } else {
                QK_ASSERT_INFO(false, "plat sp not support");
            }
        }
        const global_addr_t out = output_addr + (uint64_t)i * block_bytes;
        // Empty, inverted or undefined extents leave nothing to sample: the
        // block is 0.
        const bool empty = !(roi_h >= 0.f && roi_w >= 0.f) ||
                           (sampling_ratio <= 0 && (roi_h <= 0.f || roi_w <= 0.f));
        if (empty) {
            const dim4 shape = {1, C_out, pooled_height, pooled_width};
            scalar_t zero{};
            tpu_gdma_set_C_system(out, zero, &shape, nullptr, dtype);
            continue;
        }
        g.bin_h = roi_h * inv_ph;
        g.bin_w = roi_w * inv_pw;
        g.grid_h = sampling_ratio > 0 ? sampling_ratio : qk::trunc_to_s32(ceilf(g.bin_h));
        g.grid_w = sampling_ratio > 0 ? sampling_ratio : qk::trunc_to_s32(ceilf(g.bin_w));
        nodechip_roi_align_per_batch(input_addr + (uint64_t)b * image_bytes, out, input_c,
                                     input_h, input_w, C_out, pooled_height, pooled_width,
                                     sampling_ratio, dtype, g, position_sensitive != 0);
    }
}

int32_t qk_api_roi_align(const void *payload, uint32_t size) {
    if (get_atomic_cmodel_assert_enable() && size != sizeof(qk_api_roi_align_t))
        ::qk::fatal_request("firmware_core/include/nodechip_roi_align",
                            QK_API_ROI_ALIGN_SIZE_CHECK_LINE, "qk_api_roi_align",
                            "size == sizeof(qk_api_roi_align_t)");
    qk_api_roi_align_t api;
    qk::api_read_record(&api, sizeof(api), payload, size);
    tpu_initialize();
    nodechip_roi_align_parallel(api.input_addr, api.rois_addr, api.output_addr, api.input_n,
                                api.input_c, api.input_h, api.spatial_scale, api.input_w,
                                api.roi_num, api.roi_len, api.pooled_height, api.pooled_width,
                                api.sampling_ratio, api.position_sensitive, api.aligned,
                                api.plat, tpu_type_convert((qk_data_type_t)api.dtype));
    tpu_poll();
    return 0;
}
