// Max unpooling in FP32. For every slice, the flat output positions are
// generated on the tensor engine; the mask is replicated over the blocks of
// f_h x f_w output elements by an average pooling with inserted zeros, so
// that every output element carries the mask value of its block; where the
// position equals it the output takes the block's value (replicated the same
// way), elsewhere 0. Output rows and columns beyond the last full block have
// no block and hold 0.
//
// A slice holds whole planes when one fits a lane (the whole-plane road),
// else blocks of input rows of up to 64 planes (the row road). Local memory
// per lane: the loaded mask or values at input resolution at 0, then the
// positions, then the work area, each one output-resolution buffer. No
// parallel sections: every command waits for the one before it.
#include "nodechip_upsamplemask.h"

#include <stdint.h>

#include <algorithm>

#include "api_route.h"
#include "global_layer_util.h"
#include "qk_fatal.h"
#include "tpu_bdc_conv.h"
#include "tpu_bdc_eltwise.h"
#include "tpu_bdc_pool.h"
#include "tpu_bdc_seq.h"
#include "tpu_chip.h"
#include "tpu_gdma.h"
#include "tpu_kernel.h"
#include "tpu_utils.h"

static constexpr const char *QK_SRC_PATH =
    "firmware_core/src/global_layer/nodechip_upsamplemask";

