// The 8-bit asymmetric 3-D transposed convolution. Height and width go
// through the tiles of the 2-D bodies (the tensor engine inserts and rotates);
// the depth is folded into the input channels: for every output plane each
// input channel gives kd folded channels, one per depth tap, holding the
// window of the input plane the tap reads, or the pad value where the tap
// lies in the depth padding, or the insert value where it lies on an
// inserted plane, and one 2-D convolution over the folded channels gives the
// plane. The engine gives every folded channel's padded positions the pad
// value and its inserted ones the insert value; a tap in the depth padding
// must read the pad value at the inserted positions too, so such planes run
// with a table whose pairs hold the pad value twice for those taps.
#include "nodechip_deconv3d_quant.h"

#include <algorithm>
#include <vector>

#include "conv3d_pipeline.h"
#include "conv_pipeline.h"
#include "conv_quant_split.h"
#include "deconv_quant_tile.h"
#include "tpu_bdc_conv.h"
#include "tpu_bdc_eltwise.h"
#include "tpu_bdc_int.h"
#include "tpu_kernel.h"

static constexpr const char *QK_SRC_PATH =
    "firmware_core/src/global_layer/nodechip_deconv3d_quant_parallel";

namespace {

using qk::conv::abank;
using qk::conv::afs;
using qk::conv::ceil_npu;
using qk::conv::d4;
using qk::conv::size_mul;
using qk::conv3d::geom;
using qk::deconv::align_up;
using qk::deconv::ceil_div;
using qk::deconv::kNpu;
using qk::deconv::lines_for;
using qk::deconv::tile_t;

const char *const kFn = "nodechip_deconv3d_quant_asym_parallel";
const char *const kFnSplit = "split_deconv3d_quant";

bool req(bool ok, const char *func, int line, const char *expr) {
    return qk::conv::check_request(ok, QK_SRC_PATH, func, line, expr);
}

// An integer constant as the engine takes it: its low bytes, unconverted.
scalar_t raw(int v) {
    scalar_t s;
    s.u32 = 0;
    s.s32 = v;
    return s;
}

// Depth taps of an output plane: the first `lead` and the last `trail` lie
// in the depth padding; a table of pairs is kept for each distinct
// (lead, trail) the planes need.
struct pattern_t {
    int64_t lead, trail;
    bool operator==(const pattern_t &o) const { return lead == o.lead && trail == o.trail; }
};

struct deconv3d_t {
    geom g;  // od, oh, ow transposed; odt the stored type, bdt the accumulator
    global_addr_t bias, kzp_addr, pi_addr;
    bool has_bias, kzp_const, pi_const;
    int kzp_val, pad_val, ins_val;
    data_type_t wdt, bias_dt, kzp_dt;
    int64_t pt_eq_d, id_ext;
    qk::deconv::tile_geom tg;
    // With per-channel zero points and pairs every plane runs the
    // per-channel form with its pattern's table; with the constants only the
    // planes with taps in the depth padding do, and only when the pad and
    // insert values differ and inserted positions exist.
    bool tables;
    std::vector<pattern_t> patterns;
};

// The depth taps of output plane z (in the padded, inserted depth, position
// a + t * dilation): kind 0 real (plane p / stride), 1 inserted, 2 padding.
int64_t depth_start(const deconv3d_t &x, int64_t z) { return z - x.pt_eq_d; }

int tap_kind(const deconv3d_t &x, int64_t a, int64_t t, int64_t *plane) {
    const geom &g = x.g;
    const int64_t p = a + t * g.dd;
    if (p < 0 || p >= x.id_ext) return 2;
    if (p % g.sd != 0) return 1;
    *plane = p / g.sd;
    return 0;
}

pattern_t pattern_of(const deconv3d_t &x, int64_t z) {
    const int64_t a = depth_start(x, z);
    pattern_t k = {0, 0};
    for (int64_t t = 0; t < x.g.kd; t++) {
        const int64_t p = a + t * x.g.dd;
        if (p < 0)
            k.lead++;
        else if (p >= x.id_ext)
            k.trail++;
    }
    return k;
}

int64_t pattern_index(const deconv3d_t &x, const pattern_t &k) {
    for (size_t i = 0; i < x.patterns.size(); i++)
        if (x.patterns[i] == k) return (int64_t)i;
    return -1;
}

// ---- split and layout ----------------------------------------------------------------------

struct plan_t : qk::conv3d::plan_t {
    int64_t orows, ocols;  // output buffer lines, with the lines computed beyond a tile
};

// Per-lane bytes of a section's weights, bias, zero points and tables.
struct coeff_sizes {
    int64_t W, Bz, K, P;
};

coeff_sizes coeff_of(const deconv3d_t &x, int64_t ocslice, bool estimate) {
    const geom &g = x.g;
    const int64_t lanes = ceil_npu(ocslice);
    coeff_sizes c;
    c.W = size_mul(size_mul(lanes, g.A), g.kh * g.kw * tpu_data_type_size(x.wdt));
    c.Bz = x.has_bias ? lanes * (estimate ? 4 : tpu_data_type_size(x.bias_dt)) : 0;
    c.K = x.tables ? lanes * tpu_data_type_size(x.kzp_dt) : 0;
    c.P = size_mul((int64_t)x.patterns.size(), 2 * ceil_npu(g.C) * g.es_in);
    return c;
}

// The input lines a slice of m output lines reads along an axis, with the
// line beyond each end a window may take in.
int64_t window_lines(int64_t k_ext, int64_t m, int64_t s, int64_t in) {
    return std::min(in, lines_for(k_ext, m, s) + 2);
}

bool split_deconv3d_quant(const deconv3d_t &x, plan_t *p) {
    const geom &g = x.g;
    auto wb = [&](int64_t ocs) {
        const coeff_sizes c = coeff_of(x, ocs, true);
        return c.W + c.Bz;
    };
    int64_t ocsecs;
    const int64_t ocslice = qk::deconv::split_channels(g.oc_g, wb, &ocsecs);
    const coeff_sizes c = coeff_of(x, ocslice, true);
    const int64_t coeff = abank(c.W + c.Bz + c.K + c.P);
    const int64_t lane = qk::conv::lane_bytes();
    const int64_t xh = 2 * (g.sh - 1), xw = 2 * (g.sw - 1);
    auto in_t = [&](int64_t rows, int64_t cols) {
        return size_mul(afs(1, size_mul(rows, cols), g.idt), ceil_npu(g.C));
    };
    auto out_t = [&](int64_t ohs, int64_t ows) {
        return size_mul(afs(1, size_mul(ohs + xh, ows + xw), g.bdt), ceil_npu(ocslice));
    };
    // A candidate of ohsecs x owsecs sections; its windows come from the
    // section counts, so the planes the search offers are not needed.
    auto fits = [&](int64_t, int64_t, int64_t ohsecs, int64_t owsecs) {
        const int64_t ohs = ceil_div(g.oh, ohsecs), ows = ceil_div(g.ow, owsecs);
        const int64_t in = in_t(window_lines(g.ekh, ohs, g.sh, g.ih),
                                window_lines(g.ekw, ows, g.sw, g.iw));
        return coeff + 2 * abank(in) + 2 * abank(out_t(ohs, ows)) <= lane;
    };
    const int64_t in_whole = in_t(g.ih, g.iw), out_whole = out_t(g.oh, g.ow);
    int64_t ohsecs = 1, owsecs = 1;
    const bool valid = qk::conv3d::search_sections(
        g.oh, g.ow, in_whole, out_whole,
        [&] { return lane > coeff ? (in_whole + out_whole) / (lane - coeff) + 1 : g.ow; }, fits,
        [](int64_t) { return 0; }, [](int64_t) { return 0; }, &ohsecs, &owsecs,
        // A slice and its window only shrink as the counts grow, so a count
        // that fits keeps fitting above it.
        true);
    if (!req(valid, kFnSplit, __LINE__, "valid")) return false;
    p->nsecs = g.n;
    p->ocsecs = ocsecs;
    p->ocslice = ocsecs > 1 ? align_up(ceil_div(g.oc_g, ocsecs), kNpu) : g.oc_g;
    p->ohsecs = ohsecs;
    p->owsecs = owsecs;
    p->ohslice = ceil_div(g.oh, ohsecs);
    p->owslice = ceil_div(g.ow, owsecs);
    p->rows = window_lines(g.ekh, p->ohslice, g.sh, g.ih);
    p->cols = window_lines(g.ekw, p->owslice, g.sw, g.iw);
    p->orows = p->ohslice + xh;
    p->ocols = p->owslice + xw;
    qk::conv3d::print_plan(*p);
    return true;
}

struct layout_t {
    local_addr_t bias, kzp, tables;
    int64_t table_bytes;  // one pattern's table per lane
    local_addr_t in[2], out[2];
};

bool place(const deconv3d_t &x, const plan_t &p, layout_t *l) {
    const geom &g = x.g;
    const int64_t lanes = ceil_npu(p.ocslice);
    const coeff_sizes c = coeff_of(x, p.ocslice, false);
    // The tensor engine reads the bias, the zero points and the pairs at a
    // multiple of their element size.
    const int64_t bias_at = x.has_bias ? align_up(c.W, tpu_data_type_size(x.bias_dt)) : c.W;
    const int64_t kzp_at = align_up(bias_at + c.Bz, tpu_data_type_size(x.kzp_dt));
    const int64_t tables_at = align_up(kzp_at + c.K, 2 * g.es_in);
    l->bias = (local_addr_t)bias_at;
    l->kzp = (local_addr_t)kzp_at;
    l->tables = (local_addr_t)tables_at;
    l->table_bytes = 2 * ceil_npu(g.C) * g.es_in;
    const int64_t I = size_mul(afs(p.rows, p.cols, g.idt), ceil_npu(g.C));
    const int64_t O = size_mul(afs(p.orows, p.ocols, g.bdt), lanes);
    const int64_t in0 = abank(tables_at + c.P), in1 = abank(in0 + I);
    const int64_t out0 = abank(in1 + I), out1 = abank(out0 + O);
    if (!req(out1 + O <= qk::conv::lane_bytes(), kFn, __LINE__, qk::conv::kLayoutFitExpr))
        return false;
    l->in[0] = (local_addr_t)in0;
    l->in[1] = (local_addr_t)in1;
    l->out[0] = (local_addr_t)out0;
    l->out[1] = (local_addr_t)out1;
    qk::conv::print_layout(l->in, l->out);
    return true;
}

// ---- coefficients and tables ---------------------------------------------------------------

// Unified local address of folded channel f of a compact (1, C, 1, 2) table.
local_addr_t pair_addr(const deconv3d_t &x, local_addr_t table, int64_t f) {
    const uint64_t lane = (uint64_t)(f % kNpu);
    return (local_addr_t)(lane << 18 | ((uint64_t)table + (uint64_t)(f / kNpu * 2 * x.g.es_in)));
}

// Global address of input channel c's pad (which 0) or insert (1) value.
global_addr_t pair_value(const deconv3d_t &x, int64_t grp, int64_t c, int which) {
    return x.pi_addr + (uint64_t)((2 * (grp * x.g.ic_g + c) + which) * x.g.es_in);
}

// Pairs of folded channels f0 .. f0 + len - 1 of input channel c: its own
// pair, or its pad value twice (pad_only).
void put_pairs(const deconv3d_t &x, local_addr_t table, int64_t grp, int64_t c, int64_t f0,
               int64_t len, bool pad_only) {
    if (len <= 0) return;
    const dim4 shape = d4(1, len, 1, 2);
    dim4 dst_stride;
    tpu_compact_stride(&dst_stride, 0, &shape);
    const local_addr_t dst = pair_addr(x, table, f0);
    const data_type_t dt = x.g.idt;
    if (!x.pi_const) {
        // The transfer takes no zero column stride: the pad value twice is
        // read as two rows of one column.
        const dim4 twice = d4(1, len, 2, 1);
        const dim4 src_stride = d4(0, 0, pad_only ? 0 : 1, 1);
        const dim4 dst2 = d4(dst_stride.n, dst_stride.c, 1, 1);
        tpu_gdma_cpy_S2L(dst, pair_value(x, grp, c, 0), &twice, &dst2, &src_stride, dt);
        return;
    }
    if (pad_only) {
        tpu_gdma_set_C_local(dst, raw(x.pad_val), &shape, &dst_stride, dt);
        return;
    }
    const dim4 half = d4(1, len, 1, 1);
    tpu_gdma_set_C_local(dst, raw(x.pad_val), &half, &dst_stride, dt);
    tpu_gdma_set_C_local(dst + (local_addr_t)x.g.es_in, raw(x.ins_val), &half, &dst_stride, dt);
}

// The group's tables, one per pattern: per input channel its pair on the
// taps inside the depth, its pad value twice on the taps in the padding.
void load_tables(const deconv3d_t &x, const layout_t &l, int64_t grp) {
    const geom &g = x.g;
    for (size_t i = 0; i < x.patterns.size(); i++) {
        const pattern_t &k = x.patterns[i];
        const local_addr_t table = l.tables + (local_addr_t)(i * l.table_bytes);
        for (int64_t c = 0; c < g.ic_g; c++) {
            const int64_t f = c * g.kd;
            put_pairs(x, table, grp, c, f, k.lead, true);
            put_pairs(x, table, grp, c, f + k.lead, g.kd - k.lead - k.trail, false);
            put_pairs(x, table, grp, c, f + g.kd - k.trail, k.trail, true);
        }
    }
}

void load_coefficients(const deconv3d_t &x, const layout_t &l, int64_t grp, int64_t o0,
                       int64_t ocs) {
    const geom &g = x.g;
    qk::conv3d::load_weights(g, grp, o0, ocs, x.wdt);
    const dim4 shape = d4(1, ocs, 1, 1);
    const uint64_t first = (uint64_t)(grp * g.oc_g + o0);
    if (x.has_bias)
        tpu_gdma_compact_S2L(l.bias, x.bias + first * tpu_data_type_size(x.bias_dt), &shape,
                             x.bias_dt);
    if (!x.kzp_const) {
        tpu_gdma_compact_S2L(l.kzp, x.kzp_addr + first * tpu_data_type_size(x.kzp_dt), &shape,
                             x.kzp_dt);
    } else if (x.tables) {
        dim4 stride;
        tpu_compact_stride(&stride, 0, &shape);
        tpu_gdma_set_C_local(l.kzp, raw(x.kzp_val), &shape, &stride, x.kzp_dt);
    }
}

// ---- per tile ------------------------------------------------------------------------------

struct slice3_t : qk::conv3d::tile_pos {
    tile_t t;
    int64_t a;      // depth position of tap 0
    int64_t table;  // pattern table of the plane, -1: the constant form
};

// Where folded channel f of the tile's input lies, and the stride of the
// buffer's channels.
local_addr_t channel_at(const deconv3d_t &x, const slice3_t &s, local_addr_t buf, int64_t f) {
    return qk::conv3d::channel_addr(x.g.idt, s.t.ishape.h, s.t.ishape.w, buf, f);
}

// Folded channels f0 .. f0 + len - 1 of input channel c filled with its pad
// (which 0) or insert (1) value.
void fill_taps(const deconv3d_t &x, int64_t grp, const slice3_t &s, local_addr_t buf, int64_t c,
               int64_t f0, int64_t len, int which) {
    const geom &g = x.g;
    const dim4 shape = d4(1, len, s.t.ishape.h, s.t.ishape.w);
    const dim4 ls = qk::conv3d::aligned_channels(g.idt, shape.h, shape.w, g.C);
    const local_addr_t dst = channel_at(x, s, buf, f0);
    if (x.pi_const) {
        tpu_gdma_set_C_local(dst, raw(which ? x.ins_val : x.pad_val), &shape, &ls, g.idt);
        return;
    }
    // The transfer takes no zero column stride: one column per row, the rows
    // as batch items.
    const dim4 cols = d4(shape.h, len, shape.w, 1);
    const dim4 dst_stride = d4(ls.h, ls.c, 1, 1);
    const dim4 src_stride = d4(0, 0, 0, 1);
    tpu_gdma_cpy_S2L(dst, pair_value(x, grp, c, which), &cols, &dst_stride, &src_stride, g.idt);
}

// Folded channels f0 .. f0 + len - 1 of input channel c from input planes
// plane0, plane0 + step, ..: the tile's window.
void load_taps(const deconv3d_t &x, int64_t grp, const slice3_t &s, local_addr_t buf, int64_t c,
               int64_t f0, int64_t len, int64_t plane0, int64_t step) {
    const geom &g = x.g;
    const tile_t &t = s.t;
    const dim4 shape = d4(1, len, t.ishape.h, t.ishape.w);
    const dim4 ls = qk::conv3d::aligned_channels(g.idt, shape.h, shape.w, g.C);
    const int64_t plane = g.ih * g.iw;
    // Saturating: three record extents can multiply past the int64 range.
    const dim4 src_stride =
        d4(qk::gl::mul_sat(qk::gl::mul_sat(g.ic, g.id), plane), step * plane, g.iw, 1);
    // Unsigned: extents from outside may overflow the products; the DMA
    // model then refuses the address.
    const uint64_t chan = (uint64_t)(s.b * g.ic + grp * g.ic_g + c);
    const uint64_t off = (chan * (uint64_t)g.id + (uint64_t)plane0) * (uint64_t)plane +
                         (uint64_t)t.rw.first * (uint64_t)g.iw + (uint64_t)t.cw.first;
    tpu_gdma_cpy_S2L(channel_at(x, s, buf, f0), g.in + off * (uint64_t)g.es_in, &shape, &ls,
                     &src_stride, g.idt);
}

// The tile's input: per input channel its kd taps, in runs of one source
// (consecutive planes one DMA, equal fills one fill).
bool load_tile(const deconv3d_t &x, int64_t grp, const slice3_t &s, local_addr_t buf) {
    const geom &g = x.g;
    // The depth window of the plane, as the layers count it.
    const int64_t a = s.a, b = a + g.ekd;
    const int64_t pt = a < 0 ? -a : align_up(a, g.sd) - a;
    const int64_t r0 = a <= 0 ? 0 : (a - 1) / g.sd + 1;
    int64_t pb, r1;
    if (b > x.id_ext) {
        pb = b - x.id_ext;
        r1 = g.id;
    } else {
        pb = b >= 1 ? (b - 1) % g.sd : 0;
        r1 = b >= 1 ? (b - 1) / g.sd + 1 : 0;
    }
    const int64_t itslice = r1 - r0;
    if (itslice >= 1 &&
        !req(pt + (itslice - 1) * g.sd + 1 + pb == g.ekd, kFn, __LINE__,
             "slice_pad_t0 + (itslice - 1) * stride[0] + 1 + slice_pad_t1 == kt_ext"))
        return false;
    // Source of each tap: -1 the pad value, -2 the insert value, else a plane.
    std::vector<int64_t> src((size_t)g.kd);
    for (int64_t t = 0; t < g.kd; t++) {
        int64_t plane = 0;
        const int kind = tap_kind(x, a, t, &plane);
        if (kind == 2 || s.t.fill_pad)
            src[(size_t)t] = -1;
        else if (kind == 1 || !s.t.load)
            src[(size_t)t] = -2;
        else
            src[(size_t)t] = plane;
    }
    // Consecutive real taps read planes dilation / stride apart.
    const int64_t step = g.dd / g.sd;
    for (int64_t c = 0; c < g.ic_g; c++) {
        for (int64_t t0 = 0; t0 < g.kd;) {
            const int64_t v = src[(size_t)t0];
            int64_t t1 = t0 + 1;
            while (t1 < g.kd && (v < 0 ? src[(size_t)t1] == v
                                       : src[(size_t)t1] == v + (t1 - t0) * step && step > 0))
                t1++;
            const int64_t f0 = c * g.kd + t0;
            if (v < 0)
                fill_taps(x, grp, s, buf, c, f0, t1 - t0, v == -1 ? 0 : 1);
            else
                load_taps(x, grp, s, buf, c, f0, t1 - t0, v, step);
            t0 = t1;
        }
    }
    return true;
}

void compute_tile(const deconv3d_t &x, const layout_t &l, const slice3_t &s, local_addr_t in,
                  local_addr_t out, int64_t ocs) {
    const geom &g = x.g;
    const tile_t &t = s.t;
    const data_type_t acc = g.bdt;
    if (s.table >= 0) {
        // The per-channel form writes signed sums; with every operand
        // unsigned and no zero point they are the same bits.
        const local_addr_t table = l.tables + (local_addr_t)(s.table * l.table_bytes);
        tpu_bdc_int8_asym_pc_quant_conv2d_for_deconv2d(
            out, in, 0, l.kzp, table, &t.ishape, nullptr, (int)ocs, &g.kernel2, &t.ins, &t.pad,
            &g.dilation2, DT_INT32, g.idt, x.wdt, x.kzp_dt, false);
    } else {
        tpu_bdc_int8_asym_quant_conv2d_for_deconv2d(
            out, in, 0, raw(x.kzp_val), raw(x.pad_val), raw(x.ins_val), &t.ishape, nullptr,
            (int)ocs, &g.kernel2, &t.ins, &t.pad, &g.dilation2, acc, g.idt, x.wdt, x.kzp_dt,
            false);
    }
    qk::deconv::spread(out, ocs, t, acc);
    if (x.has_bias) {
        dim4 oshape = t.oshape;
        oshape.c = (int)ocs;
        const dim4 per_channel = {0, 1, 0, 0};
        tpu_bdc_int_add(out, out, l.bias, &oshape, nullptr, nullptr, &per_channel, g.odt, acc,
                        x.bias_dt, 0, RM_HALF_TO_EVEN, true);
    }
}

void store_tile(const deconv3d_t &x, int64_t grp, int64_t o0, int64_t ocs, const slice3_t &s,
                local_addr_t buf) {
    const qk::deconv::out_view v = qk::deconv::view_of(s.t, ocs, x.g.odt, buf);
    qk::conv3d::store(x.g, grp, o0, ocs, s.z, s.b, s.h0, s.h_len, s.w0, s.w_len, v.addr,
                      &v.stride);
}

void run(deconv3d_t &x) {
    const geom &g = x.g;
    // The patterns the planes need, in plane order: those of the planes
    // whose first tap lies in the front padding (fewer than the dilated
    // kernel depth), then, as the first tap moves on, one more tap in the
    // back padding at a time.
    x.patterns.clear();
    auto add = [&](const pattern_t &k) {
        if ((!x.pi_const || k.lead + k.trail > 0) && pattern_index(x, k) < 0)
            x.patterns.push_back(k);
    };
    if (x.tables) {
        const int64_t front_planes = std::clamp<int64_t>(x.pt_eq_d, 0, g.od);
        for (int64_t z = 0; z < front_planes; z++) add(pattern_of(x, z));
        if (front_planes < g.od) {
            const int64_t t0 = pattern_of(x, front_planes).trail;
            const int64_t t1 = pattern_of(x, g.od - 1).trail;
            for (int64_t t = t0; t <= t1; t++) add({0, t});
        }
    }
    x.tables = !x.patterns.empty();
    plan_t p;
    if (!split_deconv3d_quant(x, &p)) return;
    layout_t l;
    if (!place(x, p, &l)) return;
    if (g.n == 0) return;
    int parity = 0;
    qk::conv3d::for_each_oc_section(
        g, p, [&](int64_t grp, int64_t o0, int64_t ocs, bool first_of_group) {
            if (first_of_group) load_tables(x, l, grp);
            load_coefficients(x, l, grp, o0, ocs);
            return qk::conv3d::walk_slices(
                g, p, &parity,
                [&](const qk::conv3d::tile_pos &pos) {
                    slice3_t s;
                    static_cast<qk::conv3d::tile_pos &>(s) = pos;
                    qk::conv::slice_t ts{};
                    ts.b0 = pos.b;
                    ts.nb = 1;
                    ts.oh0 = pos.h0;
                    ts.ohs = pos.h_len;
                    ts.ow0 = pos.w0;
                    ts.ows = pos.w_len;
                    s.t = qk::deconv::make_tile(x.tg, ts);
                    s.a = depth_start(x, pos.z);
                    s.table = x.tables ? pattern_index(x, pattern_of(x, pos.z)) : -1;
                    return s;
                },
                [&](const slice3_t &s, int cur) { return load_tile(x, grp, s, l.in[cur]); },
                [&](const slice3_t &s, int cur) {
                    compute_tile(x, l, s, l.in[cur], l.out[cur], ocs);
                },
                [&](const slice3_t &s, int other) {
                    store_tile(x, grp, o0, ocs, s, l.out[other]);
                });
        });
}

bool is_unsigned(data_type_t t) { return !tpu_is_data_type_signed(t); }

}  // namespace

