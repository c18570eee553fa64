// Float 2-D pooling sliced through local memory: the data split and the
// slice loop. A slice is a run of planes (spread over the lanes one plane
// per lane in turn) and, when one plane does not fit an input buffer, a run
// of input rows of them. Each step loads its slice into the input buffer of
// its parity while the previous slice is pooled into the single output
// buffer; the store follows the parallel section. Beside it: max pooling
// with the position of each window's maximum, the road for strides above
// 15, and the dispatcher of the three.
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <functional>
#include <vector>

#include "global_layer_util.h"
#include "local_norm_util.h"
#include "nodechip_const_binary.h"
#include "nodechip_elementwise.h"
#include "nodechip_pooling.h"
#include "nodechip_pooling_parallel.h"
#include "nodechip_reduce.h"
#include "pool_slice_loop.h"
#include "qk_fatal.h"
#include "tpu_bdc_eltwise.h"
#include "tpu_bdc_pool.h"
#include "tpu_bdc_seq.h"
#include "tpu_cast.h"
#include "tpu_chip.h"
#include "tpu_gdma.h"
#include "tpu_kernel.h"
#include "tpu_utils.h"

static constexpr const char *QK_SRC_PATH =
    "firmware_core/src/global_layer/nodechip_pooling_parallel";

namespace {

// Lines of the slice loop's output-buffer and batch checks.
constexpr int kOutCheckLine = __LINE__;
constexpr int kBatchCheckLine = __LINE__;

void check_geometry(const char *func, int h, int w, int oh, int ow, int kh, int kw, int sh,
                    int sw, int pt, int pl, int pb, int pr) {
    qk::pool::check_geometry(QK_SRC_PATH, func, {h, w, oh, ow, kh, kw, sh, sw, 1, 1, pt, pb, pl, pr});
}

}  // namespace

int32_t global_pooling_data_split(int n, int c, int h, int w, int oh, int ow, int kh, int kw,
                                  int dilation_h, int dilation_w, int pad_top, int pad_left,
                                  int stride_h, data_type_t dtype, pooling_split_t *split) {
    (void)dilation_h;
    (void)dilation_w;
    check_geometry(__func__, h, w, oh, ow, kh, kw, stride_h, 1, pad_top, pad_left, 0, 0);
    if (pad_top > kh || pad_left > kw) return 0;
    const int npu = tpu_npu_num(), banks = tpu_bank_num();
    const int lane = tpu_local_mem_size_per_npu();
    const uint32_t isize = tpu_aligned_feature_size((uint32_t)h, (uint32_t)w, dtype);
    const uint32_t osize = tpu_aligned_feature_size((uint32_t)oh, (uint32_t)ow, dtype);
    const float fmax = (float)std::max(isize, osize);
    const float a = stride_h > 2 ? 1.0f / (float)(stride_h - 1) : 1.0f;
    const float r = std::max((float)ow / (float)w * std::max(a, (float)oh / (float)h),
                             (float)osize / (float)isize);
    const float ratio = 2.0f / (r + 2.0f);
    int inb = (int)((float)banks * ratio) / 2;
    if (inb == 0) inb = 1;
    const float E = (float)lane / fmax * (float)inb / (float)banks;
    const int64_t need = ((int64_t)n * c + npu - 1) / npu;
    int nc_slice, h_slice;
    if (E >= 1.0f) {
        // A factor past 2^56 (an empty input makes it infinite) counts as
        // no planes, so that the whole of need goes in one slice.
        const int64_t planes = E < 0x1p56f ? (int64_t)E * npu : 0;
        nc_slice = (E >= (float)need && planes <= 0) ? npu : (int)planes;
        // Whole input rows, held at INT_MAX for sizes from a record.
        h_slice = (int)std::min<int64_t>((int64_t)oh * stride_h, INT32_MAX);
    } else {
        // Rows from trunc(h x E) down until one lane's share fits the buffer.
        const uint32_t buffer = (uint32_t)inb * (uint32_t)(lane / banks);
        int rows = (int)((float)h * E);
        while (rows > 0 && tpu_aligned_feature_size((uint32_t)rows, (uint32_t)w, dtype) > buffer)
            rows--;
        if (rows < kh) return 0;
        nc_slice = npu;
        h_slice = ((rows - kh) / stride_h + 1) * stride_h;
    }
    split->nc_slice = nc_slice;
    split->h_slice = h_slice;
    split->ratio = ratio;
    return 1;
}

void nodechip_pooling_parallel(global_addr_t input, global_addr_t output, int n, int c, int h,
                               int w, int oh, int ow, int kh, int kw, int pad_top, int pad_left,
                               int pad_bottom, int pad_right, int stride_h, int stride_w,
                               int dilation_h, int dilation_w, int is_avg_pooling,
                               int avg_pooling_mode, int if_relu, float relu_upper_limit,
                               data_type_t dtype, float ratio, int nc_slice, int h_slice) {
    QK_REQ_ASSERT(dilation_h == 1);
    QK_REQ_ASSERT(dilation_w == 1);
    check_geometry(__func__, h, w, oh, ow, kh, kw, stride_h, stride_w, pad_top, pad_left,
                   pad_bottom, pad_right);
    QK_ASSERT_AT(nc_slice > 0, __func__, __LINE__, "nc_slice > 0", "none.");
    QK_ASSERT_AT(h_slice > 0, __func__, __LINE__, "h_slice > 0", "none.");
    if (kh == h && kw == w && pad_top == 0 && pad_left == 0 && pad_bottom == 0 &&
        pad_right == 0) {
        stride_h = 1;
        stride_w = 1;
    }
    const int64_t pb_eff =
        std::max<int64_t>(0, (int64_t)(oh - 1) * stride_h + kh - h - pad_top);
    const qk::pool::slice_loop_geom g = {n,        c,       h,       w,        oh,
                                         ow,       kh,      stride_h, pad_top, pad_bottom,
                                         pad_bottom, pb_eff, ratio,   nc_slice, h_slice,
                                         dtype,    dtype};
    const qk::pool::slice_loop_checks chk = {QK_SRC_PATH, __func__, kOutCheckLine, "0",
                                             kBatchCheckLine};
    qk::pool::pool_slice_loop(
        input, output, g, chk,
        [&](local_addr_t in, local_addr_t out, const dim4 &ishape, const dim4 &oshape, int pt,
            int pb) {
            nodechip_pooling_local(in, out, &ishape, &oshape, kh, kw, relu_upper_limit, pt,
                                   pad_left, pb, pad_right, stride_h, stride_w, dilation_h,
                                   dilation_w, is_avg_pooling, avg_pooling_mode, if_relu, dtype);
        });
}

