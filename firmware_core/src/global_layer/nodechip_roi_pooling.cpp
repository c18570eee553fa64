// ROI pooling: the processor reads and checks every ROI record, plans each
// ROI's bins and slices against local memory and writes the ROI's bin table
// to L2 SRAM; the engines load the input windows and the bin records and pool
// every bin: the maximum of its input rectangle (plain form) or the average
// of its own input channel (position-sensitive form). With the model off the
// commands are only recorded.
#include "nodechip_roi_pooling.h"

#include <float.h>
#include <math.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "api_route.h"
#include "qk_fatal.h"
#include "roi_value_util.h"
#include "store_cmd.h"
#include "tpu_bdc_eltwise.h"
#include "tpu_bdc_pool.h"
#include "tpu_chip.h"
#include "tpu_gdma.h"
#include "tpu_kernel.h"
#include "tpu_utils.h"

static constexpr const char *QK_SRC_PATH = "firmware_core/src/global_layer/nodechip_roi_pooling";

namespace {

using qk::roi::elem_size;
using qk::roi::store_value;

constexpr const char *kLayer = "nodechip_roi_pooling";
constexpr const char *kNps = "nodechip_roi_pooling_per_batch_nps";
constexpr const char *kPs = "nodechip_roi_pooling_per_batch_ps";
constexpr int kNpuNum = 64;

int bank_bytes() { return tpu_local_mem_size_per_npu() / tpu_bank_num(); }

int64_t align_up(int64_t v, int64_t a) { return (v + a - 1) / a * a; }

// Bin p of one direction: input positions [start, end) of the bin, clamped
// to [0, size].
struct bin_range {
    int start, end;
};

int clamp_to(float v, int size) {
    if (!(v > 0.f)) return 0;
    return v >= (float)size ? size : (int)v;
}

// The bins of one direction, computed in FP32 as the bin table is:
// floor(p x bin + start) to ceil((p + 1) x bin + start).
std::vector<bin_range> gen_bins_of_roi_1d(int count, int size, float start, float bin) {
    std::vector<bin_range> out((size_t)count);
    for (int p = 0; p < count; p++) {
        const float a = (float)p * bin + start;
        const float b = (float)(p + 1) * bin + start;
        out[(size_t)p] = {clamp_to(floorf(a), size), clamp_to(ceilf(b), size)};
    }
    return out;
}

// The local-memory checks of one ROI: its widest window fits mem_size and
// the bin records fit twice mem_size.
void check_window(const char *func, int line_window, int line_bins, int max_bin_h,
                  int max_bin_w, int pooled_h, int pooled_w, int mem_size, data_type_t dtype) {
    const int64_t window =
        align_up((int64_t)max_bin_h * max_bin_w, tpu_eu_num(dtype)) * tpu_data_type_size(dtype);
    QK_ASSERT_AT(window <= mem_size, func, line_window,
                 "(((max_bin_h * max_bin_w) + ((__typeof__(max_bin_h * max_bin_w))"
                 "(tpu_eu_num(dtype)) - 1)) & ~((__typeof__(max_bin_h * max_bin_w))"
                 "(tpu_eu_num(dtype)) - 1)) * type_size <= mem_size",
                 "none.");
    const int64_t records = ((int64_t)4 * pooled_h * pooled_w + kNpuNum - 1) / kNpuNum * 2;
    QK_ASSERT_AT(records <= 2 * (int64_t)mem_size, func, line_bins,
                 "DIV_UP(4 * pooled_height * pooled_width, NPU_NUM) * USHRT_SIZE <= 2 * mem_size",
                 "there is not enough space to store roi-bin data in lmem");
}

// The bin table of phslice bin rows holds its 16-bit records in four banks.
void check_bin_rows(int phslice, int pooled_w) {
    QK_ASSERT_AT((int64_t)phslice * pooled_w * 2 <= 4 * (int64_t)bank_bytes(),
                 "preprocess_bins_of_roi", 852,
                 "phslice * pooled_w * (int)sizeof(u16) <= 4 * bank_size", "none.");
}

int max_bin(int size, float bin) {
    const float m = ceilf(bin) + 2.0f;
    return !(m < (float)size) ? size : (int)m;
}

// The lowest finite value of the type as its bits.
uint32_t lowest_bits(data_type_t dtype) {
    return dtype == DT_FP32 ? 0xff7fffffu : dtype == DT_FP16 ? 0xfbffu : 0xff7fu;
}

// Record of one bin relative to the window origin (rs, cs) of its slice:
// w_start, h_start, w_end, h_end, ends inclusive. An empty bin starts past
// the window, so the pooling reads none of it.
void bin_record(uint16_t *rec, const bin_range &r, const bin_range &c, int rs, int cs,
                int rows, int cols) {
    const bool empty = r.end <= r.start || c.end <= c.start;
    rec[0] = (uint16_t)(empty ? cols : c.start - cs);
    rec[1] = (uint16_t)(empty ? rows : r.start - rs);
    rec[2] = (uint16_t)(empty ? 0 : c.end - 1 - cs);
    rec[3] = (uint16_t)(empty ? 0 : r.end - 1 - rs);
}

// Plain form of one ROI: per slice of channels and bins, the window of the
// slice's bins is loaded, max-pooled per bin with the type's lowest value as
// padding, outputs equal to that value become 0, and the block is stored; a
// slice whose window is empty stores zeros.
void per_batch_nps(global_addr_t image, global_addr_t out, int C, int H, int W, int PH, int PW,
                   float y1, float x1, float bin_h, float bin_w, data_type_t dtype) {
    const int bank = bank_bytes();
    const int mem_size = 3 * bank;
    const int mbh = max_bin(H, bin_h), mbw = max_bin(W, bin_w);
    check_window(kNps, 991, 995, mbh, mbw, PH, PW, mem_size, dtype);
    const qk::roi_slice_info info = qk::get_slice_info_nps(mem_size, C, PH, PW, mbh, mbw, dtype);
    QK_ASSERT_AT(info.is_valid, kNps, 1001, "info.is_valid", "none.");
    check_bin_rows(info.phslice, PW);

    const std::vector<bin_range> rows = gen_bins_of_roi_1d(PH, H, y1, bin_h);
    const std::vector<bin_range> cols = gen_bins_of_roi_1d(PW, W, x1, bin_w);
    // The bin table in L2 SRAM: the records of every bin slice, each slice's
    // run on a 64-byte line.
    const uint64_t run = (uint64_t)align_up((int64_t)info.phslice * info.pwslice * 8, 64);
    const uint64_t table_bytes = run * (uint64_t)info.phsecs * (uint64_t)info.pwsecs;
    QK_ASSERT_AT(table_bytes <= (uint64_t)tpu_l2_sram_size(), kNps, __LINE__,
                 "bin table fits the L2 SRAM", "none.");
    const global_addr_t table = tpu_l2_sram_get_start_addr();
    uint8_t *view = (uint8_t *)tpu_l2_sram_addr(table);
    // With the model off nothing reads the table.
    for (int bi = get_atomic_cmodel_enable() ? 0 : info.phsecs; bi < info.phsecs; bi++) {
        const int i0 = bi * info.phslice, nh = std::min(info.phslice, PH - i0);
        const int rs = rows[(size_t)i0].start, re = rows[(size_t)(i0 + nh - 1)].end;
        for (int bj = 0; bj < info.pwsecs; bj++) {
            const int j0 = bj * info.pwslice, nw = std::min(info.pwslice, PW - j0);
            const int cs = cols[(size_t)j0].start, ce = cols[(size_t)(j0 + nw - 1)].end;
            uint16_t *rec = (uint16_t *)(view + run * ((uint64_t)bi * info.pwsecs + bj));
            for (int i = 0; i < nh; i++)
                for (int j = 0; j < nw; j++)
                    bin_record(rec + 4 * ((size_t)i * nw + j), rows[(size_t)(i0 + i)],
                               cols[(size_t)(j0 + j)], rs, cs, re - rs, ce - cs);
        }
    }
    tpu_flush_cache(table, align_up((int64_t)table_bytes, 64));

    const int es = tpu_data_type_size(dtype);
    const dim4 gstride = {C * H * W, H * W, W, 1};
    const dim4 ostride = {C * PH * PW, PH * PW, PW, 1};
    scalar_t pad{}, zero{};
    pad.u32 = lowest_bits(dtype);
    int step = 0;
    const int per_slice = info.cgroups * kNpuNum;
    for (int c0 = 0; c0 < C; c0 += per_slice) {
        const int cc = std::min(per_slice, C - c0);
        for (int bi = 0; bi < info.phsecs; bi++) {
            const int i0 = bi * info.phslice, nh = std::min(info.phslice, PH - i0);
            const int hs = rows[(size_t)i0].start, he = rows[(size_t)(i0 + nh - 1)].end;
            for (int bj = 0; bj < info.pwsecs; bj++, step++) {
                const int j0 = bj * info.pwslice, nw = std::min(info.pwslice, PW - j0);
                const int ws = cols[(size_t)j0].start, we = cols[(size_t)(j0 + nw - 1)].end;
                const dim4 oshape = {1, cc, nh, nw};
                const global_addr_t dst = out + (((uint64_t)c0 * PH + i0) * PW + j0) * es;
                if (he <= hs || we <= ws) {
                    tpu_gdma_set_C_system(dst, zero, &oshape, &ostride, dtype);
                    continue;
                }
                const local_addr_t win = (local_addr_t)((step % 2) * 3 * bank);
                const local_addr_t res = (local_addr_t)(6 * bank + (step % 2) * 2 * bank);
                const local_addr_t recs = (local_addr_t)(12 * bank + (step % 2) * 3 * bank);
                const dim4 wshape = {1, cc, he - hs, we - ws};
                tpu_gdma_cpy_S2L(win, image + (((uint64_t)c0 * H + hs) * W + ws) * es, &wshape,
                                 nullptr, &gstride, dtype);
                const dim4 rshape = {1, nh * nw, 1, 4};
                dim4 rstride;
                tpu_compact_stride(&rstride, 0, &rshape);
                tpu_gdma_cpy_S2L(recs, table + run * ((uint64_t)bi * info.pwsecs + bj), &rshape,
                                 &rstride, nullptr, DT_UINT16);
                const dim2 kernel = {mbh, mbw};
                tpu_bdc_fp_roi_max_pool2d(res, win, recs, &wshape, nh * nw, &kernel, dtype, pad);
                const dim4 pshape = {1, cc, 1, nh * nw};
                const select_operand_t v = {0, res}, low = {1, pad.u32}, z = {1, 0};
                tpu_bdc_equal_select(res, &v, &low, &z, &v, &pshape, dtype, dtype);
                tpu_gdma_cpy_L2S(dst, res, &oshape, &ostride, nullptr, dtype);
            }
        }
    }
}

// One slice of the bins of a ROI: bin rows i0 .. i0 + nh - 1 and columns
// j0 .. j0 + nw - 1, and where its records and reciprocals lie in L2 SRAM.
struct bin_slice {
    int i0, nh, j0, nw;
    uint64_t records, recips;
};

// Position-sensitive form of one ROI: output channel co of bin (i, j) is the
// average of input channel (co x PH + i) x PW + j over the bin. Per slice the
// input is loaded as one tall window (whole and row-block plans: the rows of
// bin k of the slice are shifted by k x H into its own channel's rows) or bin
// by bin into slots (per-bin plan); ROI average pooling sums every bin, and
// the sums are multiplied by the reciprocals of the bins' element counts (at
// least 1, so an empty bin gives 0).
void per_batch_ps(global_addr_t image, global_addr_t out, int H, int W, int C_out, int PH,
                  float start_h, float start_w, float bin_h, float bin_w, int PW,
                  data_type_t dtype) {
    const int bank = bank_bytes();
    const int mem_size = 2 * bank;
    const int mbh = max_bin(H, bin_h), mbw = max_bin(W, bin_w);
    check_window(kPs, 1325, 1329, mbh, mbw, PH, PW, mem_size, dtype);
    qk::roi_slice_info info{};
    const qk::roi_ps_plan plan =
        qk::roi_ps_plan_of(mem_size, C_out, PH, PW, H, W, mbh, mbw, dtype, &info);
    check_bin_rows(info.phslice, PW);
    const bool slots = plan == qk::roi_ps_plan::per_bin;

    const std::vector<bin_range> rows = gen_bins_of_roi_1d(PH, H, start_h, bin_h);
    const std::vector<bin_range> cols = gen_bins_of_roi_1d(PW, W, start_w, bin_w);
    const int es = tpu_data_type_size(dtype);
    // The bin table: per bin slice its records, then the reciprocals of its
    // counts in the data type, each on a 64-byte line.
    std::vector<bin_slice> slices;
    uint64_t table_bytes = 0;
    for (int i0 = 0; i0 < PH; i0 += info.phslice)
        for (int j0 = 0; j0 < PW; j0 += info.pwslice) {
            bin_slice sl{i0, std::min(info.phslice, PH - i0), j0, std::min(info.pwslice, PW - j0),
                         0, 0};
            const uint64_t q = (uint64_t)sl.nh * sl.nw;
            sl.records = table_bytes;
            sl.recips = sl.records + (uint64_t)align_up((int64_t)q * 8, 64);
            table_bytes = sl.recips + (uint64_t)align_up((int64_t)q * es, 64);
            slices.push_back(sl);
        }
    QK_ASSERT_AT(table_bytes <= (uint64_t)tpu_l2_sram_size(), kPs, __LINE__,
                 "bin table fits the L2 SRAM", "none.");
    const global_addr_t table = tpu_l2_sram_get_start_addr();
    uint8_t *view = (uint8_t *)tpu_l2_sram_addr(table);
    // With the model off nothing reads the table.
    for (size_t n = get_atomic_cmodel_enable() ? 0 : slices.size(); n < slices.size(); n++) {
        const bin_slice &sl = slices[n];
        const int hs = rows[(size_t)sl.i0].start, he = rows[(size_t)(sl.i0 + sl.nh - 1)].end;
        const int ws = cols[(size_t)sl.j0].start, we = cols[(size_t)(sl.j0 + sl.nw - 1)].end;
        const int win_rows = slots ? sl.nh * mbh : (sl.nh * PW - 1) * H + he - hs;
        const int win_cols = slots ? sl.nw * mbw : we - ws;
        uint16_t *rec = (uint16_t *)(view + sl.records);
        uint8_t *recip = view + sl.recips;
        for (int i = 0; i < sl.nh; i++)
            for (int j = 0; j < sl.nw; j++) {
                const bin_range &r = rows[(size_t)(sl.i0 + i)], &c = cols[(size_t)(sl.j0 + j)];
                const int k = i * sl.nw + j;
                // Slot origin (per-bin plan) or the bin's own rows in the tall window.
                const int ry = slots ? i * mbh - r.start : k * H - hs;
                const int rx = slots ? j * mbw - c.start : -ws;
                bin_record(rec + 4 * (size_t)k, r, c, -ry, -rx, win_rows, win_cols);
                const uint32_t count = std::max<uint32_t>(
                    1u, (uint32_t)(r.end - r.start) * (uint32_t)(c.end - c.start));
                store_value(recip, (uint64_t)k, 1.0f / (float)count, dtype);
            }
    }
    tpu_flush_cache(table, align_up((int64_t)table_bytes, 64));

    const int view_c = PH * PW * H * W;
    const dim4 ostride = {C_out * PH * PW, PH * PW, PW, 1};
    scalar_t zero{}, one{};
    one.u32 = dtype == DT_FP32 ? 0x3f800000u : dtype == DT_FP16 ? 0x3c00u : 0x3f80u;
    const int per_slice = info.cgroups * kNpuNum;
    int step = 0;
    for (int c0 = 0; c0 < C_out; c0 += per_slice) {
        const int cc = std::min(per_slice, C_out - c0);
        for (const bin_slice &sl : slices) {
            const int hs = rows[(size_t)sl.i0].start, he = rows[(size_t)(sl.i0 + sl.nh - 1)].end;
            const int ws = cols[(size_t)sl.j0].start, we = cols[(size_t)(sl.j0 + sl.nw - 1)].end;
            const int q = sl.nh * sl.nw;
            const uint64_t k0 = ((uint64_t)c0 * PH + sl.i0) * PW + sl.j0;
            const dim4 oshape = {1, cc, sl.nh, sl.nw};
            const global_addr_t dst = out + (((uint64_t)c0 * PH + sl.i0) * PW + sl.j0) * es;
            if (he <= hs || we <= ws) {
                tpu_gdma_set_C_system(dst, zero, &oshape, &ostride, dtype);
                continue;
            }
            const int ping = step++ % 2;
            const local_addr_t win = (local_addr_t)(ping * 2 * bank);
            const local_addr_t res = (local_addr_t)(4 * bank + ping * 2 * bank);
            const local_addr_t cnt = (local_addr_t)(8 * bank + ping * 2 * bank);
            const local_addr_t recs = (local_addr_t)(12 * bank + ping * 2 * bank);
            dim4 wshape;
            if (slots) {
                wshape = {1, cc, sl.nh * mbh, sl.nw * mbw};
                dim4 wstride;
                tpu_aligned_stride(&wstride, 0, &wshape, dtype);
                for (int i = 0; i < sl.nh; i++)
                    for (int j = 0; j < sl.nw; j++) {
                        const bin_range &r = rows[(size_t)(sl.i0 + i)];
                        const bin_range &c = cols[(size_t)(sl.j0 + j)];
                        if (r.end <= r.start || c.end <= c.start) continue;
                        const dim4 bshape = {1, cc, r.end - r.start, c.end - c.start};
                        const dim4 gstride = {view_c, view_c, W, 1};
                        const uint64_t ch = k0 + (uint64_t)i * PW + j;
                        tpu_gdma_cpy_S2L(
                            win + (local_addr_t)(((i * mbh) * wshape.w + j * mbw) * es),
                            image + ((ch * H + r.start) * W + c.start) * es, &bshape, &wstride,
                            &gstride, dtype);
                    }
            } else {
                wshape = {1, cc, (q - 1) * H + he - hs, we - ws};
                const dim4 gstride = {view_c, view_c, W, 1};
                tpu_gdma_cpy_S2L(win, image + ((k0 * H + hs) * W + ws) * es, &wshape, nullptr,
                                 &gstride, dtype);
            }
            const dim4 rshape = {1, q, 1, 4};
            dim4 rstride;
            tpu_compact_stride(&rstride, 0, &rshape);
            tpu_gdma_cpy_S2L(recs, table + sl.records, &rshape, &rstride, nullptr, DT_UINT16);
            const dim4 pshape = {1, cc, 1, q};
            const dim4 bstride = {0, 0, q, 1};
            tpu_gdma_cpy_S2L(cnt, table + sl.recips, &pshape, nullptr, &bstride, dtype);
            const dim2 kernel = {mbh, mbw};
            tpu_bdc_fp_roi_avg_pool2d(res, win, recs, &wshape, q, &kernel, dtype, zero, one);
            tpu_bdc_fp_mul(res, res, cnt, &pshape, nullptr, nullptr, nullptr, dtype);
            tpu_gdma_cpy_L2S(dst, res, &oshape, &ostride, nullptr, dtype);
        }
    }
}

}  // namespace