void nodechip_deconv3d_quant_asym_parallel(
    global_addr_t input_global_addr, global_addr_t weight_global_addr,
    global_addr_t bias_global_addr, global_addr_t kzp_global_addr,
    global_addr_t pad_insert_global_addr, global_addr_t output_global_addr,
    const int *input_shape, int groups, int output_c, const int *kernel, const int *stride,
    const int *dilation, const int *pad, const int *output_padding, bool has_bias,
    bool kzp_is_const, bool pad_insert_is_const, int kzp_val, int pad_val, int insert_val,
    data_type_t input_dtype, data_type_t weight_dtype, data_type_t bias_dtype,
    data_type_t kzp_dtype) {
    if (!req(kzp_is_const == pad_insert_is_const, kFn, __LINE__,
             "kzp_is_const == pad_insert_is_const"))
        return;
    // The geometry no tile can take is refused first, whatever the switch.
    qk::conv3d::check_geometry(QK_SRC_PATH, kFn, input_shape, groups, output_c, kernel, stride,
                               dilation, pad, output_padding);
    const bool unsigned_acc = is_unsigned(input_dtype) && is_unsigned(weight_dtype) &&
                              is_unsigned(kzp_dtype) && kzp_is_const && kzp_val == 0;
    const data_type_t acc = unsigned_acc ? DT_UINT32 : DT_INT32;
    const data_type_t stored =
        unsigned_acc && !(has_bias && tpu_is_data_type_signed(bias_dtype)) ? DT_UINT32 : DT_INT32;
    deconv3d_t x;
    x.g = qk::conv3d::make_geom(input_global_addr, weight_global_addr, output_global_addr,
                                input_shape, groups, output_c, kernel, stride, dilation, pad,
                                input_dtype, stored, acc);
    geom &g = x.g;
    g.od = qk::conv3d::transposed_len(g.id, g.front, g.back, g.kd, g.sd, g.dd, output_padding[0]);
    g.oh = qk::conv3d::transposed_len(g.ih, g.top, g.bottom, g.kh, g.sh, g.dh, output_padding[1]);
    g.ow = qk::conv3d::transposed_len(g.iw, g.left, g.right, g.kw, g.sw, g.dw, output_padding[2]);
    x.bias = bias_global_addr;
    x.kzp_addr = kzp_global_addr;
    x.pi_addr = pad_insert_global_addr;
    x.has_bias = has_bias;
    x.kzp_const = kzp_is_const;
    x.pi_const = pad_insert_is_const;
    x.kzp_val = kzp_val;
    x.pad_val = pad_val;
    x.ins_val = insert_val;
    x.wdt = weight_dtype;
    x.bias_dt = bias_dtype;
    x.kzp_dt = kzp_dtype;
    x.pt_eq_d = g.ekd - 1 - g.front;
    x.id_ext = (g.id - 1) * g.sd + 1;
    x.tg = {g.ekh, g.ekw, g.sh, g.sw, g.ih, g.iw, g.ekh - 1 - g.top, g.ekw - 1 - g.left, g.C,
            true};
    // With constants, a pad value equal to the insert value, or no inserted
    // position, leaves every plane to the constant form.
    x.tables = !pad_insert_is_const ||
               ((pad_val & 0xff) != (insert_val & 0xff) && (g.sh > 1 || g.sw > 1));
    run(x);
}
