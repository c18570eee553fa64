// Position-sensitive ROI pooling: a decode of all ROIs into the scratch area
// (bin rectangles, bin sizes, per-bin scales, all ROIs at once on the
// tensor engine, one ROI per lane), then one ROI at a time on the
// engines the sum of every bin of every output channel over its own channel
// group, times the bin's scale. With the model off the commands are only
// recorded. The processor reads the ROI records and checks every address
// against global memory through roi_value_util.h.
#include "nodechip_psroi_pooling.h"

#include <math.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "api_route.h"
#include "global_layer_util.h"
#include "qk_fatal.h"
#include "qk_kit.h"
#include "roi_value_util.h"
#include "tpu_bdc_eltwise.h"
#include "tpu_bdc_int.h"
#include "tpu_bdc_pool.h"
#include "tpu_bdc_sfu.h"
#include "tpu_bdc_seq.h"
#include "tpu_chip.h"
#include "tpu_gdma.h"
#include "tpu_kernel.h"
#include "tpu_utils.h"

static constexpr const char *QK_SRC_PATH =
    "firmware_core/src/global_layer/nodechip_psroi_pooling";

namespace {

using qk::roi::inside_global;

constexpr const char *kLayer = "nodechip_psroi_pooling";
constexpr int kNpuNum = 64;

int bank_bytes() { return tpu_local_mem_size_per_npu() / tpu_bank_num(); }

// Sizes from a request record may be impossible: products and rounding hold
// at INT64_MAX, which no fit check passes.
using qk::gl::align_up;
using qk::ceil_div;

// Local plan of the pooling loop: the bin records at 0, the scale factors
// (FP32, then in the data type) after them, the image at one bank and the
// pooled block at nine banks.
int64_t scales_offset(int64_t GG) { return kNpuNum * ceil_div(GG, kNpuNum); }
int64_t fp32_scales_bytes(int64_t D, int64_t GG) {
    using qk::gl::mul_sat;
    return align_up(mul_sat(mul_sat(ceil_div(D, kNpuNum), align_up(GG, tpu_eu_num(DT_FP32))), 4), 64);
}
int64_t scales_bytes(int64_t D, int64_t GG, data_type_t dtype) {
    using qk::gl::mul_sat;
    const int64_t cast = dtype == DT_FP32
                             ? 0
                             : mul_sat(mul_sat(ceil_div(D, kNpuNum), align_up(GG, tpu_eu_num(dtype))),
                                       tpu_data_type_size(dtype));
    const int64_t fp32 = fp32_scales_bytes(D, GG);
    return fp32 > INT64_MAX - cast ? INT64_MAX : fp32 + cast;
}

// Scratch layout of R ROIs with G x G bins.
struct scratch_layout {
    uint64_t records, bins, scales, total;
};

scratch_layout layout_of(int64_t G, int64_t R) {
    scratch_layout s;
    s.records = 0;
    s.bins = 8 * (uint64_t)(G * G * R);
    s.scales = s.bins + 8 * (uint64_t)R;
    s.total = s.scales + 4 * (uint64_t)(G * G * R);
    return s;
}

scalar_t f32_const(float v) {
    scalar_t c{};
    c.f32 = v;
    return c;
}

// Taps of the pooling window along one direction, ceil(bin) + 1, at most the
// map's size: a bin clamped to the map never spans more, so a ROI larger than
// the map keeps a window the engine takes.
int64_t window_taps(float bin, int64_t size) {
    const float k = ceilf(bin) + 1.0f;
    if (!(k >= 1.0f)) return 1;
    return k >= (float)size ? size : (int64_t)k;
}

}  // namespace

