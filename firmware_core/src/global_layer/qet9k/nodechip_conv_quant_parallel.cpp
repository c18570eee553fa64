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
#include "qk_fatal.h"
#include "tpu_bdc_conv.h"
#include "tpu_bdc_eltwise.h"
#include "tpu_cast.h"
#include "tpu_chip.h"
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

}  // namespace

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