namespace {

// One slice of the mask road on windows that tile the plane exactly: the
// slice's input planes (ns, cs, rows, w) and their pooled rows (ns, cs, r,
// ow), where they sit in global memory, and the flat position of the first
// loaded element.
struct mask_slice {
    int ns, cs, rows, r;
    uint64_t in_at, out_at;  // element offsets into the input and the output / mask
    int64_t p0;
};

// The layer's fixed values of a mask-road call.
struct mask_layer {
    global_addr_t input, output, mask;
    int c, h, w, oh, ow, kh, kw, if_relu;
    float relu_upper_limit;
    data_type_t dtype;
};

scalar_t fp_const(float v, data_type_t dtype) {
    return tpu_cast({.f32 = v}, dtype, DT_FP32, RM_HALF_TO_EVEN);
}

// Load, pool, store, then the positions: a sequence in lane 0 turned into
// (h x w - p0) - k, replicated over the channels by a constant-kernel
// convolution and over the batches by a local copy; the pooled maximum
// replicated over its window by an inserted-zero average; positions kept
// where the element is not below it (relu's limit can put the pooled value
// under the window's maximum), their maximum pooled and turned back into
// the smallest position (h x w where none matched).
void mask_slice_steps(const mask_layer &L, const mask_slice &s, int check_line) {
    const data_type_t dt = L.dtype;
    const int ds = tpu_data_type_size(dt);
    const dim4 ishape = {s.ns, s.cs, s.rows, L.w}, oshape = {s.ns, s.cs, s.r, L.ow};
    const dim4 in_all = {1, L.c, L.h, L.w}, out_all = {1, L.c, L.oh, L.ow};
    dim4 in_gs, out_gs;
    tpu_continuous_stride(&in_gs, &in_all);
    tpu_continuous_stride(&out_gs, &out_all);
    const int in_sz = tpu_get_local_size(&ishape, dt, 0, true);
    const int out_sz = tpu_get_local_size(&oshape, dt, 0, true);
    const local_addr_t xin = 0, out = (local_addr_t)in_sz, pos = out + (local_addr_t)out_sz,
                       work = pos + (local_addr_t)in_sz;
    const int64_t local_all_offset = (int64_t)work + in_sz;
    QK_REQ_ASSERT_AT(local_all_offset <= tpu_local_mem_size_per_npu(),
                     "nodechip_max_pooling_with_mask_forward", check_line,
                     "local_all_offset <= tpu_local_mem_size_per_npu()");
    const dim2 kernel = {L.kh, L.kw}, one = {1, 1};
    const padding_t pad = {0, 0, 0, 0};
    const scalar_t zero = fp_const(0.0f, dt);
    const float hw = (float)L.h * (float)L.w;

    tpu_gdma_cpy_S2L(xin, L.input + s.in_at * (uint64_t)ds, &ishape, nullptr, &in_gs, dt);
    tpu_bdc_fp_max_pool2d(out, xin, &ishape, &kernel, &pad, &kernel, &one, dt, zero);
    if (L.if_relu) nodechip_relu_local(out, out, s.ns, s.cs, s.r, L.ow, L.relu_upper_limit, dt);
    tpu_gdma_cpy_L2S(L.output + s.out_at * (uint64_t)ds, out, &oshape, &out_gs, nullptr, dt);

    // Positions of lane 0, written as INT32 and cast in place.
    const int P = s.rows * L.w;
    const dim4 seq_shape = {1, 1, 1, P};
    tpu_bdc_arithmetic_sequence_bcast(pos, 1, 0, 1, P);
    tpu_bdc_cast(pos, pos, &seq_shape, nullptr, nullptr, dt, DT_INT32, RM_HALF_TO_EVEN);
    tpu_bdc_fp_C_sub(pos, pos, fp_const(hw - (float)s.p0, dt), &seq_shape, nullptr, nullptr, dt);
    const dim4 plane = {1, 1, s.rows, L.w};
    if (s.cs > 1)
        qk_local::fp_conv_const(pos + (local_addr_t)tpu_unified_c_offset(1, 0, dt), pos, plane, s.cs - 1,
                      1.0f, dt);
    if (s.ns > 1) {
        dim4 st;
        tpu_aligned_stride(&st, 0, &ishape, dt);
        const dim4 rest = {s.ns - 1, s.cs, s.rows, L.w};
        const dim4 src_st = {0, st.c, st.h, st.w};
        tpu_gdma_cpy_L2L(pos + (local_addr_t)(st.n * ds), pos, &rest, nullptr, &src_st, dt);
    }

    const dim2 ins = {L.kh - 1, L.kw - 1};
    const padding_t rep_pad = {L.kh - 1, L.kh - 1, L.kw - 1, L.kw - 1};
    tpu_bdc_fp_ins_avg_pool2d(work, out, &oshape, &kernel, &rep_pad, &one, &one, &ins, dt,
                              fp_const(1.0f, dt));
    const select_operand_t sw = {0, work}, sx = {0, xin}, sp = {0, pos}, sz = {1, zero.u32};
    tpu_bdc_greater_select(work, &sw, &sx, &sz, &sp, &ishape, dt, dt);
    tpu_bdc_fp_max_pool2d(out, work, &ishape, &kernel, &pad, &kernel, &one, dt, zero);
    tpu_bdc_fp_C_sub(work, out, fp_const(hw, dt), &oshape, nullptr, nullptr, dt);
    tpu_gdma_cpy_L2S(L.mask + s.out_at * (uint64_t)ds, work, &oshape, &out_gs, nullptr, dt);
}

// Length of slice i of k balanced slices over len.
int balanced(int len, int k, int i) { return len / k + (i < len % k ? 1 : 0); }

// Windows that tile the plane (stride = window, no pads): whole planes per
// step when one fits a lane (balanced cuts of c, else of n), else blocks of
// output rows of up to 64 planes, with a tenth of the rows kept in reserve.
// The plane estimate of a tiled plane is the output plane itself.
void mask_exact_road(const mask_layer &L, int n) {
    const int npu = tpu_npu_num(), ds = tpu_data_type_size(L.dtype);
    const int64_t lane = tpu_local_mem_size_per_npu();
    auto aligned = [&](int64_t k) {
        const int64_t eu = tpu_eu_num(L.dtype);
        return (k + eu - 1) / eu * eu * ds;
    };
    const int64_t need = aligned((int64_t)L.oh * L.ow) + 3 * aligned((int64_t)L.h * L.w);
    const int64_t planes = lane / need;
    if (planes >= 1) {
        const int64_t cpl = ((int64_t)L.c + npu - 1) / npu;
        int c_slices = 1, n_slices;
        if (cpl > planes) {
            c_slices = (int)((cpl + planes - 1) / planes);
            n_slices = n;
        } else {
            const int64_t per = planes / cpl;
            n_slices = (int)((n + per - 1) / per);
        }
        int n0 = 0;
        for (int i = 0; i < n_slices; i++) {
            const int ns = balanced(n, n_slices, i);
            int c0 = 0;
            for (int j = 0; j < c_slices; j++) {
                const int cs = balanced(L.c, c_slices, j);
                const uint64_t plane0 = (uint64_t)n0 * (uint64_t)L.c + (uint64_t)c0;
                const mask_slice s = {ns,
                                      cs,
                                      L.h,
                                      L.oh,
                                      plane0 * (uint64_t)L.h * (uint64_t)L.w,
                                      plane0 * (uint64_t)L.oh * (uint64_t)L.ow,
                                      0};
                mask_slice_steps(L, s, __LINE__);
                c0 += cs;
            }
            n0 += ns;
        }
        return;
    }
    const float share = (float)lane / (float)need * (float)L.oh;
    const int step = (int)(0.9 * (double)share);
    QK_REQ_ASSERT_AT(step > 0, "nodechip_max_pooling_with_mask_forward", __LINE__,
                     "top_h_step > 0");
    if (step <= 0) return;
    for (int b = 0; b < n; b++)
        for (int c0 = 0; c0 < L.c; c0 += npu) {
            const int cs = std::min(npu, L.c - c0);
            for (int o0 = 0; o0 < L.oh; o0 += step) {
                const int r = std::min(step, L.oh - o0);
                const int first = o0 * L.kh, rows = r * L.kh;
                const uint64_t plane0 = (uint64_t)b * (uint64_t)L.c + (uint64_t)c0;
                const mask_slice s = {1,
                                      cs,
                                      rows,
                                      r,
                                      (plane0 * (uint64_t)L.h + (uint64_t)first) * (uint64_t)L.w,
                                      (plane0 * (uint64_t)L.oh + (uint64_t)o0) * (uint64_t)L.ow,
                                      (int64_t)first * L.w};
                mask_slice_steps(L, s, __LINE__);
            }
        }
}

// Once the first planes of the general mask road are stored (their own
// checks first), what the road reads and writes in all: the input up to the
// last plane's last row and column a window reads, the output and the mask
// whole. Tensors past global memory end here, not after every plane before.
void check_mask_road_whole(global_addr_t input, global_addr_t output, global_addr_t mask,
                           int64_t NC, int h, int w, int oh, int ow, int yhi_end, int xhi,
                           int64_t ds) {
    using qk::mul_sat;
    if (yhi_end > 0 && xhi > 0)
        qk::gl::check_whole(input,
                            qk::add_sat(mul_sat(NC - 1, (int64_t)h * w),
                                        ((int64_t)yhi_end - 1) * w + xhi),
                            ds, false);
    qk::gl::check_whole(output, mul_sat(NC, (int64_t)oh * ow), ds, true);
    qk::gl::check_whole(mask, mul_sat(NC, (int64_t)oh * ow), ds, true);
}

}  // namespace