int nodechip_roi_decode(global_addr_t rois_addr, global_addr_t scratch_addr, int32_t input_h,
                        int32_t input_w, int32_t group_size, int32_t roi_num,
                        float spatial_scale, int32_t position_sensitive) {
    const char *func = "nodechip_roi_decode";
    // Every ROI's five values on their own aligned line, one ROI per lane.
    const dim4 shape = {1, roi_num, 5, 1};
    dim4 stride;
    tpu_line_aligned_stride(&stride, 0, &shape, DT_FP32);
    const int mem_size_per_buffer = 4 * bank_bytes();
    const bool fits = (int64_t)mem_size_per_buffer > (int64_t)stride.n * 4;
    const char *fits_expr = "mem_size_per_buffer > (rois_stride.n * float_size)";
    qk::gl::check_always(fits, QK_SRC_PATH, func, __LINE__, fits_expr);
    tpu_gdma_cpy_S2L(0, rois_addr, &shape, &stride, nullptr, DT_FP32);
    if (roi_num <= 0) return 0;

    const int H = input_h, W = input_w, G = group_size, R = roi_num, GG = G * G;
    const scratch_layout lay = layout_of(G, R);
    // The work tensors of 64 ROIs (one channel group) after the ROIs; ROIs
    // run in blocks of as many groups as local memory holds.
    struct tensor {
        dim4 shape;
        data_type_t dtype;
        local_addr_t addr;
        dim4 stride;
    };
    const dim4 pair1 = {1, kNpuNum, 1, 2}, grid2_1 = {1, kNpuNum, 2, G}, row1 = {1, kNpuNum, 1, G};
    const dim4 bins1 = {1, kNpuNum, G, G}, rec1 = {1, kNpuNum, 1, 4 * GG};
    tensor t[] = {{pair1, DT_FP32, 0, {}},  {pair1, DT_FP32, 0, {}},   {pair1, DT_FP32, 0, {}},
                  {grid2_1, DT_FP32, 0, {}}, {grid2_1, DT_FP32, 0, {}}, {grid2_1, DT_FP32, 0, {}},
                  {row1, DT_INT16, 0, {}},   {row1, DT_INT16, 0, {}},   {row1, DT_INT16, 0, {}},
                  {row1, DT_INT16, 0, {}},   {row1, DT_FP32, 0, {}},    {row1, DT_FP32, 0, {}},
                  {bins1, DT_INT32, 0, {}},  {bins1, DT_FP32, 0, {}},   {rec1, DT_INT16, 0, {}},
                  {bins1, DT_FP32, 0, {}},   {bins1, DT_FP32, 0, {}},   {bins1, DT_FP32, 0, {}}};
    int64_t per_group = 0;
    for (tensor &x : t) {
        tpu_aligned_stride(&x.stride, 0, &x.shape, x.dtype);
        per_group += align_up((int64_t)x.stride.c * tpu_data_type_size(x.dtype), 64);
    }
    const int64_t seq_bytes = align_up((int64_t)std::max(G, GG) * 4, 64);
    const int64_t work = (int64_t)mem_size_per_buffer;
    const int64_t room = tpu_local_mem_size_per_npu() - work - 2 * seq_bytes;
    QK_ASSERT_AT(per_group <= room, "nodechip_roi_decode", __LINE__,
                 "the work tensors of one ROI group fit local memory", "none.");
    const int block_groups = (int)std::min<int64_t>(room / per_group, ceil_div(R, kNpuNum));
    const local_addr_t seq = (local_addr_t)work, kh = (local_addr_t)(work + seq_bytes);
    const scalar_t one = f32_const(1.0f);
    for (int c0 = 0; c0 < R; c0 += block_groups * kNpuNum) {
        const int rc = std::min(block_groups * kNpuNum, R - c0);
        int64_t at = work + 2 * seq_bytes;
        for (tensor &x : t) {
            x.shape.c = rc;
            tpu_aligned_stride(&x.stride, 0, &x.shape, x.dtype);
            x.addr = (local_addr_t)at;
            at += align_up((int64_t)x.stride.n * tpu_data_type_size(x.dtype), 64);
        }
        const tensor &S = t[0], &E = t[1], &BIN = t[2], &P = t[3], &A = t[4], &B = t[5];
        const tensor &SX = t[6], &SY = t[7], &EX = t[8], &EY = t[9], &VX = t[10], &VY = t[11];
        const tensor &AREA = t[12], &SC = t[13], &REC = t[14];
        const local_addr_t w0 = t[15].addr, w1 = t[16].addr, w2 = t[17].addr;
        const dim4 &pair = S.shape, &grid2 = P.shape, &row = SX.shape, &bins = AREA.shape;
        // The ROIs of this block: channel group c0 / 64 of the loaded tensor.
        const local_addr_t r0 = (local_addr_t)((c0 / kNpuNum) * stride.c * 4);
        const dim4 coords = {stride.n, stride.c, 0, stride.h};
        // start = round(x1, y1) x s; end = (round(x2, y2) + 1) x s.
        tpu_bdc_fp_round(S.addr, r0 + 4 * stride.h, &pair, &S.stride, &coords, DT_FP32,
                         RM_HALF_AWAY_FROM_ZERO);
        tpu_bdc_fp_mul_C(S.addr, S.addr, f32_const(spatial_scale), &pair, &S.stride, &S.stride,
                         DT_FP32);
        tpu_bdc_fp_round(E.addr, r0 + 12 * stride.h, &pair, &E.stride, &coords, DT_FP32,
                         RM_HALF_AWAY_FROM_ZERO);
        tpu_bdc_fp_add_C(E.addr, E.addr, one, &pair, &E.stride, &E.stride, DT_FP32);
        tpu_bdc_fp_mul_C(E.addr, E.addr, f32_const(spatial_scale), &pair, &E.stride, &E.stride,
                         DT_FP32);
        // bin = max(end - start, 0.1) x (1 / G); the maximum on the bit
        // patterns as INT32, which is the FP32 maximum of non-NaN values.
        tpu_bdc_fp_sub(BIN.addr, E.addr, S.addr, &pair, &BIN.stride, &E.stride, &S.stride,
                       DT_FP32);
        tpu_bdc_max_C(BIN.addr, BIN.addr, f32_const(0.1f), &pair, &BIN.stride, &BIN.stride,
                      DT_INT32);
        tpu_bdc_fp_mul_C(BIN.addr, BIN.addr, f32_const(1.0f / (float)G), &pair, &BIN.stride,
                         &BIN.stride, DT_FP32);
        const dim4 gpair = {2 * rc, 2, 2, 1};
        tpu_gdma_cpy_L2S(scratch_addr + lay.bins + 8 * (uint64_t)c0, BIN.addr, &pair, &gpair,
                         &BIN.stride, DT_FP32);
        // a = start + p x bin and b = start + (p + 1) x bin, x in row 0 and
        // y in row 1.
        tpu_bdc_arithmetic_sequence_bcast(seq, kNpuNum, 0, 1, G);
        const dim4 lane_seq = {0, 0, 0, 1};
        tpu_bdc_cast(P.addr, seq, &grid2, &P.stride, &lane_seq, DT_FP32, DT_INT32,
                     RM_HALF_TO_EVEN);
        const dim4 per_row = {S.stride.n, S.stride.c, 1, 0};
        tpu_bdc_fp_mul(A.addr, P.addr, BIN.addr, &grid2, &A.stride, &P.stride, &per_row, DT_FP32);
        tpu_bdc_fp_add(A.addr, A.addr, S.addr, &grid2, &A.stride, &A.stride, &per_row, DT_FP32);
        tpu_bdc_fp_add_C(B.addr, P.addr, one, &grid2, &B.stride, &P.stride, DT_FP32);
        tpu_bdc_fp_mul(B.addr, B.addr, BIN.addr, &grid2, &B.stride, &B.stride, &per_row, DT_FP32);
        tpu_bdc_fp_add(B.addr, B.addr, S.addr, &grid2, &B.stride, &B.stride, &per_row, DT_FP32);
        tpu_bdc_fp_sub_C(B.addr, B.addr, one, &grid2, &B.stride, &B.stride, DT_FP32);
        // Starts floor(a), inclusive ends ceil(b - 1), as INT16 per direction.
        const tensor *starts[2] = {&SX, &SY}, *ends[2] = {&EX, &EY}, *valid[2] = {&VX, &VY};
        const int sizes[2] = {W, H};
        for (int d = 0; d < 2; d++) {
            const local_addr_t off = (local_addr_t)(d * G * 4);
            tpu_bdc_cast(starts[d]->addr, A.addr + off, &row, &starts[d]->stride, &A.stride,
                         DT_INT16, DT_FP32, RM_DOWN);
            tpu_bdc_cast(ends[d]->addr, B.addr + off, &row, &ends[d]->stride, &B.stride, DT_INT16,
                         DT_FP32, RM_UP);
            // Clamp to [0, size - 1]; a start is valid when max(v, 0) <= size - 1.
            scalar_t zero{}, last{};
            last.s16 = (int16_t)(sizes[d] - 1);
            for (const tensor *x : {starts[d], ends[d]})
                tpu_bdc_max_C(x->addr, x->addr, zero, &row, &x->stride, &x->stride, DT_INT16);
            const select_operand_t v = {0, starts[d]->addr}, lim = {1, last.u32};
            const select_operand_t no = {1, 0}, yes = {1, one.u32};
            tpu_bdc_greater_select(valid[d]->addr, &v, &lim, &no, &yes, &row, DT_INT16, DT_FP32);
            for (const tensor *x : {starts[d], ends[d]})
                tpu_bdc_min_C(x->addr, x->addr, last, &row, &x->stride, &x->stride, DT_INT16);
        }
        // Extents ew = wend - wstart + 1 and eh likewise, in INT16 in the
        // places of p and a; the area of bin (ph, pw) is eh(ph) x ew(pw) in
        // INT32.
        const local_addr_t ew = P.addr, eh = A.addr;
        for (int d = 0; d < 2; d++) {
            const local_addr_t e = d == 0 ? ew : eh;
            tpu_bdc_int_sub(e, ends[d]->addr, starts[d]->addr, &row, &SX.stride, &SX.stride,
                            &SX.stride, DT_INT16, DT_INT16, DT_INT16, 0, RM_HALF_TO_EVEN, false);
            scalar_t c1{};
            c1.s16 = 1;
            tpu_bdc_int_add_C(e, e, c1, &row, &SX.stride, &SX.stride, DT_INT16, DT_INT16,
                              DT_INT16, 0, RM_HALF_TO_EVEN, false);
        }
        const dim4 by_h = {SX.stride.n, SX.stride.c, 1, 0}, by_w = {SX.stride.n, SX.stride.c, 0, 1};
        tpu_bdc_int_mul(AREA.addr, eh, ew, &bins, &AREA.stride, &by_h, &by_w, DT_INT32, DT_INT16,
                        DT_INT16, 0, RM_HALF_TO_EVEN, false);
        // scale = 1 / area x valid_h(ph) x valid_w(pw).
        // The division keeps the estimate with the smaller residual, so an
        // area of 1 gives exactly 1 and a one-pixel bin its pixel.
        tpu_bdc_cast(AREA.addr, AREA.addr, &bins, &AREA.stride, &AREA.stride, DT_FP32, DT_INT32,
                     RM_HALF_TO_EVEN);
        tpu_bdc_fp32_compensate_reciprocal(SC.addr, AREA.addr, w0, w1, w2, &bins, &AREA.stride,
                                           1);
        const dim4 vh = {VY.stride.n, VY.stride.c, 1, 0}, vw = {VX.stride.n, VX.stride.c, 0, 1};
        tpu_bdc_fp_mul(SC.addr, SC.addr, VY.addr, &bins, &SC.stride, &SC.stride, &vh, DT_FP32);
        tpu_bdc_fp_mul(SC.addr, SC.addr, VX.addr, &bins, &SC.stride, &SC.stride, &vw, DT_FP32);
        const dim4 gbins = {rc * GG, GG, G, 1};
        tpu_gdma_cpy_L2S(scratch_addr + lay.scales + 4 * (uint64_t)c0 * GG, SC.addr, &bins,
                         &gbins, &SC.stride, DT_FP32);
        // Records k = ph x G + pw: (wstart(pw), hstart(ph), wend(pw), hend(ph)),
        // the rows moved down by k x H into channel group k when asked.
        const dim4 rec = {REC.stride.n, REC.stride.c, 4 * G, 4};
        tpu_bdc_cpy(REC.addr, SX.addr, &bins, &rec, &by_w, DT_INT16);
        tpu_bdc_cpy(REC.addr + 4, EX.addr, &bins, &rec, &by_w, DT_INT16);
        if (position_sensitive) {
            tpu_bdc_arithmetic_sequence_bcast(seq, kNpuNum, 0, H, GG);
            const dim4 seq_row = {1, kNpuNum, 1, GG};
            tpu_bdc_cast(kh, seq, &seq_row, nullptr, nullptr, DT_INT16, DT_INT32,
                         RM_HALF_TO_EVEN);
            const dim4 kview = {0, 0, G, 1};
            tpu_bdc_int_add(REC.addr + 2, SY.addr, kh, &bins, &rec, &by_h, &kview, DT_INT16,
                            DT_INT16, DT_INT16, 0, RM_HALF_TO_EVEN, false);
            tpu_bdc_int_add(REC.addr + 6, EY.addr, kh, &bins, &rec, &by_h, &kview, DT_INT16,
                            DT_INT16, DT_INT16, 0, RM_HALF_TO_EVEN, false);
        } else {
            tpu_bdc_cpy(REC.addr + 2, SY.addr, &bins, &rec, &by_h, DT_INT16);
            tpu_bdc_cpy(REC.addr + 6, EY.addr, &bins, &rec, &by_h, DT_INT16);
        }
        const dim4 grec = {rc * 4 * GG, 4 * GG, 4 * GG, 1};
        tpu_gdma_cpy_L2S(scratch_addr + lay.records + 8 * (uint64_t)c0 * GG, REC.addr,
                         &REC.shape, &grec, &REC.stride, DT_INT16);
    }
    return 0;
}

