// Float 3-D convolution tile: per group, output depth and batch item, one
// 2-D convolution per depth tap that meets an input slice, accumulated by
// the convolution's own flag (in FP32 in the buffer when neither type is
// FP32 and the kernel has two or more depth taps).

#include <stdint.h>

#include "base_def.h"
#include "local_binary_util.h"
#include "local_conv_util.h"
#include "nodechip_conv3d_local.h"
#include "qk_fatal.h"
#include "tpu_bdc_conv.h"
#include "tpu_bdc_eltwise.h"
#include "tpu_bdc_seq.h"

// Treats depth slices as extra batch items: slice d of batch item b has index b + d x n, in input
// and output alike, so each 2-D convolution works on one slice. The sum over the depth taps comes
// from repeated convolutions onto the same target. Where that target is the FP32 buffer area, a
// cast to the output follows once the taps are done. Relu and the limit run at the end over the
// whole output.
static constexpr const char *QK_SRC_PATH =
    "firmware_core/src/local_layer/nodechip_conv3d_float_local";

void nodechip_conv3d_float_local(
    local_addr_t input_local_addr, local_addr_t weight_local_addr, local_addr_t bias_local_addr,
    local_addr_t buffer_local_addr, local_addr_t output_local_addr, const int (*input_shape)[5],
    float relu_upper_limit, int groups, int output_c, const int (*kernel)[3],
    const int (*stride)[3], const int (*dilation)[3], const int (*pad)[6], int has_bias,
    int if_relu, data_type_t input_dtype, data_type_t output_dtype) {
    // The tap loop reads consecutive slices k + t, which matches only a depth dilation of 1.
    QK_REQ_ASSERT_AT((*dilation)[0] == 1, "nodechip_conv3d_float_local", __LINE__,
                     "dilation[0] == 1");
    const qk_local::conv3d_geom g(input_shape, groups, output_c, kernel, stride, dilation, pad);
    const qk_local::group_places p(g.in, g.groups, g.oc, g.oh, g.ow, input_local_addr,
                                   output_local_addr, input_dtype, output_dtype);
    const uint32_t wblock = qk_local::weight_block(g.ic_g, &g.k2, input_dtype);
    const bool in_fp32 = tpu_data_type_size(input_dtype) == 4;
    // Summing in FP32 rounds to the narrower type once, not after each tap; a single tap has
    // nothing to sum.
    const bool via_fp32 = g.kd >= 2 && !in_fp32 && output_dtype != DT_FP32;
    const dim4 slice = {1, g.oc_g, g.oh, g.ow};
    // The FP32 area at the group's output lane; a moved input slice behind it.
    const uint32_t acc_block = tpu_aligned_feature_size(g.oh, g.ow, DT_FP32);
    for (int gi = 0; gi < g.groups; gi++) {
        const local_addr_t acc = p.out_channel(buffer_local_addr, gi, acc_block);
        // Rows the group covers from its start lane: with 64 lanes, lane 60 and 10 channels give
        // (60 + 10 + 63) / 64 = 2, so a moved slice goes behind both.
        const int acc_rows = (tpu_npu_index(acc) + g.oc_g + NPU_NUM - 1) / NPU_NUM;
        const local_addr_t move =
            via_fp32 ? (buffer_local_addr & qk_local::kLaneMask) + (uint32_t)acc_rows * acc_block
                     : buffer_local_addr;
        const local_addr_t bias = p.out_channel(bias_local_addr, gi, 4);
        for (int l = 0; l < g.od; l++) {
            // First input slice of the window, negative in the front padding: with kd = 3, pf = 1
            // and sd = 1, output depth 0 has k = -1, so tap 0 is skipped and taps 1 and 2 read
            // slices 0 and 1.
            const int k = l * g.sd - g.pf;
            // With no tap on an input slice, no convolution would write this output depth, so it
            // is filled with zeros.
            if (k + g.kd < 1 || k >= g.id) {
                g.fill_zero(p.output(gi, l * g.n), output_local_addr, output_dtype);
                continue;
            }
            for (int b = 0; b < g.n; b++) {
                const local_addr_t out = p.output(gi, b + l * g.n);
                const local_addr_t target = via_fp32 ? acc : out;
                bool first = true;
                for (int t = 0; t < g.kd; t++) {
                    if (k + t < 0 || k + t >= g.id) continue;
                    const local_addr_t in = p.input(gi, b + (k + t) * g.n, move);
                    const local_addr_t w =
                        p.out_channel(weight_local_addr + g.tap_offset(t, wblock), gi, wblock);
                    // The first tap that runs overwrites the target and adds the bias; later ones
                    // accumulate, so the bias counts once even when tap 0 lies in the padding.
                    tpu_bdc_fp_conv2d(target, in, w, bias, &p.group_in, nullptr, g.oc_g, &g.k2,
                                      &g.pad2, &g.s2, &g.d2, via_fp32 ? DT_FP32 : output_dtype,
                                      input_dtype, has_bias && first, !first);
                    first = false;
                }
                if (via_fp32)
                    tpu_bdc_cast(out, acc, &slice, nullptr, nullptr, output_dtype, DT_FP32,
                                 RM_HALF_TO_EVEN);
            }
        }
    }
    const dim4 out = {g.od * g.n, g.oc, g.oh, g.ow};
    qk_local::fp_max0_min_limit(output_local_addr, out, output_dtype, if_relu, relu_upper_limit);
}