// Max pooling with the position of each window's maximum. Windows that
// tile the plane run the replication road above. For other geometries each
// step holds up to one plane per lane and a block of output rows. The input
// rows its windows read are loaded into a zero-filled padded plane, so every
// window lies inside it; beside it a position plane holds y x w + x for the
// input elements and h x w for the padding. For every window offset a
// strided copy picks the offset's element and position of every window;
// where the element is not below the (relu'd and limited) pooled maximum
// its position is a candidate, and the smallest candidate is the first such
// element in row-major order (h x w when none matches; padding holds h x w).
void nodechip_max_pooling_with_mask_forward(global_addr_t input, global_addr_t output,
                                            global_addr_t mask, int n, int c, int h, int w,
                                            int oh, int ow, int kh, int kw, int pad_top,
                                            int pad_left, int pad_bottom, int pad_right,
                                            int stride_h, int stride_w, int dilation_h,
                                            int dilation_w, int is_avg_pooling,
                                            int avg_pooling_mode, int if_relu,
                                            float relu_upper_limit, data_type_t dtype) {
    (void)is_avg_pooling;
    (void)avg_pooling_mode;
    check_geometry(__func__, h, w, oh, ow, kh, kw, stride_h, stride_w, pad_top, pad_left,
                   pad_bottom, pad_right);
    QK_REQ_ASSERT_AT(stride_h <= 15 && stride_w <= 15, __func__, __LINE__, "0");
    QK_REQ_ASSERT(dilation_h == 1);
    QK_REQ_ASSERT(dilation_w == 1);
    const int64_t NC = (int64_t)n * c;
    if (NC <= 0) return;
    if (kh == stride_h && kw == stride_w && pad_top == 0 && pad_left == 0 && pad_bottom == 0 &&
        pad_right == 0 && (int64_t)oh * kh == h && (int64_t)ow * kw == w) {
        const mask_layer L = {input, output, mask, c,  h,  w,      oh,
                              ow,    kh,     kw,   if_relu, relu_upper_limit, dtype};
        mask_exact_road(L, n);
        return;
    }
    const int npu = tpu_npu_num();
    const int64_t lane = tpu_local_mem_size_per_npu();
    // A type with no byte size would let any window fit the lane.
    const uint64_t ds = (uint64_t)qk::gl::checked_type_size(dtype, QK_SRC_PATH, __func__, __LINE__);
    // Padded columns every window reads; formed in 64 bits and held at the
    // int range, which no plan fits.
    const int wp = (int)std::min<int64_t>(((int64_t)ow - 1) * stride_w + kw, INT32_MAX);
    auto fsize = [&](int rows, int cols, data_type_t t) -> int64_t {
        return (int64_t)tpu_aligned_feature_size((uint32_t)rows, (uint32_t)cols, t);
    };
    // Local bytes of a block of r output rows.
    auto need = [&](int r) -> int64_t {
        const int hp = (int)std::min<int64_t>(((int64_t)r - 1) * stride_h + kh, INT32_MAX);
        // A padded block or a position row larger than the lane never fits
        // (and would overflow the size arithmetic below).
        if ((int64_t)hp * wp * (int64_t)ds > lane || (int64_t)std::min(hp, h) * w * 4 > lane)
            return INT64_MAX;
        return 2 * fsize(hp, wp, dtype) + fsize(1, std::min(hp, h) * w, DT_INT32) +
               4 * fsize(r, ow, dtype);
    };
    // The largest block that fits, found by halving (a block only grows with
    // its rows, and oh can be near 2^31): one below the fewest rows that do
    // not fit.
    const int step = (int)qk::gl::smallest_fitting(1, oh, [&](int64_t r) {
                         return need((int)r) > lane;
                     }) - 1;
    QK_REQ_ASSERT_AT(step > 0, __func__, __LINE__, "top_h_step > 0");
    if (step <= 0) return;

    const scalar_t zero = tpu_cast({.f32 = 0.0f}, dtype, DT_FP32, RM_HALF_TO_EVEN);
    const scalar_t none = tpu_cast({.f32 = (float)h * (float)w}, dtype, DT_FP32, RM_HALF_TO_EVEN);
    const dim4 in_shape = {1, 1, h, w}, out_shape = {1, 1, oh, ow};
    dim4 in_gs, out_gs;
    tpu_continuous_stride(&in_gs, &in_shape);
    tpu_continuous_stride(&out_gs, &out_shape);
    // One past the last input row any window reads (the last block's).
    const int yhi_end = (int)std::min<int64_t>(((int64_t)oh - 1) * stride_h - pad_top + kh, h);
    for (int o0 = 0; o0 < oh; o0 += step) {
        const int r = std::min(step, oh - o0);
        const int hp = (r - 1) * stride_h + kh;
        const int y0 = o0 * stride_h - pad_top;  // input row of the block's first padded row
        const int ylo = std::max(y0, 0), yhi = std::min(y0 + hp, h);
        const int rows = std::max(yhi - ylo, 0);
        const int xlo = std::max(-pad_left, 0), xhi = std::min(wp - pad_left, w);
        const int cols = std::max(xhi - xlo, 0);
        const local_addr_t xp = 0;
        const local_addr_t pp = xp + (local_addr_t)fsize(hp, wp, dtype);
        const local_addr_t seq = pp + (local_addr_t)fsize(hp, wp, dtype);
        const local_addr_t out = seq + (local_addr_t)fsize(1, std::min(hp, h) * w, DT_INT32);
        const local_addr_t msk = out + (local_addr_t)fsize(r, ow, dtype);
        const local_addr_t tx = msk + (local_addr_t)fsize(r, ow, dtype);
        const local_addr_t tp = tx + (local_addr_t)fsize(r, ow, dtype);
        const local_addr_t inner =
            (local_addr_t)(((int64_t)(ylo - y0) * wp + (xlo + pad_left)) * (int64_t)ds);
        const dim4 pshape = {1, npu, hp, wp};
        const dim4 pstride = {hp * wp, hp * wp, wp, 1};
        const dim4 ishape = {1, npu, rows, cols};

        // Positions of the block, the same in every lane.
        tpu_bdc_set_C(pp, none, &pshape, nullptr, dtype);
        if (rows > 0 && cols > 0) {
            tpu_bdc_arithmetic_sequence_bcast(seq, npu, ylo * w, 1, rows * w);
            const dim4 sstride = {rows * w, rows * w, w, 1};
            tpu_bdc_cast(pp + inner, seq + (local_addr_t)(xlo * 4), &ishape, &pstride, &sstride,
                         dtype, DT_INT32, RM_HALF_TO_EVEN);
        }
        for (int64_t p0 = 0; p0 < NC; p0 += npu) {
            const int cnt = (int)std::min<int64_t>(npu, NC - p0);
            const dim4 xshape = {1, cnt, hp, wp};
            const dim4 oshape = {1, cnt, r, ow};
            tpu_bdc_set_C(xp, zero, &xshape, nullptr, dtype);
            if (rows > 0 && cols > 0) {
                const dim4 lshape = {1, cnt, rows, cols};
                const uint64_t at = ((uint64_t)p0 * (uint64_t)h + (uint64_t)ylo) * (uint64_t)w +
                                    (uint64_t)xlo;
                tpu_gdma_cpy_S2L(xp + inner, input + at * ds, &lshape, &pstride, &in_gs, dtype);
            }
            const dim2 kernel = {kh, kw}, stride = {stride_h, stride_w}, dil = {1, 1};
            const padding_t nopad = {0, 0, 0, 0};
            tpu_bdc_fp_max_pool2d(out, xp, &xshape, &kernel, &nopad, &stride, &dil, dtype, zero);
            if (if_relu) nodechip_relu_local(out, out, 1, cnt, r, ow, relu_upper_limit, dtype);
            const uint64_t oat = ((uint64_t)p0 * (uint64_t)oh + (uint64_t)o0) * (uint64_t)ow;
            tpu_gdma_cpy_L2S(output + oat * ds, out, &oshape, &out_gs, nullptr, dtype);

            tpu_bdc_set_C(msk, none, &oshape, nullptr, dtype);
            const dim4 vstride = {hp * wp, hp * wp, stride_h * wp, stride_w};
            const select_operand_t sx = {0, tx}, so = {0, out}, sp = {0, tp},
                                   sn = {1, none.u32};
            for (int ky = 0; ky < kh; ky++)
                for (int kx = 0; kx < kw; kx++) {
                    const local_addr_t off = (local_addr_t)(((int64_t)ky * wp + kx) * (int64_t)ds);
                    tpu_bdc_cpy(tx, xp + off, &oshape, nullptr, &vstride, dtype);
                    tpu_bdc_cpy(tp, pp + off, &oshape, nullptr, &vstride, dtype);
                    tpu_bdc_greater_select(tp, &so, &sx, &sn, &sp, &oshape, dtype, dtype);
                    tpu_bdc_min(msk, msk, tp, &oshape, nullptr, nullptr, nullptr, dtype);
                }
            tpu_gdma_cpy_L2S(mask + oat * ds, msk, &oshape, &out_gs, nullptr, dtype);
            if (o0 == 0 && p0 == 0) check_mask_road_whole(input, output, mask, NC, h, w, oh, ow,
                                                           yhi_end, xhi, (int64_t)ds);
        }
    }
}