qk::roi_slice_info qk::get_slice_info_nps(int mem_size, int channels, int pooled_h,
                                          int pooled_w, int max_bin_h, int max_bin_w,
                                          data_type_t dtype) {
    roi_slice_info info{};
    const int64_t eu = tpu_eu_num(dtype);
    const int64_t elements = mem_size / tpu_data_type_size(dtype);
    const int64_t need = align_up((int64_t)pooled_h * pooled_w * max_bin_h * max_bin_w, eu);
    const int G = (channels + kNpuNum - 1) / kNpuNum;
    if (need > 0 && elements / need >= 1) {
        const int64_t k = elements / need;
        info.csecs = channels == 0 ? 0 : (int)((G - 1) / k + 1);
        info.cgroups = channels == 0 ? 0 : (G - 1) / info.csecs + 1;
        info.phslice = pooled_h, info.phsecs = 1;
        info.pwslice = pooled_w, info.pwsecs = 1;
        info.is_valid = true;
        return info;
    }
    info.cgroups = 1, info.csecs = G;
    const int64_t e = elements / eu * eu;
    const int64_t r = e / ((int64_t)pooled_w * max_bin_h * max_bin_w);
    if (r >= 1) {
        info.phsecs = (int)((pooled_h - 1) / r + 1);
        info.phslice = (pooled_h - 1) / info.phsecs + 1;
        info.pwslice = pooled_w, info.pwsecs = 1;
        info.is_valid = true;
        return info;
    }
    const int64_t q = e / ((int64_t)max_bin_h * max_bin_w);
    if (q < 1) return info;
    info.phslice = 1, info.phsecs = pooled_h;
    info.pwsecs = (int)((pooled_w - 1) / q + 1);
    info.pwslice = (pooled_w - 1) / info.pwsecs + 1;
    info.is_valid = true;
    return info;
}

