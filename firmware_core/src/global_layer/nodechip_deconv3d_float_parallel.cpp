// The grouped float transposed 3-D convolution of tensors in global memory,
// as a stride-1 convolution over the zero-inserted input: in height and
// width the tensor engine inserts the zeros and rotates the kernel, in depth
// the layer gathers each output plane's kd taps of the zero-inserted depth
// sequence as kd consecutive conv-input channels (zero channels where a tap
// meets no sample). When one output channel's weights exceed the weight
// area, the large-kernel body cuts the input channels into sections and sums
// their partial results in a local accumulator.
#include "nodechip_deconv3d_float_parallel.h"

#include <algorithm>
#include <cstdio>

#include "conv3d_pipeline.h"
#include "conv_pipeline.h"
#include "conv_quant_split.h"
#include "qk_kit.h"
#include "tpu_bdc_conv.h"
#include "tpu_bdc_eltwise.h"
#include "tpu_cast.h"
#include "tpu_kernel.h"

static constexpr const char *QK_SRC_PATH =
    "firmware_core/src/global_layer/nodechip_deconv3d_float_parallel";

namespace {

using qk::conv::abank;
using qk::conv::afs;
using qk::conv::cast_const;
using qk::conv::ceil_npu;
using qk::conv::d4;
using qk::conv::size_mul;
using qk::conv3d::buffers_t;
using qk::conv3d::geom;
using qk::conv3d::plan_t;

// Printed lines of the checks.
constexpr int kOkSliceLine = 34;
constexpr int kSplitLine = 121;
constexpr int kLayoutLine = 870;
constexpr int kDepthLine = 996;
constexpr int kOkSliceLargeLine = 162;
constexpr int kSplitLargeLine = 272;
constexpr int kLayoutLargeLine = 363;
constexpr int kDepthLargeLine = 512;

const char *const kFnMain = "nodechip_deconv3d_float_parallel";
const char *const kFnSplit = "split_deconv3d_float";
const char *const kFnLarge = "nodechip_deconv3d_float_parallel_large_kernel";
const char *const kFnSplitLarge = "split_deconv3d_float_large_kernel";
const char *const kDepthExpr =
    "slice_pad_t0 + (itslice - 1) * stride[0] + 1 + slice_pad_t1 == kt_ext";

constexpr int64_t kNpu = 64;
constexpr int64_t kWeightArea = 0x30000;  // 12 banks of 0x4000 bytes
constexpr int64_t kMaxSections = 0xffff;

using qk::ceil_div;

bool req(bool ok, const char *func, int line, const char *expr) {
    return qk::conv::check_request(ok, QK_SRC_PATH, func, line, expr);
}

// The most real samples a window of x positions of a zero-inserted domain
// with stride s can hold.
int64_t bound(int64_t x, int64_t s) { return x == 1 ? 1 : (x - 2) / s + 2; }

// The window of an output section in one dimension of the zero-inserted
// domain: the pad before the first sample, the first sample, the pad after
// the last one and the number of samples (zero or less: none).
struct window_t {
    int64_t pad0, first, pad1, samples;
};

window_t window(int64_t in, int64_t s, int64_t e, int64_t pad, int64_t o0, int64_t len) {
    const int64_t a = o0 - (e - 1 - pad);
    const int64_t x = a + len - 1 + e;
    const int64_t E = (in - 1) * s + 1;
    window_t w;
    w.pad0 = a < 0 ? -a : (s - a % s) % s;
    w.first = a <= 0 ? 0 : (a - 1) / s + 1;
    int64_t last;
    if (x <= E) {
        w.pad1 = (x - 1) % s;
        last = (x - 1) / s + 1;
    } else {
        w.pad1 = x - E;
        last = in;
    }
    w.samples = last - w.first;
    return w;
}

struct deconv_args {
    geom g;
    global_addr_t bias;
    bool has_bias, relu;
    float limit;
};

// One output slice: plane z of batch item b, its row and column sections,
// the windows of rows, columns and depth, and its slot in the slice order.
struct dslice_t : qk::conv3d::tile_pos {
    window_t rw, cw, dw;
    bool empty() const { return dw.samples < 1 || rw.samples < 1 || cw.samples < 1; }
    dim4 output_shape(int64_t o_len) const { return d4(1, o_len, h_len, w_len); }
};

void activate(const deconv_args &x, local_addr_t addr, const dim4 &shape, const dim4 *stride) {
    const data_type_t odt = x.g.odt;
    if (x.relu) tpu_bdc_max_C(addr, addr, cast_const(0.0f, odt), &shape, stride, stride, odt);
    if (x.limit > 0.0f)
        tpu_bdc_min_C(addr, addr, cast_const(x.limit, odt), &shape, stride, stride, odt);
}

// The depth gather of input channels ch0 .. ch0 + ch_len - 1 of the group
// into ch_len * kd conv-input channels: zero taps before the first sample,
// the samples (one DMA when depth stride and dilation are 1 or there is one
// sample, else one a sample that meets a tap, zero taps between), zero taps
// after the last. False when the depth relation fails with the switch off.
bool gather(const deconv_args &x, int64_t grp, int64_t ch0, int64_t ch_len, const dslice_t &s,
            local_addr_t dst, const char *fn, int line) {
    const geom &g = x.g;
    const int64_t rows = s.rw.samples, cols = s.cw.samples, C = ch_len * g.kd;
    const dim4 ls = qk::conv3d::aligned_channels(g.idt, rows, cols, C);
    auto at = [&](int64_t c) { return qk::conv3d::channel_addr(g.idt, rows, cols, dst, c); };
    const scalar_t zero = cast_const(0.0f, g.idt);
    auto zeros = [&](int64_t c, int64_t taps) {
        if (taps <= 0) return;
        const dim4 shape = d4(1, taps, rows, cols);
        tpu_gdma_set_C_local(at(c), zero, &shape, &ls, g.idt);
    };
    const int64_t t0 = s.dw.pad0, t1 = s.dw.pad1, it = s.dw.samples;
    const int64_t plane = g.ih * g.iw;
    // Saturating: three record extents can multiply past the int64 range.
    const dim4 src_stride = d4(qk::gl::mul_sat(qk::gl::mul_sat(g.ic, g.id), plane), plane, g.iw, 1);
    const int64_t lead = ceil_div(t0, g.dd);
    for (int64_t m = 0; m < ch_len; m++) {
        if (!req(t0 + (it - 1) * g.sd + 1 + t1 == g.ekd, fn, line, kDepthExpr)) return false;
        const int64_t q = m * g.kd;
        const uint64_t chan = (uint64_t)(s.b * g.ic + grp * g.ic_g + ch0 + m);
        auto src = [&](int64_t j) {
            const uint64_t off = (chan * (uint64_t)g.id + (uint64_t)(s.dw.first + j)) *
                                     (uint64_t)plane +
                                 (uint64_t)s.rw.first * (uint64_t)g.iw + (uint64_t)s.cw.first;
            return g.in + off * (uint64_t)g.es_in;
        };
        auto load = [&](int64_t tap, int64_t j, int64_t count) {
            const dim4 shape = d4(1, count, rows, cols);
            tpu_gdma_cpy_S2L(at(q + tap), src(j), &shape, &ls, &src_stride, g.idt);
        };
        if (t0 >= 1) zeros(q, lead);
        if ((g.sd == 1 && g.dd == 1) || it == 1) {
            load(lead, 0, it);
        } else {
            int64_t tap = lead;
            for (int64_t j = 0; j < it; j++) {
                const int64_t pos = t0 + j * g.sd;
                if (pos % g.dd == 0) load(tap++, j, 1);
                if (j < it - 1 && g.sd >= 2) {
                    // Taps strictly between this sample and the next.
                    const int64_t between = (pos + g.sd - 1) / g.dd - pos / g.dd;
                    zeros(q + tap, between);
                    tap += between;
                }
            }
        }
        if (t1 >= 1) {
            const int64_t tail = ceil_div(t1, g.dd);
            zeros(q + g.kd - tail, tail);
        }
    }
    return true;
}

// Walks one output-channel section's slices with input channels ch0 .. ch0 +
// ch_len - 1 of the group: the gather of each slice with samples, then
// compute(slice, input, output) and store(slice, output). False when a depth
// check failed with the switch off (nothing further is issued).
template <typename Compute, typename Store>
bool walk(const deconv_args &x, const plan_t &p, int64_t grp, int64_t ch0, int64_t ch_len,
          const buffers_t &buf, int *parity, const char *fn, int depth_line, Compute compute,
          Store store) {
    const geom &g = x.g;
    return qk::conv3d::walk_slices(
        g, p, parity,
        [&](const qk::conv3d::tile_pos &t) {
            dslice_t s;
            static_cast<qk::conv3d::tile_pos &>(s) = t;
            s.rw = window(g.ih, g.sh, g.ekh, g.top, t.h0, t.h_len);
            s.cw = window(g.iw, g.sw, g.ekw, g.left, t.w0, t.w_len);
            s.dw = window(g.id, g.sd, g.ekd, g.front, t.z, 1);
            return s;
        },
        [&](const dslice_t &s, int cur) {
            return s.empty() || gather(x, grp, ch0, ch_len, s, buf.in[cur], fn, depth_line);
        },
        [&](const dslice_t &s, int cur) { compute(s, buf.in[cur], buf.out[cur]); },
        [&](const dslice_t &s, int other) { store(s, buf.out[other]); });
}

// The convolution of a slice with samples: ch_len * kd conv-input channels.
void deconv_tile(const deconv_args &x, const dslice_t &s, local_addr_t ia, local_addr_t oa,
                 int64_t ch_len, int64_t o_len, local_addr_t bias_addr, bool bias) {
    const geom &g = x.g;
    const dim4 ishape = d4(1, ch_len * g.kd, s.rw.samples, s.cw.samples);
    const dim2 ins = {(int)(g.sh - 1), (int)(g.sw - 1)};
    const padding_t pad = {(int)s.rw.pad0, (int)s.rw.pad1, (int)s.cw.pad0, (int)s.cw.pad1};
    tpu_bdc_fp_conv2d_for_deconv2d(oa, ia, 0, bias_addr, &ishape, nullptr, (int)o_len,
                                   &g.kernel2, &ins, &pad, &g.dilation2, g.odt, g.idt, bias,
                                   false);
}

// ---- the first body ------------------------------------------------------------------------

// Bytes a lane of the accumulator: one slot per output slice of a section,
// each slot's channels from lane 0 (the tensor engine reads and writes its
// operands from one lane), so ceil(ocslice / 64) aligned planes a slot.
int64_t acc_term(const geom &g, int64_t ocslice, int64_t ohsecs, int64_t owsecs,
                 int64_t out_plane) {
    const int64_t slots = size_mul(size_mul(g.n, g.od), size_mul(ohsecs, owsecs));
    return size_mul(size_mul(ceil_npu(ocslice), slots), afs(1, out_plane, g.odt));
}

// The plan search of both bodies: per output channel `per` bytes of weights
// and bias in the 12-bank area (okslice checked at ok_line), in_channels
// conv-input channels in the input buffers, and with an accumulator the room
// for every output slice of a section; the sections are searched from the
// whole planes on, the input windows bounded by the samples they can hold.
// Fails "valid" at valid_line.
struct search_in {
    int64_t per, in_channels;
    bool accumulator;
    const char *fn;
    int ok_line, valid_line;
};

bool deconv_sections(const deconv_args &x, const search_in &q, plan_t *p) {
    const geom &g = x.g;
    const int64_t okslice = q.per > 0 ? kWeightArea / q.per : 0;
    if (!req(okslice > 0, q.fn, q.ok_line, "okslice > 0")) return false;
    int64_t ocsecs = 0, ocslice = 0;
    if (g.oc_g > 0) {
        ocsecs = std::min(ceil_div(g.oc_g, okslice * kNpu), kMaxSections);
        ocslice = ceil_div(g.oc_g, ocsecs);
        if (ocsecs >= 2) ocslice = ceil_div(ocslice, kNpu) * kNpu;
    }
    const int64_t lane = qk::conv::lane_bytes();
    const int64_t region = abank(size_mul(ceil_npu(ocslice), q.per));
    auto in_term = [&](int64_t plane) {
        return size_mul(ceil_npu(q.in_channels), afs(1, plane, g.idt));
    };
    auto out_term = [&](int64_t plane) {
        return size_mul(ceil_npu(ocslice), afs(1, plane, g.odt));
    };
    auto acc = [&](int64_t oh_s, int64_t ow_s, int64_t plane) {
        return q.accumulator ? abank(acc_term(g, ocslice, oh_s, ow_s, plane)) : 0;
    };
    const int64_t in_whole = size_mul(g.ih, g.iw), out_whole = size_mul(g.oh, g.ow);
    int64_t ohsecs = 1, owsecs = 1;
    const bool valid = qk::conv3d::search_sections(
        g.oh, g.ow, in_whole, out_whole,
        [&]() -> int64_t {
            if (!q.accumulator)
                return (in_term(in_whole) + out_term(out_whole)) / (lane - region) + 1;
            const int64_t room = lane - region - acc(1, 1, out_whole);
            const int64_t quot =
                room > 0 ? (in_term(in_whole) + out_term(out_whole) - 1) / room : -1;
            return quot < 0 ? 2 : quot + 2;
        },
        [&](int64_t in_plane, int64_t out_plane, int64_t oh_s, int64_t ow_s) {
            return region + 2 * abank(in_term(in_plane)) + 2 * abank(out_term(out_plane)) +
                       acc(oh_s, ow_s, out_plane) <=
                   lane;
        },
        [&](int64_t owslice) { return size_mul(g.ih, bound(owslice - 1 + g.ekw, g.sw)); },
        [&](int64_t ohslice) {
            return size_mul(bound(ohslice - 1 + g.ekh, g.sh), bound(g.ekw, g.sw));
        },
        &ohsecs, &owsecs,
        // Without an accumulator a slice and its window only shrink as the
        // counts grow, so a count that fits keeps fitting above it; the
        // accumulator grows with the counts, and its search walks them until
        // the accumulator of one-line slices alone, which only grows with
        // the counts, passes the lane.
        !q.accumulator,
        [&](int64_t oh_s, int64_t ow_s) { return region + acc(oh_s, ow_s, 1) > lane; });
    if (!req(valid, q.fn, q.valid_line, "valid")) return false;
    p->nsecs = g.n;
    p->ocsecs = ocsecs;
    p->ocslice = ocslice;
    p->ohsecs = ohsecs;
    p->owsecs = owsecs;
    p->ohslice = ceil_div(g.oh, ohsecs);
    p->owslice = ceil_div(g.ow, owsecs);
    p->rows = std::min(g.ih, bound(p->ohslice - 1 + g.ekh, g.sh));
    p->cols = std::min(g.iw, bound(p->owslice - 1 + g.ekw, g.sw));
    return true;
}

bool split_deconv3d_float(const deconv_args &x, int64_t wrow, plan_t *p) {
    const search_in q = {wrow + (x.has_bias ? 4 : 0), x.g.C, false, kFnSplit, kOkSliceLine,
                         kSplitLine};
    if (!deconv_sections(x, q, p)) return false;
    qk::conv3d::print_plan(*p);
    return true;
}

void load_bias(const deconv_args &x, int64_t grp, int64_t o0, int64_t o_len, local_addr_t at) {
    if (!x.has_bias) return;
    const dim4 shape = d4(1, o_len, 1, 1);
    tpu_gdma_compact_S2L(at, x.bias + (uint64_t)(grp * x.g.oc_g + o0) * 4, &shape, DT_FP32);
}

void deconv_main(const deconv_args &x, int64_t wrow) {
    const geom &g = x.g;
    plan_t p;
    if (!split_deconv3d_float(x, wrow, &p)) return;
    const int64_t lanes = ceil_npu(p.ocslice);
    const local_addr_t bias_addr = (local_addr_t)size_mul(lanes, wrow);
    buffers_t buf;
    if (!qk::conv3d::place_buffers(g, p, size_mul(lanes, wrow + (x.has_bias ? 4 : 0)), &buf,
                                   QK_SRC_PATH, kFnMain, kLayoutLine))
        return;
    if (g.n == 0) return;
    int parity = 0;
    qk::conv3d::for_each_oc_section(g, p, [&](int64_t grp, int64_t o0, int64_t o_len, bool) {
        qk::conv3d::load_weights(g, grp, o0, o_len, g.idt);
        load_bias(x, grp, o0, o_len, bias_addr);
        return walk(
            x, p, grp, 0, g.ic_g, buf, &parity, kFnMain, kDepthLine,
            [&](const dslice_t &s, local_addr_t ia, local_addr_t oa) {
                const dim4 oshape = s.output_shape(o_len);
                if (s.empty())
                    qk::conv3d::bias_plane(g, oa, bias_addr, x.has_bias, oshape);
                else
                    deconv_tile(x, s, ia, oa, g.ic_g, o_len, bias_addr, x.has_bias);
                activate(x, oa, oshape, nullptr);
            },
            [&](const dslice_t &s, local_addr_t src) {
                qk::conv3d::store(g, grp, o0, o_len, s.z, s.b, s.h0, s.h_len, s.w0, s.w_len, src,
                                  nullptr);
            });
    });
}

// ---- the large-kernel body ------------------------------------------------------------------

struct large_plan_t {
    plan_t p;
    int64_t icsecs, icslice, a_prime;
};

bool split_deconv3d_float_large_kernel(const deconv_args &x, int64_t wrow, large_plan_t *lp) {
    const geom &g = x.g;
    lp->icsecs = ceil_div(wrow, kWeightArea);
    lp->icslice = ceil_div(g.ic_g, lp->icsecs);
    lp->a_prime = ceil_div(g.C, lp->icsecs);
    if (g.idt != DT_FP32) lp->a_prime = ceil_div(lp->a_prime, 32) * 32;
    const search_in q = {size_mul(lp->a_prime, g.kh * g.kw * g.es_in) + (x.has_bias ? 4 : 0),
                         lp->a_prime, true, kFnSplitLarge, kOkSliceLargeLine, kSplitLargeLine};
    if (!deconv_sections(x, q, &lp->p)) return false;
    const int64_t ic_line[2] = {lp->icsecs, lp->icslice};
    qk::conv3d::print_plan(lp->p, ic_line);
    return true;
}

// The slot of a slice in the accumulator: its o_len channels from lane 0,
// in aligned ohslice x owslice planes, after the earlier slots' planes.
struct slot_t {
    local_addr_t addr;
    dim4 stride;
};

slot_t slot_of(const geom &g, const plan_t &p, local_addr_t acc, const dslice_t &s,
               int64_t o_len) {
    const int64_t plane = qk::conv::align_eu(p.ohslice * p.owslice, g.odt);
    const int64_t planes = ceil_npu(p.ocslice);
    slot_t r;
    r.addr = (local_addr_t)((uint64_t)acc +
                            (uint64_t)(s.slot * planes) * (uint64_t)(plane * g.es_out));
    r.stride = d4(ceil_npu(o_len) * plane, plane, s.w_len, 1);
    return r;
}

void load_weights_section(const geom &g, int64_t grp, int64_t o0, int64_t o_len, int64_t ic0,
                          int64_t ic_len) {
    const int64_t per_ch = g.kd * g.kh * g.kw, row = g.ic_g * per_ch;
    const dim4 shape = d4(1, o_len, ic_len * per_ch, 1);
    dim4 ls;
    tpu_compact_stride(&ls, 0, &shape);
    const dim4 gs = d4(row, row, 1, 1);
    const uint64_t off = (uint64_t)(grp * g.oc_g + o0) * (uint64_t)row + (uint64_t)(ic0 * per_ch);
    tpu_gdma_cpy_S2L(0, g.weight + off * (uint64_t)g.es_in, &shape, &ls, &gs, g.idt);
}

void deconv_large(const deconv_args &x, int64_t wrow) {
    const geom &g = x.g;
    large_plan_t lp;
    if (!split_deconv3d_float_large_kernel(x, wrow, &lp)) return;
    const plan_t &p = lp.p;
    const int64_t lanes = ceil_npu(p.ocslice);
    const int64_t sec_channels = lp.icslice * g.kd;
    const int64_t w_region = size_mul(lanes, size_mul(sec_channels, g.kh * g.kw * g.es_in));
    const local_addr_t bias_addr = (local_addr_t)w_region;
    const int64_t coeff_end = w_region + (x.has_bias ? lanes * 4 : 0);
    const int64_t isize = size_mul(ceil_npu(sec_channels), afs(p.rows, p.cols, g.idt));
    const int64_t osize = size_mul(lanes, afs(p.ohslice, p.owslice, g.odt));
    const int64_t in_ping = abank(coeff_end), in_pong = abank(in_ping + isize);
    const int64_t out_ping = abank(in_pong + isize), out_pong = abank(out_ping + osize);
    const int64_t acc = abank(out_pong + osize);
    const int64_t acc_end = acc + acc_term(g, p.ocslice, p.ohsecs, p.owsecs,
                                           p.ohslice * p.owslice);
    // The accumulator must stay inside the lane as well as the buffers.
    if (!req(out_pong + osize <= qk::conv::lane_bytes() && acc_end <= qk::conv::lane_bytes(),
             kFnLarge, kLayoutLargeLine, qk::conv::kLayoutFitExpr))
        return;
    buffers_t buf;
    buf.in[0] = (local_addr_t)in_ping;
    buf.in[1] = (local_addr_t)in_pong;
    buf.out[0] = (local_addr_t)out_ping;
    buf.out[1] = (local_addr_t)out_pong;
    qk::conv::print_layout(buf.in, buf.out);
    qk::conv::print_addr("out pong", (uint32_t)acc, true);
    if (g.n == 0) return;

    int parity = 0;
    qk::conv3d::for_each_oc_section(g, p, [&](int64_t grp, int64_t o0, int64_t o_len, bool) {
        for (int64_t j = 0; j < lp.icsecs; j++) {
            const int64_t ic0 = j * lp.icslice;
            const int64_t ic_len = std::min(lp.icslice, g.ic_g - ic0);
            if (ic_len <= 0) continue;
            const bool last = j == lp.icsecs - 1 || ic0 + ic_len >= g.ic_g;
            load_weights_section(g, grp, o0, o_len, ic0, ic_len);
            load_bias(x, grp, o0, o_len, bias_addr);
            const bool ok = walk(
                x, p, grp, ic0, ic_len, buf, &parity, kFnLarge, kDepthLargeLine,
                [&](const dslice_t &s, local_addr_t ia, local_addr_t oa) {
                    const dim4 oshape = s.output_shape(o_len);
                    if (s.empty())
                        tpu_bdc_set_C(oa, cast_const(0.0f, g.odt), &oshape, nullptr, g.odt);
                    else
                        deconv_tile(x, s, ia, oa, ic_len, o_len, 0, false);
                    const slot_t sl = slot_of(g, p, (local_addr_t)acc, s, o_len);
                    if (j == 0)
                        tpu_bdc_cpy(sl.addr, oa, &oshape, &sl.stride, nullptr, g.odt);
                    else
                        tpu_bdc_fp_add(sl.addr, sl.addr, oa, &oshape, &sl.stride,
                                       &sl.stride, nullptr, g.odt);
                    if (!last) return;
                    if (x.has_bias) {
                        const dim4 per_channel = {0, 1, 0, 0};
                        tpu_bdc_fp_add(sl.addr, sl.addr, bias_addr, &oshape, &sl.stride,
                                       &sl.stride, &per_channel, g.odt);
                    }
                    activate(x, sl.addr, oshape, &sl.stride);
                },
                [&](const dslice_t &s, local_addr_t) {
                    if (!last) return;
                    const slot_t sl = slot_of(g, p, (local_addr_t)acc, s, o_len);
                    qk::conv3d::store(g, grp, o0, o_len, s.z, s.b, s.h0, s.h_len, s.w0,
                                      s.w_len, sl.addr, &sl.stride);
                });
            if (!ok) return false;
            if (last) break;
        }
        return true;
    });
}

// The arguments with the transposed output sizes.
deconv_args make_deconv(global_addr_t in, global_addr_t weight, global_addr_t bias,
                        global_addr_t out, const int *shape, int groups, int output_c,
                        const int *kernel, const int *stride, const int *dilation, const int *pad,
                        const int *output_padding, bool has_bias, bool if_relu,
                        data_type_t idt, data_type_t odt, float limit) {
    deconv_args x;
    x.g = qk::conv3d::make_geom(in, weight, out, shape, groups, output_c, kernel, stride,
                                dilation, pad, idt, odt, odt);
    geom &g = x.g;
    g.od = qk::conv3d::transposed_len(g.id, g.front, g.back, g.kd, g.sd, g.dd, output_padding[0]);
    g.oh = qk::conv3d::transposed_len(g.ih, g.top, g.bottom, g.kh, g.sh, g.dh, output_padding[1]);
    g.ow = qk::conv3d::transposed_len(g.iw, g.left, g.right, g.kw, g.sw, g.dw, output_padding[2]);
    x.bias = bias;
    x.has_bias = has_bias;
    x.relu = if_relu;
    x.limit = limit;
    return x;
}

}  // namespace

