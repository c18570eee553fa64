#ifndef LOCAL_CONV_UTIL_H
#define LOCAL_CONV_UTIL_H

// Shared steps of the convolution local kernels: the lane arithmetic of
// channels, the move of a compact per-channel tensor to lane 0, and the
// first-layer re-layout that folds kernel taps into input channels with a
// one-hot depthwise. Internal to the local kernels: nothing here is exported.

#include <stdint.h>

#include "common_def.h"
#include "local_binary_util.h"
#include "qk_kit.h"
#include "tpu_bdc_conv.h"
#include "tpu_bdc_eltwise.h"
#include "tpu_bdc_int.h"
#include "tpu_bdc_seq.h"
#include "tpu_bdc_sg.h"
#include "tpu_cast.h"
#include "tpu_chip.h"

namespace qk_local {

constexpr uint32_t kLaneMask = LOCAL_MEM_SIZE - 1;

using ::qk::ceil_div_u32;
using ::qk::align_up_u32;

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

// Signed 32-bit arithmetic on record values, wrapping instead of
// overflowing.
inline int wrap32(int64_t v) { return (int)(uint32_t)(uint64_t)v; }

// Output positions of a window whose last tap reaches span positions past
// the first (span / stride + 1). A stride of 0 or less gives 0 and leaves
// the refusal to the command's encoder.
inline int window_out(int span, int stride) {
    return stride > 0 ? wrap32((int64_t)span / stride + 1) : 0;
}

// The span a window's first position steps over: the used extent and both
// pads less the dilated kernel, in 64 bits and wrapped to 32 (record
// values may be anything).
inline int window_span(int used, int pad_a, int pad_b, int k, int d) {
    return wrap32((int64_t)used + pad_a + pad_b - (int64_t)d * ((int64_t)k - 1) - 1);
}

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
        // Record values: in 64 bits, wrapped to 32 as the entry adaptor's
        // own output size is.
        hu = wrap32((int64_t)in.h - u[0] - u[1]);
        wu = wrap32((int64_t)in.w - u[2] - u[3]);
        if (unit_dilation && kernel.h == 1) dilation.h = 1;
        if (unit_dilation && kernel.w == 1) dilation.w = 1;
        ic_g = in.c / groups;
        oc_g = oc / groups;
        oh = window_out(window_span(hu, pad.top, pad.bottom, kernel.h, dilation.h), stride.h);
        ow = window_out(window_span(wu, pad.left, pad.right, kernel.w, dilation.w), stride.w);
    }
    dim4 out_shape() const { return {in.n, oc, oh, ow}; }
    // Elements from the stored tile's first one to the used window's,
    // wrapped to 32 bits as the address it offsets.
    uint32_t window_elems() const { return (uint32_t)((int64_t)top * in.w + left); }
};

// Bytes of one batch step of an aligned tensor at base.
inline uint32_t batch_step_bytes(local_addr_t base, const dim4 &shape, data_type_t dtype) {
    dim4 s;
    tpu_aligned_stride(&s, tpu_npu_index(base), &shape, dtype);
    return (uint32_t)s.n * (uint32_t)tpu_data_type_size(dtype);
}

// Bytes per lane of one output channel's weights: kh x kw x icA elements,
// icA the input channels per group rounded up to 64 / element size (not
// rounded for 32-bit types).
inline uint32_t weight_block(int ic_g, const dim2 *kernel, data_type_t dtype) {
    const uint32_t es = (uint32_t)tpu_data_type_size(dtype);
    const uint32_t icA = es == 4 ? (uint32_t)ic_g : align_up_u32((uint32_t)ic_g, 64 / es);
    return icA * (uint32_t)(kernel->h * kernel->w) * es;
}

// Where one convolution per group and batch item finds its operands: group
// g's first input channel is g x ic_g, its first output channel g x oc_g,
// lanes and channel rows counted from the tensors' lanes. The input is
// (n, ic, h, w) and the output (n, oc, oh, ow), aligned; n may count depth
// slices too.
struct group_places {
    int ic_g, oc_g;
    local_addr_t in_base, out_base;
    data_type_t idt;
    uint32_t in_block, in_batch, out_block, out_batch;
    dim4 group_in;  // one group's window of one batch item

    group_places(const dim4 &in, int groups, int oc, int oh, int ow, local_addr_t input,
                 local_addr_t output, data_type_t in_dt, data_type_t out_dt)
        : ic_g(in.c / groups), oc_g(oc / groups), in_base(input), out_base(output), idt(in_dt),
          in_block(tpu_aligned_feature_size(in.h, in.w, in_dt)),
          in_batch(batch_step_bytes(input, in, in_dt)),
          out_block(tpu_aligned_feature_size(oh, ow, out_dt)),
          out_batch(batch_step_bytes(output, dim4{in.n, oc, oh, ow}, out_dt)),
          group_in({1, in.c / groups, in.h, in.w}) {}

