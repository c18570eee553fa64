// Symmetric and asymmetric int8 convolution tiles.
//
// Paths: one convolution (groups 1 or merged groups), one convolution per
// group and batch item (a group whose input does not start in lane 0 is
// first moved to lane 0 of the buffer), and the first-layer re-layout that
// folds kernel taps into input channels with a one-hot depthwise. The
// asymmetric kernel also splits windows the command's 4-bit fields cannot
// hold: a dilation above 15 into phases of the dilated dimension, a stride
// above 15 into kernel pieces over gathered rows and columns.

#include <algorithm>

#include "base_def.h"
#include "local_binary_util.h"
#include "../local_tile_check.h"
#include "local_conv_util.h"
#include "nodechip_conv_quant_local.h"
#include "nodechip_requant.h"
#include "qk_fatal.h"
#include "tpu_bdc_conv.h"
#include "tpu_bdc_eltwise.h"
#include "tpu_bdc_int.h"
#include "tpu_bdc_pool.h"
#include "tpu_bdc_seq.h"
#include "tpu_bdc_sg.h"

static constexpr const char *QK_SRC_PATH =
    "firmware_core/src/local_layer/qet9k/nodechip_conv_quant_local";

namespace {

using qk_local::align_up_u32;
using qk_local::batch_step_bytes;
using qk_local::ceil_div_u32;
using qk_local::channel_addr;
using qk_local::kLaneMask;

// The tile's geometry: stored and used input, output size, groups.
struct conv_geom : qk_local::conv_tile_geom {
    conv_geom(const dim4 *shape, const int (*unused)[4], int groups_, int oc_, const dim2 *k,
              const dim2 *s, const dim2 *d, const padding_t *p)
        : qk_local::conv_tile_geom(shape, unused, groups_, oc_, k, s, d, p, true) {}
    // Bytes of one tap of one output channel's weights for ic input
    // channels, and of all its taps (their count in 64 bits, wrapped to the
    // 32-bit size: a record's kernel may be anything).
    static uint32_t tap_bytes(int ic) { return align_up_u32((uint32_t)ic, 64); }
    uint32_t weight_block(int ic) const {
        return tap_bytes(ic) * (uint32_t)((int64_t)kernel.h * kernel.w);
    }
};

// The used window of a stored (n, c, H, W) block at addr: address advanced
// to it, strides of the stored block when some count is unused.
struct window {
    local_addr_t addr;
    dim4 shape, stride;
    bool strided;
    const dim4 *stride_arg() const { return strided ? &stride : nullptr; }
};

window used_window(const conv_geom &g, local_addr_t addr, int n, int c) {
    window w;
    w.strided = g.strided;
    w.shape = {n, c, g.hu, g.wu};
    const dim4 stored = {n, c, g.in.h, g.in.w};
    tpu_aligned_stride(&w.stride, tpu_npu_index(addr), &stored, DT_INT8);
    w.addr = addr + g.window_elems();
    return w;
}

// One convolution command of the tile's form, given its operands.
struct conv_operands {
    local_addr_t output, weight, bias, kzp, pad_ins;
    window in;
    int oc;
};

struct sym_form {
    const conv_geom &g;
    data_type_t in_dt, w_dt, bias_dt, out_dt;
    uint8_t rshift;
    int has_bias, if_relu;

    void issue(const conv_operands &o, const dim2 &kernel, const padding_t &pad,
               const dim2 &stride, const dim2 &dilation) const {
        tpu_bdc_int8_sym_quant_conv2d(o.output, o.in.addr, o.weight, o.bias, &o.in.shape,
                                      o.in.stride_arg(), o.oc, &kernel, &pad, &stride, &dilation,
                                      out_dt, in_dt, w_dt, has_bias ? bias_dt : DT_UINT16, rshift,
                                      has_bias, if_relu);
    }
    uint32_t bias_block() const { return 2; }
};

struct asym_form {
    const conv_geom &g;
    data_type_t in_dt, w_dt, kzp_dt, acc_dt;
    bool is_const;
    scalar_t kzp, pad;
    int result_add;

