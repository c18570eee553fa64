// The grouped symmetric int8 2-D convolution of tensors in global memory.
//
// One output-channel section's weights and bias stay in local memory while
// the input slices stream through two ping-pong buffers and the results
// through two more; each slice is one tensor-engine convolution that sums,
// adds the bias, applies relu, shifts and saturates, followed by the upper
// limit as a minimum with a constant.
#include "nodechip_conv_quant_parallel.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "conv_pipeline.h"
#include "../conv_quant_split.h"
#include "global_layer_util.h"
#include "conv_tiling.h"
#include "nodechip_requant.h"
#include "qk_fatal.h"
#include "tpu_bdc_conv.h"
#include "tpu_bdc_eltwise.h"
#include "tpu_bdc_int.h"
#include "tpu_bdc_pool.h"
#include "tpu_bdc_seq.h"
#include "tpu_bdc_sg.h"
#include "tpu_cast.h"
#include "tpu_chip.h"
#include "tpu_gdma.h"
#include "tpu_kernel.h"
#include "tpu_utils.h"

static constexpr const char *QK_SRC_PATH =
    "firmware_core/src/global_layer/qet9k/nodechip_conv_quant_parallel";

#define QK_ASYM_PARAMS                                                                        \
    global_addr_t input_global_addr, global_addr_t weight_global_addr,                        \
        global_addr_t bias_global_addr, global_addr_t kzp_global_addr,                        \
        global_addr_t pad_global_addr, global_addr_t output_global_addr,                      \
        const dim4 *input_shape, int groups, int output_c, const dim2 *kernel,                \
        const dim2 *stride, const dim2 *dilation, const padding_t *pad, bool has_bias,        \
        bool result_add, bool kzp_is_const, bool pad_is_const, int kzp_val, int pad_val,      \
        data_type_t input_dtype, data_type_t weight_dtype, data_type_t bias_dtype,            \
        data_type_t kzp_dtype, int weight_pack_mode, data_type_t requant_output_dtype,        \
        int use_3ic_optimize, round_mode_t round_mode
#define QK_ASYM_TYPES                                                                         \
    global_addr_t, global_addr_t, global_addr_t, global_addr_t, global_addr_t, global_addr_t, \
        const dim4 *, int, int, const dim2 *, const dim2 *, const dim2 *, const padding_t *,  \
        bool, bool, bool, bool, int, int, data_type_t, data_type_t, data_type_t,              \
        data_type_t, int, data_type_t, int, round_mode_t
#define QK_ASYM_ARGS                                                                          \
    input_global_addr, weight_global_addr, bias_global_addr, kzp_global_addr,                 \
        pad_global_addr, output_global_addr, input_shape, groups, output_c, kernel, stride,   \
        dilation, pad, has_bias, result_add, kzp_is_const, pad_is_const, kzp_val, pad_val,    \
        input_dtype, weight_dtype, bias_dtype, kzp_dtype, weight_pack_mode,                   \
        requant_output_dtype, use_3ic_optimize, round_mode

