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
#include "conv_large_stride.h"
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

// Computes a depthwise convolution from global memory through local buffers, one slice at a time.
// The request body and nodechip_depthwise both end in nodechip_depthwise_normal, which checks the
// geometry, derives a dw_args and asks plan_normal for a cut. If the cut exists run_normal walks
// it; otherwise, or with a stride or dilation above 15, depthwise_special runs with a plan from
// the shared large-stride code. Both walks rebuild slices from a plain index with slice_at and
// share the load and store helpers, so a change to dw_slice or to the index order touches both.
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

// Channels are spread over 64 lanes, so sections are cut in multiples of 64 and each section
// starts again at the first lane.
constexpr int64_t kNpu = 64;
constexpr int kMaxWindowStep = 15;  // largest stride and dilation of one operation
const char *const kFnNormal = "nodechip_depthwise_normal";

// Bytes per lane of one buffer. The plan sizes its slices against this figure and run_normal
// spaces its eight buffers by it, so the two must stay in agreement.
int64_t buffer_bytes() { return 2 * bank_bytes(); }

inline dim4 d4(int64_t n, int64_t c, int64_t h, int64_t w) {
    return dim4{(int)n, (int)c, (int)h, (int)w};
}

// The arguments with the derived geometry.
struct dw_args {
    global_addr_t in, weight, bias, out;
    // kh_ext and kw_ext are the input lines a dilated kernel spans; oh and ow are the output
    // extents.
    int64_t n, c, ih, iw, kh, kw, sh, sw, dh, dw, kh_ext, kw_ext, oh, ow;
    padding_t pad;
    bool has_bias, do_relu;
    float limit;
    data_type_t dtype;
    // Bytes per element of dtype, used for both sizes and address offsets.
    int64_t es;
};

// The plan of the normal path.
struct dw_plan {
    // cslice is a multiple of 64 and may exceed what is left of the channels in the last section;
    // slice_at trims it.
    int64_t csecs, cslice;
    // Counts of cuts, not sizes. Rows and columns are cut in output space, and the input windows
    // follow from them.
    int64_t nsecs, ohsecs, owsecs;
};

// Sizes the slices; false when the two-bank budget cannot hold them.
bool plan_normal(const dw_args &a, dw_plan *p) {
    const int64_t B = buffer_bytes();
    // Saturating: a kernel past the int64 range in bytes does not fit.
    const int64_t kbytes = qk::gl::mul_sat(qk::gl::mul_sat(a.kh, a.kw), a.es);
    // One kernel is the smallest unit of a weight buffer. Past this test S is at least 1, so the
    // divisions by S below are defined.
    if (kbytes <= 0 || kbytes > B) return false;
    int64_t S = B / kbytes;
    // Channels per lane, rounded up: 100 channels give 2.
    const int64_t V = (a.c + kNpu - 1) / kNpu;
    if (S >= V) {
        p->csecs = 1;
        S = V;
    } else {
        // Rounded-up V / S. With V = 10 and S = 4 this gives 3 sections, and cslice becomes (9 / 3
        // + 1) * 64 = 256; 640 channels then split into 256, 256 and 128. No section is left
        // without channels, because (csecs - 1) * S stays below V.
        p->csecs = (V - 1) / S + 1;
    }
    // Spreads the channels over the sections again; the per-lane share never exceeds S, so sizes
    // computed with S stay upper bounds.
    p->cslice = ((V - 1) / p->csecs + 1) * kNpu;
    // Saturating: the image sizes come from the record.
    const int64_t in_img = mul_sat(S, afs(a.ih, a.iw, a.dtype));
    // Input and output have separate buffers of equal size, so the larger of the two images
    // decides how many fit.
    const int64_t out_img = mul_sat(S, afs(a.oh, a.ow, a.dtype));
    int64_t nslice = a.n;
    if (in_img > 0) nslice = std::min(nslice, B / in_img);
    if (out_img > 0) nslice = std::min(nslice, B / out_img);
    int64_t ohslice = a.oh, owslice = a.ow;
    // Zero here means that not even one image fits, so batch slices shrink to one image and the
    // image itself is cut.
    if (nslice < 1) {
        nslice = 1;
        // Elements per channel that fit after giving up eu - 1 for rounding up to whole EU rows.
        // With 4096 elements of room and 16 EUs avail is 4081, which rounds back up to 4096.
        const int64_t avail = B / (a.es * S) - tpu_eu_num(a.dtype) + 1;
        // Full-width rows are preferred; this needs room for at least one kernel height of them.
        if (avail / a.iw >= a.kh_ext) {
            // Turns input rows that fit into output rows. With avail 4081, iw 200, kh_ext 3 and sh
            // 2, 20 rows fit and give (20 - 3) / 2 + 1 = 9 output rows, which read 8 * 2 + 3 = 19.
            // The second bound keeps the output slice within its own buffer.
            ohslice = std::min((avail / a.iw - a.kh_ext) / a.sh + 1, avail / a.ow);
            owslice = a.ow;
        } else if (avail / a.kh_ext >= a.kw_ext) {
            // Full rows do not fit, so each slice makes one output row and the width is cut by the
            // same formula.
            ohslice = 1;
            owslice = std::min((avail / a.kh_ext - a.kw_ext) / a.sw + 1, avail);
        } else {
            // Not even a single kernel window fits, which sends the caller to the large-window
            // path.
            return false;
        }
        // Reached when one output row alone is longer than avail.
        if (ohslice < 1 || owslice < 1) return false;
    }
    // Rounded-up counts; a slice size above the extent still gives one section, as 10 rows with
    // room for 30 give 39 / 30 = 1.
    p->nsecs = (a.n + nslice - 1) / nslice;
    p->ohsecs = (a.oh + ohslice - 1) / ohslice;
    p->owsecs = (a.ow + owslice - 1) / owslice;
    return true;
}

