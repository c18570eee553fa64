// Float 3-D pooling: the whole-volume average shortcut, depth folding, and
// per slice a 2-D pooling of every depth plane followed by a pooling across
// depth of the depth-reordered result, then relu and the limit.
#include <stdint.h>
#include <stdio.h>

#include <algorithm>

#include "global_layer_util.h"
#include "nodechip_elementwise.h"
#include "nodechip_pool3d.h"
#include "nodechip_pooling.h"
#include "pool3d_slices.h"
#include "qk_fatal.h"
#include "tpu_bdc_eltwise.h"
#include "tpu_bdc_pool.h"
#include "tpu_chip.h"
#include "tpu_gdma.h"
#include "tpu_kernel.h"

// Pools float volumes that may exceed local memory. An unpadded FP32 average down to one value per
// channel, without relu, goes to a routine that adds up long rows piece by piece. Other cases are
// checked, folded if possible, planned and handed to run_slices, whose callback pools height and
// width first and depth second. The callback also tells the slice runner, through store_strided
// and store_stride, how the result lies in the output buffer.
static constexpr const char *QK_SRC_PATH = "firmware_core/src/global_layer/nodechip_pool3d_fp";

// Treats the input as R = n x c rows of L = d x h x w values, cut into K pieces of W0. Pieces are
// added element by element into acc, so acc[j] holds the sum of elements j, j + W0, j + 2 x W0 and
// so on; one last pool over acc, scaled by 1 / L, gives the mean.
void nodechip_pool3d_global_avg_fp(global_addr_t input, global_addr_t output,
                                   const int *input_shape, data_type_t dtype) {
    QK_REQ_ASSERT(dtype == DT_FP32);
    const int64_t R64 = (int64_t)input_shape[0] * input_shape[1];
    const int64_t L64 =
        (int64_t)input_shape[2] * input_shape[3] * (int64_t)input_shape[4];
    if (R64 <= 0 || L64 <= 0) return;
    const int R = qk::gl::checked_extent(R64, QK_SRC_PATH, __func__, __LINE__,
                                         "n * c <= (2147483647)");
    const int L = qk::gl::checked_extent(L64, QK_SRC_PATH, __func__, __LINE__,
                                         "d * h * w <= (2147483647)");
    const int npu = tpu_npu_num(), eu = tpu_eu_num(DT_FP32);
    const int64_t lane = tpu_local_mem_size_per_npu();
    auto size_of = [&](int64_t w0) {
        return ((int64_t)R + npu - 1) / npu * ((w0 + eu - 1) / eu * eu) * 4;
    };
    int W0 = L;
    // Shrinks the piece until two buffers fit in a lane. With 64 lanes of 256 KB, 16 units, R = 64
    // and L = 40000, twelve steps of 640 give W0 = 32320, so K = 2 and the last piece has 7680
    // values.
    while (2 * size_of(W0) >= lane) {
        if (W0 <= 40 * eu) {
            QK_REQ_ASSERT_AT(0, __func__, __LINE__, "0");
            return;
        }
        W0 -= 40 * eu;
    }
    const int64_t B = size_of(W0);
    const int K = (int)(((int64_t)L + W0 - 1) / W0);
    const local_addr_t buffer_loc = (local_addr_t)B;
    const int64_t buffer_size = B;
    QK_REQ_ASSERT(buffer_loc + (unsigned int)buffer_size < (unsigned int)tpu_local_mem_size_per_npu());
    const local_addr_t acc = buffer_loc, buf = 0;
    const dim4 full = {1, R, 1, W0};
    const dim4 gs = {L, L, L, 1};  // rows of L elements
    auto load = [&](local_addr_t dst, int k, int width, const dim4 *local_stride) {
        const dim4 shape = {1, R, 1, width};
        tpu_gdma_cpy_S2L(dst, input + (uint64_t)k * W0 * 4, &shape, local_stride, &gs, DT_FP32);
    };
    load(acc, 0, W0, nullptr);
    for (int k = 1; k + 1 < K; k++) {
        load(buf, k, W0, nullptr);
        tpu_bdc_fp_add(acc, acc, buf, &full, nullptr, nullptr, nullptr, DT_FP32);
    }
    if (K >= 2) {
        const int last = L - (K - 1) * W0;
        // The short last piece is loaded with the row stride of a full one, so its rows line up
        // with acc when a lane holds several. Clearing buf first makes the elements past `last`
        // add zero instead of leftovers from the previous piece.
        dim4 aligned;
        tpu_aligned_stride(&aligned, 0, &full, DT_FP32);
        tpu_gdma_set_C_local(buf, {.f32 = 0.0f}, &full, nullptr, DT_FP32);
        load(buf, K - 1, last, &aligned);
        tpu_bdc_fp_add(acc, acc, buf, &full, nullptr, nullptr, nullptr, DT_FP32);
    }
    const dim2 kernel = {1, W0}, unit = {1, 1};
    const padding_t nopad = {0, 0, 0, 0};
    tpu_bdc_fp_avg_pool2d(0, acc, &full, &kernel, &nopad, &unit, &unit, DT_FP32,
                          {.f32 = 1.0f / (float)L});
    const int output_h = (full.h - kernel.h) / unit.h + 1;
    const int output_w = (full.w - kernel.w) / unit.w + 1;
    QK_REQ_ASSERT(output_h == 1 && output_w == 1);
    const dim4 oshape = {1, R, 1, 1};
    tpu_gdma_cpy_L2S(output, 0, &oshape, nullptr, nullptr, DT_FP32);
}

