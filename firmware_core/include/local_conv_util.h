#ifndef LOCAL_CONV_UTIL_H
#define LOCAL_CONV_UTIL_H

// Shared steps of the convolution local kernels: the lane arithmetic of
// channels, the move of a compact per-channel tensor to lane 0, and the
// first-layer re-layout that folds kernel taps into input channels with a
// one-hot depthwise. Internal to the local kernels: nothing here is exported.

#include <stdint.h>

#include "common_def.h"
#include "tpu_bdc_eltwise.h"
#include "tpu_bdc_seq.h"
#include "tpu_bdc_sg.h"
#include "tpu_chip.h"

namespace qk_local {

constexpr uint32_t kLaneMask = LOCAL_MEM_SIZE - 1;

inline uint32_t ceil_div(uint32_t a, uint32_t b) { return (a + b - 1) / b; }
inline uint32_t align_up(uint32_t a, uint32_t b) { return ceil_div(a, b) * b; }

inline local_addr_t lane_addr(int lane, uint32_t offset) {
    return (local_addr_t)lane * LOCAL_MEM_SIZE + offset;
}

// Channel ch of a tensor at base's offset whose first channel lies in the
// lane of ref; channel rows are block bytes apart.
inline local_addr_t channel_addr(local_addr_t base, local_addr_t ref, int ch, uint32_t block) {
    const int at = tpu_npu_index(ref) + ch;
    return lane_addr(at % NPU_NUM, (base & kLaneMask) + (uint32_t)(at / NPU_NUM) * block);
}
inline local_addr_t channel_addr(local_addr_t base, int ch, uint32_t block) {
    return channel_addr(base, base, ch, block);
}

// Output positions of a window whose last tap reaches span positions past
// the first (span / stride + 1). A stride of 0 or less gives 0 and leaves
// the refusal to the command's encoder.
inline int window_out(int span, int stride) { return stride > 0 ? span / stride + 1 : 0; }

// The geometry of a convolution tile: stored input, the used window inside
// it (unused rows at the top and bottom, columns at the left and right),
// groups and the output size of the used window. With unit_dilation a
// size-1 kernel dimension takes dilation 1 (it has no taps to spread).
struct conv_tile_geom {
    dim4 in;        // stored n, ic, H, W
    int top, left;  // unused rows and columns before the used window
    bool strided;   // some unused count is not 0
    int hu, wu;     // used window
    int oc, groups, ic_g, oc_g;
    dim2 kernel, stride, dilation;
    padding_t pad;
    int oh, ow;

    conv_tile_geom(const dim4 *shape, const int (*unused)[4], int groups_, int oc_,
                   const dim2 *k, const dim2 *s, const dim2 *d, const padding_t *p,
                   bool unit_dilation)
        : in(*shape), oc(oc_), groups(groups_ > 0 ? groups_ : 1), kernel(*k), stride(*s),
          dilation(*d), pad(*p) {
        const int u[4] = {unused ? (*unused)[0] : 0, unused ? (*unused)[1] : 0,
                          unused ? (*unused)[2] : 0, unused ? (*unused)[3] : 0};
        top = u[0];
        left = u[2];
        strided = u[0] || u[1] || u[2] || u[3];
        hu = in.h - u[0] - u[1];
        wu = in.w - u[2] - u[3];
        if (unit_dilation && kernel.h == 1) dilation.h = 1;
        if (unit_dilation && kernel.w == 1) dilation.w = 1;
        ic_g = in.c / groups;
        oc_g = oc / groups;
        oh = window_out(hu + pad.top + pad.bottom - dilation.h * (kernel.h - 1) - 1, stride.h);
        ow = window_out(wu + pad.left + pad.right - dilation.w * (kernel.w - 1) - 1, stride.w);
    }
    dim4 out_shape() const { return {in.n, oc, oh, ow}; }
};

// Bytes of one batch step of an aligned tensor at base.
inline uint32_t batch_step_bytes(local_addr_t base, const dim4 &shape, data_type_t dtype) {
    dim4 s;
    tpu_aligned_stride(&s, tpu_npu_index(base), &shape, dtype);
    return (uint32_t)s.n * (uint32_t)tpu_data_type_size(dtype);
}

// Moves the compact (1, c, 1, w) tensor at src to lane 0 at dst (compact
// too). The lane move takes aligned rows, so the tensor is first spread to
// one 64-byte aligned row per channel row at scratch (in src's lanes), and
// packed again after the move when it spans more than one channel row.
inline void move_compact(local_addr_t dst, local_addr_t src, int c, int w, data_type_t dtype,
                         local_addr_t scratch) {
    const dim4 shape = {1, c, 1, w};
    const uint32_t row = align_up((uint32_t)w * (uint32_t)tpu_data_type_size(dtype), 64);
    const uint32_t src_rows = ceil_div((uint32_t)(tpu_npu_index(src) + c), NPU_NUM);
    const local_addr_t spread = lane_addr(tpu_npu_index(src), scratch & kLaneMask);
    const local_addr_t moved = (scratch & kLaneMask) + src_rows * row;
    dim4 compact_src, aligned_src;
    tpu_compact_stride(&compact_src, tpu_npu_index(src), &shape);
    tpu_aligned_stride(&aligned_src, tpu_npu_index(src), &shape, dtype);
    tpu_bdc_cpy(spread, src, &shape, &aligned_src, &compact_src, dtype);
    if (ceil_div((uint32_t)c, NPU_NUM) == 1) {
        tpu_bdc_cpy_cross_npu(dst, spread, &shape, dtype);
        return;
    }
    tpu_bdc_cpy_cross_npu(moved, spread, &shape, dtype);
    dim4 compact_dst, aligned_dst;
    tpu_compact_stride(&compact_dst, 0, &shape);
    tpu_aligned_stride(&aligned_dst, 0, &shape, dtype);
    tpu_bdc_cpy(dst, moved, &shape, &compact_dst, &aligned_dst, dtype);
}

// ---- first-layer re-layout ----------------------------------------------------------------

// Bit 0 folds the kernel height into channels, bit 1 the width; bit 4 first
// broadcasts every input channel c to the T lanes from lane c x T.
constexpr int kRelayoutFoldH = 1, kRelayoutFoldW = 2, kRelayoutBroadcast = 16;

// The one-hot depthwise that re-lays the stored (n, c, H, W) input and the
// convolution after it; T folded taps.
struct relayout {
    int bits, taps;
    dim2 dw_kernel, dw_stride, dw_dilation;
    padding_t dw_pad;
    dim2 kernel, stride, dilation;
    padding_t pad;
    int new_h, new_w;