// One slice of the walk.
struct dw_slice {
    // The parity of sec selects the weight and bias buffers; c0 and cs are the first channel and
    // the channel count.
    int64_t sec, c0, cs;
    bool first_of_section;
    int64_t b0, nb, oh0, ohs, ow0, ows;
    // Input rows and columns the slice reads, with the padding that falls to this slice alone.
    window_t rw, cw;
};

// Decodes j as a mixed-radix number with columns as the fastest digit. With 2 column, 3 row and 2
// batch cuts, j = 17 gives column 1, row 2, batch 0 and section 1. The result depends on nothing
// but its arguments, so each pipeline stage can rebuild its own slice.
dw_slice slice_at(const dw_args &a, const dw_plan &p, int64_t j) {
    dw_slice s;
    const int64_t ci = j % p.owsecs;
    j /= p.owsecs;
    const int64_t ri = j % p.ohsecs;
    j /= p.ohsecs;
    const int64_t bi = j % p.nsecs;
    s.sec = j / p.nsecs;
    // True once per channel section; run_normal loads the weights on it.
    s.first_of_section = ci == 0 && ri == 0 && bi == 0;
    s.c0 = s.sec * p.cslice;
    s.cs = std::min(p.cslice, a.c - s.c0);
    s.b0 = sec_start(a.n, p.nsecs, bi);
    s.nb = sec_len(a.n, p.nsecs, bi);
    s.oh0 = sec_start(a.oh, p.ohsecs, ri);
    s.ohs = sec_len(a.oh, p.ohsecs, ri);
    s.ow0 = sec_start(a.ow, p.owsecs, ci);
    s.ows = sec_len(a.ow, p.owsecs, ci);
    // Neighbouring windows may overlap, since the kernel reaches beyond the stride; the shared
    // input lines are simply loaded again.
    s.rw = qk::conv::slice_window(s.oh0, s.ohs, a.sh, a.kh_ext, a.pad.top, a.ih);
    s.cw = qk::conv::slice_window(s.ow0, s.ows, a.sw, a.kw_ext, a.pad.left, a.iw);
    return s;
}

dim4 input_shape_of(const dw_slice &s) { return d4(s.nb, s.cs, s.rw.len, s.cw.len); }

// Copies a box out of the packed n x c x h x w input, with strides that step over what lies
// outside it. For c = 64, a 10 x 10 image, b0 = 1, c0 = 0, row 2 and column 3, the offset is ((64
// * 10) + 2) * 10 + 3 = 6423 elements.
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