    // Batch item b of group g's input, in place.
    local_addr_t input_at(int g, int b) const {
        return channel_addr(in_base, g * ic_g, in_block) + (uint32_t)b * in_batch;
    }
    // The same, moved to `move` (lane 0) first when the input is not 32-bit
    // and the group does not start in lane 0.
    local_addr_t input(int g, int b, local_addr_t move) const {
        const local_addr_t at = input_at(g, b);
        if (tpu_data_type_size(idt) == 4 || tpu_npu_index(at) == 0) return at;
        tpu_bdc_cpy_cross_npu(move, at, &group_in, idt);
        return move;
    }
    // Group g's first output channel of a per-channel tensor at base whose
    // channel rows are block bytes apart (weights, bias, zero points).
    local_addr_t out_channel(local_addr_t base, int g, uint32_t block) const {
        return channel_addr(base, out_base, g * oc_g, block);
    }
    local_addr_t output(int g, int b) const {
        return out_channel(out_base, g, out_block) + (uint32_t)b * out_batch;
    }
};

// The geometry of a transposed-convolution tile: insert counts stride - 1,
// output size pad_first + pad_last + stride x (in - 1) - dilation x (k - 1)
// + 1, the depthwise form for groups >= 2 with groups = ic = oc.
struct deconv_geom {
    dim4 in;
    int groups, oc, ic_g, oc_g;
    dim2 ins;
    int oh, ow;
    bool depthwise;

    deconv_geom(const dim4 *shape, int groups_, int oc_, const dim2 *k, const dim2 *s,
                const dim2 *d, const padding_t *p)
        : in(*shape), groups(groups_ > 0 ? groups_ : 1), oc(oc_) {
        ic_g = in.c / groups;
        oc_g = oc / groups;
        ins = {s->h - 1, s->w - 1};
        oh = p->top + p->bottom + s->h * (in.h - 1) - d->h * (k->h - 1) + 1;
        ow = p->left + p->right + s->w * (in.w - 1) - d->w * (k->w - 1) + 1;
        depthwise = groups >= 2 && groups == oc && groups == in.c;
    }
};

// The geometry of a 3-D tile: the 5-D shapes (depth, n, c, h, w) as local
// tensors (depth x n, c, h, w), the 2-D window of every depth tap, and the
// output size per dimension: (in + pads - d x (k - 1) - 1) / s + 1 for a
// convolution, pads + s x (in - 1) - d x (k - 1) + 1 for a transposed one
// (whose 2-D operations insert s - 1 positions).
struct conv3d_geom {
    int id, n, kd, sd, pf, od;
    dim4 in;  // (id x n, ic, ih, iw)
    int groups, oc, ic_g, oc_g;
    dim2 k2, s2, d2, ins2;
    padding_t pad2;
    int oh, ow;
    uint32_t oc_rows;  // channel rows of all output channels

    conv3d_geom(const int (*shape)[5], int groups_, int oc_, const int (*k)[3],
                const int (*s)[3], const int (*d)[3], const int (*p)[6], bool transposed = false)
        : id((*shape)[0]), n((*shape)[1]), kd((*k)[0]), sd((*s)[0]), pf((*p)[0]),
          in({(*shape)[0] * (*shape)[1], (*shape)[2], (*shape)[3], (*shape)[4]}),
          groups(groups_ > 0 ? groups_ : 1), oc(oc_), k2({(*k)[1], (*k)[2]}),
          s2({(*s)[1], (*s)[2]}), d2({(*d)[1], (*d)[2]}), ins2({(*s)[1] - 1, (*s)[2] - 1}),
          pad2({(*p)[2], (*p)[3], (*p)[4], (*p)[5]}) {
        auto size = [transposed](int in_, int pads, int k_, int s_, int d_) {
            return transposed ? pads + s_ * (in_ - 1) - d_ * (k_ - 1) + 1
                              : window_out(in_ + pads - d_ * (k_ - 1) - 1, s_);
        };
        od = size(id, pf + (*p)[1], kd, sd, (*d)[0]);
        oh = size(in.h, pad2.top + pad2.bottom, k2.h, s2.h, d2.h);
        ow = size(in.w, pad2.left + pad2.right, k2.w, s2.w, d2.w);
        ic_g = in.c / groups;
        oc_g = oc / groups;
        oc_rows = ceil_div_u32((uint32_t)(oc > 0 ? oc : 0), NPU_NUM);
    }
    // Bytes from the weights of depth tap 0 to those of tap t.
    uint32_t tap_offset(int t, uint32_t weight_block) const {
        return (uint32_t)t * oc_rows * weight_block;
    }
    // Zero in the output (or accumulator) type over the group's output
    // slices of all batch items of one output depth, from `at`.
    void fill_zero(local_addr_t at, local_addr_t output, data_type_t dtype) const {
        const dim4 all = {od * n, oc, oh, ow}, slices = {n, oc_g, oh, ow};
        dim4 st;
        tpu_aligned_stride(&st, tpu_npu_index(output), &all, dtype);
        scalar_t zero;
        zero.u32 = 0;
        tpu_bdc_set_C(at, zero, &slices, &st, dtype);
    }
};

