// Position-sensitive ROI pooling: a decode of all ROIs into the scratch area
// (bin rectangles, bin sizes, per-bin scales; the ROI load runs on the DMA
// engine, the bin arithmetic on the processor), then one ROI at a time on the
// engines the sum of every bin of every output channel over its own channel
// group, times the bin's scale. With the model off the commands are only
// recorded.
#include "nodechip_psroi_pooling.h"

#include <math.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "api_route.h"
#include "global_layer_util.h"
#include "qk_fatal.h"
#include "roi_value_util.h"
#include "store_cmd.h"
#include "tpu_bdc_eltwise.h"
#include "tpu_bdc_pool.h"
#include "tpu_chip.h"
#include "tpu_gdma.h"
#include "tpu_kernel.h"
#include "tpu_utils.h"

static constexpr const char *QK_SRC_PATH =
    "firmware_core/src/global_layer/nodechip_psroi_pooling";

namespace {

using qk::roi::inside_global;

constexpr const char *kLayer = "nodechip_psroi_pooling";
constexpr int kNpuNum = 64;

int bank_bytes() { return tpu_local_mem_size_per_npu() / tpu_bank_num(); }

int64_t align_up(int64_t v, int64_t a) { return (v + a - 1) / a * a; }
int64_t div_up(int64_t v, int64_t a) { return (v + a - 1) / a; }

// Local plan of the pooling loop: the bin records at 0, the scale factors
// (FP32, then in the data type) after them, the image at one bank and the
// pooled block at nine banks.
int64_t scales_offset(int64_t GG) { return kNpuNum * div_up(GG, kNpuNum); }
int64_t fp32_scales_bytes(int64_t D, int64_t GG) {
    return align_up(div_up(D, kNpuNum) * align_up(GG, tpu_eu_num(DT_FP32)) * 4, 64);
}
int64_t scales_bytes(int64_t D, int64_t GG, data_type_t dtype) {
    const int64_t cast = dtype == DT_FP32 ? 0
                                          : div_up(D, kNpuNum) * align_up(GG, tpu_eu_num(dtype)) *
                                                tpu_data_type_size(dtype);
    return fp32_scales_bytes(D, GG) + cast;
}

// Scratch layout of R ROIs with G x G bins.
struct scratch_layout {
    uint64_t records, bins, scales, total;
};

scratch_layout layout_of(int64_t G, int64_t R) {
    scratch_layout s;
    s.records = 0;
    s.bins = 8 * (uint64_t)(G * G * R);
    s.scales = s.bins + 8 * (uint64_t)R;
    s.total = s.scales + 4 * (uint64_t)(G * G * R);
    return s;
}

// FP32 to INT16 with saturation, after the rounding the caller applied.
int16_t to_int16(float v) {
    if (!(v == v)) return 0;
    if (v >= 32767.f) return 32767;
    if (v <= -32768.f) return -32768;
    return (int16_t)v;
}

// The clamp of the decode: max(v, 0), then min(v, size - 1); valid when
// max(v, 0) <= size - 1.
int16_t clamp_bin(int16_t v, int size, int *valid) {
    const int m = std::max<int>(v, 0);
    *valid = m <= size - 1;
    return (int16_t)std::min(m, size - 1);
}

// Taps of the pooling window along one direction, ceil(bin) + 1, at most the
// map's size: a bin clamped to the map never spans more, so a ROI larger than
// the map keeps a window the engine takes.
int64_t window_taps(float bin, int64_t size) {
    const float k = ceilf(bin) + 1.0f;
    if (!(k >= 1.0f)) return 1;
    return k >= (float)size ? size : (int64_t)k;
}

}  // namespace