    void issue(const conv_operands &o, const dim2 &kernel, const padding_t &pad_,
               const dim2 &stride, const dim2 &dilation) const {
        const qk_local::asym_consts f{is_const, kzp, pad, {}, acc_dt, in_dt, w_dt, kzp_dt};
        f.conv(o.output, o.in.addr, o.in.stride_arg(), o.weight, o.kzp, o.pad_ins, o.in.shape,
               o.oc, kernel, pad_, stride, dilation, result_add);
    }
};

// Addresses of the tile's tensors; pad_ins and kzp only for the asymmetric
// per-channel form. move is where a group's input is moved to lane 0.
struct conv_tensors {
    local_addr_t input, weight, bias, kzp, pad_ins, output, move;
    data_type_t out_dt;
    uint32_t bias_block;
};

using qk_local::move_pairs;

template <typename Form>
void conv_single(const Form &f, const conv_geom &g, const conv_tensors &t) {
    conv_operands o{t.output, t.weight, t.bias, t.kzp, t.pad_ins,
                    used_window(g, t.input, g.in.n, g.in.c), g.oc};
    f.issue(o, g.kernel, g.pad, g.stride, g.dilation);
}

// One convolution per group and batch item. The per-channel pad pairs of a
// moved group are copied once, behind its moved input.
template <typename Form>
void conv_grouped(const Form &f, const conv_geom &g, const conv_tensors &t, bool pc_pad) {
    const uint32_t in_block = tpu_aligned_feature_size(g.in.h, g.in.w, DT_INT8);
    const uint32_t in_batch = batch_step_bytes(t.input, g.in, DT_INT8);
    const uint32_t out_block = tpu_aligned_feature_size(g.oh, g.ow, t.out_dt);
    const uint32_t out_batch = batch_step_bytes(t.output, g.out_shape(), t.out_dt);
    const uint32_t wblock = g.weight_block(g.ic_g);
    const dim4 group_in = {1, g.ic_g, g.in.h, g.in.w};
    const uint32_t moved_size = align_up_u32(ceil_div_u32(g.ic_g, NPU_NUM) * in_block, 64);
    const local_addr_t moved_pad = t.move + moved_size;
    for (int gi = 0; gi < g.groups; gi++) {
        const int in_ch = gi * g.ic_g, out_ch = gi * g.oc_g;
        const local_addr_t group_input = channel_addr(t.input, in_ch, in_block);
        const bool moved = tpu_npu_index(group_input) != 0;
        local_addr_t pad_ins = channel_addr(t.pad_ins, in_ch, 2);
        if (moved && pc_pad) {
            move_pairs(moved_pad, pad_ins, g.ic_g);
            pad_ins = moved_pad;
        }
        conv_operands o{};
        o.weight = channel_addr(t.weight, out_ch, wblock);
        o.bias = channel_addr(t.bias, out_ch, t.bias_block);
        o.kzp = channel_addr(t.kzp, out_ch, 1);
        o.pad_ins = pad_ins;
        o.oc = g.oc_g;
        for (int b = 0; b < g.in.n; b++) {
            local_addr_t src = group_input + (uint32_t)b * in_batch;
            if (moved) {
                tpu_bdc_cpy_cross_npu(t.move, src, &group_in, DT_INT8);
                src = t.move;
            }
            o.in = used_window(g, src, 1, g.ic_g);
            o.output = channel_addr(t.output, out_ch, out_block) + (uint32_t)b * out_batch;
            f.issue(o, g.kernel, g.pad, g.stride, g.dilation);
        }
    }
}

// First-layer re-layout: kernel taps folded into input channels. Bit 0
// folds the kernel height, bit 1 the width; bit 4 first broadcasts every
// input channel c to the T lanes from lane c x T (in place, or into the
// buffer with bit 5); otherwise the caller placed the input so.
constexpr int kBroadcast = qk_local::kRelayoutBroadcast, kBroadcastToBuffer = 32;

struct relayout : qk_local::relayout {
    relayout(const conv_geom &g, int bits_)
        : qk_local::relayout(g.in, g.kernel, g.stride, g.dilation, g.pad, bits_) {}
};

// The broadcast source (the input, or the buffer with bit 5), then the
// re-laid input's area and the one-hot kernels behind it.
struct relayout_areas : qk_local::relayout_areas {
    local_addr_t source;
};

relayout_areas relayout_place(const conv_geom &g, const relayout &r, local_addr_t input,
                              local_addr_t base) {
    relayout_areas a;
    a.source = input;
    if ((r.bits & kBroadcast) && (r.bits & kBroadcastToBuffer)) {
        a.source = base;
        base += (uint32_t)g.in.n * tpu_aligned_feature_size(g.in.h, g.in.w, DT_INT8);
    }
    static_cast<qk_local::relayout_areas &>(a) = qk_local::relayout_place(g.in, r, base, DT_INT8);
    return a;
}

// Broadcasts the input channels when asked and builds the one-hot kernels:
// lane c x T + t holds 1 at tap t.
void relayout_prepare(const conv_geom &g, const relayout &r, const relayout_areas &a,
                      local_addr_t input, data_type_t in_dt) {
    const int T = r.taps;
    qk_local::check_relayout_lanes(T, g.in.c, QK_SRC_PATH, "relayout_prepare", __LINE__);
    if (r.bits & kBroadcast) qk_local::relayout_broadcast(a.source, input, g.in, T, in_dt);
    qk_local::relayout_kernels(a, T, g.in.c, qk_local::int32_const(1, DT_INT8), DT_INT8,
                               DT_UINT8);
}

// The re-laid (n, T x ic, new h, new w) input for the convolution.
window relayout_window(const conv_geom &g, const relayout &r, const relayout_areas &a) {
    window w;
    w.addr = a.relaid;
    w.shape = {g.in.n, r.taps * g.in.c, r.new_h, r.new_w};
    w.strided = false;
    w.stride = {};
    return w;
}

template <typename Form>
void conv_paths(const Form &f, const conv_geom &g, const conv_tensors &t, int merge_groups,
                bool pc_pad) {
    if (g.groups == 1 || merge_groups)
        conv_single(f, g, t);
    else
        conv_grouped(f, g, t, pc_pad);
}

}  // namespace

