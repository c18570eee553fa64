// Float convolution tile.
//
// Paths: one convolution (groups 1 or merged groups), one convolution per
// group and batch item (16-bit groups that start off lane 0 are first moved
// to lane 0 of the buffer), the first-layer re-layout that folds kernel taps
// into input channels with a one-hot depthwise, and the decomposition of
// windows whose stride or dilation the command's 4-bit fields cannot hold:
// the rows and columns the taps read are gathered side by side and the
// segments accumulate in FP32 in the buffer.

#include <stdint.h>

#include <algorithm>

#include "conv_gather.h"
#include "base_def.h"
#include "local_binary_util.h"
#include "local_conv_util.h"
#include "local_tile_check.h"
#include "nodechip_conv_float_local.h"
#include "qk_fatal.h"
#include "tpu_bdc_conv.h"
#include "tpu_bdc_eltwise.h"
#include "tpu_bdc_pool.h"
#include "tpu_bdc_seq.h"
#include "tpu_bdc_sg.h"
#include "tpu_cast.h"

static constexpr const char *QK_SRC_PATH =
    "firmware_core/src/local_layer/nodechip_conv_float_local";

namespace {

using qk::conv::tile_t;
using qk_local::align_up_u32;
using qk_local::ceil_div_u32;
using qk_local::channel_addr;
using qk_local::kLaneMask;

constexpr int kMaxStep = qk::conv::kMaxWindowStep;
constexpr const char *kSpecialFn = "_nodechip_conv_float_local_special_case";

// The tile's geometry with its types.
struct fgeom : qk_local::conv_tile_geom {
    data_type_t idt, odt;
    uint32_t ies, oes;
    uint32_t icA;  // weight input channels per output channel

