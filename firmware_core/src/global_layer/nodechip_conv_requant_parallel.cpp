// The convolution with requantisation fused into the tensor-engine
// instruction. It plans local memory like the int8 convolutions, loads the
// first output-channel section's coefficients and the first input slice, and
// then issues the fused instruction, which this chip does not have: the
// instruction reports that and ends the process.
#include <algorithm>
#include <cstring>

#include "conv_quant_split.h"
#include "conv_tiling.h"
#include "nodechip_conv_quant_parallel.h"
#include "qk_fatal.h"
#include "split_util.h"
#include "tpu_bdc_conv.h"
#include "tpu_chip.h"
#include "tpu_gdma.h"
#include "tpu_kernel.h"
#include "tpu_utils.h"

// Turns a packed request record into one planned convolution. The entry at the bottom copies the
// record, converts its type codes and calls the layer function, which fills a split description,
// derives slice sizes from the chosen sections and lays out one lane. Two flags, one from the
// section search and one from the layout check, together gate every load into local memory. The
// same local addresses then go to the instruction, so the layout, the loads and the instruction
// arguments must change together.
static constexpr const char *QK_SRC_PATH =
    "firmware_core/src/global_layer/nodechip_conv_requant_parallel";

namespace {

using qk::conv::abank;
using qk::conv::ceil_npu;
using qk::conv::size_mul;

// Printed lines of the checks.
constexpr int kSplitLine = 294;
constexpr int kLayoutLine = 413;
constexpr int kGroupsLine = 478;

const char *const kFn = "nodechip_conv_requant_parallel";
const char *const kLayoutExpr = qk::conv::kLayoutFitExpr;

// Hands the outcome back to the caller, which keeps the plan and layout results to decide later
// whether anything is loaded.
bool req(bool ok, const char *func, int line, const char *expr) {
    return qk::conv::check_request(ok, QK_SRC_PATH, func, line, expr);
}

bool is_4bit(data_type_t t) { return t == DT_INT4 || t == DT_UINT4; }
// Sizes are kept in bits because a 4-bit element has no whole byte size; callers multiply by the
// element count first and divide by 8 last.
int64_t bits_of(data_type_t t) { return is_4bit(t) ? 4 : 8 * (int64_t)tpu_data_type_size(t); }

dim4 d4(int64_t n, int64_t c, int64_t h, int64_t w) {
    return dim4{(int)n, (int)c, (int)h, (int)w};
}

}  // namespace