qk::roi_ps_plan qk::roi_ps_plan_of(int mem_size, int c_out, int pooled_h, int pooled_w,
                                   int input_h, int input_w, int max_bin_h, int max_bin_w,
                                   data_type_t dtype, roi_slice_info *info) {
    const int64_t eu = tpu_eu_num(dtype);
    const int64_t elements = mem_size / tpu_data_type_size(dtype);
    const int G = (c_out + kNpuNum - 1) / kNpuNum;
    *info = roi_slice_info{};
    const int64_t need = align_up((int64_t)pooled_h * pooled_w * input_h * input_w, eu);
    if (elements / need >= 1) {
        const int64_t k = elements / need;
        info->csecs = (int)((G - 1) / k + 1);
        info->cgroups = (G - 1) / info->csecs + 1;
        info->phslice = pooled_h, info->phsecs = 1;
        info->pwslice = pooled_w, info->pwsecs = 1;
        info->is_valid = true;
        return roi_ps_plan::whole;
    }
    const int64_t e = elements / eu * eu;
    const int64_t rows = std::min<int64_t>(e / input_w, 65535);
    const int64_t r = (rows + input_h) / ((int64_t)pooled_w * input_h + max_bin_h);
    if (r >= 1) {
        info->cgroups = 1, info->csecs = G;
        info->phsecs = (int)((pooled_h - 1) / r + 1);
        info->phslice = (pooled_h - 1) / info->phsecs + 1;
        info->pwslice = pooled_w, info->pwsecs = 1;
        info->is_valid = true;
        return roi_ps_plan::row_block;
    }
    *info = get_slice_info_nps(mem_size, c_out, pooled_h, pooled_w, max_bin_h, max_bin_w, dtype);
    return roi_ps_plan::per_bin;
}

