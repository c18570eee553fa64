// ROI pooling: the processor reads and checks every ROI record and plans each
// ROI's bins and slices against local memory; the tensor engine computes the
// ROI's bin table (and, position-sensitive, the reciprocals of the bins'
// element counts), which DMA writes to L2 SRAM; the engines then load the
// input windows and the bin records and pool every bin: the maximum of its
// input rectangle (plain form) or the average of its own input channel
// (position-sensitive form). With the model off the commands are only
// recorded. Every address is checked against global memory through
// roi_value_util.h.
#include "nodechip_roi_pooling.h"

#include <float.h>
#include <math.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "api_route.h"
#include "global_layer_util.h"
#include "qk_fatal.h"
#include "roi_value_util.h"
#include "tpu_bdc_eltwise.h"
#include "tpu_bdc_pool.h"
#include "tpu_bdc_seq.h"
#include "tpu_bdc_sfu.h"
#include "tpu_chip.h"
#include "tpu_gdma.h"
#include "tpu_kernel.h"
#include "tpu_utils.h"

static constexpr const char *QK_SRC_PATH = "firmware_core/src/global_layer/nodechip_roi_pooling";

namespace {

using qk::roi::elem_size;

constexpr const char *kLayer = "nodechip_roi_pooling";
constexpr const char *kNps = "nodechip_roi_pooling_per_batch_nps";
constexpr const char *kPs = "nodechip_roi_pooling_per_batch_ps";
constexpr int kNpuNum = 64;

int bank_bytes() { return tpu_local_mem_size_per_npu() / tpu_bank_num(); }

using qk::gl::align_up;

// Bin p of one direction: input positions [start, end) of the bin, clamped
// to [0, size]. The processor needs them for the shapes of its loads; the
// bin table itself is built on the tensor engine.
struct bin_range {
    int start, end;
};

int clamp_to(float v, int size) {
    if (!(v > 0.f)) return 0;
    return v >= (float)size ? size : (int)v;
}

// The bins of one direction, in the same FP32 steps as the tensor engine:
// floor(p x bin + start) to ceil((p + 1) x bin + start).
std::vector<bin_range> bin_ranges(int count, int size, float start, float bin) {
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
    // Saturating: bins past the int64 range hold at its end, which no lane fits.
    const int64_t records =
        qk::gl::add_sat(qk::gl::mul_sat((int64_t)4 * pooled_h, pooled_w), kNpuNum - 1) /
        kNpuNum * 2;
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

scalar_t f32_const(float v) {
    scalar_t c{};
    c.f32 = v;
    return c;
}

// One direction of a block of bins on the tensor engine, FP32 in lane 0: for
// bins p = first .. first + count - 1, start = clamp(floor(p x bin +
// start0), 0, size) into off_buf and end = clamp(ceil((p + 1) x bin +
// start0), 0, size) - 1 into end_buf, both relative to the block's first
// start clamped to size - 1 (slot mode 0), or moved to slot k x max_bin with
// the bin's extent kept (slot mode 1, k the bin's index in the block). An
// empty bin's end lies one below its start; both move up by one, so no value
// is negative and the pooling still reads nothing of the bin. tmp holds
// count INT32 values.
void gen_bins_of_roi_1d(local_addr_t end_buf, local_addr_t off_buf, local_addr_t tmp, int first,
                        int count, int size, int slot_mode, float start, float bin) {
    const dim4 v = {1, 1, 1, count};
    tpu_bdc_arithmetic_sequence_bcast(tmp, 1, first, 1, count);
    tpu_bdc_cast(off_buf, tmp, &v, nullptr, nullptr, DT_FP32, DT_INT32, RM_HALF_TO_EVEN);
    tpu_bdc_fp_add_C(end_buf, off_buf, f32_const(1.0f), &v, nullptr, nullptr, DT_FP32);
    for (const local_addr_t a : {off_buf, end_buf}) {
        tpu_bdc_fp_mul_C(a, a, f32_const(bin), &v, nullptr, nullptr, DT_FP32);
        tpu_bdc_fp_add_C(a, a, f32_const(start), &v, nullptr, nullptr, DT_FP32);
    }
    tpu_bdc_fp_floor(off_buf, off_buf, &v, nullptr, nullptr, DT_FP32);
    tpu_bdc_fp_ceil(end_buf, end_buf, &v, nullptr, nullptr, DT_FP32);
    for (const local_addr_t a : {off_buf, end_buf}) {
        tpu_bdc_max_C(a, a, f32_const(0.0f), &v, nullptr, nullptr, DT_FP32);
        tpu_bdc_min_C(a, a, f32_const((float)size), &v, nullptr, nullptr, DT_FP32);
    }
    if (slot_mode == 0) {
        const int origin = std::min(clamp_to(floorf((float)first * bin + start), size), size - 1);
        tpu_bdc_fp_sub_C(off_buf, off_buf, f32_const((float)origin), &v, nullptr, nullptr,
                         DT_FP32);
        tpu_bdc_fp_sub_C(end_buf, end_buf, f32_const((float)origin + 1.0f), &v, nullptr, nullptr,
                         DT_FP32);
    } else {
        tpu_bdc_fp_sub(end_buf, end_buf, off_buf, &v, nullptr, nullptr, nullptr, DT_FP32);
        tpu_bdc_arithmetic_sequence_bcast(tmp, 1, 0, max_bin(size, bin), count);
        tpu_bdc_cast(off_buf, tmp, &v, nullptr, nullptr, DT_FP32, DT_INT32, RM_HALF_TO_EVEN);
        tpu_bdc_fp_add(end_buf, end_buf, off_buf, &v, nullptr, nullptr, nullptr, DT_FP32);
        tpu_bdc_fp_sub_C(end_buf, end_buf, f32_const(1.0f), &v, nullptr, nullptr, DT_FP32);
    }
    const select_operand_t e = {0, end_buf}, s = {0, off_buf};
    const select_operand_t one = {1, f32_const(1.0f).u32}, none = {1, 0};
    tpu_bdc_less_select(tmp, &e, &s, &one, &none, &v, DT_FP32, DT_FP32);
    tpu_bdc_fp_add(off_buf, off_buf, tmp, &v, nullptr, nullptr, nullptr, DT_FP32);
    tpu_bdc_fp_add(end_buf, end_buf, tmp, &v, nullptr, nullptr, nullptr, DT_FP32);
}

// One slice of the bins of a ROI: bin rows i0 .. i0 + nh - 1 and columns
// j0 .. j0 + nw - 1, and where its records and reciprocals lie in L2 SRAM.
struct bin_slice {
    int i0, nh, j0, nw;
    uint64_t records, recips;
};

// The bin slices of a ROI in the order the pipeline runs them, with their
// places in the table: the records of each slice, then (recip_size > 0) the
// reciprocals of its counts, each on a 64-byte line. The table must fit the
// L2 SRAM.
std::vector<bin_slice> table_slices(const char *func, int PH, int PW, int phslice, int pwslice,
                                    int recip_size) {
    std::vector<bin_slice> slices;
    uint64_t bytes = 0;
    for (int i0 = 0; i0 < PH; i0 += phslice)
        for (int j0 = 0; j0 < PW; j0 += pwslice) {
            bin_slice sl{i0, std::min(phslice, PH - i0), j0, std::min(pwslice, PW - j0), 0, 0};
            const int64_t q = (int64_t)sl.nh * sl.nw;
            sl.records = bytes;
            sl.recips = sl.records + (uint64_t)align_up(q * 8, 64);
            bytes = sl.recips + (uint64_t)align_up(q * recip_size, 64);
            slices.push_back(sl);
        }
    QK_ASSERT_AT(bytes <= (uint64_t)tpu_l2_sram_size(), func, __LINE__,
                 "bin table fits the L2 SRAM", "none.");
    return slices;
}

// The input window of a slice's bins, rows [hs, he) and columns [ws, we).
struct slice_window {
    int hs, he, ws, we;
};

slice_window window_of(const bin_slice &sl, const std::vector<bin_range> &rows,
                       const std::vector<bin_range> &cols) {
    return {rows[(size_t)sl.i0].start, rows[(size_t)(sl.i0 + sl.nh - 1)].end,
            cols[(size_t)sl.j0].start, cols[(size_t)(sl.j0 + sl.nw - 1)].end};
}

// A slice whose window is empty pools to zeros: a constant fill of its
// output block instead of the pipeline. True when it was filled.
bool fill_empty_slice(const slice_window &w, global_addr_t dst, const dim4 *oshape,
                      const dim4 *ostride, data_type_t dtype) {
    if (w.he > w.hs && w.we > w.ws) return false;
    tpu_gdma_set_C_system(dst, scalar_t{}, oshape, ostride, dtype);
    return true;
}

// How the table of a ROI is built: the slot mode, the rows added per bin of
// a slice (the tall window of the position-sensitive form, else 0), and
// whether the reciprocals of the counts follow the records, in which type.
struct table_form {
    int slot_mode;
    int row_shift;
    bool recips;
    data_type_t dtype;
};

// The bin table of one ROI, on the tensor engine and written to L2 SRAM by
// DMA. Per slice, gen_bins_of_roi_1d gives the rows and the columns of its
// bins; the records (w_start, h_start, w_end, h_end as UINT16, bin
// k = i x nw + j at byte 8 k) are cast from them, with k x row_shift added to
// the rows; with recips set, the element counts of the bins, (w_end - w_start
// + 1) x (h_end - h_start + 1) and at least 1, and their reciprocals (three
// refinement steps, then in the data type) follow. Lane 0 holds the scratch.
void preprocess_bins_of_roi(global_addr_t table, const std::vector<bin_slice> &slices, int H,
                            int W, int phslice, int pwslice, float start_h, float start_w,
                            float bin_h, float bin_w, const table_form &form) {
    const int64_t nv = std::max(phslice, pwslice), q_max = (int64_t)phslice * pwslice;
    int64_t at = 0;
    auto take = [&](int64_t bytes) {
        const local_addr_t a = (local_addr_t)at;
        at += align_up(bytes, 64);
        return a;
    };
    const local_addr_t row_s = take(4 * phslice), row_e = take(4 * phslice);
    const local_addr_t col_s = take(4 * pwslice), col_e = take(4 * pwslice);
    const local_addr_t tmp = take(4 * std::max(nv, q_max));
    const local_addr_t g0 = take(4 * q_max), g1 = take(4 * q_max), g2 = take(4 * q_max);
    const local_addr_t w0 = take(form.recips ? 4 * q_max : 0);
    const local_addr_t w1 = take(form.recips ? 4 * q_max : 0);
    const local_addr_t recs = take(8 * q_max);
    QK_ASSERT_AT(at <= tpu_local_mem_size_per_npu(), "preprocess_bins_of_roi", __LINE__,
                 "bin table scratch fits local memory", "none.");
    for (const bin_slice &sl : slices) {
        const int q = sl.nh * sl.nw;
        gen_bins_of_roi_1d(row_e, row_s, tmp, sl.i0, sl.nh, H, form.slot_mode, start_h, bin_h);
        gen_bins_of_roi_1d(col_e, col_s, tmp, sl.j0, sl.nw, W, form.slot_mode, start_w, bin_w);
        const dim4 grid = {1, 1, sl.nh, sl.nw};
        const dim4 by_row = {q, q, 1, 0}, by_col = {q, q, 0, 1}, dense = {q, q, sl.nw, 1};
        const dim4 rec_stride = {4 * q, 4 * q, 4 * sl.nw, 4};
        tpu_bdc_cast(recs, col_s, &grid, &rec_stride, &by_col, DT_UINT16, DT_FP32,
                     RM_HALF_TO_EVEN);
        tpu_bdc_cast(recs + 4, col_e, &grid, &rec_stride, &by_col, DT_UINT16, DT_FP32,
                     RM_HALF_TO_EVEN);
        if (form.row_shift != 0) {
            // Bin k reads the rows of its own channel, k x row_shift further down.
            const dim4 v = {1, 1, 1, q};
            tpu_bdc_arithmetic_sequence_bcast(tmp, 1, 0, form.row_shift, q);
            tpu_bdc_cast(g2, tmp, &v, nullptr, nullptr, DT_FP32, DT_INT32, RM_HALF_TO_EVEN);
            tpu_bdc_fp_add(g0, row_s, g2, &grid, &dense, &by_row, &dense, DT_FP32);
            tpu_bdc_fp_add(g1, row_e, g2, &grid, &dense, &by_row, &dense, DT_FP32);
            tpu_bdc_cast(recs + 2, g0, &grid, &rec_stride, &dense, DT_UINT16, DT_FP32,
                         RM_HALF_TO_EVEN);
            tpu_bdc_cast(recs + 6, g1, &grid, &rec_stride, &dense, DT_UINT16, DT_FP32,
                         RM_HALF_TO_EVEN);
        } else {
            tpu_bdc_cast(recs + 2, row_s, &grid, &rec_stride, &by_row, DT_UINT16, DT_FP32,
                         RM_HALF_TO_EVEN);
            tpu_bdc_cast(recs + 6, row_e, &grid, &rec_stride, &by_row, DT_UINT16, DT_FP32,
                         RM_HALF_TO_EVEN);
        }
        const dim4 rshape = {1, 1, 1, 4 * q};
        dim4 rstride;
        tpu_compact_stride(&rstride, 0, &rshape);
        tpu_gdma_cpy_L2S(table + sl.records, recs, &rshape, &rstride, &rstride, DT_UINT16);
        if (!form.recips) continue;
        const dim4 cv = {1, 1, 1, sl.nw}, rv = {1, 1, 1, sl.nh}, v = {1, 1, 1, q};
        tpu_bdc_fp_sub(col_e, col_e, col_s, &cv, nullptr, nullptr, nullptr, DT_FP32);
        tpu_bdc_fp_add_C(col_e, col_e, f32_const(1.0f), &cv, nullptr, nullptr, DT_FP32);
        tpu_bdc_fp_sub(row_e, row_e, row_s, &rv, nullptr, nullptr, nullptr, DT_FP32);
        tpu_bdc_fp_add_C(row_e, row_e, f32_const(1.0f), &rv, nullptr, nullptr, DT_FP32);
        tpu_bdc_fp_mul(g2, row_e, col_e, &grid, &dense, &by_row, &by_col, DT_FP32);
        // An empty bin counts 1: its sum is 0, and so is its average.
        tpu_bdc_max_C(g2, g2, f32_const(1.0f), &v, nullptr, nullptr, DT_FP32);
        // Three refinement steps, and a compensating round that keeps the
        // estimate with the smaller residual, so that a count of 1 gives 1.
        tpu_bdc_fp32_tunable_compensate_reciprocal(g0, g2, g1, w0, w1, &v, nullptr, 3, 1);
        if (form.dtype != DT_FP32)
            tpu_bdc_cast(g0, g0, &v, nullptr, nullptr, form.dtype, DT_FP32, RM_HALF_TO_EVEN);
        tpu_gdma_cpy_L2S(table + sl.recips, g0, &v, nullptr, nullptr, form.dtype);
    }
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

    const std::vector<bin_range> rows = bin_ranges(PH, H, y1, bin_h);
    const std::vector<bin_range> cols = bin_ranges(PW, W, x1, bin_w);
    const std::vector<bin_slice> slices =
        table_slices(kNps, PH, PW, info.phslice, info.pwslice, 0);
    const global_addr_t table = tpu_l2_sram_get_start_addr();
    preprocess_bins_of_roi(table, slices, H, W, info.phslice, info.pwslice, y1, x1, bin_h, bin_w,
                           {0, 0, false, dtype});

    const int es = tpu_data_type_size(dtype);
    const dim4 gstride = {C * H * W, H * W, W, 1};
    const dim4 ostride = {C * PH * PW, PH * PW, PW, 1};
    scalar_t pad{};
    pad.u32 = lowest_bits(dtype);
    int step = 0;
    const int per_slice = info.cgroups * kNpuNum;
    for (int c0 = 0; c0 < C; c0 += per_slice) {
        const int cc = std::min(per_slice, C - c0);
        for (const bin_slice &sl : slices) {
            const int i0 = sl.i0, nh = sl.nh, j0 = sl.j0, nw = sl.nw;
            const slice_window w = window_of(sl, rows, cols);
            const int hs = w.hs, he = w.he, ws = w.ws, we = w.we;
            const dim4 oshape = {1, cc, nh, nw};
            const global_addr_t dst = out + (((uint64_t)c0 * PH + i0) * PW + j0) * es;
            if (fill_empty_slice(w, dst, &oshape, &ostride, dtype)) continue;
            const int ping = step++ % 2;
            const local_addr_t win = (local_addr_t)(ping * 3 * bank);
            const local_addr_t res = (local_addr_t)(6 * bank + ping * 2 * bank);
            const local_addr_t recs = (local_addr_t)(12 * bank + ping * 3 * bank);
            const dim4 wshape = {1, cc, he - hs, we - ws};
            tpu_gdma_cpy_S2L(win, image + (((uint64_t)c0 * H + hs) * W + ws) * es, &wshape,
                             nullptr, &gstride, dtype);
            const dim4 rshape = {1, nh * nw, 1, 4};
            dim4 rstride;
            tpu_compact_stride(&rstride, 0, &rshape);
            tpu_gdma_cpy_S2L(recs, table + sl.records, &rshape, &rstride, nullptr, DT_UINT16);
            const dim2 kernel = {mbh, mbw};
            tpu_bdc_fp_roi_max_pool2d(res, win, recs, &wshape, nh * nw, &kernel, dtype, pad);
            const dim4 pshape = {1, cc, 1, nh * nw};
            const select_operand_t v = {0, res}, low = {1, pad.u32}, z = {1, 0};
            tpu_bdc_equal_select(res, &v, &low, &z, &v, &pshape, dtype, dtype);
            tpu_gdma_cpy_L2S(dst, res, &oshape, &ostride, nullptr, dtype);
        }
    }
}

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

    const std::vector<bin_range> rows = bin_ranges(PH, H, start_h, bin_h);
    const std::vector<bin_range> cols = bin_ranges(PW, W, start_w, bin_w);
    const int es = tpu_data_type_size(dtype);
    const std::vector<bin_slice> slices =
        table_slices(kPs, PH, PW, info.phslice, info.pwslice, es);
    const global_addr_t table = tpu_l2_sram_get_start_addr();
    preprocess_bins_of_roi(table, slices, H, W, info.phslice, info.pwslice, start_h, start_w,
                           bin_h, bin_w, {slots ? 1 : 0, slots ? 0 : H, true, dtype});

    const int view_c = PH * PW * H * W;
    const dim4 ostride = {C_out * PH * PW, PH * PW, PW, 1};
    scalar_t zero{}, one{};
    one.u32 = dtype == DT_FP32 ? 0x3f800000u : dtype == DT_FP16 ? 0x3c00u : 0x3f80u;
    const int per_slice = info.cgroups * kNpuNum;
    int step = 0;
    for (int c0 = 0; c0 < C_out; c0 += per_slice) {
        const int cc = std::min(per_slice, C_out - c0);
        for (const bin_slice &sl : slices) {
            const slice_window w = window_of(sl, rows, cols);
            const int hs = w.hs, he = w.he, ws = w.ws, we = w.we;
            const int q = sl.nh * sl.nw;
            const uint64_t k0 = ((uint64_t)c0 * PH + sl.i0) * PW + sl.j0;
            const dim4 oshape = {1, cc, sl.nh, sl.nw};
            const global_addr_t dst = out + (((uint64_t)c0 * PH + sl.i0) * PW + sl.j0) * es;
            if (fill_empty_slice(w, dst, &oshape, &ostride, dtype)) continue;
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
