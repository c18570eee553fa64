// Float 2-D pooling sliced through local memory: the data split and the
// slice loop. A slice is a run of planes (spread over the lanes one plane
// per lane in turn) and, when one plane does not fit an input buffer, a run
// of input rows of them. Each step loads its slice into the input buffer of
// its parity while the previous slice is pooled into the single output
// buffer; the store follows the parallel section.
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>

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
        const int64_t planes = (int64_t)E * npu;
        nc_slice = (E >= (float)need && planes <= 0) ? npu : (int)planes;
        h_slice = oh * stride_h;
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
// where the element equals it, their maximum pooled and turned back into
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
    tpu_bdc_equal_select(work, &sw, &sx, &sp, &sz, &ishape, dt, dt);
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
        const int64_t cpl = (L.c + npu - 1) / npu;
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

}  // namespace

// Max pooling with the position of each window's maximum. Windows that
// tile the plane run the replication road above. For other geometries each
// step holds up to one plane per lane and a block of output rows. The input
// rows its windows read are loaded into a zero-filled padded plane, so every
// window lies inside it; beside it a position plane holds y x w + x for the
// input elements and h x w for the padding. For every window offset a
// strided copy picks the offset's element and position of every window;
// where the element equals the (relu'd) pooled maximum its position is a
// candidate, and the smallest candidate is the first maximum in row-major
// order (h x w when none matches, padding never does).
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
    const uint64_t ds = (uint64_t)tpu_data_type_size(dtype);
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
    int step = oh;
    while (step > 0 && need(step) > lane) step--;
    QK_REQ_ASSERT_AT(step > 0, __func__, __LINE__, "top_h_step > 0");
    if (step <= 0) return;

    const scalar_t zero = tpu_cast({.f32 = 0.0f}, dtype, DT_FP32, RM_HALF_TO_EVEN);
    const scalar_t none = tpu_cast({.f32 = (float)h * (float)w}, dtype, DT_FP32, RM_HALF_TO_EVEN);
    const dim4 in_shape = {1, 1, h, w}, out_shape = {1, 1, oh, ow};
    dim4 in_gs, out_gs;
    tpu_continuous_stride(&in_gs, &in_shape);
    tpu_continuous_stride(&out_gs, &out_shape);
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
                    tpu_bdc_equal_select(tp, &sx, &so, &sp, &sn, &oshape, dtype, dtype);
                    tpu_bdc_min(msk, msk, tp, &oshape, nullptr, nullptr, nullptr, dtype);
                }
            tpu_gdma_cpy_L2S(mask + oat * ds, msk, &oshape, &out_gs, nullptr, dtype);
        }
    }
}

namespace {

// Taps of a window along one axis that count for an average: those inside
// [lo, hi). The window's first tap is at first, taps step by dil.
int taps_inside(int first, int k, int dil, int lo, int hi) {
    int count = 0;
    for (int t = 0; t < k; t++) count += first + t * dil >= lo && first + t * dil < hi;
    return count;
}

}  // namespace

// Output sections of the large-stride road: planes one per lane in runs of
// up to 64, output rows, and output columns when one row does not fit.
// Returns the output rows and columns of one section (0 rows when not even
// one output element fits).
static void global_pooling_data_split_stride_gt_15(int oh, int ow, int kh_eff, int kw_eff,
                                                   int stride_h, int stride_w, data_type_t dtype,
                                                   int *rows, int *cols) {
    const int64_t lane = tpu_local_mem_size_per_npu();
    auto need = [&](int r, int q) -> int64_t {
        const int hp = (r - 1) * stride_h + kh_eff, wp = (q - 1) * stride_w + kw_eff;
        return (int64_t)tpu_aligned_feature_size((uint32_t)hp, (uint32_t)wp, dtype) +
               2 * (int64_t)tpu_aligned_feature_size((uint32_t)r, (uint32_t)q, dtype);
    };
    *rows = 0;
    *cols = ow;
    for (int k = 1; k <= oh; k++) {  // fewest balanced row sections that fit
        const int r = (oh - 1) / k + 1;
        if (need(r, ow) <= lane) {
            *rows = r;
            return;
        }
        if (r == 1) break;
    }
    for (int k = 1; k <= ow; k++) {
        const int q = (ow - 1) / k + 1;
        if (need(1, q) <= lane) {
            *rows = 1;
            *cols = q;
            return;
        }
        if (q == 1) break;
    }
    puts("Not supported pooling parameters.");
    QK_REQ_ASSERT_AT(0, __func__, __LINE__, "0");
}