void nodechip_pool3d_fp(global_addr_t input, global_addr_t output, const int *input_shape,
                        int output_d, int output_h, int output_w, float relu_upper_limit,
                        const int *kernel, const int *stride, const int *dilation,
                        const int *pads, bool is_avg_pooling, int avg_pooling_mode, bool if_relu,
                        data_type_t dtype) {
    qk::pool3d::check_geometry(QK_SRC_PATH, __func__, kernel, stride, dilation, pads);
    if (input_shape[0] <= 0) return;
    // Padding and relu rule the shortcut out: its divisor is the plain element count, and it
    // applies no limit.
    if (output_d == 1 && output_h == 1 && output_w == 1 && is_avg_pooling && pads[0] == 0 &&
        pads[1] == 0 && pads[2] == 0 && pads[3] == 0 && pads[4] == 0 && pads[5] == 0 &&
        !if_relu && dtype == DT_FP32) {
        nodechip_pool3d_global_avg_fp(input, output, input_shape, dtype);
        return;
    }
    int folded[5];
    if (qk::pool3d::fold_depth(input_shape, kernel, stride, dilation, pads, folded, QK_SRC_PATH,
                               __func__)) {
        nodechip_pool3d_fp(input, output, folded, 1, output_h, output_w, relu_upper_limit, kernel,
                           stride, dilation, pads, is_avg_pooling, avg_pooling_mode, if_relu,
                           dtype);
        return;
    }
    qk::pool3d::check_windows(QK_SRC_PATH, __func__, kernel, dilation);
    int secs[4];
    const bool split_valid = qk::pool3d::plan_split(input_shape, output_d, output_h, output_w,
                                                    kernel, stride, dilation, dtype, dtype,
                                                    dtype, secs);
    QK_REQ_ASSERT(split_valid);
    if (!split_valid) return;
    const qk::pool3d::plan p =
        qk::pool3d::make_plan(input, output, input_shape, output_d, output_h, output_w, kernel,
                              stride, dilation, pads, secs, dtype, dtype);
    const local_addr_t work = qk::pool3d::bank_addr(qk::pool3d::kWorkBank);
    const int eu = tpu_eu_num(dtype);
    qk::pool3d::run_slices(p, QK_SRC_PATH, __func__, [&](qk::pool3d::slice &s) {
        const int id = s.ilen[0], odl = s.olen[0], ohl = s.olen[1], owl = s.olen[2];
        const dim4 ishape = {id, s.cn, s.ilen[1], s.ilen[2]};
        const dim4 pshape = {id, s.cn, ohl, owl};
        // Depth sits on the n axis here, so each plane is pooled on its own. Splitting the window
        // this way keeps the result: without padding, two 2 x 2 averages averaged again equal the
        // sum of eight values over 8.
        nodechip_pooling_local(s.in_buf, s.out_buf, &ishape, &pshape, kernel[1], kernel[2], 0.0f,
                               s.pad_lo[1], s.pad_lo[2], s.pad_hi[1], s.pad_hi[2], stride[1],
                               stride[2], dilation[1], dilation[2], is_avg_pooling,
                               avg_pooling_mode, 0, dtype);
        const int plane = ohl * owl;
        dim4 rshape = pshape;
        s.store_strided = false;
        if (p.k_ext[0] > 1 || s.pad_lo[0] != 0 || s.pad_hi[0] != 0 || stride[0] > 1) {
            // Each channel's depth planes one after another, then pooled
            // across depth as rows of one plane each.
            const int depth_run = (id * plane + eu - 1) / eu * eu;
            const dim4 wstride = {plane, depth_run, owl, 1};
            tpu_bdc_cpy(work, s.out_buf, &pshape, &wstride, nullptr, dtype);
            const dim4 dshape = {1, s.cn, id, plane};
            const dim4 doshape = {1, s.cn, odl, plane};
            nodechip_pooling_local(work, s.out_buf, &dshape, &doshape, kernel[0], 1, 0.0f,
                                   s.pad_lo[0], 0, s.pad_hi[0], 0, stride[0], 1, dilation[0], 1,
                                   is_avg_pooling, avg_pooling_mode, 0, dtype);
            rshape = doshape;
            s.store_strided = true;
            // Describes the depth-pooled rows as separate planes again, one plane apart in depth,
            // so the store can write them as (depth, channel, h, w).
            s.store_stride = {plane, (odl * plane + eu - 1) / eu * eu, owl, 1};
        }
        // Has to follow both poolings: -2 and 4 average to 1, but clipped first they would give 2.
        // rshape is the shape of whichever pooling wrote out_buf last.
        if (if_relu)
            nodechip_relu_local(s.out_buf, s.out_buf, rshape.n, rshape.c, rshape.h, rshape.w,
                                relu_upper_limit, dtype);
    });
}
