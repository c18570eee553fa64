// The 8-bit transposed convolutions of tensors in global memory. Each is a
// stride-1 convolution over the input with stride - 1 lines inserted between
// neighbouring rows and columns, padded by (dilated kernel - 1 - pad), with
// the kernel rotated by 180 degrees; the tensor engine's transposed forms do
// the insertion and the rotation. The layer cuts the output into tiles and
// works out, per tile, the input rows and columns it reads and the pads and
// inserted lines at its edges. Both bodies share the split and the tiling
// loop and differ in the operation run per tile and what follows it.
#include "nodechip_deconv_quant.h"

#include <algorithm>

#include "conv3d_pipeline.h"
#include "conv_pipeline.h"
#include "conv_quant_split.h"
#include "deconv_quant_tile.h"
#include "global_layer_util.h"
#include "tpu_bdc_act.h"
#include "tpu_bdc_conv.h"
#include "tpu_bdc_eltwise.h"
#include "tpu_bdc_int.h"
#include "tpu_bdc_pool.h"
#include "tpu_cast.h"
#include "tpu_kernel.h"

// Streams 8-bit deconvolutions tile by tile through the lanes' local memory. The two entry points
// fill one deconv_t through make, set the fields in which the symmetric and asymmetric forms
// differ, and hand it to run. There split_deconv_quant picks the section counts, place turns them
// into local addresses, and the loop takes a tile through load or fill, compute and store. Two
// input and two output buffers alternate, so a tile's compute overlaps the store of the tile
// before and the load of the tile after. That overlap rests on the exact order of the parallel
// start and end calls in run.
static constexpr const char *QK_SRC_PATH = "firmware_core/src/global_layer/nodechip_deconv_quant";