void nodechip_conv_quant_sym_local(
    local_addr_t input_local_addr, local_addr_t weight_local_addr, local_addr_t bias_local_addr,
    local_addr_t output_local_addr, local_addr_t buffer_local_addr, const dim4 *input_shape,
    int groups, int output_c, const dim2 *kernel, const dim2 *stride, const dim2 *dilation,
    const padding_t *pad, int has_bias, int if_relu, int relu_upper_limit,
    const int (*input_unused)[4], uint8_t rshift, data_type_t input_dtype,
    data_type_t weight_dtype, data_type_t bias_dtype, data_type_t output_dtype,
    int use_3ic_optimize, int merge_groups) {
    const conv_geom g(input_shape, input_unused, groups, output_c, kernel, stride, dilation, pad);
    const sym_form f{g, input_dtype, weight_dtype, bias_dtype, output_dtype, rshift, has_bias,
                     if_relu};
    const conv_tensors t{input_local_addr, weight_local_addr, bias_local_addr, 0, 0,
                         output_local_addr, buffer_local_addr, output_dtype, 2};
    if (use_3ic_optimize) {
        const relayout r(g, use_3ic_optimize);
        const relayout_areas a = relayout_place(g, r, input_local_addr, buffer_local_addr);
        relayout_prepare(g, r, a, input_local_addr, input_dtype);
        const dim4 spread = {g.in.n, r.taps * g.in.c, g.in.h, g.in.w};
        tpu_bdc_int8_depthwise2d(a.relaid, a.source, a.kernels, 0,
                                 qk_local::int32_const(0, input_dtype), &spread, &r.dw_kernel,
                                 &r.dw_pad, &r.dw_stride, &r.dw_dilation, input_dtype,
                                 input_dtype, DT_UINT8, DT_UINT32, 0, false, false,
                                 RM_HALF_AWAY_FROM_ZERO);
        const conv_operands o{output_local_addr, weight_local_addr, bias_local_addr, 0, 0,
                              relayout_window(g, r, a), g.oc};
        f.issue(o, r.kernel, r.pad, r.stride, r.dilation);
    } else {
        conv_paths(f, g, t, merge_groups, false);
    }
    if (relu_upper_limit <= 0) return;
    const dim4 out = g.out_shape();
    tpu_bdc_min_C(output_local_addr, output_local_addr,
                  qk_local::int32_const(relu_upper_limit, output_dtype), &out, nullptr, nullptr,
                  output_dtype);
}

