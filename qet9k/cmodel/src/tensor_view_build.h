#ifndef TENSOR_VIEW_BUILD_H
#define TENSOR_VIEW_BUILD_H

// The builders of local-memory views, inline: the models that build views
// for every command (the element-wise arithmetic road straight on local
// memory) take them without a call, and tensor_info_generate,
// view_lane_extent and the direct views are these same functions.

#include <stdint.h>

#include <algorithm>

#include "atomic_utils.h"
#include "base_def.h"
#include "cmodel_tensor_view.h"
#include "qk_fatal.h"

namespace qk::view_build {

// The checks of these builders print the views' own file.
inline constexpr const char *QK_SRC_PATH = "qet9k/cmodel/src/cmodel_common";

inline constexpr int64_t kLaneBytes = 1 << NPU_SHIFT;
inline constexpr uint32_t kLaneOffsetMask = kLaneBytes - 1;
inline constexpr uint32_t kLocalDeviceBit = (uint32_t)LOCAL_MEM_START_ADDR;

// The view of tensor_info_generate, every field written once (those a
// stride mode does not set as zero).
[[gnu::always_inline]] inline void build_tensor_info(uint32_t n, uint32_t c, uint32_t h,
                                                     uint32_t w, uint32_t address,
                                                     int stride_mode, const int32_t *stride,
                                                     int prec, tensor_info *info) {
    info->n = n;
    info->c = c;
    info->h = h;
    info->w = w;
    info->n_stride = info->c_stride = info->h_stride = info->w_stride = 0;
    info->address = address;
    info->prec = prec;
    info->is_matrix = 0;
    info->last_w = 0;
    // Lane bits for the stride computation: device bit removed, 14 bits kept.
    const uint64_t start_lane = ((address & ~kLocalDeviceBit) >> NPU_SHIFT) & 0x3fff;
    const uint64_t lanes_used = (start_lane + c + NPU_NUM - 1) / NPU_NUM;
    const uint64_t hw = (uint64_t)h * w;
    switch (stride_mode) {
    case STRIDE_MODE_ALIGNED:
    case STRIDE_MODE_COMPACT: {
        // Aligned channels round up to a whole lane row (64, 32 or 16
        // elements: a power of two, so no division).
        uint64_t cs = hw;
        if (stride_mode == STRIDE_MODE_ALIGNED) {
            const uint64_t eu = (uint64_t)get_eu_num(prec);
            cs = (hw + eu - 1) & ~(eu - 1);
        }
        info->w_stride = 1;
        info->h_stride = (int32_t)w;
        info->c_stride = (int32_t)cs;
        info->n_stride = (int32_t)(cs * lanes_used);
        return;
    }
    case STRIDE_MODE_CHANNEL:
        info->c_stride = 1;
        return;
    case STRIDE_MODE_EXPLICIT:
        QK_ASSERT_AT(stride != nullptr, "tensor_info_generate", __LINE__, "stride != __null",
                     "none.");
        info->n_stride = stride[0];
        info->c_stride = stride[1];
        info->h_stride = stride[2];
        info->w_stride = stride[3];
        return;
    default:
        QK_ASSERT_AT(false, "tensor_info_generate", __LINE__, "0", "unknow short str");
    }
}

// view_lane_extent in integers of type I, wide enough for every product and
// sum of the view's sizes and strides.
template <typename I>
[[gnu::always_inline]] inline bool lane_extent_in(const tensor_info *info, int elem_bytes, lane_extent *extent) {
    const uint32_t start_lane = (info->address >> NPU_SHIFT) & (NPU_NUM - 1);
    const uint32_t base = info->address & kLaneOffsetMask;
    const I groups = ((I)start_lane + info->c - 1) / NPU_NUM + 1;
    const I spans[4] = {(groups - 1) * info->c_stride, (I)(info->n - 1) * info->n_stride,
                        (I)(info->h - 1) * info->h_stride, (I)(info->w - 1) * info->w_stride};
    I lo = 0, hi = 0;
    for (const I s : spans) {
        lo += std::min<I>(s, 0);
        hi += std::max<I>(s, 0);
    }
    const I eb = elem_bytes;
    const I lo_b = base + eb * lo, end_b = base + eb * hi + eb;
    // Element widths are powers of two but for odd callers: no division then.
    const uint32_t misaligned = (elem_bytes & (elem_bytes - 1)) == 0
                                    ? base & (uint32_t)(elem_bytes - 1)
                                    : base % (uint32_t)elem_bytes;
    if (lo_b < 0 || end_b > kLaneBytes || misaligned != 0) return false;
    extent->lo = (int64_t)lo_b;
    extent->end = (int64_t)end_b;
    return true;
}

// view_lane_extent, inlined into the direct views; the wide form (sizes of
// 2^24 or more) stays out of line.
bool lane_extent_wide(const tensor_info *info, int elem_bytes, lane_extent *extent);

[[gnu::always_inline]] inline bool lane_extent_of(const tensor_info *info, int elem_bytes,
                                                  lane_extent *extent) {
    if (info->n == 0 || info->c == 0 || info->h == 0 || info->w == 0) return false;
    // Sizes below 2^24 and elements of up to 8 bytes keep every span, sum and
    // byte count of the 32-bit strides below 2^61.
    constexpr uint32_t kSmall = 1u << 24;
    if (info->n < kSmall && info->c < kSmall && info->h < kSmall && info->w < kSmall &&
        elem_bytes > 0 && elem_bytes <= 8)
        return lane_extent_in<int64_t>(info, elem_bytes, extent);
    return lane_extent_wide(info, elem_bytes, extent);
}

// The direct views of both kinds: rows additionally lets a view of single
// rows step along w.
[[gnu::always_inline]] inline bool direct_view_in(uint32_t n, uint32_t c, uint32_t h, uint32_t w,
                                                  uint32_t addr, int mode, const int32_t *stride,
                                                  int prec, bool rows, direct_view *v) {
    if (mode == STRIDE_MODE_EXPLICIT && stride == nullptr) return false;
    if (mode < STRIDE_MODE_ALIGNED || mode > STRIDE_MODE_EXPLICIT || mode == STRIDE_MODE_CHANNEL)
        return false;
    build_tensor_info(n, c, h, w, addr, mode, stride, prec, &v->info);
    const tensor_info &i = v->info;
    v->width = model::view_bytesize(prec);
    v->start_lane = (i.address >> NPU_SHIFT) & (NPU_NUM - 1);
    const bool contiguous = i.w_stride == 1 && (i.h <= 1 || i.h_stride == (int32_t)i.w);
    if (!contiguous && !(rows && mode == STRIDE_MODE_EXPLICIT && h == 1 && i.w_stride >= 1))
        return false;
    return lane_extent_of(&i, v->width, &v->extent);
}

}  // namespace qk::view_build

#endif