namespace {

using qk::gl::scalar_f32;

using qk::gl::mul_sat;

constexpr const char *kFitExpr = "local_all_offset <= tpu_local_mem_size_per_npu()";

// Aligned FP32 bytes of count elements per lane.
int64_t aligned_bytes(int64_t count) {
    const int64_t eu = tpu_eu_num(DT_FP32);
    return mul_sat((count + eu - 1) / eu, eu * 4);
}

// The layer's geometry.
struct unpool_geometry {
    global_addr_t input, mask, output;
    int c, h, w, output_c, oh, ow;
    int fh, fw;
    int in_hw, out_hw;
};

// One slice: batches b0 .. b0 + ns - 1, channels c0 .. c0 + cs - 1, input
// rows r0 .. r0 + rows - 1 and the out_rows output rows from r0 x f_h.
struct unpool_slice {
    int b0, ns, c0, cs;
    int r0, rows, out_rows;
};

// Replicates the slice's input-resolution plane at src over its blocks into
// dst (the output rows of the slice, zero past the last full block).
void replicate(local_addr_t dst, local_addr_t src, const unpool_geometry &g,
               const unpool_slice &s) {
    const dim4 shape = {s.ns, s.cs, s.rows, g.w};
    const dim2 kernel = {g.fh, g.fw}, one = {1, 1}, ins = {g.fh - 1, g.fw - 1};
    const padding_t pad = {g.fh - 1, g.fh - 1 + (s.out_rows - g.fh * s.rows), g.fw - 1,
                           g.fw - 1 + (g.ow - g.fw * g.w)};
    tpu_bdc_fp_ins_avg_pool2d(dst, src, &shape, &kernel, &pad, &one, &one, &ins, DT_FP32,
                              scalar_f32(1.0f));
}

// Loads the slice's mask or values (input resolution) to local offset 0.
void load_input(global_addr_t src, const unpool_geometry &g, const unpool_slice &s) {
    const dim4 shape = {s.ns, s.cs, s.rows, g.w};
    const dim4 stride = {g.c * g.in_hw, g.in_hw, g.w, 1};
    const uint64_t at =
        ((uint64_t)s.b0 * (uint64_t)g.c + (uint64_t)s.c0) * (uint64_t)g.in_hw +
        (uint64_t)s.r0 * (uint64_t)g.w;
    tpu_gdma_cpy_S2L(0, src + 4 * at, &shape, nullptr, &stride, DT_FP32);
}

// With the positions (FP32) at pos: mask, selection, values, product and
// store of one slice; buffers of A bytes per lane from 0.
void unpool_slice_body(local_addr_t pos, local_addr_t work, const unpool_geometry &g,
                       const unpool_slice &s, bool cast_positions) {
    const dim4 oshape = {s.ns, s.cs, s.out_rows, g.ow};
    load_input(g.mask, g, s);
    replicate(work, 0, g, s);
    if (cast_positions) {
        const dim4 flat = {1, s.cs, 1, s.out_rows * g.ow};
        tpu_bdc_cast(pos, pos, &flat, nullptr, nullptr, DT_FP32, DT_INT32, RM_HALF_TO_EVEN);
    }
    const select_operand_t p = {0, pos}, m = {0, work}, one = {1, scalar_f32(1.0f).u32},
                           zero = {1, scalar_f32(0.0f).u32};
    tpu_bdc_equal_select(work, &p, &m, &one, &zero, &oshape, DT_FP32, DT_FP32);
    load_input(g.input, g, s);
    replicate(pos, 0, g, s);
    tpu_bdc_fp_mul(work, work, pos, &oshape, nullptr, nullptr, nullptr, DT_FP32);
    const dim4 ostride = {g.output_c * g.out_hw, g.out_hw, g.ow, 1};
    const uint64_t at =
        ((uint64_t)s.b0 * (uint64_t)g.output_c + (uint64_t)s.c0) * (uint64_t)g.out_hw +
        (uint64_t)s.r0 * (uint64_t)g.fh * (uint64_t)g.ow;
    tpu_gdma_cpy_L2S(g.output + 4 * at, work, &oshape, &ostride, nullptr, DT_FP32);
}

// Whole planes: the positions 0 .. oh x ow - 1 in every plane of the slice.
void whole_plane_slice(const unpool_geometry &g, const unpool_slice &s) {
    const int64_t lane = tpu_local_mem_size_per_npu();
    const int npu = tpu_npu_num();
    const int64_t cstride = aligned_bytes(g.out_hw);
    const int64_t A = mul_sat(mul_sat(s.ns, (s.cs + npu - 1) / npu), cstride);
    QK_REQ_ASSERT_AT(mul_sat(3, A) <= lane, "nodechip_upsample_mask_forward", __LINE__,
                     kFitExpr);
    if (mul_sat(3, A) > lane) return;
    const local_addr_t pos = (local_addr_t)A, work = (local_addr_t)(2 * A);
    // Lane 0 first, then the next channels by a constant-kernel convolution,
    // then the further batches.
    tpu_bdc_arithmetic_sequence_bcast(pos, 1, 0, 1, g.out_hw);
    const dim4 flat = {1, 1, 1, g.out_hw};
    tpu_bdc_cast(pos, pos, &flat, nullptr, nullptr, DT_FP32, DT_INT32, RM_HALF_TO_EVEN);
    const dim4 plane = {1, 1, g.oh, g.ow};
    const dim2 k1 = {1, 1};
    const padding_t nopad = {0, 0, 0, 0};
    const local_addr_t next_lane = pos + ((local_addr_t)1 << 18);
    tpu_bdc_fp_conv2d_kernel_const(next_lane, pos, 0, scalar_f32(1.0f), &plane, nullptr,
                                   std::max(1, s.cs - 1), &k1, &nopad, &k1, &k1, DT_FP32,
                                   DT_FP32, false, false);
    if (s.ns > 1) {
        const dim4 full = {s.ns, s.cs, g.oh, g.ow};
        const dim4 rest = {s.ns - 1, s.cs, g.oh, g.ow};
        dim4 stride;
        tpu_aligned_stride(&stride, 0, &full, DT_FP32);
        const local_addr_t batch1 = pos + (local_addr_t)(4 * (int64_t)stride.n);
        stride.n = 0;
        tpu_gdma_cpy_L2L(batch1, pos, &rest, nullptr, &stride, DT_FP32);
    }
    unpool_slice_body(pos, work, g, s, false);
}

// A block of input rows of up to 64 planes of one batch: the positions
// p0 .. p0 + P - 1 of its output rows in every plane.
void row_block(const unpool_geometry &g, const unpool_slice &s) {
    const int64_t lane = tpu_local_mem_size_per_npu();
    const int P = s.out_rows * g.ow;
    const int64_t A = aligned_bytes(P);
    QK_REQ_ASSERT_AT(mul_sat(3, A) <= lane, "nodechip_upsample_mask_forward", __LINE__,
                     kFitExpr);
    if (mul_sat(3, A) > lane) return;
    const local_addr_t pos = (local_addr_t)A, work = (local_addr_t)(2 * A);
    tpu_bdc_arithmetic_sequence_bcast(pos, s.cs, s.r0 * g.fh * g.ow, 1, P);
    unpool_slice_body(pos, work, g, s, true);
}

}  // namespace

