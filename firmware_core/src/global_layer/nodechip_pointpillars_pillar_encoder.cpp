// Point-pillar encoder: decoration of every point slot, the FP16 feature net
// with its maximum over the slots, and the scatter of the pillar features
// into a zero canvas that is then turned channel-major.
#include "nodechip_pointpillars_pillar_encoder.h"

#include <string.h>

#include <algorithm>

#include "loop_3stage.h"
#include "qk_fatal.h"
#include "tpu_bdc_act.h"
#include "tpu_bdc_cmp.h"
#include "tpu_bdc_eltwise.h"
#include "tpu_bdc_int.h"
#include "tpu_bdc_mm.h"
#include "tpu_bdc_pool.h"
#include "tpu_bdc_rqdq.h"
#include "tpu_bdc_seq.h"
#include "tpu_cast.h"
#include "tpu_chip.h"
#include "tpu_gdma.h"
#include "tpu_kernel.h"

// Turns the points of num_pillars pillars into a channel-major feature map, in three stages that
// hand data on through global memory. Decoration takes 2048 pillars at a time and fills
// `decorated`; the feature net reads that in blocks of 512 and leaves 64 values per pillar in
// `pillar_features`; the scatter derives `cell_indices` from the coordinates, places the features
// in `canvas` and transposes it into `output`. The order is fixed, as each stage reads what the
// one before it wrote. Each stage lays out local memory afresh from address 0, so nothing there
// carries over. The precision field affects decoration alone.
static constexpr const char *QK_SRC_PATH =
    "firmware_core/src/global_layer/nodechip_pointpillars_pillar_encoder";