namespace {

// Taps of a window along one axis that count for an average: those inside
// [lo, hi). The window's first tap is at first, taps step by dil.
int taps_inside(int64_t first, int k, int dil, int64_t lo, int64_t hi) {
    int count = 0;
    for (int t = 0; t < k; t++) count += first + (int64_t)t * dil >= lo && first + (int64_t)t * dil < hi;
    return count;
}

// Part size of a window side: the side itself when its stride fits the
// pooling instruction, else its largest divisor from 15 down to 2, else 1.
int part_size(int k, int stride) {
    if (stride <= 15) return k;
    for (int d = 15; d >= 2; d--)
        if (k % d == 0) return d;
    return 1;
}

// How one direction of the window is pooled: by the pooling instruction
// itself, by gathering its taps first, or not at all (a dilation and a
// window both above 15 with a stride that fits).
enum axis_road { AXIS_DIRECT, AXIS_GATHER, AXIS_UNSUPPORTED };

axis_road road_of(int k, int stride, int dil) {
    if (stride > 15 || (dil > 15 && k <= 15)) return AXIS_GATHER;
    return dil > 15 ? AXIS_UNSUPPORTED : AXIS_DIRECT;
}

// The fixed values of one call of the large-stride road.
struct gt15_layer {
    global_addr_t input, output;
    int h, w, oh, ow, kh, kw, pt, pl, pb, pr, sh, sw, dh, dw;
    int avg, mode, relu;
    float limit;
    data_type_t dtype;
    int kh_p, kw_p, kh_eff, kw_eff;
    axis_road rows, cols;
};

int64_t aligned_bytes(int64_t rows, int64_t cols, data_type_t dtype) {
    const int64_t eu = tpu_eu_num(dtype);
    return (rows * cols + eu - 1) / eu * eu * tpu_data_type_size(dtype);
}

int64_t bank_round(int64_t bytes) {
    const int64_t bank = tpu_local_mem_size_per_npu() / tpu_bank_num();
    return (bytes + bank - 1) / bank * bank;
}

// Per-lane bytes of the buffers of a section of P planes per lane, r
// output rows and q output columns.
struct gt15_sizes {
    int64_t grows, gcols, tmp, in, out;
};

gt15_sizes sizes_of(const gt15_layer &L, int64_t P, int64_t r, int64_t q) {
    const int64_t ri = std::min<int64_t>(L.h, (r - 1) * L.sh + L.kh_eff);
    const int64_t ci = std::min<int64_t>(L.w, (q - 1) * L.sw + L.kw_eff);
    const int64_t src_rows = L.rows == AXIS_GATHER ? L.kh_p * r : ri;
    gt15_sizes s;
    s.grows = L.rows == AXIS_GATHER ? P * aligned_bytes(L.kh_p * r, ci, L.dtype) : 0;
    s.gcols = L.cols == AXIS_GATHER ? P * aligned_bytes(src_rows, L.kw_p * q, L.dtype) : 0;
    s.tmp = P * aligned_bytes(r, q, L.dtype);
    s.in = P * aligned_bytes(ri, ci, L.dtype);
    s.out = s.tmp;
    return s;
}

bool section_fits(const gt15_layer &L, int64_t P, int64_t r, int64_t q) {
    const gt15_sizes s = sizes_of(L, P, r, q);
    return 2 * (bank_round(s.in) + bank_round(s.out)) + bank_round(s.grows + s.gcols + s.tmp) <=
           tpu_local_mem_size_per_npu();
}

// The smallest count k in [1, len] of sections that fits, given that len
// sections fit and fewer, larger sections never fit better.
int64_t fewest_sections(int64_t len, const std::function<bool(int64_t)> &fits) {
    return std::min(qk::gl::smallest_fitting(1, len, fits), len);
}

// Sections of the large-stride road: planes per lane, and the counts of
// row and column sections.
struct gt15_split {
    int64_t planes_per_lane;
    int row_sections, col_sections;
};

// Length of part i of k balanced parts over len, and where it starts.
int balanced_len(int len, int k, int i) { return len / k + (i < len % k ? 1 : 0); }
int balanced_start(int len, int k, int i) { return i * (len / k) + std::min(i, len % k); }

}  // namespace

