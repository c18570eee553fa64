// The float depthwise convolution of tensors in global memory.
//
// Every buffer of the normal path is two banks: input, weight, bias and
// output, each ping and pong. Slices (channel sections outermost, then
// batch, rows, columns) flow through a three-stage pipeline: per step one
// parallel section stores slice j - 2, computes slice j - 1 and loads slice
// j. Weights and bias of a channel section are loaded once, with the section's
// first slice, into the buffers of the section's parity.
#include "nodechip_depthwise.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "conv_gather.h"
#include "conv_pipeline.h"
#include "conv_tiling.h"
#include "global_layer_util.h"
#include "nodechip_conv_quant_local.h"
#include "qk_fatal.h"
#include "tpu_bdc_eltwise.h"
#include "tpu_bdc_pool.h"
#include "tpu_chip.h"
#include "tpu_gdma.h"
#include "tpu_kernel.h"
#include "tpu_utils.h"

static constexpr const char *QK_SRC_PATH = "firmware_core/src/global_layer/nodechip_depthwise";

namespace {

using qk::conv::afs;
using qk::conv::bank_bytes;
using qk::conv::lane_bytes;
using qk::conv::sec_len;
using qk::conv::sec_start;
using qk::conv::window_t;
using qk::gl::add_sat;
using qk::gl::mul_sat;

constexpr int64_t kNpu = 64;
constexpr int kMaxWindowStep = 15;  // largest stride and dilation of one operation
const char *const kFnNormal = "nodechip_depthwise_normal";

int64_t buffer_bytes() { return 2 * bank_bytes(); }

inline dim4 d4(int64_t n, int64_t c, int64_t h, int64_t w) {
    return dim4{(int)n, (int)c, (int)h, (int)w};
}

// The arguments with the derived geometry.
struct dw_args {
    global_addr_t in, weight, bias, out;
    int64_t n, c, ih, iw, kh, kw, sh, sw, dh, dw, kh_ext, kw_ext, oh, ow;
    padding_t pad;
    bool has_bias, do_relu;
    float limit;
    data_type_t dtype;
    int64_t es;
};

// The plan of the normal path.
struct dw_plan {
    int64_t csecs, cslice;
    int64_t nsecs, ohsecs, owsecs;
};

// Sizes the slices; false when the two-bank budget cannot hold them.
bool plan_normal(const dw_args &a, dw_plan *p) {
    const int64_t B = buffer_bytes();
    // Saturating: a kernel past the int64 range in bytes does not fit.
    const int64_t kbytes = qk::gl::mul_sat(qk::gl::mul_sat(a.kh, a.kw), a.es);
    if (kbytes <= 0 || kbytes > B) return false;
    int64_t S = B / kbytes;
    const int64_t V = (a.c + kNpu - 1) / kNpu;
    if (S >= V) {
        p->csecs = 1;
        S = V;
    } else {
        p->csecs = (V - 1) / S + 1;
    }
    p->cslice = ((V - 1) / p->csecs + 1) * kNpu;
    // Saturating: the image sizes come from the record.
    const int64_t in_img = mul_sat(S, afs(a.ih, a.iw, a.dtype));
    const int64_t out_img = mul_sat(S, afs(a.oh, a.ow, a.dtype));
    int64_t nslice = a.n;
    if (in_img > 0) nslice = std::min(nslice, B / in_img);
    if (out_img > 0) nslice = std::min(nslice, B / out_img);
    int64_t ohslice = a.oh, owslice = a.ow;
    if (nslice < 1) {
        nslice = 1;
        const int64_t avail = B / (a.es * S) - tpu_eu_num(a.dtype) + 1;
        if (avail / a.iw >= a.kh_ext) {
            ohslice = std::min((avail / a.iw - a.kh_ext) / a.sh + 1, avail / a.ow);
            owslice = a.ow;
        } else if (avail / a.kh_ext >= a.kw_ext) {
            ohslice = 1;
            owslice = std::min((avail / a.kh_ext - a.kw_ext) / a.sw + 1, avail);
        } else {
            return false;
        }
        if (ohslice < 1 || owslice < 1) return false;
    }
    p->nsecs = (a.n + nslice - 1) / nslice;
    p->ohsecs = (a.oh + ohslice - 1) / ohslice;
    p->owsecs = (a.ow + owslice - 1) / owslice;
    return true;
}

// One slice of the walk.
struct dw_slice {
    int64_t sec, c0, cs;
    bool first_of_section;
    int64_t b0, nb, oh0, ohs, ow0, ows;
    window_t rw, cw;
};

dw_slice slice_at(const dw_args &a, const dw_plan &p, int64_t j) {
    dw_slice s;
    const int64_t ci = j % p.owsecs;
    j /= p.owsecs;
    const int64_t ri = j % p.ohsecs;
    j /= p.ohsecs;
    const int64_t bi = j % p.nsecs;
    s.sec = j / p.nsecs;
    s.first_of_section = ci == 0 && ri == 0 && bi == 0;
    s.c0 = s.sec * p.cslice;
    s.cs = std::min(p.cslice, a.c - s.c0);
    s.b0 = sec_start(a.n, p.nsecs, bi);
    s.nb = sec_len(a.n, p.nsecs, bi);
    s.oh0 = sec_start(a.oh, p.ohsecs, ri);
    s.ohs = sec_len(a.oh, p.ohsecs, ri);
    s.ow0 = sec_start(a.ow, p.owsecs, ci);
    s.ows = sec_len(a.ow, p.owsecs, ci);
    s.rw = qk::conv::slice_window(s.oh0, s.ohs, a.sh, a.kh_ext, a.pad.top, a.ih);
    s.cw = qk::conv::slice_window(s.ow0, s.ows, a.sw, a.kw_ext, a.pad.left, a.iw);
    return s;
}

dim4 input_shape_of(const dw_slice &s) { return d4(s.nb, s.cs, s.rw.len, s.cw.len); }

void load_slice(const dw_args &a, const dw_slice &s, local_addr_t dst) {
    // A window without any real line is filled with 0 by the compute.
    if (s.rw.empty || s.cw.empty) return;
    const dim4 shape = input_shape_of(s);
    // Saturating strides: three record extents can multiply past int64.
    const dim4 gstride = d4(mul_sat(a.c, a.ih * a.iw), a.ih * a.iw, a.iw, 1);
    // Unsigned: products of outside extents may exceed 64-bit signed range
    // only in the address, which the DMA model then refuses.
    const uint64_t off = (((uint64_t)s.b0 * (uint64_t)a.c + (uint64_t)s.c0) * (uint64_t)a.ih +
                          (uint64_t)s.rw.start) *
                             (uint64_t)a.iw +
                         (uint64_t)s.cw.start;
    tpu_gdma_cpy_S2L(dst, a.in + off * (uint64_t)a.es, &shape, nullptr, &gstride, a.dtype);
}

void load_section(const dw_args &a, const dw_slice &s, local_addr_t wdst, local_addr_t bdst) {
    const dim4 shape = d4(1, s.cs, a.kh, a.kw);
    dim4 lstride;
    tpu_compact_stride(&lstride, 0, &shape);
    const dim4 gstride = d4(a.c * a.kh * a.kw, a.kh * a.kw, a.kw, 1);
    const uint64_t off = (uint64_t)s.c0 * (uint64_t)(a.kh * a.kw) * (uint64_t)a.es;
    tpu_gdma_cpy_S2L(wdst, a.weight + off, &shape, &lstride, &gstride, a.dtype);
    if (!a.has_bias) return;
    const dim4 bshape = d4(1, s.cs, 1, 1);
    tpu_gdma_compact_S2L(bdst, a.bias + (uint64_t)s.c0 * (uint64_t)a.es, &bshape, a.dtype);
}

void store_slice(const dw_args &a, const dw_slice &s, local_addr_t src) {
    const dim4 shape = d4(s.nb, s.cs, s.ohs, s.ows);
    const int64_t plane = mul_sat(a.oh, a.ow);
    const dim4 gstride = d4(mul_sat(a.c, plane), plane, a.ow, 1);
    const uint64_t off = (((uint64_t)s.b0 * (uint64_t)a.c + (uint64_t)s.c0) * (uint64_t)a.oh +
                          (uint64_t)s.oh0) *
                             (uint64_t)a.ow +
                         (uint64_t)s.ow0;
    tpu_gdma_cpy_L2S(a.out + off * (uint64_t)a.es, src, &shape, &gstride, nullptr, a.dtype);
}

void compute_slice(const dw_args &a, const dw_slice &s, local_addr_t in, local_addr_t w,
                   local_addr_t b, local_addr_t out) {
    const dim4 shape = input_shape_of(s);
    if (s.rw.empty || s.cw.empty) {
        scalar_t zero;
        zero.u32 = 0;  // 0 in every float type
        tpu_bdc_set_C(in, zero, &shape, nullptr, a.dtype);
    }
    nodechip_depthwise_normal_local(in, w, b, out, &shape, (int)s.ohs, a.limit, (int)s.ows,
                                    (int)a.kh, (int)a.kw, (int)a.sh, (int)a.sw, s.rw.pad_first,
                                    s.rw.pad_last, s.cw.pad_first, s.cw.pad_last, (int)a.dh,
                                    (int)a.dw, a.has_bias ? 1 : 0, a.do_relu ? 1 : 0, a.dtype);
}

void run_normal(const dw_args &a, const dw_plan &p) {
    const local_addr_t B = (local_addr_t)buffer_bytes();
    const local_addr_t in[2] = {0, B}, w[2] = {2 * B, 3 * B}, b[2] = {4 * B, 5 * B};
    const local_addr_t out[2] = {6 * B, 7 * B};
    const int64_t total = p.csecs * p.nsecs * p.ohsecs * p.owsecs;
    for (int64_t j = 0; j < total + 2; j++) {
        tpu_parallel_start();
        if (j >= 2) store_slice(a, slice_at(a, p, j - 2), out[j % 2]);
        if (j >= 1 && j - 1 < total) {
            const dw_slice s = slice_at(a, p, j - 1);
            const int q = (int)(s.sec % 2);
            compute_slice(a, s, in[(j - 1) % 2], w[q], b[q], out[(j - 1) % 2]);
        }
        if (j < total) {
            const dw_slice s = slice_at(a, p, j);
            load_slice(a, s, in[j % 2]);
            if (s.first_of_section) {
                const int q = (int)(s.sec % 2);
                load_section(a, s, w[q], b[q]);
            }
        }
        tpu_parallel_end();
    }
}

dw_args make_args(global_addr_t in, global_addr_t weight, global_addr_t bias, global_addr_t out,
                  const dim4 &shape, const dim2 &kernel, const dim2 &stride,
                  const dim2 &dilation, const padding_t &pad, bool has_bias, bool do_relu,
                  float limit, data_type_t dtype) {
    dw_args a;
    a.in = in;
    a.weight = weight;
    a.bias = bias;
    a.out = out;
    a.n = shape.n;
    a.c = shape.c;
    a.ih = shape.h;
    a.iw = shape.w;
    a.kh = kernel.h;
    a.kw = kernel.w;
    a.sh = stride.h;
    a.sw = stride.w;
    a.dh = dilation.h;
    a.dw = dilation.w;
    a.kh_ext = a.dh * (a.kh - 1) + 1;
    a.kw_ext = a.dw * (a.kw - 1) + 1;
    a.oh = qk::conv::out_len(a.ih, pad.top, pad.bottom, a.kh, a.sh, a.dh);
    a.ow = qk::conv::out_len(a.iw, pad.left, pad.right, a.kw, a.sw, a.dw);
    a.pad = pad;
    a.has_bias = has_bias;
    a.do_relu = do_relu;
    a.limit = limit;
    a.dtype = dtype;
    a.es = tpu_data_type_size(dtype);
    return a;
}

// Nothing to compute: no image or no channel. Negative counts are left to
// the geometry refusal.
bool empty_call(const dim4 &shape) { return shape.n == 0 || shape.c == 0; }

void check_geometry(const char *func, const dim4 &shape, const dim2 &kernel, const dim2 &stride,
                    const dim2 &dilation, const padding_t &pad) {
    if (shape.c < 0) qk::fatal_assert(QK_SRC_PATH, func, __LINE__, "input_c >= 0", "none.");
    qk::conv::check_geometry(QK_SRC_PATH, func, &shape, 1, shape.c, &kernel, &stride, &dilation,
                             &pad);
}

// ---- large-window path -------------------------------------------------------------------

using qk::conv::abank;
using qk::conv::aligned;
using qk::conv::align_eu;
using qk::conv::axis_conv_t;
using qk::conv::axis_mode;
using qk::conv::cast_const;
using qk::conv::ceil_npu;
using qk::conv::gather_lines;
using qk::conv::gathered_t;
using qk::conv::mode_of;
using qk::conv::piece_count;
using qk::conv::tile_t;
using qk::conv::AXIS_DIRECT;
using qk::conv::AXIS_GATHER;
using qk::conv::AXIS_PER_LINE;

const char *const kFnSpecial = "nodechip_depthwise_float_special";
const char *const kFnSplitSpecial = "global_depthwise_data_split_special_case";
constexpr int kWeightBanks = 9;  // banks the weights and bias of a section may take


bool req(bool ok, const char *func, int line, const char *expr) {
    return qk::conv::check_request(ok, QK_SRC_PATH, func, line, expr);
}

// Geometry of the large-window path.
struct special_geo_t {
    axis_mode rmode, cmode;
    bool rowbuf, colbuf, multi;
    int64_t khn, kwn, khp, kwp, pieces;
    int64_t record;  // elements of one channel's piece
    int64_t w1;      // weight bytes of one channel, all pieces
};

special_geo_t special_geo(const dw_args &a) {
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
    // More than one operation adds into an output tile.
    s.multi = s.pieces > 1 || s.rmode == AXIS_PER_LINE || s.cmode == AXIS_PER_LINE;
    s.record = s.khp * s.kwp;
    // Held at 2^31 - 1 bytes, which no lane holds, instead of overflowing.
    s.w1 = std::min(qk::gl::mul_sat(qk::gl::mul_sat(s.record, s.pieces), a.es),
                    qk::gl::kMaxExtent);
    return s;
}

struct special_plan_t {
    int64_t nloops, nslice, ohloops, ohslice, owloops, owslice, lanes;
    int64_t ihslice, iwslice;
};

// Per-lane bytes of one candidate slice.
struct special_sizes_t {
    int64_t in, out, row, col, sum, tmp_row, tmp_col;
    int64_t total() const {
        int64_t t = add_sat(mul_sat(2, abank(in)), mul_sat(2, abank(out)));
        for (int64_t v : {row, col, sum, tmp_row, tmp_col}) t = add_sat(t, abank(v));
        return t;
    }
};

special_sizes_t special_sizes(const dw_args &a, const special_geo_t &s, int64_t lanes, int64_t ns,
                              int64_t ihs, int64_t iws, int64_t ohs, int64_t ows, int64_t rb_rows,
                              int64_t rb_cols, int64_t cb_rows) {
    special_sizes_t z{};
    // Saturating: the slice extents come from the record.
    const int64_t items = mul_sat(lanes, ns), bytes = mul_sat(items, a.es);
    z.in = mul_sat(afs(ihs, iws, a.dtype), items);
    z.out = mul_sat(afs(ohs, ows, a.dtype), items);
    if (s.rowbuf) z.row = mul_sat(align_eu(mul_sat(rb_rows, rb_cols), a.dtype), bytes);
    if (s.colbuf)
        z.col = mul_sat(align_eu(mul_sat(mul_sat(cb_rows, s.kwp), ows), a.dtype), bytes);
    if (s.multi) z.sum = z.out;
    // One output row or column computed apart before it joins the tile.
    if (s.rmode == AXIS_PER_LINE) z.tmp_row = mul_sat(afs(1, ows, a.dtype), items);
    if (s.cmode == AXIS_PER_LINE) z.tmp_col = mul_sat(afs(ohs, 1, a.dtype), items);
    return z;
}

// The fewest count in 1 .. limit that fits, or 0 when even limit fails. A
// slice only shrinks as the count grows, so the count is found by halving:
// the extents of a record run to billions.
template <typename Fits>
int64_t fewest_loops(int64_t limit, Fits fits) {
    if (!fits(limit)) return 0;
    return qk::gl::smallest_fitting(1, limit, fits);
}

bool global_depthwise_data_split_special_case(const dw_args &a, const special_geo_t &s,
                                              special_plan_t *p) {
    const int64_t X = ceil_npu(a.c);
    const int64_t bias_bytes = a.has_bias ? X * a.es : 0;
    const int64_t wlimit = kWeightBanks * bank_bytes();
    const int64_t per_lane = qk::conv::weight_rows_per_lane(X, s.w1, bias_bytes, wlimit);
    if (per_lane == 0 || a.c <= 0) {
        puts("[ERR] Failed to split data, conv kernel is too large.");
        req(false, kFnSplitSpecial, __LINE__, "0");
        return false;
    }
    int64_t cloops = (X - 1) / per_lane + 1;
    for (;;) {
        const int64_t lanes = (X - 1) / cloops + 1;
        const int64_t free = lane_bytes() - abank(s.w1 * lanes + bias_bytes);
        p->lanes = lanes;
        p->nloops = a.n;
        p->nslice = 1;
        p->ohloops = 1;
        p->ohslice = a.oh;
        p->owloops = 1;
        p->owslice = a.ow;
        // Whole images, as many as fit.
        const int64_t nl = fewest_loops(a.n, [&](int64_t loops) {
            const int64_t ns = (a.n + loops - 1) / loops;
            const int64_t rows = mul_sat(a.oh, s.khp);
            const int64_t cb_rows = s.rowbuf ? rows : a.ih;
            return special_sizes(a, s, lanes, ns, a.ih, a.iw, a.oh, a.ow, rows, a.iw, cb_rows)
                       .total() <= free;
        });
        if (nl > 0) {
            p->nloops = nl;
            p->nslice = (a.n + nl - 1) / nl;
            break;
        }
        // Row sections of one image.
        const int64_t rl = fewest_loops(a.oh, [&](int64_t loops) {
            const int64_t ohs = (a.oh - 1) / loops + 1;
            const int64_t ihs = std::min(a.ih, (ohs - 1) * a.sh + a.kh_ext);
            const int64_t rows = mul_sat(ohs, s.khp);
            const int64_t cb_rows = s.rowbuf ? rows : ihs;
            return special_sizes(a, s, lanes, 1, ihs, a.iw, ohs, a.ow, rows, a.iw, cb_rows)
                       .total() <= free;
        });
        if (rl > 0) {
            p->ohloops = rl;
            p->ohslice = (a.oh - 1) / rl + 1;
            break;
        }
        // Column sections of single output rows.
        const int64_t cl = fewest_loops(a.ow, [&](int64_t loops) {
            const int64_t ows = (a.ow - 1) / loops + 1;
            const int64_t iws = std::min(a.iw, (ows - 1) * a.sw + a.kw_ext);
            const int64_t ihs = std::min(a.ih, a.kh_ext);
            const int64_t cb_rows = s.rowbuf ? s.khp : ihs;
            return special_sizes(a, s, lanes, 1, ihs, iws, 1, ows, s.khp, iws, cb_rows).total() <=
                   free;
        });
        if (cl > 0) {
            p->ohloops = a.oh;
            p->ohslice = 1;
            p->owloops = cl;
            p->owslice = (a.ow - 1) / cl + 1;
            break;
        }
        if (cloops + 1 > X) {
            puts("[ERR] Failed to split data, data is too large.");
            req(false, kFnSplitSpecial, __LINE__, "0");
            return false;
        }
        cloops++;
    }
    p->ihslice = std::min(a.ih, (p->ohslice - 1) * a.sh + a.kh_ext);
    p->iwslice = std::min(a.iw, (p->owslice - 1) * a.sw + a.kw_ext);
    return true;
}

// A result tile of dtype in the aligned layout with what it already holds.
struct dest_t {
    local_addr_t addr;
    dim4 shape;
    dim4 stride;
    bool valid;      // holds a partial sum
    bool bias_done;  // the bias is in it, or there is none
};

struct special_ctx {
    const dw_args *a;
    const special_geo_t *geo;
    local_addr_t rowbuf, colbuf, sum, tmp_row, tmp_col, bias_addr;
    int64_t cs;
};

dest_t fresh_dest(local_addr_t addr, const dim4 &shape, data_type_t dt, bool bias_done) {
    return dest_t{addr, shape, aligned(shape, dt), false, bias_done};
}

local_addr_t piece_weight(const special_ctx &c, int64_t rp, int64_t cq) {
    const special_geo_t &g = *c.geo;
    return (local_addr_t)((rp * g.kwn + cq) * ceil_npu(c.cs) * g.record * c.a->es);
}

// A tile computed apart joins its part of the destination.
void join(const special_ctx &c, const dest_t &part, local_addr_t at, const dim4 &at_stride,
          bool add) {
    const data_type_t dt = c.a->dtype;
    if (add)
        tpu_bdc_fp_add(at, at, part.addr, &part.shape, &at_stride, &at_stride, &part.stride, dt);
    else
        tpu_bdc_cpy(at, part.addr, &part.shape, &at_stride, &part.stride, dt);
}

// One depthwise operation over an aligned input tile: the first into the
// destination (with the bias), later ones into the partial-sum buffer and
// added.
void op_into(const special_ctx &c, dest_t *d, const tile_t &in, const axis_conv_t &r,
             const axis_conv_t &cl, local_addr_t weight) {
    const dw_args &a = *c.a;
    const bool bias = a.has_bias && !d->bias_done;
    const dim2 k = {r.k, cl.k}, st = {r.stride, cl.stride}, dl = {r.dilation, cl.dilation};
    const padding_t pad = {r.pad_first, r.pad_last, cl.pad_first, cl.pad_last};
    const local_addr_t out = d->valid ? c.sum : d->addr;
    tpu_bdc_fp_depthwise2d(out, in.addr, weight, c.bias_addr, &in.shape, &k, &pad, &st, &dl,
                           a.dtype, bias);
    if (d->valid) {
        const dest_t part = fresh_dest(c.sum, d->shape, a.dtype, true);
        join(c, part, d->addr, d->stride, true);
    }
    d->valid = true;
    d->bias_done = true;
}

// Nothing of the window reached the destination: it is the bias, or 0.
void fill_unreached(const special_ctx &c, dest_t *d) {
    const dw_args &a = *c.a;
    if (!d->valid)
        tpu_bdc_set_C(d->addr, cast_const(0.0f, a.dtype), &d->shape, &d->stride, a.dtype);
    if (a.has_bias && !d->bias_done) {
        const dim4 per_channel = {0, 1, 0, 0};
        tpu_bdc_fp_add(d->addr, d->addr, c.bias_addr, &d->shape, &d->stride, &d->stride,
                       &per_channel, a.dtype);
    }
    d->valid = true;
    d->bias_done = true;
}

// The columns of a tile whose rows are final: rp is the row piece whose
// weights apply.
void _extract_w_depthwise(const special_ctx &c, const tile_t &in, const axis_conv_t &r,
                          int64_t rp, const window_t &cw, int64_t ows, dest_t *d) {
    const dw_args &a = *c.a;
    const special_geo_t &g = *c.geo;
    if (g.cmode == AXIS_DIRECT) {
        const axis_conv_t cl = {(int)a.kw, (int)a.sw, (int)a.dw, cw.pad_first, cw.pad_last};
        op_into(c, d, in, r, cl, piece_weight(c, rp, 0));
        return;
    }
    if (g.cmode == AXIS_GATHER) {
        bool any = false;
        for (int64_t q = 0; q < g.kwn; q++) {
            const int64_t qs = sec_start(a.kw, g.kwn, q), ql = sec_len(a.kw, g.kwn, q);
            tile_t sub;
            const gathered_t gv = gather_lines(a.dtype, in, false, ows, ql, a.sw, qs, a.dw,
                                               cw.pad_first, c.colbuf, &sub, true);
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
    for (int64_t i = 0; i < ows; i++) {
        dest_t part = fresh_dest(c.tmp_col, d4(d->shape.n, d->shape.c, d->shape.h, 1), a.dtype,
                                 bias_done);
        tile_t sub;
        const gathered_t gv = gather_lines(a.dtype, in, false, 1, a.kw, 1, 0, a.dw,
                                           cw.pad_first - i * a.sw, c.colbuf, &sub, true);
        if (gv.any) {
            const axis_conv_t cl = {(int)a.kw, 1, 1, gv.pad_first, gv.pad_last};
            op_into(c, &part, sub, r, cl, piece_weight(c, rp, 0));
        } else {
            fill_unreached(c, &part);
        }
        join(c, part, d->addr + (local_addr_t)(i * a.es), d->stride, add);
    }
    d->valid = true;
    d->bias_done = true;
}

void relu_and_limit(const dw_args &a, local_addr_t addr, const dim4 &shape) {
    if (a.do_relu)
        tpu_bdc_max_C(addr, addr, cast_const(0.0f, a.dtype), &shape, nullptr, nullptr, a.dtype);
    // Whether or not relu is set; a NaN limit compares false and applies none.
    if (a.limit > 0.0f)
        tpu_bdc_min_C(addr, addr, cast_const(a.limit, a.dtype), &shape, nullptr, nullptr,
                      a.dtype);
}

// The compute of one slice into its output tile.
void compute_special(const special_ctx &c, const dw_slice &s, local_addr_t ia, local_addr_t oa) {
    const dw_args &a = *c.a;
    const special_geo_t &g = *c.geo;
    tile_t in;
    in.addr = ia;
    in.shape = input_shape_of(s);
    in.stride = aligned(in.shape, a.dtype);
    if (s.rw.empty || s.cw.empty)
        tpu_bdc_set_C(ia, cast_const(0.0f, a.dtype), &in.shape, nullptr, a.dtype);
    dest_t acc = fresh_dest(oa, d4(s.nb, s.cs, s.ohs, s.ows), a.dtype, !a.has_bias);

    if (g.rmode == AXIS_DIRECT) {
        const axis_conv_t r = {(int)a.kh, (int)a.sh, (int)a.dh, s.rw.pad_first, s.rw.pad_last};
        _extract_w_depthwise(c, in, r, 0, s.cw, s.ows, &acc);
    } else if (g.rmode == AXIS_GATHER) {
        bool any = false;
        for (int64_t p = 0; p < g.khn; p++) {
            const int64_t ps = sec_start(a.kh, g.khn, p), pl = sec_len(a.kh, g.khn, p);
            tile_t sub;
            const gathered_t gv = gather_lines(a.dtype, in, true, s.ohs, pl, a.sh, ps, a.dh,
                                               s.rw.pad_first, c.rowbuf, &sub, true);
            if (!gv.any) continue;
            const axis_conv_t r = {(int)pl, (int)pl, 1, gv.pad_first, gv.pad_last};
            _extract_w_depthwise(c, sub, r, p, s.cw, s.ows, &acc);
            any = true;
        }
        if (!any) fill_unreached(c, &acc);
    } else {
        // One output row at a time.
        for (int64_t j = 0; j < s.ohs; j++) {
            dest_t part = fresh_dest(c.tmp_row, d4(s.nb, s.cs, 1, s.ows), a.dtype, acc.bias_done);
            tile_t sub;
            const gathered_t gv = gather_lines(a.dtype, in, true, 1, a.kh, 1, 0, a.dh,
                                               s.rw.pad_first - j * a.sh, c.rowbuf, &sub, true);
            if (gv.any) {
                const axis_conv_t r = {(int)a.kh, 1, 1, gv.pad_first, gv.pad_last};
                _extract_w_depthwise(c, sub, r, 0, s.cw, s.ows, &part);
            } else {
                fill_unreached(c, &part);
            }
            join(c, part, acc.addr + (local_addr_t)(j * s.ows * a.es), acc.stride, false);
        }
    }
    relu_and_limit(a, oa, acc.shape);
}

// Weights of one channel section: all kernel pieces, each in its slot of
// ceil(cs / 64) padded records per lane, a smaller piece packed at its own
// size inside the slot.
void load_weights_pieces(const dw_args &a, const special_geo_t &g, int64_t c0, int64_t cs) {
    const int64_t X = ceil_npu(a.c), K = ceil_npu(cs), rec = g.record;
    const int64_t lanes_used = std::min<int64_t>(a.c, kNpu);
    const int64_t lane_stride = X * g.pieces * rec;
    const bool even = a.kh % g.khp == 0 && a.kw % g.kwp == 0;
    if (even) {
        const dim4 shape = d4(g.pieces, lanes_used, K, rec);
        const dim4 ls = d4(K * rec, K * rec, rec, 1);
        const dim4 gs = d4(X * rec, lane_stride, rec, 1);
        const uint64_t off = (uint64_t)((c0 / kNpu) * rec * a.es);
        tpu_gdma_cpy_S2L(0, a.weight + off, &shape, &ls, &gs, a.dtype);
        return;
    }
    for (int64_t rp = 0; rp < g.khn; rp++) {
        for (int64_t cq = 0; cq < g.kwn; cq++) {
            const int64_t p = rp * g.kwn + cq;
            const int64_t own = sec_len(a.kh, g.khn, rp) * sec_len(a.kw, g.kwn, cq);
            const dim4 shape = d4(1, lanes_used, K, own);
            const dim4 ls = d4(K * own, K * own, own, 1);
            const dim4 gs = d4(X * rec, lane_stride, rec, 1);
            const uint64_t off = (uint64_t)((p * X + c0 / kNpu) * rec * a.es);
            tpu_gdma_cpy_S2L((local_addr_t)(p * K * rec * a.es), a.weight + off, &shape, &ls, &gs,
                             a.dtype);
        }
    }
}


void depthwise_special(const dw_args &a) {
    const special_geo_t g = special_geo(a);
    special_plan_t p{};
    if (!global_depthwise_data_split_special_case(a, g, &p)) return;

    const int64_t lanes = p.lanes;
    const int64_t w_region = lanes * g.w1 + (a.has_bias ? lanes * a.es : 0);
    int64_t at = abank(w_region);
    const int64_t rowbuf = at;
    if (g.rowbuf)
        at = abank(at + p.nslice * lanes * align_eu(p.ohslice * g.khp * p.iwslice, a.dtype) * a.es);
    const int64_t colbuf = at;
    if (g.colbuf) {
        const int64_t rows = g.rowbuf ? p.ohslice * g.khp : p.ihslice;
        at = abank(at + p.nslice * lanes * align_eu(p.owslice * g.kwp * rows, a.dtype) * a.es);
    }
    const int64_t isize = p.nslice * lanes * afs(p.ihslice, p.iwslice, a.dtype);
    const int64_t osize = p.nslice * lanes * afs(p.ohslice, p.owslice, a.dtype);
    const int64_t sum = at;
    if (g.multi) at = abank(at + osize);
    const int64_t in_ping = at, in_pong = abank(in_ping + isize);
    const int64_t out_ping = abank(in_pong + isize), out_pong = abank(out_ping + osize);
    // The per-line temporaries follow the output buffers.
    int64_t end = out_pong + osize;
    int64_t tmp_row = 0, tmp_col = 0;
    if (g.rmode == AXIS_PER_LINE) {
        tmp_row = abank(end);
        end = tmp_row + p.nslice * lanes * afs(1, p.owslice, a.dtype);
    }
    if (g.cmode == AXIS_PER_LINE) {
        tmp_col = abank(end);
        end = tmp_col + p.nslice * lanes * afs(p.ohslice, 1, a.dtype);
    }
    if (!req((uint64_t)end <= (uint64_t)lane_bytes(), kFnSpecial, __LINE__,
             qk::conv::kLayoutFitExpr))
        return;
    const local_addr_t in[2] = {(local_addr_t)in_ping, (local_addr_t)in_pong};
    const local_addr_t out[2] = {(local_addr_t)out_ping, (local_addr_t)out_pong};
    qk::conv::print_layout(in, out);

    special_ctx c;
    c.a = &a;
    c.geo = &g;
    c.rowbuf = (local_addr_t)rowbuf;
    c.colbuf = (local_addr_t)colbuf;
    c.sum = (local_addr_t)sum;
    c.tmp_row = (local_addr_t)tmp_row;
    c.tmp_col = (local_addr_t)tmp_col;
    c.bias_addr = (local_addr_t)(lanes * g.w1);
    const bool pieces_layout = a.sh > kMaxWindowStep || a.sw > kMaxWindowStep;
    dw_plan walk{};
    walk.csecs = 1;
    walk.cslice = a.c;
    walk.nsecs = p.nloops;
    walk.ohsecs = p.ohloops;
    walk.owsecs = p.owloops;
    const int64_t per_section = walk.nsecs * walk.ohsecs * walk.owsecs;
    int parity = 0;
    for (int64_t c0 = 0; c0 < a.c; c0 += kNpu * lanes) {
        const int64_t cs = std::min(kNpu * lanes, a.c - c0);
        c.cs = cs;
        dw_slice first = slice_at(a, walk, 0);
        first.c0 = c0;
        first.cs = cs;
        if (pieces_layout)
            load_weights_pieces(a, g, c0, cs);
        else
            load_section(a, first, 0, c.bias_addr);
        if (pieces_layout && a.has_bias) {
            const dim4 bshape = d4(1, cs, 1, 1);
            tpu_gdma_compact_S2L(c.bias_addr, a.bias + (uint64_t)c0 * (uint64_t)a.es, &bshape,
                                 a.dtype);
        }
        dw_slice prev{};
        for (int64_t j = 0; j < per_section; j++) {
            dw_slice s = slice_at(a, walk, j);
            s.c0 = c0;
            s.cs = cs;
            const int q = parity;
            load_slice(a, s, in[q]);
            if (tpu_is_parallel_state()) tpu_parallel_end();
            tpu_parallel_start();
            compute_special(c, s, in[q], out[q]);
            if (j > 0) store_slice(a, prev, out[1 - q]);
            parity = 1 - q;
            prev = s;
        }
        tpu_parallel_end();
        store_slice(a, prev, out[1 - parity]);
    }
}

}  // namespace

void nodechip_depthwise_normal(global_addr_t input_global_addr, global_addr_t weight_global_addr,
                               global_addr_t bias_global_addr, global_addr_t output_global_addr,
                               int n, int c, int ih, int iw, int kh, int kw, int stride_h,
                               int stride_w, int pad_top, int pad_bottom, int pad_left,
                               int pad_right, int dilation_h, int dilation_w, int has_bias,
                               int do_relu, float relu_upper_limit, data_type_t dtype) {
    const dim4 shape = {n, c, ih, iw};
    const dim2 kernel = {kh, kw}, stride = {stride_h, stride_w};
    const dim2 dilation = {dilation_h, dilation_w};
    const padding_t pad = {pad_top, pad_bottom, pad_left, pad_right};
    if (empty_call(shape)) return;
    check_geometry(kFnNormal, shape, kernel, stride, dilation, pad);
    const dw_args a = make_args(input_global_addr, weight_global_addr, bias_global_addr,
                                output_global_addr, shape, kernel, stride, dilation, pad,
                                has_bias != 0, do_relu != 0, relu_upper_limit, dtype);
    dw_plan p{};
    const bool large = stride_h > kMaxWindowStep || stride_w > kMaxWindowStep ||
                       dilation_h > kMaxWindowStep || dilation_w > kMaxWindowStep;
    if (large || !plan_normal(a, &p)) {
        nodechip_depthwise_float_special(input_global_addr, weight_global_addr, bias_global_addr,
                                         output_global_addr, &shape, &kernel, relu_upper_limit,
                                         &stride, &dilation, &pad, has_bias != 0, do_relu != 0,
                                         dtype);
        return;
    }
    run_normal(a, p);
}

int nodechip_depthwise(global_addr_t input_global_addr, global_addr_t weight_global_addr,
                       global_addr_t bias_global_addr, global_addr_t reserved,
                       global_addr_t output_global_addr, int n, int c, int ih, int iw, int kh,
                       int kw, int stride_h, int stride_w, int pad_top, int pad_bottom,
                       int pad_left, int pad_right, int unused_a, int unused_b, int dilation_h,
                       int dilation_w, int p, int q, int r, int s, int unused_c, int has_bias,
                       int do_relu, data_type_t dtype, float relu_upper_limit) {
    (void)unused_a;
    (void)unused_b;
    (void)unused_c;
    if (reserved != 0 || p != 0 || q != 0 || r != 1 || s != 0) return p | q;
    nodechip_depthwise_normal(input_global_addr, weight_global_addr, bias_global_addr,
                              output_global_addr, n, c, ih, iw, kh, kw, stride_h, stride_w,
                              pad_top, pad_bottom, pad_left, pad_right, dilation_h, dilation_w,
                              has_bias, do_relu, relu_upper_limit, dtype);
    return 0;
}

void qk::api_depthwise_normal_body(const void *record) {
    qk_api_depthwise_normal_t r;
    memcpy(&r, record, sizeof(r));
    nodechip_depthwise_normal(r.input_global_addr, r.weight_global_addr, r.bias_global_addr,
                              r.output_global_addr, r.n, r.c, r.h, r.w, r.kh, r.kw, r.stride_h,
                              r.stride_w, r.pad_top, r.pad_bottom, r.pad_left, r.pad_right,
                              r.dilation_h, r.dilation_w, r.has_bias, r.do_relu,
                              r.relu_upper_limit, tpu_type_convert((qk_data_type_t)r.dtype));
}


void nodechip_depthwise_float_special(global_addr_t input_global_addr,
                                      global_addr_t weight_global_addr,
                                      global_addr_t bias_global_addr,
                                      global_addr_t output_global_addr, const dim4 *shape,
                                      const dim2 *kernel, float relu_upper_limit,
                                      const dim2 *stride, const dim2 *dilation,
                                      const padding_t *pad, bool has_bias, bool do_relu,
                                      data_type_t dtype) {
    if (shape->n == 0) return;
    if (shape->c != 0)
        check_geometry(kFnSpecial, *shape, *kernel, *stride, *dilation, *pad);
    depthwise_special(make_args(input_global_addr, weight_global_addr, bias_global_addr,
                                output_global_addr, *shape, *kernel, *stride, *dilation, *pad,
                                has_bias, do_relu, relu_upper_limit, dtype));
}