namespace {

// The asymmetric tile's arguments and the steps its paths share.
struct asym_tile {
    const conv_geom &g;
    const asym_form &f;
    local_addr_t input, weight, bias, kzp, pad_ins, requant, output, buffer;
    int has_bias, result_add, do_requant;
    data_type_t bias_dt, out_dt;
    round_mode_t round_mode;

    // The type after the bias: INT32 for a signed accumulator, else signed
    // exactly when the bias is.
    data_type_t result_type() const {
        return qk_local::asym_result_dtype(f.acc_dt, has_bias, bias_dt);
    }
    void add_bias(local_addr_t result, local_addr_t bias_addr, const dim4 &shape) const {
        if (has_bias) qk_local::add_bias_saturating(result, bias_addr, shape, f.acc_dt, bias_dt);
    }
    void requantise(local_addr_t src, local_addr_t dst, const dim4 &shape) const {
        nodechip_requant_int_local(src, dst, requant, 0, shape.n, shape.c, shape.h, shape.w, true,
                                   0, 0, 0, result_type(), out_dt, 2, round_mode);
    }
};

uint32_t int32_area(const dim4 &shape) {
    return (uint32_t)shape.n * ceil_div_u32(shape.c, NPU_NUM) *
           tpu_aligned_feature_size(shape.h, shape.w, DT_INT32);
}

// One phase of a dilated dimension: the taps of output positions i, i + d,
// .. read every d-th padded position from i, an ordinary convolution with
// dilation 1 there. At most one of them lies in each padding, as d exceeds
// any pad.
struct phase {
    int first, count;  // first input position read, number of input positions
    int pad_first, pad_last, outputs;
};

// In 64 bits, the results wrapped to 32: a record's pads, sizes and kernel
// may be anything.
phase phase_of(int i, int d, int pad_first, int size, int pad_last, int k) {
    using qk_local::wrap32;
    const int64_t L = (int64_t)pad_first + size;
    phase p;
    const int64_t positions = L / d + (i < L % d ? 1 : 0);
    p.pad_first = i < pad_first ? 1 : 0;
    p.count = wrap32(positions - p.pad_first);
    p.first = wrap32(i + (int64_t)p.pad_first * d - pad_first);
    // The first sequence element at or past the input's end.
    const int64_t beyond = i + positions * d - L;
    p.pad_last = beyond < pad_last ? 1 : 0;
    p.outputs = wrap32((int64_t)p.pad_first + p.count + p.pad_last - ((int64_t)k - 1));
    return p;
}

void conv_dilation15(const asym_tile &t) {
    const conv_geom &g = t.g;
    QK_REQ_ASSERT_AT(g.stride.h == 1 && g.stride.w == 1, "_nodechip_conv_quant_asym_local_dilation15",
                     __LINE__, "stride->h ==1 && stride->w == 1");
    QK_REQ_ASSERT_AT(g.groups == 1, "_nodechip_conv_quant_asym_local_dilation15", __LINE__,
                     "groups == 1");
    const bool large_h = g.dilation.h > 15 && g.kernel.h > 1;
    const bool large_w = g.dilation.w > 15 && g.kernel.w > 1;
    QK_REQ_ASSERT_AT(!(large_h && large_w), "_nodechip_conv_quant_asym_local_dilation15",
                     __LINE__,
                     "!(dilation->h > 15 && kernel->h > 1 && dilation->w > 15 && kernel->w > 1)");
    QK_REQ_ASSERT_AT(!(t.result_add && t.do_requant),
                     "_nodechip_conv_quant_asym_local_dilation15", __LINE__,
                     "!(result_add && do_requant)");
    if (large_h && large_w) return;
    const bool along_w = large_w;
    const int d = along_w ? g.dilation.w : g.dilation.h;
    const int size = along_w ? g.wu : g.hu;
    const int k = along_w ? g.kernel.w : g.kernel.h;
    const int pad_first = along_w ? g.pad.left : g.pad.top;
    const int pad_last = along_w ? g.pad.right : g.pad.bottom;

    // Areas: the phase input, its INT32 result, its requantised result.
    const dim4 in_most = {g.in.n, g.in.c, along_w ? g.hu : (int)ceil_div_u32(g.hu, d),
                          along_w ? (int)ceil_div_u32(g.wu, d) : g.wu};
    const dim4 out_most = {g.in.n, g.oc, along_w ? g.oh : (int)ceil_div_u32(g.oh, d),
                           along_w ? (int)ceil_div_u32(g.ow, d) : g.ow};
    const local_addr_t phase_in = t.buffer;
    const local_addr_t phase_res = phase_in + align_up_u32(int32_area(in_most), 64);
    const local_addr_t phase_rq = phase_res + align_up_u32(int32_area(out_most), 64);

    const window used = used_window(g, t.input, g.in.n, g.in.c);
    const dim4 out = g.out_shape();
    const data_type_t final_dt = t.do_requant ? t.out_dt : t.result_type();
    dim4 out_stride;
    tpu_aligned_stride(&out_stride, tpu_npu_index(t.output), &out, final_dt);
    const int out_es = tpu_data_type_size(final_dt);

    // Phases from pad_first + size on read no position: a record's dilation
    // of 2^31 - 1 need not step through them.
    const int phases = (int)std::min<int64_t>(d, std::max<int64_t>((int64_t)pad_first + size, 0));
    for (int i = 0; i < phases; i++) {
        const phase p = phase_of(i, d, pad_first, size, pad_last, k);
        if (p.count <= 0 || p.outputs <= 0) continue;
        // Gather the phase's input positions, source step d.
        const dim4 pin = {g.in.n, g.in.c, along_w ? g.hu : p.count, along_w ? p.count : g.wu};
        dim4 src_stride = used.stride;
        if (!g.strided) tpu_aligned_stride(&src_stride, 0, &used.shape, DT_INT8);
        // Offsets and steps of a record's dilation, wrapped to 32 bits.
        using qk_local::wrap32;
        const uint32_t first_off =
            along_w ? (uint32_t)p.first : (uint32_t)((int64_t)p.first * src_stride.h);
        if (along_w) src_stride.w = wrap32((int64_t)src_stride.w * d);
        else src_stride.h = wrap32((int64_t)src_stride.h * d);
        tpu_bdc_cpy(phase_in, used.addr + first_off, &pin, nullptr, &src_stride, DT_INT8);

        const dim4 pout = {g.in.n, g.oc, along_w ? g.oh : p.outputs, along_w ? p.outputs : g.ow};
        // The output's phase positions, destination (or source) step d.
        dim4 phase_stride = out_stride;
        if (along_w) phase_stride.w = wrap32((int64_t)phase_stride.w * d);
        else phase_stride.h = wrap32((int64_t)phase_stride.h * d);
        const uint32_t out_off =
            (uint32_t)(along_w ? i : (int64_t)i * out_stride.h) * (uint32_t)out_es;
        if (t.result_add && !t.do_requant)
            tpu_bdc_cpy(phase_res, t.output + out_off, &pout, nullptr, &phase_stride,
                        t.f.acc_dt);

        conv_operands o{};
        o.output = phase_res;
        o.weight = t.weight;
        o.kzp = t.kzp;
        o.pad_ins = t.pad_ins;
        o.oc = g.oc;
        o.in = {phase_in, pin, {}, false};
        const dim2 one = {1, 1};
        const dim2 dil = {along_w ? g.dilation.h : 1, along_w ? 1 : g.dilation.w};
        padding_t pd = g.pad;
        if (along_w) {
            pd.left = p.pad_first;
            pd.right = p.pad_last;
        } else {
            pd.top = p.pad_first;
            pd.bottom = p.pad_last;
        }
        t.f.issue(o, g.kernel, pd, one, dil);
        t.add_bias(phase_res, t.bias, pout);
        local_addr_t src = phase_res;
        if (t.do_requant) {
            t.requantise(phase_res, phase_rq, pout);
            src = phase_rq;
        }
        tpu_bdc_cpy(t.output + out_off, src, &pout, &phase_stride, nullptr, final_dt);
    }
}

// A dimension whose stride exceeds the command's field is cut into equal
// kernel pieces: the largest divisor of the kernel size not above 15.
int piece_size(int k) {
    for (int p = 15; p > 1; p--)
        if (k % p == 0) return p;
    return 1;
}

// One cut dimension: per output position the input positions that a piece's
// taps read lie next to each other in the gathered tensor; the taps of the
// first position in the leading padding and of the last in the trailing
// padding are left out and become the piece convolution's pads.
struct cut_dim {
    bool cut;
    int k, s, d, pad_first, pad_last, size, outputs;
    int piece, pieces;

