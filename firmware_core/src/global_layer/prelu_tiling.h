#ifndef PRELU_TILING_H
#define PRELU_TILING_H

// The two tilers of the PReLU layers, shared by the float and the 8-bit
// forms, which differ only in the local kernel that computes a tile.
//
// Per-channel tiler: the tensor as (n, c, h x w, 1); slices of channels,
// and inside a channel slice slices of batch and h x w, run through three
// five-bank buffers. Step i issues, in one parallel section, the store of
// slice i - 2, the load of slice i and the compute of slice i - 1; the
// channel slice's slopes sit at kSlopeAddr.
//
// Shared-slope tiler: the tensor as one run of elements cut by the length
// split into four-bank slices, driven by a three-slot stage ring (load,
// compute, store) through buffers of alternating parity.

#include <stdint.h>

#include <algorithm>

#include "common_def.h"
#include "global_layer_util.h"
#include "qk_check.h"
#include "qk_fatal.h"
#include "split_util.h"
#include "tpu_chip.h"
#include "tpu_gdma.h"
#include "tpu_kernel.h"
#include "tpu_utils.h"

namespace qk::prelu {

constexpr int kWorkBuffer = 0x40000 * ((16 - 1) / 3) / 16;  // 0x14000: five banks
constexpr local_addr_t kSlopeAddr = 0x3c000;
constexpr int kMaxSlice = 0xffff;
constexpr int kFlatBuffer = 0x10000;  // four banks

// Where a layer's refusals are printed.
struct check_site {
    const char *path;
    const char *func;
    int split_line;  // "0": no slice fits
    int size_line;   // "slice_tensor_size <= tensor_max_size"
};

// Negative extents are refused whatever the switch; true when some extent
// is 0 (nothing to do).
inline bool empty_or_refused(int n, int c, int h, int w, const char *path, const char *func,
                             int line) {
    ::qk::gl::check_always(n >= 0 && c >= 0 && h >= 0 && w >= 0, path, func, line,
                           "n >= 0 && c >= 0 && h >= 0 && w >= 0");
    return n == 0 || c == 0 || h == 0 || w == 0;
}

// The tensor and its c slopes must fit in global memory, whatever the
// switch: the tilers' counts and offsets are then well inside range.
inline void refuse_past_memory(int n, int c, int h, int w, data_type_t dtype, const char *path,
                               const char *func, int line) {
    const int shape[4] = {n, c, h, w};
    ::qk::gl::check_fits_global(::qk::gl::extent_product(shape, 0, 4), tpu_data_type_size(dtype),
                                path, func, line, "n * c * h * w * type_size <= global_mem_size");
}

// compute(source, destination, n, c, h) runs the local kernel on one tile,
// its slopes at kSlopeAddr.
template <typename Compute>
void channel_tiles(global_addr_t input, global_addr_t output, global_addr_t slope, int n, int c,
                   int h, int w, data_type_t dtype, const check_site &site, Compute compute) {
    const int64_t H = (int64_t)h * w;
    const int eu = tpu_eu_num(dtype);
    const int size = ::qk::gl::checked_type_size(dtype, site.path, site.func, __LINE__);
    const int B = kWorkBuffer;
    int h_slice = (int)std::min<int64_t>(H, kMaxSlice);
    int n_slice = std::min(n, kMaxSlice);
    int c_slice = c;
    const int e = 0x4000 / (eu * size);
    if (c >= e) c_slice = e / 64 * 64;
    const int64_t cw = (c_slice + 63) / 64 * 64;
    const int64_t p = tpu_aligned_feature_size((uint32_t)h_slice, 1, dtype);
    if (n_slice * p * cw > B) {
        if (cw * p < B) {
            n_slice = (int)(B / (cw * p));
        } else {
            const int64_t a = eu * cw * size;
            if (a >= B) {
                ::qk::check_request(false, site.path, site.func, site.split_line, "0");
                refuse_past_memory(n, c, h, w, dtype, site.path, site.func, __LINE__);
                return;  // no slice fits: nothing is issued
            }
            n_slice = 1;
            h_slice = (int)(eu * (B / a));
            if (h_slice > kMaxSlice) h_slice = eu * (kMaxSlice / eu);
        }
    }
    const int64_t slice_size = cw * n_slice * tpu_aligned_feature_size((uint32_t)h_slice, 1, dtype);
    if (slice_size > B) {
        ::qk::check_request(false, site.path, site.func, site.size_line,
                            "slice_tensor_size <= tensor_max_size");
        refuse_past_memory(n, c, h, w, dtype, site.path, site.func, __LINE__);
        return;  // the slice would overrun its buffer: nothing is issued
    }
    // Dense strides of (n, c, H, 1) in global memory.
    const int batch = ::qk::gl::checked_extent(::qk::gl::mul_sat(c, H), site.path, site.func,
                                               __LINE__, "c * h * w <= (2147483647)");
    refuse_past_memory(n, c, h, w, dtype, site.path, site.func, __LINE__);
    const dim4 gstride = {batch, (int)H, 1, 1};
    const local_addr_t buf[3] = {0, (local_addr_t)B, (local_addr_t)(2 * B)};
    const uint64_t esize = (uint64_t)size;
    struct step {
        uint64_t offset;
        dim4 shape;
    };
    const int64_t hs_count = (H + h_slice - 1) / h_slice;
    const int64_t ns_count = ((int64_t)n + n_slice - 1) / n_slice;
    const int64_t steps = hs_count * ns_count;
    auto slice_of = [&](int64_t i, int c0, int cs) {
        const int b0 = (int)(i / hs_count) * n_slice;
        const int64_t y0 = i % hs_count * h_slice;
        step s;
        s.offset = (((uint64_t)b0 * c + c0) * H + y0) * esize;
        s.shape = dim4{std::min(n_slice, n - b0), cs, (int)std::min<int64_t>(h_slice, H - y0), 1};
        return s;
    };
    for (int c0 = 0; c0 < c; c0 += c_slice) {
        const int cs = std::min(c_slice, c - c0);
        const dim4 slope_shape = {1, cs, 1, 1};
        tpu_gdma_compact_S2L(kSlopeAddr, slope + (uint64_t)c0 * esize, &slope_shape, dtype);
        for (int64_t i = 0; i < steps + 2; i++) {
            tpu_parallel_start();
            if (i >= 2) {
                const step s = slice_of(i - 2, c0, cs);
                tpu_gdma_cpy_L2S(output + s.offset, buf[i % 3], &s.shape, &gstride, nullptr,
                                 dtype);
            }
            if (i < steps) {
                const step s = slice_of(i, c0, cs);
                tpu_gdma_cpy_S2L(buf[i % 3], input + s.offset, &s.shape, nullptr, &gstride,
                                 dtype);
            }
            if (i >= 1 && i - 1 < steps) {
                const step s = slice_of(i - 1, c0, cs);
                compute(buf[(i - 1) % 3], buf[(i + 1) % 3], s.shape.n, s.shape.c, s.shape.h);
            }
            tpu_parallel_end();
        }
    }
}

// compute(source, destination, shape) runs the local kernel on one slice.
template <typename Compute>
void flat_tiles(global_addr_t input, global_addr_t output, int n, int c, int h, int w,
                data_type_t dtype, Compute compute) {
    const uint64_t total = (uint64_t)n * c * h * w;
    const local_addr_t in_buf[2] = {0, (local_addr_t)kFlatBuffer};
    const local_addr_t out_buf[2] = {(local_addr_t)(2 * kFlatBuffer),
                                     (local_addr_t)(3 * kFlatBuffer)};
    const uint64_t esize = (uint64_t)tpu_data_type_size(dtype);
    dim4 limits;
    split_info_hint_by_localmem(&limits, kFlatBuffer, dtype);
    length_split_t split;
    init_length_split(&split, total, &limits);
    pipeline_info_t ring;
    pipeline_info_init(&ring, 3);
    struct slot_t {
        uint64_t offset;
        dim4 shape;
    } slots[3] = {};
    int l = 0;
    for (;;) {
        const bool more = update_length_split(&split) != 0;
        if (!pipeline_info_update(&ring, more)) return;
        tpu_parallel_start();
        int s = 0;
        if (pipeline_should_work(&ring, 2, &s))
            tpu_gdma_cpy_L2S(output + slots[s].offset, out_buf[l], &slots[s].shape, nullptr,
                             nullptr, dtype);
        if (pipeline_should_work(&ring, 0, &s)) {
            slots[s].offset = split.processed * esize;
            slots[s].shape = dim4{split.n, split.c, split.h, split.w};
            tpu_gdma_cpy_S2L(in_buf[l], input + slots[s].offset, &slots[s].shape, nullptr,
                             nullptr, dtype);
        }
        if (pipeline_should_work(&ring, 1, &s)) compute(in_buf[1 - l], out_buf[1 - l], slots[s].shape);
        tpu_parallel_end();
        l = 1 - l;
    }
}

}  // namespace qk::prelu

#endif
