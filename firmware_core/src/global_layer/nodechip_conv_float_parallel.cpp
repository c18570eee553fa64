// The grouped float 2-D convolution of tensors in global memory.
//
// The normal path keeps one output-channel section's weights in local memory
// and streams input slices through two ping-pong buffers and results through
// two more, DMA and tensor engine overlapped by one parallel section per
// slice. Strides and dilations of 16 or more go to the large-stride path
// (shared with the depthwise convolution), which gathers the input lines each
// kernel piece reads side by side, so that every convolution it issues has a
// stride and dilation of at most 15, and sums the pieces in an FP32
// accumulation tile.
#include "nodechip_conv_float_parallel.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "conv_gather.h"
#include "conv_large_stride.h"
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
using qk::conv::ceil_npu;
using qk::conv::cast_const;
using qk::conv::conv_args;
using qk::conv::d4;
using qk::conv::load_bias;
using qk::conv::load_weights_plain;
using qk::conv::make_args;
using qk::conv::run_section;
using qk::conv::slice_t;
using qk::conv::walk_t;
using qk::conv::tile_t;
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

namespace ls = qk::conv::large_stride;

// The convolution of one gathered tile into the FP32 tile, adding into it
// once it holds something.
void conv_op(const ls::layer_t &L, local_addr_t out, const tile_t &in, int64_t chans,
             const dim2 &k, const padding_t &pad, const dim2 &st, const dim2 &dl,
             local_addr_t weight, local_addr_t bias, bool with_bias, bool accumulate) {
    tpu_bdc_fp_conv2d(out, in.addr, weight, bias, &in.shape, &in.stride, (int)chans, &k, &pad, &st,
                      &dl, L.tile_dt, L.idt, with_bias, accumulate);
}

// The convolution as the large-stride path takes it: one group's channels,
// sums in FP32, the weights of an output channel with all its input
// channels in a record, 10 of the 16 banks for weights and bias.
ls::layer_t special_layer(const conv_args &a) {
    ls::layer_t L{};
    ls::take_window(&L, a);
    L.channels = a.oc_g;
    L.channelwise = false;
    L.in_channels = a.ic_g;
    L.record_channels = a.ic_al;
    L.idt = a.idt;
    L.tile_dt = DT_FP32;
    L.odt = a.odt;
    L.bias_es = 4;
    L.weight_banks = tpu_bank_num() - 6;
    L.has_bias = a.has_bias;
    L.do_relu = a.do_relu;
    L.result_add = a.result_add;
    L.limit = a.limit;
    L.partial_sum = false;
    L.tight_gather = false;
    L.fit_clamps_window = false;  // a candidate slice reads its whole window, pads included
    L.op = conv_op;
    return L;
}

bool global_conv_data_split_special_case(const ls::layer_t &L, const ls::geo_t &g,
                                         ls::plan_t *p) {
    switch (ls::split(L, g, p)) {
    case ls::SPLIT_KERNEL_TOO_LARGE:
        printf("Conv kernel is too large.\n");
        req(false, kFnSplitSpecial, __LINE__, "0");
        return false;
    case ls::SPLIT_DATA_TOO_LARGE:
        printf("input is too large, unsupported conv parameters.\n");
        req(false, kFnSplitSpecial, __LINE__, "0");
        return false;
    case ls::SPLIT_OK: break;
    }
    qk::conv::print_secs("ihslice", p->ihslice, "iwslice", p->iwslice);
    qk::conv::print_secs("nloops", p->nloops, "nslice", p->nslice);
    qk::conv::print_secs("ohloops", p->ohloops, "ohslice", p->ohslice);
    qk::conv::print_secs("owloops", p->owloops, "owslice", p->owslice);
    qk::conv::print_secs("ocloops", p->ocloops, "ocslice", p->ocslice);
    return true;
}

void conv_float_special(const conv_args &a) {
    // The accumulation tile is FP32: adding onto a 16-bit output would read
    // its bits as FP32.
    QK_ASSERT_AT(!a.result_add || a.odt == DT_FP32, kFnSpecial, __LINE__,
                 "!result_add || output_dtype == DT_FP32", "none.");
    const ls::layer_t L = special_layer(a);
    const ls::geo_t g = ls::geometry(L);
    ls::plan_t p{};
    if (!global_conv_data_split_special_case(L, g, &p)) return;
    const ls::layout_t m = ls::lay_out(L, g, p);
    if (!req((uint64_t)m.end <= (uint64_t)lane_bytes(), kFnSpecial, __LINE__, kLayoutExpr))
        return;
    qk::conv::print_layout(m.in, m.out);
    if (a.groups < 1 || a.n == 0) return;
    if (!req(!(a.has_bias && a.bias_lane_major) || a.groups == 1, kFnSpecial, __LINE__,
             "groups == 1"))
        return;

    const bool pieces_layout = ls::weights_in_pieces(L);
    const walk_t w = {p.nloops, p.ohloops, p.owloops};
    int parity = 0;
    for (int64_t grp = 0; grp < a.groups; grp++) {
        for (int64_t oc0 = 0; oc0 < a.oc_g; oc0 += p.ocslice) {
            const int64_t ocs = std::min(p.ocslice, a.oc_g - oc0);
            const ls::section_t sec = {&L, &g, &m, ocs};
            if (pieces_layout)
                ls::load_weights_pieces(L, g, a.weight, a.groups, grp, oc0, ocs);
            else
                load_weights_plain(a, grp, oc0, ocs);
            load_bias(a, grp, oc0, ocs, m.bias);
            run_section(a, w, grp, oc0, ocs, m.in, m.out, DT_FP32, &parity,
                        [&](const slice_t &s, local_addr_t ia, local_addr_t oa) {
                            ls::compute(sec, s, ia, oa);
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