// Weights lie in global memory as one kh x kw kernel per channel, so a section is a contiguous run
// that starts c0 kernels in.
void load_section(const dw_args &a, const dw_slice &s, local_addr_t wdst, local_addr_t bdst) {
    const dim4 shape = d4(1, s.cs, a.kh, a.kw);
    dim4 lstride;
    // Compact, without EU alignment between kernels: plan_normal counts exactly kh * kw * es bytes
    // per kernel, and an aligned layout could overrun the buffer.
    tpu_compact_stride(&lstride, 0, &shape);
    const dim4 gstride = d4(a.c * a.kh * a.kw, a.kh * a.kw, a.kw, 1);
    const uint64_t off = (uint64_t)s.c0 * (uint64_t)(a.kh * a.kw) * (uint64_t)a.es;
    tpu_gdma_cpy_S2L(wdst, a.weight + off, &shape, &lstride, &gstride, a.dtype);
    if (!a.has_bias) return;
    const dim4 bshape = d4(1, s.cs, 1, 1);
    // One value of es bytes per channel, packed like the weights.
    tpu_gdma_compact_S2L(bdst, a.bias + (uint64_t)s.c0 * (uint64_t)a.es, &bshape, a.dtype);
}

// Mirror of load_slice on the output extents. Slices write disjoint boxes of the output, so their
// order does not affect the result.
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
    // load_slice skipped this slice, so the buffer still holds old data and must be cleared before
    // the convolution reads it.
    if (s.rw.empty || s.cw.empty) {
        scalar_t zero;
        zero.u32 = 0;  // 0 in every float type
        tpu_bdc_set_C(in, zero, &shape, nullptr, a.dtype);
    }
    // Padding comes from the slice's windows, not from a.pad, because an inner slice has real
    // neighbours where the layer has an edge.
    nodechip_depthwise_normal_local(in, w, b, out, &shape, (int)s.ohs, a.limit, (int)s.ows,
                                    (int)a.kh, (int)a.kw, (int)a.sh, (int)a.sw, s.rw.pad_first,
                                    s.rw.pad_last, s.cw.pad_first, s.cw.pad_last, (int)a.dh,
                                    (int)a.dw, a.has_bias ? 1 : 0, a.do_relu ? 1 : 0, a.dtype);
}

