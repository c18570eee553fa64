// The grouped int8 3-D convolution with asymmetric quantisation: the plan of
// the float 3-D convolution, with a kernel zero point and an input pad value
// (constant or per channel), 32-bit results and an optional integer bias.
#include <cstdio>

#include "conv3d_pipeline.h"
#include "conv_pipeline.h"
#include "conv_quant_split.h"
#include "nodechip_conv3d.h"
#include "tpu_bdc_conv.h"
#include "tpu_bdc_eltwise.h"
#include "tpu_bdc_int.h"
#include "tpu_cast.h"
#include "tpu_kernel.h"

// Runs a grouped 8-bit 3-D convolution with zero points as 2-D convolutions over depth slices,
// giving 32-bit results. The entry function picks the result and stored types and casts the
// constants; conv3d_quant plans the split and lays out weights, bias, zero points and pad entries
// by means of regions. Each section loads its coefficients before run_section streams the slices
// through compute. Pad entries belong to input channels, so they are loaded once a group and must
// survive its later sections. Zero point and pad value are either both constant or both per
// channel.
static constexpr const char *QK_SRC_PATH =
    "firmware_core/src/global_layer/nodechip_conv3d_quant_parallel";

namespace {

using qk::conv::ceil_npu;
using qk::conv::d4;
using qk::conv::size_mul;
using qk::conv3d::geom;
using qk::conv3d::slice_t;

// Printed lines of the checks.
constexpr int kSplitLine = 127;
constexpr int kFormLine = 153;
constexpr int kLayoutLine = 221;

const char *const kFnMain = "nodechip_conv3d_quant_asym_parallel";
const char *const kFnSplit = "split_conv3d_quant";

// The constants matter for the constant form, the global addresses kzp and padg for the
// per-channel form.
struct quant_args {
    geom g;  // odt is the stored type, bdt the result type Q
    global_addr_t bias, kzp, padg;
    bool has_bias, kzp_const, pad_const;
    data_type_t wdt, bias_dt, kzp_dt;
    scalar_t kzp_c, pad_c;  // the constants in their types
};

// Where a section's coefficients lie in each lane: weights at 0, the bias,
// the zero points, the 16-bit pad entries on an even offset.
struct regions_t {
    local_addr_t bias, kzp, pad;
    int64_t end;
};

// Example with 64 channels, 44 weight bytes each, an INT32 bias and INT8 zero points: bias at 44,
// zero points at 48, then 49 rounds up to 50 for the pads. With 192 conv-input channels these take
// 3 * 2 bytes, so end is 56. An absent region takes no space, and its offset then equals the next
// position.
regions_t regions(const quant_args &x, int64_t ocslice) {
    const int64_t lanes = ceil_npu(ocslice);
    regions_t r;
    int64_t at = size_mul(lanes, qk::conv3d::weight_bytes(x.g));
    r.bias = (local_addr_t)at;
    if (x.has_bias) at += lanes * tpu_data_type_size(x.bias_dt);
    r.kzp = (local_addr_t)at;
    if (!x.kzp_const) at += lanes * tpu_data_type_size(x.kzp_dt);
    at = (at + 1) / 2 * 2;
    r.pad = (local_addr_t)at;
    if (!x.pad_const) at = size_mul(ceil_npu(x.g.C), 2) + at;
    r.end = at;
    return r;
}

// The group's pad entries, one for every conv-input channel: channel
// m * kd + k holds input channel m's entry.
void load_pad_entries(const quant_args &x, int64_t grp, local_addr_t pad_addr) {
    const geom &g = x.g;
    const dim4 shape = d4(1, g.kd, 1, 1);
    // A channel stride of 0 rereads the same source entry, which copies it to all kd depth
    // channels of input channel m.
    const dim4 src_stride = d4(0, 0, 1, 1);
    dim4 dst_stride;
    tpu_compact_stride(&dst_stride, 0, &shape);
    for (int64_t m = 0; m < g.ic_g; m++) {
        const int64_t c = m * g.kd;
        // The lane number sits above an 18-bit local offset, and every 64 channels move one 16-bit
        // entry further. With kd = 3 and m = 30, c is 90: lane 26, offset pad_addr + 2.
        const uint64_t lane = (uint64_t)(c % 64);
        const local_addr_t dst = (local_addr_t)(lane << 18 | ((uint64_t)pad_addr + (c / 64) * 2));
        tpu_gdma_cpy_S2L(dst, x.padg + (uint64_t)(grp * g.ic_g + m) * 2, &shape, &dst_stride,
                         &src_stride, DT_INT16);
    }
}

void load_coeffs(const quant_args &x, int64_t grp, int64_t o0, int64_t o_len,
                 const regions_t &r) {
    const geom &g = x.g;
    qk::conv3d::load_weights(g, grp, o0, o_len, x.wdt);
    const dim4 shape = d4(1, o_len, 1, 1);
    // Bias and zero points are indexed by output channel across all groups, unlike the pad
    // entries, which go by input channel.
    const uint64_t oc_idx = (uint64_t)(grp * g.oc_g + o0);
    if (x.has_bias)
        tpu_gdma_compact_S2L(r.bias, x.bias + oc_idx * tpu_data_type_size(x.bias_dt), &shape,
                             x.bias_dt);
    if (!x.kzp_const)
        tpu_gdma_compact_S2L(r.kzp, x.kzp + oc_idx * tpu_data_type_size(x.kzp_dt), &shape,
                             x.kzp_dt);
}

void compute(const quant_args &x, const slice_t &s, local_addr_t ia, local_addr_t oa,
             int64_t o_len, const regions_t &r) {
    const geom &g = x.g;
    const data_type_t Q = g.bdt;
    const dim4 oshape = s.output_shape(o_len);
    if (!s.taps()) {
        // No tap inside the input depth: zero, then the bias.
        scalar_t zero;
        zero.u32 = 0;
        tpu_bdc_set_C(oa, zero, &oshape, nullptr, Q);
    } else {
        const dim4 ishape = s.input_shape(g);
        const padding_t pad = s.pads();
        // The entry check rules out mixed forms, so the other branch can rely on both local
        // regions having been loaded.
        if (x.kzp_const && x.pad_const)
            tpu_bdc_int8_asym_quant_conv2d(oa, ia, 0, x.kzp_c, x.pad_c, &ishape, nullptr,
                                           (int)o_len, &g.kernel2, &pad, &g.stride2,
                                           &g.dilation2, Q, g.idt, x.wdt, x.kzp_dt, false);
        else
            tpu_bdc_int8_asym_pc_quant_conv2d(oa, ia, 0, r.kzp, r.pad, &ishape, nullptr,
                                              (int)o_len, &g.kernel2, &pad, &g.stride2,
                                              &g.dilation2, Q, g.idt, x.wdt, x.kzp_dt, false);
    }
    // The add reads the result as Q and writes the stored type. Both are 32 bits wide, so it can
    // work in place. The stride repeats each channel's single bias value over its whole plane.
    if (x.has_bias) {
        const dim4 per_channel = d4(0, 1, 0, 0);
        tpu_bdc_int_add(oa, oa, r.bias, &oshape, nullptr, nullptr, &per_channel, g.odt, Q,
                        x.bias_dt, 0, RM_HALF_TO_EVEN, true);
    }
}

// The one line of a window without a real line: the pad value, constant or
// each channel's own entry (the low byte of its 16-bit entry).
void fill_window(const quant_args &x, const regions_t &r, local_addr_t in, const slice_t &s) {
    const dim4 shape = s.input_shape(x.g);
    if (x.pad_const) {
        tpu_bdc_set_C(in, x.pad_c, &shape, nullptr, x.g.idt);
        return;
    }
    // The stride counts elements of the 8-bit input type, so 2 steps over one 16-bit entry to the
    // next channel on the lane; the zero strides spread the value over the plane.
    const dim4 per_channel = d4(0, 2, 0, 0);
    tpu_bdc_cpy(in, r.pad, &shape, nullptr, &per_channel, x.g.idt);
}

void conv3d_quant(const quant_args &x) {
    const geom &g = x.g;
    const int64_t per_channel = qk::conv3d::weight_bytes(g) +
                                (x.has_bias ? tpu_data_type_size(x.bias_dt) : 0) +
                                (x.kzp_const ? 0 : tpu_data_type_size(x.kzp_dt));
    // The second entry is the pad region, whose size depends on the conv-input channels and not on
    // how the output channels are split.
    const qk::conv3d::coeff_t coeff = {per_channel,
                                       x.pad_const ? 0 : size_mul(ceil_npu(g.C), 2)};
    qk::conv3d::plan_t p;
    if (!qk::conv3d::split(g, coeff, &p, QK_SRC_PATH, kFnSplit, kSplitLine)) return;
    // Offsets come from the full section size, so they hold for a shorter last section as well,
    // and loading its coefficients leaves the pad entries intact.
    const regions_t r = regions(x, p.ocslice);
    qk::conv3d::buffers_t buf;
    // Passes r.end because it includes the byte that rounding the pad offset may add, which the
    // per-channel sum leaves out.
    if (!qk::conv3d::place_buffers(g, p, r.end, &buf, QK_SRC_PATH, kFnMain, kLayoutLine)) return;
    if (g.n == 0) return;

    int parity = 0;
    qk::conv3d::for_each_oc_section(
        g, p, [&](int64_t grp, int64_t o0, int64_t o_len, bool first_of_group) {
            // Later sections of the group reuse these entries, since they read the same input
            // channels.
            if (first_of_group && !x.pad_const) load_pad_entries(x, grp, r.pad);
            load_coeffs(x, grp, o0, o_len, r);
            qk::conv3d::run_section(
                g, p, grp, o0, o_len, buf, x.pad_c, &parity,
                [&](local_addr_t in, const slice_t &s) { fill_window(x, r, in, s); },
                [&](const slice_t &s, local_addr_t ia, local_addr_t oa) {
                    compute(x, s, ia, oa, o_len, r);
                });
            return true;
        });
}

bool is_unsigned(data_type_t t) { return !tpu_is_data_type_signed(t); }

}  // namespace

