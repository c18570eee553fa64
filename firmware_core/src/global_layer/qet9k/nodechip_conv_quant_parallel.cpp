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

#include "../conv_pipeline.h"
#include "../conv_quant_split.h"
#include "conv_tiling.h"
#include "nodechip_requant.h"
#include "qk_fatal.h"
#include "tpu_bdc_conv.h"
#include "tpu_bdc_eltwise.h"
#include "tpu_bdc_int.h"
#include "tpu_cast.h"
#include "tpu_chip.h"
#include "tpu_gdma.h"
#include "tpu_kernel.h"
#include "tpu_utils.h"

static constexpr const char *QK_SRC_PATH =
    "firmware_core/src/global_layer/qet9k/nodechip_conv_quant_parallel";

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

// The coefficients of one output-channel section: weights at wofs, the bias,
// the zero points at kzp_addr.
void load_asym_coeffs(const asym_args &x, const conv_secs_t &secs, int64_t ocslice, int64_t g,
                      int64_t oc0, int64_t ocs, int64_t wofs, local_addr_t bias_addr,
                      local_addr_t kzp_addr) {
    const conv_args &a = x.a;
    const int64_t oc_idx = g * a.oc_g + oc0;
    const int64_t wblk = size_mul(a.ic_al, a.kh * a.kw);
    if (x.mode == 0) {
        qk::conv::load_weights_plain(a, g, oc0, ocs);
        qk::conv::load_bias(a, g, oc0, ocs, bias_addr);
    } else {
        const int64_t Lw = ceil_npu(a.oc);
        const int64_t Bw = packed_bytes(x.mode, a.has_bias, Lw) + size_mul(Lw, wblk);
        if (a.groups == 1 && secs.ocsecs == 1) {
            // The packed rows as they stand, one a lane.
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
                tpu_gdma_cpy_S2L((local_addr_t)rq_bytes, a.weight + boff, &bshape, &ls,
                                 &gstride, DT_INT8);
            }
            const dim4 kshape = d4(1, kLanes, L, wblk);
            const dim4 kstride = d4((int64_t)kLanes * Bw, Bw, wblk, 1);
            const uint64_t koff =
                (uint64_t)packed_bytes(x.mode, a.has_bias, Lw) + (uint64_t)blk * (uint64_t)wblk;
            tpu_compact_stride(&ls, 0, &kshape);
            tpu_gdma_cpy_S2L((local_addr_t)wofs, a.weight + koff, &kshape, &ls, &kstride,
                             a.wdt);
        }
    }
    if (!x.kzp_const) {
        const dim4 shape = d4(1, ocs, 1, 1);
        tpu_gdma_compact_S2L(kzp_addr, x.kzp + (uint64_t)(oc_idx * tpu_data_type_size(x.kzp_dt)),
                             &shape, x.kzp_dt);
    }
}