namespace {

using qk::conv::abank;
using qk::conv::afs;
using qk::conv::ceil_npu;
using qk::conv::conv_args;
using qk::conv::d4;
using qk::conv::kLanes;
using qk::conv::size_mul;
using qk::conv::slice_t;

// Printed lines of the checks.
constexpr int kSplitLine = 308;
constexpr int kLayoutLine = 536;
constexpr int kGroupsLine = 589;

const char *const kFnSym = "nodechip_conv_quant_sym_parallel";
const char *const kLayoutExpr = qk::conv::kLayoutFitExpr;

// A request-style check: fatal under the assertion switch, false without it.
bool req(bool ok, const char *func, int line, const char *expr) {
    return qk::conv::check_request(ok, QK_SRC_PATH, func, line, expr);
}

// What the slicing reads of an int8 convolution (constant or per-channel zero
// point and pad value, weight pack mode 0, 1 or 2).
qk::conv::quant_split_in split_input(const dim4 *input_shape, const dim4 *output_shape,
                                     int groups, const dim2 *kernel, const dim2 *dilation,
                                     const dim2 *stride, uint8_t has_bias, uint8_t kzp_is_const,
                                     uint8_t pad_is_const, int weight_pack_mode,
                                     data_type_t input_dtype, data_type_t bias_dtype,
                                     data_type_t output_dtype) {
    qk::conv::quant_split_in q;
    const int64_t g = groups >= 1 ? groups : 1;
    q.n = input_shape->n;
    q.ic_g = input_shape->c / g;
    q.oc_g = output_shape->c / g;
    q.ih = input_shape->h;
    q.iw = input_shape->w;
    q.oh = output_shape->h;
    q.ow = output_shape->w;
    q.kh_ext = (int64_t)dilation->h * (kernel->h - 1) + 1;
    q.kw_ext = (int64_t)dilation->w * (kernel->w - 1) + 1;
    q.stride_h = stride->h;
    q.stride_w = stride->w;
    const int64_t blk = qk::conv::channel_block(input_dtype);
    const int64_t ic_al = (q.ic_g + blk - 1) / blk * blk;
    q.w_lane = size_mul(ic_al, size_mul(kernel->h, kernel->w));
    q.extra_lane = weight_pack_mode == 0 && has_bias ? tpu_data_type_size(bias_dtype) : 0;
    q.fixed = 0;
    if (!kzp_is_const && q.oc_g > 0) q.fixed += ceil_npu(q.oc_g);
    if (!pad_is_const && q.ic_g > 0) q.fixed += 2 * ceil_npu(q.ic_g);
    q.pack_mode = weight_pack_mode;
    q.has_bias = has_bias != 0;
    q.idt = input_dtype;
    q.odt = output_dtype;
    q.half_byte_input = false;
    return q;
}

// The section counts of an int8 convolution; false when no plan fits.
bool split_conv_quant(const dim4 *input_shape, const dim4 *output_shape, int groups,
                      const dim2 *kernel, const dim2 *dilation, const dim2 *stride,
                      uint8_t has_bias, uint8_t kzp_is_const, uint8_t pad_is_const,
                      int weight_pack_mode, data_type_t input_dtype, data_type_t bias_dtype,
                      data_type_t output_dtype, conv_secs_t *secs) {
    const qk::conv::quant_split_in q =
        split_input(input_shape, output_shape, groups, kernel, dilation, stride, has_bias,
                    kzp_is_const, pad_is_const, weight_pack_mode, input_dtype, bias_dtype,
                    output_dtype);
    return req(qk::conv::quant_split(q, secs), "split_conv_quant", kSplitLine, "valid");
}

// The symmetric convolution with its derived geometry.
struct sym_args {
    conv_args a;
    int limit;
    uint8_t rshift;
};

void conv_quant_sym(const sym_args &sa) {
    const conv_args &a = sa.a;
    const dim4 in_shape = d4(a.n, a.ic, a.ih, a.iw);
    const dim4 out_shape = d4(a.n, a.oc, a.oh, a.ow);
    conv_secs_t secs;
    // Without the switch a plan or layout that does not fit is printed and
    // nothing is issued: no buffer is placed past the lane.
    const bool plan_fits =
        split_conv_quant(&in_shape, &out_shape, a.groups, &a.kernel, &a.dilation, &a.stride,
                         a.has_bias, 1, 1, 0, a.idt, a.bdt, a.odt, &secs);
    const qk::conv::quant_slices_t p = qk::conv::quant_slices(
        split_input(&in_shape, &out_shape, a.groups, &a.kernel, &a.dilation, &a.stride,
                    a.has_bias, 1, 1, 0, a.idt, a.bdt, a.odt),
        secs);
    qk::conv::print_quant_plan(secs, p);

    const int64_t oc_lanes = ceil_npu(p.ocslice);
    const int64_t wsize = size_mul(oc_lanes, size_mul(a.ic_al, a.kh * a.kw));
    const int64_t bsize = a.has_bias ? oc_lanes * tpu_data_type_size(a.bdt) : 0;
    const int64_t isize = size_mul(p.nslice * ceil_npu(a.ic_g), afs(p.ih_max, p.iw_max, a.idt));
    const int64_t osize = size_mul(p.nslice * oc_lanes, afs(p.ohslice, p.owslice, a.odt));
    const int64_t in_ping = abank(wsize + bsize), in_pong = abank(in_ping + isize);
    const int64_t out_ping = abank(in_pong + isize), out_pong = abank(out_ping + osize);
    const bool layout_fits = req(out_pong + osize <= (int64_t)tpu_local_mem_size_per_npu(),
                                 kFnSym, kLayoutLine, kLayoutExpr);
    const local_addr_t in[2] = {(local_addr_t)in_ping, (local_addr_t)in_pong};
    const local_addr_t out[2] = {(local_addr_t)out_ping, (local_addr_t)out_pong};
    qk::conv::print_quant_layout(in[0], in[1], out[0], out[1]);
    if (!plan_fits || !layout_fits || a.n == 0) return;

    const local_addr_t bias_addr = (local_addr_t)wsize;
    const bool clamp = sa.limit > 0;
    scalar_t limit;
    limit.s32 = sa.limit;
    if (clamp) limit = tpu_cast(limit, a.odt, DT_INT32, RM_HALF_AWAY_FROM_ZERO);
    const qk::conv::walk_t w = {secs.nsecs, secs.ohsecs, secs.owsecs};
    int parity = 0;
    for (int64_t g = 0; g < a.groups; g++) {
        for (int64_t oc0 = 0; oc0 < a.oc_g; oc0 += p.ocslice) {
            const int64_t ocs = std::min(p.ocslice, a.oc_g - oc0);
            qk::conv::load_weights_plain(a, g, oc0, ocs);
            // Without the switch a lane-major bias of several groups is read
            // as it stands: every group at oc0 / 64.
            if (a.has_bias && a.bias_lane_major)
                req(a.groups == 1, kFnSym, kGroupsLine, "groups == 1");
            qk::conv::load_bias(a, g, oc0, ocs, bias_addr);
            qk::conv::run_section(
                a, w, g, oc0, ocs, in, out, a.odt, &parity,
                [&](const slice_t &s, local_addr_t ia, local_addr_t oa) {
                    const dim4 ishape = d4(s.nb, a.ic_g, s.rw.len, s.cw.len);
                    const padding_t pad = {s.rw.pad_first, s.rw.pad_last, s.cw.pad_first,
                                           s.cw.pad_last};
                    tpu_bdc_int8_sym_quant_conv2d(oa, ia, 0, bias_addr, &ishape, nullptr,
                                                  (int)ocs, &a.kernel, &pad, &a.stride,
                                                  &a.dilation, a.odt, a.idt, a.wdt, a.bdt,
                                                  sa.rshift, a.has_bias, a.do_relu);
                    if (clamp) {
                        const dim4 oshape = d4(s.nb, ocs, s.ohs, s.ows);
                        tpu_bdc_min_C(oa, oa, limit, &oshape, nullptr, nullptr, a.odt);
                    }
                });
        }
    }
}

// ---- asymmetric convolution ------------------------------------------------------

constexpr int kAsymFormLine = 769;
constexpr int kAsymLayoutLine = 879;
constexpr int kAsymNotImplLine = 896;
constexpr int kAsymNpuLine = 977;

const char *const kFnAsym = "nodechip_conv_quant_asym_int8_parallel";

bool is_unsigned(data_type_t t) { return (t & 1u) == 0; }

int64_t round16(int64_t x) { return (x + 15) / 16 * 16; }

// The asymmetric convolution's arguments beyond the shared ones.
struct asym_args {
    conv_args a;  // odt is the stored type S
    global_addr_t kzp, padg;
    bool kzp_const, pad_const;
    int kzp_val, pad_val;
    data_type_t kzp_dt, rdt, tdt;  // zero points, convolution result R, after the bias T
    int mode;
    round_mode_t round;
};

// Packed words ahead of a lane's weights for L channels a lane: requantisation
// words at 16-word spacing then the bias words (mode 2), the bias words (mode
// 1 with a bias), none otherwise.
int64_t packed_words(int mode, bool has_bias, int64_t L) {
    if (L <= 0) return 0;
    if (mode == 2) return (L - 1) * 16 + 3 + (has_bias ? L : 0);
    if (mode == 1 && has_bias) return L;
    return 0;
}

// Bytes of the packed words, rounded up to whole lines of 16 words.
int64_t packed_bytes(int mode, bool has_bias, int64_t L) {
    return round16(packed_words(mode, has_bias, L)) * 4;
}

// Weight bytes of one output channel: blk as loaded into a lane, slot as a
// packed row of several sections holds it.
struct weight_geom {
    int64_t blk, slot;
};

// The weights of a section in the plain layout: ocs channels of blk bytes
// from channel o on, one a lane, compact.
void load_weights_blocks(const conv_args &a, int64_t o, int64_t ocs, int64_t blk) {
    const int64_t unit = qk::conv::channel_block(a.idt);
    const dim4 shape = d4(1, ocs, blk / unit, unit);
    dim4 stride;
    tpu_compact_stride(&stride, 0, &shape);
    tpu_gdma_cpy_S2L(0, a.weight + (uint64_t)o * (uint64_t)blk, &shape, &stride, nullptr,
                     a.wdt);
}

// The per-channel zero points of ocs channels from channel oc_idx on.
void load_kzp(const asym_args &x, int64_t oc_idx, int64_t ocs, local_addr_t kzp_addr) {
    if (x.kzp_const) return;
    const dim4 shape = d4(1, ocs, 1, 1);
    tpu_gdma_compact_S2L(kzp_addr, x.kzp + (uint64_t)(oc_idx * tpu_data_type_size(x.kzp_dt)),
                         &shape, x.kzp_dt);
}

// The coefficients of one output-channel section: weights at wofs, the bias,
// the zero points at kzp_addr.
void load_asym_coeffs(const asym_args &x, const conv_secs_t &secs, int64_t ocslice, int64_t g,
                      int64_t oc0, int64_t ocs, const weight_geom &wg, int64_t wofs,
                      local_addr_t bias_addr, local_addr_t kzp_addr) {
    const conv_args &a = x.a;
    const int64_t oc_idx = g * a.oc_g + oc0;
    if (x.mode == 0) {
        load_weights_blocks(a, oc_idx, ocs, wg.blk);
        qk::conv::load_bias(a, g, oc0, ocs, bias_addr);
    } else if (a.groups == 1 && secs.ocsecs == 1) {
        // The packed rows as they stand, one a lane.
        const int64_t Lw = ceil_npu(a.oc);
        const int64_t Bw = packed_bytes(x.mode, a.has_bias, Lw) + size_mul(Lw, wg.blk);
        const int64_t rows = std::min<int64_t>(ocslice, kLanes);
        const int64_t unit = qk::conv::channel_block(a.idt);
        const dim4 shape = Bw > 65535 ? d4(1, rows, unit, Bw / unit) : d4(1, rows, 1, Bw);
        dim4 ls, gs;
        tpu_compact_stride(&ls, 0, &shape);
        tpu_continuous_stride(&gs, &shape);
        tpu_gdma_cpy_S2L(0, a.weight, &shape, &ls, &gs, DT_INT8);
    } else {
        // Requantisation words, bias words and weights of the section's
        // channels, each a slice of every row.
        const int64_t Lw = ceil_npu(a.oc);
        const int64_t Bw = packed_bytes(x.mode, a.has_bias, Lw) + size_mul(Lw, wg.slot);
        const int64_t L = ceil_npu(ocslice);
        const int64_t rq_bytes = ((L - 1) * 16 + 3) * 4;
        const int64_t blk = oc_idx / kLanes;
        const dim4 wshape = d4(1, kLanes, 1, rq_bytes);
        const dim4 gstride = d4((int64_t)kLanes * Bw, Bw, 1, 1);
        dim4 ls;
        tpu_compact_stride(&ls, 0, &wshape);
        tpu_gdma_cpy_S2L(0, a.weight + (uint64_t)blk * 64, &wshape, &ls, &gstride, DT_INT8);
        if (a.has_bias) {
            const int64_t bes = tpu_data_type_size(a.bdt);
            const dim4 bshape = d4(1, kLanes, 1, L * bes);
            const uint64_t boff = (uint64_t)(((Lw - 1) * 16 + 3) * 4 + blk * bes);
            tpu_compact_stride(&ls, 0, &bshape);
            tpu_gdma_cpy_S2L((local_addr_t)rq_bytes, a.weight + boff, &bshape, &ls, &gstride,
                             DT_INT8);
        }
        // Channels j * 64 + lane of the section lie one slot apart in a row.
        const dim4 kshape = d4(1, kLanes, L, wg.blk);
        const dim4 kstride = d4((int64_t)kLanes * Bw, Bw, wg.slot, 1);
        const uint64_t koff =
            (uint64_t)packed_bytes(x.mode, a.has_bias, Lw) + (uint64_t)blk * (uint64_t)wg.slot;
        tpu_compact_stride(&ls, 0, &kshape);
        tpu_gdma_cpy_S2L((local_addr_t)wofs, a.weight + koff, &kshape, &ls, &kstride, a.wdt);
    }
    load_kzp(x, oc_idx, ocs, kzp_addr);
}

// The converted constant zero point and pad value.
struct asym_consts {
    scalar_t kzp, pad;
};
asym_consts convert_consts(const asym_args &x) {
    asym_consts c;
    c.kzp.s32 = x.kzp_val;
    c.pad.s32 = x.pad_val;
    c.pad = tpu_cast(c.pad, x.a.idt, DT_INT32, RM_HALF_AWAY_FROM_ZERO);
    c.kzp = tpu_cast(c.kzp, x.kzp_dt, DT_INT32, RM_HALF_AWAY_FROM_ZERO);
    return c;
}

// One convolution of a tile: the constant form with both constants, the
// per-channel form otherwise; add accumulates onto the output.
void asym_conv(const asym_args &x, const asym_consts &k, local_addr_t oa, local_addr_t ia,
               local_addr_t wofs, local_addr_t kzp_addr, local_addr_t pad_addr,
               const dim4 &ishape, int64_t ocs, const dim2 &kernel, const padding_t &pad,
               const dim2 &stride, const dim2 &dilation, bool add) {
    const conv_args &a = x.a;
    if (x.kzp_const && x.pad_const)
        tpu_bdc_int8_asym_quant_conv2d(oa, ia, wofs, k.kzp, k.pad, &ishape, nullptr, (int)ocs,
                                       &kernel, &pad, &stride, &dilation, x.rdt, a.idt, a.wdt,
                                       x.kzp_dt, add);
    else
        tpu_bdc_int8_asym_pc_quant_conv2d(oa, ia, wofs, kzp_addr, pad_addr, &ishape, nullptr,
                                          (int)ocs, &kernel, &pad, &stride, &dilation, x.rdt,
                                          a.idt, a.wdt, x.kzp_dt, add);
}

// The bias of a tile, one value a channel.
void asym_bias(const asym_args &x, local_addr_t oa, local_addr_t bias_at, const dim4 &oshape) {
    if (!x.a.has_bias) return;
    const dim4 bstride = d4(0, 1, 0, 0);
    tpu_bdc_int_add(oa, oa, bias_at, &oshape, nullptr, nullptr, &bstride, x.tdt, x.rdt, x.a.bdt,
                    0, RM_HALF_TO_EVEN, true);
}

// Mode 2's requantisation of a tile, in place.
void asym_requant(const asym_args &x, local_addr_t oa, const dim4 &oshape) {
    if (x.mode == 2)
        nodechip_requant_int_local(oa, oa, 0, 0, oshape.n, oshape.c, oshape.h, oshape.w, true, 0,
                                   0, 0, DT_INT32, x.a.odt, 2, x.round);
}

// One tile's convolution, bias and requantisation.
void asym_tile(const asym_args &x, const asym_consts &k, local_addr_t oa, local_addr_t ia,
               local_addr_t wofs, local_addr_t kzp_addr, local_addr_t pad_addr,
               const dim4 &ishape, int64_t ocs, const dim2 &kernel, const padding_t &pad,
               const dim2 &stride, const dim2 &dilation, local_addr_t bias_at,
               const dim4 &oshape) {
    asym_conv(x, k, oa, ia, wofs, kzp_addr, pad_addr, ishape, ocs, kernel, pad, stride, dilation,
              x.a.result_add);
    asym_bias(x, oa, bias_at, oshape);
    asym_requant(x, oa, oshape);
}

// Lines of the pad value: the converted constant, or each channel's own
// entry (the low byte of its 16-bit entry).
void asym_pad_lines(const asym_args &x, const asym_consts &k, local_addr_t pad_addr,
                    local_addr_t dst, const dim4 &shape, const dim4 *dst_stride) {
    if (x.pad_const) {
        tpu_bdc_set_C(dst, k.pad, &shape, dst_stride, x.a.idt);
    } else {
        const dim4 per_channel = d4(0, 2, 0, 0);
        tpu_bdc_cpy(dst, pad_addr, &shape, dst_stride, &per_channel, x.a.idt);
    }
}

// Where a section's bias lies: its own region (mode 0), word 0 (mode 1) or
// after the requantisation words (mode 2).
local_addr_t asym_bias_at(int mode, int64_t L, int64_t bias_region) {
    if (mode == 0) return (local_addr_t)bias_region;
    if (mode == 1) return 0;
    return (local_addr_t)(((L - 1) * 16 + 3) * 4);
}

// An existing output of the requantised 8-bit type cannot be read as the
// 32-bit result it would be added to.
bool asym_add_ok(const asym_args &x) {
    return req(!(x.a.result_add && x.mode == 2), kFnAsym, __LINE__,
               "!(result_add && weight_pack_mode == 2)");
}

// The group's 16-bit pad entries, one a lane.
void load_pad_entries(const asym_args &x, int64_t g, local_addr_t pad_addr) {
    if (x.pad_const || x.a.ic_g <= 0) return;
    const dim4 shape = d4(1, x.a.ic_g, 1, 1);
    tpu_gdma_compact_S2L(pad_addr, x.padg + (uint64_t)(2 * g * x.a.ic_g), &shape, DT_INT16);
}

// The regions behind a lane's weights (which end at weights_end): the bias
// (mode 0), kzp_lanes zero points, the 16-bit pad entries on an even offset.
struct asym_regions {
    int64_t bias, kzp, pad, end;
};
asym_regions regions_after(const asym_args &x, int64_t weights_end, int64_t L,
                           int64_t kzp_lanes) {
    const conv_args &a = x.a;
    asym_regions r;
    r.bias = weights_end;
    r.kzp = r.bias + (x.mode == 0 && a.has_bias ? L * tpu_data_type_size(a.bdt) : 0);
    r.pad = (r.kzp + (x.kzp_const ? 0 : kzp_lanes) + 1) / 2 * 2;
    r.end = r.pad + (x.pad_const ? 0 : 2 * ceil_npu(a.ic_g));
    return r;
}

// The local layout of an unfolded asymmetric convolution: packed words and
// weights from 0, the regions behind them, `spares` rearrangement buffers of
// spare_size bytes, then the input and output ping-pong buffers; the fit is
// checked under func and line, and the layout printed.
struct asym_layout {
    int64_t L, P;
    weight_geom wg;
    asym_regions rg;
    int64_t spare[2];
    local_addr_t in[2], out[2];
    bool fits;
};
asym_layout layout_asym(const asym_args &x, const qk::conv::quant_slices_t &p,
                        int64_t kzp_lanes, int spares, int64_t spare_size, const char *func,
                        int line) {
    const conv_args &a = x.a;
    asym_layout l;
    l.L = ceil_npu(p.ocslice);
    l.P = packed_bytes(x.mode, a.has_bias, l.L);
    l.wg = {size_mul(a.ic_al, a.kh * a.kw), size_mul(a.ic_al, a.kh * a.kw)};
    l.rg = regions_after(x, l.P + size_mul(l.L, l.wg.blk), l.L, kzp_lanes);
    int64_t at = abank(l.rg.end);
    for (int i = 0; i < 2; i++) {
        l.spare[i] = at;
        if (i < spares) at = abank(at + spare_size);
    }
    const int64_t isize = size_mul(p.nslice * ceil_npu(a.ic_g), afs(p.ih_max, p.iw_max, a.idt));
    const int64_t osize = size_mul(p.nslice * l.L, afs(p.ohslice, p.owslice, x.rdt));
    const int64_t in_ping = at, in_pong = abank(in_ping + isize);
    const int64_t out_ping = abank(in_pong + isize), out_pong = abank(out_ping + osize);
    l.fits = req(out_pong + osize <= (int64_t)tpu_local_mem_size_per_npu(), func, line,
                 kLayoutExpr);
    l.in[0] = (local_addr_t)in_ping;
    l.in[1] = (local_addr_t)in_pong;
    l.out[0] = (local_addr_t)out_ping;
    l.out[1] = (local_addr_t)out_pong;
    qk::conv::print_quant_layout(l.in[0], l.in[1], l.out[0], l.out[1]);
    return l;
}

// Mode 1 packs the bias of a single section of a single group only.
bool asym_mode1_ok(const asym_args &x, const conv_secs_t &secs, const char *func, int line) {
    if (x.mode != 1 || (secs.ocsecs < 2 && x.a.groups <= 1)) return true;
    printf("[ERR] Not implement.");
    req(false, func, line, "0");
    return false;
}

void conv_quant_asym(const asym_args &x) {
    const conv_args &a = x.a;
    if (!asym_add_ok(x)) return;
    const dim4 in_shape = d4(a.n, a.ic, a.ih, a.iw);
    const dim4 out_shape = d4(a.n, a.oc, a.oh, a.ow);
    conv_secs_t secs;
    const bool plan_fits =
        split_conv_quant(&in_shape, &out_shape, a.groups, &a.kernel, &a.dilation, &a.stride,
                         a.has_bias, x.kzp_const, x.pad_const, x.mode, a.idt, a.bdt, x.rdt,
                         &secs);
    const qk::conv::quant_slices_t p = qk::conv::quant_slices(
        split_input(&in_shape, &out_shape, a.groups, &a.kernel, &a.dilation, &a.stride,
                    a.has_bias, x.kzp_const, x.pad_const, x.mode, a.idt, a.bdt, x.rdt),
        secs);
    qk::conv::print_quant_plan(secs, p);

    const asym_layout l = layout_asym(x, p, ceil_npu(a.oc_g), 0, 0, kFnAsym, kAsymLayoutLine);
    const int64_t L = l.L, P = l.P;
    const weight_geom wg = l.wg;
    const int64_t bias_addr = l.rg.bias, kzp_addr = l.rg.kzp, pad_addr = l.rg.pad;
    const bool layout_fits = l.fits;
    const local_addr_t *in = l.in, *out = l.out;
    if (!plan_fits || !layout_fits || a.n == 0) return;
    if (!asym_mode1_ok(x, secs, kFnAsym, kAsymNotImplLine)) return;
    if (x.mode != 0 && a.groups > 1)
        req(p.ocslice % tpu_npu_num() == 0, kFnAsym, kAsymNpuLine,
            "ocslice % tpu_npu_num() == 0");

    const asym_consts k = convert_consts(x);
    const local_addr_t bias_at = asym_bias_at(x.mode, L, bias_addr);
    const qk::conv::walk_t w = {secs.nsecs, secs.ohsecs, secs.owsecs};
    // A slice without any real input line: every channel its pad value.
    const auto fill = [&](local_addr_t buf, const dim4 &shape) {
        asym_pad_lines(x, k, (local_addr_t)pad_addr, buf, shape, nullptr);
    };
    int parity = 0;
    for (int64_t g = 0; g < a.groups; g++) {
        load_pad_entries(x, g, (local_addr_t)pad_addr);
        for (int64_t oc0 = 0; oc0 < a.oc_g; oc0 += p.ocslice) {
            const int64_t ocs = std::min(p.ocslice, a.oc_g - oc0);
            load_asym_coeffs(x, secs, p.ocslice, g, oc0, ocs, wg, P, (local_addr_t)bias_addr,
                             (local_addr_t)kzp_addr);
            qk::conv::run_section(
                a, w, g, oc0, ocs, in, out, x.rdt, &parity, fill,
                [&](const slice_t &s, local_addr_t ia, local_addr_t oa) {
                    const dim4 ishape = d4(s.nb, a.ic_g, s.rw.len, s.cw.len);
                    const padding_t pad = {s.rw.pad_first, s.rw.pad_last, s.cw.pad_first,
                                           s.cw.pad_last};
                    asym_tile(x, k, oa, ia, (local_addr_t)P, (local_addr_t)kzp_addr,
                              (local_addr_t)pad_addr, ishape, ocs, a.kernel, pad, a.stride,
                              a.dilation, bias_at, d4(s.nb, ocs, s.ohs, s.ows));
                });
        }
    }
}

// ---- the three-input-channel fold --------------------------------------------------

constexpr int kFoldBitsLine = 1367;
constexpr int kFoldValidLine = 1479;

// Replicas of every input channel per dimension under the fold bits (bit 0
// the rows, bit 1 the columns).
struct fold_t {
    int bits;
    int64_t r, t, rt;
};

fold_t fold_of(int use_3ic_optimize, int64_t kh, int64_t kw) {
    fold_t f;
    f.bits = use_3ic_optimize & 3;
    f.r = (f.bits & 1) ? kh : 1;
    f.t = (f.bits & 2) ? kw : 1;
    f.rt = f.r * f.t;
    return f;
}

// Fold bits 0 select no fold: printed, a request failure under the switch
// and a refusal without it (the weight region would be empty).
void refuse_fold_bits(int use_3ic_optimize) {
    if ((use_3ic_optimize & 3) != 0) return;
    printf("[ERR] param [use_3ic_optimize] with invalid value = %d \n", use_3ic_optimize);
    req(false, "split_conv_quant_for3ic", kFoldBitsLine, "0");
    QK_ASSERT_AT(false, "split_conv_quant_for3ic", __LINE__, "(use_3ic_optimize & 3) != 0",
                 "none.");
}

// Whether the fold can stand for the ordinary convolution: every replica in
// a lane of its own, and a per-channel pad value only where the convolution
// over the folded plane pads nothing.
bool fold_applies(const conv_args &a, const fold_t &f, bool pad_const) {
    if (!pad_const && f.bits != 3) return false;
    return size_mul(a.ic, f.rt) <= kLanes;
}

constexpr int64_t kBank = 0x4000;
constexpr int64_t kLaneBytes = 0x40000;

// Weight bytes of one output channel folded: the group's channels times the
// replicas, aligned, times the taps left unfolded.
int64_t fold_blk(const conv_args &a, const fold_t &f) {
    const int64_t unit = qk::conv::channel_block(a.idt);
    const int64_t ch = size_mul(a.ic_g, f.rt);
    return size_mul((ch + unit - 1) / unit * unit, a.kh * a.kw / f.rt);
}

// The fold area of an ih x iw window with an oh x ow output, the input and
// the output buffers of one lane; whether they fit beside the weights.
bool is_local_mem_enough_for3ic(int64_t sizes[3], const conv_args &a, const fold_t &f,
                                int64_t ih, int64_t iw, int64_t ocslice, int64_t oh, int64_t ow,
                                data_type_t acc_dtype, int64_t weight_bytes) {
    const int64_t fh = (f.bits & 1) ? oh : ih, fw = (f.bits & 2) ? ow : iw;
    sizes[0] = f.rt + 128 + size_mul(ceil_npu(size_mul(a.ic_g, f.rt)), afs(fh, fw, a.idt));
    sizes[1] = size_mul(ceil_npu(a.ic_g), afs(ih, iw, a.idt));
    sizes[2] = size_mul(ceil_npu(ocslice), afs(oh, ow, acc_dtype));
    return abank(weight_bytes) + abank(sizes[0]) + 2 * abank(sizes[1]) + 2 * abank(sizes[2]) <=
           kLaneBytes;
}

// Bytes a lane keeps besides the feature maps for ocslice channels a
// section (weights as given).
int64_t fold_fixed_bytes(const conv_args &a, int64_t weights, int64_t ocslice, bool kzp_const,
                         bool pad_const, int mode) {
    const int64_t L = ceil_npu(ocslice);
    int64_t t = weights + packed_bytes(mode, a.has_bias, L);
    if (mode == 0 && a.has_bias) t += L * tpu_data_type_size(a.bdt);
    if (!kzp_const && a.oc_g > 0) t += ceil_npu(a.oc_g);
    if (!pad_const && a.ic_g > 0) t += 2 * ceil_npu(a.ic_g);
    return t;
}

// The slicing of a folded convolution: one image a batch section, the
// output channels while the weights take more than eleven banks, then rows,
// then columns with one output row. False when nothing fits.
bool split_conv_quant_for3ic(const conv_args &a, const fold_t &f, bool kzp_const, bool pad_const,
                             int mode, data_type_t acc_dtype, conv_secs_t *secs) {
    secs->nsecs = (int32_t)a.n;
    secs->ohsecs = secs->owsecs = secs->ocsecs = 1;
    int64_t ocslice = a.oc_g;
    int64_t total = fold_fixed_bytes(a, size_mul(fold_blk(a, f), ceil_npu(a.oc_g)), ocslice,
                                     kzp_const, pad_const, mode);
    const int64_t unit = qk::conv::channel_block(a.idt);
    while (!(ocslice <= 65535 && total < kBank * 11)) {
        if (ocslice <= kLanes) return req(false, "split_conv_quant_for3ic", kFoldValidLine, "valid");
        secs->ocsecs++;
        ocslice = (a.oc_g + secs->ocsecs - 1) / secs->ocsecs;
        ocslice = (ocslice + kLanes - 1) / kLanes * kLanes;
        const int64_t w = size_mul(ceil_npu(ocslice),
                                   size_mul((a.ic_g + unit - 1) / unit * unit, a.kh * a.kw));
        total = fold_fixed_bytes(a, w, ocslice, kzp_const, pad_const, mode);
    }
    int64_t sz[3];
    if (is_local_mem_enough_for3ic(sz, a, f, a.ih, a.iw, ocslice, a.oh, a.ow, acc_dtype, total))
        return true;
    if (a.oh > 1) {
        const int64_t room = kLaneBytes - abank(total);
        int64_t hs = room > 0 ? std::min<int64_t>(a.oh, (sz[0] + sz[1]) / room + 1) : a.oh;
        for (;; hs++) {
            const int64_t ohslice = (a.oh - 1) / hs + 1;
            const int64_t rows = ((a.oh - 1) / hs) * a.sh + (a.kh - 1) * a.dh + 1;
            secs->ohsecs = (int32_t)hs;
            if (is_local_mem_enough_for3ic(sz, a, f, rows, a.iw, ocslice, ohslice, a.ow,
                                           acc_dtype, total))
                return true;
            if (ohslice == 1) break;
        }
    }
    for (int64_t ws = 1;; ws++) {
        const int64_t owslice = (a.ow - 1) / ws + 1;
        const int64_t cols = ((a.ow - 1) / ws) * a.sw + (a.kw - 1) * a.dw + 1;
        secs->owsecs = (int32_t)ws;
        if (is_local_mem_enough_for3ic(sz, a, f, (a.kh - 1) * a.dh + 1, cols, ocslice, 1,
                                       owslice, acc_dtype, total))
            return true;
        if (owslice == 1) break;
    }
    return req(false, "split_conv_quant_for3ic", kFoldValidLine, "valid");
}

// The two passes over one slice: the fold (depthwise with the one-hot
// table) takes the folded dimensions' kernel, stride, dilation and pads, the
// convolution the others.
struct fold_pass {
    dim2 fk, fs, fd, ck, cs, cd;
    padding_t fpad, cpad;
    int64_t fh, fw;  // the folded plane
};

fold_pass fold_slice(const conv_args &a, const fold_t &f, const slice_t &s) {
    const bool fr = (f.bits & 1) != 0, fc = (f.bits & 2) != 0;
    fold_pass p;
    p.fk = {fr ? a.kernel.h : 1, fc ? a.kernel.w : 1};
    p.fs = {fr ? a.stride.h : 1, fc ? a.stride.w : 1};
    p.fd = {fr ? a.dilation.h : 1, fc ? a.dilation.w : 1};
    p.ck = {fr ? 1 : a.kernel.h, fc ? 1 : a.kernel.w};
    p.cs = {fr ? 1 : a.stride.h, fc ? 1 : a.stride.w};
    p.cd = {fr ? 1 : a.dilation.h, fc ? 1 : a.dilation.w};
    const padding_t sp = {s.rw.pad_first, s.rw.pad_last, s.cw.pad_first, s.cw.pad_last};
    p.fpad = {fr ? sp.top : 0, fr ? sp.bottom : 0, fc ? sp.left : 0, fc ? sp.right : 0};
    p.cpad = {fr ? 0 : sp.top, fr ? 0 : sp.bottom, fc ? 0 : sp.left, fc ? 0 : sp.right};
    p.fh = fr ? s.ohs : s.rw.len;
    p.fw = fc ? s.ows : s.cw.len;
    return p;
}

// The fold area: the folded planes, then the index sequence, the ones line
// and the one-hot table.
struct fold_area {
    local_addr_t planes, seq, ones, table;
};

fold_area fold_area_at(int64_t buffer, int64_t nslice, int64_t fh, int64_t fw, data_type_t idt) {
    fold_area fa;
    fa.planes = (local_addr_t)buffer;
    const int64_t seq = buffer + size_mul(nslice, afs(fh, fw, idt));
    const int64_t ones = (seq + 4 + 63) / 64 * 64;
    fa.seq = (local_addr_t)seq;
    fa.ones = (local_addr_t)ones;
    fa.table = (local_addr_t)(ones + 64);
    return fa;
}

// The one-hot table in a newly opened parallel section: lane c * rt + j of
// every input channel c holds a 1 at tap j.
void build_fold_table(const fold_area &fa, const fold_t &f, int64_t channels) {
    tpu_parallel_start();
    const dim4 col = d4(1, f.rt, 1, 1);
    const dim4 tab = d4(1, f.rt, 1, f.rt);
    tpu_bdc_arithmetic_sequence_distribute(fa.seq, 0, 1, (int)f.rt);
    tpu_bdc_cast(fa.seq, fa.seq, &col, nullptr, nullptr, DT_INT8, DT_INT32, RM_HALF_TO_EVEN);
    scalar_t one, zero;
    one.s32 = 1;
    zero.s32 = 0;
    tpu_bdc_set_C(fa.ones, one, &col, nullptr, DT_INT8);
    tpu_bdc_set_C(fa.table, zero, &tab, nullptr, DT_INT8);
    tpu_bdc_batch_bcast_w_scatter(fa.table, fa.ones, fa.seq, &tab, 1, DT_UINT8, DT_UINT8, false);
    for (int64_t i = 1; i < channels; i++) {
        const local_addr_t dst = (local_addr_t)((uint32_t)(i * f.rt) << 18) | fa.table;
        tpu_bdc_cpy_cross_npu(dst, fa.table, &tab, DT_UINT8);
    }
}

// The replicas of one slice's input channels, then the fold into the fold
// area; the folded dimensions are padded with pad.
void fold_input(const conv_args &a, const fold_t &f, const fold_area &fa, const fold_pass &fp,
                const slice_t &s, local_addr_t ia, scalar_t pad, data_type_t bias_dtype) {
    const dim4 rep = d4(s.nb, f.rt, s.rw.len, s.cw.len);
    for (int64_t c = a.ic_g - 1; c >= 0; c--)
        tpu_bdc_npu_bcast((local_addr_t)((uint32_t)(c * f.rt) << 18) | ia,
                          (local_addr_t)((uint32_t)c << 18) | ia, &rep, a.idt);
    const dim4 shape = d4(s.nb, a.ic_g * f.rt, s.rw.len, s.cw.len);
    tpu_bdc_int8_depthwise2d(fa.planes, ia, fa.table, 0, pad, &shape, &fp.fk, &fp.fpad, &fp.fs,
                             &fp.fd, a.idt, a.idt, DT_UINT8, bias_dtype, 0, false, false,
                             RM_HALF_TO_EVEN);
}

// Sizes of a folded plan: slices and the fold plane of the largest slice.
struct fold_sizes {
    qk::conv::quant_slices_t p;
    int64_t fh, fw;
};

fold_sizes fold_sizes_of(const conv_args &a, const fold_t &f, const conv_secs_t &secs,
                         bool kzp_const, bool pad_const, int mode, data_type_t acc) {
    const dim4 in_shape = d4(a.n, a.ic, a.ih, a.iw);
    const dim4 out_shape = d4(a.n, a.oc, a.oh, a.ow);
    fold_sizes z;
    z.p = qk::conv::quant_slices(
        split_input(&in_shape, &out_shape, a.groups, &a.kernel, &a.dilation, &a.stride,
                    a.has_bias, kzp_const, pad_const, mode, a.idt, a.bdt, acc),
        secs);
    z.fh = (f.bits & 1) ? z.p.ohslice : z.p.ih_max;
    z.fw = (f.bits & 2) ? z.p.owslice : z.p.iw_max;
    return z;
}

constexpr int kAsymFoldBitsLine = 2206;
constexpr int kAsymFoldLayoutLine = 2227;
constexpr int kAsymFoldNotImplLine = 2248;
constexpr int kAsymFoldNpuLine = 2387;
const char *const kFnAsymFold = "nodechip_conv_quant_asym_parallel_3ic_optimized";

void print_addr_line(const char *label, int64_t addr) {
    qk::conv::print_addr(label, (uint32_t)addr, false);
}

void nodechip_conv_quant_asym_parallel_3ic_optimized(const asym_args &x, const fold_t &f) {
    const conv_args &a = x.a;
    if (!asym_add_ok(x)) return;
    conv_secs_t secs;
    const bool plan_fits =
        split_conv_quant_for3ic(a, f, x.kzp_const, x.pad_const, x.mode, x.rdt, &secs);
    const fold_sizes z = fold_sizes_of(a, f, secs, x.kzp_const, x.pad_const, x.mode, x.rdt);
    const qk::conv::quant_slices_t &p = z.p;
    qk::conv::print_quant_plan(secs, p);
    // Fold bits 0 never get here: the slicing refuses them.
    req(f.bits != 0, kFnAsymFold, kAsymFoldBitsLine, "0");

    const int64_t L = ceil_npu(p.ocslice);
    const int64_t P = packed_bytes(x.mode, a.has_bias, L);
    const weight_geom wg = {fold_blk(a, f), size_mul(a.ic_al, a.kh * a.kw)};
    const int64_t W = size_mul(wg.blk, ceil_npu(a.oc_g)) + P;
    const int64_t bias_addr = W;
    const int64_t bsize = x.mode == 0 && a.has_bias ? L * tpu_data_type_size(a.bdt) : 0;
    const int64_t kzp_addr = bias_addr + bsize;
    const int64_t kzp_size = !x.kzp_const && p.ocslice > 0 ? L : 0;
    const int64_t pad_addr = (kzp_addr + kzp_size + 1) / 2 * 2;
    const int64_t pad_size = !x.pad_const && a.ic_g > 0 ? 2 * ceil_npu(a.ic_g) : 0;
    const int64_t buffer = abank(pad_addr + pad_size);
    const int64_t fsize = f.rt + 128 +
                          size_mul(ceil_npu(size_mul(a.ic_g, f.rt)) * p.nslice,
                                   afs(z.fh, z.fw, a.idt));
    const int64_t isize = size_mul(ceil_npu(a.ic_g) * p.nslice, afs(p.ih_max, p.iw_max, a.idt));
    const int64_t osize = size_mul(L * p.nslice, afs(p.ohslice, p.owslice, x.tdt));
    const int64_t in_ping = abank(buffer + fsize), in_pong = abank(in_ping + isize);
    const int64_t out_ping = abank(in_pong + isize), out_pong = abank(out_ping + osize);
    const bool layout_fits = req(out_pong + osize <= (int64_t)tpu_local_mem_size_per_npu(),
                                 kFnAsymFold, kAsymFoldLayoutLine, kLayoutExpr);
    print_addr_line("weight  ", 0);
    print_addr_line("bias    ", bias_addr);
    print_addr_line("kzp     ", kzp_addr);
    print_addr_line("pad     ", pad_addr);
    print_addr_line("buffer  ", buffer);
    qk::conv::print_quant_layout_tail((uint32_t)in_ping, (uint32_t)in_pong, (uint32_t)out_ping,
                                      (uint32_t)out_pong);
    if (!plan_fits || !layout_fits || a.n == 0) return;
    if (!asym_mode1_ok(x, secs, kFnAsymFold, kAsymFoldNotImplLine)) return;
    if (x.mode != 0 && (a.groups > 1 || secs.ocsecs > 1))
        req(p.ocslice % tpu_npu_num() == 0, kFnAsymFold, kAsymFoldNpuLine,
            "ocslice % tpu_npu_num() == 0");

    const fold_area fa = fold_area_at(buffer, p.nslice, z.fh, z.fw, a.idt);
    build_fold_table(fa, f, a.ic);
    const asym_consts k = convert_consts(x);
    const local_addr_t bias_at = asym_bias_at(x.mode, L, bias_addr);
    const local_addr_t in[2] = {(local_addr_t)in_ping, (local_addr_t)in_pong};
    const local_addr_t out[2] = {(local_addr_t)out_ping, (local_addr_t)out_pong};
    const qk::conv::walk_t w = {secs.nsecs, secs.ohsecs, secs.owsecs};
    // Folded dimensions pad with the converted scalar.
    scalar_t pad_scalar;
    pad_scalar.s32 = x.pad_val;
    pad_scalar = tpu_cast(pad_scalar, a.idt, DT_INT32, RM_HALF_AWAY_FROM_ZERO);
    const auto fill = [&](local_addr_t buf, const dim4 &shape) {
        tpu_bdc_set_C(buf, pad_scalar, &shape, nullptr, a.idt);
    };
    int parity = 0;
    for (int64_t g = 0; g < a.groups; g++) {
        load_pad_entries(x, g, (local_addr_t)pad_addr);
        for (int64_t oc0 = 0; oc0 < a.oc_g; oc0 += p.ocslice) {
            const int64_t ocs = std::min(p.ocslice, a.oc_g - oc0);
            load_asym_coeffs(x, secs, p.ocslice, g, oc0, ocs, wg, P, (local_addr_t)bias_addr,
                             (local_addr_t)kzp_addr);
            qk::conv::run_section(
                a, w, g, oc0, ocs, in, out, x.rdt, &parity, fill,
                [&](const slice_t &s, local_addr_t ia, local_addr_t oa) {
                    const fold_pass fp = fold_slice(a, f, s);
                    fold_input(a, f, fa, fp, s, ia, pad_scalar, DT_UINT32);
                    const dim4 fshape = d4(s.nb, a.ic_g * f.rt, fp.fh, fp.fw);
                    asym_tile(x, k, oa, fa.planes, (local_addr_t)P, (local_addr_t)kzp_addr,
                              (local_addr_t)pad_addr, fshape, ocs, fp.ck, fp.cpad, fp.cs, fp.cd,
                              bias_at, d4(s.nb, ocs, s.ohs, s.ows));
                });
        }
    }
}

void conv_quant_asym_3ic(const asym_args &x, int use_3ic_optimize) {
    refuse_fold_bits(use_3ic_optimize);
    const fold_t f = fold_of(use_3ic_optimize, x.a.kh, x.a.kw);
    if (!fold_applies(x.a, f, x.pad_const)) {
        conv_quant_asym(x);
        return;
    }
    nodechip_conv_quant_asym_parallel_3ic_optimized(x, f);
}

// ---- the symmetric fold ----------------------------------------------------------------

constexpr int kSymFoldBitsLine = 1654;
constexpr int kSymFoldLayoutLine = 1670;
constexpr int kSymFoldGroupsLine = 1778;
const char *const kFnSymFold = "nodechip_conv_quant_sym_parallel_3ic_optimized";

void conv_quant_sym_3ic(const sym_args &sa, const fold_t &f) {
    const conv_args &a = sa.a;
    conv_secs_t secs;
    const bool plan_fits = split_conv_quant_for3ic(a, f, true, true, 0, a.odt, &secs);
    const fold_sizes z = fold_sizes_of(a, f, secs, true, true, 0, a.odt);
    const qk::conv::quant_slices_t &p = z.p;
    qk::conv::print_quant_plan(secs, p);
    req(f.bits != 0, kFnSymFold, kSymFoldBitsLine, "0");

    const int64_t L = ceil_npu(p.ocslice);
    const int64_t blk = fold_blk(a, f);
    const int64_t W = size_mul(blk, ceil_npu(a.oc_g));
    const int64_t bsize = a.has_bias ? 2 * L : 0;
    const int64_t buffer = abank(W + bsize);
    const int64_t fsize = f.rt + 128 +
                          size_mul(ceil_npu(size_mul(a.ic_g, f.rt)) * p.nslice,
                                   afs(z.fh, z.fw, a.idt));
    const int64_t isize = size_mul(ceil_npu(a.ic_g) * p.nslice, afs(p.ih_max, p.iw_max, a.idt));
    const int64_t osize = size_mul(L * p.nslice, afs(p.ohslice, p.owslice, a.odt));
    const int64_t in_ping = abank(buffer + fsize), in_pong = abank(in_ping + isize);
    const int64_t out_ping = abank(in_pong + isize), out_pong = abank(out_ping + osize);
    const bool layout_fits = req(out_pong + osize <= (int64_t)tpu_local_mem_size_per_npu(),
                                 kFnSymFold, kSymFoldLayoutLine, kLayoutExpr);
    print_addr_line("weight  ", 0);
    print_addr_line("buffer  ", buffer);
    qk::conv::print_quant_layout_tail((uint32_t)in_ping, (uint32_t)in_pong, (uint32_t)out_ping,
                                      (uint32_t)out_pong);
    if (!plan_fits || !layout_fits || a.n == 0) return;

    const fold_area fa = fold_area_at(buffer, p.nslice, z.fh, z.fw, a.idt);
    build_fold_table(fa, f, a.ic);
    const local_addr_t bias_addr = (local_addr_t)W;
    const data_type_t bdt = a.has_bias ? a.bdt : DT_UINT16;
    const bool clamp = sa.limit > 0;
    scalar_t limit, zero;
    limit.s32 = sa.limit;
    zero.s32 = 0;
    if (clamp) limit = tpu_cast(limit, a.odt, DT_INT32, RM_HALF_AWAY_FROM_ZERO);
    const scalar_t pad0 = tpu_cast(zero, a.idt, DT_INT32, RM_HALF_AWAY_FROM_ZERO);
    const local_addr_t in[2] = {(local_addr_t)in_ping, (local_addr_t)in_pong};
    const local_addr_t out[2] = {(local_addr_t)out_ping, (local_addr_t)out_pong};
    const qk::conv::walk_t w = {secs.nsecs, secs.ohsecs, secs.owsecs};
    int parity = 0;
    for (int64_t g = 0; g < a.groups; g++) {
        for (int64_t oc0 = 0; oc0 < a.oc_g; oc0 += p.ocslice) {
            const int64_t ocs = std::min(p.ocslice, a.oc_g - oc0);
            load_weights_blocks(a, g * a.oc_g + oc0, ocs, blk);
            if (a.has_bias && a.bias_lane_major)
                req(a.groups == 1, kFnSymFold, kSymFoldGroupsLine, "groups ==1");
            qk::conv::load_bias(a, g, oc0, ocs, bias_addr);
            qk::conv::run_section(
                a, w, g, oc0, ocs, in, out, a.odt, &parity,
                [&](const slice_t &s, local_addr_t ia, local_addr_t oa) {
                    const fold_pass fp = fold_slice(a, f, s);
                    fold_input(a, f, fa, fp, s, ia, pad0, DT_UINT16);
                    const dim4 fshape = d4(s.nb, a.ic_g * f.rt, fp.fh, fp.fw);
                    tpu_bdc_int8_sym_quant_conv2d(oa, fa.planes, 0, bias_addr, &fshape, nullptr,
                                                  (int)ocs, &fp.ck, &fp.cpad, &fp.cs, &fp.cd,
                                                  a.odt, a.idt, a.wdt, bdt, sa.rshift,
                                                  a.has_bias, a.do_relu);
                    if (clamp) {
                        const dim4 oshape = d4(s.nb, ocs, s.ohs, s.ows);
                        tpu_bdc_min_C(oa, oa, limit, &oshape, nullptr, nullptr, a.odt);
                    }
                });
        }
    }
}

// ---- windows the convolution command cannot hold ----------------------------------

// The arguments of the asymmetric convolution with its derived geometry and
// types: the convolution result R (unsigned only for unsigned operands with a
// constant zero point of 0), T after the bias, and the stored type.
asym_args make_asym(QK_ASYM_PARAMS) {
    (void)use_3ic_optimize;
    asym_args x;
    const bool r_unsigned = is_unsigned(input_dtype) && is_unsigned(weight_dtype) &&
                            is_unsigned(kzp_dtype) && kzp_is_const && kzp_val == 0;
    x.rdt = r_unsigned ? DT_UINT32 : DT_INT32;
    x.tdt = r_unsigned && is_unsigned(bias_dtype) ? DT_UINT32 : DT_INT32;
    const data_type_t sdt = weight_pack_mode == 2 ? requant_output_dtype : x.tdt;
    x.a = qk::conv::make_args(input_global_addr, weight_global_addr, bias_global_addr,
                              output_global_addr, input_shape, groups, output_c, kernel, stride,
                              dilation, pad, has_bias, false, 0.0f, result_add, input_dtype, sdt,
                              false);
    x.a.wdt = weight_dtype;
    x.a.bdt = bias_dtype;
    x.kzp = kzp_global_addr;
    x.padg = pad_global_addr;
    x.kzp_const = kzp_is_const;
    x.pad_const = pad_is_const;
    x.kzp_val = kzp_val;
    x.pad_val = pad_val;
    x.kzp_dt = kzp_dtype;
    x.mode = weight_pack_mode;
    x.round = round_mode;
    return x;
}

// One phase of a dimension split by its dilation d (stride 1): output lines
// p, p + d, ... read the padded lines congruent to p, which form an ordinary
// dense convolution of kernel k over every d-th line.
struct phase_t {
    int64_t count;     // output lines of the phase
    int64_t first;     // first real input line of the phase
    int64_t real;      // real input lines of the phase
    int64_t pad_first, pad_last;
};
phase_t phase_of(int64_t p, int64_t d, int64_t out_len, int64_t k, int64_t pad_first,
                 int64_t in_len) {
    const auto upto = [&](int64_t len) { return len / d + (p < len % d ? 1 : 0); };
    phase_t f;
    f.count = upto(out_len);
    f.pad_first = upto(pad_first);
    f.first = p + f.pad_first * d - pad_first;
    f.real = std::max<int64_t>(0, upto(in_len + pad_first) - f.pad_first);
    f.pad_last = std::max<int64_t>(0, f.count + k - 1 - f.pad_first - f.real);
    return f;
}

constexpr int kDilSplitLine = 436;
constexpr int kDilStrideLine = 3677;
constexpr int kDilLayoutLine = 3744;
constexpr int kDilNotImplLine = 3761;
constexpr int kDilNpuLine = 3842;
const char *const kFnDil = "_conv_quant_asym_parallel_for_dilation_special_case";

void conv_quant_asym_dilation(const asym_args &x) {
    const conv_args &a = x.a;
    // The phase arithmetic describes stride 1 only.
    if (!req(a.sh == 1 && a.sw == 1, kFnDil, kDilStrideLine, "stride->h == 1 && stride->w == 1"))
        return;
    if (!asym_add_ok(x)) return;
    const dim4 in_shape = d4(a.n, a.ic, a.ih, a.iw);
    const dim4 out_shape = d4(a.n, a.oc, a.oh, a.ow);
    qk::conv::quant_split_in q =
        split_input(&in_shape, &out_shape, a.groups, &a.kernel, &a.dilation, &a.stride,
                    a.has_bias, x.kzp_const, x.pad_const, x.mode, a.idt, a.bdt, x.rdt);
    // A split dimension's window holds the kernel's taps of one phase.
    if (a.dh > 15) q.kh_ext = a.kh;
    if (a.dw > 15) q.kw_ext = a.kw;
    conv_secs_t secs;
    const bool plan_fits =
        req(qk::conv::quant_split(q, &secs), "split_conv_quant_dilation15", kDilSplitLine, "valid");
    const qk::conv::quant_slices_t p = qk::conv::quant_slices(q, secs);
    qk::conv::print_quant_plan(secs, p);

    const asym_layout l = layout_asym(x, p, ceil_npu(p.ocslice), 0, 0, kFnDil, kDilLayoutLine);
    const int64_t L = l.L, P = l.P;
    const weight_geom wg = l.wg;
    const asym_regions rg = l.rg;
    const bool layout_fits = l.fits;
    const local_addr_t *in = l.in, *out = l.out;
    if (!plan_fits || !layout_fits || a.n == 0) return;
    if (!asym_mode1_ok(x, secs, kFnDil, kDilNotImplLine)) return;
    // Without the switch the packed rows are read as they stand.
    if (x.mode != 0 && (a.groups > 1 || secs.ocsecs > 1))
        req(p.ocslice % tpu_npu_num() == 0, kFnDil, kDilNpuLine, "ocslice % tpu_npu_num() == 0");

    const asym_consts k = convert_consts(x);
    const local_addr_t bias_at = asym_bias_at(x.mode, L, rg.bias);
    const local_addr_t pad_addr = (local_addr_t)rg.pad, kzp_addr = (local_addr_t)rg.kzp;
    const auto fill = [&](local_addr_t buf, const dim4 &shape) {
        asym_pad_lines(x, k, pad_addr, buf, shape, nullptr);
    };
    // Sections of a phase are no longer than those of the whole output.
    const int64_t row_len = std::max<int64_t>(1, a.oh / secs.ohsecs);
    const int64_t col_len = std::max<int64_t>(1, a.ow / secs.owsecs);
    const dim2 one = {1, 1};
    int parity = 0;
    for (int64_t g = 0; g < a.groups; g++) {
        load_pad_entries(x, g, pad_addr);
        for (int64_t oc0 = 0; oc0 < a.oc_g; oc0 += p.ocslice) {
            const int64_t ocs = std::min(p.ocslice, a.oc_g - oc0);
            load_asym_coeffs(x, secs, p.ocslice, g, oc0, ocs, wg, P, (local_addr_t)rg.bias,
                             kzp_addr);
            for (int64_t ph = 0; ph < a.dh; ph++) {
                const phase_t rp = phase_of(ph, a.dh, a.oh, a.kh, a.pad.top, a.ih);
                if (rp.count == 0) continue;
                for (int64_t pw = 0; pw < a.dw; pw++) {
                    const phase_t cp = phase_of(pw, a.dw, a.ow, a.kw, a.pad.left, a.iw);
                    if (cp.count == 0) continue;
                    // The phase as a dense convolution over strided views.
                    conv_args v = a;
                    v.ih = rp.real;
                    v.iw = cp.real;
                    v.pad = {(int)rp.pad_first, (int)rp.pad_last, (int)cp.pad_first,
                             (int)cp.pad_last};
                    v.sh = v.sw = v.dh = v.dw = 1;
                    v.stride = v.dilation = one;
                    v.kh_ext = a.kh;
                    v.kw_ext = a.kw;
                    v.oh = rp.count;
                    v.ow = cp.count;
                    v.in_base = rp.first * a.iw + cp.first;
                    v.in_rs = a.dh * a.iw;
                    v.in_cs = a.dw;
                    v.out_base = ph * a.ow + pw;
                    v.out_rs = a.dh * a.ow;
                    v.out_cs = a.dw;
                    const qk::conv::walk_t w = {secs.nsecs, (rp.count + row_len - 1) / row_len,
                                                (cp.count + col_len - 1) / col_len};
                    qk::conv::run_section(
                        v, w, g, oc0, ocs, in, out, x.rdt, &parity, fill,
                        [&](const slice_t &s, local_addr_t ia, local_addr_t oa) {
                            const dim4 ishape = d4(s.nb, a.ic_g, s.rw.len, s.cw.len);
                            const padding_t spad = {s.rw.pad_first, s.rw.pad_last,
                                                    s.cw.pad_first, s.cw.pad_last};
                            asym_tile(x, k, oa, ia, (local_addr_t)P, kzp_addr, pad_addr, ishape,
                                      ocs, a.kernel, spad, one, one, bias_at,
                                      d4(s.nb, ocs, s.ohs, s.ows));
                        });
                }
            }
        }
    }
}

// Taps of one chunk gathered line by line: output line o reads the d taps
// o * s + off + i * dil (padded coordinates) of a source whose real lines
// are pad_first .. pad_first + len - 1. Real taps are copied; pad taps
// before the first copied line and after the last become the convolution's
// pads, those in between are written as lines of the pad value. A chunk
// without any real tap keeps one line of the pad value.
struct gather_seg {
    bool real;
    int64_t src, cnt, dst;
};
struct gather_t {
    std::vector<gather_seg> segs;
    int64_t drop_first = 0, drop_last = 0, len = 0;
};
gather_t plan_gather(int64_t nout, int64_t s, int64_t off, int64_t d, int64_t dil,
                     int64_t pad_first, int64_t len) {
    gather_t g;
    int64_t pending = 0;
    const auto put = [&](bool real, int64_t src, int64_t cnt) {
        if (!real && !g.segs.empty() && !g.segs.back().real)
            g.segs.back().cnt += cnt;
        else
            g.segs.push_back({real, src, cnt, g.len});
        g.len += cnt;
    };
    const auto pad_taps = [&](int64_t cnt) {
        if (g.len == 0)
            g.drop_first += cnt;
        else
            pending += cnt;
    };
    for (int64_t o = 0; o < nout; o++) {
        const int64_t base = o * s + off;
        int64_t before = 0, real = 0, first = 0;
        for (int64_t i = 0; i < d; i++) {
            const int64_t pos = base + i * dil;
            if (pos < pad_first) {
                before++;
            } else if (pos < pad_first + len) {
                if (real == 0) first = pos - pad_first;
                real++;
            }
        }
        pad_taps(before);
        if (real > 0) {
            if (pending > 0) put(false, 0, pending);
            pending = 0;
            put(true, first, real);
        }
        pad_taps(d - before - real);
    }
    g.drop_last = pending;
    if (g.len == 0) {
        put(false, 0, 1);
        if (g.drop_first > 0)
            g.drop_first--;
        else
            g.drop_last--;
    }
    return g;
}

// Largest divisor of k from 15 down to 2, else 1.
int64_t chunk_of(int64_t k) {
    for (int64_t d = 15; d >= 2; d--)
        if (k % d == 0) return d;
    return 1;
}

constexpr int kStrSplitLine = 2731;
constexpr int kStrLayoutLine = 2845;
constexpr int kStrNotImplLine = 2863;
constexpr int kStrNpuLine = 2955;
constexpr int kStrLeftBothLine = 3204;
constexpr int kStrLeftLine = 3461;
constexpr int kStrNoneLine = 3579;
const char *const kFnStr = "_conv_quant_asym_parallel_for_stride_special_case";

// Bytes of the packed words ahead of one lane's weights.
int compute_weight_offset(int channels, bool has_bias, int mode) {
    return (int)packed_bytes(mode, has_bias, ceil_npu(channels));
}

void conv_quant_asym_stride(const asym_args &x) {
    const conv_args &a = x.a;
    const bool big_h = a.sh >= 16, big_w = a.sw >= 16;
    if (!req(big_h || big_w, kFnStr, kStrNoneLine, "0")) return;
    if (!asym_add_ok(x)) return;
    // Chunks: a dimension with a large stride in pieces of dH (dW) taps,
    // the other whole. A dimension is gathered when its stride or its
    // dilation is above what the command holds; the gathered taps of an
    // output line lie side by side (kernel = stride = chunk, dilation 1).
    const bool gath_h = big_h || a.dh > 15, gath_w = big_w || a.dw > 15;
    const int64_t dH = big_h ? chunk_of(a.kh) : a.kh, dW = big_w ? chunk_of(a.kw) : a.kw;
    const int64_t nrc = a.kh / dH, ncc = a.kw / dW;
    const dim2 ck = {(int)dH, (int)dW};
    const dim2 cs = {gath_h ? (int)dH : (int)a.sh, gath_w ? (int)dW : (int)a.sw};
    const dim2 cd = {gath_h ? 1 : (int)a.dh, gath_w ? 1 : (int)a.dw};

    // Sections of at most 64 output channels, one a lane.
    const int64_t oc_first = std::min<int64_t>(a.oc_g, kLanes);
    const dim4 in_shape = d4(a.n, a.ic, a.ih, a.iw);
    const dim4 sec_shape = d4(a.n, oc_first * std::max(1, a.groups), a.oh, a.ow);
    qk::conv::quant_split_in q =
        split_input(&in_shape, &sec_shape, a.groups, &a.kernel, &a.dilation, &a.stride,
                    a.has_bias, x.kzp_const, x.pad_const, x.mode, a.idt, a.bdt, x.rdt);
    q.in_buffers = 4;
    q.fixed_channels = true;
    q.whole_output = true;
    q.oh = a.oh;
    q.ow = a.ow;
    conv_secs_t secs;
    const bool plan_fits =
        req(qk::conv::quant_split(q, &secs), "split_conv_quant_d15", kStrSplitLine, "valid");
    secs.ocsecs = oc_first > 0 ? (int32_t)((a.oc_g + kLanes - 1) / kLanes) : 0;
    const qk::conv::quant_slices_t p = qk::conv::quant_slices(q, secs);
    qk::conv::print_quant_plan(secs, p);

    const int64_t S = size_mul(a.ic_al, dH * dW);
    // The rearranged maps: gathered lines of every output line.
    const int64_t gh = std::max(p.ih_max, gath_h ? p.ohslice * dH : 0);
    const int64_t gw = std::max(p.iw_max, gath_w ? p.owslice * dW : 0);
    const int64_t rsize = size_mul(p.nslice * ceil_npu(a.ic_g), afs(gh, gw, a.idt));
    const asym_layout l =
        layout_asym(x, p, ceil_npu(p.ocslice), 2, rsize, kFnStr, kStrLayoutLine);
    const int64_t L = l.L;
    const int64_t P = compute_weight_offset((int)p.ocslice, a.has_bias, x.mode);
    const weight_geom wg = l.wg;
    const asym_regions rg = l.rg;
    const int64_t r1 = l.spare[0], r2 = l.spare[1];
    const bool layout_fits = l.fits;
    const local_addr_t *in = l.in, *out = l.out;
    if (!plan_fits || !layout_fits || a.n == 0) return;
    if (!asym_mode1_ok(x, secs, kFnStr, kStrNotImplLine)) return;
    if (x.mode != 0 && a.groups > 1 &&
        !req(p.ocslice % tpu_npu_num() == 0, kFnStr, kStrNpuLine, "ocslice % tpu_npu_num() == 0"))
        return;
    // A column chunk starting inside a left pad above 15: the first slice
    // of every row, chunk 0.
    if (big_w && a.pad.left > 15 &&
        !req(false, kFnStr, big_h ? kStrLeftBothLine : kStrLeftLine, "slice_pad.left <= 15"))
        return;

    const asym_consts k = convert_consts(x);
    const local_addr_t bias_at = asym_bias_at(x.mode, L, rg.bias);
    const local_addr_t pad_addr = (local_addr_t)rg.pad, kzp_addr = (local_addr_t)rg.kzp;
    const auto fill = [&](local_addr_t buf, const dim4 &shape) {
        asym_pad_lines(x, k, pad_addr, buf, shape, nullptr);
    };
    const int64_t es = a.es_in;
    // Rows (or columns) of src (shape sh_src) gathered into dst by plan gp.
    const auto gather = [&](const gather_t &gp, bool rows, local_addr_t src, const dim4 &sh_src,
                            local_addr_t dst, int64_t dil) {
        const dim4 sh_dst = rows ? d4(sh_src.n, sh_src.c, gp.len, sh_src.w)
                                 : d4(sh_src.n, sh_src.c, sh_src.h, gp.len);
        dim4 ss, ds;
        tpu_aligned_stride(&ss, 0, &sh_src, a.idt);
        tpu_aligned_stride(&ds, 0, &sh_dst, a.idt);
        for (const gather_seg &g : gp.segs) {
            const dim4 shape = rows ? d4(sh_src.n, sh_src.c, g.cnt, sh_src.w)
                                    : d4(sh_src.n, sh_src.c, sh_src.h, g.cnt);
            const int64_t unit = rows ? sh_dst.w : 1;
            const local_addr_t to = (local_addr_t)(dst + g.dst * unit * es);
            if (!g.real) {
                asym_pad_lines(x, k, pad_addr, to, shape, &ds);
                continue;
            }
            const dim4 step = rows ? d4(ss.n, ss.c, dil * sh_src.w, 1)
                                   : d4(ss.n, ss.c, sh_src.w, dil);
            const int64_t from_unit = rows ? sh_src.w : 1;
            tpu_bdc_cpy(to, (local_addr_t)(src + g.src * from_unit * es), &shape, &ds, &step,
                        a.idt);
        }
        return sh_dst;
    };
    int parity = 0;
    for (int64_t g = 0; g < a.groups; g++) {
        load_pad_entries(x, g, pad_addr);
        for (int64_t oc0 = 0; oc0 < a.oc_g; oc0 += p.ocslice) {
            const int64_t ocs = std::min(p.ocslice, a.oc_g - oc0);
            const int64_t oc_idx = g * a.oc_g + oc0;
            if (x.mode == 0) {
                // Chunk j of channel o at element (j x output_c + o) x S.
                const int64_t unit = qk::conv::channel_block(a.idt);
                const int64_t wes = tpu_data_type_size(a.wdt);
                for (int64_t j = 0; j < nrc * ncc; j++) {
                    const dim4 shape = d4(1, ocs, S / unit, unit);
                    dim4 ls;
                    tpu_compact_stride(&ls, 0, &shape);
                    const uint64_t off = (uint64_t)(j * a.oc + oc_idx) * (uint64_t)S * wes;
                    tpu_gdma_cpy_S2L((local_addr_t)(P + j * S * wes), a.weight + off, &shape,
                                     &ls, nullptr, a.wdt);
                }
                qk::conv::load_bias(a, g, oc0, ocs, (local_addr_t)rg.bias);
                load_kzp(x, oc_idx, ocs, kzp_addr);
            } else {
                load_asym_coeffs(x, secs, p.ocslice, g, oc0, ocs, wg, P, (local_addr_t)rg.bias,
                                 kzp_addr);
            }
            qk::conv::run_section(
                a, {secs.nsecs, secs.ohsecs, secs.owsecs}, g, oc0, ocs, in, out, x.rdt, &parity,
                fill, [&](const slice_t &s, local_addr_t ia, local_addr_t oa) {
                    const dim4 oshape = d4(s.nb, ocs, s.ohs, s.ows);
                    const dim4 xshape = d4(s.nb, a.ic_g, s.rw.len, s.cw.len);
                    bool first = true;
                    for (int64_t r = 0; r < nrc; r++) {
                        local_addr_t rs = ia;
                        dim4 rshape = xshape;
                        int pt = s.rw.pad_first, pb = s.rw.pad_last;
                        if (gath_h) {
                            const gather_t gr = plan_gather(s.ohs, a.sh, r * dH * a.dh, dH, a.dh,
                                                            s.rw.pad_first, s.rw.len);
                            rshape = gather(gr, true, ia, xshape, (local_addr_t)r1, a.dh);
                            rs = (local_addr_t)r1;
                            pt = (int)gr.drop_first;
                            pb = (int)gr.drop_last;
                        }
                        for (int64_t c = 0; c < ncc; c++) {
                            local_addr_t cs_src = rs;
                            dim4 cshape = rshape;
                            int pl = s.cw.pad_first, pr = s.cw.pad_last;
                            if (gath_w) {
                                const gather_t gc = plan_gather(s.ows, a.sw, c * dW * a.dw, dW,
                                                                a.dw, s.cw.pad_first, s.cw.len);
                                const local_addr_t dst = (local_addr_t)(gath_h ? r2 : r1);
                                cshape = gather(gc, false, rs, rshape, dst, a.dw);
                                cs_src = dst;
                                pl = (int)gc.drop_first;
                                pr = (int)gc.drop_last;
                            }
                            const padding_t cpad = {pt, pb, pl, pr};
                            const int64_t j = r * ncc + c;
                            asym_conv(x, k, oa, cs_src,
                                      (local_addr_t)(P + j * S * tpu_data_type_size(a.idt)),
                                      kzp_addr, pad_addr, cshape, ocs, ck, cpad, cs, cd,
                                      !first || a.result_add);
                            if (first) asym_bias(x, oa, bias_at, oshape);
                            first = false;
                        }
                    }
                    asym_requant(x, oa, oshape);
                });
        }
    }
}

}  // namespace