    fgeom(const dim4 *shape, const int (*unused)[4], int groups_, int oc_, const dim2 *k_,
          const dim2 *s_, const dim2 *d_, const padding_t *p, data_type_t in_dt,
          data_type_t out_dt)
        : qk_local::conv_tile_geom(shape, unused, groups_, oc_, k_, s_, d_, p, false),
          idt(in_dt), odt(out_dt) {
        ies = (uint32_t)tpu_data_type_size(idt);
        oes = (uint32_t)tpu_data_type_size(odt);
        icA = ies == 2 ? align_up_u32((uint32_t)ic_g, 32) : (uint32_t)ic_g;
    }
    // Bytes per lane of one output channel's weights.
    uint32_t weight_block() const { return icA * (uint32_t)(kernel.h * kernel.w) * ies; }
    uint32_t window_offset() const { return window_elems() * ies; }
};

qk_local::group_places places_of(const fgeom &g, local_addr_t input, local_addr_t output) {
    return qk_local::group_places(g.in, g.groups, g.oc, g.oh, g.ow, input, output, g.idt, g.odt);
}

void conv(local_addr_t out, const tile_t &in, const dim4 *in_stride, local_addr_t weight,
          local_addr_t bias, int oc, const dim2 &k, const padding_t &pad, const dim2 &s,
          const dim2 &d, data_type_t odt, data_type_t idt, bool has_bias, bool result_add) {
    tpu_bdc_fp_conv2d(out, in.addr, weight, bias, &in.shape, in_stride, oc, &k, &pad, &s, &d, odt,
                      idt, has_bias, result_add);
}

// The used window of a stored (n, c, H, W) block at addr, with the strides
// of the stored block.
tile_t used_window(const fgeom &g, local_addr_t addr, int n, int c) {
    tile_t t;
    t.addr = addr + g.window_offset();
    t.shape = {n, c, g.hu, g.wu};
    const dim4 stored = {n, c, g.in.h, g.in.w};
    tpu_aligned_stride(&t.stride, tpu_npu_index(addr), &stored, g.idt);
    return t;
}

void conv_single(const fgeom &g, local_addr_t input, local_addr_t weight, local_addr_t bias,
                 local_addr_t output, bool has_bias, bool result_add) {
    const tile_t in = used_window(g, input, g.in.n, g.in.c);
    conv(output, in, g.strided ? &in.stride : nullptr, weight, bias, g.oc, g.kernel, g.pad,
         g.stride, g.dilation, g.odt, g.idt, has_bias, result_add);
}

// One convolution per group and batch item.
void conv_grouped(const fgeom &g, local_addr_t input, local_addr_t weight, local_addr_t bias,
                  local_addr_t output, local_addr_t buffer, bool has_bias, bool result_add) {
    const qk_local::group_places p = places_of(g, input, output);
    for (int gi = 0; gi < g.groups; gi++) {
        const local_addr_t w = p.out_channel(weight, gi, g.weight_block());
        const local_addr_t b = p.out_channel(bias, gi, 4);
        for (int bi = 0; bi < g.in.n; bi++) {
            const tile_t in = used_window(g, p.input(gi, bi, buffer), 1, g.ic_g);
            conv(p.output(gi, bi), in, g.strided ? &in.stride : nullptr, w, b, g.oc_g, g.kernel,
                 g.pad, g.stride, g.dilation, g.odt, g.idt, has_bias, result_add);
        }
    }
}

// ---- first-layer re-layout ---------------------------------------------------------------

// Folds the kernel taps of bit 0 (height) and bit 1 (width) into T x ic
// input channels with a one-hot depthwise, then runs one convolution.
void conv_relayout(const fgeom &g, int bits, local_addr_t input, local_addr_t weight,
                   local_addr_t bias, local_addr_t output, local_addr_t buffer, bool has_bias,
                   bool result_add, dim2 *out_size) {
    const qk_local::relayout r(g.in, g.kernel, g.stride, g.dilation, g.pad, bits);
    const int T = r.taps;
    QK_REQ_ASSERT_AT((int64_t)T * g.in.c <= NPU_NUM, "nodechip_conv_float_local", __LINE__,
                     "T * ic <= 64");
    qk_local::check_relayout_lanes(T, g.in.c, QK_SRC_PATH, "nodechip_conv_float_local", __LINE__);
    const qk_local::relayout_areas a = qk_local::relayout_place(g.in, r, buffer, g.idt);
    if (bits & qk_local::kRelayoutBroadcast)
        qk_local::relayout_broadcast(input, input, g.in, T, g.idt);
    qk_local::relayout_kernels(a, T, g.in.c, qk_local::fp32_const(1.0f, g.idt), g.idt, g.idt);
    const dim4 spread = {g.in.n, T * g.in.c, g.in.h, g.in.w};
    tpu_bdc_fp_depthwise2d(a.relaid, input, a.kernels, 0, &spread, &r.dw_kernel, &r.dw_pad,
                           &r.dw_stride, &r.dw_dilation, g.idt, false);
    const tile_t in = {a.relaid, {g.in.n, T * g.in.c, r.new_h, r.new_w}, {}};
    conv(output, in, nullptr, weight, bias, g.oc, r.kernel, r.pad, r.stride, r.dilation, g.odt,
         g.idt, has_bias, result_add);
    out_size->h = qk_local::window_out(
        qk_local::window_span(r.new_h, r.pad.top, r.pad.bottom, r.kernel.h, r.dilation.h),
        r.stride.h);
    out_size->w = qk_local::window_out(
        qk_local::window_span(r.new_w, r.pad.left, r.pad.right, r.kernel.w, r.dilation.w),
        r.stride.w);
}

// ---- decomposition ------------------------------------------------------------------------

// Kernel segments of one axis: P = (k - 1) / 15 + 1 where the stride is above
// 15, else one segment of all taps; the first k mod P segments have one tap more.
struct segments {
    int k, count;
    segments(int k_, int stride)
        : k(k_), count(stride > kMaxStep && k_ > 0 ? (k_ - 1) / kMaxStep + 1 : 1) {}
    int size(int j) const { return k / count + (j < k % count ? 1 : 0); }
    int offset(int j) const { return j * (k / count) + std::min(j, k % count); }
    int largest() const { return (int)(((int64_t)k - 1) / count + 1); }
};

// Window of the convolution over prepared rows along one axis.
struct axis_win {
    int k, s, d, pad_first, pad_last;
};

// Gathers the lines that J outputs read through T taps (sequence index j x T
// + t holds line j x A + (base + t) x D - pf of src) into buf; the taps in the
// padding at the two ends become pads. When no tap reads a line the buffer
// holds J x T zero lines.
tile_t gather(data_type_t dt, const tile_t &src, bool rows, int J, int T, int A, int base, int D,
              int pf, local_addr_t buf, int *pad_first, int *pad_last) {
    tile_t sub;
    const qk::conv::gathered_t gv =
        qk::conv::gather_lines(dt, src, rows, J, T, A, base, D, pf, buf, &sub, true);
    if (gv.any) {
        *pad_first = gv.pad_first;
        *pad_last = gv.pad_last;
        return sub;
    }
    sub.addr = buf;
    const int lines = qk_local::wrap32((int64_t)J * T);  // a record's sizes: wrapped
    sub.shape = rows ? dim4{src.shape.n, src.shape.c, lines, src.shape.w}
                     : dim4{src.shape.n, src.shape.c, src.shape.h, lines};
    sub.stride = qk::conv::aligned(sub.shape, dt);
    tpu_bdc_set_C(buf, qk_local::fp32_const(0.0f, dt), &sub.shape, nullptr, dt);
    *pad_first = *pad_last = 0;
    return sub;
}

// The per-group state of the decomposition.
struct special {
    const fgeom &g;
    segments ph, pw;
    qk::conv::axis_mode hm, wm;
    bool precut;
    local_addr_t rows_area, cols_area, acc, row_tmp, col_tmp, stage;
    dim4 acc_shape, acc_stride;
    local_addr_t bias;
    bool has_bias;