// Planes sections first (whole planes, as many per lane as fit), then
// sections of output rows of one plane per lane, then sections of output
// columns of one output row.
static gt15_split global_pooling_data_split_stride_gt_15(const gt15_layer &L, int64_t NC) {
    const int64_t ncl = (NC + tpu_npu_num() - 1) / tpu_npu_num();
    auto planes_of = [&](int64_t k) { return (ncl - 1) / k + 1; };
    if (section_fits(L, 1, L.oh, L.ow)) {
        const int64_t k =
            fewest_sections(ncl, [&](int64_t k) { return section_fits(L, planes_of(k), L.oh, L.ow); });
        return {planes_of(k), 1, 1};
    }
    if (section_fits(L, 1, 1, L.ow)) {
        const int64_t k = fewest_sections(
            L.oh, [&](int64_t k) { return section_fits(L, 1, (L.oh - 1) / k + 1, L.ow); });
        return {1, (int)k, 1};
    }
    if (section_fits(L, 1, 1, 1)) {
        const int64_t k = fewest_sections(
            L.ow, [&](int64_t k) { return section_fits(L, 1, 1, (L.ow - 1) / k + 1); });
        return {1, L.oh, (int)k};
    }
    puts("Not supported pooling parameters.");
    QK_REQ_ASSERT_AT(0, __func__, __LINE__, "0");
    return {1, L.oh, 1};
}