void nodechip_deconv3d_float_parallel_large_kernel(
    global_addr_t input_global_addr, global_addr_t weight_global_addr,
    global_addr_t bias_global_addr, global_addr_t output_global_addr, const int *input_shape,
    int groups, int output_c, const int *kernel, const int *stride, const int *dilation,
    const int *pad, const int *output_padding, bool has_bias, bool if_relu,
    data_type_t input_dtype, data_type_t output_dtype, float upper_limit) {
    qk::conv3d::check_geometry(QK_SRC_PATH, kFnLarge, input_shape, groups, output_c, kernel,
                               stride, dilation, pad, output_padding);
    // The section weights are read as plain FP32 rows.
    if (!req(input_dtype == DT_FP32, kFnLarge, __LINE__, "input_dtype == DT_FP32")) return;
    const deconv_args x =
        make_deconv(input_global_addr, weight_global_addr, bias_global_addr, output_global_addr,
                    input_shape, groups, output_c, kernel, stride, dilation, pad, output_padding,
                    has_bias, if_relu, input_dtype, output_dtype, upper_limit);
    deconv_large(x, qk::conv3d::weight_bytes(x.g));
}

void nodechip_deconv3d_float_parallel(global_addr_t input_global_addr,
                                      global_addr_t weight_global_addr,
                                      global_addr_t bias_global_addr,
                                      global_addr_t output_global_addr, const int *input_shape,
                                      int groups, int output_c, const int *kernel,
                                      const int *stride, const int *dilation, const int *pad,
                                      const int *output_padding, bool has_bias, bool if_relu,
                                      data_type_t input_dtype, data_type_t output_dtype,
                                      float upper_limit) {
    qk::conv3d::check_geometry(QK_SRC_PATH, kFnMain, input_shape, groups, output_c, kernel,
                               stride, dilation, pad, output_padding);
    const deconv_args x =
        make_deconv(input_global_addr, weight_global_addr, bias_global_addr, output_global_addr,
                    input_shape, groups, output_c, kernel, stride, dilation, pad, output_padding,
                    has_bias, if_relu, input_dtype, output_dtype, upper_limit);
    const int64_t wrow = qk::conv3d::weight_bytes(x.g);
    // 0x30000 / Wrow is 0: one output channel's weights exceed the area.
    if (wrow > kWeightArea) {
        nodechip_deconv3d_float_parallel_large_kernel(
            input_global_addr, weight_global_addr, bias_global_addr, output_global_addr,
            input_shape, groups, output_c, kernel, stride, dilation, pad, output_padding,
            has_bias, if_relu, input_dtype, output_dtype, upper_limit);
        return;
    }
    deconv_main(x, wrow);
}