// Pooling whose strides leave the pooling instruction's fields. Every
// section's input rows and columns are loaded into a padded block that
// holds every window of the section (pads: the lowest finite value for the
// maximum, 0 for the average). Each window offset is then a part of one row
// and one column: a strided copy picks it out of every window at once and
// the parts are combined with a maximum or a sum. An average is finished by
// the part count and, on border rows and columns, by the share of the
// window that counts (input elements in mode 1; input and the caller's pads
// in mode 0).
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
    const int kh_eff = (kh - 1) * dilation_h + 1, kw_eff = (kw - 1) * dilation_w + 1;
    int sec_rows, sec_cols;
    global_pooling_data_split_stride_gt_15(oh, ow, kh_eff, kw_eff, stride_h, stride_w, dtype,
                                           &sec_rows, &sec_cols);
    if (sec_rows <= 0) return;
    const int npu = tpu_npu_num();
    const uint64_t ds = (uint64_t)tpu_data_type_size(dtype);
    auto to_type = [&](float v) { return tpu_cast({.f32 = v}, dtype, DT_FP32, RM_HALF_TO_EVEN); };
    scalar_t lowest;
    lowest.u32 = dtype == DT_FP32 ? 0xff7fffffu : dtype == DT_FP16 ? 0xfbffu : 0xff7fu;
    const scalar_t pad_val = is_avg_pooling ? to_type(0.0f) : lowest;
    const dim4 in_shape = {1, 1, h, w}, out_shape = {1, 1, oh, ow};
    dim4 in_gs, out_gs;
    tpu_continuous_stride(&in_gs, &in_shape);
    tpu_continuous_stride(&out_gs, &out_shape);

    for (int64_t p0 = 0; p0 < NC; p0 += npu) {
        const int cnt = (int)std::min<int64_t>(npu, NC - p0);
        for (int o0 = 0; o0 < oh; o0 += sec_rows) {
            const int r = std::min(sec_rows, oh - o0);
            for (int q0 = 0; q0 < ow; q0 += sec_cols) {
                const int q = std::min(sec_cols, ow - q0);
                const int hp = (r - 1) * stride_h + kh_eff, wp = (q - 1) * stride_w + kw_eff;
                const int y0 = o0 * stride_h - pad_top, x0 = q0 * stride_w - pad_left;
                const int ylo = std::max(y0, 0), yhi = std::min(y0 + hp, h);
                const int xlo = std::max(x0, 0), xhi = std::min(x0 + wp, w);
                const local_addr_t xp = 0;
                const local_addr_t out =
                    xp + tpu_aligned_feature_size((uint32_t)hp, (uint32_t)wp, dtype);
                const local_addr_t part =
                    out + tpu_aligned_feature_size((uint32_t)r, (uint32_t)q, dtype);
                const dim4 xshape = {1, cnt, hp, wp}, oshape = {1, cnt, r, q};
                const dim4 xstride = {hp * wp, hp * wp, wp, 1};
                tpu_bdc_set_C(xp, pad_val, &xshape, nullptr, dtype);
                if (yhi > ylo && xhi > xlo) {
                    const dim4 lshape = {1, cnt, yhi - ylo, xhi - xlo};
                    const uint64_t at =
                        ((uint64_t)p0 * (uint64_t)h + (uint64_t)ylo) * (uint64_t)w + (uint64_t)xlo;
                    const local_addr_t inner =
                        (local_addr_t)(((int64_t)(ylo - y0) * wp + (xlo - x0)) * (int64_t)ds);
                    tpu_gdma_cpy_S2L(xp + inner, input + at * ds, &lshape, &xstride, &in_gs,
                                     dtype);
                }
                const dim4 vstride = {hp * wp, hp * wp, stride_h * wp, stride_w};
                for (int ky = 0; ky < kh; ky++)
                    for (int kx = 0; kx < kw; kx++) {
                        const local_addr_t off = (local_addr_t)(
                            ((int64_t)ky * dilation_h * wp + (int64_t)kx * dilation_w) *
                            (int64_t)ds);
                        const bool first = ky == 0 && kx == 0;
                        tpu_bdc_cpy(first ? out : part, xp + off, &oshape, nullptr, &vstride,
                                    dtype);
                        if (first) continue;
                        if (is_avg_pooling)
                            tpu_bdc_fp_add(out, out, part, &oshape, nullptr, nullptr, nullptr,
                                           dtype);
                        else
                            tpu_bdc_max(out, out, part, &oshape, nullptr, nullptr, nullptr,
                                        dtype);
                    }
                if (is_avg_pooling) {
                    tpu_bdc_fp_mul_C(out, out, to_type(1.0f / ((float)kh * (float)kw)), &oshape,
                                     nullptr, nullptr, dtype);
                    // Border rows and columns whose windows count fewer taps.
                    const int top = avg_pooling_mode == 1 ? 0 : -pad_top;
                    const int bottom = avg_pooling_mode == 1 ? h : h + pad_bottom;
                    const int left = avg_pooling_mode == 1 ? 0 : -pad_left;
                    const int right = avg_pooling_mode == 1 ? w : w + pad_right;
                    const dim4 rshape = {1, cnt, 1, q}, cshape = {1, cnt, r, 1};
                    const dim4 ostride = {r * q, r * q, q, 1};
                    for (int i = 0; i < r; i++) {
                        const int real = taps_inside((o0 + i) * stride_h - pad_top, kh,
                                                     dilation_h, top, bottom);
                        if (real == kh || real == 0) continue;
                        const local_addr_t row = out + (local_addr_t)((uint64_t)i * q * ds);
                        tpu_bdc_fp_mul_C(row, row, to_type((float)kh / (float)real), &rshape,
                                         &ostride, &ostride, dtype);
                    }
                    for (int j = 0; j < q; j++) {
                        const int real = taps_inside((q0 + j) * stride_w - pad_left, kw,
                                                     dilation_w, left, right);
                        if (real == kw || real == 0) continue;
                        const local_addr_t col = out + (local_addr_t)((uint64_t)j * ds);
                        tpu_bdc_fp_mul_C(col, col, to_type((float)kw / (float)real), &cshape,
                                         &ostride, &ostride, dtype);
                    }
                }
                if (if_relu) nodechip_relu_local(out, out, 1, cnt, r, q, relu_upper_limit, dtype);
                const uint64_t oat =
                    ((uint64_t)p0 * (uint64_t)oh + (uint64_t)o0) * (uint64_t)ow + (uint64_t)q0;
                tpu_gdma_cpy_L2S(output + oat * ds, out, &oshape, &out_gs, nullptr, dtype);
            }
        }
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