namespace {

// Input rows (or columns) that a run of outputs reads, clipped to the
// input: the first one, their count, and the amounts the clipping takes off
// before and after (the run's pads).
struct axis_span {
    int lo, len, before, after;
};

axis_span span_of(int first, int count, int stride, int k_eff, int pad, int in) {
    const int64_t a = (int64_t)first * stride - pad;
    const int64_t b = (int64_t)(first + count - 1) * stride + k_eff - pad;
    const int64_t lo = std::clamp<int64_t>(a, 0, in), hi = std::clamp<int64_t>(b, lo, in);
    return {(int)lo, (int)(hi - lo), (int)(lo - a), (int)(b - hi)};
}

// The taps j < k_p of one part of one window that lie inside [0, in): the
// window part's first tap is at base, taps step by dil.
struct tap_run {
    int lo, hi;
};

tap_run taps_in(int64_t base, int k_p, int dil, int in) {
    int lo = 0, hi = k_p;
    while (lo < k_p && base + (int64_t)lo * dil < 0) lo++;
    while (hi > lo && base + (int64_t)(hi - 1) * dil >= in) hi--;
    return {lo, hi};
}

// Where the taps of every window of a block go in a gathered buffer: the
// taps inside the input run together, and the pooling pads the first
// window before and the last after. When a window inside the run is cut
// too (pads deeper than a stride), every window keeps k_p slots, the
// buffer is filled with the pad value first and the pooling has no pads.
struct gather_plan {
    std::vector<tap_run> taps;
    std::vector<int> at;  // first slot of each window
    int total, pad_before, pad_after;
    bool slotted;
};

gather_plan plan_gather(int count, const std::function<int64_t(int)> &base, int k_p, int dil,
                        int in) {
    gather_plan g;
    g.slotted = false;
    for (int i = 0; i < count; i++) {
        const tap_run t = taps_in(base(i), k_p, dil, in);
        if ((i > 0 && t.lo > 0) || (i + 1 < count && t.hi < k_p)) g.slotted = true;
        g.taps.push_back(t);
    }
    g.total = 0;
    for (int i = 0; i < count; i++) {
        g.at.push_back(g.slotted ? i * k_p + g.taps[i].lo : g.total);
        g.total += g.slotted ? 0 : g.taps[i].hi - g.taps[i].lo;
    }
    if (g.slotted) g.total = count * k_p;
    g.pad_before = g.slotted ? 0 : g.taps.front().lo;
    g.pad_after = g.slotted ? 0 : k_p - g.taps.back().hi;
    return g;
}

// The pad value of the windows: the lowest finite value for the maximum,
// 0 for the average.
scalar_t pad_value(const gt15_layer &L) {
    scalar_t v;
    if (L.avg) return tpu_cast({.f32 = 0.0f}, L.dtype, DT_FP32, RM_HALF_TO_EVEN);
    v.u32 = L.dtype == DT_FP32 ? 0xff7fffffu : L.dtype == DT_FP16 ? 0xfbffu : 0xff7fu;
    return v;
}

dim4 aligned_stride_of(const dim4 &shape, data_type_t dtype) {
    dim4 st;
    tpu_aligned_stride(&st, 0, &shape, dtype);
    return st;
}

// Gathers the taps of one part of every window along one axis of a block
// of (cnt, rows, cols) at src into dst: along the rows (by_rows) or the
// columns. Window i's part starts at input index base(i) of an axis of
// extent in whose loaded part starts at origin. Returns the plan; the
// gathered block holds plan.total rows or columns, nothing is issued when
// that is 0.
gather_plan gather_part(const gt15_layer &L, local_addr_t dst, local_addr_t src, int cnt,
                        int rows, int cols, bool by_rows, int count,
                        const std::function<int64_t(int)> &base, int k_p, int dil, int in,
                        int origin) {
    const gather_plan g = plan_gather(count, base, k_p, dil, in);
    if (g.total == 0) return g;
    const int ds = tpu_data_type_size(L.dtype);
    const dim4 src_st = aligned_stride_of({1, cnt, rows, cols}, L.dtype);
    const dim4 gshape = by_rows ? dim4{1, cnt, g.total, cols} : dim4{1, cnt, rows, g.total};
    const dim4 g_st = aligned_stride_of(gshape, L.dtype);
    if (g.slotted) tpu_bdc_set_C(dst, pad_value(L), &gshape, nullptr, L.dtype);
    for (int i = 0; i < count; i++) {
        const tap_run tr = g.taps[i];
        if (tr.hi <= tr.lo) continue;
        const int64_t first = base(i) + (int64_t)tr.lo * dil - origin;
        const int k = tr.hi - tr.lo;
        const dim4 cshape = by_rows ? dim4{1, cnt, k, cols} : dim4{1, cnt, rows, k};
        const dim4 cs_src = by_rows ? dim4{src_st.n, src_st.c, (int)((int64_t)dil * cols), 1}
                                    : dim4{src_st.n, src_st.c, cols, dil};
        const int64_t to = by_rows ? (int64_t)g.at[i] * cols : g.at[i];
        const int64_t from = by_rows ? first * cols : first;
        tpu_bdc_cpy(dst + (local_addr_t)(to * ds), src + (local_addr_t)(from * ds), &cshape, &g_st,
                    &cs_src, L.dtype);
    }
    return g;
}

// The local buffers of the large-stride road.
struct gt15_buffers {
    local_addr_t grows, gcols, tmp, in[2], out[2];
};

// One section: its planes, output rows and columns and loaded window.
struct gt15_section {
    int64_t p0;
    int cnt, r0, r, q0, q;
    axis_span ys, xs;
    bool computed;
};

// Pooling of one block of rows the windows read (the loaded rows, or the
// rows of one part gathered): max pooling, or average pooling scaled by
// one over the part's window.
void pool_block(const gt15_layer &L, local_addr_t dst, local_addr_t src, const dim4 &shape,
                const dim2 &kernel, const padding_t &pad, const dim2 &stride, const dim2 &dil) {
    if (L.avg) {
        const scalar_t scale = tpu_cast({.f32 = 1.0f / ((float)kernel.h * (float)kernel.w)},
                                        L.dtype, DT_FP32, RM_HALF_TO_EVEN);
        tpu_bdc_fp_avg_pool2d(dst, src, &shape, &kernel, &pad, &stride, &dil, L.dtype, scale);
    } else {
        tpu_bdc_fp_max_pool2d(dst, src, &shape, &kernel, &pad, &stride, &dil, L.dtype,
                              pad_value(L));
    }
}


// A part pooled into the section's output (the first part) or into the
// temporary area and combined with the output.
void pool_part(const gt15_layer &L, const gt15_buffers &B, local_addr_t out,
               const gt15_section &s, local_addr_t src, const dim4 &shape, const dim2 &kernel,
               const padding_t &pad, const dim2 &stride, const dim2 &dil, bool *written) {
    pool_block(L, *written ? B.tmp : out, src, shape, kernel, pad, stride, dil);
    if (*written) {
        const dim4 oshape = {1, s.cnt, s.r, s.q};
        if (L.avg)
            tpu_bdc_fp_add(out, out, B.tmp, &oshape, nullptr, nullptr, nullptr, L.dtype);
        else
            tpu_bdc_max(out, out, B.tmp, &oshape, nullptr, nullptr, nullptr, L.dtype);
    }
    *written = true;
}

// The row side of a block is pooled with kernel kh_x, stride sh_x,
// dilation dh_x and pads t / b; the columns are the loaded ones. Pools the
// block straight, or gathers the taps of every column part of every output
// column and pools those. Returns false when the columns cannot be pooled.
bool _extract_w_pooling(const gt15_layer &L, const gt15_buffers &B, local_addr_t out,
                        const gt15_section &s, local_addr_t src, int rows, int kh_x, int sh_x,
                        int dh_x, int t, int b, bool *written) {
    const int cols = s.xs.len;
    if (L.cols == AXIS_UNSUPPORTED) {
        puts("[ERR] not support now");
        QK_REQ_ASSERT_AT(false, __func__, __LINE__, "false");
        return false;
    }
    if (rows <= 0 || cols <= 0) return true;
    const dim4 shape = {1, s.cnt, rows, cols};
    if (L.cols == AXIS_DIRECT) {
        const padding_t pad = {t, b, s.xs.before, s.xs.after};
        pool_part(L, B, out, s, src, shape, {kh_x, L.kw}, pad, {sh_x, L.sw}, {dh_x, L.dw},
                  written);
        return true;
    }
    for (int cp = 0; cp < L.kw / L.kw_p; cp++) {
        const gather_plan g = gather_part(
            L, B.gcols, src, s.cnt, rows, cols, false, s.q,
            [&](int j) {
                return (int64_t)(s.q0 + j) * L.sw - L.pl + (int64_t)cp * L.kw_p * L.dw;
            },
            L.kw_p, L.dw, L.w, s.xs.lo);
        if (g.total == 0) continue;
        QK_REQ_ASSERT_AT(g.pad_before <= 15, __func__, __LINE__, "pad->left <= 15");
        const padding_t pad = {t, b, g.pad_before, g.pad_after};
        pool_part(L, B, out, s, B.gcols, {1, s.cnt, rows, g.total}, {kh_x, L.kw_p}, pad,
                  {sh_x, L.kw_p}, {dh_x, 1}, written);
    }
    return true;
}

// Pools one loaded section into out. Returns false when the section is
// left uncomputed.
bool compute_section(const gt15_layer &L, const gt15_buffers &B, const gt15_section &s,
                     local_addr_t in, local_addr_t out) {
    bool written = false;
    if (L.rows == AXIS_UNSUPPORTED) {
        puts("Not supported pooling parameters.");
        QK_REQ_ASSERT_AT(0, "nodechip_pooling_parallel_special_case", __LINE__, "0");
        return false;
    }
    if (L.rows == AXIS_DIRECT) {
        if (!_extract_w_pooling(L, B, out, s, in, s.ys.len, L.kh, L.sh, L.dh, s.ys.before,
                                s.ys.after, &written))
            return false;
    } else if (s.xs.len > 0) {
        for (int p = 0; p < L.kh / L.kh_p; p++) {
            const gather_plan g = gather_part(
                L, B.grows, in, s.cnt, s.ys.len, s.xs.len, true, s.r,
                [&](int i) {
                    return (int64_t)(s.r0 + i) * L.sh - L.pt + (int64_t)p * L.kh_p * L.dh;
                },
                L.kh_p, L.dh, L.h, s.ys.lo);
            if (g.total == 0) continue;
            if (!_extract_w_pooling(L, B, out, s, B.grows, g.total, L.kh_p, L.kh_p, 1,
                                    g.pad_before, g.pad_after, &written))
                return false;
        }
    }
    const dim4 oshape = {1, s.cnt, s.r, s.q};
    // Windows wholly in the pads: the pad value.
    if (!written) tpu_bdc_set_C(out, pad_value(L), &oshape, nullptr, L.dtype);
    auto to_type = [&](float v) {
        return tpu_cast({.f32 = v}, L.dtype, DT_FP32, RM_HALF_TO_EVEN);
    };
    if (L.avg) {
        const float parts = (float)((L.kh * L.kw / L.kh_p) / L.kw_p);
        tpu_bdc_fp_mul_C(out, out, to_type(1.0f / parts), &oshape, nullptr, nullptr, L.dtype);
        // Border rows and columns whose windows count fewer taps: the input
        // elements in mode 1, the input and the caller's pads in mode 0;
        // other modes keep the divisor of the whole window.
        const int64_t top = L.mode == 1 ? 0 : -L.pt, bottom = L.mode == 1 ? L.h : (int64_t)L.h + L.pb;
        const int64_t left = L.mode == 1 ? 0 : -L.pl, right = L.mode == 1 ? L.w : (int64_t)L.w + L.pr;
        const dim4 rshape = {1, s.cnt, 1, s.q}, cshape = {1, s.cnt, s.r, 1};
        const dim4 ost = aligned_stride_of(oshape, L.dtype);
        const int ds = tpu_data_type_size(L.dtype);
        const bool rescale = L.mode == 0 || L.mode == 1;
        const int rows = rescale ? s.r : 0, cols = rescale ? s.q : 0;
        for (int i = 0; i < rows; i++) {
            const int real =
                taps_inside((int64_t)(s.r0 + i) * L.sh - L.pt, L.kh, L.dh, top, bottom);
            if (real == L.kh || real == 0) continue;
            const local_addr_t row = out + (local_addr_t)((int64_t)i * s.q * ds);
            tpu_bdc_fp_mul_C(row, row, to_type((float)L.kh / (float)real), &rshape, &ost, &ost,
                             L.dtype);
        }
        for (int j = 0; j < cols; j++) {
            const int real =
                taps_inside((int64_t)(s.q0 + j) * L.sw - L.pl, L.kw, L.dw, left, right);
            if (real == L.kw || real == 0) continue;
            const local_addr_t col = out + (local_addr_t)((int64_t)j * ds);
            tpu_bdc_fp_mul_C(col, col, to_type((float)L.kw / (float)real), &cshape, &ost, &ost,
                             L.dtype);
        }
    }
    if (L.relu) {
        tpu_bdc_max_C(out, out, to_type(0.0f), &oshape, nullptr, nullptr, L.dtype);
        if (L.limit > 0.0f)
            tpu_bdc_min_C(out, out, to_type(L.limit), &oshape, nullptr, nullptr, L.dtype);
    }
    return true;
}

}  // namespace

