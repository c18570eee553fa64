// The large-stride path shared by the float and the depthwise convolution:
// pieces, split, layout, weights and the compute of one slice.
#include "conv_large_stride.h"

#include <algorithm>

#include "global_layer_util.h"
#include "tpu_bdc_eltwise.h"
#include "tpu_chip.h"
#include "tpu_gdma.h"
#include "tpu_utils.h"

namespace qk::conv::large_stride {

namespace {

using qk::gl::add_sat;
using qk::gl::mul_sat;

constexpr int64_t kNpu = 64;

// Per-lane bytes of one candidate slice of ns items.
struct sizes_t {
    int64_t in, out, row, col, sum, tmp_row, tmp_col;
    int64_t total() const {
        int64_t t = add_sat(mul_sat(2, abank(in)), mul_sat(2, abank(out)));
        for (int64_t v : {row, col, sum, tmp_row, tmp_col}) t = add_sat(t, abank(v));
        return t;
    }
};

// Input lanes of a slice whose output takes lanes channels per lane.
int64_t input_lanes(const layer_t &L, int64_t lanes) {
    return L.channelwise ? lanes : ceil_npu(L.in_channels);
}

sizes_t slice_sizes(const layer_t &L, const geo_t &g, int64_t lanes, int64_t ns, int64_t ihs,
                    int64_t iws, int64_t ohs, int64_t ows, int64_t rb_rows, int64_t rb_cols,
                    int64_t cb_rows) {
    sizes_t z{};
    // Saturating: the slice extents come from the record.
    const int64_t in_items = mul_sat(input_lanes(L, lanes), ns), out_items = mul_sat(lanes, ns);
    const int64_t in_bytes = mul_sat(in_items, tpu_data_type_size(L.idt));
    z.in = mul_sat(afs(ihs, iws, L.idt), in_items);
    z.out = mul_sat(afs(ohs, ows, L.tile_dt), out_items);
    if (g.rowbuf) z.row = mul_sat(align_eu(mul_sat(rb_rows, rb_cols), L.idt), in_bytes);
    if (g.colbuf)
        z.col = mul_sat(align_eu(mul_sat(mul_sat(cb_rows, g.kwp), ows), L.idt), in_bytes);
    if (L.partial_sum && g.multi) z.sum = z.out;
    // One output row or column computed apart before it joins the tile.
    if (g.rmode == AXIS_PER_LINE) z.tmp_row = mul_sat(afs(1, ows, L.tile_dt), out_items);
    if (g.cmode == AXIS_PER_LINE) z.tmp_col = mul_sat(afs(ohs, 1, L.tile_dt), out_items);
    return z;
}

// The input lines of a candidate slice as the split sizes them.
int64_t fit_lines(const layer_t &L, int64_t lines, int64_t in_len) {
    return L.fit_clamps_window ? std::min(in_len, lines) : lines;
}

// The fewest count in 1 .. limit that fits, or 0 when even limit fails. A
// slice only shrinks as the count grows, so the count is found by halving:
// the extents of a record run to billions.
template <typename Fits>
int64_t fewest_loops(int64_t limit, Fits fits) {
    if (!fits(limit)) return 0;
    return qk::gl::smallest_fitting(1, limit, fits);
}

// Sections of the batch, the rows or the columns for lanes channels per
// lane; false when not even single output columns fit.
bool split_slices(const layer_t &L, const geo_t &g, int64_t lanes, int64_t free, plan_t *p) {
    // Whole images, as many as fit.
    const int64_t nl = fewest_loops(L.n, [&](int64_t loops) {
        const int64_t ns = (L.n + loops - 1) / loops;
        const int64_t rows = mul_sat(L.oh, g.khp);
        const int64_t cb_rows = g.rowbuf ? rows : L.ih;
        return slice_sizes(L, g, lanes, ns, L.ih, L.iw, L.oh, L.ow, rows, L.iw, cb_rows).total() <=
               free;
    });
    if (nl > 0) {
        p->nloops = nl;
        p->nslice = (L.n + nl - 1) / nl;
        return true;
    }
    // Row sections of one image.
    const int64_t rl = fewest_loops(L.oh, [&](int64_t loops) {
        const int64_t ohs = (L.oh - 1) / loops + 1;
        const int64_t ihs = add_sat(mul_sat(ohs - 1, L.sh), L.kh_ext);
        const int64_t rows = mul_sat(ohs, g.khp);
        const int64_t cb_rows = g.rowbuf ? rows : std::min(L.ih, ihs);
        return slice_sizes(L, g, lanes, 1, fit_lines(L, ihs, L.ih), L.iw, ohs, L.ow, rows, L.iw,
                           cb_rows)
                   .total() <= free;
    });
    if (rl > 0) {
        p->ohloops = rl;
        p->ohslice = (L.oh - 1) / rl + 1;
        return true;
    }
    // Column sections of single output rows.
    const int64_t cl = fewest_loops(L.ow, [&](int64_t loops) {
        const int64_t ows = (L.ow - 1) / loops + 1;
        const int64_t iws = add_sat(mul_sat(ows - 1, L.sw), L.kw_ext);
        const int64_t cb_rows = g.rowbuf ? g.khp : std::min(L.ih, L.kh_ext);
        return slice_sizes(L, g, lanes, 1, fit_lines(L, L.kh_ext, L.ih), fit_lines(L, iws, L.iw),
                           1, ows, g.khp, std::min(L.iw, iws), cb_rows)
                   .total() <= free;
    });
    if (cl > 0) {
        p->ohloops = L.oh;
        p->ohslice = 1;
        p->owloops = cl;
        p->owslice = (L.ow - 1) / cl + 1;
        return true;
    }
    return false;
}

// An output tile in the aligned layout with what it already holds.
struct dest_t {
    local_addr_t addr;
    dim4 shape;
    dim4 stride;
    bool valid;      // holds a partial sum (or the loaded output)
    bool bias_done;  // the bias is in it, or there is none
};

dest_t fresh_dest(local_addr_t addr, const dim4 &shape, data_type_t dt, bool bias_done) {
    return dest_t{addr, shape, aligned(shape, dt), false, bias_done};
}

local_addr_t piece_weight(const section_t &c, int64_t rp, int64_t cq) {
    const geo_t &g = *c.g;
    return (local_addr_t)((rp * g.kwn + cq) * ceil_npu(c.chans) * g.record *
                          tpu_data_type_size(c.L->idt));
}

// A tile computed apart joins its part of the destination.
void join(const section_t &c, const dest_t &part, local_addr_t at, const dim4 &at_stride,
          bool add) {
    const data_type_t dt = c.L->tile_dt;
    if (add)
        tpu_bdc_fp_add(at, at, part.addr, &part.shape, &at_stride, &at_stride, &part.stride, dt);
    else
        tpu_bdc_cpy(at, part.addr, &part.shape, &at_stride, &part.stride, dt);
}

// One operation into the destination: the bias with the first, the sum once
// it holds something (in place, or through the partial-sum buffer).
void op_into(const section_t &c, dest_t *d, const tile_t &in, const axis_conv_t &r,
             const axis_conv_t &cl, local_addr_t weight) {
    const layer_t &L = *c.L;
    const bool bias = L.has_bias && !d->bias_done;
    const dim2 k = {r.k, cl.k}, st = {r.stride, cl.stride}, dl = {r.dilation, cl.dilation};
    const padding_t pad = {r.pad_first, r.pad_last, cl.pad_first, cl.pad_last};
    if (L.partial_sum && d->valid) {
        L.op(L, c.m->sum, in, c.chans, k, pad, st, dl, weight, c.m->bias, bias, false);
        join(c, fresh_dest(c.m->sum, d->shape, L.tile_dt, true), d->addr, d->stride, true);
    } else {
        L.op(L, d->addr, in, c.chans, k, pad, st, dl, weight, c.m->bias, bias, d->valid);
    }
    d->valid = true;
    d->bias_done = true;
}

// Nothing of the window reached the destination: it is the bias (plus what
// it held), or 0.
void fill_unreached(const section_t &c, dest_t *d) {
    const data_type_t dt = c.L->tile_dt;
    if (!d->valid) tpu_bdc_set_C(d->addr, cast_const(0.0f, dt), &d->shape, &d->stride, dt);
    if (c.L->has_bias && !d->bias_done) {
        const dim4 per_channel = {0, 1, 0, 0};
        tpu_bdc_fp_add(d->addr, d->addr, c.m->bias, &d->shape, &d->stride, &d->stride,
                       &per_channel, dt);
    }
    d->valid = true;
    d->bias_done = true;
}

// The columns of a tile whose rows are final: rp is the row piece whose
// weights apply.
void extract_w(const section_t &c, const tile_t &in, const axis_conv_t &r, int64_t rp,
               const window_t &cw, int64_t ows, dest_t *d) {
    const layer_t &L = *c.L;
    const geo_t &g = *c.g;
    if (g.cmode == AXIS_DIRECT) {
        const axis_conv_t cl = {(int)L.kw, (int)L.sw, (int)L.dw, cw.pad_first, cw.pad_last};
        op_into(c, d, in, r, cl, piece_weight(c, rp, 0));
        return;
    }
    if (g.cmode == AXIS_GATHER) {
        bool any = false;
        for (int64_t q = 0; q < g.kwn; q++) {
            const int64_t qs = sec_start(L.kw, g.kwn, q), ql = sec_len(L.kw, g.kwn, q);
            tile_t sub;
            const gathered_t gv = gather_lines(L.idt, in, false, ows, ql, L.sw, qs, L.dw,
                                               cw.pad_first, c.m->colbuf, &sub, L.tight_gather);
            if (!gv.any) continue;
            const axis_conv_t cl = {(int)ql, (int)ql, 1, gv.pad_first, gv.pad_last};
            op_into(c, d, sub, r, cl, piece_weight(c, rp, q));
            any = true;
        }
        if (!any) fill_unreached(c, d);
        return;
    }
    // One output column at a time.
    const bool add = d->valid;
    const bool bias_done = d->bias_done;
    const int64_t es = tpu_data_type_size(L.tile_dt);
    for (int64_t i = 0; i < ows; i++) {
        dest_t part = fresh_dest(c.m->tmp_col, d4(d->shape.n, d->shape.c, d->shape.h, 1),
                                 L.tile_dt, bias_done);
        tile_t sub;
        const gathered_t gv = gather_lines(L.idt, in, false, 1, L.kw, 1, 0, L.dw,
                                           cw.pad_first - i * L.sw, c.m->colbuf, &sub,
                                           L.tight_gather);
        if (gv.any) {
            const axis_conv_t cl = {(int)L.kw, 1, 1, gv.pad_first, gv.pad_last};
            op_into(c, &part, sub, r, cl, piece_weight(c, rp, 0));
        } else {
            fill_unreached(c, &part);
        }
        join(c, part, d->addr + (local_addr_t)(i * es), d->stride, add);
    }
    d->valid = true;
    d->bias_done = true;
}

void activate(const layer_t &L, local_addr_t addr, const dim4 &shape) {
    const data_type_t dt = L.tile_dt;
    if (L.do_relu) tpu_bdc_max_C(addr, addr, cast_const(0.0f, dt), &shape, nullptr, nullptr, dt);
    // Whether or not relu is set; a NaN limit compares false and applies none.
    if (L.limit > 0.0f)
        tpu_bdc_min_C(addr, addr, cast_const(L.limit, dt), &shape, nullptr, nullptr, dt);
}

}  // namespace

geo_t geometry(const layer_t &L) {
    geo_t s;
    s.rmode = mode_of(L.sh, L.dh, L.kh);
    s.cmode = mode_of(L.sw, L.dw, L.kw);
    s.rowbuf = s.rmode != AXIS_DIRECT;
    s.colbuf = s.cmode != AXIS_DIRECT;
    s.khn = piece_count(L.kh, L.sh);
    s.kwn = piece_count(L.kw, L.sw);
    s.khp = (L.kh - 1) / s.khn + 1;
    s.kwp = (L.kw - 1) / s.kwn + 1;
    s.pieces = s.khn * s.kwn;
    s.multi = s.pieces > 1 || s.rmode == AXIS_PER_LINE || s.cmode == AXIS_PER_LINE;
    // Saturating: a long kernel over many channels passes the int64 range;
    // the split then finds no channel count that fits.
    s.record = mul_sat(mul_sat(s.khp, s.kwp), L.record_channels);
    s.w1 = mul_sat(mul_sat(s.record, s.pieces), tpu_data_type_size(L.idt));
    return s;
}

split_result split(const layer_t &L, const geo_t &g, plan_t *p) {
    const int64_t X = ceil_npu(L.channels);
    const int64_t bias_bytes = L.has_bias ? X * L.bias_es : 0;
    const int64_t wlimit = L.weight_banks * bank_bytes();
    const int64_t per_lane = weight_rows_per_lane(X, g.w1, bias_bytes, wlimit);
    if (per_lane == 0 || L.channels <= 0) return SPLIT_KERNEL_TOO_LARGE;
    int64_t ocloops = (X - 1) / per_lane + 1;
    for (;;) {
        const int64_t lanes = (X - 1) / ocloops + 1;
        const int64_t free = lane_bytes() - abank(g.w1 * lanes + bias_bytes);
        p->lanes = lanes;
        p->ocloops = ocloops;
        p->nloops = L.n;
        p->nslice = 1;
        p->ohloops = 1;
        p->ohslice = L.oh;
        p->owloops = 1;
        p->owslice = L.ow;
        if (L.n <= 0 || split_slices(L, g, lanes, free, p)) break;
        if (ocloops + 1 > X) return SPLIT_DATA_TOO_LARGE;
        ocloops++;
    }
    p->ocslice = std::min(kNpu * p->lanes, L.channels);
    p->ihslice = std::min(L.ih, add_sat(mul_sat(p->ohslice - 1, L.sh), L.kh_ext));
    p->iwslice = std::min(L.iw, add_sat(mul_sat(p->owslice - 1, L.sw), L.kw_ext));
    return SPLIT_OK;
}

layout_t lay_out(const layer_t &L, const geo_t &g, const plan_t &p) {
    const int64_t es = tpu_data_type_size(L.idt);
    const int64_t in_lanes = input_lanes(L, p.lanes), out_lanes = ceil_npu(p.ocslice);
    const int64_t w_region = out_lanes * g.w1;
    layout_t m{};
    m.bias = (local_addr_t)w_region;
    int64_t at = abank(w_region + (L.has_bias ? out_lanes * L.bias_es : 0));
    m.rowbuf = (local_addr_t)at;
    if (g.rowbuf)
        at = abank(at + p.nslice * in_lanes * align_eu(p.ohslice * g.khp * p.iwslice, L.idt) * es);
    m.colbuf = (local_addr_t)at;
    if (g.colbuf) {
        const int64_t rows = g.rowbuf ? p.ohslice * g.khp : p.ihslice;
        at = abank(at + p.nslice * in_lanes * align_eu(p.owslice * g.kwp * rows, L.idt) * es);
    }
    const int64_t isize = p.nslice * in_lanes * afs(p.ihslice, p.iwslice, L.idt);
    const int64_t osize = p.nslice * out_lanes * afs(p.ohslice, p.owslice, L.tile_dt);
    m.sum = (local_addr_t)at;
    if (L.partial_sum && g.multi) at = abank(at + osize);
    const int64_t in_ping = at, in_pong = abank(in_ping + isize);
    const int64_t out_ping = abank(in_pong + isize), out_pong = abank(out_ping + osize);
    m.in[0] = (local_addr_t)in_ping;
    m.in[1] = (local_addr_t)in_pong;
    m.out[0] = (local_addr_t)out_ping;
    m.out[1] = (local_addr_t)out_pong;
    // The per-line temporaries follow the output buffers.
    int64_t end = out_pong + osize;
    if (g.rmode == AXIS_PER_LINE) {
        m.tmp_row = (local_addr_t)abank(end);
        end = m.tmp_row + p.nslice * out_lanes * afs(1, p.owslice, L.tile_dt);
    }
    if (g.cmode == AXIS_PER_LINE) {
        m.tmp_col = (local_addr_t)abank(end);
        end = m.tmp_col + p.nslice * out_lanes * afs(p.ohslice, 1, L.tile_dt);
    }
    m.end = end;
    return m;
}

bool weights_in_pieces(const layer_t &L) {
    return L.sh > kMaxWindowStep || L.sw > kMaxWindowStep;
}

void load_weights_pieces(const layer_t &L, const geo_t &g, global_addr_t weight, int64_t groups,
                         int64_t grp, int64_t oc0, int64_t ocs) {
    const int64_t es = tpu_data_type_size(L.idt);
    const int64_t X = ceil_npu(L.channels), K = ceil_npu(ocs), rec = g.record;
    const int64_t lanes_used = std::min<int64_t>(L.channels, kNpu);
    const int64_t lane_stride = X * groups * g.pieces * rec;
    const bool even = L.kh % g.khp == 0 && L.kw % g.kwp == 0;
    if (even) {
        const dim4 shape = d4(g.pieces, lanes_used, K, rec);
        const dim4 ls = d4(K * rec, K * rec, rec, 1);
        const dim4 gs = d4(X * rec, lane_stride, rec, 1);
        const uint64_t off = (uint64_t)((grp * g.pieces * X + oc0 / kNpu) * rec * es);
        tpu_gdma_cpy_S2L(0, weight + off, &shape, &ls, &gs, L.idt);
        return;
    }
    // Uneven pieces: each piece from its own record, packed at its own size.
    for (int64_t rp = 0; rp < g.khn; rp++) {
        for (int64_t cq = 0; cq < g.kwn; cq++) {
            const int64_t p = rp * g.kwn + cq;
            const int64_t own =
                sec_len(L.kh, g.khn, rp) * sec_len(L.kw, g.kwn, cq) * L.record_channels;
            const dim4 shape = d4(1, lanes_used, K, own);
            const dim4 ls = d4(K * own, K * own, own, 1);
            const dim4 gs = d4(X * rec, lane_stride, rec, 1);
            const uint64_t off = (uint64_t)(((grp * g.pieces + p) * X + oc0 / kNpu) * rec * es);
            tpu_gdma_cpy_S2L((local_addr_t)(p * K * rec * es), weight + off, &shape, &ls, &gs,
                             L.idt);
        }
    }
}

void compute(const section_t &c, const slice_t &s, local_addr_t ia, local_addr_t oa) {
    const layer_t &L = *c.L;
    const geo_t &g = *c.g;
    const int64_t in_chans = L.channelwise ? c.chans : L.in_channels;
    const int64_t es = tpu_data_type_size(L.tile_dt);
    tile_t in;
    in.addr = ia;
    in.shape = d4(s.nb, in_chans, s.rw.len, s.cw.len);
    in.stride = aligned(in.shape, L.idt);
    dest_t acc = fresh_dest(oa, d4(s.nb, c.chans, s.ohs, s.ows), L.tile_dt, !L.has_bias);
    acc.valid = L.result_add;

    if (g.rmode == AXIS_DIRECT) {
        const axis_conv_t r = {(int)L.kh, (int)L.sh, (int)L.dh, s.rw.pad_first, s.rw.pad_last};
        extract_w(c, in, r, 0, s.cw, s.ows, &acc);
    } else if (g.rmode == AXIS_GATHER) {
        bool any = false;
        for (int64_t p = 0; p < g.khn; p++) {
            const int64_t ps = sec_start(L.kh, g.khn, p), pl = sec_len(L.kh, g.khn, p);
            tile_t sub;
            const gathered_t gv = gather_lines(L.idt, in, true, s.ohs, pl, L.sh, ps, L.dh,
                                               s.rw.pad_first, c.m->rowbuf, &sub, L.tight_gather);
            if (!gv.any) continue;
            const axis_conv_t r = {(int)pl, (int)pl, 1, gv.pad_first, gv.pad_last};
            extract_w(c, sub, r, p, s.cw, s.ows, &acc);
            any = true;
        }
        if (!any) fill_unreached(c, &acc);
    } else {
        // One output row at a time.
        const bool add = acc.valid;
        for (int64_t j = 0; j < s.ohs; j++) {
            dest_t part =
                fresh_dest(c.m->tmp_row, d4(s.nb, c.chans, 1, s.ows), L.tile_dt, acc.bias_done);
            tile_t sub;
            const gathered_t gv = gather_lines(L.idt, in, true, 1, L.kh, 1, 0, L.dh,
                                               s.rw.pad_first - j * L.sh, c.m->rowbuf, &sub,
                                               L.tight_gather);
            if (gv.any) {
                const axis_conv_t r = {(int)L.kh, 1, 1, gv.pad_first, gv.pad_last};
                extract_w(c, sub, r, 0, s.cw, s.ows, &part);
            } else {
                fill_unreached(c, &part);
            }
            join(c, part, acc.addr + (local_addr_t)(j * s.ows * es), acc.stride, add);
        }
    }
    activate(L, oa, acc.shape);
    if (L.odt != L.tile_dt)
        tpu_bdc_cast(oa, oa, &acc.shape, nullptr, nullptr, L.odt, L.tile_dt,
                     RM_HALF_AWAY_FROM_ZERO);
}

}  // namespace qk::conv::large_stride
