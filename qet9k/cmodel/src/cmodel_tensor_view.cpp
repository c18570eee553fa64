// Local-memory tensor views: view construction, the gathers and scatters every
// tensor-engine model goes through, and the per-command data dump.
#include "cmodel_tensor_view.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "atomic_utils.h"
#include "cmodel_dispatch.h"
#include "qk_fatal.h"
#include "short_copy.h"
#include "tensor_view_build.h"

static constexpr const char *QK_SRC_PATH = "qet9k/cmodel/src/cmodel_common";

namespace {

using qk::view_build::kLaneBytes;
using qk::view_build::kLaneOffsetMask;

const char *prec_name(int prec) {
    static constexpr const char *kNames[] = {"INT8", "FP16", "FP32", "INT16", "INT32", "BFP16"};
    return prec >= 0 && prec <= BFP16 ? kNames[prec] : "";
}

// Columns copied for channel ci: a matrix view keeps only its last width in
// the last lane slice.
uint32_t slice_width(const tensor_info *info, uint32_t ci) {
    if (info->is_matrix && info->last_w > 0 && ci + 1 == info->c)
        return std::min(info->w, (uint32_t)info->last_w);
    return info->w;
}

// One (n, c) block of a view: h rows of wcount elements inside one lane.
// Offsets are linear in hi and wi, so the four corners bound the block; they
// are computed wide so that no stride or index can wrap.
struct Block {
    int64_t first;   // byte offset of element (hi 0, wi 0) inside the lane
    bool inside;     // every element lies in [0, 0x3ffff]
};

template <typename T>
Block locate_block(const tensor_info *info, uint32_t base, uint64_t group, uint32_t ni,
                   uint32_t wcount) {
    const __int128 eb = sizeof(T);
    __int128 e0 = (__int128)group * info->c_stride + (__int128)ni * info->n_stride;
    __int128 hspan = (__int128)(info->h - 1) * info->h_stride;
    __int128 wspan = (__int128)(wcount - 1) * info->w_stride;
    __int128 lo = e0 + std::min<__int128>(hspan, 0) + std::min<__int128>(wspan, 0);
    __int128 hi = e0 + std::max<__int128>(hspan, 0) + std::max<__int128>(wspan, 0);
    __int128 lo_b = base + eb * lo, hi_b = base + eb * hi;
    Block b;
    b.inside = lo_b >= 0 && hi_b < kLaneBytes;
    b.first = b.inside ? (int64_t)(base + eb * e0) : 0;
    return b;
}

// h rows of kBytes bytes, hsb bytes apart in the lane, one after the other
// in the flat array.
template <size_t kBytes, bool kGather>
void copy_rows_of(uint8_t *p, uint8_t *flat, int64_t hsb, uint32_t h) {
    for (uint32_t hi = 0; hi < h; hi++, flat += kBytes, p += hsb) {
        if (kGather)
            memcpy(flat, p, kBytes);
        else
            memcpy(p, flat, kBytes);
    }
}

// Copies one block between the lane at p and the flat array at flat.
template <typename T, bool kGather>
void copy_block(uint8_t *p, uint8_t *flat, const tensor_info *info, uint32_t wcount) {
    const uint32_t h = info->h;
    const int64_t hsb = (int64_t)info->h_stride * (int64_t)sizeof(T);
    const int64_t wsb = (int64_t)info->w_stride * (int64_t)sizeof(T);
    const size_t row_bytes = (size_t)wcount * sizeof(T);
    if (info->w_stride == 1 && (h == 1 || info->h_stride == (int64_t)wcount)) {
        if (kGather)
            memcpy(flat, p, row_bytes * h);
        else
            memcpy(p, flat, row_bytes * h);
        return;
    }
    if (info->w_stride == 1) {
        // Short rows (a few elements of an interleaved view) without a
        // library call per row; the usual widths with their size known.
        switch (row_bytes) {
        case 4: copy_rows_of<4, kGather>(p, flat, hsb, h); return;
        case 8: copy_rows_of<8, kGather>(p, flat, hsb, h); return;
        case 12: copy_rows_of<12, kGather>(p, flat, hsb, h); return;
        case 16: copy_rows_of<16, kGather>(p, flat, hsb, h); return;
        case 32: copy_rows_of<32, kGather>(p, flat, hsb, h); return;
        case 64: copy_rows_of<64, kGather>(p, flat, hsb, h); return;
        default: break;
        }
        for (uint32_t hi = 0; hi < h; hi++, flat += row_bytes) {
            uint8_t *row = p + (int64_t)hi * hsb;
            if (kGather)
                qk::copy_short(flat, row, row_bytes);
            else
                qk::copy_short(row, flat, row_bytes);
        }
        return;
    }
    if (kGather && h >= 8 && wcount >= 8 && std::llabs(hsb) < std::llabs(wsb) &&
        std::llabs(hsb) <= 64) {
        // A transposed read (rows a few bytes apart, columns far apart): eight
        // rows at a time, column by column, so that each column's reads share
        // cache lines. A gather only reads the lane, so the order of its
        // copies changes nothing.
        uint32_t hi = 0;
        for (; hi + 8 <= h; hi += 8) {
            uint8_t *band = flat + (size_t)hi * wcount * sizeof(T);
            for (uint32_t wi = 0; wi < wcount; wi++) {
                const uint8_t *e = p + (int64_t)hi * hsb + (int64_t)wi * wsb;
                for (uint32_t k = 0; k < 8; k++, e += hsb)
                    memcpy(band + ((size_t)k * wcount + wi) * sizeof(T), e, sizeof(T));
            }
        }
        flat += (size_t)hi * wcount * sizeof(T);
        for (; hi < h; hi++) {
            const uint8_t *row = p + (int64_t)hi * hsb;
            for (uint32_t wi = 0; wi < wcount; wi++, flat += sizeof(T))
                memcpy(flat, row + (int64_t)wi * wsb, sizeof(T));
        }
        return;
    }
    for (uint32_t hi = 0; hi < h; hi++) {
        uint8_t *row = p + (int64_t)hi * hsb;
        for (uint32_t wi = 0; wi < wcount; wi++, flat += sizeof(T)) {
            uint8_t *e = row + (int64_t)wi * wsb;
            if (kGather)
                memcpy(flat, e, sizeof(T));
            else
                memcpy(e, flat, sizeof(T));
        }
    }
}

// Whether a lane is walked: every lane for a gather, the mask's lanes for a
// masked scatter.
bool lane_walked(uint32_t start_lane, uint64_t ci, uint64_t lane_mask, bool use_mask) {
    return !use_mask || ((lane_mask >> ((start_lane + ci) & (NPU_NUM - 1))) & 1);
}

// Whether any block the walk copies lies outside its lane, found from the
// shape before anything is copied. A block's offsets are linear in its n
// index and in its lane row, so over the blocks of one width the lowest and
// the highest offsets are those of the corner blocks: n index 0 and n - 1,
// the lane rows of the first and the last channel walked. A matrix view's
// last channel has a width of its own and is looked at apart.
template <typename T>
bool walk_leaves_lane(const tensor_info *info, uint64_t lane_mask, bool use_mask) {
    if (info->n == 0 || info->c == 0 || info->h == 0 || info->w == 0) return false;
    const uint32_t start_lane = (info->address >> NPU_SHIFT) & (NPU_NUM - 1);
    const uint32_t base = info->address & kLaneOffsetMask;
    // Channels [lo, hi) of width wcount: the first and the last walked lie
    // within NPU_NUM channels of either end, or no channel is walked.
    auto outside = [&](uint64_t lo, uint64_t hi, uint32_t wcount) {
        uint64_t first = hi, last = hi;
        for (uint64_t ci = lo; ci < hi && ci < lo + NPU_NUM; ci++)
            if (lane_walked(start_lane, ci, lane_mask, use_mask)) {
                first = ci;
                break;
            }
        if (first == hi) return false;
        for (uint64_t ci = hi; ci-- > first;)
            if (lane_walked(start_lane, ci, lane_mask, use_mask)) {
                last = ci;
                break;
            }
        for (const uint64_t ci : {first, last})
            for (const uint32_t ni : {0u, info->n - 1})
                if (!locate_block<T>(info, base, (start_lane + ci) / NPU_NUM, ni, wcount).inside)
                    return true;
        return false;
    };
    const uint32_t last_w = slice_width(info, info->c - 1);
    if (last_w == info->w) return outside(0, info->c, info->w);
    return outside(0, info->c - 1, info->w) || outside(info->c - 1, info->c, last_w);
}

// The walk shared by gathers and scatters: blocks in flat order, lanes
// outside the mask stepped over (scatters only). A view whose corners all lie
// inside the lane is checked once; any other view is checked from its corner
// blocks before the first block is copied (a walk over a vast view would
// otherwise copy every block before the first one outside), and block by
// block as it goes. A view of no elements copies and checks nothing, so it
// is not walked at all: with a zero height or width its n and c may still
// span billions of empty blocks.
template <typename T, bool kGather>
void walk_view(uint8_t *flat, uint8_t *const *lanes, const tensor_info *info, uint64_t lane_mask,
               bool use_mask, bool channel_major, const char *func, int line,
               const char *offset_expr) {
    if (info->n == 0 || info->c == 0 || info->h == 0 || info->w == 0) return;
    const uint32_t start_lane = (info->address >> NPU_SHIFT) & (NPU_NUM - 1);
    const uint32_t base = info->address & kLaneOffsetMask;
    qk::lane_extent extent;
    const bool all_inside = qk::view_lane_extent(info, (int)sizeof(T), &extent);
    if (!all_inside)
        QK_ASSERT_AT(!walk_leaves_lane<T>(info, lane_mask, use_mask), func, line, offset_expr,
                     "none.");
    auto block = [&](uint32_t ni, uint32_t ci) {
        const uint64_t lane_total = (uint64_t)start_lane + ci;
        const uint32_t lane = (uint32_t)(lane_total & (NPU_NUM - 1));
        const uint32_t wcount = slice_width(info, ci);
        const size_t bytes = (size_t)info->h * wcount * sizeof(T);
        if (bytes == 0) return;
        if (use_mask && !((lane_mask >> lane) & 1)) {
            flat += bytes;
            return;
        }
        Block b;
        if (all_inside) {
            b.inside = true;
            b.first = qk::view_block_offset(info, (int)sizeof(T), lane_total / NPU_NUM, ni);
        } else {
            b = locate_block<T>(info, base, lane_total / NPU_NUM, ni, wcount);
        }
        QK_ASSERT_AT(b.inside, func, line, offset_expr, "none.");
        copy_block<T, kGather>(lanes[lane] + b.first, flat, info, wcount);
        flat += bytes;
    };
    if (channel_major) {
        for (uint32_t ci = 0; ci < info->c; ci++)
            for (uint32_t ni = 0; ni < info->n; ni++) block(ni, ci);
    } else {
        for (uint32_t ni = 0; ni < info->n; ni++)
            for (uint32_t ci = 0; ci < info->c; ci++) block(ni, ci);
    }
}

}  // namespace

