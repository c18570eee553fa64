// The grouped float 2-D convolution of tensors in global memory.
//
// The normal path keeps one output-channel section's weights in local memory
// and streams input slices through two ping-pong buffers and results through
// two more, DMA and tensor engine overlapped by one parallel section per
// slice. Strides and dilations of 16 or more go to the large-stride path,
// which gathers the input lines each kernel piece reads side by side, so that
// every convolution it issues has a stride and dilation of at most 15, and
// sums the pieces in an FP32 accumulation tile.
#include "nodechip_conv_float_parallel.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "conv_gather.h"
#include "conv_pipeline.h"
#include "conv_tiling.h"
#include "global_layer_util.h"
#include "qk_fatal.h"
#include "tpu_bdc_conv.h"
#include "tpu_bdc_eltwise.h"
#include "tpu_cast.h"
#include "tpu_chip.h"
#include "tpu_gdma.h"
#include "tpu_kernel.h"
#include "tpu_utils.h"

static constexpr const char *QK_SRC_PATH =
    "firmware_core/src/global_layer/nodechip_conv_float_parallel";

namespace {

using qk::conv::abank;
using qk::conv::afs;
using qk::conv::bank_bytes;
using qk::conv::lane_bytes;
using qk::conv::align_eu;
using qk::conv::ceil_npu;
using qk::conv::sec_len;
using qk::conv::sec_start;
using qk::conv::window_t;
using qk::conv::cast_const;
using qk::conv::channel_block;
using qk::conv::conv_args;
using qk::conv::d4;
using qk::conv::load_bias;
using qk::conv::load_weights_plain;
using qk::conv::make_args;
using qk::conv::run_section;
using qk::conv::slice_t;
using qk::conv::walk_t;
using qk::conv::aligned;
using qk::conv::axis_conv_t;
using qk::conv::axis_mode;
using qk::conv::gather_lines;
using qk::conv::gathered_t;
using qk::conv::mode_of;
using qk::conv::piece_count;
using qk::conv::tile_t;
using qk::conv::AXIS_DIRECT;
using qk::conv::AXIS_GATHER;
using qk::conv::AXIS_PER_LINE;
using qk::gl::add_sat;
using qk::gl::mul_sat;

constexpr int64_t kNpu = 64;
constexpr int kMaxWindowStep = 15;  // largest stride and dilation of one convolution

const char *const kFnMain = "nodechip_conv_float_parallel";
const char *const kFnSplit = "split_conv_float";
const char *const kFnSpecial = "_conv_float_parallel_for_stride_special_case";
const char *const kFnSplitSpecial = "global_conv_data_split_special_case";
const char *const kLayoutExpr = qk::conv::kLayoutFitExpr;


// A request-style check: fatal under the assertion switch, false without it
// (the layer then issues nothing further).
bool req(bool ok, const char *func, int line, const char *expr) {
    return qk::conv::check_request(ok, QK_SRC_PATH, func, line, expr);
}

// relu and the upper limit in place on a result tile of dtype.
void activate(const conv_args &a, local_addr_t addr, const dim4 &shape, data_type_t dtype) {
    if (a.do_relu)
        tpu_bdc_max_C(addr, addr, cast_const(0.0f, dtype), &shape, nullptr, nullptr, dtype);
    // A NaN limit compares false and applies none.
    if (a.limit > 0.0f)
        tpu_bdc_min_C(addr, addr, cast_const(a.limit, dtype), &shape, nullptr, nullptr, dtype);
}



bool needs_special_case(const dim2 *stride, const dim2 *dilation) {
    return stride->h > kMaxWindowStep || stride->w > kMaxWindowStep ||
           dilation->h > kMaxWindowStep || dilation->w > kMaxWindowStep;
}

// ---- normal path ------------------------------------------------------------------------

struct plan_t {
    int64_t nsecs, nslice, ocsecs, ocslice, ohsecs, ohslice, owsecs, owslice, ihslice, iwslice;
};

bool split_conv_float(const conv_args &a, plan_t *p) {
    const int64_t bank = bank_bytes();
    // Saturating sizes: extents of the record can multiply past the int64
    // range; such a size fits nowhere and the split refuses it.
    const int64_t w_bytes = mul_sat(mul_sat(mul_sat(a.ic_al, a.kh), a.kw), a.es_in);
    const int64_t bias4 = a.has_bias ? 4 : 0;
    // A type without a size (refused by the type checks while the switch is
    // on) leaves no weight bytes: no channel count to derive.
    const int64_t okslice = w_bytes + bias4 > 0
                                ? ((tpu_bank_num() - 4) * bank) / add_sat(w_bytes, bias4)
                                : 0;
    if (!req(okslice > 0, kFnSplit, __LINE__, "okslice > 0")) return false;
    int64_t ocsecs = 0;
    if (a.oc_g > 0) ocsecs = std::min<int64_t>((a.oc_g - 1) / (okslice * kNpu) + 1, 0xffff);
    const int64_t ocslice = ocsecs > 0 ? (a.oc_g - 1) / ocsecs + 1 : 0;
    const int64_t wsize = ceil_npu(ocslice) * (w_bytes + bias4);
    const int64_t in_lanes = ceil_npu(a.ic_g), out_lanes = ceil_npu(ocslice);
    auto fits = [&](int64_t ih_el, int64_t oh_el) {
        const int64_t in2 = mul_sat(2, abank(mul_sat(afs(1, ih_el, a.idt), in_lanes)));
        const int64_t out2 = mul_sat(2, abank(mul_sat(afs(1, oh_el, a.odt), out_lanes)));
        return add_sat(add_sat(abank(wsize), in2), out2) <= lane_bytes();
    };
    int64_t ohsecs = 1, owsecs = 1;
    bool valid = fits(a.ih * a.iw, a.out_plane);
    if (!valid && a.oh > 1) {
        const int64_t in_full = mul_sat(afs(1, a.ih * a.iw, a.idt), in_lanes);
        const int64_t out_full = mul_sat(afs(1, a.out_plane, a.odt), out_lanes);
        const int64_t first =
            std::min(a.oh, add_sat(in_full, out_full) / (lane_bytes() - abank(wsize)) + 1);
        // The fewest row sections from the estimate on (a slice only shrinks
        // as the count grows), found by halving: the output height of a
        // record can run to billions of rows.
        ohsecs = qk::gl::smallest_fitting(first, a.oh, [&](int64_t secs) {
            const int64_t ohslice = (a.oh - 1) / secs + 1;
            const int64_t ihslice = add_sat(mul_sat(ohslice - 1, a.sh), a.kh_ext);
            return fits(mul_sat(ihslice, a.iw), mul_sat(ohslice, a.ow));
        });
        valid = ohsecs <= a.oh;
        ohsecs = std::min(ohsecs, a.oh);
    }
    if (!valid && a.ow > 1) {
        // Single output rows: split the columns.
        owsecs = qk::gl::smallest_fitting(1, a.ow, [&](int64_t secs) {
            const int64_t owslice = (a.ow - 1) / secs + 1;
            const int64_t iwslice = add_sat(mul_sat(owslice - 1, a.sw), a.kw_ext);
            return fits(mul_sat(a.kh_ext, iwslice), owslice);
        });
        valid = owsecs <= a.ow;
        owsecs = std::min(owsecs, a.ow);
    }
    if (!req(valid, kFnSplit, __LINE__, "valid")) return false;

    p->nsecs = a.n;
    p->nslice = 1;
    p->ocsecs = ocsecs;
    p->ocslice = ocsecs > 0 ? (a.oc_g - 1) / ocsecs + 1 : 0;
    if (ocsecs > 1) p->ocslice = (p->ocslice + kNpu - 1) / kNpu * kNpu;
    p->ohsecs = ohsecs;
    p->owsecs = owsecs;
    p->ohslice = (a.oh - 1) / ohsecs + 1;
    p->owslice = (a.ow - 1) / owsecs + 1;
    p->ihslice = std::min((p->ohslice - 1) * a.sh + a.kh_ext, a.ih);
    p->iwslice = std::min((p->owslice - 1) * a.sw + a.kw_ext, a.iw);
    qk::conv::print_secs("nsecs", p->nsecs, "nslice", p->nslice);
    qk::conv::print_secs("ocsecs", p->ocsecs, "ocslice", p->ocslice);
    qk::conv::print_secs("ohsecs", p->ohsecs, "ohslice", p->ohslice);
    qk::conv::print_secs("owsecs", p->owsecs, "owslice", p->owslice);
    return true;
}

void conv_float_normal(const conv_args &a) {
    plan_t p{};
    if (!split_conv_float(a, &p)) return;
    const int64_t w_region = ceil_npu(p.ocslice) * a.ic_al * a.kh * a.kw * a.es_in;
    const int64_t b_region = a.has_bias ? ceil_npu(p.ocslice) * 4 : 0;
    const int64_t isize = afs(p.ihslice, p.iwslice, a.idt) * ceil_npu(a.ic_g);
    const int64_t osize = afs(p.ohslice, p.owslice, a.odt) * ceil_npu(p.ocslice);
    const int64_t in_ping = abank(w_region + b_region), in_pong = abank(in_ping + isize);
    const int64_t out_ping = abank(in_pong + isize), out_pong = abank(out_ping + osize);
    if (!req((uint64_t)(out_pong + osize) <= (uint64_t)lane_bytes(), kFnMain, __LINE__,
             kLayoutExpr))
        return;
    const local_addr_t in[2] = {(local_addr_t)in_ping, (local_addr_t)in_pong};
    const local_addr_t out[2] = {(local_addr_t)out_ping, (local_addr_t)out_pong};
    qk::conv::print_layout(in, out);
    if (a.groups < 1 || a.n == 0) return;
    if (!req(!(a.has_bias && a.bias_lane_major) || a.groups == 1, kFnMain, __LINE__,
             "groups == 1"))
        return;

    const local_addr_t bias_addr = (local_addr_t)w_region;
    const walk_t w = {p.nsecs, p.ohsecs, p.owsecs};
    int parity = 0;
    for (int64_t g = 0; g < a.groups; g++) {
        for (int64_t sec = 0; sec < p.ocsecs; sec++) {
            const int64_t oc0 = sec * p.ocslice;
            const int64_t ocs = std::min(p.ocslice, a.oc_g - oc0);
            if (ocs <= 0) continue;
            load_weights_plain(a, g, oc0, ocs);
            load_bias(a, g, oc0, ocs, bias_addr);
            run_section(a, w, g, oc0, ocs, in, out, a.odt, &parity,
                        [&](const slice_t &s, local_addr_t ia, local_addr_t oa) {
                            const dim4 ishape = d4(s.nb, a.ic_g, s.rw.len, s.cw.len);
                            const padding_t pad = {s.rw.pad_first, s.rw.pad_last,
                                                   s.cw.pad_first, s.cw.pad_last};
                            tpu_bdc_fp_conv2d(oa, ia, 0, bias_addr, &ishape, nullptr, (int)ocs,
                                              &a.kernel, &pad, &a.stride, &a.dilation, a.odt,
                                              a.idt, a.has_bias, a.result_add);
                            activate(a, oa, d4(s.nb, ocs, s.ohs, s.ows), a.odt);
                        });
        }
    }
}

// ---- large-stride path --------------------------------------------------------------------

struct special_plan_t {
    int64_t nloops, nslice, ohloops, ohslice, owloops, owslice, ocloops, ocslice;
    int64_t ihslice, iwslice;
    int64_t lanes;
};

// Geometry of the large-stride path shared by its steps.
struct special_geo_t {
    axis_mode rmode, cmode;
    bool rowbuf, colbuf;
    int64_t khn, kwn, khp, kwp, pieces;
    int64_t record;  // elements of one output channel's piece
    int64_t w1;      // weight bytes of one output channel, all pieces
};

special_geo_t special_geo(const conv_args &a) {
    special_geo_t s;
    s.rmode = mode_of(a.sh, a.dh, a.kh);
    s.cmode = mode_of(a.sw, a.dw, a.kw);
    s.rowbuf = s.rmode != AXIS_DIRECT;
    s.colbuf = s.cmode != AXIS_DIRECT;
    s.khn = piece_count(a.kh, a.sh);
    s.kwn = piece_count(a.kw, a.sw);
    s.khp = (a.kh - 1) / s.khn + 1;
    s.kwp = (a.kw - 1) / s.kwn + 1;
    s.pieces = s.khn * s.kwn;
    // Saturating: a long kernel over many channels passes the int64 range;
    // the weight split then finds no row that fits.
    s.record = mul_sat(mul_sat(s.khp, s.kwp), a.ic_al);
    s.w1 = mul_sat(mul_sat(s.record, s.pieces), a.es_in);
    return s;
}

// Per-lane bytes of one candidate slice (nslice items).
struct special_sizes_t {
    int64_t in, out, row, col, tmp_row, tmp_col;
    int64_t sum() const {
        int64_t t = add_sat(mul_sat(2, abank(in)), mul_sat(2, abank(out)));
        for (int64_t v : {row, col, tmp_row, tmp_col}) t = add_sat(t, abank(v));
        return t;
    }
};

special_sizes_t special_sizes(const conv_args &a, const special_geo_t &s, int64_t lanes,
                              int64_t ns, int64_t ihs, int64_t iws, int64_t ohs, int64_t ows,
                              int64_t rb_rows, int64_t rb_cols, int64_t cb_rows) {
    const int64_t ic_lanes = ceil_npu(a.ic_g);
    special_sizes_t z{};
    // Saturating: the slice extents come from the record.
    const int64_t in_items = mul_sat(ic_lanes, ns), out_items = mul_sat(lanes, ns);
    const int64_t in_bytes = mul_sat(in_items, a.es_in);
    z.in = mul_sat(afs(ihs, iws, a.idt), in_items);
    z.out = mul_sat(afs(ohs, ows, DT_FP32), out_items);
    if (s.rowbuf) z.row = mul_sat(align_eu(mul_sat(rb_rows, rb_cols), a.idt), in_bytes);
    if (s.colbuf)
        z.col = mul_sat(align_eu(mul_sat(mul_sat(cb_rows, s.kwp), ows), a.idt), in_bytes);
    // One output row or column computed apart before it joins the tile.
    if (s.rmode == AXIS_PER_LINE) z.tmp_row = mul_sat(afs(1, ows, DT_FP32), out_items);
    if (s.cmode == AXIS_PER_LINE) z.tmp_col = mul_sat(afs(ohs, 1, DT_FP32), out_items);
    return z;
}

bool global_conv_data_split_special_case(const conv_args &a, const special_geo_t &s,
                                         special_plan_t *p) {
    const int64_t X = ceil_npu(a.oc_g);
    const int64_t bias_bytes = a.has_bias ? X * 4 : 0;
    const int64_t wlimit = (tpu_bank_num() - 6) * bank_bytes();
    const int64_t per_lane = qk::conv::weight_rows_per_lane(X, s.w1, bias_bytes, wlimit);
    if (per_lane == 0 || a.oc_g <= 0) {
        printf("Conv kernel is too large.\n");
        req(false, kFnSplitSpecial, __LINE__, "0");
        return false;
    }
    int64_t ocloops = (X - 1) / per_lane + 1;
    p->nloops = a.n;
    p->nslice = 1;
    p->ohloops = 1;
    p->ohslice = a.oh;
    p->owloops = 1;
    p->owslice = a.ow;
    for (;;) {
        const int64_t lanes = (X - 1) / ocloops + 1;
        const int64_t free = lane_bytes() - abank(s.w1 * lanes + bias_bytes);
        p->lanes = lanes;
        p->ocloops = ocloops;
        if (a.n <= 0) break;
        // Whole images, as many as fit. Each count below is the fewest that
        // fits, found by halving: record extents run to billions.
        auto fits_batch = [&](int64_t ns) {
            const int64_t rows = mul_sat(a.oh, s.khp);
            const int64_t cb_rows = s.rowbuf ? rows : a.ih;
            return special_sizes(a, s, lanes, ns, a.ih, a.iw, a.oh, a.ow, rows, a.iw, cb_rows)
                       .sum() <= free;
        };
        if (fits_batch(1)) {
            const int64_t best = qk::gl::smallest_fitting(
                1, a.n, [&](int64_t nl) { return fits_batch((a.n + nl - 1) / nl); });
            p->nloops = best;
            p->nslice = (a.n + best - 1) / best;
            p->ohloops = 1;
            p->ohslice = a.oh;
            p->owloops = 1;
            p->owslice = a.ow;
            break;
        }
        p->nloops = a.n;
        p->nslice = 1;
        // Row sections.
        auto fits_rows = [&](int64_t ohloops) {
            const int64_t ohs = (a.oh - 1) / ohloops + 1;
            const int64_t ihs = add_sat(mul_sat(ohs - 1, a.sh), a.kh_ext);
            const int64_t rows = mul_sat(ohs, s.khp);
            const int64_t cb_rows = s.rowbuf ? rows : std::min(a.ih, ihs);
            return special_sizes(a, s, lanes, 1, ihs, a.iw, ohs, a.ow, rows, a.iw, cb_rows)
                       .sum() <= free;
        };
        if (fits_rows(a.oh)) {
            const int64_t best = qk::gl::smallest_fitting(1, a.oh, fits_rows);
            p->ohloops = best;
            p->ohslice = (a.oh - 1) / best + 1;
            p->owloops = 1;
            p->owslice = a.ow;
            break;
        }
        // Column sections of single output rows.
        auto fits_cols = [&](int64_t owloops) {
            const int64_t ows = (a.ow - 1) / owloops + 1;
            const int64_t iws = add_sat(mul_sat(ows - 1, a.sw), a.kw_ext);
            const int64_t cb_rows = s.rowbuf ? s.khp : std::min(a.ih, a.kh_ext);
            return special_sizes(a, s, lanes, 1, a.kh_ext, iws, 1, ows, s.khp,
                                 std::min(a.iw, iws), cb_rows)
                       .sum() <= free;
        };
        if (fits_cols(a.ow)) {
            const int64_t best = qk::gl::smallest_fitting(1, a.ow, fits_cols);
            p->ohloops = a.oh;
            p->ohslice = 1;
            p->owloops = best;
            p->owslice = (a.ow - 1) / best + 1;
            break;
        }
        if (ocloops + 1 > X) {
            printf("input is too large, unsupported conv parameters.\n");
            req(false, kFnSplitSpecial, __LINE__, "0");
            return false;
        }
        ocloops++;
    }
    p->ocslice = std::min(kNpu * p->lanes, a.oc_g);
    p->ihslice = std::min(a.ih, add_sat(mul_sat(p->ohslice - 1, a.sh), a.kh_ext));
    p->iwslice = std::min(a.iw, add_sat(mul_sat(p->owslice - 1, a.sw), a.kw_ext));
    qk::conv::print_secs("ihslice", p->ihslice, "iwslice", p->iwslice);
    qk::conv::print_secs("nloops", p->nloops, "nslice", p->nslice);
    qk::conv::print_secs("ohloops", p->ohloops, "ohslice", p->ohslice);
    qk::conv::print_secs("owloops", p->owloops, "owslice", p->owslice);
    qk::conv::print_secs("ocloops", p->ocloops, "ocslice", p->ocslice);
    return true;
}

// An FP32 result tile in the aligned layout with what it already holds.
struct dest_t {
    local_addr_t addr;
    dim4 shape;
    dim4 stride;
    bool valid;      // holds a partial sum (or the loaded output)
    bool bias_done;  // the bias is in it, or there is none
};

struct special_ctx {
    const conv_args *a;
    const special_geo_t *geo;
    local_addr_t rowbuf, colbuf, tmp_row, tmp_col, bias_addr;
    int64_t ocs;
};

local_addr_t piece_weight(const special_ctx &c, int64_t rp, int64_t cq) {
    const special_geo_t &g = *c.geo;
    return (local_addr_t)((rp * g.kwn + cq) * ceil_npu(c.ocs) * g.record * c.a->es_in);
}

// One convolution into the destination: the bias with the first, the
// accumulation once it holds something.
void conv_into(const special_ctx &c, dest_t *d, const tile_t &in, const axis_conv_t &r,
               const axis_conv_t &cl, local_addr_t weight) {
    const conv_args &a = *c.a;
    const bool bias = a.has_bias && !d->bias_done;
    const dim2 k = {r.k, cl.k}, st = {r.stride, cl.stride}, dl = {r.dilation, cl.dilation};
    const padding_t pad = {r.pad_first, r.pad_last, cl.pad_first, cl.pad_last};
    tpu_bdc_fp_conv2d(d->addr, in.addr, weight, c.bias_addr, &in.shape, &in.stride, (int)c.ocs, &k,
                      &pad, &st, &dl, DT_FP32, a.idt, bias, d->valid);
    d->valid = true;
    d->bias_done = true;
}

// Nothing of the window reached the destination: it is the bias (plus what
// it held).
void fill_unreached(const special_ctx &c, dest_t *d) {
    if (!d->valid) tpu_bdc_set_C(d->addr, cast_const(0.0f, DT_FP32), &d->shape, &d->stride, DT_FP32);
    if (c.a->has_bias && !d->bias_done) {
        const dim4 per_channel = {0, 1, 0, 0};
        tpu_bdc_fp_add(d->addr, d->addr, c.bias_addr, &d->shape, &d->stride, &d->stride,
                       &per_channel, DT_FP32);
    }
    d->valid = true;
    d->bias_done = true;
}

// A tile computed apart joins its part of the destination.
void join(const dest_t &part, local_addr_t at, const dim4 &at_stride, bool add) {
    if (add)
        tpu_bdc_fp_add(at, at, part.addr, &part.shape, &at_stride, &at_stride, &part.stride,
                       DT_FP32);
    else
        tpu_bdc_cpy(at, part.addr, &part.shape, &at_stride, &part.stride, DT_FP32);
}

// The columns of a tile whose rows are final: rp is the row piece whose
// weights apply.
void _extract_w_conv(const special_ctx &c, const tile_t &in, const axis_conv_t &r, int64_t rp,
                     const window_t &cw, int64_t ows, dest_t *d) {
    const conv_args &a = *c.a;
    const special_geo_t &g = *c.geo;
    if (g.cmode == AXIS_DIRECT) {
        const axis_conv_t cl = {(int)a.kw, (int)a.sw, (int)a.dw, cw.pad_first, cw.pad_last};
        conv_into(c, d, in, r, cl, piece_weight(c, rp, 0));
        return;
    }
    if (g.cmode == AXIS_GATHER) {
        bool any = false;
        for (int64_t q = 0; q < g.kwn; q++) {
            const int64_t qs = sec_start(a.kw, g.kwn, q), ql = sec_len(a.kw, g.kwn, q);
            tile_t sub;
            const gathered_t gv =
                gather_lines(a.idt, in, false, ows, ql, a.sw, qs, a.dw, cw.pad_first, c.colbuf,
                             &sub);
            if (!gv.any) continue;
            const axis_conv_t cl = {(int)ql, (int)ql, 1, gv.pad_first, gv.pad_last};
            conv_into(c, d, sub, r, cl, piece_weight(c, rp, q));
            any = true;
        }
        if (!any) fill_unreached(c, d);
        return;
    }
    // One output column at a time.
    const bool add = d->valid;
    const bool bias_done = d->bias_done;
    for (int64_t i = 0; i < ows; i++) {
        dest_t part;
        part.addr = c.tmp_col;
        part.shape = d4(d->shape.n, d->shape.c, d->shape.h, 1);
        part.stride = aligned(part.shape, DT_FP32);
        part.valid = false;
        part.bias_done = bias_done;
        tile_t sub;
        const gathered_t gv = gather_lines(a.idt, in, false, 1, a.kw, 1, 0, a.dw,
                                           cw.pad_first - i * a.sw, c.colbuf, &sub);
        if (gv.any) {
            const axis_conv_t cl = {(int)a.kw, 1, 1, gv.pad_first, gv.pad_last};
            conv_into(c, &part, sub, r, cl, piece_weight(c, rp, 0));
        } else {
            fill_unreached(c, &part);
        }
        const dim4 at_stride = d4(d->stride.n, d->stride.c, d->stride.h, d->stride.w);
        join(part, d->addr + (local_addr_t)(i * 4), at_stride, add);
    }
    d->valid = true;
    d->bias_done = true;
}

// The compute of one slice of the large-stride path into its FP32 tile.
void compute_special(const special_ctx &c, const slice_t &s, local_addr_t ia, local_addr_t oa) {
    const conv_args &a = *c.a;
    const special_geo_t &g = *c.geo;
    tile_t in;
    in.addr = ia;
    in.shape = d4(s.nb, a.ic_g, s.rw.len, s.cw.len);
    in.stride = aligned(in.shape, a.idt);
    dest_t acc;
    acc.addr = oa;
    acc.shape = d4(s.nb, c.ocs, s.ohs, s.ows);
    acc.stride = aligned(acc.shape, DT_FP32);
    acc.valid = a.result_add;
    acc.bias_done = !a.has_bias;

    if (g.rmode == AXIS_DIRECT) {
        const axis_conv_t r = {(int)a.kh, (int)a.sh, (int)a.dh, s.rw.pad_first, s.rw.pad_last};
        _extract_w_conv(c, in, r, 0, s.cw, s.ows, &acc);
    } else if (g.rmode == AXIS_GATHER) {
        bool any = false;
        for (int64_t p = 0; p < g.khn; p++) {
            const int64_t ps = sec_start(a.kh, g.khn, p), pl = sec_len(a.kh, g.khn, p);
            tile_t sub;
            const gathered_t gv = gather_lines(a.idt, in, true, s.ohs, pl, a.sh, ps, a.dh,
                                               s.rw.pad_first, c.rowbuf, &sub);
            if (!gv.any) continue;
            const axis_conv_t r = {(int)pl, (int)pl, 1, gv.pad_first, gv.pad_last};
            _extract_w_conv(c, sub, r, p, s.cw, s.ows, &acc);
            any = true;
        }
        if (!any) fill_unreached(c, &acc);
    } else {
        // One output row at a time.
        const bool add = acc.valid;
        for (int64_t j = 0; j < s.ohs; j++) {
            dest_t part;
            part.addr = c.tmp_row;
            part.shape = d4(s.nb, c.ocs, 1, s.ows);
            part.stride = aligned(part.shape, DT_FP32);
            part.valid = false;
            part.bias_done = acc.bias_done;
            tile_t sub;
            const gathered_t gv = gather_lines(a.idt, in, true, 1, a.kh, 1, 0, a.dh,
                                               s.rw.pad_first - j * a.sh, c.rowbuf, &sub);
            if (gv.any) {
                const axis_conv_t r = {(int)a.kh, 1, 1, gv.pad_first, gv.pad_last};
                _extract_w_conv(c, sub, r, 0, s.cw, s.ows, &part);
            } else {
                fill_unreached(c, &part);
            }
            join(part, acc.addr + (local_addr_t)(j * s.ows * 4), acc.stride, add);
        }
    }
    const dim4 shape = acc.shape;
    activate(a, oa, shape, DT_FP32);
    if (a.odt != DT_FP32)
        tpu_bdc_cast(oa, oa, &shape, nullptr, nullptr, a.odt, DT_FP32, RM_HALF_AWAY_FROM_ZERO);
}

// Weights of one output-channel section: all kernel pieces, each in its slot
// of ceil_npu(ocs) padded records per lane, a smaller piece packed at its own
// size inside the slot.
void load_weights_pieces(const conv_args &a, const special_geo_t &g, int64_t grp, int64_t oc0,
                         int64_t ocs) {
    const int64_t X = ceil_npu(a.oc_g), K = ceil_npu(ocs), rec = g.record;
    const int64_t lanes_used = std::min<int64_t>(a.oc_g, kNpu);
    const int64_t lane_stride = X * a.groups * g.pieces * rec;
    const bool even = a.kh % g.khp == 0 && a.kw % g.kwp == 0;
    if (even) {
        const dim4 shape = d4(g.pieces, lanes_used, K, rec);
        const dim4 ls = d4(K * rec, K * rec, rec, 1);
        const dim4 gs = d4(X * rec, lane_stride, rec, 1);
        const uint64_t off = (uint64_t)((grp * g.pieces * X + oc0 / kNpu) * rec * a.es_in);
        tpu_gdma_cpy_S2L(0, a.weight + off, &shape, &ls, &gs, a.idt);
        return;
    }
    for (int64_t rp = 0; rp < g.khn; rp++) {
        for (int64_t cq = 0; cq < g.kwn; cq++) {
            const int64_t p = rp * g.kwn + cq;
            const int64_t own = sec_len(a.kh, g.khn, rp) * sec_len(a.kw, g.kwn, cq) * a.ic_al;
            const dim4 shape = d4(1, lanes_used, K, own);
            const dim4 ls = d4(K * own, K * own, own, 1);
            const dim4 gs = d4(X * rec, lane_stride, rec, 1);
            const uint64_t off =
                (uint64_t)(((grp * g.pieces + p) * X + oc0 / kNpu) * rec * a.es_in);
            tpu_gdma_cpy_S2L((local_addr_t)(p * K * rec * a.es_in), a.weight + off, &shape, &ls,
                             &gs, a.idt);
        }
    }
}

void conv_float_special(const conv_args &a) {
    // The accumulation tile is FP32: adding onto a 16-bit output would read
    // its bits as FP32.
    QK_ASSERT_AT(!a.result_add || a.odt == DT_FP32, kFnSpecial, __LINE__,
                 "!result_add || output_dtype == DT_FP32", "none.");
    const special_geo_t g = special_geo(a);
    special_plan_t p{};
    if (!global_conv_data_split_special_case(a, g, &p)) return;

    const int64_t ic_lanes = ceil_npu(a.ic_g), oc_lanes = ceil_npu(p.ocslice);
    const int64_t w_region = oc_lanes * g.w1 + (a.has_bias ? oc_lanes * 4 : 0);
    int64_t at = abank(w_region);
    const int64_t rowbuf = at;
    if (g.rowbuf)
        at = abank(at + p.nslice * ic_lanes *
                            align_eu(p.ohslice * g.khp * p.iwslice, a.idt) * a.es_in);
    const int64_t colbuf = at;
    if (g.colbuf) {
        const int64_t rows = g.rowbuf ? p.ohslice * g.khp : p.ihslice;
        at = abank(at + p.nslice * ic_lanes * align_eu(p.owslice * g.kwp * rows, a.idt) * a.es_in);
    }
    const int64_t isize = p.nslice * ic_lanes * afs(p.ihslice, p.iwslice, a.idt);
    const int64_t osize = p.nslice * oc_lanes * afs(p.ohslice, p.owslice, DT_FP32);
    const int64_t in_ping = at, in_pong = abank(in_ping + isize);
    const int64_t out_ping = abank(in_pong + isize), out_pong = abank(out_ping + osize);
    // The per-line temporaries follow the output buffers.
    int64_t end = out_pong + osize;
    int64_t tmp_row = 0, tmp_col = 0;
    if (g.rmode == AXIS_PER_LINE) {
        tmp_row = abank(end);
        end = tmp_row + p.nslice * oc_lanes * afs(1, p.owslice, DT_FP32);
    }
    if (g.cmode == AXIS_PER_LINE) {
        tmp_col = abank(end);
        end = tmp_col + p.nslice * oc_lanes * afs(p.ohslice, 1, DT_FP32);
    }
    if (!req((uint64_t)end <= (uint64_t)lane_bytes(), kFnSpecial, __LINE__, kLayoutExpr)) return;
    const local_addr_t in[2] = {(local_addr_t)in_ping, (local_addr_t)in_pong};
    const local_addr_t out[2] = {(local_addr_t)out_ping, (local_addr_t)out_pong};
    qk::conv::print_layout(in, out);
    if (a.groups < 1 || a.n == 0) return;
    if (!req(!(a.has_bias && a.bias_lane_major) || a.groups == 1, kFnSpecial, __LINE__,
             "groups == 1"))
        return;

    special_ctx c;
    c.a = &a;
    c.geo = &g;
    c.rowbuf = (local_addr_t)rowbuf;
    c.colbuf = (local_addr_t)colbuf;
    c.tmp_row = (local_addr_t)tmp_row;
    c.tmp_col = (local_addr_t)tmp_col;
    c.bias_addr = (local_addr_t)(oc_lanes * g.w1);
    const bool pieces_layout = a.sh > kMaxWindowStep || a.sw > kMaxWindowStep;
    const walk_t w = {p.nloops, p.ohloops, p.owloops};
    int parity = 0;
    for (int64_t grp = 0; grp < a.groups; grp++) {
        for (int64_t oc0 = 0; oc0 < a.oc_g; oc0 += p.ocslice) {
            const int64_t ocs = std::min(p.ocslice, a.oc_g - oc0);
            c.ocs = ocs;
            if (pieces_layout)
                load_weights_pieces(a, g, grp, oc0, ocs);
            else
                load_weights_plain(a, grp, oc0, ocs);
            load_bias(a, grp, oc0, ocs, c.bias_addr);
            run_section(a, w, grp, oc0, ocs, in, out, DT_FP32, &parity,
                        [&](const slice_t &s, local_addr_t ia, local_addr_t oa) {
                            compute_special(c, s, ia, oa);
                        });
        }
    }
}

}  // namespace