namespace {

using param_t = zelk_api_pointpillars_pillar_encoder_t;

// kChannels doubles as the number of lanes in the rows-per-lane formulas, so the layouts hold for
// 64 lanes. The byte steps of the transfers follow from these sizes: 32 x 4 x 4 = 512 per pillar
// of points, 32 x 10 x 4 = 1280 decorated and 64 x 4 = 256 of features.
constexpr int kSlots = 32, kFeat = 10, kChannels = 64;
// 2048 pillars on 64 lanes make 32 rows per lane, and 32 rows of 512 bytes fill the 16 KB at kPts
// exactly. A larger chunk would run into kRows.
constexpr int kChunk = 2048, kBlock = 512;
constexpr int kDecorateLine32 = 674, kDecorateLine16 = 473, kPfnLine = 129;
constexpr local_addr_t kBank = 16 * 1024;
constexpr int kCells = QK_PILLAR_CANVAS_CELLS;


scalar_t f32(float v) {
    scalar_t s;
    s.f32 = v;
    return s;
}

// FP32 to FP16 on the control processor: nearest even, NaN to 0x7fff.
scalar_t half_of(float v) {
    uint32_t bits;
    memcpy(&bits, &v, 4);
    scalar_t s;
    s.u32 = 0;
    // All exponent bits set with a non-zero fraction is a NaN. An infinity has a zero fraction and
    // takes the normal conversion.
    const bool nan = (bits & 0x7f800000u) == 0x7f800000u && (bits & 0x7fffffu) != 0;
    s.u16 = nan ? (uint16_t)0x7fff : fp32_to_fp16_all(bits, RM_HALF_TO_EVEN);
    return s;
}

// Local layout of one decoration chunk (bytes per lane; t rows of pillars
// per lane, at most 32).
constexpr local_addr_t kPts = 0;             // (1, o, 32, 4) FP32
constexpr local_addr_t kRows = 1 * kBank;    // (1, o, 4, 32) FP32: x, y, z, a rows
constexpr local_addr_t kRows16 = 2 * kBank;  // the same in FP16
constexpr local_addr_t kDec = 3 * kBank;     // (1, o, 10, 32) FP32
constexpr local_addr_t kTr = 6 * kBank;      // (1, o, 32, 10) FP32
constexpr local_addr_t kCntI = 9 * kBank, kCntF = kCntI + 2048, kCntD = kCntI + 4096;
constexpr local_addr_t kSeq = kCntI + 6144;  // (1, 64, 1, 32) INT32
constexpr local_addr_t kMask = kCntI + 7168;  // (1, o, 1, 32)
constexpr local_addr_t kSums = 10 * kBank, kMean = kSums + 2048, kCenP = kSums + 4096,
                       kCenP16 = kSums + 6144, kMean16 = kSums + 8192;
constexpr local_addr_t kCrdI = 11 * kBank, kCrdF = kCrdI + 1024, kCenC = kCrdI + 2048,
                       kCenC16 = kCrdI + 3072, kCrd16 = kCrdI + 4096;
constexpr local_addr_t kDec16 = 12 * kBank;  // (1, o, 10, 32) FP16
constexpr local_addr_t kTr16 = 14 * kBank;   // (1, o, 32, 10) FP16

dim4 st(int n, int c, int h, int w) { return dim4{n, c, h, w}; }

// Writes 32 x 10 FP32 features for each of the o pillars from m on, with o from 1 to 2048. Values
// 0 to 2 and again 7 to 9 are offsets from the pillar centre, 3 is the point's fourth value, and 4
// to 6 are offsets from the mean; slots at or past the count become zero. Without fp32 the values
// are rounded to FP16 along the way and widened before the store, so the stored format stays the
// same.
void decorate_chunk(const param_t *p, int m, int o, bool fp32) {
    const int t = (o + kChannels - 1) / kChannels;
    const data_type_t dt = fp32 ? DT_FP32 : DT_FP16;
    const int eu = fp32 ? 16 : 32;
    // c strides of the aligned views in elements of dt (FP32 views: 16).
    const int cs_rows = 128, cs_dec = 320, cs_mask = 32;
    const int cs_small = eu;  // (1, o, 3, 1) and (1, o, 1, 3) views
    const int cs_small32 = 16;

    // Loads.
    const dim4 pts_shape = {1, o, kSlots, 4};
    tpu_gdma_cpy_S2L(kPts, p->points + 512ull * m, &pts_shape, nullptr, nullptr, DT_FP32);
    const dim4 cnt_shape = {1, o, 1, 1};
    tpu_gdma_cpy_S2L(kCntI, p->counts + 4ull * m, &cnt_shape, nullptr, nullptr, DT_INT32);
    // Unlike points and counts, where pillar p goes to lane p mod 64, this view puts t consecutive
    // pillars in each lane. It covers 64 x t entries, 128 for o = 100, so the coordinate buffer
    // has to extend that far.
    const dim4 crd_shape = {1, kChannels, t, 3};
    dim4 crd_stride;
    tpu_compact_stride(&crd_stride, 0, &crd_shape);
    tpu_gdma_cpy_S2L(kCrdI, p->coordinates + 12ull * m, &crd_shape, &crd_stride, nullptr,
                     DT_INT32);

    // Mask: 1 where the count is above the slot index.
    tpu_bdc_arithmetic_sequence_bcast(kSeq, kChannels, 0, 1, kSlots);
    const dim4 mask_shape = {1, o, 1, kSlots};
    const dim4 mask_st = st(t * cs_mask, cs_mask, kSlots, 1);
    // Zero strides stretch the single count over 32 slots and reuse the lane's one sequence for
    // its t pillars. A count of 3 gives ones in slots 0 to 2, a count of 0 gives none.
    const dim4 cnt_bc = st(t * 16, 16, 0, 0);
    const dim4 seq_bc = st(0, 0, 0, 1);
    tpu_bdc_greater(kMask, kCntI, kSeq, fp32 ? f32(1.0f) : half_of(1.0f), &mask_shape, &mask_st,
                    &cnt_bc, &seq_bc, dt, DT_INT32);

    // Counts and coordinates as floats; empty pillars divide by 1.
    tpu_bdc_cast(kCntF, kCntI, &cnt_shape, nullptr, nullptr, DT_FP32, DT_INT32, RM_HALF_TO_EVEN);
    tpu_bdc_max_C(kCntD, kCntF, f32(1.0f), &cnt_shape, nullptr, nullptr, DT_FP32);
    tpu_bdc_cast(kCrdF, kCrdI, &crd_shape, &crd_stride, &crd_stride, DT_FP32, DT_INT32,
                 RM_HALF_TO_EVEN);

    // Rows x, y, z, a of 32 slots.
    const dim4 rows_shape = {1, o, 4, kSlots};
    const dim4 rows_st = st(t * cs_rows, cs_rows, kSlots, 1);
    // Swapped steps transpose during the copy: row r of slot s reads element 4 x s + r, so y of
    // slot 2 comes from element 9.
    const dim4 pts_tr = st(t * cs_rows, cs_rows, 1, 4);
    tpu_bdc_cpy(kRows, kPts, &rows_shape, &rows_st, &pts_tr, DT_FP32);
    const local_addr_t rows = fp32 ? kRows : kRows16;
    if (!fp32) {
        tpu_bdc_cast(kRows16, kRows, &rows_shape, &rows_st, &rows_st, DT_FP16, DT_FP32,
                     RM_HALF_TO_EVEN);
        // The sums add the half-precision values in FP32.
        tpu_bdc_cast(kRows, kRows16, &rows_shape, &rows_st, &rows_st, DT_FP32, DT_FP16,
                     RM_HALF_TO_EVEN);
    }

    // Sums over the slots (the fourth row's too, unused), means.
    const dim2 win = {1, kSlots}, one = {1, 1};
    const padding_t pad = {0, 0, 0, 0};
    // The pool scales the window's sum by the given factor, so 1.0 yields plain sums. All 32 slots
    // are added while the divisor is the count, so unused slots must hold zeros for this to be the
    // mean of the counted points.
    tpu_bdc_fp_avg_pool2d(kSums, kRows, &rows_shape, &win, &pad, &one, &one, DT_FP32,
                          f32(1.0f));
    const dim4 xyz1 = {1, o, 3, 1};
    const dim4 small32 = st(t * cs_small32, cs_small32, 1, 1);
    const dim4 cnt_h0 = st(t * 16, 16, 0, 1);
    tpu_bdc_fp32_div(kMean, kSums, kCntD, &xyz1, &small32, &small32, &cnt_h0);
    const local_addr_t mean = fp32 ? kMean : kMean16;
    if (!fp32) {
        const dim4 small16 = st(t * cs_small, cs_small, 1, 1);
        tpu_bdc_cast(kMean16, kMean, &xyz1, &small16, &small32, DT_FP16, DT_FP32,
                     RM_HALF_TO_EVEN);
    }

    // Mean offsets: rows 4 to 6.
    const local_addr_t dec = fp32 ? kDec : kDec16;
    const int es = fp32 ? 4 : 2;
    const dim4 xyz_shape = {1, o, 3, kSlots};
    const dim4 dec_st = st(t * cs_dec, cs_dec, kSlots, 1);
    const dim4 mean_bc = st(t * cs_small, cs_small, 1, 0);
    tpu_bdc_fp_sub(dec + 4 * kSlots * es, rows, mean, &xyz_shape, &dec_st, &rows_st, &mean_bc,
                   dt);

    // Centres, pillar p in lane p / t: component 2 - k from coordinate k.
    const dim4 comp_shape = {1, kChannels, t, 1};
    const local_addr_t cen = fp32 ? kCenC : kCenC16;
    const local_addr_t crd = fp32 ? kCrdF : kCrd16;
    if (!fp32)
        tpu_bdc_cast(kCrd16, kCrdF, &crd_shape, &crd_stride, &crd_stride, DT_FP16, DT_FP32,
                     RM_HALF_TO_EVEN);
    // The coordinates run opposite to x, y, z, so k = 0 lands in component 2. With a size of 0.5
    // and an offset of 0.25, coordinate 3 becomes 1.75. In FP16 mode the product is rounded before
    // the offset is added.
    for (int k = 0; k < 3; k++) {
        const scalar_t vs = fp32 ? f32(p->voxel_size[k]) : half_of(p->voxel_size[k]);
        const scalar_t off = fp32 ? f32(p->offset[k]) : half_of(p->offset[k]);
        const local_addr_t dst = cen + (local_addr_t)(es * (2 - k));
        tpu_bdc_fp_mul_C(dst, crd + (local_addr_t)(es * k), vs, &comp_shape, &crd_stride,
                         &crd_stride, dt);
        tpu_bdc_fp_add_C(dst, dst, off, &comp_shape, &crd_stride, &crd_stride, dt);
    }
    if (!fp32)
        tpu_bdc_cast(kCenC, kCenC16, &crd_shape, &crd_stride, &crd_stride, DT_FP32, DT_FP16,
                     RM_HALF_TO_EVEN);

    // To pillar p in lane p mod 64 through the chunk's own decorated rows,
    // which the store below overwrites only afterwards.
    const global_addr_t scratch = p->decorated + 1280ull * m;
    tpu_gdma_cpy_L2S(scratch, kCenC, &crd_shape, nullptr, &crd_stride, DT_FP32);
    const dim4 cen_shape = {1, o, 1, 3};
    tpu_gdma_cpy_S2L(kCenP, scratch, &cen_shape, nullptr, nullptr, DT_FP32);
    const local_addr_t cenp = fp32 ? kCenP : kCenP16;
    if (!fp32) {
        const dim4 c16 = st(t * 32, 32, 3, 1), c32 = st(t * 16, 16, 3, 1);
        tpu_bdc_cast(kCenP16, kCenP, &cen_shape, &c16, &c32, DT_FP16, DT_FP32, RM_HALF_TO_EVEN);
    }

    // Centre offsets: rows 7 to 9, copied over rows 0 to 2; row 3 the fourth
    // value.
    const dim4 cen_bc = st(t * cs_small, cs_small, 1, 0);
    tpu_bdc_fp_sub(dec + 7 * kSlots * es, rows, cenp, &xyz_shape, &dec_st, &rows_st, &cen_bc, dt);
    tpu_bdc_cpy(dec, dec + 7 * kSlots * es, &xyz_shape, &dec_st, &dec_st, dt);
    const dim4 row_shape = {1, o, 1, kSlots};
    tpu_bdc_cpy(dec + 3 * kSlots * es, rows + 3 * kSlots * es, &row_shape, &dec_st, &rows_st, dt);

    // Masked, turned (o, 32, 10) and stored.
    const dim4 dec_shape = {1, o, kFeat, kSlots};
    // One mask row serves all ten features through h stride 0. Without it, unused slots would keep
    // minus the mean and minus the centre as offsets.
    const dim4 mask_bc = st(t * cs_mask, cs_mask, 0, 1);
    tpu_bdc_fp_mul(dec, dec, kMask, &dec_shape, &dec_st, &dec_st, &mask_bc, dt);
    const dim4 tr_shape = {1, o, kSlots, kFeat};
    const dim4 tr_dst = st(t * cs_dec, cs_dec, kFeat, 1), tr_src = st(t * cs_dec, cs_dec, 1, kSlots);
    const local_addr_t tr = fp32 ? kTr : kTr16;
    tpu_bdc_cpy(tr, dec, &tr_shape, &tr_dst, &tr_src, dt);
    if (!fp32)
        tpu_bdc_cast(kTr, kTr16, &tr_shape, &tr_dst, &tr_dst, DT_FP32, DT_FP16, RM_HALF_TO_EVEN);
    const dim4 out_shape = {1, o, 1, kSlots * kFeat};
    const dim4 out_st = st(t * cs_dec, cs_dec, kSlots * kFeat, 1);
    tpu_gdma_cpy_L2S(scratch, kTr, &out_shape, nullptr, &out_st, DT_FP32);
}

// ---- feature net -----------------------------------------------------------------------
constexpr local_addr_t kW = 0, kW16 = 64, kS = 128, kS16 = 192, kB = 256, kB16 = 320;
// The buffers that load and store touch are doubled, so one block can move while another is
// computed; kX16 and kY belong to the compute step alone. Each view is 512 rows of 64 bytes, which
// is 32 KB or two banks.
constexpr local_addr_t kIn = 1 * kBank;   // (512, 32, 1, 10) FP32, pong 2 banks on
constexpr local_addr_t kX16 = 5 * kBank;  // (512, 32, 1, 10) FP16, then the maxima
constexpr local_addr_t kY = 7 * kBank;    // (512, 64, 1, 32) FP16
constexpr local_addr_t kOut = 9 * kBank;  // (512, 64, 1, 1) FP32, pong 2 banks on
constexpr local_addr_t kPfnEnd = 13 * kBank;

// Moves a full block however few pillars remain, as pfn_store does. With 700 pillars the second
// block spans 512 to 1023, so `decorated` and `pillar_features` need room for a multiple of 512
// pillars.
void pfn_load(void *ctx, const local_addr_t *addrs, const int32_t *index, const swpl_loop_t *,
              void *) {
    const param_t *p = (const param_t *)ctx;
    const dim4 shape = {kBlock, kSlots, 1, kFeat};
    tpu_gdma_cpy_S2L(addrs[0], p->decorated + 1280ull * (uint64_t)index[0], &shape, nullptr,
                     nullptr, DT_FP32);
}

// Applies the weights, scale and bias, relu and the maximum over the slots. Slots zeroed by the
// mask still take part: their product is 0, so they offer relu(bias), which is also the whole
// result for an empty pillar.
void pfn_compute(const local_addr_t *addrs, const int32_t *, const swpl_loop_t *, void *,
                 int64_t) {
    const dim4 in_shape = {kBlock, kSlots, 1, kFeat};
    tpu_bdc_cast(kX16, addrs[0], &in_shape, nullptr, nullptr, DT_FP16, DT_FP32, RM_HALF_TO_EVEN);
    // Per pillar: (64 x 10) x (32 x 10)^T, one row per lane, 64 bytes apart.
    for (int k = 0; k < kBlock; k++)
        tpu_bdc_fp_mm_R_trans(kY + 64 * (local_addr_t)k, kW16, kX16 + 64 * (local_addr_t)k,
                              kChannels, kFeat, kSlots, DT_FP16, DT_FP16);
    const dim4 y_shape = {kBlock, kChannels, 1, kSlots};
    tpu_bdc_fp_scale_bias(kY, kY, kS16, kB16, &y_shape, DT_FP16);
    tpu_bdc_relu(kY, kY, &y_shape, nullptr, nullptr, DT_FP16);
    const dim2 win = {1, kSlots}, one = {1, 1};
    const padding_t pad = {0, 0, 0, 0};
    // The maxima may overwrite kX16 because the matrix products above were its last readers.
    tpu_bdc_fp_max_pool2d(kX16, kY, &y_shape, &win, &pad, &one, &one, DT_FP16, half_of(0.0f));
    const dim4 max_shape = {kBlock, kChannels, 1, 1};
    tpu_bdc_cast(addrs[1], kX16, &max_shape, nullptr, nullptr, DT_FP32, DT_FP16,
                 RM_HALF_TO_EVEN);
}

void pfn_store(void *ctx, const local_addr_t *addrs, const int32_t *index, const swpl_loop_t *,
               void *) {
    const param_t *p = (const param_t *)ctx;
    const dim4 shape = {kBlock, kChannels, 1, 1};
    tpu_gdma_cpy_L2S(p->pillar_features + 256ull * (uint64_t)index[0], addrs[1], &shape, nullptr,
                     nullptr, DT_FP32);
}

// ---- scatter ---------------------------------------------------------------------------
// Rows of cell indices per lane in one pass.
constexpr int kIndexRows = 4096;
constexpr int kCellsPerLane = (kCells + kChannels - 1) / kChannels;  // 3348
constexpr int kStep = 256;
constexpr local_addr_t kTIn = 0, kTOut = 8 * kBank;  // 64 KB each, pong 4 banks on

// Gives each lane its own run of cells, starting 3348 cells after the previous lane's. Since 3348
// = 13 x 256 + 20, the last slice has s = 20, yet the local c stride stays that of a full slice in
// all three callbacks.
void tr_load(void *ctx, const local_addr_t *addrs, const int32_t *index, const swpl_loop_t *,
             void *) {
    const param_t *p = (const param_t *)ctx;
    const int s = std::min(kStep, kCellsPerLane - index[0]);
    const dim4 shape = {1, kChannels, s, kChannels};
    const dim4 dst = st(kStep * kChannels, kStep * kChannels, kChannels, 1);
    const dim4 src = st(kCells * kChannels, kCellsPerLane * kChannels, kChannels, 1);
    tpu_gdma_cpy_S2L(addrs[0], p->canvas + 4ull * kChannels * (uint64_t)index[0], &shape, &dst,
                     &src, DT_FP32);
}

// Swaps cells and channels within a lane: in a full slice, cell 3 of channel 5 goes from element 3
// x 64 + 5 = 197 to 5 x 256 + 3 = 1283. Rows end up s apart, and tr_store has to read them with
// that same spacing.
void tr_compute(const local_addr_t *addrs, const int32_t *index, const swpl_loop_t *, void *,
                int64_t) {
    const int s = std::min(kStep, kCellsPerLane - index[0]);
    const dim4 shape = {1, kChannels, kChannels, s};
    const dim4 dst = st(kStep * kChannels, kStep * kChannels, s, 1);
    const dim4 src = st(kStep * kChannels, kStep * kChannels, 1, kChannels);
    tpu_bdc_cpy(addrs[1], addrs[0], &shape, &dst, &src, DT_FP32);
}

void tr_store(void *ctx, const local_addr_t *addrs, const int32_t *index, const swpl_loop_t *,
              void *) {
    const param_t *p = (const param_t *)ctx;
    const int s = std::min(kStep, kCellsPerLane - index[0]);
    const dim4 shape = {1, kChannels, kChannels, s};
    const dim4 dst = st(kCells * kChannels, kCellsPerLane, kCells, 1);
    const dim4 src = st(kStep * kChannels, kStep * kChannels, s, 1);
    tpu_gdma_cpy_L2S(p->output + 4ull * (uint64_t)index[0], addrs[1], &shape, &dst, &src,
                     DT_FP32);
}

}  // namespace