// Pooling whose strides leave the pooling instruction's fields. A window
// side whose stride is above 15 is cut into parts of at most 15 taps; the
// taps of each part are gathered from every window with tensor-engine
// copies into a compact block where the windows are adjacent, which is
// pooled with a stride equal to the part; the parts are combined with a
// maximum or a sum. Sections (planes, then output rows, then output
// columns) run in a two-deep pipeline: the load of a section overlaps the
// compute of the one before, its store the compute of the one after.
void nodechip_pooling_parallel_special_case(global_addr_t input, global_addr_t output, int n,
                                            int c, int h, int w, int oh, int ow, int kh, int kw,
                                            int pad_top, int pad_left, int pad_bottom,
                                            int pad_right, int stride_h, int stride_w,
                                            int dilation_h, int dilation_w, int is_avg_pooling,
                                            int avg_pooling_mode, int if_relu,
                                            float relu_upper_limit, data_type_t dtype) {
    check_geometry(__func__, h, w, oh, ow, kh, kw, stride_h, stride_w, pad_top, pad_left,
                   pad_bottom, pad_right);
    QK_ASSERT_AT(dilation_h > 0, __func__, __LINE__, "dilation_h > 0", "none.");
    QK_ASSERT_AT(dilation_w > 0, __func__, __LINE__, "dilation_w > 0", "none.");
    const int64_t NC = (int64_t)n * c;
    if (NC <= 0) return;
    gt15_layer L = {input,   output,     h,         w,          oh,
                    ow,      kh,         kw,        pad_top,    pad_left,
                    pad_bottom, pad_right, stride_h, stride_w,  dilation_h,
                    dilation_w, is_avg_pooling, avg_pooling_mode, if_relu, relu_upper_limit,
                    dtype,   part_size(kh, stride_h), part_size(kw, stride_w),
                    (int)std::min<int64_t>(((int64_t)kh - 1) * dilation_h + 1, INT32_MAX),
                    (int)std::min<int64_t>(((int64_t)kw - 1) * dilation_w + 1, INT32_MAX),
                    road_of(kh, stride_h, dilation_h), road_of(kw, stride_w, dilation_w)};
    const gt15_split split = global_pooling_data_split_stride_gt_15(L, NC);
    const int npu = tpu_npu_num();
    const int rows_max = (oh - 1) / split.row_sections + 1;
    const int cols_max = (ow - 1) / split.col_sections + 1;
    const gt15_sizes sz = sizes_of(L, split.planes_per_lane, rows_max, cols_max);
    gt15_buffers B;
    B.grows = 0;
    B.gcols = (local_addr_t)sz.grows;
    B.tmp = B.gcols + (local_addr_t)sz.gcols;
    B.in[0] = (local_addr_t)bank_round(sz.grows + sz.gcols + sz.tmp);
    B.in[1] = B.in[0] + (local_addr_t)bank_round(sz.in);
    B.out[0] = B.in[1] + (local_addr_t)bank_round(sz.in);
    B.out[1] = B.out[0] + (local_addr_t)bank_round(sz.out);
    const local_addr_t oaddr_pong = B.out[1];
    const int64_t osize = sz.out;
    QK_REQ_ASSERT_AT(oaddr_pong + osize <= (int64_t)tpu_local_mem_size_per_npu(), __func__,
                     __LINE__, "oaddr_pong + osize <= (unsigned int)tpu_local_mem_size_per_npu()");
    // The input and the output lie whole in memory before anything is
    // issued: the sections of a window of billions of rows would otherwise
    // be computed before the first move past the end is refused.
    const int in_shape[4] = {n, c, h, w}, out_shape[4] = {n, c, oh, ow};
    qk::gl::check_operand_of(input, qk::gl::extent_product(in_shape, 0, 4), dtype, false);
    qk::gl::check_operand_of(output, qk::gl::extent_product(out_shape, 0, 4), dtype, true);
    const uint64_t ds = (uint64_t)tpu_data_type_size(dtype);
    const dim4 in_all = {1, 1, h, w}, out_all = {1, 1, oh, ow};
    dim4 in_gs, out_gs;
    tpu_continuous_stride(&in_gs, &in_all);
    tpu_continuous_stride(&out_gs, &out_all);
    auto store = [&](const gt15_section &s, local_addr_t from) {
        if (!s.computed) return;
        const dim4 oshape = {1, s.cnt, s.r, s.q};
        const uint64_t at = ((uint64_t)s.p0 * (uint64_t)oh + (uint64_t)s.r0) * (uint64_t)ow +
                            (uint64_t)s.q0;
        tpu_gdma_cpy_L2S(output + at * ds, from, &oshape, &out_gs, nullptr, dtype);
    };

    const int64_t per_section = (int64_t)npu * split.planes_per_lane;
    for (int64_t p0 = 0; p0 < NC; p0 += per_section) {
        const int cnt = (int)std::min<int64_t>(per_section, NC - p0);
        gt15_section prev = {};
        bool have_prev = false;
        int cur = 0;
        for (int ri = 0; ri < split.row_sections; ri++)
            for (int ci = 0; ci < split.col_sections; ci++) {
                gt15_section s;
                s.p0 = p0;
                s.cnt = cnt;
                s.r0 = balanced_start(oh, split.row_sections, ri);
                s.r = balanced_len(oh, split.row_sections, ri);
                s.q0 = balanced_start(ow, split.col_sections, ci);
                s.q = balanced_len(ow, split.col_sections, ci);
                s.ys = span_of(s.r0, s.r, stride_h, L.kh_eff, pad_top, h);
                s.xs = span_of(s.q0, s.q, stride_w, L.kw_eff, pad_left, w);
                if (s.ys.len > 0 && s.xs.len > 0) {
                    const dim4 lshape = {1, cnt, s.ys.len, s.xs.len};
                    const uint64_t at =
                        ((uint64_t)p0 * (uint64_t)h + (uint64_t)s.ys.lo) * (uint64_t)w +
                        (uint64_t)s.xs.lo;
                    tpu_gdma_cpy_S2L(B.in[cur], input + at * ds, &lshape, nullptr, &in_gs, dtype);
                }
                if (have_prev) tpu_parallel_end();
                tpu_parallel_start();
                s.computed = compute_section(L, B, s, B.in[cur], B.out[cur]);
                if (have_prev) store(prev, B.out[1 - cur]);
                prev = s;
                have_prev = true;
                cur = 1 - cur;
            }
        tpu_parallel_end();
        store(prev, B.out[1 - cur]);
    }
}

