#ifndef ATOMIC_ROI_WINDOW_H
#define ATOMIC_ROI_WINDOW_H

// The two ROI models of the pooling/depthwise family (bd_func 1): the ROI
// depthwise (eu_type 5) and the ROI average and max pooling (eu_type 6, 7).
// Their command records, and the window cutting they share.
//
// Both apply one kh x kw window per region of interest of a table in lane 0
// (four unsigned 16-bit values x0, y0, x1, y1 per region) to every (batch
// item, channel) plane, and write one result row of output_w elements per
// plane. Window tap (ky, kx) of a region reads plane element (y0 + ky,
// x0 + kx) when that position lies inside the region (x0 + kx <= x1,
// y0 + ky <= y1) and inside the plane (below input_h, input_w); every other
// tap takes the command's constant. No tap ever reads outside the plane.

#include <stdint.h>
#include <string.h>

#include "atomic_pooling_depthwise_core.h"
#include "base_def.h"
#include "cmodel_memory.h"
#include "cmodel_tensor_view.h"
#include "model_host_arrays.h"

// The ROI depthwise command as atomic_roi_depthwise reads it.
typedef struct ROI_DEPTHWISE_PARAM {
    uint32_t input_addr;
    uint32_t weight_addr;    // kernels, or the constant kernel value
    uint32_t roi_addr;       // the ROI table, lane 0
    uint32_t output_addr;
    uint32_t input_n;
    uint32_t input_c;
    uint32_t input_h;
    uint32_t input_w;
    uint32_t output_h;       // always 1
    uint32_t output_w;       // regions, the result width
    uint32_t kh;
    uint32_t kw;
    uint32_t roi_const_val;  // value of taps outside a region
    uint8_t input_sign;
    uint8_t weight_sign;
    uint8_t kernel_is_const;
    uint8_t kernel_rotate;
    uint32_t input_prec;     // PREC of input and kernel
    uint32_t output_prec;    // PREC of the result
    uint32_t rshift_num;     // always 0
    uint32_t round_mode;     // always 0
    uint64_t lane_mask;      // lanes that receive the result
} ROI_DEPTHWISE_PARAM;

// The ROI pooling command as atomic_roi_pooling reads it.
typedef struct ROI_POOL_PARAM {
    uint32_t input_addr;
    uint32_t roi_addr;       // the ROI table, lane 0
    uint32_t output_addr;
    uint32_t input_n;
    uint32_t input_c;
    uint32_t input_h;
    uint32_t input_w;
    uint32_t output_h;       // always 1
    uint32_t output_w;       // regions, the result width
    uint32_t kh;
    uint32_t kw;
    DataUnion scale;         // factor of the average, in the input's format
    uint32_t pad_value;      // value of taps outside a region (low 1, 2 or 4 bytes)
    uint8_t input_sign;
    uint32_t input_prec;
    uint32_t output_prec;
    uint8_t average;         // eu_type 6
    uint32_t rshift_num;     // always 0
    uint32_t round_mode;     // always ROUND_UP
    uint64_t lane_mask;
} ROI_POOL_PARAM;