void nodechip_conv3d_quant_asym_parallel(
    global_addr_t input_global_addr, global_addr_t weight_global_addr,
    global_addr_t bias_global_addr, global_addr_t kzp_global_addr, global_addr_t pad_global_addr,
    global_addr_t output_global_addr, const int *input_shape, int groups, int output_c,
    const int *kernel, const int *stride, const int *dilation, const int *pad, bool has_bias,
    uint8_t kzp_is_const, uint8_t pad_is_const, int kzp_val, int pad_val,
    data_type_t input_dtype, data_type_t weight_dtype, data_type_t bias_dtype,
    data_type_t kzp_dtype) {
    // Both constant or both per channel; with the switch off a mixed call
    // issues nothing.
    if (!qk::conv::check_request(kzp_is_const == pad_is_const, QK_SRC_PATH, kFnMain, kFormLine,
                                 "kzp_is_const == pad_is_const"))
        return;
    qk::conv3d::check_geometry(QK_SRC_PATH, kFnMain, input_shape, groups, output_c, kernel,
                               stride, dilation, pad);
    quant_args x;
    // Both flags hold the same byte here; the check above compares raw values, so 1 and 2 would
    // count as mixed.
    x.kzp_const = kzp_is_const != 0;
    x.pad_const = pad_is_const != 0;
    const bool all_unsigned =
        is_unsigned(input_dtype) && is_unsigned(weight_dtype) && is_unsigned(kzp_dtype);
    // Results stay unsigned only if no operand is signed and the zero point is a constant 0;
    // subtracting any other may go below zero. Per-channel zero points always give INT32, as their
    // values are not looked at.
    const data_type_t Q = all_unsigned && x.kzp_const && kzp_val == 0 ? DT_UINT32 : DT_INT32;
    // A signed bias can pull an unsigned sum below zero, so UINT8 operands with zero point 0 and
    // an INT32 bias compute in UINT32 but store INT32. The bias type counts even when has_bias is
    // false.
    const data_type_t stored =
        Q == DT_INT32 || tpu_is_data_type_signed(bias_dtype) ? DT_INT32 : DT_UINT32;
    x.g = qk::conv3d::make_geom(input_global_addr, weight_global_addr, output_global_addr,
                                input_shape, groups, output_c, kernel, stride, dilation, pad,
                                input_dtype, stored, Q);
    x.bias = bias_global_addr;
    x.kzp = kzp_global_addr;
    x.padg = pad_global_addr;
    x.has_bias = has_bias;
    x.wdt = weight_dtype;
    x.bias_dt = bias_dtype;
    x.kzp_dt = kzp_dtype;
    x.kzp_c.s32 = kzp_val;
    x.pad_c.s32 = pad_val;
    // The values arrive as 32-bit integers, while the convolution and the window fill take them in
    // the zero point and input types.
    x.kzp_c = tpu_cast(x.kzp_c, kzp_dtype, DT_INT32, RM_HALF_AWAY_FROM_ZERO);
    x.pad_c = tpu_cast(x.pad_c, input_dtype, DT_INT32, RM_HALF_AWAY_FROM_ZERO);
    conv3d_quant(x);
}