// The bias address is read only with has_bias, and the requant address only when requantisation is
// on and not constant.
void nodechip_conv_requant_parallel(
    global_addr_t input_global_addr, global_addr_t weight_global_addr,
    global_addr_t bias_global_addr, global_addr_t requant_global_addr,
    global_addr_t output_global_addr, const dim4 *input_shape, int groups, int output_c,
    const dim2 *kernel, const dim2 *stride, const dim2 *dilation, const padding_t *pad,
    bool has_bias, bool if_relu, bool do_requant, bool requant_is_const, int8_t requant_shift,
    int16_t requant_offset, int32_t requant_multiplier, data_type_t input_dtype,
    data_type_t weight_dtype, data_type_t bias_dtype, data_type_t output_dtype,
    bool bias_lane_major, int) {
    // Has to precede the divisions by groups below.
    QK_ASSERT_AT(groups >= 1, kFn, __LINE__, "groups >= 1", "none.");
    qk::conv::check_geometry(QK_SRC_PATH, kFn, input_shape, groups, output_c, kernel, stride,
                             dilation, pad);
    const int64_t kh = kernel->h, kw = kernel->w;
    qk::conv::quant_split_in q;
    q.n = input_shape->n;
    q.ic_g = input_shape->c / groups;
    q.oc_g = output_c / groups;
    q.ih = input_shape->h;
    q.iw = input_shape->w;
    q.oh = qk::conv::out_len(q.ih, pad->top, pad->bottom, kh, stride->h, dilation->h);
    q.ow = qk::conv::out_len(q.iw, pad->left, pad->right, kw, stride->w, dilation->w);
    // Span of the dilated kernel in input rows: kernel 3 with dilation 2 gives 2 * 2 + 1 = 5.
    q.kh_ext = (int64_t)dilation->h * (kh - 1) + 1;
    q.kw_ext = (int64_t)dilation->w * (kw - 1) + 1;
    q.stride_h = stride->h;
    q.stride_w = stride->w;
    // Weights: the group's input channels in blocks of the unit, packed two
    // per byte when 4-bit.
    const int64_t unit = is_4bit(weight_dtype) && is_4bit(input_dtype) ? 128 : 64;
    const int64_t blocks = (q.ic_g + unit - 1) / unit;
    // Weight bytes of one output channel, with input channels padded to whole blocks. For 3 input
    // channels, a 3x3 kernel and 8-bit weights: 1 block, 64 * 9 * 8 / 8 = 576 bytes. With 4-bit
    // weights and input the block is 128 wide and the result is again 576.
    q.w_lane = size_mul(size_mul(blocks * unit, size_mul(kh, kw)), bits_of(weight_dtype)) / 8;
    const bool pairs = do_requant && !requant_is_const;
    const int64_t bias_es = has_bias ? tpu_data_type_size(bias_dtype) : 0;
    // Per-channel bytes stored besides the weights: one bias element, plus 8 for the two 32-bit
    // requant values.
    q.extra_lane = bias_es + (pairs ? 8 : 0);
    q.fixed = 0;
    q.pack_mode = 0;
    q.has_bias = has_bias;
    q.idt = input_dtype;
    q.odt = output_dtype;
    q.half_byte_input = is_4bit(input_dtype);
    conv_secs_t secs;
    // A failed search does not return here; the layout below is still computed and printed from
    // secs.
    const bool plan_fits = req(qk::conv::quant_split(q, &secs), "split_conv_quant", kSplitLine,
                               "valid");
    const qk::conv::quant_slices_t p = qk::conv::quant_slices(q, secs);
    qk::conv::print_quant_plan(secs, p);

    // Channels are spread over the lanes, so each per-lane size is this rounded-up count times the
    // bytes per channel.
    const int64_t oc_lanes = ceil_npu(p.ocslice);
    const int64_t wsize = size_mul(oc_lanes, q.w_lane);
    const int64_t bias_addr = wsize;
    // The pairs start at the next multiple of 8 after the bias. With one channel per lane, 576
    // weight bytes and a 4-byte bias, the bias ends at 580 and the pairs occupy 584 to 592.
    const int64_t pairs_addr = (wsize + oc_lanes * bias_es + 7) / 8 * 8;
    const int64_t pairs_end = pairs_addr + (pairs ? oc_lanes * 8 : 0);
    const int64_t window_bytes = qk::conv::quant_input_bytes(q, size_mul(p.ih_max, p.iw_max));
    const int64_t isize = size_mul(p.nslice * ceil_npu(q.ic_g), window_bytes);
    const int64_t osize =
        size_mul(p.nslice * oc_lanes, qk::conv::afs(p.ohslice, p.owslice, output_dtype));
    // Lane order is weights from 0, bias, pairs, two input buffers, two output buffers. Each start
    // is derived from the end of the region before it, so a size change moves everything after it.
    const int64_t in_ping = abank(pairs_end), in_pong = abank(in_ping + isize);
    const int64_t out_ping = abank(in_pong + isize), out_pong = abank(out_ping + osize);
    // Checking the end of the last buffer covers the whole lane, as the addresses only grow. Both
    // buffers of each pair are counted, although only the ping ones are used below.
    const bool layout_fits = req(out_pong + osize <= (int64_t)tpu_local_mem_size_per_npu(), kFn,
                                 kLayoutLine, kLayoutExpr);
    qk::conv::print_quant_layout((uint32_t)in_ping, (uint32_t)in_pong, (uint32_t)out_ping,
                                 (uint32_t)out_pong);
    // An empty batch still goes through the checks and prints above, but loads nothing and issues
    // no instruction.
    if (q.n == 0) return;

    // Without the switch a plan or layout that does not fit loads nothing: no
    // buffer is placed past the lane.
    const bool load = plan_fits && layout_fits;
    // The section length can exceed the group's channel count, so it is capped to keep the loads
    // within the group.
    const int64_t ocs = std::min(p.ocslice, q.oc_g);
    if (load && ocs > 0) {
        if (is_4bit(weight_dtype)) {
            const dim4 shape = d4(1, ocs, 1, blocks * kh * kw * unit);
            dim4 gs;
            tpu_continuous_stride(&gs, &shape);
            load_tensor(0, weight_global_addr, &shape, &gs, weight_dtype, false);
        } else {
            // The unit is always 64 here, since 128 needs 4-bit weights.
            const dim4 shape = d4(1, ocs, blocks * kh * kw, unit);
            dim4 gs;
            tpu_continuous_stride(&gs, &shape);
            load_tensor(0, weight_global_addr, &shape, &gs, weight_dtype, false);
        }
        if (has_bias) {
            if (bias_lane_major) req(groups == 1, kFn, kGroupsLine, "groups == 1");
            const dim4 shape = bias_lane_major ? d4(1, 64, 1, ceil_npu(ocs)) : d4(1, ocs, 1, 1);
            tpu_gdma_compact_S2L((local_addr_t)bias_addr, bias_global_addr, &shape, bias_dtype);
        }
        if (pairs) {
            // Two values per output channel, matching the 8 bytes reserved for each in the layout.
            const dim4 shape = d4(1, ocs, 1, 2);
            tpu_gdma_compact_S2L((local_addr_t)pairs_addr, requant_global_addr, &shape, DT_INT32);
        }
    }

    // The first slice: first image, first row and column sections.
    const qk::conv::window_t rw = qk::conv::slice_window(
        0, qk::conv::sec_len(q.oh, secs.ohsecs, 0), q.stride_h, q.kh_ext, pad->top, q.ih);
    const qk::conv::window_t cw = qk::conv::slice_window(
        0, qk::conv::sec_len(q.ow, secs.owsecs, 0), q.stride_w, q.kw_ext, pad->left, q.iw);
    const dim4 ishape = d4(qk::conv::sec_len(q.n, secs.nsecs, 0), q.ic_g, rw.len, cw.len);
    if (load && !rw.empty && !cw.empty) {
        const dim4 full = *input_shape;
        // Strides come from the full input shape, not the slice, so that a partial window steps
        // over the rows and columns outside it.
        const dim4 gs = get_global_stride(&full, input_dtype);
        const int64_t first = rw.start * q.iw + cw.start;
        // Going through bits gives the right byte offset for both widths: 10 elements are 5 bytes
        // at 4 bits and 10 bytes at 8 bits.
        const int64_t bytes = first * bits_of(input_dtype) / 8;
        load_tensor((local_addr_t)in_ping, input_global_addr + (uint64_t)bytes, &ishape, &gs,
                    input_dtype, true);
    }
    tpu_parallel_start();
    // The padding is that of this slice's window, not of the whole image, because a section may
    // touch only some of the borders.
    const padding_t spad = {rw.pad_first, rw.pad_last, cw.pad_first, cw.pad_last};
    // The constant form passes one multiplier, shift and offset for all channels as arguments; the
    // other form passes the local address of the per-channel pairs.
    if (requant_is_const)
        tpu_bdc_conv2d_requant_C((local_addr_t)out_ping, (local_addr_t)in_ping, (local_addr_t)0,
                                 (local_addr_t)bias_addr, &ishape, (int)ocs, kernel, &spad,
                                 stride, dilation, requant_multiplier, (int)requant_shift,
                                 (int)requant_offset, output_dtype, input_dtype, weight_dtype,
                                 bias_dtype, has_bias, if_relu, output_global_addr);
    else
        tpu_bdc_conv2d_requant_pc((local_addr_t)out_ping, (local_addr_t)in_ping,
                                  (local_addr_t)0, (local_addr_t)bias_addr,
                                  (local_addr_t)pairs_addr, &ishape, (int)ocs, kernel, &spad,
                                  stride, dilation, output_dtype, input_dtype, weight_dtype,
                                  bias_dtype, has_bias, if_relu, output_global_addr);
}