    cut_dim(int k_, int s_, int d_, int pf, int pl, int size_, int outputs_)
        : cut(s_ > 15), k(k_), s(s_), d(d_), pad_first(pf), pad_last(pl), size(size_),
          outputs(outputs_) {
        piece = cut ? piece_size(k) : k;
        pieces = piece != 0 ? k / piece : 0;  // a record's kernel of 0 has none
    }
    // Input position of tap i of piece j for output position r; in 64 bits,
    // wrapped to 32, for a record's stride, dilation and pads.
    int position(int r, int j, int i) const {
        return qk_local::wrap32((int64_t)r * s + ((int64_t)j * piece + i) * d - pad_first);
    }
    // Taps of output position r in the padding, before and after the input.
    int lead(int r, int j) const {
        int n = 0;
        while (n < piece && position(r, j, n) < 0) n++;
        return n;
    }
    int trail(int r, int j) const {
        int n = 0;
        while (n < piece && position(r, j, piece - 1 - n) >= size) n++;
        return n;
    }
    int gathered(int j) const {
        return qk_local::wrap32((int64_t)outputs * piece - lead(0, j) - trail(outputs - 1, j));
    }
};

// Copies, for every output position, the positions a piece reads into the
// gathered tensor at dst (aligned (n, c, rows, cols)).
void gather_dim(local_addr_t dst, const dim4 &dst_shape, local_addr_t src, const dim4 &src_stride,
                const cut_dim &cd, int j, bool along_w) {
    dim4 dst_stride;
    tpu_aligned_stride(&dst_stride, 0, &dst_shape, DT_INT8);
    const int first_lead = cd.lead(0, j);
    for (int r = 0; r < cd.outputs; r++) {
        const int a = r == 0 ? first_lead : 0;
        const int b = cd.piece - (r == cd.outputs - 1 ? cd.trail(r, j) : 0);
        if (b <= a) continue;
        const int at = qk_local::wrap32((int64_t)r * cd.piece + a - first_lead);
        dim4 shape = dst_shape;
        dim4 step = src_stride;
        const uint32_t from = (uint32_t)cd.position(r, j, a);
        uint32_t src_off, dst_off;
        if (along_w) {
            shape.w = b - a;
            step.w = qk_local::wrap32((int64_t)src_stride.w * cd.d);
            src_off = from * (uint32_t)src_stride.w;
            dst_off = (uint32_t)at;
        } else {
            shape.h = b - a;
            step.h = qk_local::wrap32((int64_t)src_stride.h * cd.d);
            src_off = from * (uint32_t)src_stride.h;
            dst_off = (uint32_t)((int64_t)at * dst_stride.h);
        }
        tpu_bdc_cpy(dst + dst_off, src + src_off, &shape, &dst_stride, &step, DT_INT8);
    }
}

void conv_stride15(const asym_tile &t, int merge_groups) {
    const conv_geom &g = t.g;
    QK_REQ_ASSERT_AT(g.groups == 1 || merge_groups, "_nodechip_conv_quant_asym_local_stride15",
                     __LINE__, "groups == 1");
    const cut_dim ch(g.kernel.h, g.stride.h, g.dilation.h, g.pad.top, g.pad.bottom, g.hu, g.oh);
    const cut_dim cw(g.kernel.w, g.stride.w, g.dilation.w, g.pad.left, g.pad.right, g.wu, g.ow);
    const uint32_t piece_bytes =
        conv_geom::tap_bytes(g.in.c) * (uint32_t)((int64_t)ch.piece * cw.piece);
    const uint32_t weight_bytes = (uint32_t)((int64_t)ch.pieces * cw.pieces) * piece_bytes *
                                  ceil_div_u32(g.oc, NPU_NUM);
    QK_REQ_ASSERT_AT(ch.cut || weight_bytes <= 10000, "_nodechip_conv_quant_asym_local_stride15",
                     __LINE__, "precut_weight_bytes <= 10000");
    const window used = used_window(g, t.input, g.in.n, g.in.c);
    dim4 used_stride = used.stride;
    if (!g.strided) tpu_aligned_stride(&used_stride, 0, &used.shape, DT_INT8);
    const dim4 out = g.out_shape();
    bool first = true;
    for (int j = 0; j < ch.pieces; j++) {
        // The rows of h piece j, or the used window when the height is whole.
        window rows = used;
        rows.stride = used_stride;
        if (ch.cut) {
            rows = {t.buffer, {g.in.n, g.in.c, ch.gathered(j), g.wu}, {}, false};
            gather_dim(rows.addr, rows.shape, used.addr, used_stride, ch, j, false);
            tpu_aligned_stride(&rows.stride, 0, &rows.shape, DT_INT8);
        }
        for (int k = 0; k < cw.pieces; k++) {
            window cols = rows;
            if (cw.cut) {
                const local_addr_t area =
                    ch.cut ? t.buffer + align_up_u32((uint32_t)g.in.n * ceil_div_u32(g.in.c, NPU_NUM) *
                                                     tpu_aligned_feature_size(rows.shape.h,
                                                                              rows.shape.w,
                                                                              DT_INT8),
                                                 64)
                           : (t.weight & kLaneMask) + 10000;
                cols = {area, {g.in.n, g.in.c, rows.shape.h, cw.gathered(k)}, {}, false};
                gather_dim(cols.addr, cols.shape, rows.addr, rows.stride, cw, k, true);
                // The area 10000 bytes on need not be 64-byte aligned: its
                // strides go with it.
                tpu_aligned_stride(&cols.stride, 0, &cols.shape, DT_INT8);
                cols.strided = (cols.addr & 63) != 0;
            }
            const int lead_w = cw.cut ? cw.lead(0, k) : g.pad.left;
            QK_REQ_ASSERT_AT(lead_w <= 15, "_nodechip_conv_quant_asym_local_stride15", __LINE__,
                             "ipad.left <= 15");
            const padding_t pd = {ch.cut ? ch.lead(0, j) : g.pad.top,
                                  ch.cut ? ch.trail(g.oh - 1, j) : g.pad.bottom, lead_w,
                                  cw.cut ? cw.trail(g.ow - 1, k) : g.pad.right};
            const dim2 kernel = {ch.piece, cw.piece};
            const dim2 stride = {ch.cut ? ch.piece : g.stride.h, cw.cut ? cw.piece : g.stride.w};
            const dim2 dilation = {ch.cut ? 1 : g.dilation.h, cw.cut ? 1 : g.dilation.w};
            conv_operands o{};
            o.output = t.output;
            o.weight = t.weight + (uint32_t)(j * cw.pieces + k) * piece_bytes *
                                      ceil_div_u32(g.oc, NPU_NUM);
            o.kzp = t.kzp;
            o.pad_ins = t.pad_ins;
            o.in = cols;
            o.oc = g.oc;
            asym_form f = t.f;
            f.result_add = first ? t.result_add : 1;
            f.issue(o, kernel, pd, stride, dilation);
            if (first) t.add_bias(t.output, t.bias, out);
            first = false;
        }
    }
    if (t.do_requant) t.requantise(t.output, t.output, out);
}

}  // namespace