    relayout(const dim4 &in, const dim2 &k, const dim2 &s, const dim2 &d, const padding_t &p,
             int bits_)
        : bits(bits_) {
        const bool fh = bits & kRelayoutFoldH, fw = bits & kRelayoutFoldW;
        dw_kernel = {fh ? k.h : 1, fw ? k.w : 1};
        dw_stride = {fh ? s.h : 1, fw ? s.w : 1};
        dw_dilation = {fh ? d.h : 1, fw ? d.w : 1};
        dw_pad = {fh ? p.top : 0, fh ? p.bottom : 0, fw ? p.left : 0, fw ? p.right : 0};
        kernel = {fh ? 1 : k.h, fw ? 1 : k.w};
        stride = {fh ? 1 : s.h, fw ? 1 : s.w};
        dilation = {fh ? 1 : d.h, fw ? 1 : d.w};
        pad = {fh ? 0 : p.top, fh ? 0 : p.bottom, fw ? 0 : p.left, fw ? 0 : p.right};
        taps = dw_kernel.h * dw_kernel.w;
        new_h = window_out(
            in.h + dw_pad.top + dw_pad.bottom - dw_dilation.h * (dw_kernel.h - 1) - 1,
            dw_stride.h);
        new_w = window_out(
            in.w + dw_pad.left + dw_pad.right - dw_dilation.w * (dw_kernel.w - 1) - 1,
            dw_stride.w);
    }
};

// The re-laid input from base (one channel row of n x new h x new w), then
// the index area, the ones area ((end + 4) rounded up to 64) and the one-hot
// kernels 64 bytes after it.
struct relayout_areas {
    local_addr_t relaid, index, ones, kernels;
};

inline relayout_areas relayout_place(const dim4 &in, const relayout &r, local_addr_t base,
                                     data_type_t dtype) {
    relayout_areas a;
    a.relaid = base;
    const uint32_t end = (base & kLaneMask) +
                         (uint32_t)in.n * tpu_aligned_feature_size(r.new_h, r.new_w, dtype);
    a.index = end;
    a.ones = align_up(end + 4, 64);
    a.kernels = a.ones + 64;
    return a;
}

// Bit 4: every input channel c of the (n, c, H, W) input broadcast to the T
// lanes from lane c x T at dst, the last channel first so that in place the
// sources stay intact.
inline void relayout_broadcast(local_addr_t dst, local_addr_t input, const dim4 &in, int T,
                               data_type_t dtype) {
    const dim4 spread = {in.n, T, in.h, in.w};
    for (int c = in.c - 1; c >= 0; c--)
        tpu_bdc_npu_bcast(channel_addr(dst, c * T, 0), channel_addr(input, c, 0), &spread, dtype);
}

// The one-hot kernels: lane c x T + t holds `one` at tap t, 0 elsewhere.
// The constants are written as dtype, the scatter runs as scatter_dtype.
inline void relayout_kernels(const relayout_areas &a, int T, int ic, scalar_t one,
                             data_type_t dtype, data_type_t scatter_dtype) {
    const dim4 lanes = {1, T, 1, 1};
    tpu_bdc_arithmetic_sequence_distribute(a.index, 0, 1, T);
    tpu_bdc_cast(a.index, a.index, &lanes, nullptr, nullptr, DT_INT8, DT_INT32,
                 RM_HALF_AWAY_FROM_ZERO);
    tpu_bdc_set_C(a.ones, one, &lanes, nullptr, dtype);
    const dim4 block = {1, T, 1, T};
    scalar_t zero;
    zero.u32 = 0;
    tpu_bdc_set_C(a.kernels, zero, &block, nullptr, dtype);
    tpu_bdc_batch_bcast_w_scatter(a.kernels, a.ones, a.index, &block, 1, scatter_dtype, DT_UINT8,
                                  false);
    for (int c = 1; c < ic; c++)
        tpu_bdc_cpy_cross_npu(channel_addr(a.kernels, c * T, 0), a.kernels, &block, dtype);
}

}  // namespace qk_local

#endif