void qk::api_conv_requant_body(const void *record) {
    qk_api_conv_requant_t r;
    // The record arrives as an untyped pointer, so it is copied into a typed local instead of
    // being read in place, which makes no demand on its alignment.
    memcpy(&r, record, sizeof(r));
    const qk::conv::record_window v = qk::conv::unpack_window(r);
    const data_type_t idt = tpu_type_convert((qk_data_type_t)r.input_dtype);
    const data_type_t wdt = tpu_type_convert((qk_data_type_t)r.weight_dtype);
    const data_type_t bdt = tpu_type_convert((qk_data_type_t)r.bias_dtype);
    const data_type_t odt = tpu_type_convert((qk_data_type_t)r.output_dtype);
    // Bias is passed as not lane-major, so this entry loads it as one element per output channel.
    // The final 0 fills an unnamed parameter that is never read.
    nodechip_conv_requant_parallel(
        r.input_global_addr, r.weight_global_addr, r.bias_global_addr, r.requant_global_addr,
        r.output_global_addr, &v.shape, r.groups, r.output_c, &v.kernel, &v.stride, &v.dilation,
        &v.pad, r.has_bias != 0, r.if_relu != 0, r.do_requant != 0, r.requant_is_const != 0,
        r.requant_shift, r.requant_offset, r.requant_multiplier, idt, wdt, bdt, odt, false, 0);
}