namespace {

using qk::conv::abank;
using qk::conv::afs;
using qk::conv::ceil_npu;
using qk::conv::conv_args;
using qk::conv::d4;
using qk::conv::sec_len;
using qk::conv::sec_start;
using qk::conv::size_mul;
using qk::conv::slice_t;
using qk::deconv::align_up;
using qk::deconv::ceil_div;
using qk::deconv::kNpu;
using qk::deconv::axis_t;
using qk::deconv::lines_for;
using qk::deconv::out_view;
using qk::deconv::spread;
using qk::deconv::tile_t;
using qk::deconv::view_of;

const char *const kFnSym = "nodechip_deconv_quant_sym_parallel";
const char *const kFnAsym = "nodechip_deconv_quant_asym_parallel";
const char *const kFnSplit = "split_deconv_quant";

// Callers leave early when this returns false, so a failed request has to be passed up and not
// ignored.
bool req(bool ok, const char *func, int line, const char *expr) {
    return qk::conv::check_request(ok, QK_SRC_PATH, func, line, expr);
}

scalar_t int_const(int v, data_type_t dtype) {
    scalar_t s;
    s.s32 = v;
    return tpu_cast(s, dtype, DT_INT32, RM_HALF_AWAY_FROM_ZERO);
}


// One request in the form both bodies share. make fills the common part with constant zero points
// and pads as defaults; an entry point then overwrites what its form needs before it calls run.
struct deconv_t {
    conv_args a;  // geometry; oh and ow are the transposed sizes
    bool asym, depthwise;
    // 1 for a depthwise layer, which is computed as a single group covering all its channels;
    // otherwise the real group count.
    int64_t groups_run;
    int64_t ih_ext, iw_ext, pt_eq, pl_eq;
    // symmetric
    uint8_t rshift;
    // asymmetric
    global_addr_t kzp_addr, pi_addr;
    // When a flag is set, the matching value below is used and the table address above is not
    // read.
    bool kzp_const, pi_const;
    int kzp_val, pad_val, ins_val;
    data_type_t kdt;
    data_type_t conv_dt;  // what the convolution writes (the accumulator)
    data_type_t buf_dt;   // what the tile holds after the bias, and is stored
    // Upper clamp on the result; zero or a negative value means no clamp.
    int limit;
    const char *fn;
};


// ---- split -------------------------------------------------------------------------------

struct plan_t {
    // Section counts come from split_deconv_quant. Of the slice sizes below, it sets just ocslice;
    // run derives the others from the counts and recomputes ocslice.
    int64_t nsecs, ohsecs, owsecs, ocsecs;
    int64_t nslice, ohslice, owslice, ocslice;
};

bool split_deconv_quant(const deconv_t &d, plan_t *p) {
    const conv_args &a = d.a;
    const int64_t ic_s = d.depthwise ? a.ic : a.ic_g, oc_s = d.depthwise ? a.oc : a.oc_g;
    const int64_t A = qk::conv::channel_block(a.idt);
    const int64_t es_in = tpu_data_type_size(a.idt);
    const int64_t es_b = a.has_bias ? tpu_data_type_size(a.bdt) : 0;
    // Images are taken one at a time, so the sizes below need no batch factor. An empty batch
    // gives zero sections, which run has to allow for when it divides.
    p->nsecs = a.n;
    p->ohsecs = p->owsecs = 1;
    // Weight bytes of one output channel: an ordinary kernel spans the input channels rounded up
    // to a block of A, a depthwise kernel has a single kh x kw plane.
    const int64_t per_ch = size_mul((d.depthwise ? 1 : align_up(ic_s, A)), a.kh * a.kw * es_in);
    auto wb = [&](int64_t ocs) { return size_mul(ceil_npu(ocs), per_ch + es_b); };
    const int64_t ocslice = qk::deconv::split_channels(oc_s, wb, &p->ocsecs);
    p->ocslice = ocslice;
    const int64_t K = d.kzp_const ? 0 : ceil_npu(ic_s);
    const int64_t P = d.pi_const ? 0 : 2 * ceil_npu(ic_s);
    const int64_t coeff = abank(wb(ocslice) + K + P);
    const int64_t lane = qk::conv::lane_bytes();
    // The asymmetric body may take in one more input line at each end of a
    // window and compute up to stride - 1 more output lines there.
    const int64_t xi = d.asym ? 2 : 0;
    // Extra output lines at both ends together: a stride of 3 gives 2 * (3 - 1) = 4. Leaving them
    // out would accept slices whose asymmetric output overruns its buffer.
    const int64_t xh = d.asym ? 2 * (a.sh - 1) : 0, xw = d.asym ? 2 * (a.sw - 1) : 0;
    auto in_t = [&](int64_t h, int64_t w) {
        return size_mul(afs(1, size_mul(h, w), a.idt), ceil_npu(ic_s));
    };
    auto out_t = [&](int64_t h, int64_t w) {
        return size_mul(afs(1, size_mul(h + xh, w + xw), d.buf_dt), ceil_npu(ocslice));
    };
    // Both input and both output buffers count in full, because while one of a pair is in use by
    // the compute, the other is being loaded or stored.
    auto fits = [&](int64_t in, int64_t out) {
        return coeff + 2 * abank(in) + 2 * abank(out) <= lane;
    };
    int64_t in = in_t(a.ih, a.iw), out = out_t(a.oh, a.ow);
    bool valid = fits(in, out);
    // A slice only shrinks as its count grows, so a count that fits keeps
    // fitting above it: the first count that fits is found by halving (the
    // transposed extents of a record run to 2^62 lines). Without one the
    // count is the first whose slice is one line.
    if (!valid) {
        // A single output row cannot be cut further, so this case goes straight to the width split
        // with valid still false.
        if (a.oh == 1) {
            p->ohsecs = 1;
        } else {
            // The search starts from the unsplit bytes over the room left by the coefficients: 300
            // KB into 100 KB free starts at 300 / 100 + 1 = 4 sections. If the coefficients alone
            // fill the lane, it starts at one row per section, and no count can fit.
            const int64_t first = lane > coeff ? (in + out) / (lane - coeff) + 1 : a.oh;
            // Keeps the range from being empty when the starting count exceeds the number of rows.
            // The result may then be more sections than rows; run skips the empty ones.
            const int64_t last = std::max(first, a.oh);
            const int64_t s = qk::gl::smallest_fitting(first, last, [&](int64_t k) {
                const int64_t ohslice = ceil_div(a.oh, k);
                return fits(in_t(lines_for(a.kh_ext, ohslice, a.sh) + xi, a.iw),
                            out_t(ohslice, a.ow));
            });
            // A result past last means that no count fits. The count is then clamped to last,
            // which leaves one row per section for the width split to work from.
            valid = s <= last;
            p->ohsecs = std::min(s, last);
        }
    }
    // Columns are cut only after rows, once a single output row at full width still does not fit.
    // The input window is then sized for one output row, and if one column fails too the request
    // is refused.
    if (!valid && a.ow != 1) {
        const int64_t rows1 = lines_for(a.kh_ext, 1, a.sh);
        const int64_t s = qk::gl::smallest_fitting(1, a.ow, [&](int64_t k) {
            const int64_t owslice = ceil_div(a.ow, k);
            return fits(in_t(rows1 + xi, lines_for(a.kw_ext, owslice, a.sw) + xi),
                        out_t(1, owslice));
        });
        valid = s <= a.ow;
        p->owsecs = std::min(s, a.ow);
    }
    return req(valid, kFnSplit, __LINE__, "valid");
}

// ---- layout ------------------------------------------------------------------------------

struct layout_t {
    // Local addresses. The weights have no field because they sit at address 0, where the load
    // writes them and the compute calls read them.
    local_addr_t bias, kzp, pi;
    local_addr_t in[2], out[2];
    int64_t rows, cols;  // input buffer rows and columns
};

// Lays out weights, bias, zero points, pairs, then the two input and two output buffers, in that
// order. The sizes must match what load_coefficients and the tile code write, or one region runs
// into the next.
bool place(const deconv_t &d, const plan_t &p, layout_t *l) {
    const conv_args &a = d.a;
    const int64_t lanes = ceil_npu(p.ocslice);
    const int64_t wdt_es = tpu_data_type_size(a.wdt);
    const int64_t W = d.depthwise
                          ? size_mul(lanes, a.kh * a.kw * wdt_es)
                          : size_mul(size_mul(lanes, a.ic_al), a.kh * a.kw * wdt_es);
    const int64_t Bz = a.has_bias ? lanes * tpu_data_type_size(a.bdt) : 0;
    const int64_t K = d.kzp_const ? 0 : lanes * tpu_data_type_size(d.kdt);
    // Two values per input channel, the pad and the insert value side by side.
    const int64_t P = d.pi_const ? 0 : 2 * ceil_npu(a.ic_g) * a.es_in;
    // The tensor engine reads the bias, the zero points and the pairs at a
    // multiple of their element size; the depthwise weights (kh x kw bytes a
    // channel) may end anywhere.
    const int64_t bias_at = a.has_bias ? align_up(W, tpu_data_type_size(a.bdt)) : W;
    // With one depthwise channel per lane, a 3 x 3 kernel of 8-bit weights ends at byte 9, so a
    // 32-bit bias starts at 12 and ends at 16.
    l->bias = (local_addr_t)bias_at;
    const int64_t kzp_at = d.kzp_const ? bias_at + Bz
                                       : align_up(bias_at + Bz, tpu_data_type_size(d.kdt));
    const int64_t pi_at = d.pi_const ? kzp_at + K : align_up(kzp_at + K, 2 * a.es_in);
    l->kzp = (local_addr_t)kzp_at;
    l->pi = (local_addr_t)pi_at;
    // The asymmetric body may take in one more input line at each end of a
    // window and compute up to stride - 1 more output lines there.
    const int64_t more = d.asym ? 2 : 0;
    // A window holds at most the whole input, so small images do not reserve rows that cannot
    // exist.
    l->rows = std::min(a.ih, lines_for(a.kh_ext, p.ohslice, a.sh) + more);
    l->cols = std::min(a.iw, lines_for(a.kw_ext, p.owslice, a.sw) + more);
    // The buffer has to hold the extra computed rows as well as the stored ones: 8 rows at stride
    // 2 need 8 + 2 * (2 - 1) = 10 in the asymmetric body.
    const int64_t orows = p.ohslice + (d.asym ? 2 * (a.sh - 1) : 0);
    const int64_t ocols = p.owslice + (d.asym ? 2 * (a.sw - 1) : 0);
    const int64_t I = size_mul(size_mul(afs(l->rows, l->cols, a.idt), ceil_npu(a.ic_g)), p.nslice);
    const int64_t O = size_mul(size_mul(afs(orows, ocols, d.buf_dt), lanes), p.nslice);
    const int64_t in0 = abank(pi_at + P), in1 = abank(in0 + I);
    const int64_t out0 = abank(in1 + I), out1 = abank(out0 + O);
    // The final bound uses the real offsets with their alignment gaps, not the estimate made
    // during the split. Nothing has been issued yet when it fails.
    if (!req(out1 + O <= qk::conv::lane_bytes(), d.fn, __LINE__, qk::conv::kLayoutFitExpr))
        return false;
    l->in[0] = (local_addr_t)in0;
    l->in[1] = (local_addr_t)in1;
    l->out[0] = (local_addr_t)out0;
    l->out[1] = (local_addr_t)out1;
    return true;
}

// ---- per tile ----------------------------------------------------------------------------

tile_t make_tile(const deconv_t &d, const slice_t &s) {
    const conv_args &a = d.a;
    const qk::deconv::tile_geom tg = {a.kh_ext, a.kw_ext, a.sh, a.sw, a.ih,
                                      a.iw,     d.pt_eq,  d.pl_eq, a.ic_g, d.asym};
    return qk::deconv::make_tile(tg, s);
}



// The buffer may hold more lines than the slice asks for, so the source address and stride come
// from view_of, while the destination steps through the full output tensor.
void store_tile(const deconv_t &d, int64_t g, int64_t oc0, int64_t ocs, const tile_t &t,
                local_addr_t buf) {
    const conv_args &a = d.a;
    const out_view v = view_of(t, ocs, a.odt, buf);
    const dim4 shape = d4(t.s.nb, ocs, t.s.ohs, t.s.ows);
    const dim4 stride = qk::conv::output_stride(a);
    tpu_gdma_cpy_L2S(a.out + qk::conv::output_offset(a, g, oc0, t.s, a.es_out), v.addr, &shape,
                     &stride, &v.stride, a.odt);
}

void load_window(const deconv_t &d, int64_t g, const tile_t &t, local_addr_t dst) {
    const conv_args &a = d.a;
    // Saturating: three record extents can multiply past the int64 range.
    const dim4 src_stride =
        d4(qk::gl::mul_sat(a.ic, qk::gl::mul_sat(a.ih, a.iw)), a.ih * a.iw, a.iw, 1);
    const uint64_t plane = (uint64_t)(a.ih * a.iw);
    // The offset is in elements and is scaled to bytes in the copy. With 4 channels of 5 x 6,
    // image 1, group 0, row 2 and column 3 give 1 * 4 * 30 + 2 * 6 + 3 = 135.
    const uint64_t off = (uint64_t)t.s.b0 * (uint64_t)a.ic * plane +
                         (uint64_t)(g * a.ic_g) * plane + (uint64_t)t.rw.first * (uint64_t)a.iw +
                         (uint64_t)t.cw.first;
    tpu_gdma_cpy_S2L(dst, a.in + off * (uint64_t)a.es_in, &t.ishape, nullptr, &src_stride, a.idt);
}

// The lines of a window without a real line: 0 in the symmetric body, the
// pad or insert value (per channel from the pair table) in the asymmetric one.
void fill_window(const deconv_t &d, const layout_t &l, const tile_t &t, local_addr_t dst) {
    const conv_args &a = d.a;
    if (!d.asym || d.pi_const) {
        int v = 0;
        // The constant depthwise operation takes one fill value, the pad value, so a depthwise
        // window is filled with that as well; other layers tell pad lines from inserted ones.
        if (d.asym) v = (t.fill_pad || d.depthwise) ? d.pad_val : d.ins_val;
        tpu_bdc_set_C(dst, int_const(v, a.idt), &t.ishape, nullptr, a.idt);
        return;
    }
    // A channel stride of 2 steps from one pair to the next within a lane, and the zero row and
    // column strides spread one value over the whole window.
    const dim4 per_channel = {0, 2, 0, 0};
    // The pad value comes first in a pair, so the insert value lies one element further on.
    const local_addr_t src = l.pi + (t.fill_pad ? 0 : (local_addr_t)a.es_in);
    tpu_bdc_cpy(dst, src, &t.ishape, nullptr, &per_channel, a.idt);
}

void compute_sym(const deconv_t &d, const layout_t &l, const tile_t &t, local_addr_t in,
                 local_addr_t out, int64_t ocs) {
    const conv_args &a = d.a;
    if (d.depthwise) {
        tpu_bdc_int8_depthwise_for_deconv2d(out, in, 0, l.bias, int_const(0, a.idt), &t.ishape,
                                            &a.kernel, &t.pad, &t.ins, &a.dilation, a.odt, a.idt,
                                            a.wdt, a.bdt, d.rshift, a.has_bias, a.do_relu,
                                            RM_HALF_UP);
    } else {
        tpu_bdc_int8_sym_quant_conv2d_for_deconv2d(out, in, 0, l.bias, &t.ishape, nullptr,
                                                   (int)ocs, &a.kernel, &t.ins, &t.pad,
                                                   &a.dilation, a.odt, a.idt, a.wdt, a.bdt,
                                                   d.rshift, a.has_bias, a.do_relu);
    }
    spread(out, ocs, t, a.odt);
    // Here the clamp does not depend on do_relu, whereas compute_asym applies it only together
    // with the relu. It works on values already shifted and converted to the output type.
    if (d.limit > 0) {
        dim4 oshape = t.oshape;
        oshape.c = (int)ocs;
        tpu_bdc_min_C(out, out, int_const(d.limit, a.odt), &oshape, nullptr, nullptr, a.odt);
    }
}

bool compute_asym(const deconv_t &d, const layout_t &l, const tile_t &t, local_addr_t in,
                  local_addr_t out, int64_t ocs) {
    const conv_args &a = d.a;
    const data_type_t acc = d.buf_dt;
    const data_type_t conv = d.conv_dt;
    dim4 oshape = t.oshape;
    oshape.c = (int)ocs;
    if (d.depthwise) {
        // The depthwise operations below take no kernel zero point, so anything but a constant 0
        // is refused. The condition depends on the request alone, so it fails on the first tile or
        // not at all.
        if (!req(d.kzp_const && d.kzp_val == 0, d.fn, __LINE__, "kzp_is_const && kzp_val == 0"))
            return false;
        if (!d.pi_const)
            tpu_bdc_int8_pc_pad_depthwise_for_deconv2d(out, in, 0, l.bias, l.pi, &t.ishape,
                                                       &a.kernel, &t.pad, &t.ins, &a.dilation,
                                                       acc, a.idt, a.wdt, a.bdt, 0, a.has_bias,
                                                       false, RM_HALF_UP);
        else
            tpu_bdc_int8_depthwise_for_deconv2d(out, in, 0, l.bias, int_const(d.pad_val, a.idt),
                                                &t.ishape, &a.kernel, &t.pad, &t.ins,
                                                &a.dilation, acc, a.idt, a.wdt, a.bdt, 0,
                                                a.has_bias, false, RM_HALF_UP);
        // The depthwise operations add the bias themselves and write buf_dt directly, with a shift
        // of 0 and no relu.
        spread(out, ocs, t, acc);
    } else {
        if (d.kzp_const)
            tpu_bdc_int8_asym_quant_conv2d_for_deconv2d(
                out, in, 0, int_const(d.kzp_val, d.kdt), int_const(d.pad_val, a.idt),
                int_const(d.ins_val, a.idt), &t.ishape, nullptr, (int)ocs, &a.kernel, &t.ins,
                &t.pad, &a.dilation, conv, a.idt, a.wdt, d.kdt, false);
        else
            tpu_bdc_int8_asym_pc_quant_conv2d_for_deconv2d(
                out, in, 0, l.kzp, l.pi, &t.ishape, nullptr, (int)ocs, &a.kernel, &t.ins, &t.pad,
                &a.dilation, conv, a.idt, a.wdt, d.kdt, false);
        // These lines still have the convolution's own type; the bias addition below is what turns
        // them into buf_dt.
        spread(out, ocs, t, conv);
        // The asymmetric convolutions take no bias, so it is added afterwards, one value per
        // channel spread over its rows and columns, with no shift and with saturation.
        if (a.has_bias) {
            const dim4 per_channel = {0, 1, 0, 0};
            tpu_bdc_int_add(out, out, l.bias, &oshape, nullptr, nullptr, &per_channel, acc, conv,
                            a.bdt, 0, RM_HALF_AWAY_FROM_ZERO, true);
        }
    }
    // The relu has to follow the bias: an accumulator of -5 with a bias of 8 gives 3, but clipping
    // first would give 8.
    if (a.do_relu) {
        tpu_bdc_relu(out, out, &oshape, nullptr, nullptr, acc);
        if (d.limit > 0)
            tpu_bdc_min_C(out, out, int_const(d.limit, acc), &oshape, nullptr, nullptr, acc);
    }
    return true;
}

// ---- the tiling loop ---------------------------------------------------------------------

void load_coefficients(const deconv_t &d, const layout_t &l, int64_t g, int64_t oc0,
                       int64_t ocs) {
    const conv_args &a = d.a;
    // Index of the slice's first output channel across all groups; the weights and zero points are
    // stored in that order.
    const int64_t first = g * a.oc_g + oc0;
    if (d.depthwise) {
        const dim4 shape = d4(1, ocs, a.kh, a.kw);
        dim4 stride;
        tpu_compact_stride(&stride, 0, &shape);
        const uint64_t off = (uint64_t)(first * a.kh * a.kw) * (uint64_t)tpu_data_type_size(a.wdt);
        tpu_gdma_cpy_S2L(0, a.weight + off, &shape, &stride, nullptr, a.wdt);
    } else {
        qk::conv::load_weights_plain(a, g, oc0, ocs);
    }
    qk::conv::load_bias(a, g, oc0, ocs, l.bias);
    // One zero point per output channel, so the table is cut into the same slices as the weights.
    if (d.asym && !d.kzp_const) {
        const dim4 shape = d4(1, ocs, 1, 1);
        tpu_gdma_compact_S2L(l.kzp, d.kzp_addr + (uint64_t)first * tpu_data_type_size(d.kdt),
                             &shape, d.kdt);
    }
}

void run(const deconv_t &d) {
    const conv_args &a = d.a;
    plan_t p;
    if (!split_deconv_quant(d, &p)) return;
    // The guard avoids dividing by zero for an empty batch.
    p.nslice = p.nsecs > 0 ? ceil_div(a.n, p.nsecs) : 0;
    const int64_t oc_s = d.depthwise ? a.oc : a.oc_g;
    // Several sections are rounded up to whole multiples of kNpu so that each slice but the last
    // fills every lane. With kNpu at 64, 100 channels in 2 sections become 64 and 36.
    p.ocslice = p.ocsecs > 1 ? align_up(ceil_div(oc_s, p.ocsecs), kNpu) : oc_s;
    p.ohslice = ceil_div(a.oh, p.ohsecs);
    p.owslice = ceil_div(a.ow, p.owsecs);
    qk::conv::print_secs("nsecs", p.nsecs, "nslice", p.nslice);
    qk::conv::print_secs("ocsecs", p.ocsecs, "ocslice", p.ocslice);
    qk::conv::print_secs("ohsecs", p.ohsecs, "ohslice", p.ohslice);
    qk::conv::print_secs("owsecs", p.owsecs, "owslice", p.owslice);
    layout_t l;
    if (!place(d, p, &l)) return;
    qk::conv::print_layout(l.in, l.out);
    // An empty batch still goes through the split and layout checks, but no transfer or compute is
    // issued for it.
    if (a.n == 0) return;
    // Picks the buffer pair of the next tile. For tiles A, B, C: A computes in pair 0 while B
    // loads into pair 1; B computes while A is stored and C loads into pair 0; C computes while B
    // is stored; C is stored last.
    int parity = 0;
    for (int64_t g = 0; g < d.groups_run; g++) {
        // The pairs belong to input channels, so they change per group and not per output slice.
        // With 8 input channels of 8 bits, group 1 starts at byte 2 * 8 = 16.
        if (d.asym && !d.pi_const) {
            const dim4 shape = d4(1, a.ic_g, 1, 2);
            tpu_gdma_compact_S2L(l.pi, d.pi_addr + (uint64_t)(2 * g * a.ic_g * a.es_in), &shape,
                                 a.idt);
        }
        for (int64_t oc0 = 0; oc0 < a.oc_g; oc0 += p.ocslice) {
            const int64_t ocs = std::min(p.ocslice, a.oc_g - oc0);
            // Overwrites the coefficients in place, which is possible because the previous slice
            // closed its parallel section before getting here.
            load_coefficients(d, l, g, oc0, ocs);
            tile_t prev{};
            int64_t k = 0;
            for (int64_t bi = 0; bi < p.nsecs; bi++)
                for (int64_t ri = 0; ri < p.ohsecs; ri++)
                    for (int64_t ci = 0; ci < p.owsecs; ci++) {
                        slice_t s{};
                        s.b0 = sec_start(a.n, p.nsecs, bi);
                        s.nb = sec_len(a.n, p.nsecs, bi);
                        s.oh0 = sec_start(a.oh, p.ohsecs, ri);
                        s.ohs = sec_len(a.oh, p.ohsecs, ri);
                        s.ow0 = sec_start(a.ow, p.owsecs, ci);
                        s.ows = sec_len(a.ow, p.owsecs, ci);
                        // Sections with no output line issue nothing.
                        if (s.nb == 0 || s.ohs == 0 || s.ows == 0) continue;
                        const tile_t t = make_tile(d, s);
                        const int cur = parity;
                        // Issued before the previous section is closed, so the transfer runs
                        // beside the previous tile's compute, which uses the other input buffer.
                        // The slice's first tile has no open section and simply loads first.
                        if (t.load) load_window(d, g, t, l.in[cur]);
                        if (tpu_is_parallel_state()) tpu_parallel_end();
                        tpu_parallel_start();
                        // A fill is tensor engine work like the compute, so it goes into the new
                        // section, ahead of the operation that reads it.
                        if (!t.load) fill_window(d, l, t, l.in[cur]);
                        if (d.asym) {
                            if (!compute_asym(d, l, t, l.in[cur], l.out[cur], ocs)) {
                                tpu_parallel_end();
                                return;
                            }
                        } else {
                            compute_sym(d, l, t, l.in[cur], l.out[cur], ocs);
                        }
                        // Stores the previous tile from the other output buffer while this one
                        // computes. Its compute finished when the last section was closed.
                        if (k > 0) store_tile(d, g, oc0, ocs, prev, l.out[1 - cur]);
                        parity = 1 - cur;
                        prev = t;
                        k++;
                    }
            // With no tile run there is no section to close and no result to store.
            if (k == 0) continue;
            tpu_parallel_end();
            // The last tile has no successor to store it. parity has already flipped, so 1 -
            // parity is the buffer it was computed in.
            store_tile(d, g, oc0, ocs, prev, l.out[1 - parity]);
        }
    }
}

// The arguments with the transposed output sizes and the derived geometry.
deconv_t make(global_addr_t in, global_addr_t weight, global_addr_t bias, global_addr_t out,
              const int *shape, int groups, int output_c, const int *kernel, const int *stride,
              const int *dilation, const int *pad, const int *output_padding, bool has_bias,
              bool do_relu, data_type_t idt, data_type_t wdt, data_type_t bdt, data_type_t odt,
              const char *fn) {
    // The geometry no tile can take is refused first, whatever the switch.
    const int shape5[5] = {shape[0], shape[1], 1, shape[2], shape[3]};
    // The two-dimensional layer is checked as a three-dimensional one of depth 1, with kernel,
    // stride and dilation 1 and no padding along the depth.
    const int k3[3] = {1, kernel[0], kernel[1]}, s3[3] = {1, stride[0], stride[1]};
    const int d3[3] = {1, dilation[0], dilation[1]};
    const int p6[6] = {0, 0, pad[0], pad[1], pad[2], pad[3]};
    const int op3[3] = {0, output_padding[0], output_padding[1]};
    qk::conv3d::check_geometry(QK_SRC_PATH, fn, shape5, groups, output_c, k3, s3, d3, p6, op3);
    deconv_t d{};
    d.fn = fn;
    // Needs one input and one output channel per group and more than one group; a layer with a
    // single channel and a single group takes the ordinary path.
    d.depthwise = shape[1] == output_c && output_c == groups && groups > 1;
    d.groups_run = d.depthwise ? 1 : groups;
    const dim4 sh = d4(shape[0], shape[1], shape[2], shape[3]);
    const dim2 k2 = {kernel[0], kernel[1]}, s2 = {stride[0], stride[1]};
    const dim2 dl2 = {dilation[0], dilation[1]};
    const padding_t pd = {pad[0], pad[1], pad[2], pad[3]};
    d.a = qk::conv::make_args(in, weight, bias, out, &sh, (int)d.groups_run, output_c, &k2, &s2,
                              &dl2, &pd, has_bias, do_relu, 0.0f, false, idt, odt, false);
    conv_args &a = d.a;
    a.wdt = wdt;
    a.bdt = bdt;
    // By the usual transposed length, 4 rows with kernel 3, stride 2, pads 1 and 1 and output
    // padding 1 give 3 * 2 - 2 + 2 + 1 + 1 = 8.
    a.oh = qk::conv3d::transposed_len(a.ih, pad[0], pad[1], a.kh, a.sh, a.dh, output_padding[0]);
    a.ow = qk::conv3d::transposed_len(a.iw, pad[2], pad[3], a.kw, a.sw, a.dw, output_padding[1]);
    // Saturating: the transposed extents of a record reach 2^62 each.
    a.out_plane = qk::gl::mul_sat(a.oh, a.ow);
    a.out_rs = a.ow;
    d.ih_ext = (a.ih - 1) * a.sh + 1;
    d.iw_ext = (a.iw - 1) * a.sw + 1;
    // Kernel 3 with pad 1 leaves 1 line before the image. A pad larger than kh_ext - 1 makes this
    // negative: pad 3 gives -1, and the first window then starts past the first input line.
    d.pt_eq = a.kh_ext - 1 - pad[0];
    d.pl_eq = a.kw_ext - 1 - pad[2];
    d.kzp_const = d.pi_const = true;
    // One type serves both roles unless the asymmetric entry point sets conv_dt apart afterwards.
    d.buf_dt = d.conv_dt = odt;
    return d;
}

}  // namespace

