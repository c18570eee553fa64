// Asymmetric int8 3-D transposed-convolution tile: the depth is a sum of 2-D
// transposed convolutions, one per depth tap that lands on an input slice of
// the inserted depth axis; slices no tap lands on hold 0; the bias over the
// whole output at the end.

#include <stdint.h>

#include "base_def.h"
#include "local_binary_util.h"
#include "local_conv_util.h"
#include "nodechip_deconv_local.h"
#include "qk_fatal.h"

// Builds a 3-D transposed convolution from 2-D ones, one group and output depth slice at a time.
// The geometry g gives sizes and offsets, p turns group and batch indices into local addresses,
// and f runs the 2-D step. The first contributing tap writes the output and later ones add to it
// in f.acc_dt, so the bias must wait until the slices are finished.
static constexpr const char *QK_SRC_PATH =
    "firmware_core/src/local_layer/nodechip_deconv3d_quant_local";

void nodechip_deconv3d_quant_asym_local(
    local_addr_t input_local_addr, local_addr_t weight_local_addr, local_addr_t bias_local_addr,
    local_addr_t kzp_local_addr, local_addr_t pad_local_addr, local_addr_t buffer_local_addr,
    local_addr_t output_local_addr, const int (*input_shape)[5], int groups, int output_c,
    const int (*kernel)[3], const int (*stride)[3], const int (*dilation)[3], const int (*pad)[6],
    int has_bias, int kzp_is_const, int pad_insert_is_const, int kzp_val, int pad_val,
    int ins_val, data_type_t input_dtype, data_type_t weight_dtype, data_type_t bias_dtype,
    data_type_t kzp_dtype) {
    // Taps sit at k + t with no dilation factor, so another depth dilation would pick the wrong
    // slices.
    QK_REQ_ASSERT_AT((*dilation)[0] == 1, "nodechip_deconv3d_quant_asym_local", __LINE__,
                     "dilation[0] == 1");
    QK_REQ_ASSERT_AT(kzp_is_const == pad_insert_is_const, "nodechip_deconv3d_quant_asym_local",
                     __LINE__, "kzp_is_const == pad_insert_is_const");
    const qk_local::conv3d_geom g(input_shape, groups, output_c, kernel, stride, dilation, pad,
                                  true);
    const qk_local::asym_consts f =
        qk_local::asym_consts_of(kzp_is_const, pad_insert_is_const, kzp_val, pad_val, ins_val,
                                 input_dtype, weight_dtype, kzp_dtype);
    const qk_local::group_places p(g.in, g.groups, g.oc, g.oh, g.ow, input_local_addr,
                                   output_local_addr, input_dtype, f.acc_dt);
    const uint32_t wblock = qk_local::weight_block(g.ic_g, &g.k2, input_dtype);
    // The inserted depth axis: input slice q at position q x sd.
    const int last = (g.id - 1) * g.sd;
    // With id = 3 and sd = 2, last is 4: positions 0, 2 and 4 land, while -2, 1 and 6 do not.
    // Testing sd before the remainder avoids a division by zero.
    auto lands = [&](int pos) { return pos >= 0 && pos <= last && g.sd > 0 && pos % g.sd == 0; };
    for (int gi = 0; gi < g.groups; gi++) {
        const local_addr_t kzp = p.out_channel(kzp_local_addr, gi, 1);
        qk_local::group_pairs pairs{p, gi, pad_local_addr, buffer_local_addr};
        for (int l = 0; l < g.od; l++) {
            const int k = l - g.pf;
            bool any = false;
            for (int t = 0; t < g.kd; t++) any = any || lands(k + t);
            // No deconvolution writes such a slice, so without the fill the bias would be added to
            // stale memory.
            if (!any) {
                g.fill_zero(p.output(gi, l * g.n), output_local_addr, f.acc_dt);
                continue;
            }
            for (int b = 0; b < g.n; b++) {
                // Reset per batch item, because each has its own output block to start.
                bool first = true;
                for (int t = 0; t < g.kd; t++) {
                    if (!lands(k + t)) continue;
                    // The division is exact after lands. Batch items are adjacent within a slice,
                    // so n = 2, b = 1 and slice 2 select input index 5.
                    const int slice = (k + t) / g.sd;
                    const local_addr_t in = p.input(gi, b + slice * g.n, buffer_local_addr);
                    const local_addr_t w =
                        p.out_channel(weight_local_addr + g.tap_offset(t, wblock), gi, wblock);
                    f.deconv(p.output(gi, b + l * g.n), in, w, kzp, f.is_const ? 0 : pairs.at(in),
                             p.group_in, g.oc_g, &g.k2, g.ins2, &g.pad2, &g.d2, !first);
                    first = false;
                }
            }
        }
    }
    // Several taps may sum into one output, so adding the bias per tap would count it repeatedly.
    if (has_bias) {
        const dim4 out = {g.od * g.n, g.oc, g.oh, g.ow};
        qk_local::add_bias_saturating(output_local_addr, bias_local_addr, out, f.acc_dt,
                                      bias_dtype);
    }
}
