// Float 3-D pooling of one tile: per output depth, the 2-D poolings of the
// window's input planes combined by maximum or sum, then the divisor and
// border corrections of the average, ReLU and the limit.
#include "local_pool_util.h"
#include "local_tile_check.h"
#include "nodechip_pooling.h"
#include "tpu_bdc_pool.h"

static constexpr const char *QK_SRC_PATH = "firmware_core/src/local_layer/nodechip_pool3d_fp_local";

// Planes lie depth first in both tensors, so a 3-D window turns into several 2-D poolings of whole
// planes that are merged afterwards. The buffer holds one pooled output plane at a time and is
// written only from the second usable tap of a window onwards.
void nodechip_pool3d_local_fp(local_addr_t input_addr, local_addr_t output_addr,
                              local_addr_t buffer_addr, const int *input_shape, int output_d,
                              int output_h, float upper_limit, int output_w, const int *kernel,
                              const int *stride, const int *dilation, const int *pads,
                              int is_avg_pooling, int avg_pooling_mode, int do_relu,
                              data_type_t dtype) {
    // Both tiles fit a lane: plane indices stay in int. Depth-window starts
    // and taps of a record's stride and dilation are walked in 64 bits.
    qk_local::check_pool3d_tiles(input_shape, output_d, output_h, output_w, dtype, dtype,
                                 QK_SRC_PATH, __func__, __LINE__);
    const int n = input_shape[0], c = input_shape[1];
    const qk_local::pool_axis depth = {input_shape[2], output_d, kernel[0], stride[0],
                                       dilation[0],    pads[0],  pads[1]};
    const qk_local::pool_axis rows = {input_shape[3], output_h, kernel[1], stride[1],
                                      dilation[1],    pads[2],  pads[3]};
    const qk_local::pool_axis cols = {input_shape[4], output_w, kernel[2], stride[2],
                                      dilation[2],    pads[4],  pads[5]};
    // Depth is folded into the batch count: plane d x n + ni holds depth d of batch ni. With n =
    // 2, depth 3 of batch 1 is plane 7.
    const qk_local::plane_set in = {input_addr, n * depth.in, c, rows.in, cols.in, dtype};
    const qk_local::plane_set out = {output_addr, n * output_d, c, output_h, output_w, dtype};
    const dim4 in_plane = in.plane_shape(), out_plane = out.plane_shape();
    const dim2 k2 = {rows.k, cols.k}, s2 = {rows.stride, cols.stride};
    const dim2 d2 = {rows.dilation, cols.dilation};
    // The leading pads are passed as given, while the trailing ones come from the axis itself.
    const padding_t pad = {rows.pad_first, rows.fitted_last_pad(), cols.pad_first,
                           cols.fitted_last_pad()};
    const scalar_t zero = {0.0f};
    // The kernel area is multiplied in 64 bits before the float division, so a large kernel cannot
    // wrap the int product.
    const scalar_t scale = qk_local::fp32_const(1.0f / (float)((int64_t)rows.k * cols.k), dtype);
    auto pool = [&](local_addr_t dst, local_addr_t src) {
        if (is_avg_pooling)
            tpu_bdc_fp_avg_pool2d(dst, src, &in_plane, &k2, &pad, &s2, &d2, dtype, scale);
        else
            tpu_bdc_fp_max_pool2d(dst, src, &in_plane, &k2, &pad, &s2, &d2, dtype,
                                  qk_local::fp_lowest(dtype));
    };
    for (int ni = 0; ni < n; ni++) {
        for (int od = 0; od < output_d; od++) {
            const local_addr_t dst = out.plane(od * n + ni);
            // The start is negative while the window hangs over the front padding. With stride 2,
            // front pad 1, kernel 3 and dilation 1, output 0 starts at -1 and taps -1, 0 and 1.
            const int64_t start = (int64_t)od * depth.stride - depth.pad_first;
            bool first = true;
            for (int k = 0; k < depth.k; k++) {
                const int64_t d = start + (int64_t)k * depth.dilation;
                // Taps in the depth padding are dropped: they add nothing to a sum and take no
                // part in a maximum.
                if (d < 0 || d >= depth.in) continue;
                const local_addr_t src = in.plane((int)d * n + ni);
                // The first usable tap pools straight into the output plane, which initialises it.
                // Merging into it instead would read whatever the memory held before.
                if (first) {
                    pool(dst, src);
                    first = false;
                    continue;
                }
                pool(buffer_addr, src);
                if (is_avg_pooling)
                    tpu_bdc_fp_add(dst, dst, buffer_addr, &out_plane, nullptr, nullptr, nullptr,
                                   dtype);
                else
                    tpu_bdc_max(dst, dst, buffer_addr, &out_plane, nullptr, nullptr, nullptr,
                                dtype);
            }
            // With no usable tap nothing has written the plane, so it is set to zero, for the
            // maximum as well as the average.
            if (first) {
                tpu_bdc_set_C(dst, zero, &out_plane, nullptr, dtype);
            } else if (is_avg_pooling) {
                // Each pooling has already divided by the area in h and w, which leaves the depth
                // factor. A 2 x 2 x 2 kernel gives 1/4 x 1/2 = 1/8. The factor uses the full
                // kernel depth even when taps were dropped.
                tpu_bdc_fp_mul_C(dst, dst, qk_local::fp32_const(1.0f / (float)depth.k, dtype),
                                 &out_plane, nullptr, nullptr, dtype);
            }
        }
    }
    // The correction needs the finished averages of all depths, and it must come before ReLU and
    // the limit, which would otherwise clip values that are still to be rescaled.
    if (is_avg_pooling) qk_local::scale_border(out, n, depth, rows, cols, avg_pooling_mode);
    if (do_relu) qk_local::fp_relu_limit(output_addr, out.shape(), dtype, upper_limit);
}