    special(const fgeom &g_, local_addr_t buffer, local_addr_t bias_, bool has_bias_)
        : g(g_), ph(g_.kernel.h, g_.stride.h), pw(g_.kernel.w, g_.stride.w),
          hm(qk::conv::mode_of(g_.stride.h, g_.dilation.h, g_.kernel.h)),
          wm(qk::conv::mode_of(g_.stride.w, g_.dilation.w, g_.kernel.w)),
          precut(g_.stride.h > kMaxStep || g_.stride.w > kMaxStep),
          bias(bias_), has_bias(has_bias_) {
        const uint32_t in_rows = ceil_div_u32((uint32_t)g.ic_g, NPU_NUM);
        const uint32_t out_rows = ceil_div_u32((uint32_t)g.oc_g, NPU_NUM);
        // Line counts of a record's sizes, wrapped to 32 bits as the sizes.
        const int row_lines = hm == qk::conv::AXIS_GATHER
                                  ? qk_local::wrap32((int64_t)ph.largest() * g.oh)
                              : hm == qk::conv::AXIS_PER_LINE ? g.kernel.h
                                                              : 0;
        const int rows = hm == qk::conv::AXIS_DIRECT ? g.hu : row_lines;
        const int col_lines = wm == qk::conv::AXIS_GATHER
                                  ? qk_local::wrap32((int64_t)pw.largest() * g.ow)
                              : wm == qk::conv::AXIS_PER_LINE ? g.kernel.w
                                                              : 0;
        const int out_lines = hm == qk::conv::AXIS_PER_LINE ? 1 : g.oh;
        uint32_t at = buffer & kLaneMask;
        auto take = [&](uint32_t bytes) {
            const uint32_t here = at;
            at = align_up_u32(at + bytes, 64);
            return (local_addr_t)here;
        };
        rows_area =
            take(row_lines ? in_rows * tpu_aligned_feature_size(row_lines, g.wu, g.idt) : 0);
        cols_area =
            take(col_lines ? in_rows * tpu_aligned_feature_size(rows, col_lines, g.idt) : 0);
        acc_shape = {1, g.oc_g, g.oh, g.ow};
        tpu_aligned_stride(&acc_stride, 0, &acc_shape, DT_FP32);
        acc = take(out_rows * tpu_aligned_feature_size(g.oh, g.ow, DT_FP32));
        row_tmp = take(out_rows * tpu_aligned_feature_size(1, g.ow, DT_FP32));
        col_tmp = take(out_rows * tpu_aligned_feature_size(out_lines, 1, DT_FP32));
        stage = take(0);
    }