// ---- asymmetric int8 ------------------------------------------------------------------------

// The accumulator of an asymmetric convolution: DT_UINT32 when input,
// weight and zero-point types are unsigned and the zero point is the
// constant 0 (is_const: zero point and pad are constants), else DT_INT32.
inline data_type_t asym_acc_dtype(data_type_t in_dt, data_type_t w_dt, data_type_t kzp_dt,
                                  bool is_const, scalar_t kzp) {
    const bool all_unsigned = !tpu_is_data_type_signed(in_dt) &&
                              !tpu_is_data_type_signed(w_dt) && !tpu_is_data_type_signed(kzp_dt);
    return all_unsigned && is_const && (kzp.u32 & 0xff) == 0 ? DT_UINT32 : DT_INT32;
}

// The type after the bias: INT32 for a signed accumulator, else signed
// exactly when the bias is.
inline data_type_t asym_result_dtype(data_type_t acc_dt, bool has_bias, data_type_t bias_dt) {
    if (!has_bias) return acc_dt;
    return acc_dt == DT_UINT32 && !tpu_is_data_type_signed(bias_dt) ? DT_UINT32 : DT_INT32;
}

// result += bias per channel, saturating, over shape.
inline void add_bias_saturating(local_addr_t result, local_addr_t bias, const dim4 &shape,
                                data_type_t acc_dt, data_type_t bias_dt) {
    const dim4 bias_stride = {0, 1, 0, 0};
    tpu_bdc_int_add(result, result, bias, &shape, nullptr, nullptr, &bias_stride,
                    asym_result_dtype(acc_dt, true, bias_dt), acc_dt, bias_dt, 0,
                    RM_HALF_AWAY_FROM_ZERO, true);
}

// Moves the compact (1, c, 1, w) tensor at src to lane 0 at dst (compact
// too). The lane move takes aligned rows, so the tensor is first spread to
// one 64-byte aligned row per channel row at scratch (in src's lanes), and
// packed again after the move when it spans more than one channel row.
inline void move_compact(local_addr_t dst, local_addr_t src, int c, int w, data_type_t dtype,
                         local_addr_t scratch) {
    const dim4 shape = {1, c, 1, w};
    const uint32_t row = align_up_u32((uint32_t)w * (uint32_t)tpu_data_type_size(dtype), 64);
    const uint32_t src_rows = ceil_div_u32((uint32_t)(tpu_npu_index(src) + c), NPU_NUM);
    const local_addr_t spread = lane_addr(tpu_npu_index(src), scratch & kLaneMask);
    const local_addr_t moved = (scratch & kLaneMask) + src_rows * row;
    dim4 compact_src, aligned_src;
    tpu_compact_stride(&compact_src, tpu_npu_index(src), &shape);
    tpu_aligned_stride(&aligned_src, tpu_npu_index(src), &shape, dtype);
    tpu_bdc_cpy(spread, src, &shape, &aligned_src, &compact_src, dtype);
    if (ceil_div_u32((uint32_t)c, NPU_NUM) == 1) {
        tpu_bdc_cpy_cross_npu(dst, spread, &shape, dtype);
        return;
    }
    tpu_bdc_cpy_cross_npu(moved, spread, &shape, dtype);
    dim4 compact_dst, aligned_dst;
    tpu_compact_stride(&compact_dst, 0, &shape);
    tpu_aligned_stride(&aligned_dst, 0, &shape, dtype);
    tpu_bdc_cpy(dst, moved, &shape, &compact_dst, &aligned_dst, dtype);
}

// The compact (1, c, 1, 2) pad/insert pairs at src moved to lane 0 at dst,
// spread behind dst for the lane move.
inline void move_pairs(local_addr_t dst, local_addr_t src, int c) {
    move_compact(dst, src, c, 2, DT_INT8, dst + align_up_u32(ceil_div_u32((uint32_t)c, NPU_NUM) * 2, 64));
}

// The constants and types of an asymmetric int8 convolution: zero point,
// pad (and insert) values converted from INT32 with half away from zero
// (constant form when both kzp_is_const and pad_insert_is_const are set,
// else per-channel tensors) and the accumulator type.
struct asym_consts {
    bool is_const;
    scalar_t kzp, pad, ins;  // zero point in kzp_dt, pad and insert values in in_dt
    data_type_t acc_dt, in_dt, w_dt, kzp_dt;