void conv_quant_asym(const asym_args &x) {
    const conv_args &a = x.a;
    // An existing output of the requantised 8-bit type cannot be read as the
    // 32-bit result it would be added to.
    if (!req(!(a.result_add && x.mode == 2), kFnAsym, __LINE__,
             "!(result_add && weight_pack_mode == 2)"))
        return;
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

    const int64_t L = ceil_npu(p.ocslice);
    const int64_t P = packed_bytes(x.mode, a.has_bias, L);
    const int64_t wsize = size_mul(L, size_mul(a.ic_al, a.kh * a.kw));
    const int64_t bias_addr = P + wsize;
    const int64_t bsize = x.mode == 0 && a.has_bias ? L * tpu_data_type_size(a.bdt) : 0;
    const int64_t kzp_addr = bias_addr + bsize;
    const int64_t kzp_size = x.kzp_const ? 0 : ceil_npu(a.oc_g);
    const int64_t pad_addr = (kzp_addr + kzp_size + 1) / 2 * 2;
    const int64_t pad_size = x.pad_const ? 0 : 2 * ceil_npu(a.ic_g);
    const int64_t isize = size_mul(p.nslice * ceil_npu(a.ic_g), afs(p.ih_max, p.iw_max, a.idt));
    const int64_t osize = size_mul(p.nslice * L, afs(p.ohslice, p.owslice, x.rdt));
    const int64_t in_ping = abank(pad_addr + pad_size), in_pong = abank(in_ping + isize);
    const int64_t out_ping = abank(in_pong + isize), out_pong = abank(out_ping + osize);
    const bool layout_fits = req(out_pong + osize <= (int64_t)tpu_local_mem_size_per_npu(),
                                 kFnAsym, kAsymLayoutLine, kLayoutExpr);
    const local_addr_t in[2] = {(local_addr_t)in_ping, (local_addr_t)in_pong};
    const local_addr_t out[2] = {(local_addr_t)out_ping, (local_addr_t)out_pong};
    qk::conv::print_quant_layout(in[0], in[1], out[0], out[1]);
    if (!plan_fits || !layout_fits || a.n == 0) return;
    // Mode 1 packs the bias of a single section only.
    if (x.mode == 1 && (secs.ocsecs >= 2 || a.groups > 1)) {
        printf("[ERR] Not implement.");
        req(false, kFnAsym, kAsymNotImplLine, "0");
        return;
    }
    if (x.mode != 0 && a.groups > 1)
        req(p.ocslice % tpu_npu_num() == 0, kFnAsym, kAsymNpuLine,
            "ocslice % tpu_npu_num() == 0");

    scalar_t kzp_s, pad_s;
    kzp_s.s32 = x.kzp_val;
    pad_s.s32 = x.pad_val;
    if (x.kzp_const && x.pad_const) {
        pad_s = tpu_cast(pad_s, a.idt, DT_INT32, RM_HALF_AWAY_FROM_ZERO);
        kzp_s = tpu_cast(kzp_s, x.kzp_dt, DT_INT32, RM_HALF_AWAY_FROM_ZERO);
    }
    const local_addr_t bias_at = (local_addr_t)(x.mode == 0   ? bias_addr
                                                : x.mode == 1 ? 0
                                                              : ((L - 1) * 16 + 3) * 4);
    const qk::conv::walk_t w = {secs.nsecs, secs.ohsecs, secs.owsecs};
    // A slice without any real input line: every channel its pad value.
    const auto fill = [&](local_addr_t buf, const dim4 &shape) {
        if (x.pad_const) {
            scalar_t v;
            v.s32 = x.pad_val;
            tpu_bdc_set_C(buf, tpu_cast(v, a.idt, DT_INT32, RM_HALF_AWAY_FROM_ZERO), &shape,
                          nullptr, a.idt);
        } else {
            const dim4 per_channel = d4(0, 2, 0, 0);  // the low byte of each 16-bit entry
            tpu_bdc_cpy(buf, (local_addr_t)pad_addr, &shape, nullptr, &per_channel, a.idt);
        }
    };
    int parity = 0;
    for (int64_t g = 0; g < a.groups; g++) {
        if (!x.pad_const && a.ic_g > 0) {
            const dim4 shape = d4(1, a.ic_g, 1, 1);
            tpu_gdma_compact_S2L((local_addr_t)pad_addr,
                                 x.padg + (uint64_t)(2 * g * a.ic_g), &shape, DT_INT16);
        }
        for (int64_t oc0 = 0; oc0 < a.oc_g; oc0 += p.ocslice) {
            const int64_t ocs = std::min(p.ocslice, a.oc_g - oc0);
            load_asym_coeffs(x, secs, p.ocslice, g, oc0, ocs, P, (local_addr_t)bias_addr,
                             (local_addr_t)kzp_addr);
            qk::conv::run_section(
                a, w, g, oc0, ocs, in, out, x.rdt, &parity, fill,
                [&](const slice_t &s, local_addr_t ia, local_addr_t oa) {
                    const dim4 ishape = d4(s.nb, a.ic_g, s.rw.len, s.cw.len);
                    const padding_t pad = {s.rw.pad_first, s.rw.pad_last, s.cw.pad_first,
                                           s.cw.pad_last};
                    if (x.kzp_const && x.pad_const)
                        tpu_bdc_int8_asym_quant_conv2d(
                            oa, ia, (local_addr_t)P, kzp_s, pad_s, &ishape, nullptr, (int)ocs,
                            &a.kernel, &pad, &a.stride, &a.dilation, x.rdt, a.idt, a.wdt,
                            x.kzp_dt, a.result_add);
                    else
                        tpu_bdc_int8_asym_pc_quant_conv2d(
                            oa, ia, (local_addr_t)P, (local_addr_t)kzp_addr,
                            (local_addr_t)pad_addr, &ishape, nullptr, (int)ocs, &a.kernel, &pad,
                            &a.stride, &a.dilation, x.rdt, a.idt, a.wdt, x.kzp_dt,
                            a.result_add);
                    const dim4 oshape = d4(s.nb, ocs, s.ohs, s.ows);
                    if (a.has_bias) {
                        const dim4 bstride = d4(0, 1, 0, 0);
                        tpu_bdc_int_add(oa, oa, bias_at, &oshape, nullptr, nullptr, &bstride,
                                        x.tdt, x.rdt, a.bdt, 0, RM_HALF_TO_EVEN, true);
                    }
                    if (x.mode == 2)
                        nodechip_requant_int_local(oa, oa, 0, 0, (int)s.nb, (int)ocs,
                                                   (int)s.ohs, (int)s.ows, true, 0, 0, 0,
                                                   DT_INT32, a.odt, 2, x.round);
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

void conv_quant_asym_3ic(const asym_args &x, int use_3ic_optimize) {
    refuse_fold_bits(use_3ic_optimize);
    const fold_t f = fold_of(use_3ic_optimize, x.a.kh, x.a.kw);
    if (!fold_applies(x.a, f, x.pad_const)) {
        conv_quant_asym(x);
        return;
    }
    qk::fatal_assert(QK_SRC_PATH, "nodechip_conv_quant_asym_parallel_3ic_optimized", __LINE__,
                     "0", "the folded int8 asymmetric convolution is not built");
}

}  // namespace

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

void _conv_quant_asym_parallel_for_stride_special_case(QK_ASYM_TYPES) {
    qk::fatal_assert(QK_SRC_PATH, "_conv_quant_asym_parallel_for_stride_special_case", __LINE__,
                     "0",
                     "the int8 asymmetric convolution with a stride above 15 is not built");
}

void _conv_quant_asym_parallel_for_dilation_special_case(QK_ASYM_TYPES) {
    qk::fatal_assert(QK_SRC_PATH, "_conv_quant_asym_parallel_for_dilation_special_case",
                     __LINE__, "0",
                     "the int8 asymmetric convolution with a dilation above 15 is not built");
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
    if (use_3ic_optimize != 0) {
        conv_quant_asym_3ic(x, use_3ic_optimize);
        return;
    }
    conv_quant_asym(x);
}

void nodechip_conv_quant_sym_parallel_3ic_optimized(
    global_addr_t, global_addr_t, global_addr_t, global_addr_t, const dim4 *, int, int,
    const dim2 *, const dim2 *, const dim2 *, const padding_t *, bool, bool, int, uint8_t,
    data_type_t, data_type_t, data_type_t, data_type_t, bool, int) {
    qk::fatal_assert(QK_SRC_PATH, "nodechip_conv_quant_sym_parallel_3ic_optimized", __LINE__, "0",
                     "the three-input-channel path of the symmetric int8 convolution is not "
                     "built");
}

void nodechip_conv_quant_sym_parallel(
    global_addr_t input_global_addr, global_addr_t weight_global_addr,
    global_addr_t bias_global_addr, global_addr_t output_global_addr, const dim4 *input_shape,
    int groups, int output_c, const dim2 *kernel, const dim2 *stride, const dim2 *dilation,
    const padding_t *pad, bool has_bias, bool if_relu, int relu_upper_limit, uint8_t rshift,
    data_type_t input_dtype, data_type_t weight_dtype, data_type_t bias_dtype,
    data_type_t output_dtype, bool bias_lane_major, int use_3ic_optimize) {
    if (use_3ic_optimize != 0) {
        nodechip_conv_quant_sym_parallel_3ic_optimized(
            input_global_addr, weight_global_addr, bias_global_addr, output_global_addr,
            input_shape, groups, output_c, kernel, stride, dilation, pad, has_bias, if_relu,
            relu_upper_limit, rshift, input_dtype, weight_dtype, bias_dtype, output_dtype,
            bias_lane_major, use_3ic_optimize);
        return;
    }
    QK_ASSERT_AT(groups >= 1, kFnSym, __LINE__, "groups >= 1", "none.");
    qk::conv::check_geometry(QK_SRC_PATH, kFnSym, input_shape, groups, output_c, kernel, stride,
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
    conv_quant_sym(sa);
}

void qk::api_conv_quant_sym_body(const void *record) {
    qk_api_conv_quant_sym_t r;
    memcpy(&r, record, sizeof(r));
    const qk::conv::record_window v = qk::conv::unpack_window(r);
    const data_type_t idt = tpu_type_convert((qk_data_type_t)r.input_dtype);
    const data_type_t wdt = tpu_type_convert((qk_data_type_t)r.weight_dtype);
    const data_type_t bdt = tpu_type_convert((qk_data_type_t)r.bias_dtype);
    const data_type_t odt = tpu_type_convert((qk_data_type_t)r.output_dtype);
    nodechip_conv_quant_sym_parallel(r.input_global_addr, r.weight_global_addr,
                                     r.bias_global_addr, r.output_global_addr, &v.shape, r.groups,
                                     r.output_c, &v.kernel, &v.stride, &v.dilation, &v.pad,
                                     r.has_bias != 0, r.if_relu != 0, r.relu_upper_limit,
                                     r.rshift, idt, wdt, bdt, odt, false, 0);
}