void _conv_quant_asym_parallel_for_stride_special_case(QK_ASYM_PARAMS) {
    conv_quant_asym_stride(make_asym(QK_ASYM_ARGS));
}

void _conv_quant_asym_parallel_for_dilation_special_case(QK_ASYM_PARAMS) {
    conv_quant_asym_dilation(make_asym(QK_ASYM_ARGS));
}

void nodechip_conv_quant_asym_int8_parallel(QK_ASYM_PARAMS) {
    QK_ASSERT_AT(groups >= 1, kFnAsym, __LINE__, "groups >= 1", "none.");
    qk::conv::check_geometry(QK_SRC_PATH, kFnAsym, input_shape, groups, output_c, kernel, stride,
                             dilation, pad);
    // Without the switch mismatched forms go on: each is read as given.
    req(kzp_is_const == pad_is_const, kFnAsym, kAsymFormLine, "kzp_is_const == pad_is_const");
    if (stride->h > 15 || stride->w > 15) {
        _conv_quant_asym_parallel_for_stride_special_case(QK_ASYM_ARGS);
        return;
    }
    if (dilation->h > 15 || dilation->w > 15) {
        _conv_quant_asym_parallel_for_dilation_special_case(QK_ASYM_ARGS);
        return;
    }
    const asym_args x = make_asym(QK_ASYM_ARGS);
    if (use_3ic_optimize != 0) {
        conv_quant_asym_3ic(x, use_3ic_optimize);
        return;
    }
    conv_quant_asym(x);
}