void nodechip_pooling_parallel_with_data_split(
    global_addr_t input, global_addr_t output, int n, int c, int h, int w, int oh, int ow,
    int kh, int kw, int pad_top, int pad_left, int pad_bottom, int pad_right, int stride_h,
    int stride_w, int dilation_h, int dilation_w, int is_avg_pooling, int avg_pooling_mode,
    int if_relu, float relu_upper_limit, data_type_t dtype) {
    qk::pool::check_geometry(QK_SRC_PATH, __func__,
                             {h, w, oh, ow, kh, kw, stride_h, stride_w, dilation_h, dilation_w,
                              pad_top, pad_bottom, pad_left, pad_right});
    qk::gl::checked_type_size(dtype, QK_SRC_PATH, __func__, __LINE__);
    const bool whole_plane = kh == h && kw == w && pad_top == 0 && pad_left == 0 &&
                             pad_bottom == 0 && pad_right == 0 && stride_h == 1 &&
                             stride_w == 1 && dilation_h == 1 && dilation_w == 1;
    if (whole_plane) {
        if (n <= 0 || c <= 0) return;
        const int planes = qk::gl::checked_extent((int64_t)n * c, QK_SRC_PATH, __func__,
                                                  __LINE__, "n * c <= (2147483647)");
        const int shape[4] = {n, c, h, w};
        const int pooled[4] = {n, c, 1, 1};
        // Relu and the limit after the reduction, with the mean's scale or 1.
        float scale = 1.0f;
        if (h == 1 && w == 1) {
            tpu_gdma_system_cpy(output, input, (uint32_t)planes, dtype);
        } else if (is_avg_pooling) {
            nodechip_reduce_hw(input, output, shape, 16, if_relu ? REDUCE_SUM : REDUCE_MEAN, dtype);
            scale = (float)(1.0 / ((double)h * (double)w));
        } else {
            nodechip_reduce_hw(input, output, shape, 16, REDUCE_MAX, dtype);
        }
        if (if_relu)
            nodechip_const_binary_fp(output, output, pooled, 4, 0, 2, scale, relu_upper_limit,
                                     dtype, if_relu);
        return;
    }
    if (stride_h > 15 || stride_w > 15) {
        nodechip_pooling_parallel_special_case(input, output, n, c, h, w, oh, ow, kh, kw, pad_top,
                                               pad_left, pad_bottom, pad_right, stride_h,
                                               stride_w, dilation_h, dilation_w, is_avg_pooling,
                                               avg_pooling_mode, if_relu, relu_upper_limit,
                                               dtype);
        return;
    }
    pooling_split_t split = {};
    if (!global_pooling_data_split(n, c, h, w, oh, ow, kh, kw, dilation_h, dilation_w, pad_top,
                                   pad_left, stride_h, dtype, &split)) {
        puts("Not supported pooling parameters.");
        QK_REQ_ASSERT_AT(0, __func__, __LINE__, "0");
        return;
    }
    nodechip_pooling_parallel(input, output, n, c, h, w, oh, ow, kh, kw, pad_top, pad_left,
                              pad_bottom, pad_right, stride_h, stride_w, dilation_h, dilation_w,
                              is_avg_pooling, avg_pooling_mode, if_relu, relu_upper_limit, dtype,
                              split.ratio, split.nc_slice, split.h_slice);
}

void qk::api_pooling_request(const void *record) {
    qk_api_pooling_parallel_t api;
    memcpy(&api, record, sizeof(api));
    const data_type_t dtype = tpu_type_convert((qk_data_type_t)api.dtype);
    if (api.with_mask == 1)
        nodechip_max_pooling_with_mask_forward(
            api.input_global_addr, api.output_global_addr, api.mask_global_addr, api.n, api.c,
            api.h, api.w, api.output_h, api.output_w, api.kh, api.kw, api.pad_top, api.pad_left,
            api.pad_bottom, api.pad_right, api.stride_h, api.stride_w, api.dilation_h,
            api.dilation_w, api.is_avg_pooling, api.avg_pooling_mode, api.if_relu,
            api.relu_upper_limit, dtype);
    else
        nodechip_pooling_parallel_with_data_split(
            api.input_global_addr, api.output_global_addr, api.n, api.c, api.h, api.w,
            api.output_h, api.output_w, api.kh, api.kw, api.pad_top, api.pad_left,
            api.pad_bottom, api.pad_right, api.stride_h, api.stride_w, api.dilation_h,
            api.dilation_w, api.is_avg_pooling, api.avg_pooling_mode, api.if_relu,
            api.relu_upper_limit, dtype);
}