void nodechip_conv_quant_asym_local(
    local_addr_t input_local_addr, local_addr_t weight_local_addr, local_addr_t bias_local_addr,
    local_addr_t kzp_local_addr, local_addr_t pad_local_addr, local_addr_t requant_local_addr,
    local_addr_t output_local_addr, local_addr_t buffer_local_addr, const dim4 *input_shape,
    int groups, int output_c, const dim2 *kernel, const dim2 *stride, const dim2 *dilation,
    const padding_t *pad, int has_bias, int result_add, const int (*input_unused)[4],
    int kzp_is_const, int pad_insert_is_const, int kzp_val, int pad_val, data_type_t input_dtype,
    data_type_t weight_dtype, data_type_t kzp_dtype, data_type_t bias_dtype,
    int use_3ic_optimize, int merge_groups, int do_requant, data_type_t output_dtype,
    round_mode_t round_mode) {
    const conv_geom g(input_shape, input_unused, groups, output_c, kernel, stride, dilation, pad);
    const bool is_const = kzp_is_const && pad_insert_is_const;
    const scalar_t kzp = qk_local::int32_const(kzp_val, kzp_dtype);
    const scalar_t pad_c = qk_local::int32_const(pad_val, input_dtype);
    const data_type_t acc_dt =
        qk_local::asym_acc_dtype(input_dtype, weight_dtype, kzp_dtype, is_const, kzp);
    const dim4 out = g.out_shape();
    const local_addr_t result = do_requant ? buffer_local_addr : output_local_addr;
    // Temporaries start behind the INT32 result area when it is the buffer.
    const uint32_t result_size = do_requant ? int32_area(out) : 0;
    const asym_form f{g, input_dtype, weight_dtype, kzp_dtype, acc_dt, is_const, kzp, pad_c,
                      result_add};
    const conv_tensors t{input_local_addr, weight_local_addr, bias_local_addr, kzp_local_addr,
                         pad_local_addr, result, buffer_local_addr + align_up_u32(result_size, 64),
                         acc_dt, 4};
    const asym_tile t_{g,           f,          input_local_addr, weight_local_addr,
                       bias_local_addr, kzp_local_addr, pad_local_addr, requant_local_addr,
                       output_local_addr, buffer_local_addr, has_bias, result_add, do_requant,
                       bias_dtype, output_dtype, round_mode};
    if ((g.dilation.h > 15 && g.kernel.h > 1) || (g.dilation.w > 15 && g.kernel.w > 1)) {
        conv_dilation15(t_);
        return;
    }
    if (g.stride.h > 15 || g.stride.w > 15) {
        conv_stride15(t_, merge_groups);
        return;
    }
    if (use_3ic_optimize) {
        const relayout r(g, use_3ic_optimize);
        const relayout_areas a =
            relayout_place(g, r, input_local_addr, buffer_local_addr + align_up_u32(result_size, 64));
        const local_addr_t pads = a.kernels + 64;  // spread pad pairs, one row
        local_addr_t pad_ins = pad_local_addr;
        relayout_prepare(g, r, a, input_local_addr, input_dtype);
        const dim4 spread = {g.in.n, r.taps * g.in.c, g.in.h, g.in.w};
        if (is_const) {
            tpu_bdc_int8_depthwise2d(a.relaid, a.source, a.kernels, 0, pad_c, &spread,
                                     &r.dw_kernel, &r.dw_pad, &r.dw_stride, &r.dw_dilation,
                                     input_dtype, input_dtype, DT_UINT8, DT_UINT32, 0, false,
                                     false, RM_HALF_AWAY_FROM_ZERO);
        } else {
            // Every re-laid channel pads with its input channel's value.
            const dim4 pairs = {1, r.taps, 1, 2};
            for (int c = 0; c < g.in.c; c++)
                tpu_bdc_npu_bcast(channel_addr(pads, c * r.taps, 0),
                                  channel_addr(pad_local_addr, c, 2), &pairs, DT_INT8);
            pad_ins = pads;
            tpu_bdc_int8_pc_pad_depthwise2d(a.relaid, a.source, a.kernels, 0, pads, &spread,
                                            &r.dw_kernel, &r.dw_pad, &r.dw_stride,
                                            &r.dw_dilation, input_dtype, input_dtype, DT_UINT8,
                                            DT_UINT32, 0, false, false, RM_HALF_AWAY_FROM_ZERO);
        }
        const conv_operands o{result, weight_local_addr, bias_local_addr, kzp_local_addr,
                              pad_ins, relayout_window(g, r, a), g.oc};
        f.issue(o, r.kernel, r.pad, r.stride, r.dilation);
    } else {
        conv_paths(f, g, t, merge_groups, !is_const);
    }

    t_.add_bias(result, bias_local_addr, out);
    if (do_requant) t_.requantise(result, output_local_addr, out);
}