    // Weights of h segment p and w segment q of the group starting at base.
    local_addr_t weight_segment(local_addr_t base, int p, int q) const {
        if (!precut) return base;
        const uint32_t slot = (uint32_t)((int64_t)ph.largest() * pw.largest()) * g.icA *
                              ceil_div_u32((uint32_t)g.oc_g, NPU_NUM) * g.ies;
        return base + (uint32_t)((int64_t)p * pw.count + q) * slot;
    }

    // Adds src (or copies it, when !add) into dst with dst's strides.
    static void put(local_addr_t dst, const dim4 &dst_stride, local_addr_t src, const dim4 &shape,
                    bool add) {
        dim4 src_stride;
        tpu_aligned_stride(&src_stride, 0, &shape, DT_FP32);
        if (add)
            tpu_bdc_fp_add(dst, dst, src, &shape, &dst_stride, &dst_stride, &src_stride, DT_FP32);
        else
            tpu_bdc_cpy(dst, src, &shape, &dst_stride, &src_stride, DT_FP32);
    }

    // The width step over prepared rows: into target (1, oc_g, lines, ow),
    // whose first convolution accumulates when accumulate is set and adds the
    // bias when with_bias is set.
    void extract_w_conv(const tile_t &rows, const dim4 *rows_stride, const axis_win &h,
                        local_addr_t weights, int p, local_addr_t target, int lines,
                        bool accumulate, bool with_bias) const {
        const dim2 kdir = {h.k, g.kernel.w}, sdir = {h.s, g.stride.w}, ddir = {h.d, g.dilation.w};
        if (wm == qk::conv::AXIS_DIRECT) {
            const padding_t pd = {h.pad_first, h.pad_last, g.pad.left, g.pad.right};
            conv(target, rows, rows_stride, weight_segment(weights, p, 0), bias, g.oc_g, kdir, pd,
                 sdir, ddir, DT_FP32, g.idt, with_bias, accumulate);
            return;
        }
        if (wm == qk::conv::AXIS_GATHER) {
            for (int q = 0; q < pw.count; q++) {
                int pl, pr;
                const tile_t cols =
                    gather(g.idt, rows, false, g.ow, pw.size(q), g.stride.w, pw.offset(q),
                           g.dilation.w, g.pad.left, cols_area, &pl, &pr);
                const int kq = pw.size(q);
                const padding_t pd = {h.pad_first, h.pad_last, pl, pr};
                conv(target, cols, nullptr, weight_segment(weights, p, q), bias, g.oc_g, {h.k, kq},
                     pd, {h.s, kq}, {h.d, 1}, DT_FP32, g.idt, with_bias && q == 0,
                     q == 0 ? accumulate : true);
            }
            return;
        }
        // One output column at a time: the kw columns it reads, one
        // convolution into the column area, then into column c of the target.
        const dim4 col_shape = {1, g.oc_g, lines, 1};
        const dim4 target_shape = {1, g.oc_g, lines, g.ow};
        dim4 target_stride;
        tpu_aligned_stride(&target_stride, 0, &target_shape, DT_FP32);
        for (int c = 0; c < g.ow; c++) {
            int pl, pr;
            const tile_t cols = gather(g.idt, rows, false, 1, g.kernel.w, 1, 0, g.dilation.w,
                                       g.pad.left - c * g.stride.w, cols_area, &pl, &pr);
            const padding_t pd = {h.pad_first, h.pad_last, pl, pr};
            conv(col_tmp, cols, nullptr, weight_segment(weights, p, 0), bias, g.oc_g,
                 {h.k, g.kernel.w}, pd, {h.s, 1}, {h.d, 1}, DT_FP32, g.idt, with_bias, false);
            put(target + (uint32_t)c * 4, target_stride, col_tmp, col_shape, accumulate);
        }
    }