void _zelk_api_pointpillars_pillar_encoder(const param_t *p) {
    const bool fp32 = p->precision != 0;
    QK_REQ_ASSERT_AT((kSeq + 128) < (local_addr_t)tpu_local_mem_size_per_npu(),
                     "_zelk_api_pointpillars_pillar_encoder",
                     fp32 ? kDecorateLine32 : kDecorateLine16,
                     "(sequence_local_addr + 128) < tpu_local_mem_size_per_npu()");
    for (int m = 0; m < p->num_pillars; m += kChunk)
        decorate_chunk(p, m, std::min(kChunk, p->num_pillars - m), fp32);
}

// The constants are loaded once, into bank 0, which the pipeline's buffers leave alone. They are
// narrowed because pfn_compute works in FP16 whatever the precision field says.
void pfn_layer(const param_t *p) {
    const dim4 w_shape = {1, kChannels, 1, kFeat}, c_shape = {1, kChannels, 1, 1};
    tpu_gdma_cpy_S2L(kW, p->pfn_weights, &w_shape, nullptr, nullptr, DT_FP32);
    tpu_gdma_cpy_S2L(kS, p->pfn_scale, &c_shape, nullptr, nullptr, DT_FP32);
    tpu_gdma_cpy_S2L(kB, p->pfn_bias, &c_shape, nullptr, nullptr, DT_FP32);
    tpu_bdc_cast(kW16, kW, &w_shape, nullptr, nullptr, DT_FP16, DT_FP32, RM_HALF_TO_EVEN);
    tpu_bdc_cast(kS16, kS, &c_shape, nullptr, nullptr, DT_FP16, DT_FP32, RM_HALF_TO_EVEN);
    tpu_bdc_cast(kB16, kB, &c_shape, nullptr, nullptr, DT_FP16, DT_FP32, RM_HALF_TO_EVEN);
    const local_addr_t test_addr = kPfnEnd;
    QK_REQ_ASSERT_AT(test_addr < (1 << 18), "pfn_layer", kPfnLine, "test_addr < (1 << 18)");
    if (p->num_pillars <= 0) return;

    local_addr_t addrs[2] = {kIn, kOut};
    int32_t offsets[2] = {(int32_t)(2 * kBank), (int32_t)(2 * kBank)};
    const swpl_buffers_t buffers = {addrs, offsets, 2};
    swpl_loop_t loop = {};
    loop.rank = 1;
    loop.slice[0] = kBlock;
    loop.shape[0] = p->num_pillars;
    software_pipeline_3stage(pfn_load, pfn_compute, pfn_store, (void *)p, &buffers, &loop,
                             nullptr, 0);
}