// Commands inside one parallel section may overlap in time, so the three stages must not share a
// buffer. Alternating by slice index, and by section index for weights, keeps them apart.
void run_normal(const dw_args &a, const dw_plan &p) {
    const local_addr_t B = (local_addr_t)buffer_bytes();
    const local_addr_t in[2] = {0, B}, w[2] = {2 * B, 3 * B}, b[2] = {4 * B, 5 * B};
    const local_addr_t out[2] = {6 * B, 7 * B};
    const int64_t total = p.csecs * p.nsecs * p.ohsecs * p.owsecs;
    // Two extra steps drain the pipeline: the last slice is loaded at total - 1, computed at total
    // and stored at total + 1.
    for (int64_t j = 0; j < total + 2; j++) {
        tpu_parallel_start();
        // Slice j - 2 was computed into the buffer of its own parity, which equals that of j,
        // while this step's compute writes the other one.
        if (j >= 2) store_slice(a, slice_at(a, p, j - 2), out[j % 2]);
        if (j >= 1 && j - 1 < total) {
            const dw_slice s = slice_at(a, p, j - 1);
            const int q = (int)(s.sec % 2);
            compute_slice(a, s, in[(j - 1) % 2], w[q], b[q], out[(j - 1) % 2]);
        }
        if (j < total) {
            const dw_slice s = slice_at(a, p, j);
            load_slice(a, s, in[j % 2]);
            // With 4 slices per section, step 4 loads the weights of section 1 into w[1] while
            // slice 3 still computes from w[0]. A single weight buffer would be overwritten under
            // that compute.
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
    // A kernel of 3 with dilation 2 spans 2 * 2 + 1 = 5 lines.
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

namespace ls = qk::conv::large_stride;

using qk::conv::cast_const;
using qk::conv::slice_t;
using qk::conv::tile_t;

const char *const kFnSpecial = "nodechip_depthwise_float_special";
const char *const kFnSplitSpecial = "global_depthwise_data_split_special_case";
constexpr int kWeightBanks = 9;  // banks the weights and bias of a section may take

// Hands the outcome back, so a caller has to test it or return on its own; a failed check alone
// need not stop the function.
bool req(bool ok, const char *func, int line, const char *expr) {
    return qk::conv::check_request(ok, QK_SRC_PATH, func, line, expr);
}

// One depthwise operation over an aligned input tile into out; it cannot add
// into its output.
void depthwise_op(const ls::layer_t &L, local_addr_t out, const tile_t &in, int64_t chans,
                  const dim2 &k, const padding_t &pad, const dim2 &st, const dim2 &dl,
                  local_addr_t weight, local_addr_t bias, bool with_bias, bool accumulate) {
    (void)chans;
    (void)accumulate;
    // Padding, stride and dilation are the ones passed in, which may differ from the layer's; only
    // the element type is taken from L.
    tpu_bdc_fp_depthwise2d(out, in.addr, weight, bias, &in.shape, &k, &pad, &st, &dl, L.idt,
                           with_bias);
}

// The depthwise convolution as the large-stride path takes it: every
// channel its own input, results and sums in dtype, records of one channel,
// nine banks for weights and bias.
ls::layer_t special_layer(const dw_args &a) {
    // Value-initialised, so a field not set below starts at zero.
    ls::layer_t L{};
    ls::take_window(&L, a);
    L.channels = a.c;
    L.channelwise = true;
    L.in_channels = 0;
    L.record_channels = 1;
    L.idt = a.dtype;
    L.tile_dt = a.dtype;
    L.odt = a.dtype;
    L.bias_es = a.es;
    L.weight_banks = kWeightBanks;
    L.has_bias = a.has_bias;
    L.do_relu = a.do_relu;
    L.result_add = false;
    L.limit = a.limit;
    L.partial_sum = true;
    L.tight_gather = true;
    L.fit_clamps_window = true;  // a candidate slice reads no line past the image
    L.op = depthwise_op;
    return L;
}

// Turns the outcome of the split into a printed reason and a failed check. The caller may use p
// only after true.
bool global_depthwise_data_split_special_case(const ls::layer_t &L, const ls::geo_t &g,
                                              ls::plan_t *p) {
    switch (ls::split(L, g, p)) {
    case ls::SPLIT_KERNEL_TOO_LARGE:
        puts("[ERR] Failed to split data, conv kernel is too large.");
        req(false, kFnSplitSpecial, __LINE__, "0");
        return false;
    case ls::SPLIT_DATA_TOO_LARGE:
        puts("[ERR] Failed to split data, data is too large.");
        req(false, kFnSplitSpecial, __LINE__, "0");
        return false;
    case ls::SPLIT_OK: break;
    }
    return true;
}

// The channel range is dropped here because section_t carries the channel count.
slice_t slice_of(const dw_slice &s) {
    slice_t t;
    t.b0 = s.b0;
    t.nb = s.nb;
    t.oh0 = s.oh0;
    t.ohs = s.ohs;
    t.ow0 = s.ow0;
    t.ows = s.ows;
    t.rw = s.rw;
    t.cw = s.cw;
    return t;
}

// Works one channel section at a time and overlaps commands inside it: the load of slice j runs
// beside the compute of j - 1 and the store of j - 2. Input and output each have two buffers,
// picked by parity.
void depthwise_special(const dw_args &a) {
    const ls::layer_t L = special_layer(a);
    const ls::geo_t g = ls::geometry(L);
    ls::plan_t p{};
    if (!global_depthwise_data_split_special_case(L, g, &p)) return;
    const ls::layout_t m = ls::lay_out(L, g, p);
    // Compared before any transfer is issued, since the addresses below all come from this layout.
    if (!req((uint64_t)m.end <= (uint64_t)lane_bytes(), kFnSpecial, __LINE__,
             qk::conv::kLayoutFitExpr))
        return;
    qk::conv::print_layout(m.in, m.out);

    const bool pieces_layout = ls::weights_in_pieces(L);
    dw_plan walk{};
    // One section over all channels makes slice_at walk only batch, rows and columns; c0 and cs
    // are overwritten after each call.
    walk.csecs = 1;
    walk.cslice = a.c;
    walk.nsecs = p.nloops;
    walk.ohsecs = p.ohloops;
    walk.owsecs = p.owloops;
    const int64_t per_section = walk.nsecs * walk.ohsecs * walk.owsecs;
    int parity = 0;
    // p.lanes is the channel count per lane. With 3 of them and 400 channels the sections hold
    // 192, 192 and 16.
    for (int64_t c0 = 0; c0 < a.c; c0 += kNpu * p.lanes) {
        const int64_t cs = std::min(kNpu * p.lanes, a.c - c0);
        const ls::section_t sec = {&L, &g, &m, cs};
        dw_slice first = slice_at(a, walk, 0);
        first.c0 = c0;
        first.cs = cs;
        // The previous section has closed its parallel section by now, so no compute still reads
        // the weights being replaced.
        if (pieces_layout)
            ls::load_weights_pieces(L, g, a.weight, 1, 0, c0, cs);
        else
            load_section(a, first, 0, m.bias);
        // load_section brings the bias along with the weights, so only the pieces layout needs
        // this separate load.
        if (pieces_layout && a.has_bias) {
            const dim4 bshape = d4(1, cs, 1, 1);
            tpu_gdma_compact_S2L(m.bias, a.bias + (uint64_t)c0 * (uint64_t)a.es, &bshape,
                                 a.dtype);
        }
        dw_slice prev{};
        for (int64_t j = 0; j < per_section; j++) {
            dw_slice s = slice_at(a, walk, j);
            s.c0 = c0;
            s.cs = cs;
            const int q = parity;
            // Issued before the open parallel section is closed, so it overlaps the previous
            // compute; it fills the buffer that compute does not read. For the first slice no
            // section is open and the load runs alone.
            load_slice(a, s, m.in[q]);
            // Closing here makes the load complete before the compute below reads it.
            if (tpu_is_parallel_state()) tpu_parallel_end();
            tpu_parallel_start();
            // A window without any real line: its one line is 0.
            if (s.rw.empty || s.cw.empty) {
                const dim4 shape = input_shape_of(s);
                tpu_bdc_set_C(m.in[q], cast_const(0.0f, a.dtype), &shape, nullptr, a.dtype);
            }
            ls::compute(sec, slice_of(s), m.in[q], m.out[q]);
            // The previous result sits in the other output buffer, so it can leave while this
            // slice is computed.
            if (j > 0) store_slice(a, prev, m.out[1 - q]);
            parity = 1 - q;
            prev = s;
        }
        // The last compute must finish before its result is stored.
        tpu_parallel_end();
        // parity was flipped after the last slice, so 1 - parity names the buffer it wrote.
        store_slice(a, prev, m.out[1 - parity]);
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
    // Comes before the derivation because plan_normal divides by strides and extents taken from
    // these arguments.
    check_geometry(kFnNormal, shape, kernel, stride, dilation, pad);
    const dw_args a = make_args(input_global_addr, weight_global_addr, bias_global_addr,
                                output_global_addr, shape, kernel, stride, dilation, pad,
                                has_bias != 0, do_relu != 0, relu_upper_limit, dtype);
    dw_plan p{};
    const bool large = stride_h > kMaxWindowStep || stride_w > kMaxWindowStep ||
                       dilation_h > kMaxWindowStep || dilation_w > kMaxWindowStep;
    // With a large window the plan is not even tried, and p stays unused on this branch.
    if (large || !plan_normal(a, &p)) {
        nodechip_depthwise_float_special(input_global_addr, weight_global_addr, bias_global_addr,
                                         output_global_addr, &shape, &kernel, relu_upper_limit,
                                         &stride, &dilation, &pad, has_bias != 0, do_relu != 0,
                                         dtype);
        return;
    }
    run_normal(a, p);
}

// The convolution is reached only with reserved, p, q and s at 0 and r at 1.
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

// The record must hold a full qk_api_depthwise_normal_t. Copying it first avoids reading fields
// through a pointer of unknown alignment.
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
    // Checks again under its own name, since this function can also be called directly.
    if (shape->c != 0)
        check_geometry(kFnSpecial, *shape, *kernel, *stride, *dilation, *pad);
    depthwise_special(make_args(input_global_addr, weight_global_addr, bias_global_addr,
                                output_global_addr, *shape, *kernel, *stride, *dilation, *pad,
                                has_bias, do_relu, relu_upper_limit, dtype));
}