namespace qk {

// The lines the gathers' and scatters' refusals print.
constexpr int kGatherAlignLine = 191;
constexpr int kGatherLaneLine = 194;
constexpr int kScatterAlignLine = 200;
constexpr int kScatterLaneLine = 203;

// A gather's address on the element width.
template <typename T>
void gather_align_check(const tensor_info *info) {
    const uint32_t laddr = info->address;
    QK_ASSERT_AT(laddr % sizeof(T) == 0, "gather_data", kGatherAlignLine,
                 "laddr % sizeof(T) == 0", "none.");
}

// The checks of a gather, made before anything is copied: the address on
// the element width, then every block inside its lane.
template <typename T>
void gather_checks(const tensor_info *info) {
    gather_align_check<T>(info);
    lane_extent extent;
    if (view_lane_extent(info, (int)sizeof(T), &extent)) return;
    QK_ASSERT_AT(!walk_leaves_lane<T>(info, ~0ull, false), "gather_data", kGatherLaneLine,
                 "dst_offset < (1<<18)", "none.");
}

template <typename T>
void gather_data(T *data, const local_mem *mem, const tensor_info *info, bool channel_major) {
    // The walk makes the lane check itself, before its first copy.
    gather_align_check<T>(info);
    walk_view<T, true>((uint8_t *)data, mem->mem_arr, info, ~0ull, false, channel_major,
                       "gather_data", kGatherLaneLine, "dst_offset < (1<<18)");
}

void check_gather_view(const tensor_info *info) {
    switch (info->prec) {
    case INT8: gather_checks<uint8_t>(info); return;
    case FP16:
    case INT16:
    case BFP16: gather_checks<uint16_t>(info); return;
    default: gather_checks<uint32_t>(info); return;
    }
}

template <typename T>
void scatter_data(const T *data, local_mem *mem, const tensor_info *info, uint64_t lane_mask,
                  bool use_mask, bool channel_major) {
    QK_ASSERT_AT(info->address % sizeof(T) == 0, "scatter_data", kScatterAlignLine,
                 "info->address % sizeof(T) == 0", "none.");
    walk_view<T, false>((uint8_t *)data, mem->mem_arr, info, lane_mask, use_mask, channel_major,
                        "scatter_data", kScatterLaneLine, "src_offset < (1<<18)");
}

template void gather_data<uint8_t>(uint8_t *, const local_mem *, const tensor_info *, bool);
template void gather_data<uint16_t>(uint16_t *, const local_mem *, const tensor_info *, bool);
template void gather_data<uint32_t>(uint32_t *, const local_mem *, const tensor_info *, bool);
template void scatter_data<uint8_t>(const uint8_t *, local_mem *, const tensor_info *, uint64_t,
                                    bool, bool);
template void scatter_data<uint16_t>(const uint16_t *, local_mem *, const tensor_info *, uint64_t,
                                     bool, bool);
template void scatter_data<uint32_t>(const uint32_t *, local_mem *, const tensor_info *, uint64_t,
                                     bool, bool);

namespace view_build {

[[gnu::noinline]] bool lane_extent_wide(const tensor_info *info, int elem_bytes,
                                        lane_extent *extent) {
    return lane_extent_in<__int128>(info, elem_bytes, extent);
}

}  // namespace view_build

bool view_lane_extent(const tensor_info *info, int elem_bytes, lane_extent *extent) {
    return view_build::lane_extent_of(info, elem_bytes, extent);
}

bool direct_view_of(uint32_t n, uint32_t c, uint32_t h, uint32_t w, uint32_t addr, int mode,
                    const int32_t *stride, int prec, direct_view *v) {
    return view_build::direct_view_in(n, c, h, w, addr, mode, stride, prec, false, v);
}

bool direct_row_view_of(uint32_t n, uint32_t c, uint32_t h, uint32_t w, uint32_t addr, int mode,
                        const int32_t *stride, int prec, direct_view *v) {
    return view_build::direct_view_in(n, c, h, w, addr, mode, stride, prec, true, v);
}

bool direct_interleaved(const direct_view &a, const direct_view &b) {
    return direct_interleaved_at(a, a.info.address, b, b.info.address);
}

bool direct_interleaved_at(const direct_view &a, uint32_t a_addr, const direct_view &b,
                           uint32_t b_addr) {
    const int64_t step = a.info.w_stride;
    if (step < 2 || b.info.w_stride != step || a.width != b.width) return false;
    auto on_step = [step](const direct_view &v) {
        const tensor_info &i = v.info;
        return i.n_stride % step == 0 && i.c_stride % step == 0 &&
               (i.h == 1 || i.h_stride % step == 0);
    };
    if (!on_step(a) || !on_step(b)) return false;
    const int64_t ea = (int64_t)(a_addr & kLaneOffsetMask) / a.width,
                  eb = (int64_t)(b_addr & kLaneOffsetMask) / b.width;
    return ea % step != eb % step;
}

uint64_t view_element_count(const tensor_info *info) {
    if (info->c == 0) return 0;
    uint64_t per_n = (uint64_t)(info->c - 1) * info->w + slice_width(info, info->c - 1);
    return (uint64_t)info->n * info->h * per_n;
}

std::string bdc_dump_file_name(int k, const tensor_info *info) {
    char name[128];
    snprintf(name, sizeof(name), "input%d-%ux%ux%ux%ux%s.dat", k, info->n, info->c, info->h,
             info->w, prec_name(info->prec));
    return name;
}

void write_bdc_dump(int k, const tensor_info *info, const void *data) {
    FILE *f = fopen(bdc_dump_file_name(k, info).c_str(), "wb");
    if (!f) return;
    fwrite(data, (size_t)get_bytesize(info->prec), (size_t)view_element_count(info), f);
    fclose(f);
}

}  // namespace qk