int nodechip_roi_decode(global_addr_t rois_addr, global_addr_t scratch_addr, int32_t input_h,
                        int32_t input_w, int32_t group_size, int32_t roi_num,
                        float spatial_scale, int32_t position_sensitive) {
    const char *func = "nodechip_roi_decode";
    // Every ROI's five values on their own aligned line, one ROI per lane.
    const dim4 shape = {1, roi_num, 5, 1};
    dim4 stride;
    tpu_line_aligned_stride(&stride, 0, &shape, DT_FP32);
    const int mem_size_per_buffer = 4 * bank_bytes();
    const bool fits = (int64_t)mem_size_per_buffer > (int64_t)stride.n * 4;
    const char *fits_expr = "mem_size_per_buffer > (rois_stride.n * float_size)";
    qk::gl::check_always(fits, QK_SRC_PATH, func, __LINE__, fits_expr);
    tpu_gdma_cpy_S2L(0, rois_addr, &shape, &stride, nullptr, DT_FP32);
    if (roi_num <= 0 || !get_atomic_cmodel_enable()) return 0;

    const int H = input_h, W = input_w, G = group_size, R = roi_num;
    const uint64_t GG = (uint64_t)G * G;
    const scratch_layout lay = layout_of(G, R);
    qk::roi::invalidate_span(rois_addr, 20ull * (uint64_t)R);
    const float *rois = (const float *)tpu_global_mem_addr(rois_addr);
    uint8_t *scratch = (uint8_t *)tpu_global_mem_addr(scratch_addr);
    const float inv_g = 1.0f / (float)G;
    std::vector<int16_t> ws(G), we(G), hs(G), he(G);
    std::vector<int> vw(G), vh(G);
    for (int i = 0; i < R; i++) {
        float r[5];
        memcpy(r, rois + 5 * (uint64_t)i, sizeof(r));
        const float start_x = roundf(r[1]) * spatial_scale;
        const float start_y = roundf(r[2]) * spatial_scale;
        const float end_x = (roundf(r[3]) + 1.0f) * spatial_scale;
        const float end_y = (roundf(r[4]) + 1.0f) * spatial_scale;
        const float roi_w = std::max(end_x - start_x, 0.1f);
        const float roi_h = std::max(end_y - start_y, 0.1f);
        const float bin_w = roi_w * inv_g, bin_h = roi_h * inv_g;
        const float bins[2] = {bin_w, bin_h};
        memcpy(scratch + lay.bins + 8 * (uint64_t)i, bins, sizeof(bins));
        for (int p = 0; p < G; p++) {
            const float ax = (float)p * bin_w + start_x, bx = ((float)p + 1.0f) * bin_w + start_x;
            const float ay = (float)p * bin_h + start_y, by = ((float)p + 1.0f) * bin_h + start_y;
            int unused;
            ws[p] = clamp_bin(to_int16(floorf(ax)), W, &vw[p]);
            we[p] = clamp_bin(to_int16(ceilf(bx - 1.0f)), W, &unused);
            hs[p] = clamp_bin(to_int16(floorf(ay)), H, &vh[p]);
            he[p] = clamp_bin(to_int16(ceilf(by - 1.0f)), H, &unused);
        }
        for (int ph = 0; ph < G; ph++) {
            for (int pw = 0; pw < G; pw++) {
                const uint64_t k = (uint64_t)ph * G + pw;
                // The area in 32 bits: a bin of more than 32767 pixels keeps its count.
                const int32_t area = (int32_t)(he[ph] - hs[ph] + 1) * (int32_t)(we[pw] - ws[pw] + 1);
                const float scale = (1.0f / (float)area) * (float)vh[ph] * (float)vw[pw];
                memcpy(scratch + lay.scales + 4 * ((uint64_t)i * GG + k), &scale, 4);
                const int shift = position_sensitive ? (int)(k * (uint64_t)H) : 0;
                const int16_t rec[4] = {ws[pw], (int16_t)(hs[ph] + shift), we[pw],
                                        (int16_t)(he[ph] + shift)};
                memcpy(scratch + lay.records + 8 * ((uint64_t)i * GG + k), rec, sizeof(rec));
            }
        }
    }
    qk::roi::flush_span(scratch_addr, lay.total);
    return 0;
}