void nodechip_psroi_pooling(global_addr_t input_addr, global_addr_t output_addr,
                            global_addr_t rois_addr, global_addr_t scratch_addr, int32_t input_n,
                            int32_t input_c, float spatial_scale, int32_t input_h,
                            int32_t input_w, int32_t output_dim, int32_t group_size,
                            int32_t roi_num, data_type_t dtype) {
    QK_ASSERT_AT(tpu_is_data_type_fp(dtype), kLayer, __LINE__, "tpu_is_data_type_fp(dtype)",
                 "none.");
    QK_ASSERT_AT(group_size > 0, kLayer, __LINE__, "group_size > 0", "none.");
    QK_ASSERT_AT(output_dim > 0, kLayer, __LINE__, "output_dim > 0", "none.");
    QK_ASSERT_AT(input_h > 0 && input_w > 0, kLayer, __LINE__, "input_h > 0 && input_w > 0",
                 "none.");
    const int64_t D = output_dim, G = group_size, H = input_h, W = input_w;
    const int64_t GG = G * G;
    const int es = qk::roi::elem_size(dtype);
    const int64_t bank = bank_bytes();
    const int64_t eu = tpu_eu_num(dtype);
    // The local plan: records and scales below bank 1, the image in the eight
    // banks from bank 1, the pooled block from bank 9.
    const int64_t groups = ceil_div(D, kNpuNum);
    const int64_t scales = scales_bytes(D, GG, dtype);
    QK_ASSERT_AT(scales <= bank && scales_offset(GG) + scales <= bank, kLayer, __LINE__,
                 "records and scale factors fit below the image buffer", "none.");
    using qk::gl::mul_sat;
    QK_ASSERT_AT(mul_sat(mul_sat(groups, align_up(mul_sat(mul_sat(GG, H), W), eu)), es) <= 8 * bank,
                 kLayer, __LINE__, "image (1, D, G * G * H, W) fits its eight banks", "none.");
    QK_ASSERT_AT(
        mul_sat(mul_sat(groups, align_up(GG, eu)), es) <= tpu_local_mem_size_per_npu() - 9 * bank,
        kLayer, __LINE__, "pooled block (1, D, G, G) fits from bank 9", "none.");

    const int64_t R = std::max(roi_num, 0);
    const uint64_t image_elems = (uint64_t)(D * GG * H * W);
    const uint64_t batch_elems = (uint64_t)input_c * H * W;
    std::vector<float> rois;
    if (R > 0) {
        // The ROIs, the scratch area, the images and the output lie in global memory.
        QK_ASSERT_AT(inside_global(rois_addr, 20ull * R), kLayer, __LINE__,
                     "rois_addr + 20 * roi_num <= global memory end", "none.");
        // The processor's copy of the ROIs, sized once they are known to exist.
        rois.resize((size_t)(5 * R));
        QK_ASSERT_AT(inside_global(scratch_addr, layout_of(G, R).total), kLayer, __LINE__,
                     "scratch area inside global memory", "none.");
        QK_ASSERT_AT(input_c >= 0 && inside_global(input_addr,
                                                   (((int64_t)input_n - 1) * batch_elems +
                                                    image_elems) * es),
                     kLayer, __LINE__, "input inside global memory", "none.");
        QK_ASSERT_AT(inside_global(output_addr, (uint64_t)(R * D * GG) * es), kLayer, __LINE__,
                     "output inside global memory", "none.");
        qk::roi::invalidate_span(rois_addr, 20ull * R);
        memcpy(rois.data(), tpu_global_mem_addr(rois_addr), 20ull * R);
        for (int64_t i = 0; i < R; i++) {
            const float b = rois[5 * (size_t)i];
            QK_ASSERT_AT(0 <= b && b < (float)input_n, kLayer, __LINE__,
                         "0 <= roi_data[5 * i] && roi_data[5 * i] < input_n",
                         "roi_batch_id out of range");
        }
    }

    nodechip_roi_decode(rois_addr, scratch_addr, input_h, input_w, group_size, roi_num,
                        spatial_scale, 1);
    tpu_poll();
    if (R == 0) return;

    const scratch_layout lay = layout_of(G, R);
    qk::roi::invalidate_span(scratch_addr, lay.total);
    const uint8_t *scratch = (const uint8_t *)tpu_global_mem_addr(scratch_addr);
    const local_addr_t recs = 0, scl = (local_addr_t)scales_offset(GG);
    const local_addr_t scl_cast = (local_addr_t)(scl + fp32_scales_bytes(D, GG));
    const local_addr_t img = (local_addr_t)bank, res = (local_addr_t)(9 * bank);
    const dim4 rshape = {1, (int)GG, 1, 4};
    dim4 rstride;
    tpu_compact_stride(&rstride, 0, &rshape);
    const dim4 sshape = {1, (int)D, (int)G, (int)G};
    const dim4 sstride = {0, 0, (int)G, 1};
    const dim4 ishape = {1, (int)D, (int)(GG * H), (int)W};
    const dim4 pshape = {1, (int)D, 1, (int)GG};
    scalar_t pad{}, one{};
    one.u32 = dtype == DT_FP32 ? 0x3f800000u : dtype == DT_FP16 ? 0x3c00u : 0x3f80u;
    for (int64_t i = 0; i < R; i++) {
        const int b = (int)rois[5 * (size_t)i];
        float bins[2];
        memcpy(bins, scratch + lay.bins + 8 * (uint64_t)i, sizeof(bins));
        const dim2 kernel = {(int)window_taps(bins[1], H), (int)window_taps(bins[0], W)};
        tpu_gdma_cpy_S2L(recs, scratch_addr + lay.records + 8 * (uint64_t)(i * GG), &rshape,
                         &rstride, nullptr, DT_INT16);
        tpu_gdma_cpy_S2L(scl, scratch_addr + lay.scales + 4 * (uint64_t)(i * GG), &sshape,
                         nullptr, &sstride, DT_FP32);
        tpu_gdma_cpy_S2L(img, input_addr + (uint64_t)b * batch_elems * es, &ishape, nullptr,
                         nullptr, dtype);
        tpu_bdc_fp_roi_avg_pool2d(res, img, recs, &ishape, (int)GG, &kernel, dtype, pad, one);
        local_addr_t factors = scl;
        if (dtype != DT_FP32) {
            tpu_bdc_cast(scl_cast, scl, &pshape, nullptr, nullptr, dtype, DT_FP32,
                         RM_HALF_AWAY_FROM_ZERO);
            factors = scl_cast;
        }
        tpu_bdc_fp_mul(res, res, factors, &pshape, nullptr, nullptr, nullptr, dtype);
        tpu_gdma_cpy_L2S(output_addr + (uint64_t)(i * D * GG) * es, res, &sshape, nullptr,
                         nullptr, dtype);
        // The next ROI reuses the local buffers.
        tpu_poll();
    }
}

void qk::api_psroi_pooling_request(const void *record) {
    qk_api_psroi_pooling_t api;
    memcpy(&api, record, sizeof(api));
    nodechip_psroi_pooling(api.input_addr, api.output_addr, api.rois_addr, api.scratch_addr,
                           api.input_n, api.input_c, api.spatial_scale, api.input_h, api.input_w,
                           api.output_dim, api.group_size, api.roi_num,
                           tpu_type_convert((qk_data_type_t)api.dtype));
}