#define QK_SYM_PARAMS                                                                         \
    global_addr_t input_global_addr, global_addr_t weight_global_addr,                        \
        global_addr_t bias_global_addr, global_addr_t output_global_addr,                     \
        const dim4 *input_shape, int groups, int output_c, const dim2 *kernel,                \
        const dim2 *stride, const dim2 *dilation, const padding_t *pad, bool has_bias,        \
        bool if_relu, int relu_upper_limit, uint8_t rshift, data_type_t input_dtype,          \
        data_type_t weight_dtype, data_type_t bias_dtype, data_type_t output_dtype,           \
        bool bias_lane_major
#define QK_SYM_ARGS                                                                           \
    input_global_addr, weight_global_addr, bias_global_addr, output_global_addr, input_shape, \
        groups, output_c, kernel, stride, dilation, pad, has_bias, if_relu, relu_upper_limit, \
        rshift, input_dtype, weight_dtype, bias_dtype, output_dtype, bias_lane_major

namespace {

// The geometry refusal under the caller's name, then the arguments.
sym_args make_sym(const char *func, QK_SYM_PARAMS) {
    QK_ASSERT_AT(groups >= 1, func, __LINE__, "groups >= 1", "none.");
    qk::conv::check_geometry(QK_SRC_PATH, func, input_shape, groups, output_c, kernel, stride,
                             dilation, pad);
    sym_args sa;
    sa.a = qk::conv::make_args(input_global_addr, weight_global_addr, bias_global_addr,
                               output_global_addr, input_shape, groups, output_c, kernel, stride,
                               dilation, pad, has_bias, if_relu, 0.0f, false, input_dtype,
                               output_dtype, bias_lane_major);
    sa.a.wdt = weight_dtype;
    sa.a.bdt = bias_dtype;
    sa.limit = relu_upper_limit;
    sa.rshift = rshift;
    return sa;
}

}  // namespace