void nodechip_roi_pooling(global_addr_t input_addr, global_addr_t rois_addr,
                          global_addr_t output_addr, int32_t input_n, int32_t input_c,
                          int32_t input_h, int32_t input_w, int32_t roi_num, int32_t roi_len,
                          int32_t pooled_h, int32_t pooled_w, float spatial_scale,
                          int32_t position_sensitive, data_type_t dtype) {
    QK_ASSERT_AT(tpu_is_data_type_fp(dtype), kLayer, 1957, "tpu_is_data_type_fp(dtype)", "none.");
    QK_ASSERT_AT(input_n > 0, kLayer, 1965, "input_n > 0", "none.");
    QK_ASSERT_AT(input_c > 0, kLayer, 1966, "input_c > 0", "none.");
    QK_ASSERT_AT(0 < input_h && input_h <= 65535, kLayer, 1967,
                 "0 < input_h && input_h <= (65535)", "none.");
    QK_ASSERT_AT(0 < input_w && input_w <= 65535, kLayer, 1968,
                 "0 < input_w && input_w <= (65535)", "none.");
    QK_ASSERT_AT(roi_len == 4 || roi_len == 5, kLayer, 1969, "roi_len == 4 || roi_len == 5",
                 "none.");
    QK_ASSERT_AT(roi_num >= 0, kLayer, 1970, "roi_num >= 0", "none.");
    if (roi_num == 0) return;
    if (roi_len == 4)
        QK_ASSERT_AT(roi_num <= input_n, kLayer, 1975, "roi_num <= input_n", "none.");
    QK_ASSERT_AT(pooled_h > 0, kLayer, 1977, "pooled_h > 0", "none.");
    QK_ASSERT_AT(pooled_w > 0, kLayer, 1978, "pooled_w > 0", "none.");
    QK_ASSERT_AT(0.0f < spatial_scale && spatial_scale <= 1.0f, kLayer, 1979,
                 "0.0f < spatial_scale && spatial_scale <= 1.0f", "none.");

    // The whole ROI array lies in global memory before the processor reads it.
    const uint64_t roi_bytes = 4ull * (uint64_t)roi_len * (uint64_t)roi_num;
    QK_ASSERT_AT(qk::roi::inside_global(rois_addr, roi_bytes), kLayer, __LINE__,
                 "rois_addr + 4 * roi_len * roi_num <= global memory end", "none.");
    const uint64_t line = (uint64_t)tpu_cache_line_size();
    tpu_invalidate_cache(rois_addr, (roi_bytes + line - 1) / line * line);
    std::vector<float> rois((size_t)roi_len * roi_num);
    memcpy(rois.data(), tpu_global_mem_addr(rois_addr), roi_bytes);
    if (roi_len == 5) {
        for (int i = 0; i < roi_num; i++) {
            const float b = rois[5 * (size_t)i];
            QK_ASSERT_AT(0 <= b && b < (float)input_n, kLayer, 1987,
                         "0 <= roi_data[5 * i] && roi_data[5 * i] < input_n",
                         "roi_batch_id out of range");
        }
    }
    const int64_t pooled_size = (int64_t)pooled_h * pooled_w;
    if (position_sensitive)
        QK_ASSERT_AT(input_c % pooled_size == 0, kLayer, 1994, "input_c % pooled_size == 0",
                     "input channels must be a multiple of pooling height * pooling width");
    const int C_out = position_sensitive ? (int)(input_c / pooled_size) : input_c;

    // The feature map and the output lie in global memory.
    const int es = elem_size(dtype);
    const uint64_t image_bytes = (uint64_t)input_c * input_h * input_w * es;
    const uint64_t block_bytes = (uint64_t)C_out * pooled_size * es;
    QK_ASSERT_AT(qk::roi::inside_global(input_addr, image_bytes * (uint64_t)input_n), kLayer,
                 __LINE__, "input inside global memory", "none.");
    QK_ASSERT_AT(qk::roi::inside_global(output_addr, block_bytes * (uint64_t)roi_num), kLayer,
                 __LINE__, "output inside global memory", "none.");

    for (int i = 0; i < roi_num; i++) {
        tpu_poll();
        const float *r = rois.data() + (size_t)roi_len * i;
        const float *box = roi_len == 5 ? r + 1 : r;
        const int b = roi_len == 5 ? (int)r[0] : i;
        const global_addr_t image = input_addr + (uint64_t)b * image_bytes;
        const global_addr_t out = output_addr + (uint64_t)i * block_bytes;
        if (position_sensitive) {
            const float start_w = roundf(box[0]) * spatial_scale;
            const float start_h = roundf(box[1]) * spatial_scale;
            const float roi_w = (roundf(box[2]) + 1.0f) * spatial_scale - start_w;
            const float roi_h = (roundf(box[3]) + 1.0f) * spatial_scale - start_h;
            const float bin_h = std::max(roi_h, 0.1f) / (float)pooled_h;
            const float bin_w = std::max(roi_w, 0.1f) / (float)pooled_w;
            per_batch_ps(image, out, input_h, input_w, C_out, pooled_h, start_h, start_w, bin_h,
                         bin_w, pooled_w, dtype);
        } else {
            const float x1 = roundf(spatial_scale * box[0]), y1 = roundf(spatial_scale * box[1]);
            const float x2 = roundf(spatial_scale * box[2]), y2 = roundf(spatial_scale * box[3]);
            const float roi_h = y2 > y1 ? y2 - y1 + 1.0f : 1.0f;
            const float roi_w = x2 > x1 ? x2 - x1 + 1.0f : 1.0f;
            per_batch_nps(image, out, input_c, input_h, input_w, pooled_h, pooled_w, y1, x1,
                          roi_h / (float)pooled_h, roi_w / (float)pooled_w, dtype);
        }
    }
}

void api_roi_pooling_global(const tensor_spec_t *input_specs, const tensor_spec_t *output_specs,
                            const roipooling_global_param_t *param) {
    roipooling_global_param_t p;
    memcpy(&p, param, sizeof(p));
    const tensor_spec_t &in = input_specs[0];
    const tensor_spec_t &rois = input_specs[1];
    const data_type_t dtype = tpu_type_convert((qk_data_type_t)in.dtype);
    nodechip_roi_pooling(in.addr, rois.addr, output_specs[0].addr, in.shape[0], in.shape[1],
                         in.shape[2], in.shape[3], rois.shape[0], rois.shape[1], p.pooled_h,
                         p.pooled_w, p.spatial_scale, p.position_sensitive, dtype);
}

void qk::api_roi_pooling_request(const void *record) {
    qk_api_roi_pooling_t api;
    memcpy(&api, record, sizeof(api));
    nodechip_roi_pooling(api.input_addr, api.rois_addr, api.output_addr, api.input_n,
                         api.input_c, api.input_h, api.input_w, api.roi_num, api.roi_len,
                         api.pooled_h, api.pooled_w, api.spatial_scale, api.position_sensitive,
                         tpu_type_convert((qk_data_type_t)api.dtype));
}