void tensor_info_generate(uint32_t n, uint32_t c, uint32_t h, uint32_t w, uint32_t address,
                          int stride_mode, const int32_t *stride, int prec, tensor_info *info) {
    qk::view_build::build_tensor_info(n, c, h, w, address, stride_mode, stride, prec, info);
}

matrix_slices matrix_tensor_info_generate(uint32_t rows, uint32_t cols, uint32_t w,
                                          uint32_t address, int prec, tensor_info *info) {
    QK_ASSERT_AT(w > 0, "matrix_tensor_info_generate", __LINE__, "w > 0", "none.");
    tensor_info_generate(rows, (cols + w - 1) / w, 1, w, address, STRIDE_MODE_ALIGNED, nullptr,
                         prec, info);
    info->is_matrix = 1;
    info->last_w = (int32_t)(cols % w);
    return matrix_slices{(int)(cols / w), (int)(cols % w)};
}

void gather_data_from_lmem(const local_mem *mem, const tensor_info *info, void *data,
                           bool channel_major) {
    switch (info->prec) {
    case INT8:
        qk::gather_data<uint8_t>((uint8_t *)data, mem, info, channel_major);
        break;
    case FP16:
    case INT16:
    case BFP16:
        qk::gather_data<uint16_t>((uint16_t *)data, mem, info, channel_major);
        break;
    default:
        qk::gather_data<uint32_t>((uint32_t *)data, mem, info, channel_major);
        break;
    }
    if (qk::bdc_data_dump_enabled()) qk::write_bdc_dump(qk::next_bdc_dump_index(), info, data);
}