    // All segments of one group and batch item into the FP32 area.
    void run(const tile_t &used, local_addr_t weights, bool result_add) const {
        const dim4 *used_stride = g.strided ? &used.stride : nullptr;
        if (hm == qk::conv::AXIS_DIRECT) {
            const axis_win h = {g.kernel.h, g.stride.h, g.dilation.h, g.pad.top, g.pad.bottom};
            extract_w_conv(used, used_stride, h, weights, 0, acc, g.oh, result_add, has_bias);
            return;
        }
        if (hm == qk::conv::AXIS_GATHER) {
            for (int p = 0; p < ph.count; p++) {
                axis_win h = {ph.size(p), ph.size(p), 1, 0, 0};
                const tile_t rows =
                    gather(g.idt, used, true, g.oh, h.k, g.stride.h, ph.offset(p), g.dilation.h,
                           g.pad.top, rows_area, &h.pad_first, &h.pad_last);
                extract_w_conv(rows, nullptr, h, weights, p, acc, g.oh, p == 0 ? result_add : true,
                               has_bias && p == 0);
            }
            return;
        }
        // One output row at a time: the kh rows it reads, the width step
        // into the row area, then into row r of the FP32 area.
        const dim4 row_shape = {1, g.oc_g, 1, g.ow};
        for (int r = 0; r < g.oh; r++) {
            axis_win h = {g.kernel.h, 1, 1, 0, 0};
            const tile_t rows = gather(g.idt, used, true, 1, g.kernel.h, 1, 0, g.dilation.h,
                                       g.pad.top - r * g.stride.h, rows_area, &h.pad_first,
                                       &h.pad_last);
            extract_w_conv(rows, nullptr, h, weights, 0, row_tmp, 1, false, has_bias);
            put(acc + (uint32_t)(r * g.ow) * 4, acc_stride, row_tmp, row_shape, result_add);
        }
    }
};

void conv_special(const fgeom &g, int use_3ic_optimize, local_addr_t input, local_addr_t weight,
                  local_addr_t bias, local_addr_t output, local_addr_t buffer, bool has_bias,
                  bool if_relu, bool result_add, float limit) {
    QK_REQ_ASSERT_AT(use_3ic_optimize == 0, kSpecialFn, __LINE__, "use_3ic_optimize == 0");
    const special sp(g, buffer, bias, has_bias);
    const uint32_t lane_size = (uint32_t)tpu_local_mem_size_per_npu();
    const qk_local::group_places p = places_of(g, input, output);
    const dim4 &acc_shape = sp.acc_shape;
    const uint32_t group_weights =
        (uint32_t)((int64_t)sp.ph.count * sp.pw.count * sp.ph.largest() * sp.pw.largest()) *
        g.icA * ceil_div_u32((uint32_t)g.oc_g, NPU_NUM) * g.ies;
    for (int gi = 0; gi < g.groups; gi++) {
        local_addr_t weights = weight;
        if (sp.precut) {
            weights = weight + (uint32_t)gi * group_weights;
        } else if (gi > 0) {
            const uint32_t K = g.weight_block() / g.ies;
            qk_local::move_compact(weight, p.out_channel(weight, gi, g.weight_block()), g.oc_g,
                                   (int)K, g.idt, sp.stage);
        }
        if (has_bias && gi > 0)
            qk_local::move_compact(bias, p.out_channel(bias, gi, 4), g.oc_g, 1, DT_FP32, sp.stage);
        QK_REQ_ASSERT_AT(weight < lane_size, kSpecialFn, __LINE__,
                         "weight_local_addr < tpu_local_mem_size_per_npu()");
        QK_REQ_ASSERT_AT(bias < lane_size, kSpecialFn, __LINE__,
                         "bias_local_addr < tpu_local_mem_size_per_npu()");
        for (int bi = 0; bi < g.in.n; bi++) {
            // A group off lane 0 is moved to the same offset in lane 0.
            local_addr_t src = p.input_at(gi, bi);
            if (tpu_npu_index(src) != 0) {
                tpu_bdc_cpy_cross_npu(src & kLaneMask, src, &p.group_in, g.idt);
                src &= kLaneMask;
            }
            const local_addr_t out = p.output(gi, bi);
            const bool out_lane0 = tpu_npu_index(out) == 0;
            if (result_add) {
                // The convolution lands on the output's present values.
                if (g.odt == DT_FP32) {
                    if (out_lane0)
                        tpu_bdc_cpy(sp.acc, out, &acc_shape, nullptr, nullptr, DT_FP32);
                    else
                        tpu_bdc_cpy_cross_npu(sp.acc, out, &acc_shape, DT_FP32);
                } else {
                    local_addr_t from = out;
                    if (!out_lane0) {
                        tpu_bdc_cpy_cross_npu(sp.stage, out, &acc_shape, g.odt);
                        from = sp.stage;
                    }
                    tpu_bdc_cast(sp.acc, from, &acc_shape, nullptr, nullptr, DT_FP32, g.odt,
                                 RM_HALF_AWAY_FROM_ZERO);
                }
            }
            sp.run(used_window(g, src, 1, g.ic_g), weights, result_add);
            qk_local::fp_max0_min_limit(sp.acc, acc_shape, DT_FP32, if_relu, limit);
            if (g.odt == DT_FP32) {
                if (out_lane0)
                    tpu_bdc_cpy(out, sp.acc, &acc_shape, nullptr, nullptr, DT_FP32);
                else
                    tpu_bdc_cpy_cross_npu(out, sp.acc, &acc_shape, DT_FP32);
            } else {
                const local_addr_t to = out_lane0 ? out : sp.stage;
                tpu_bdc_cast(to, sp.acc, &acc_shape, nullptr, nullptr, g.odt, DT_FP32,
                             RM_HALF_AWAY_FROM_ZERO);
                if (!out_lane0) tpu_bdc_cpy_cross_npu(out, sp.stage, &acc_shape, g.odt);
            }
        }
    }
}

}  // namespace

