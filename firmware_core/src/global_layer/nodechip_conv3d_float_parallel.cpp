// The grouped float 3-D convolution of tensors in global memory: the kernel
// depth folded into the input channels, one 2-D convolution an output plane
// slice, then relu and the upper limit.
#include <cstdio>

#include "conv3d_pipeline.h"
#include "conv_pipeline.h"
#include "conv_quant_split.h"
#include "nodechip_conv3d.h"
#include "tpu_bdc_conv.h"
#include "tpu_bdc_eltwise.h"
#include "tpu_cast.h"
#include "tpu_kernel.h"

// Runs a grouped float 3-D convolution as a series of 2-D convolutions, one for each output depth
// slice. The entry function checks the geometry and packs the arguments; conv3d_float then plans
// the split, places the buffers and walks the output-channel sections. Each section loads its
// weights and bias first, because every slice computed afterwards reads them from the same local
// addresses. The shared run_section drives the slices and calls back to fill windows that have no
// input and to compute, which ends with the activation.
static constexpr const char *QK_SRC_PATH =
    "firmware_core/src/global_layer/nodechip_conv3d_float_parallel";

namespace {

using qk::conv::cast_const;
using qk::conv3d::geom;
using qk::conv3d::slice_t;

// Printed lines of the plan checks.
constexpr int kSplitLine = 117;
constexpr int kLayoutLine = 194;

const char *const kFnMain = "nodechip_conv3d_float_parallel";
const char *const kFnSplit = "split_conv3d_float";

struct float_args {
    geom g;
    global_addr_t bias;
    bool has_bias, relu;
    float limit;
};

// relu and the upper limit in place; a NaN limit compares false and applies
// none.
void activate(const float_args &x, local_addr_t addr, const dim4 &shape) {
    const data_type_t odt = x.g.odt;
    if (x.relu) tpu_bdc_max_C(addr, addr, cast_const(0.0f, odt), &shape, nullptr, nullptr, odt);
    if (x.limit > 0.0f)
        tpu_bdc_min_C(addr, addr, cast_const(x.limit, odt), &shape, nullptr, nullptr, odt);
}

// Folding the kernel depth into the channels lets one convolution finish a slice, so nothing is
// accumulated. The activation follows both branches, so planes made of the bias alone are clamped
// too.
void compute(const float_args &x, const slice_t &s, local_addr_t ia, local_addr_t oa,
             int64_t o_len, local_addr_t bias_addr) {
    const geom &g = x.g;
    const dim4 oshape = s.output_shape(o_len);
    if (!s.taps()) {
        // The window lies wholly in the depth padding: the bias alone.
        qk::conv3d::bias_plane(g, oa, bias_addr, x.has_bias, oshape);
    } else {
        const dim4 ishape = s.input_shape(g);
        const padding_t pad = s.pads();
        tpu_bdc_fp_conv2d(oa, ia, 0, bias_addr, &ishape, nullptr, (int)o_len, &g.kernel2, &pad,
                          &g.stride2, &g.dilation2, g.odt, g.idt, x.has_bias, false);
    }
    activate(x, oa, oshape);
}

void conv3d_float(const float_args &x) {
    const geom &g = x.g;
    const int64_t w_lane = qk::conv3d::weight_bytes(g);
    // Local bytes for each output channel: its weights plus four for an FP32 bias. The second
    // entry, a cost independent of the output channels, is zero here.
    const qk::conv3d::coeff_t coeff = {w_lane + (x.has_bias ? 4 : 0), 0};
    qk::conv3d::plan_t p;
    if (!qk::conv3d::split(g, coeff, &p, QK_SRC_PATH, kFnSplit, kSplitLine)) return;
    // Despite its name this counts the channels on the fullest lane: 100 channels over 64 lanes
    // give 2. The bias therefore starts behind two channels' weights, and a shorter last section
    // keeps the same address.
    const int64_t lanes = qk::conv::ceil_npu(p.ocslice);
    const local_addr_t bias_addr = (local_addr_t)qk::conv::size_mul(lanes, w_lane);
    qk::conv3d::buffers_t buf;
    if (!qk::conv3d::place_buffers(g, p, coeff.bytes(p.ocslice), &buf, QK_SRC_PATH, kFnMain,
                                   kLayoutLine))
        return;
    // Tested after the split and the layout, so an empty batch still has its plan checked.
    if (g.n == 0) return;

    const scalar_t zero = cast_const(0.0f, g.idt);
    // Lives outside the section loop, so its state carries over from one section to the next.
    int parity = 0;
    qk::conv3d::for_each_oc_section(g, p, [&](int64_t grp, int64_t o0, int64_t o_len, bool) {
        qk::conv3d::load_weights(g, grp, o0, o_len, g.idt);
        // The global index counts the channels of earlier groups: group 2 of 100 channels at o0 =
        // 64 reads from entry 264, byte 1056.
        if (x.has_bias) {
            const dim4 shape = qk::conv::d4(1, o_len, 1, 1);
            tpu_gdma_compact_S2L(bias_addr, x.bias + (uint64_t)(grp * g.oc_g + o0) * 4, &shape,
                                 DT_FP32);
        }
        qk::conv3d::run_section(
            g, p, grp, o0, o_len, buf, zero, &parity,
            [&](local_addr_t in, const slice_t &s) {
                // Zero is the float pad value, so an input window without a real line is simply
                // cleared.
                const dim4 shape = s.input_shape(g);
                tpu_bdc_set_C(in, zero, &shape, nullptr, g.idt);
            },
            [&](const slice_t &s, local_addr_t ia, local_addr_t oa) {
                compute(x, s, ia, oa, o_len, bias_addr);
            });
        return true;
    });
}

}  // namespace

void nodechip_conv3d_float_parallel(global_addr_t input_global_addr,
                                    global_addr_t weight_global_addr,
                                    global_addr_t bias_global_addr,
                                    global_addr_t output_global_addr, const int *input_shape,
                                    int groups, int output_c, const int *kernel,
                                    const int *stride, const int *dilation, const int *pad,
                                    bool has_bias, bool if_relu, data_type_t input_dtype,
                                    data_type_t output_dtype, float upper_limit) {
    qk::conv3d::check_geometry(QK_SRC_PATH, kFnMain, input_shape, groups, output_c, kernel,
                               stride, dilation, pad);
    float_args x;
    // The output type is passed twice, as the stored type and as the type of the convolution
    // result, so no conversion comes between them.
    x.g = qk::conv3d::make_geom(input_global_addr, weight_global_addr, output_global_addr,
                                input_shape, groups, output_c, kernel, stride, dilation, pad,
                                input_dtype, output_dtype, output_dtype);
    x.bias = bias_global_addr;
    x.has_bias = has_bias;
    x.relu = if_relu;
    x.limit = upper_limit;
    conv3d_float(x);
}