// With no pillars the canvas is still cleared and transposed, so the output becomes all zeros
// instead of keeping old contents.
void scatter_layer(const param_t *p) {
    const int n = p->num_pillars;
    if (n > 0) {
        // Cell index c1 x nx + c2 of 64 x ceil(N / 64) pillars, lane-major.
        const int total_rows = (n + kChannels - 1) / kChannels;
        constexpr local_addr_t kCrd = 0, kTmp = 4 * kBank, kIdx = 6 * kBank;
        for (int r = 0; r < total_rows; r += kIndexRows) {
            const int rows = std::min(kIndexRows, total_rows - r);
            const uint64_t first = (uint64_t)r * kChannels;
            const dim4 crd_shape = {1, kChannels, rows, 3};
            dim4 crd_stride;
            tpu_compact_stride(&crd_stride, 0, &crd_shape);
            tpu_gdma_cpy_S2L(kCrd, p->coordinates + 12 * first, &crd_shape, &crd_stride, nullptr,
                             DT_INT32);
            const dim4 idx_shape = {1, kChannels, rows, 1};
            dim4 idx_stride;
            tpu_compact_stride(&idx_stride, 0, &idx_shape);
            scalar_t nx;
            nx.s32 = p->nx;
            // Bytes 4 and 8 of each triplet hold c1 and c2; the first coordinate takes no part.
            // With nx = 400, c1 = 2 and c2 = 7 the index is 807.
            tpu_bdc_int_mul_C(kTmp, kCrd + 4, nx, &idx_shape, &idx_stride, &crd_stride, DT_INT32,
                              DT_INT32, DT_INT32, 0, RM_HALF_TO_EVEN, false);
            tpu_bdc_int_add(kIdx, kTmp, kCrd + 8, &idx_shape, &idx_stride, &idx_stride,
                            &crd_stride, DT_INT32, DT_INT32, DT_INT32, 0, RM_HALF_TO_EVEN, false);
            tpu_gdma_cpy_L2S(p->cell_indices + 4 * first, kIdx, &idx_shape, nullptr, &idx_stride,
                             DT_INT32);
        }
    }
    const dim4 canvas_shape = {1, 1, kCells, kChannels};
    scalar_t zero;
    zero.u32 = 0;
    // Has to come before the scatter, which writes just the rows its indices name; cells without a
    // pillar keep this zero.
    tpu_gdma_set_C_system(p->canvas, zero, &canvas_shape, nullptr, DT_FP32);
    if (n > 0) {
        // Indices at or above the canvas's row count (negative ones read
        // unsigned) write nothing.
        tpu_gdma_h_scatter_S2S(p->canvas, p->pillar_features, p->cell_indices, false,
                               &canvas_shape, n, nullptr, nullptr, nullptr, DT_FP32);
    }
    local_addr_t addrs[2] = {kTIn, kTOut};
    int32_t offsets[2] = {(int32_t)(4 * kBank), (int32_t)(4 * kBank)};
    const swpl_buffers_t buffers = {addrs, offsets, 2};
    swpl_loop_t loop = {};
    loop.rank = 1;
    loop.slice[0] = kStep;
    loop.shape[0] = kCellsPerLane;
    software_pipeline_3stage(tr_load, tr_compute, tr_store, (void *)p, &buffers, &loop, nullptr,
                             0);
}

void zelk_api_pointpillars_pillar_encoder(const param_t *p) {
    tpu_initialize();
    _zelk_api_pointpillars_pillar_encoder(p);
    // Waits for the decoration commands to finish before the net that reads their result is
    // started.
    tpu_poll();
    pfn_layer(p);
    scatter_layer(p);
    tpu_poll();
}