    // One convolution of a group and batch item: the constant form, or the
    // per-channel zero points (output's lanes) and pad/insert pairs (input's
    // lanes) at kzp_addr and pad_ins.
    void conv(local_addr_t out, local_addr_t in, const dim4 *in_stride, local_addr_t w,
              local_addr_t kzp_addr, local_addr_t pad_ins, const dim4 &shape, int oc,
              const dim2 &k, const padding_t &p, const dim2 &s, const dim2 &d,
              bool result_add) const {
        if (is_const)
            tpu_bdc_int8_asym_quant_conv2d(out, in, w, kzp, pad, &shape, in_stride, oc, &k, &p, &s,
                                           &d, acc_dt, in_dt, w_dt, kzp_dt, result_add);
        else
            tpu_bdc_int8_asym_pc_quant_conv2d(out, in, w, kzp_addr, pad_ins, &shape, in_stride, oc,
                                              &k, &p, &s, &d, acc_dt, in_dt, w_dt, kzp_dt,
                                              result_add);
    }
    // The same for a transposed convolution with `inserted` positions.
    void deconv(local_addr_t out, local_addr_t in, local_addr_t w, local_addr_t kzp_addr,
                local_addr_t pad_ins, const dim4 &shape, int oc, const dim2 *k,
                const dim2 &inserted, const padding_t *p, const dim2 *d, bool result_add) const {
        if (is_const)
            tpu_bdc_int8_asym_quant_conv2d_for_deconv2d(out, in, w, kzp, pad, ins, &shape, nullptr,
                                                        oc, k, &inserted, p, d, acc_dt, in_dt,
                                                        w_dt, kzp_dt, result_add);
        else
            tpu_bdc_int8_asym_pc_quant_conv2d_for_deconv2d(out, in, w, kzp_addr, pad_ins, &shape,
                                                           nullptr, oc, k, &inserted, p, d,
                                                           acc_dt, in_dt, w_dt, kzp_dt,
                                                           result_add);
    }
};

inline asym_consts asym_consts_of(int kzp_is_const, int pad_insert_is_const, int kzp_val,
                                  int pad_val, int ins_val, data_type_t in_dt, data_type_t w_dt,
                                  data_type_t kzp_dt) {
    asym_consts a;
    a.is_const = kzp_is_const && pad_insert_is_const;
    a.kzp = int32_const(kzp_val, kzp_dt);
    a.pad = int32_const(pad_val, in_dt);
    a.ins = int32_const(ins_val, in_dt);
    a.acc_dt = asym_acc_dtype(in_dt, w_dt, kzp_dt, a.is_const, a.kzp);
    a.in_dt = in_dt;
    a.w_dt = w_dt;
    a.kzp_dt = kzp_dt;
    return a;
}

// Group g's per-channel pad/insert pairs for its input at `in`: in place in
// the group's input lanes, or, when the input was moved to `move`, a copy
// behind the moved input, made before the first convolution that reads it.
// One per group.
struct group_pairs {
    const group_places &p;
    int g;
    local_addr_t pad_base, move;
    bool copied = false;

    local_addr_t at(local_addr_t in) {
        const local_addr_t here = channel_addr(pad_base, g * p.ic_g, 2);
        if (in != move) return here;
        const local_addr_t moved =
            move + align_up_u32(ceil_div_u32((uint32_t)p.ic_g, NPU_NUM) * p.in_block, 64);
        if (!copied) move_pairs(moved, here, p.ic_g);
        copied = true;
        return moved;
    }
};

// ReLU as a maximum with 0 (when relu), then the minimum with the limit
// (when above 0), converted from FP32 with half away from zero, in place.
inline void fp_max0_min_limit(local_addr_t at, const dim4 &shape, data_type_t dtype, bool relu,
                              float limit) {
    scalar_t c;
    if (relu) {
        c.f32 = 0.0f;
        tpu_bdc_max_C(at, at, tpu_cast(c, dtype, DT_FP32, RM_HALF_AWAY_FROM_ZERO), &shape, nullptr,
                      nullptr, dtype);
    }
    if (limit > 0.0f) {
        c.f32 = limit;
        tpu_bdc_min_C(at, at, tpu_cast(c, dtype, DT_FP32, RM_HALF_AWAY_FROM_ZERO), &shape, nullptr,
                      nullptr, dtype);
    }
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
        taps = wrap32((int64_t)dw_kernel.h * dw_kernel.w);
        new_h = window_out(
            window_span(in.h, dw_pad.top, dw_pad.bottom, dw_kernel.h, dw_dilation.h),
            dw_stride.h);
        new_w = window_out(
            window_span(in.w, dw_pad.left, dw_pad.right, dw_kernel.w, dw_dilation.w),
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
    a.ones = align_up_u32(end + 4, 64);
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