void nodechip_psroi_pooling(global_addr_t input_addr, global_addr_t output_addr,
                            global_addr_t rois_addr, global_addr_t scratch_addr, int32_t input_n,
                            int32_t input_c, float spatial_scale, int32_t input_h,
                            int32_t input_w, int32_t output_dim, int32_t group_size,
                            int32_t roi_num, data_type_t dtype) {
    QK_ASSERT_AT(tpu_is_data_type_fp(dtype), kLayer, __LINE__, "tpu_is_data_type_fp(dtype)",
                 "none.");
    QK_ASSERT_AT(group_size > 0, kLayer, __LINE__, "group_size > 0", "none.");
    QK_ASSERT_AT(output_dim > 0, kLayer, __LINE__, "output_dim > 0", "none.");
    QK_ASSERT_AT(input_h > 0 && input_w > 0, kLayer, __LINE__, "input_h > 0 && input_w > 0",
                 "none.");
    const int64_t D = output_dim, G = group_size, H = input_h, W = input_w;
    const int64_t GG = G * G;
    const int es = qk::roi::elem_size(dtype);
    const int64_t bank = bank_bytes();
    const int64_t eu = tpu_eu_num(dtype);
    // The local plan: records and scales below bank 1, the image in the eight
    // banks from bank 1, the pooled block from bank 9.
    const int64_t groups = div_up(D, kNpuNum);
    const int64_t scales_end = scales_offset(GG) + scales_bytes(D, GG, dtype);
    QK_ASSERT_AT(scales_end <= bank, kLayer, __LINE__,
                 "records and scale factors fit below the image buffer", "none.");
    QK_ASSERT_AT(groups * align_up(GG * H * W, eu) * es <= 8 * bank, kLayer, __LINE__,
                 "image (1, D, G * G * H, W) fits its eight banks", "none.");
    QK_ASSERT_AT(groups * align_up(GG, eu) * es <= tpu_local_mem_size_per_npu() - 9 * bank,
                 kLayer, __LINE__, "pooled block (1, D, G, G) fits from bank 9", "none.");

    const int64_t R = std::max(roi_num, 0);
    const uint64_t image_elems = (uint64_t)(D * GG * H * W);
    const uint64_t batch_elems = (uint64_t)input_c * H * W;
    std::vector<float> rois((size_t)(5 * R));
    if (R > 0) {
        // The ROIs, the scratch area, the images and the output lie in global memory.
        QK_ASSERT_AT(inside_global(rois_addr, 20ull * R), kLayer, __LINE__,
                     "rois_addr + 20 * roi_num <= global memory end", "none.");
        QK_ASSERT_AT(inside_global(scratch_addr, layout_of(G, R).total), kLayer, __LINE__,
                     "scratch area inside global memory", "none.");
        QK_ASSERT_AT(input_c >= 0 && inside_global(input_addr,
                                                   ((input_n - 1) * batch_elems + image_elems) * es),
                     kLayer, __LINE__, "input inside global memory", "none.");
        QK_ASSERT_AT(inside_global(output_addr, (uint64_t)(R * D * GG) * es), kLayer, __LINE__,
                     "output inside global memory", "none.");
        qk::roi::invalidate_span(rois_addr, 20ull * R);
        memcpy(rois.data(), tpu_global_mem_addr(rois_addr), 20ull * R);
        for (int64_t i = 0; i < R; i++) {
            const float b = rois[5 * (size_t)i];
            QK_ASSERT_AT(0 <= b && b < (float)input_n, kLayer, __LINE__,
                         "0 <= roi_data[5 * i] && roi_data[5 * i] < input_n",
                         "roi_batch_id out of range");
        }
    }

    nodechip_roi_decode(rois_addr, scratch_addr, input_h, input_w, group_size, roi_num,
                        spatial_scale, 1);
    tpu_poll();
    if (R == 0) return;

    const scratch_layout lay = layout_of(G, R);
    qk::roi::invalidate_span(scratch_addr, lay.total);
    const uint8_t *scratch = (const uint8_t *)tpu_global_mem_addr(scratch_addr);
    const local_addr_t recs = 0, scl = (local_addr_t)scales_offset(GG);
    const local_addr_t scl_cast = (local_addr_t)(scl + fp32_scales_bytes(D, GG));
    const local_addr_t img = (local_addr_t)bank, res = (local_addr_t)(9 * bank);
    const dim4 rshape = {1, (int)GG, 1, 4};
    dim4 rstride;
    tpu_compact_stride(&rstride, 0, &rshape);
    const dim4 sshape = {1, (int)D, (int)G, (int)G};
    const dim4 sstride = {0, 0, (int)G, 1};
    const dim4 ishape = {1, (int)D, (int)(GG * H), (int)W};
    const dim4 pshape = {1, (int)D, 1, (int)GG};
    scalar_t pad{}, one{};
    one.u32 = dtype == DT_FP32 ? 0x3f800000u : dtype == DT_FP16 ? 0x3c00u : 0x3f80u;
    for (int64_t i = 0; i < R; i++) {
        const int b = (int)rois[5 * (size_t)i];
        float bins[2];
        memcpy(bins, scratch + lay.bins + 8 * (uint64_t)i, sizeof(bins));
        const dim2 kernel = {(int)window_taps(bins[1], H), (int)window_taps(bins[0], W)};
        tpu_gdma_cpy_S2L(recs, scratch_addr + lay.records + 8 * (uint64_t)(i * GG), &rshape,
                         &rstride, nullptr, DT_INT16);
        tpu_gdma_cpy_S2L(scl, scratch_addr + lay.scales + 4 * (uint64_t)(i * GG), &sshape,
                         nullptr, &sstride, DT_FP32);
        tpu_gdma_cpy_S2L(img, input_addr + (uint64_t)b * batch_elems * es, &ishape, nullptr,
                         nullptr, dtype);
        tpu_bdc_fp_roi_avg_pool2d(res, img, recs, &ishape, (int)GG, &kernel, dtype, pad, one);
        local_addr_t factors = scl;
        if (dtype != DT_FP32) {
            tpu_bdc_cast(scl_cast, scl, &pshape, nullptr, nullptr, dtype, DT_FP32,
                         RM_HALF_AWAY_FROM_ZERO);
            factors = scl_cast;
        }
        tpu_bdc_fp_mul(res, res, factors, &pshape, nullptr, nullptr, nullptr, dtype);
        tpu_gdma_cpy_L2S(output_addr + (uint64_t)(i * D * GG) * es, res, &sshape, nullptr,
                         nullptr, dtype);
        // The next ROI reuses the local buffers.
        tpu_poll();
    }
}

void qk::api_psroi_pooling_request(const void *record) {
    qk_api_psroi_pooling_t api;
    memcpy(&api, record, sizeof(api));
    nodechip_psroi_pooling(api.input_addr, api.output_addr, api.rois_addr, api.scratch_addr,
                           api.input_n, api.input_c, api.spatial_scale, api.input_h, api.input_w,
                           api.output_dim, api.group_size, api.roi_num,
                           tpu_type_convert((qk_data_type_t)api.dtype));
}
