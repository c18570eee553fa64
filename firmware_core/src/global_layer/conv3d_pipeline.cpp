// The plan shared by the 3-D convolutions: geometry refusal, derived sizes,
// the section search, buffer placement and the slice transfers.
#include "conv3d_pipeline.h"

#include "conv_pipeline.h"
#include "conv_quant_split.h"
#include "qk_check.h"
#include "qk_fatal.h"
#include "qk_kit.h"
#include "tpu_bdc_eltwise.h"

namespace qk::conv3d {

namespace {

using qk::conv::abank;
using qk::conv::afs;
using qk::conv::ceil_npu;
using qk::conv::size_mul;

constexpr int64_t kNpu = 64;
constexpr int64_t kMaxChannels = 0xffff;  // output channels of one section
constexpr int64_t kFreeBanks = 4;         // banks kept for the ping-pong buffers

using qk::check_assert;

using qk::ceil_div;

}  // namespace

void check_geometry(const char *path, const char *func, const int *shape, int groups,
                    int output_c, const int *kernel, const int *stride, const int *dilation,
                    const int *pad, const int *output_padding) {
    // Everything later divides by the groups.
    check_assert(groups > 0, path, func, __LINE__, "groups > 0");
    static const char *const kKernel[3] = {"kernel_d > 0", "kernel_h > 0", "kernel_w > 0"};
    static const char *const kStride[3] = {"stride_d > 0", "stride_h > 0", "stride_w > 0"};
    static const char *const kDilation[3] = {"dilation_d > 0", "dilation_h > 0",
                                             "dilation_w > 0"};
    // These come before the output lengths further down, which are computed from the same kernel,
    // stride and dilation values.
    for (int i = 0; i < 3; i++) {
        check_assert(kernel[i] > 0, path, func, __LINE__, kKernel[i]);
        check_assert(stride[i] > 0, path, func, __LINE__, kStride[i]);
        check_assert(dilation[i] > 0, path, func, __LINE__, kDilation[i]);
    }
    check_assert(pad[0] >= 0 && pad[1] >= 0, path, func, __LINE__,
                  "pad_front >= 0 && pad_back >= 0");
    check_assert(pad[2] >= 0 && pad[3] >= 0 && pad[4] >= 0 && pad[5] >= 0, path, func, __LINE__,
                  "pad_top >= 0 && pad_bottom >= 0 && pad_left >= 0 && pad_right >= 0");
    if (output_padding)
        check_assert(output_padding[0] >= 0 && output_padding[1] >= 0 && output_padding[2] >= 0,
                      path, func, __LINE__, "output_padding >= 0");
    check_assert(shape[0] >= 0, path, func, __LINE__, "input_n >= 0");
    check_assert(shape[1] % groups == 0, path, func, __LINE__, "input_c % groups == 0");
    check_assert(output_c % groups == 0, path, func, __LINE__, "output_c % groups == 0");
    // Zero input channels pass the divisibility test above, so the empty group is caught here.
    check_assert(shape[1] / groups > 0, path, func, __LINE__, "input_c / groups > 0");
    // The pads come in pairs per axis: front and back, top and bottom, left and right. A null
    // output_padding selects the forward length, anything else the transposed one.
    int64_t out[3];
    for (int i = 0; i < 3; i++)
        out[i] = output_padding ? transposed_len(shape[2 + i], pad[2 * i], pad[2 * i + 1],
                                                 kernel[i], stride[i], dilation[i],
                                                 output_padding[i])
                                : qk::conv::out_len(shape[2 + i], pad[2 * i], pad[2 * i + 1],
                                                    kernel[i], stride[i], dilation[i]);
    check_assert(out[0] >= 1, path, func, __LINE__, "output_d >= 1");
    check_assert(out[1] >= 1, path, func, __LINE__, "output_h >= 1");
    check_assert(out[2] >= 1, path, func, __LINE__, "output_w >= 1");
}

// For example 4 lines with stride 2, kernel 3, dilation 1, pads 1 and 1 and output padding 1 give
// 3 * 2 + 2 + 1 - 2 + 1 = 8. The result can be below 1, which check_geometry refuses.
int64_t transposed_len(int64_t in, int64_t pad_a, int64_t pad_b, int64_t k, int64_t stride,
                       int64_t dilation, int64_t output_padding) {
    return (in - 1) * stride + dilation * (k - 1) + 1 - pad_a - pad_b + output_padding;
}

// The arguments must have passed check_geometry, since the groups divide here. od, oh and ow are
// the lengths of the forward convolution.
geom make_geom(global_addr_t in, global_addr_t weight, global_addr_t out, const int *shape,
               int groups, int output_c, const int *kernel, const int *stride,
               const int *dilation, const int *pad, data_type_t idt, data_type_t odt,
               data_type_t bdt) {
    geom g;
    g.in = in;
    g.weight = weight;
    g.out = out;
    g.n = shape[0];
    g.ic = shape[1];
    g.id = shape[2];
    g.ih = shape[3];
    g.iw = shape[4];
    g.oc = output_c;
    g.groups = groups;
    g.ic_g = g.ic / groups;
    g.oc_g = g.oc / groups;
    g.kd = kernel[0], g.kh = kernel[1], g.kw = kernel[2];
    g.sd = stride[0], g.sh = stride[1], g.sw = stride[2];
    g.dd = dilation[0], g.dh = dilation[1], g.dw = dilation[2];
    // Input lines that a dilated kernel spans: 3 taps at dilation 2 cover 5.
    g.ekd = g.dd * (g.kd - 1) + 1;
    g.ekh = g.dh * (g.kh - 1) + 1;
    g.ekw = g.dw * (g.kw - 1) + 1;
    g.front = pad[0], g.back = pad[1], g.top = pad[2], g.bottom = pad[3];
    g.left = pad[4], g.right = pad[5];
    g.od = qk::conv::out_len(g.id, g.front, g.back, g.kd, g.sd, g.dd);
    g.oh = qk::conv::out_len(g.ih, g.top, g.bottom, g.kh, g.sh, g.dh);
    g.ow = qk::conv::out_len(g.iw, g.left, g.right, g.kw, g.sw, g.dw);
    g.C = g.ic_g * g.kd;
    g.G = qk::conv::channel_block(idt);
    // FP32 rows hold exactly C channels; other types are padded to whole blocks, so C = 10 with a
    // block of 16 takes 16.
    g.A = idt == DT_FP32 ? g.C : ceil_div(g.C, g.G) * g.G;
    g.idt = idt;
    g.odt = odt;
    g.bdt = bdt;
    g.es_in = tpu_data_type_size(idt);
    g.es_out = tpu_data_type_size(odt);
    // Only height and width reach the 2-D convolution; gather has already applied the depth
    // kernel, stride and dilation.
    g.kernel2 = {kernel[1], kernel[2]};
    g.stride2 = {stride[1], stride[2]};
    g.dilation2 = {dilation[1], dilation[2]};
    return g;
}

int64_t coeff_t::bytes(int64_t K) const { return size_mul(ceil_npu(K), per_channel) + fixed; }

int64_t weight_bytes(const geom &g) {
    return size_mul(size_mul(g.A, g.kh * g.kw), g.es_in);
}

// Settles the output-channel sections first, from the coefficients alone, then cuts the planes to
// fit what is left of a lane. The plan is written only once both steps succeed.
bool split(const geom &g, const coeff_t &coeff, plan_t *p, const char *path, const char *func,
           int line) {
    const int64_t lane = qk::conv::lane_bytes(), bank = qk::conv::bank_bytes();
    // The coefficients must leave these banks free for two input and two output buffers, each of
    // which starts on a bank boundary.
    const int64_t budget = (tpu_bank_num() - kFreeBanks) * bank;
    // Output channels: the whole group, else ever more sections of whole
    // lanes; a rejected candidate of one lane ends the search.
    int64_t ocsecs = 1, K = g.oc_g;
    bool valid = true;
    // Rounding to whole lanes can repeat a size: 200 channels are tried as 200, 128, 128 and 64. A
    // section of 64 channels or fewer that is still rejected cannot use fewer channels per lane,
    // so the search gives up.
    while (!(K <= kMaxChannels && coeff.bytes(K) < budget)) {
        if (K <= kNpu) {
            valid = false;
            break;
        }
        ocsecs++;
        K = ceil_div(ceil_div(g.oc_g, ocsecs), kNpu) * kNpu;
    }
    const int64_t region = abank(coeff.bytes(K));
    const int64_t in_lanes = ceil_npu(g.C), out_lanes = ceil_npu(K);
    auto in_term = [&](int64_t plane) { return size_mul(in_lanes, afs(1, plane, g.idt)); };
    // The output buffers are sized in the type the convolution produces, which may differ from the
    // stored type.
    auto out_term = [&](int64_t plane) { return size_mul(out_lanes, afs(1, plane, g.bdt)); };
    // Each buffer counts twice for the ping-pong, and each is rounded up by itself because
    // place_buffers aligns each start.
    auto fits = [&](int64_t in_plane, int64_t out_plane) {
        return region + 2 * abank(in_term(in_plane)) + 2 * abank(out_term(out_plane)) <= lane;
    };
    int64_t ohsecs = 1, owsecs = 1;
    // Skipped after a failed channel search, because region could then fill the lane and the
    // estimate below divides by lane - region.
    if (valid) {
        const int64_t in_whole = size_mul(g.ih, g.iw), out_whole = size_mul(g.oh, g.ow);
        valid = search_sections(
            g.oh, g.ow, in_whole, out_whole,
            [&] { return (in_term(in_whole) + out_term(out_whole)) / (lane - region) + 1; },
            [&](int64_t in_plane, int64_t out_plane, int64_t, int64_t) {
                return fits(in_plane, out_plane);
            },
            [&](int64_t owslice) { return size_mul(g.ih, (owslice - 1) * g.sw + g.ekw); },
            [&](int64_t ohslice) { return size_mul((ohslice - 1) * g.sh + g.ekh, g.ekw); },
            &ohsecs, &owsecs, true);
    }
    if (!qk::conv::check_request(valid, path, func, line, "valid")) return false;
    p->nsecs = g.n;
    p->ocsecs = ocsecs;
    // Must repeat the rounding of the search, so that the slice is the K whose coefficients were
    // found to fit. 200 channels in 4 sections give slices of 64, 64, 64 and 8.
    p->ocslice = ceil_div(g.oc_g, ocsecs);
    if (ocsecs != 1) p->ocslice = ceil_div(p->ocslice, kNpu) * kNpu;
    p->ohsecs = ohsecs;
    p->owsecs = owsecs;
    p->ohslice = ceil_div(g.oh, ohsecs);
    p->owslice = ceil_div(g.ow, owsecs);
    // The largest window any slice can read, clipped to the input; place_buffers sizes the input
    // buffers from it.
    p->rows = std::min(g.ih, (p->ohslice - 1) * g.sh + g.ekh);
    p->cols = std::min(g.iw, (p->owslice - 1) * g.sw + g.ekw);
    print_plan(*p);
    return true;
}

// Lays the four buffers out one after another. With banks of 0x4000 bytes, coefficients ending at
// 0x5000, inputs of 0x3000 and outputs of 0x4100 bytes, they start at 0x8000, 0xC000, 0x10000 and
// 0x18000. When the check fails, b is left unwritten.
bool place_buffers(const geom &g, const plan_t &p, int64_t coeff_end, buffers_t *b,
                   const char *path, const char *func, int line) {
    const int64_t isize = size_mul(ceil_npu(g.C), afs(p.rows, p.cols, g.idt));
    const int64_t osize = size_mul(ceil_npu(p.ocslice), afs(p.ohslice, p.owslice, g.bdt));
    const int64_t in_ping = abank(coeff_end), in_pong = abank(in_ping + isize);
    const int64_t out_ping = abank(in_pong + isize), out_pong = abank(out_ping + osize);
    if (!qk::conv::check_request(out_pong + osize <= qk::conv::lane_bytes(), path, func, line,
                                 qk::conv::kLayoutFitExpr))
        return false;
    b->in[0] = (local_addr_t)in_ping;
    b->in[1] = (local_addr_t)in_pong;
    b->out[0] = (local_addr_t)out_ping;
    b->out[1] = (local_addr_t)out_pong;
    qk::conv::print_layout(b->in, b->out);
    return true;
}

// A row is one output channel's weights, H blocks of G elements, and rows lie back to back in
// global memory over all groups. Each section is loaded at local 0, over the previous one.
void load_weights(const geom &g, int64_t grp, int64_t o0, int64_t o_len, data_type_t wdt) {
    const int64_t H = ceil_div(g.C, g.G) * g.kh * g.kw;
    const dim4 shape = qk::conv::d4(1, o_len, H, g.G);
    dim4 stride;
    tpu_compact_stride(&stride, 0, &shape);
    // With C = 10, G = 16 and a 3 x 3 kernel H is 9, so a row has 144 elements.
    const uint64_t row = (uint64_t)H * (uint64_t)g.G * (uint64_t)tpu_data_type_size(wdt);
    tpu_gdma_cpy_S2L(0, g.weight + (uint64_t)(grp * g.oc_g + o0) * row, &shape, &stride, nullptr,
                     wdt);
}

local_addr_t channel_addr(data_type_t dtype, int64_t rows, int64_t cols, local_addr_t base,
                          int64_t c) {
    const int64_t plane = afs(rows, cols, dtype);
    const uint64_t lane = (uint64_t)(c % kNpu), off = (uint64_t)base + (uint64_t)(c / kNpu) * plane;
    // The lane number sits above the 18 offset bits, so the offset must stay below 1 << 18.
    // Channel 70 lies in lane 6, one plane after base.
    return (local_addr_t)(lane << 18 | off);
}

// Strides count elements, not bytes. Rows, columns and type must be those given to channel_addr,
// or the two disagree on where a channel lies.
dim4 aligned_channels(data_type_t dtype, int64_t rows, int64_t cols, int64_t C) {
    const int64_t cs = qk::conv::align_eu(rows * cols, dtype);
    return qk::conv::d4(ceil_npu(C) * cs, cs, cols, 1);
}

void print_plan(const plan_t &p, const int64_t *ic_line) {
    qk::conv::print_secs("nsecs", p.nsecs, "nslice", 1);
    if (ic_line) qk::conv::print_secs("icsecs", ic_line[0], "icslice", ic_line[1]);
    qk::conv::print_secs("ocsecs", p.ocsecs, "ocslice", p.ocslice);
    qk::conv::print_secs("ohsecs", p.ohsecs, "ohslice", p.ohslice);
    qk::conv::print_secs("owsecs", p.owsecs, "owslice", p.owslice);
}

// Needs at least one in-range tap and a window that is not empty, as run_section ensures. With
// kernel depth 3, a front pad of 1 and unit stride and dilation, plane 0 has a = -1: tap 0 is
// filled, and taps 1 and 2 come from depths 0 and 1.
void gather(const geom &g, int64_t grp, const slice_t &s, local_addr_t dst, scalar_t tap_fill) {
    const dim4 ls = aligned_channels(g.idt, s.rw.len, s.cw.len, g.C);
    auto at = [&](int64_t c) { return channel_addr(g.idt, s.rw.len, s.cw.len, dst, c); };
    const int64_t plane = g.ih * g.iw;
    // One step along the channel axis moves dd depth planes in global memory, so a single copy
    // turns dilated depths into consecutive channels.
    const dim4 src_stride = qk::conv::d4(g.ic * g.id * plane, g.dd * plane, g.iw, 1);
    const uint64_t es = (uint64_t)g.es_in;
    for (int64_t m = 0; m < g.ic_g; m++) {
        const int64_t q = m * g.kd;
        if (s.k0 > 0) {
            const dim4 shape = qk::conv::d4(1, s.k0, s.rw.len, s.cw.len);
            tpu_gdma_set_C_local(at(q), tap_fill, &shape, &ls, g.idt);
        }
        // Unsigned: extents from outside may overflow the products; the DMA
        // model then refuses the address.
        const uint64_t chan = (uint64_t)(s.b * g.ic + grp * g.ic_g + m);
        // a may be negative, but k0 is rounded up so that the first depth read is in range: a = -3
        // with dilation 2 gives k0 = 2 and depth 1.
        const uint64_t off = (chan * (uint64_t)g.id + (uint64_t)(s.a + s.k0 * g.dd)) *
                                 (uint64_t)plane +
                             (uint64_t)s.rw.start * (uint64_t)g.iw + (uint64_t)s.cw.start;
        const dim4 shape = qk::conv::d4(1, s.k1 - s.k0, s.rw.len, s.cw.len);
        // Starts at channel q + k0, which may be in any lane, while the stride keeps the planes of
        // the full buffer.
        tpu_gdma_cpy_S2L(at(q + s.k0), g.in + off * es, &shape, &ls,
                         &src_stride, g.idt);
        if (s.k1 < g.kd) {
            const dim4 tail = qk::conv::d4(1, g.kd - s.k1, s.rw.len, s.cw.len);
            tpu_gdma_set_C_local(at(q + s.k1), tap_fill, &tail, &ls, g.idt);
        }
    }
}

// Global memory is ordered batch, channel, depth, row, column, so neighbouring channels of one
// depth plane lie a whole volume apart.
void store(const geom &g, int64_t grp, int64_t o0, int64_t o_len, int64_t z, int64_t b,
           int64_t h0, int64_t h_len, int64_t w0, int64_t w_len, local_addr_t src,
           const dim4 *src_stride) {
    // Saturating sizes and an unsigned offset: the output extents come from
    // the record and can multiply past the int64 range.
    using qk::gl::mul_sat;
    const int64_t plane = mul_sat(g.oh, g.ow), vol = mul_sat(g.od, plane);
    // The channel index runs over batch items and groups together: item 1, group 1, o0 = 2 with 8
    // output channels in groups of 4 is channel 8 + 4 + 2 = 14.
    const uint64_t off = (uint64_t)(b * g.oc + grp * g.oc_g + o0) * (uint64_t)vol +
                         (uint64_t)z * (uint64_t)plane + (uint64_t)(h0 * g.ow + w0);
    const dim4 shape = qk::conv::d4(1, o_len, h_len, w_len);
    const dim4 dst_stride = qk::conv::d4(mul_sat(g.oc, vol), vol, g.ow, 1);
    tpu_gdma_cpy_L2S(g.out + off * (uint64_t)g.es_out, src, &shape, &dst_stride, src_stride,
                     g.odt);
}

void bias_plane(const geom &g, local_addr_t out, local_addr_t bias_addr, bool has_bias,
                const dim4 &shape) {
    // Without a bias the plane is still written, since the buffer may hold an earlier slice.
    if (!has_bias) {
        tpu_bdc_set_C(out, qk::conv::cast_const(0.0f, g.odt), &shape, nullptr, g.odt);
        return;
    }
    // Zero strides repeat a channel's single bias over all rows and columns; the channel stride of
    // 1 steps through the compact table, so channel 70 reads the second value in lane 6.
    const dim4 per_channel = {0, 1, 0, 0};
    tpu_bdc_cast(out, bias_addr, &shape, nullptr, &per_channel, g.odt, DT_FP32, RM_HALF_TO_EVEN);
}

}  // namespace qk::conv3d