void nodechip_deconv_quant_sym_parallel(
    global_addr_t input_global_addr, global_addr_t weight_global_addr,
    global_addr_t bias_global_addr, global_addr_t output_global_addr, const int *input_shape,
    int groups, int output_c, const int *kernel, const int *stride, const int *dilation,
    const int *pad, const int *output_padding, bool has_bias, bool do_relu, int upper_limit,
    uint8_t rshift, data_type_t input_dtype, data_type_t weight_dtype, data_type_t bias_dtype,
    data_type_t output_dtype) {
    deconv_t d = make(input_global_addr, weight_global_addr, bias_global_addr,
                      output_global_addr, input_shape, groups, output_c, kernel, stride,
                      dilation, pad, output_padding, has_bias, do_relu, input_dtype, weight_dtype,
                      bias_dtype, output_dtype, kFnSym);
    d.asym = false;
    d.rshift = rshift;
    d.limit = upper_limit;
    run(d);
}

void nodechip_deconv_quant_asym_parallel(
    global_addr_t input_global_addr, global_addr_t weight_global_addr,
    global_addr_t bias_global_addr, global_addr_t kzp_global_addr,
    global_addr_t pad_insert_global_addr, global_addr_t output_global_addr,
    const int *input_shape, int groups, int output_c, const int *kernel, const int *stride,
    const int *dilation, const int *pad, const int *output_padding, bool has_bias,
    bool kzp_is_const, bool pad_insert_is_const, int kzp_val, int pad_val, int insert_val,
    data_type_t input_dtype, data_type_t weight_dtype, data_type_t bias_dtype,
    data_type_t kzp_dtype, bool do_relu, int upper_limit) {
    // The convolution forms take either both as constants or both as tables, so a mixed request
    // has no operation to run it.
    if (!req(kzp_is_const == pad_insert_is_const, kFnAsym, __LINE__,
             "kzp_is_const == pad_insert_is_const"))
        return;
    // An unsigned accumulator needs sums that cannot go below zero. A nonzero zero point breaks
    // that even for unsigned data: input 10, weight 3 and zero point 5 give 10 * (3 - 5) = -20.
    // Table values are not known here, so they count as signed.
    const bool unsigned_acc = !tpu_is_data_type_signed(input_dtype) &&
                              !tpu_is_data_type_signed(weight_dtype) &&
                              !tpu_is_data_type_signed(kzp_dtype) && kzp_is_const && kzp_val == 0;
    const data_type_t acc = unsigned_acc ? DT_UINT32 : DT_INT32;
    // A signed bias on an unsigned accumulator: the operation that adds the
    // bias writes, and the layer stores, signed values.
    const data_type_t stored =
        has_bias && unsigned_acc && tpu_is_data_type_signed(bias_dtype) ? DT_INT32 : acc;
    // Passing stored as the output type makes the buffer sizes, the bias result and the final
    // transfer follow it.
    deconv_t d = make(input_global_addr, weight_global_addr, bias_global_addr,
                      output_global_addr, input_shape, groups, output_c, kernel, stride,
                      dilation, pad, output_padding, has_bias, do_relu, input_dtype, weight_dtype,
                      bias_dtype, stored, kFnAsym);
    d.asym = true;
    // Must come after make, which set this to the stored type; the convolution itself still writes
    // the accumulator type.
    d.conv_dt = acc;
    d.kzp_addr = kzp_global_addr;
    d.pi_addr = pad_insert_global_addr;
    d.kzp_const = kzp_is_const;
    d.pi_const = pad_insert_is_const;
    d.kzp_val = kzp_val;
    d.pad_val = pad_val;
    d.ins_val = insert_val;
    d.kdt = kzp_dtype;
    d.limit = upper_limit;
    run(d);
}