void scatter_data_to_lmem(local_mem *mem, const tensor_info *info, const void *data,
                          uint64_t lane_mask, bool use_mask, bool channel_major) {
    switch (info->prec) {
    case INT8:
        qk::scatter_data<uint8_t>((const uint8_t *)data, mem, info, lane_mask, use_mask,
                                  channel_major);
        break;
    case FP16:
    case INT16:
    case BFP16:
        qk::scatter_data<uint16_t>((const uint16_t *)data, mem, info, lane_mask, use_mask,
                                   channel_major);
        break;
    default:
        qk::scatter_data<uint32_t>((const uint32_t *)data, mem, info, lane_mask, use_mask,
                                   channel_major);
        break;
    }
}

void set_local_mem_tensor_data(const void *data, int node_idx, uint32_t n, uint32_t c, uint32_t h,
                               uint32_t w, uint32_t address, int stride_mode,
                               const int32_t *stride, int prec, uint64_t lane_mask, bool use_mask,
                               bool channel_major) {
    tensor_info info;
    tensor_info_generate(n, c, h, w, address, stride_mode, stride, prec, &info);
    scatter_data_to_lmem(get_local_mem(node_idx), &info, data, lane_mask, use_mask, channel_major);
}

void get_local_mem_tensor_data(void *data, int node_idx, uint32_t n, uint32_t c, uint32_t h,
                               uint32_t w, uint32_t address, int stride_mode,
                               const int32_t *stride, int prec, bool channel_major) {
    tensor_info info;
    tensor_info_generate(n, c, h, w, address, stride_mode, stride, prec, &info);
    gather_data_from_lmem(get_local_mem(node_idx), &info, data, channel_major);
}

CM_DTYPE get_dtype(int prec, int is_signed) {
    switch (prec) {
    case INT8:
        return is_signed ? CM_INT8 : CM_UINT8;
    case INT16:
        return is_signed ? CM_INT16 : CM_UINT16;
    case INT32:
        return is_signed ? CM_INT32 : CM_UINT32;
    case FP16:
        return CM_FP16;
    case BFP16:
        return CM_BF16;
    case FP32:
        return CM_FP32;
    default:
        return CM_UNKNOWN;
    }
}