void nodechip_upsample_mask_forward(global_addr_t input, global_addr_t mask, global_addr_t output,
                                    int n, int c, int h, int w, int output_c, int output_h,
                                    int output_w) {
    if (n <= 0 || c <= 0 || output_c <= 0) return;
    // Blocks of at least one element, whose factors divide by the input.
    QK_ASSERT_AT(h > 0 && w > 0, __func__, __LINE__, "h > 0 && w > 0", "h %d, w %d", h, w);
    QK_ASSERT_AT(output_h >= h && output_w >= w, __func__, __LINE__,
                 "output_h >= h && output_w >= w", "output %d x %d, input %d x %d", output_h,
                 output_w, h, w);
    const char *fn = __func__;
    const int out_hw = qk::gl::checked_extent(mul_sat(output_h, output_w), QK_SRC_PATH, fn,
                                              __LINE__, "output_h * output_w <= (2147483647)");
    qk::gl::checked_extent(mul_sat(c, out_hw), QK_SRC_PATH, fn, __LINE__,
                           "c * output_h * output_w <= (2147483647)");
    qk::gl::checked_extent(mul_sat(output_c, out_hw), QK_SRC_PATH, fn, __LINE__,
                           "output_c * output_h * output_w <= (2147483647)");
    const unpool_geometry g = {input,    mask,         output,       c,
                         h,        w,            output_c,     output_h,
                         output_w, output_h / h, output_w / w, h * w,
                         out_hw};
    // Every slice loads its part of the mask and the values and stores its
    // part of the output. Once the first slice is issued (with its own
    // refusals), the three are checked whole, in that order, so that an
    // operand past the end of memory is refused before the rest of (possibly
    // billions of) slices, recorded too.
    const int64_t in_count = mul_sat(mul_sat(n, c), g.in_hw);
    bool checked = false;
    auto check_operands_once = [&] {
        if (checked) return;
        checked = true;
        qk::gl::check_whole(mask, in_count, 4, false);
        qk::gl::check_whole(input, in_count, 4, false);
        qk::gl::check_whole(output, mul_sat(mul_sat(n, output_c), out_hw), 4, true);
    };
    const int npu = tpu_npu_num();
    const int64_t lane = tpu_local_mem_size_per_npu();
    const int64_t need = mul_sat(3, aligned_bytes(out_hw));
    const int64_t planes = lane / need;
    if (planes >= 1) {
        const int64_t cpl = ((int64_t)output_c + npu - 1) / npu;
        int64_t cslices, nslices;
        if (cpl > planes) {
            cslices = (cpl + planes - 1) / planes;
            nslices = n;
        } else {
            const int64_t per = planes / cpl;
            cslices = 1;
            nslices = (n + per - 1) / per;
        }
        for (int64_t i = 0; i < nslices; i++) {
            const qk::gl::section bn = qk::gl::balanced_cut(n, nslices, i);
            for (int64_t j = 0; j < cslices; j++) {
                const qk::gl::section bc = qk::gl::balanced_cut(output_c, cslices, j);
                const unpool_slice s = {(int)bn.start, (int)bn.len, (int)bc.start, (int)bc.len,
                                        0, h, output_h};
                whole_plane_slice(g, s);
                check_operands_once();
            }
        }
        return;
    }
    // Input rows per block, with a tenth to spare.
    const float share = (float)lane / (float)need;
    const float rows = share * (float)h;
    const int step = (int)(0.9 * (double)rows);
    qk::gl::check_always(step > 0, QK_SRC_PATH, fn, __LINE__, "bottom_h_step > 0");
    for (int b = 0; b < n; b++)
        for (int c0 = 0; c0 < output_c; c0 += npu)
            for (int r0 = 0; r0 < h; r0 += step) {
                const int r = std::min(step, h - r0);
                const int out_rows = r0 + r == h ? output_h - r0 * g.fh : r * g.fh;
                const unpool_slice s = {b, 1, c0, std::min(npu, output_c - c0), r0, r, out_rows};
                row_block(g, s);
                check_operands_once();
            }
}

int32_t qk_api_upsample_mask_forward(const void *payload, uint32_t size) {
    qk_api_upsample_mask_forward_parallel_t a;
    qk::api_read_sized_record(&a, sizeof(a), payload, size,
                              "firmware_core/include/nodechip_upsamplemask",
                              QK_API_UPSAMPLE_MASK_SIZE_LINE, "qk_api_upsample_mask_forward",
                              "size == sizeof(qk_api_upsample_mask_forward_parallel_t)");
    if (a.n == 0) return 0;
    // The output extents, held within 32 bits for the layer's checks.
    const int oh = (int)std::clamp<int64_t>((int64_t)a.size * a.h, INT32_MIN, INT32_MAX);
    const int ow = (int)std::clamp<int64_t>((int64_t)a.size * a.w, INT32_MIN, INT32_MAX);
    tpu_initialize();
    nodechip_upsample_mask_forward(a.input_global_addr, a.mask_global_addr,
                                   a.output_global_addr, a.n, a.c, a.h, a.w, a.c, oh, ow);
    tpu_poll();
    return 0;
}