void _conv_float_parallel_for_stride_special_case(
    global_addr_t input_global_addr, global_addr_t weight_global_addr,
    global_addr_t bias_global_addr, global_addr_t output_global_addr, const dim4 *input_shape,
    int groups, int output_c, const dim2 *kernel, const dim2 *stride, const dim2 *dilation,
    const padding_t *pad, bool has_bias, bool do_relu, float relu_upper_limit, bool result_add,
    data_type_t input_dtype, data_type_t output_dtype, bool bias_lane_major) {
    qk::conv::check_geometry(QK_SRC_PATH, kFnSpecial, input_shape, groups, output_c, kernel,
                             stride, dilation, pad);
    conv_float_special(make_args(input_global_addr, weight_global_addr, bias_global_addr,
                                 output_global_addr, input_shape, groups, output_c, kernel,
                                 stride, dilation, pad, has_bias, do_relu, relu_upper_limit,
                                 result_add, input_dtype, output_dtype, bias_lane_major));
}

void nodechip_conv_float_parallel(global_addr_t input_global_addr,
                                  global_addr_t weight_global_addr,
                                  global_addr_t bias_global_addr,
                                  global_addr_t output_global_addr, const dim4 *input_shape,
                                  int groups, int output_c, const dim2 *kernel, const dim2 *stride,
                                  const dim2 *dilation, const padding_t *pad, bool has_bias,
                                  bool do_relu, float relu_upper_limit, bool result_add,
                                  data_type_t input_dtype, data_type_t output_dtype,
                                  bool bias_lane_major) {
    if (needs_special_case(stride, dilation)) {
        _conv_float_parallel_for_stride_special_case(
            input_global_addr, weight_global_addr, bias_global_addr, output_global_addr,
            input_shape, groups, output_c, kernel, stride, dilation, pad, has_bias, do_relu,
            relu_upper_limit, result_add, input_dtype, output_dtype, bias_lane_major);
        return;
    }
    qk::conv::check_geometry(QK_SRC_PATH, kFnMain, input_shape, groups, output_c, kernel, stride,
                             dilation, pad);
    conv_float_normal(make_args(input_global_addr, weight_global_addr, bias_global_addr,
                                output_global_addr, input_shape, groups, output_c, kernel, stride,
                                dilation, pad, has_bias, do_relu, relu_upper_limit, result_add,
                                input_dtype, output_dtype, bias_lane_major));
}

void qk::api_conv_float_body(const void *record) {
    qk_api_conv_float_t r;
    memcpy(&r, record, sizeof(r));
    const qk::conv::record_window v = qk::conv::unpack_window(r);
    const data_type_t idt = tpu_type_convert((qk_data_type_t)r.input_dtype);
    const data_type_t odt = tpu_type_convert((qk_data_type_t)r.output_dtype);
    nodechip_conv_float_parallel(r.input_global_addr, r.weight_global_addr, r.bias_global_addr,
                                 r.output_global_addr, &v.shape, r.groups, r.output_c, &v.kernel,
                                 &v.stride, &v.dilation, &v.pad, r.has_bias != 0, r.do_relu != 0,
                                 r.relu_upper_limit, r.result_add != 0, idt, odt, false);
}