void nodechip_conv_float_local(
    local_addr_t input_local_addr, local_addr_t weight_local_addr, local_addr_t bias_local_addr,
    local_addr_t output_local_addr, local_addr_t buffer_local_addr, const dim4 *input_shape,
    float relu_upper_limit, int groups, int output_c, const dim2 *kernel, const dim2 *stride,
    const dim2 *dilation, const padding_t *pad, int has_bias, int if_relu, int result_add,
    const int (*input_unused)[4], data_type_t input_dtype, data_type_t output_dtype,
    int merge_groups, int use_3ic_optimize) {
    const fgeom g(input_shape, input_unused, groups, output_c, kernel, stride, dilation, pad,
                  input_dtype, output_dtype);
    if (g.stride.h > kMaxStep || g.stride.w > kMaxStep || g.dilation.h > kMaxStep ||
        g.dilation.w > kMaxStep) {
        conv_special(g, use_3ic_optimize, input_local_addr, weight_local_addr, bias_local_addr,
                     output_local_addr, buffer_local_addr, has_bias, if_relu, result_add,
                     relu_upper_limit);
        return;
    }
    dim2 out_size = {g.oh, g.ow};
    if (use_3ic_optimize)
        conv_relayout(g, use_3ic_optimize, input_local_addr, weight_local_addr, bias_local_addr,
                      output_local_addr, buffer_local_addr, has_bias, result_add, &out_size);
    else if (g.groups == 1 || merge_groups)
        conv_single(g, input_local_addr, weight_local_addr, bias_local_addr, output_local_addr,
                    has_bias, result_add);
    else
        conv_grouped(g, input_local_addr, weight_local_addr, bias_local_addr, output_local_addr,
                     buffer_local_addr, has_bias, result_add);

    const dim4 out = {g.in.n, g.oc, out_size.h, out_size.w};
    qk_local::fp_max0_min_limit(output_local_addr, out, output_dtype, if_relu, relu_upper_limit);
}