namespace qk::model {

// Bytes of one lane of local memory, the bound of every operand.
inline constexpr uint64_t kRoiLaneBytes = 1u << 18;

// Window elements the models cut per core call: regions are cut and reduced
// in blocks, so host memory stays bounded by the window, not by the count of
// regions.
inline constexpr uint64_t kRoiBlockElems = 1u << 16;

// What a region's window reads of a plane: taps (ky, kx) with ky < rows and
// kx < cols read element (y0 + ky, x0 + kx); all others take the constant.
// rows and cols are both 0 or both positive.
struct roi_extent {
    uint32_t x0;
    uint32_t y0;
    uint32_t rows;  // 0 .. kh
    uint32_t cols;  // 0 .. kw
};

// Taps of one axis that read the plane: positions first .. first + k - 1
// that are at most last and below size.
inline uint32_t roi_reach(uint32_t first, uint32_t last, uint32_t size, uint32_t k) {
    int64_t end = (int64_t)last + 1;
    if (end > (int64_t)size) end = size;
    const int64_t n = end - (int64_t)first;
    if (n <= 0) return 0;
    return n < (int64_t)k ? (uint32_t)n : k;
}

// The extents of count regions from the gathered table (x0, y0, x1, y1 per
// region).
inline void roi_extents(const uint16_t *table, uint64_t count, uint32_t input_h,
                        uint32_t input_w, uint32_t kh, uint32_t kw, roi_extent *out) {
    for (uint64_t r = 0; r < count; r++) {
        const uint16_t *q = table + 4 * r;
        out[r].x0 = q[0];
        out[r].y0 = q[1];
        out[r].cols = roi_reach(q[0], q[2], input_w, kw);
        out[r].rows = roi_reach(q[1], q[3], input_h, kh);
        // A window that reads no column reads no row either.
        if (out[r].cols == 0 || out[r].rows == 0) out[r].cols = out[r].rows = 0;
    }
}

// Cuts the windows of count regions out of one plane (input_w elements per
// row), window after window, kh x kw elements each in row order.
template <typename T>
void roi_cut_windows(const T *plane, uint32_t input_w, const roi_extent *rois, uint64_t count,
                     uint32_t kh, uint32_t kw, T fill, T *dst) {
    for (uint64_t r = 0; r < count; r++) {
        const roi_extent &e = rois[r];
        T *win = dst + r * (uint64_t)kh * kw;
        if (e.rows > 0) {
            const T *src = plane + (uint64_t)e.y0 * input_w + e.x0;
            for (uint32_t ky = 0; ky < e.rows; ky++, win += kw, src += input_w) {
                memcpy(win, src, (size_t)e.cols * sizeof(T));
                for (uint32_t kx = e.cols; kx < kw; kx++) win[kx] = fill;
            }
        }
        for (uint64_t k = 0, n = (uint64_t)(kh - e.rows) * kw; k < n; k++) win[k] = fill;
    }
}

// Regions per block for windows of taps elements.
inline uint64_t roi_block(uint64_t taps, uint64_t regions) {
    uint64_t b = taps ? kRoiBlockElems / taps : regions;
    if (b == 0) b = 1;
    return b < regions ? b : regions;
}

// Bytes one lane holds of an (n, c) operand of plane elements per channel,
// es bytes each.
inline uint64_t roi_lane_bytes(uint64_t n, uint64_t c, uint64_t plane, int es) {
    return n * ((c + NPU_NUM - 1) / NPU_NUM) * plane * (uint64_t)es;
}

// Gathers the table of regions regions, the compact INT16 (1, regions, 1, 4)
// tensor at roi_addr, into an array of table_slot and returns their extents,
// an array of ext_slot.
inline const roi_extent *roi_gather_extents(const local_mem *mem, command_arrays &arrays,
                                            int table_slot, int ext_slot, uint32_t roi_addr,
                                            uint32_t regions, uint32_t input_h, uint32_t input_w,
                                            uint32_t kh, uint32_t kw) {
    uint16_t *table = (uint16_t *)arrays.get(table_slot, 4ull * regions, 2);
    pd_gather(mem, table, 1, regions, 1, 4, roi_addr, STRIDE_MODE_COMPACT, INT16);
    roi_extent *ext = (roi_extent *)arrays.get(ext_slot, regions, (int)sizeof(roi_extent));
    roi_extents(table, regions, input_h, input_w, kh, kw, ext);
    return ext;
}

// For every plane i of planes (input_h x input_w elements each, one after the
// other): cuts the windows of the regions a block at a time into an array of
// slot and calls reduce(windows, i, count, first region of the block).
template <typename T, typename Reduce>
void roi_for_each_block(command_arrays &arrays, int slot, const T *input, uint64_t planes,
                        uint32_t input_h, uint32_t input_w, const roi_extent *ext,
                        uint64_t regions, uint32_t kh, uint32_t kw, T fill, Reduce reduce) {
    const uint64_t taps = (uint64_t)kh * kw, plane = (uint64_t)input_h * input_w;
    const uint64_t block = roi_block(taps, regions);
    T *win = (T *)arrays.get(slot, block * taps, (int)sizeof(T));
    for (uint64_t i = 0; i < planes; i++) {
        for (uint64_t r0 = 0; r0 < regions; r0 += block) {
            const uint64_t count = regions - r0 < block ? regions - r0 : block;
            roi_cut_windows<T>(input + i * plane, input_w, ext + r0, count, kh, kw, fill, win);
            reduce((const T *)win, i, (int)count, r0);
        }
    }
}

}  // namespace qk::model

#endif