void nodechip_conv_quant_sym_parallel_3ic_optimized(QK_SYM_PARAMS, int use_3ic_optimize) {
    const sym_args sa = make_sym(kFnSymFold, QK_SYM_ARGS);
    refuse_fold_bits(use_3ic_optimize);
    const fold_t f = fold_of(use_3ic_optimize, sa.a.kh, sa.a.kw);
    if (!fold_applies(sa.a, f, true)) {
        conv_quant_sym(sa);
        return;
    }
    conv_quant_sym_3ic(sa, f);
}

void nodechip_conv_quant_sym_parallel(QK_SYM_PARAMS, int use_3ic_optimize) {
    if (use_3ic_optimize != 0) {
        nodechip_conv_quant_sym_parallel_3ic_optimized(QK_SYM_ARGS, use_3ic_optimize);
        return;
    }
    conv_quant_sym(make_sym(kFnSym, QK_SYM_ARGS));
}

void qk::api_conv_quant_sym_body(const void *record) {
    qk_api_conv_quant_sym_t r;
    memcpy(&r, record, sizeof(r));
    const qk::conv::record_window v = qk::conv::unpack_window(r);
    const data_type_t idt = tpu_type_convert((qk_data_type_t)r.input_dtype);
    const data_type_t wdt = tpu_type_convert((qk_data_type_t)r.weight_dtype);
    const data_type_t bdt = tpu_type_convert((qk_data_type_t)r.bias_dtype);
    const data_type_t odt = tpu_type_convert((qk_data_type_t)r.output_dtype);
    // The input and the output lie whole in memory before anything is
    // issued; a window with no valid geometry is left to the layer's checks.
    const int in_shape[4] = {r.input_shape[0], r.input_shape[1], r.input_shape[2],
                             r.input_shape[3]};
    qk::gl::check_operand_of(r.input_global_addr, qk::gl::extent_product(in_shape, 0, 4), idt,
                             false);
    const bool window = r.kernel[0] > 0 && r.kernel[1] > 0 && r.stride[0] > 0 &&
                        r.stride[1] > 0 && r.dilation[0] > 0 && r.dilation[1] > 0 &&
                        r.pad[0] >= 0 && r.pad[1] >= 0 && r.pad[2] >= 0 && r.pad[3] >= 0;
    if (window && in_shape[0] > 0 && r.output_c > 0) {
        const int64_t oh = qk::conv::out_len(in_shape[2], r.pad[0], r.pad[1], r.kernel[0],
                                             r.stride[0], r.dilation[0]);
        const int64_t ow = qk::conv::out_len(in_shape[3], r.pad[2], r.pad[3], r.kernel[1],
                                             r.stride[1], r.dilation[1]);
        const int64_t count = qk::gl::mul_sat(
            qk::gl::mul_sat((int64_t)in_shape[0] * r.output_c, oh), ow);
        qk::gl::check_operand_of(r.output_global_addr, count, odt, true);
    }
    nodechip_conv_quant_sym_parallel(r.input_global_addr, r.weight_global_addr,
                                     r.bias_global_addr, r.output_global_addr, &v.shape, r.groups,
                                     r.output_c, &v.kernel, &v.stride, &v.dilation, &v.pad,
                                     r.has_bias != 0, r.if_relu != 0, r.relu_upper_limit,
                                     r.rshift, idt, wdt, bdt, odt, false, 0);
}
