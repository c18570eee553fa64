// The region proposal layer: anchors and their shifts, decode, masks, clip
// and per-image candidate arrays (whole map or blocks of map rows), then per
// image the vector NMS core on the four coordinate arrays and the records;
// its request (id 75) and its dynamic-runtime entry.
#include "nodechip_proposal_layer.h"

#include <math.h>
#include <stdint.h>
#include <string.h>

#include "detect_scratch_alloc.h"
#include "api_route.h"
#include "firmware_runtime.h"
#include "global_layer_util.h"
#include "nms_vec_core.h"
#include "proposal_anchors.h"
#include "qk_fatal.h"
#include "qk_kit.h"
#include "tpu_bdc_cmp.h"
#include "tpu_bdc_eltwise.h"
#include "tpu_bdc_seq.h"
#include "tpu_bdc_sfu.h"
#include "tpu_cast.h"
#include "tpu_chip.h"
#include "tpu_gdma.h"
#include "tpu_hau.h"
#include "tpu_kernel.h"
#include "tpu_node.h"
#include "tpu_utils.h"
#include "yolo_detect_common.h"

static constexpr const char *QK_SRC_PATH = "firmware_core/src/global_layer/nodechip_proposal_layer";

namespace qk::proposal {

namespace {

namespace ds = ::qk::detect_scratch;
using ::qk::yolo::f32;

constexpr ds::family_id kFamily = ds::FAMILY_PROPOSAL;
constexpr const char *kHeaderPath = "firmware_core/include/nodechip_proposal_layer";
constexpr const char *kLayerFn = "nodechip_proposal_layer";
constexpr int kAlign = 64;
constexpr int64_t kWholeMapPositions = 8160;
constexpr int32_t kNmsLimit = 16000;
constexpr uint64_t kNmsWindow = 581248;
constexpr int32_t kMaxRecords = 1000;
constexpr int32_t kProcessorRecords = 100;
constexpr int kMaxGroup = 64;  // 64 div A images, A >= 1
constexpr int kMaxGatherRows = 65535;

// The default anchors: ratios {0.5, 1, 2} by scales {8, 16, 32}, base 16.
constexpr int32_t gen_anchor_scales[3] = {8, 16, 32};
constexpr float gen_anchor_ratios[3] = {0.5f, 1.0f, 2.0f};
constexpr float gen_anchors[9][4] = {
    {-84, -40, 99, 55},     {-176, -88, 191, 103},  {-360, -184, 375, 199},
    {-56, -56, 71, 71},     {-120, -120, 135, 135}, {-248, -248, 263, 263},
    {-36, -80, 51, 95},     {-80, -168, 95, 183},   {-168, -344, 183, 359},
};

scalar_t u32s(uint32_t v) {
    scalar_t s;
    s.u32 = v;
    return s;
}
uint64_t align16(uint64_t v) { return (v + 15) & ~15ull; }

// A check that holds whatever the switch says: the request form under the
// switch, the same text in the unconditional form without it.
void always_check(bool ok, const char *func, int line, const char *expr) {
    if (ok) return;
    if (get_atomic_cmodel_assert_enable()) ::qk::fatal_request(QK_SRC_PATH, line, func, expr);
    ::qk::fatal_assert(QK_SRC_PATH, func, line, expr, "none.");
}
// A check made only under the switch.
void gated_check(bool ok, const char *func, int line, const char *expr) {
    if (!ok && get_atomic_cmodel_assert_enable())
        ::qk::fatal_request(QK_SRC_PATH, line, func, expr);
}

uint32_t local_alloc(uint32_t bytes) { return ds::local_mem_alloc(kFamily, bytes, kAlign); }
uint32_t local_mark() { return ds::local_mem_alloc(kFamily, 0, 1); }
global_addr_t l2_alloc(uint64_t bytes) { return ds::l2sram_alloc(kFamily, bytes, kAlign); }
global_addr_t l2_mark() { return ds::l2sram_alloc(kFamily, 0, 1); }

bool default_anchor_params(const int32_t *scales, int scales_num, const float *ratios,
                           int ratios_num, int base_size) {
    return scales_num == 3 && ratios_num == 3 && base_size == 16 &&
           memcmp(scales, gen_anchor_scales, sizeof(gen_anchor_scales)) == 0 &&
           memcmp(ratios, gen_anchor_ratios, sizeof(gen_anchor_ratios)) == 0;
}

}  // namespace

// ---- anchors and shifts ----------------------------------------------------------------

void generate_anchors(uint32_t anchor_offset, const int32_t *scales, int scales_num,
                      const float *ratios, int ratios_num, int base_size, int alignment,
                      uint32_t scratch_size, int group_images, data_type_t dtype) {
    const int A = scales_num * ratios_num;
    const int lanes = group_images * A;
    const uint32_t line = (uint32_t)tpu_eu_num(dtype) * (uint32_t)tpu_data_type_size(dtype);
    tpu_poll();
    if (default_anchor_params(scales, scales_num, ratios, ratios_num, base_size)) {
        for (int ch = 0; ch < lanes; ch++)
            for (int k = 0; k < 4; k++)
                memcpy(tpu_local_mem_addr(ch, anchor_offset + (uint32_t)k * line),
                       &gen_anchors[ch % 9][k], sizeof(float));
        return;
    }
    const uint32_t mark = local_mark();
    const uint32_t scratch = ds::local_mem_alloc(kFamily, scratch_size, (uint32_t)alignment);
    const uint32_t sc = scratch, ra = sc + line, ws = ra + line, hs = ws + line, wa = hs + line,
                   ha = wa + line;
    for (int b = 0; b < group_images; b++)
        for (int r = 0; r < ratios_num; r++)
            for (int s = 0; s < scales_num; s++) {
                const int lane = b * A + r * scales_num + s;
                const float scale = (float)scales[s];
                memcpy(tpu_local_mem_addr(lane, sc), &scale, sizeof(float));
                memcpy(tpu_local_mem_addr(lane, ra), &ratios[r], sizeof(float));
            }
    const dim4 one = {1, lanes, 1, 1};
    // size_ratio = base^2 / ratio; ws = round(1 / rsqrt(size_ratio));
    // hs = round(ws x ratio); both half away from zero.
    tpu_bdc_set_C(ws, f32((float)base_size * (float)base_size), &one, nullptr, DT_FP32);
    tpu_bdc_fp32_div(ws, ws, ra, &one, nullptr, nullptr, nullptr);
    tpu_bdc_fp32_rsqrt(ws, ws, &one);
    tpu_bdc_fp32_C_div(ws, ws, 1.0f, &one, nullptr, nullptr);
    tpu_bdc_fp_round(ws, ws, &one, nullptr, nullptr, DT_FP32, RM_HALF_AWAY_FROM_ZERO);
    tpu_bdc_fp_mul(hs, ws, ra, &one, nullptr, nullptr, nullptr, DT_FP32);
    tpu_bdc_fp_round(hs, hs, &one, nullptr, nullptr, DT_FP32, RM_HALF_AWAY_FROM_ZERO);
    tpu_bdc_fp_mul(wa, ws, sc, &one, nullptr, nullptr, nullptr, DT_FP32);
    tpu_bdc_fp_mul(ha, hs, sc, &one, nullptr, nullptr, nullptr, DT_FP32);
    // x1 = ctr - 0.5 Wa, y1 = ctr - 0.5 Ha, x2 = ctr + 0.5 Wa - 1, y2 = ctr + 0.5 Ha - 1.
    const float ctr = (float)base_size * 0.5f;
    const uint32_t row[4] = {anchor_offset, anchor_offset + line, anchor_offset + 2 * line,
                             anchor_offset + 3 * line};
    const uint32_t extent[4] = {wa, ha, wa, ha};
    for (int k = 0; k < 4; k++) {
        tpu_bdc_set_C(row[k], f32(ctr), &one, nullptr, DT_FP32);
        tpu_bdc_fp32_mac_C(row[k], extent[k], k < 2 ? -0.5f : 0.5f, &one, nullptr, nullptr);
        if (k >= 2) tpu_bdc_fp_add_C(row[k], row[k], f32(-1.0f), &one, nullptr, nullptr, DT_FP32);
    }
    tpu_poll();
    ds::local_mem_reset(kFamily, mark);
}

void generate_bbox(uint32_t anchor_offset, uint32_t proposal_offset, int group_images, int rows,
                   int map_width, int anchors_num, int feat_stride, int alignment, int block_index,
                   int rows_per_block, data_type_t dtype) {
    const int lanes = group_images * anchors_num;
    const int positions = rows * map_width;
    const int pp = (int)align16((uint64_t)positions);
    const int line = tpu_eu_num(dtype);
    const int r0 = block_index * rows_per_block;
    // Every anchor to every position: zero source strides along the positions.
    const dim4 all = {4, lanes, 1, positions};
    const dim4 dst_stride = {pp, pp, positions, 1};
    const dim4 src_stride = {line, line, 0, 0};
    tpu_bdc_cpy(proposal_offset, anchor_offset, &all, &dst_stride, &src_stride, dtype);
    // Shifts j x feat_stride for every column and every absolute row of the
    // block, by one window-sum pooling.
    const int L = map_width > r0 + rows ? map_width : r0 + rows;
    const uint32_t mark = local_mark();
    const uint32_t ramp =
        ds::local_mem_alloc(kFamily, 4u * (uint32_t)(L + 1), (uint32_t)alignment);
    const uint32_t work = ds::local_mem_alloc(kFamily, 8u * (uint32_t)L, (uint32_t)alignment);
    scalar_t fs;
    fs.s32 = feat_stride;
    ::qk::yolo::gen_ramp(ramp, lanes, L, work, tpu_cast(fs, DT_FP32, DT_INT32, RM_HALF_AWAY_FROM_ZERO));
    const dim4 pair = {2, lanes, rows, map_width};
    const dim4 rows_stride = {2 * pp, pp, map_width, 1};
    // x1 and x2 take the column shifts, broadcast along the rows.
    const dim4 col_src = {0, 0, 0, 1};
    tpu_bdc_fp32_mac_C(proposal_offset, ramp, 1.0f, &pair, &rows_stride, &col_src);
    // y1 and y2 take the shifts of their absolute rows, broadcast along the columns.
    const dim4 row_src = {0, 0, 1, 0};
    tpu_bdc_fp32_mac_C(proposal_offset + 4u * (uint32_t)pp, ramp + 4u * (uint32_t)r0, 1.0f, &pair,
                       &rows_stride, &row_src);
    tpu_poll();
    ds::local_mem_reset(kFamily, mark);
}

namespace {

// ---- filter stages -----------------------------------------------------------------------

struct layer_args {
    global_addr_t scores, deltas;
    int32_t feat_stride, min_size, pre_nms_topN, post_nms_topN;
    float nms_thresh, score_thresh;
    int32_t base_size, scales_num, ratios_num;
    const int32_t *scales;
    const float *ratios;
    int32_t batch_num, H, W;
    int32_t output_score;
    global_addr_t output, score_output;
    float im_h, im_w, im_scale;
};

// The six candidate arrays of a group: batch index, x1, y1, x2, y2, score.
enum { ARR_BATCH = 0, ARR_X1 = 1, ARR_SCORE = 5, ARR_COUNT = 6 };

struct group_state {
    int gi, g, G, A;
    uint64_t t;          // bytes of each candidate array
    float buff_scale;
    global_addr_t arr[ARR_COUNT];
    global_addr_t scores, deltas;  // the group's first image
    int32_t count[kMaxGroup];
    uint64_t offset[kMaxGroup + 1];
};

// The local tensors of one tile of map rows after decode, masks and clip.
struct tile {
    uint32_t prop, score, mask;
    int positions, pp;
};

// Corner boxes -> centre and size, with both edges counted.
void corners_to_centres(const tile &tl, int lanes) {
    const dim4 pair = {2, lanes, 1, tl.positions};
    const dim4 s = {tl.pp, tl.pp, tl.positions, 1};
    const uint32_t lo = tl.prop, hi = tl.prop + 8u * (uint32_t)tl.pp;
    tpu_bdc_fp_sub(hi, hi, lo, &pair, &s, &s, &s, DT_FP32);
    tpu_bdc_fp_add_C(hi, hi, f32(1.0f), &pair, &s, &s, DT_FP32);
    tpu_bdc_fp32_mac_C(lo, hi, 0.5f, &pair, &s, &s);
}

// Slice rule: from S = positions, one map row less while the free lane
// memory is short of 16 x align(S) + 256 + per_tensor x align(4 x align(S)).
int choose_slice(int positions, int W, int lanes, int per_tensor) {
    const int64_t free_bytes =
        (int64_t)tpu_local_mem_size_per_npu() - (int64_t)ds::state_of(kFamily).local_mem_offset;
    const int64_t lane_groups = (lanes + 63) / 64;
    int S = positions;
    auto need = [&](int s) {
        const int64_t a = (int64_t)align16((uint64_t)s);
        return 16 * a + 256 + (int64_t)per_tensor * (int64_t)align16(4 * (uint64_t)a) * lane_groups;
    };
    while (S > 0 && free_bytes < need(S)) S -= W;
    if (S <= 0)
        ::qk::fatal_assert(QK_SRC_PATH, kLayerFn, __LINE__, "one map row fits local memory",
                           "map_width=%d, free=%lld bytes", W, (long long)free_bytes);
    return S;
}

// Loads the deltas of positions p0 .. p0 + n - 1 of the tile and decodes
// them: cx += dx w; cy += dy h; w *= exp(dw); h *= exp(dh).
void decode_slice(const layer_args &a, const group_state &gs, const tile &tl, int tile_pos0,
                  int p0, int n, int spp, uint32_t coeff, uint32_t table) {
    const int lanes = gs.G * gs.A;
    const int64_t hw = (int64_t)a.H * a.W;
    const uint32_t mark = local_mark();
    const uint32_t row_bytes = 4u * (uint32_t)spp;
    const uint32_t deltas = local_alloc(4 * row_bytes);
    const uint32_t ex = local_alloc(2 * row_bytes);
    const uint32_t w0 = local_alloc(row_bytes), w1 = local_alloc(row_bytes);
    // Channel b x A + a holds anchor a's four deltas of image b, one per row.
    const dim4 load = {4, lanes, 1, n};
    const dim4 dst_stride = {spp, spp, n, 1};
    const dim4 src_stride = {(int)hw, (int)(4 * hw), n, 1};
    tpu_gdma_cpy_S2L(deltas, gs.deltas + 4ull * (uint64_t)(tile_pos0 + p0), &load, &dst_stride,
                     &src_stride, DT_FP32);
    const dim4 row = {1, lanes, 1, n};
    for (uint32_t k = 0; k < 2; k++)
        tpu_bdc_fp32_exp(ex + k * row_bytes, deltas + (2 + k) * row_bytes, w0, w1, coeff, table,
                         &row);
    const dim4 pair = {2, lanes, 1, n};
    const dim4 ps = {tl.pp, tl.pp, n, 1}, ss = {spp, spp, n, 1};
    const uint32_t centre = tl.prop + 4u * (uint32_t)p0;
    const uint32_t size = centre + 8u * (uint32_t)tl.pp;
    tpu_bdc_fp32_mac(centre, deltas, size, &pair, &ps, &ss, &ps);
    tpu_bdc_fp_mul(size, size, ex, &pair, &ps, &ps, &ss, DT_FP32);
    tpu_poll();
    ds::local_mem_reset(kFamily, mark);
}

// Shifted anchors of map rows block x rows_per_block .. + rows - 1 in
// tl.prop, as centres and sizes.
void shift_tile(const layer_args &a, const group_state &gs, uint32_t anchors, tile &tl,
                int block, int rows_per_block, int rows) {
    tl.positions = rows * a.W;
    tl.pp = (int)align16((uint64_t)tl.positions);
    generate_bbox(anchors, tl.prop, gs.G, rows, a.W, gs.A, a.feat_stride, kAlign, block,
                  rows_per_block, DT_FP32);
    corners_to_centres(tl, gs.G * gs.A);
}

// The rest of a tile whose first map position is tile_pos0: decode in
// slices of `slice` positions, scores, masks, corners and clip.
void finish_tile(const layer_args &a, const group_state &gs, tile &tl, int tile_pos0,
                 uint32_t coeff, uint32_t table, int slice) {
    const int lanes = gs.G * gs.A;
    const int64_t hw = (int64_t)a.H * a.W;
    const int spp = (int)align16((uint64_t)slice);
    for (int p0 = 0; p0 < tl.positions; p0 += slice) {
        const int n = tl.positions - p0 < slice ? tl.positions - p0 : slice;
        decode_slice(a, gs, tl, tile_pos0, p0, n, spp, coeff, table);
        // Once the first group's first slice has moved (its own checks
        // first), all the batch reads: every delta, and the scores from the
        // first image's foreground plane to the last one's. Inputs past
        // global memory are refused here, not after every block and group
        // before the end has run.
        if (gs.gi == 0 && tile_pos0 == 0 && p0 == 0) {
            const int64_t plane = (int64_t)gs.A * hw;
            qk::gl::check_whole(gs.deltas, qk::mul_sat(4 * (int64_t)a.batch_num, plane), 4,
                                false);
            qk::gl::check_whole(gs.scores + 4ull * (uint64_t)plane,
                                qk::mul_sat(2 * (int64_t)a.batch_num - 1, plane), 4, false);
        }
    }
    const uint32_t row_bytes = 4u * (uint32_t)tl.pp;
    tl.score = local_alloc(row_bytes);
    tl.mask = local_alloc(2 * row_bytes);
    // Foreground scores: channel A + a of each image.
    const dim4 img = {1, gs.A, 1, tl.positions};
    const dim4 dst_stride = {tl.pp, tl.pp, tl.positions, 1};
    const dim4 src_stride = {(int)hw, (int)hw, tl.positions, 1};
    for (int b = 0; b < gs.G; b++) {
        const global_addr_t src =
            gs.scores + 4ull * (uint64_t)((int64_t)(2 * b + 1) * gs.A * hw + tile_pos0);
        tpu_gdma_cpy_S2L(((uint32_t)(b * gs.A) << 18) | tl.score, src, &img, &dst_stride,
                         &src_stride, DT_FP32);
    }
    // Masks: w >= m and h >= m on the decoded size, score >= score_thresh.
    const dim4 s = {tl.pp, tl.pp, tl.positions, 1};
    const dim4 one = {1, lanes, 1, tl.positions}, pair = {2, lanes, 1, tl.positions};
    const uint32_t lo = tl.prop, hi = tl.prop + 2 * row_bytes;
    const float m = (float)a.min_size * a.im_scale;
    tpu_bdc_greater_equal_C(tl.mask, hi, f32(m), u32s(1), &pair, &s, &s, DT_INT32, DT_FP32);
    tpu_bdc_and(tl.mask, tl.mask, tl.mask + row_bytes, &one, &s, &s, &s, DT_INT32);
    tpu_bdc_greater_equal_C(tl.mask + row_bytes, tl.score, f32(a.score_thresh), u32s(1), &one, &s,
                            &s, DT_INT32, DT_FP32);
    tpu_bdc_and(tl.mask, tl.mask, tl.mask + row_bytes, &one, &s, &s, &s, DT_INT32);
    // Corners: x1 = cx - 0.5 w, x2 = x1 + w (and y).
    tpu_bdc_fp32_mac_C(lo, hi, -0.5f, &pair, &s, &s);
    tpu_bdc_fp_add(hi, lo, hi, &pair, &s, &s, &s, DT_FP32);
    // Clip: x1, y1 into [0, size]; x2, y2 at most the size.
    tpu_bdc_max_C(lo, lo, f32(0.0f), &pair, &s, &s, DT_FP32);
    const dim4 cross = {2 * tl.pp, tl.pp, tl.positions, 1};
    tpu_bdc_min_C(lo, lo, f32(a.im_w), &pair, &cross, &cross, DT_FP32);
    tpu_bdc_min_C(lo + row_bytes, lo + row_bytes, f32(a.im_h), &pair, &cross, &cross, DT_FP32);
    tpu_poll();
}

// dst row i = src row index[i] for count one-value rows of a param of
// src_rows rows, in commands of at most 65535 rows. Waits.
void gather_rows(global_addr_t dst, global_addr_t src, global_addr_t index, uint32_t count,
                 uint32_t src_rows) {
    for (uint32_t i0 = 0; i0 < count; i0 += kMaxGatherRows) {
        const uint32_t n = count - i0 < (uint32_t)kMaxGatherRows ? count - i0 : kMaxGatherRows;
        const dim4 shape = {1, 1, (int)n, 1};
        tpu_gdma_h_gather_S2S(dst + 4ull * i0, src, index + 4ull * i0, false, u32s(0), &shape,
                              (int)src_rows, nullptr, nullptr, nullptr, DT_FP32);
    }
    tpu_poll();
}

// L2 scratch of a stage: the packed list and the sort's index list.
struct pack_space {
    global_addr_t packed, index;
};

// Packs image b's masked scores of the tile (anchor-major, then position);
// returns their number.
uint32_t select_scores(const group_state &gs, const tile &tl, int b, const pack_space &ps) {
    const uint32_t lanes = (uint32_t)(b * gs.A) << 18;
    const dim4 shape = {1, gs.A, 1, tl.positions};
    tpu_gdma_mask_select_L2S(ps.packed, lanes | tl.score, lanes | tl.mask, 1, &shape, DT_FP32,
                             DT_INT32);
    return tpu_gdma_get_filter_num();
}

// Sorts the n packed scores; the first keep go to score_dst and their four
// coordinates to coord_dst[0..3] (x1, y1, x2, y2).
void sort_and_gather(const group_state &gs, const tile &tl, int b, const pack_space &ps,
                     uint32_t n, uint32_t keep, global_addr_t score_dst,
                     const global_addr_t coord_dst[4]) {
    tpu_hau_sort_natural_index(score_dst, ps.index, ps.packed, (int)n, (int)keep, 1, DT_FP32);
    tpu_hau_poll();
    tpu_poll();
    const uint32_t lanes = (uint32_t)(b * gs.A) << 18;
    const dim4 shape = {1, gs.A, 1, tl.positions};
    const uint32_t row_bytes = 4u * (uint32_t)tl.pp;
    for (uint32_t k = 0; k < 4; k++) {
        tpu_gdma_mask_select_L2S(ps.packed, lanes | (tl.prop + k * row_bytes), lanes | tl.mask, 1,
                                 &shape, DT_FP32, DT_INT32);
        tpu_poll();
        gather_rows(coord_dst[k], ps.packed, ps.index, keep, n);
    }
}

void fill_batch_index(global_addr_t dst, uint32_t keep, int image) {
    const dim4 shape = {1, 1, 1, (int)keep};
    tpu_gdma_set_C_system(dst, f32((float)image), &shape, nullptr, DT_FP32);
    tpu_poll();
}

const char *const kBetExpr =
    "!(pre_nms_topN == 0 && total_filtered_box * 4 > buff_scale * batch_num * "
    "(((anchors_num * map_height * map_width * 4) + ((__typeof__(anchors_num * map_height * "
    "map_width * 4))(alignment)-1)) & ~((__typeof__(anchors_num * map_height * map_width * "
    "4))(alignment)-1)))";

// buff_scale x G x align(4 x A x H x W, 64), in FP32.
float bet_capacity(const layer_args &a, const group_state &gs) {
    const uint64_t all =
        qk::align_up_u64(4ull * (uint64_t)gs.A * (uint64_t)a.H * (uint64_t)a.W, 64);
    return gs.buff_scale * (float)gs.G * (float)all;
}

// With pre_nms_topN 0 the arrays are a bet on the share of candidates that
// pass; it is checked before image b's keep candidates are written, so
// nothing lands past the arrays.
void check_bet(const layer_args &a, const group_state &gs, int b, uint64_t total, uint32_t keep) {
    if (a.pre_nms_topN != 0) return;
    const bool over = (float)(4 * (total + keep)) > bet_capacity(a, gs) ||
                      gs.offset[b] + 4ull * keep > gs.t;
    always_check(!over, kLayerFn, __LINE__, kBetExpr);
}

uint32_t first_keep(const layer_args &a, uint32_t n) {
    const int32_t pre = a.pre_nms_topN;
    return pre > 0 && (uint32_t)pre <= n ? (uint32_t)pre : n;
}

// Image b's keep candidates sorted into the final arrays at offset[b].
void to_final_arrays(const layer_args &a, group_state &gs, const tile &tl, int b,
                     const pack_space &ps, uint32_t n, uint64_t *total) {
    const uint32_t keep = first_keep(a, n);
    check_bet(a, gs, b, *total, keep);
    const uint64_t at = gs.offset[b];
    const global_addr_t coords[4] = {gs.arr[ARR_X1] + at, gs.arr[ARR_X1 + 1] + at,
                                     gs.arr[ARR_X1 + 2] + at, gs.arr[ARR_X1 + 3] + at};
    sort_and_gather(gs, tl, b, ps, n, keep, gs.arr[ARR_SCORE] + at, coords);
    fill_batch_index(gs.arr[ARR_BATCH] + at, keep, gs.gi * gs.g + b);
    gs.count[b] = (int32_t)keep;
    gs.offset[b + 1] = at + qk::align_up_u64(4ull * keep, 64);
    *total += keep;
}

pack_space alloc_pack_space(const layer_args &a, const group_state &gs, int positions) {
    pack_space ps;
    const uint64_t most = (uint64_t)gs.A * (uint64_t)positions;
    uint64_t index = most;
    const uint64_t all = (uint64_t)gs.A * (uint64_t)a.H * (uint64_t)a.W;
    const uint64_t pre = a.pre_nms_topN > 0 ? (uint64_t)a.pre_nms_topN : all;
    if ((pre < all ? pre : all) > index) index = pre < all ? pre : all;
    ps.packed = l2_alloc(4 * most);
    ps.index = l2_alloc(4 * index);
    return ps;
}

// Anchors and the exp tables: allocated in that order.
struct stage_base {
    uint32_t anchors, coeff, table;
};

void load_exp_tables(stage_base &sb) {
    sb.coeff = local_alloc(128);
    sb.table = local_alloc(192 * 4);
    tpu_bdc_load_fp32_exp_coeff(sb.coeff);
    tpu_bdc_load_fp32_exp_table(sb.table);
}

void write_anchors(const layer_args &a, const group_state &gs, uint32_t anchors) {
    generate_anchors(anchors, a.scales, a.scales_num, a.ratios, a.ratios_num, a.base_size, kAlign,
                     kAnchorScratchBytes, gs.G, DT_FP32);
}

// The whole-map stage of one group; returns the candidates kept.
uint32_t split_box_data_process(const layer_args &a, group_state &gs) {
    const uint32_t lmark = local_mark();
    const global_addr_t l2mark = l2_mark();
    const int positions = a.H * a.W;
    tile tl = {};
    tl.prop = local_alloc(16u * (uint32_t)align16((uint64_t)positions));
    // The anchors live only while they are shifted over the whole map.
    const uint32_t amark = local_mark();
    const uint32_t anchors = local_alloc(4u * 64u);
    write_anchors(a, gs, anchors);
    shift_tile(a, gs, anchors, tl, 0, a.H, a.H);
    ds::local_mem_reset(kFamily, amark);
    stage_base sb = {};
    load_exp_tables(sb);
    const int slice = choose_slice(positions, a.W, gs.G * gs.A, 12);
    finish_tile(a, gs, tl, 0, sb.coeff, sb.table, slice);
    const pack_space ps = alloc_pack_space(a, gs, positions);
    uint64_t total = 0;
    for (int b = 0; b < gs.G; b++) {
        gs.offset[b + 1] = gs.offset[b];
        const uint32_t n = select_scores(gs, tl, b, ps);
        if (n == 0) continue;
        to_final_arrays(a, gs, tl, b, ps, n, &total);
    }
    ds::local_mem_reset(kFamily, lmark);
    ds::l2sram_reset(kFamily, l2mark);
    return (uint32_t)total;
}

// The block stage of one group (maps of more than 8160 positions): a top-N
// per block of whole map rows, merged per image after the last block.
uint32_t split_all_data_block_process(const layer_args &a, group_state &gs) {
    const uint32_t lmark = local_mark();
    const global_addr_t l2mark = l2_mark();
    const int lanes = gs.G * gs.A;
    const int positions = a.H * a.W;
    stage_base sb = {};
    sb.anchors = local_alloc(4u * 64u);
    write_anchors(a, gs, sb.anchors);
    load_exp_tables(sb);
    const int S = choose_slice(positions, a.W, lanes, 16);
    const int R = S / a.W;
    const int blocks = (int)((positions + S - 1) / S);
    const uint64_t keep_cap = a.pre_nms_topN > 0 ? (uint64_t)a.pre_nms_topN : 0;
    // Block arrays x1, y1, x2, y2, score: image b's part from align(b x part).
    global_addr_t block_arr[5] = {};
    uint64_t part = 0, fill[kMaxGroup] = {};
    if (blocks >= 2) {
        for (int k = 0; k < 5; k++) block_arr[k] = l2_alloc((uint64_t)blocks * gs.t);
        part = (uint64_t)blocks * gs.t / (uint64_t)gs.G;
    }
    const pack_space ps = alloc_pack_space(a, gs, S);
    const uint32_t tile_mark = local_mark();
    uint64_t total = 0;
    for (int blk = 0; blk < blocks; blk++) {
        const int rows = a.H - blk * R < R ? a.H - blk * R : R;
        tile tl = {};
        tl.prop = local_alloc(16u * (uint32_t)align16((uint64_t)rows * a.W));
        shift_tile(a, gs, sb.anchors, tl, blk, R, rows);
        finish_tile(a, gs, tl, blk * R * a.W, sb.coeff, sb.table, rows * a.W);
        for (int b = 0; b < gs.G; b++) {
            const uint32_t n = select_scores(gs, tl, b, ps);
            if (blocks == 1) {
                gs.offset[b + 1] = gs.offset[b];
                if (n > 0) to_final_arrays(a, gs, tl, b, ps, n, &total);
                continue;
            }
            const uint64_t keep = n < keep_cap ? n : keep_cap;
            if (keep == 0) continue;
            const uint64_t at = qk::align_up_u64((uint64_t)b * part, 64) + fill[b];
            const global_addr_t coords[4] = {block_arr[0] + at, block_arr[1] + at,
                                             block_arr[2] + at, block_arr[3] + at};
            sort_and_gather(gs, tl, b, ps, n, (uint32_t)keep, block_arr[4] + at, coords);
            gs.count[b] += (int32_t)keep;
            fill[b] += 4 * keep;
        }
        ds::local_mem_reset(kFamily, tile_mark);
    }
    if (blocks >= 2) {
        for (int b = 0; b < gs.G; b++) {
            gs.offset[b + 1] = gs.offset[b];
            const uint32_t c = (uint32_t)gs.count[b];
            if (c == 0) continue;
            const uint32_t keep = c < keep_cap ? c : (uint32_t)keep_cap;
            const uint64_t from = qk::align_up_u64((uint64_t)b * part, 64), at = gs.offset[b];
            tpu_hau_sort_natural_index(gs.arr[ARR_SCORE] + at, ps.index, block_arr[4] + from,
                                       (int)c, (int)keep, 1, DT_FP32);
            tpu_hau_poll();
            tpu_poll();
            fill_batch_index(gs.arr[ARR_BATCH] + at, keep, gs.gi * gs.g + b);
            for (int k = 0; k < 4; k++)
                gather_rows(gs.arr[ARR_X1 + k] + at, block_arr[k] + from, ps.index, keep, c);
            gs.count[b] = (int32_t)keep;
            gs.offset[b + 1] = at + qk::align_up_u64(4ull * keep, 64);
            total += keep;
        }
    }
    ds::local_mem_reset(kFamily, lmark);
    ds::l2sram_reset(kFamily, l2mark);
    return (uint32_t)total;
}

// ---- suppression and records ---------------------------------------------------------------

// The shared vector NMS core on the four coordinate arrays: + 1 extents
// without the clamp, DMA row gathers, the 581248-byte window.
::qk::nms::vec_params nms_v2_params(global_addr_t window, uint64_t plane_stride) {
    ::qk::nms::vec_params p = ::qk::yolo::sorted_centre_params(
        QK_SRC_PATH, window, kNmsLimit, "proposal_size <= (16000)",
        "gde_idx_l2_addr + (16000) * sizeof(int) <= (tpu_l2_sram_get_start_addr() + "
        "tpu_l2_sram_size())",
        {256000, 512000, 576000, 580096}, {}, 64000);
    p.func = "nms_v2";
    p.plus_one = true;
    p.source = ::qk::nms::VEC_SOURCE_SORTED_PLANES;
    p.scan_expr =
        "valid_scan_l2_addr + mcu_scan_slice * sizeof(float) <= (tpu_l2_sram_get_start_addr() "
        "+ tpu_l2_sram_size())";
    p.plane_stride = plane_stride;
    p.unclamped_extents = true;
    p.dma_gathers = true;
    return p;
}

// The processor writes out records (and scores) of the kept positions.
void write_records_processor(const layer_args &a, const group_state &gs, int b,
                             global_addr_t kept, uint32_t n, uint32_t out, uint64_t total) {
    const global_addr_t dst = a.output + 20ull * total;
    uint8_t *rec = ::qk::yolo::global_run(QK_SRC_PATH, dst, 20ull * out, "nms_v2", __LINE__,
                                          "output_addr + 20 * out <= global memory end");
    ::qk::yolo::invalidate_run(kept, 4ull * out);
    const int32_t *pos = (const int32_t *)tpu_l2_sram_addr(kept);
    const float *col[ARR_COUNT];
    for (int k = 0; k < ARR_COUNT; k++) {
        ::qk::yolo::invalidate_run(gs.arr[k] + gs.offset[b], 4ull * n);
        col[k] = (const float *)tpu_l2_sram_addr(gs.arr[k] + gs.offset[b]);
    }
    for (uint32_t j = 0; j < out; j++) {
        const uint32_t i = (uint32_t)pos[j];
        if (i >= n)
            ::qk::fatal_assert(QK_SRC_PATH, "nms_v2", __LINE__, "kept position < proposal_size",
                               "position %u of %u", i, n);
        const float r[5] = {col[0][i], col[1][i], col[2][i], col[3][i], col[4][i]};
        memcpy(rec + 20ull * j, r, sizeof(r));
    }
    tpu_flush_cache(dst & ~63ull, (20ull * out + 191) & ~63ull);
    if (!a.output_score) return;
    const global_addr_t sdst = a.score_output + 4ull * total;
    uint8_t *sc = ::qk::yolo::global_run(QK_SRC_PATH, sdst, 4ull * out, "nms_v2", __LINE__,
                                         "score_output_addr + 4 * out <= global memory end");
    for (uint32_t j = 0; j < out; j++) memcpy(sc + 4ull * j, &col[ARR_SCORE][pos[j]], 4);
    tpu_flush_cache(sdst & ~63ull, (4ull * out + 126) & ~63ull);
}

// The DMA engine gathers each column of the kept positions and copies it
// into the records (and the scores).
void write_records_engines(const layer_args &a, const group_state &gs, int b, global_addr_t kept,
                           uint32_t n, uint32_t out, uint64_t total) {
    const global_addr_t scratch = l2_alloc(16ull * out);
    for (int c = 0; c < 5; c++) {
        gather_rows(scratch, gs.arr[c] + gs.offset[b], kept, out, n);
        ::qk::yolo::copy_column(a.output + 20ull * total + 4ull * (uint64_t)c, scratch, out, 5, 1);
    }
    if (!a.output_score) return;
    gather_rows(scratch, gs.arr[ARR_SCORE] + gs.offset[b], kept, out, n);
    ::qk::yolo::copy_column(a.score_output + 4ull * total, scratch, out, 1, 1);
}

// Suppression of image b's candidates and its records; returns the records
// written.
uint32_t nms_and_output(const layer_args &a, const group_state &gs, int b, uint64_t total) {
    const uint32_t n = (uint32_t)gs.count[b];
    const global_addr_t mark = l2_mark();
    const global_addr_t kept = l2_alloc(4ull * n);
    const global_addr_t window = l2_alloc(kNmsWindow);
    const int32_t maximum = a.post_nms_topN > 0 ? a.post_nms_topN : kNmsLimit;
    const uint64_t plane_stride = gs.arr[ARR_X1 + 1] - gs.arr[ARR_X1];
    int32_t kept_count = 0;
    ::qk::nms::vec_nms_core(nms_v2_params(window, plane_stride), gs.arr[ARR_X1] + gs.offset[b], 0,
                            kept, n, (int32_t)n, maximum, a.nms_thresh, &kept_count);
    ds::l2sram_reset(kFamily, window);
    uint32_t out = kept_count > 0 ? (uint32_t)kept_count : 0;
    if (a.post_nms_topN > 0 && out > (uint32_t)a.post_nms_topN) out = (uint32_t)a.post_nms_topN;
    if (out > (uint32_t)kMaxRecords) out = kMaxRecords;
    if (out > 0 && out <= (uint32_t)kProcessorRecords)
        write_records_processor(a, gs, b, kept, n, out, total);
    else if (out > 0)
        write_records_engines(a, gs, b, kept, n, out, total);
    ds::l2sram_reset(kFamily, mark);
    return out;
}

// ---- the layer ----------------------------------------------------------------------------

void check_counts(const char *path, const char *func, int line, int32_t scales_num,
                  int32_t ratios_num) {
    if (scales_num < 1 || scales_num > 5)
        ::qk::fatal_assert(path, func, line, "scales_num >= 1 && scales_num <= 5",
                           "scales_num=%d", scales_num);
    if (ratios_num < 1 || ratios_num > 5)
        ::qk::fatal_assert(path, func, line, "ratios_num >= 1 && ratios_num <= 5",
                           "ratios_num=%d", ratios_num);
}

void read_image_info(layer_args &a, global_addr_t info) {
    const uint8_t *p = ::qk::yolo::global_run(QK_SRC_PATH, info, 12, kLayerFn, __LINE__,
                                              "im_info_addr + 12 <= global memory end");
    ::qk::yolo::invalidate_run(info, 12);
    float v[3];
    memcpy(v, p, sizeof(v));
    a.im_h = v[0];
    a.im_w = v[1];
    a.im_scale = v[2];
}

int32_t run_layer(layer_args a, global_addr_t info) {
    check_counts(QK_SRC_PATH, kLayerFn, __LINE__, a.scales_num, a.ratios_num);
    const int A = a.scales_num * a.ratios_num;
    const int g = kMaxGroup / A;
    if (a.pre_nms_topN < 0) a.pre_nms_topN = 0;
    const int64_t hw = (int64_t)a.H * a.W;
    gated_check(!(hw > kWholeMapPositions && a.pre_nms_topN == 0), kLayerFn, __LINE__, "0");
    if (a.batch_num <= 0 || a.H <= 0 || a.W <= 0) return 0;
    // Offsets and strides of one image's deltas are 32-bit values (compared
    // by division: the product itself can pass 64 bits).
    if (hw > INT32_MAX / (4 * (int64_t)A))
        ::qk::fatal_assert(QK_SRC_PATH, kLayerFn, __LINE__,
                           "4 * anchors_num * map_height * map_width <= INT32_MAX",
                           "anchors_num=%d, map_height=%d, map_width=%d", A, a.H, a.W);
    read_image_info(a, info);
    uint64_t total = 0;
    const int groups = (int)(((int64_t)a.batch_num + g - 1) / g);
    for (int gi = 0; gi < groups; gi++) {
        group_state gs = {};
        gs.gi = gi;
        gs.g = g;
        gs.A = A;
        gs.G = a.batch_num - gi * g < g ? a.batch_num - gi * g : g;
        gs.scores = a.scores + (uint64_t)gi * g * 2 * A * hw * 4;
        gs.deltas = a.deltas + (uint64_t)gi * g * 4 * A * hw * 4;
        ds::start_call(kFamily);
        always_check(gs.G * A <= tpu_npu_num(), kLayerFn, __LINE__,
                     "batch_num * anchors_num <= tpu_npu_num()");
        gs.buff_scale = gs.G <= 2 ? 0.4f : 0.3f;
        gs.t = a.pre_nms_topN > 0
                   ? (uint64_t)gs.G * qk::align_up_u64(4ull * (uint64_t)a.pre_nms_topN, 64)
                   : (uint64_t)bet_capacity(a, gs);
        for (int k = 0; k < ARR_COUNT; k++) gs.arr[k] = l2_alloc(gs.t);
        uint32_t kept;
        if (hw <= kWholeMapPositions) {
            const int32_t q = (int32_t)((float)hw * gs.buff_scale * (float)A * 4.0f);
            const uint64_t max_used_l2 = (((uint64_t)2 * q + 126) & ~127ull) + 6 * gs.t +
                                         align16((uint64_t)hw) * (uint64_t)A * 4;
            gated_check(max_used_l2 <= (uint64_t)tpu_l2_sram_size(), kLayerFn, __LINE__,
                        "max_used_l2 <= tpu_l2_sram_size()");
            kept = split_box_data_process(a, gs);
        } else {
            kept = split_all_data_block_process(a, gs);
        }
        if (a.pre_nms_topN == 0)
            gated_check(!((float)(4.0 * kept) > bet_capacity(a, gs)), kLayerFn, __LINE__,
                        kBetExpr);
        for (int b = 0; b < gs.G; b++)
            if (gs.count[b] > 0) total += nms_and_output(a, gs, b, total);
    }
    return (int32_t)total;
}

}  // namespace

}  // namespace qk::proposal

using namespace qk::proposal;

void nodechip_proposal_layer(const global_addr_t *input_addrs, int32_t feat_stride,
                             int32_t min_size, int32_t pre_nms_topN, int32_t post_nms_topN,
                             float nms_thresh, float score_thresh, int32_t base_size,
                             int32_t scales_num, int32_t ratios_num, const int32_t *anchor_scales,
                             const float *anchor_ratios, int32_t batch_num, int32_t map_height,
                             int32_t map_width, int32_t *proposal_count, int32_t output_score,
                             global_addr_t output_addr, global_addr_t score_output_addr,
                             int32_t reserved) {
    (void)reserved;
    layer_args a = {};
    a.scores = input_addrs[0];
    a.deltas = input_addrs[1];
    a.feat_stride = feat_stride;
    a.min_size = min_size;
    a.pre_nms_topN = pre_nms_topN;
    a.post_nms_topN = post_nms_topN;
    a.nms_thresh = nms_thresh;
    a.score_thresh = score_thresh;
    a.base_size = base_size;
    a.scales_num = scales_num;
    a.ratios_num = ratios_num;
    a.scales = anchor_scales;
    a.ratios = anchor_ratios;
    a.batch_num = batch_num;
    a.H = map_height;
    a.W = map_width;
    a.output_score = output_score;
    a.output = output_addr;
    a.score_output = score_output_addr;
    const int32_t total = run_layer(a, input_addrs[2]);
    if (proposal_count) *proposal_count = total > 0 ? total : 0;
}

void api_proposal_layer(const tensor_spec_t *input_specs, const tensor_spec_t *output_specs,
                        void *spec_ptr) {
    proposal_layer_spec_t sp;
    memcpy(&sp, spec_ptr, sizeof(sp));
    const proposal_layer_spec_t *spec = &sp;
    static const char *fn = "api_proposal_layer";
    // The products in 64 bits: the counts come from a compiled stream.
    const int64_t anchors = (int64_t)spec->scales_num * spec->ratios_num;
    gated_check((input_specs + 1)->shape[1] == anchors * 4, fn, __LINE__,
                "(input_specs + 1)->shape[1] == (spec->scales_num * spec->ratios_num) * 4");
    gated_check(input_specs->shape[1] == anchors * 2, fn, __LINE__,
                "input_specs->shape[1] == (spec->scales_num * spec->ratios_num) * 2");
    gated_check(input_specs->shape[2] == (input_specs + 1)->shape[2], fn, __LINE__,
                "input_specs->shape[2] == (input_specs + 1)->shape[2]");
    gated_check(input_specs->shape[3] == (input_specs + 1)->shape[3], fn, __LINE__,
                "input_specs->shape[3] == (input_specs + 1)->shape[3]");
    check_counts(QK_SRC_PATH, fn, __LINE__, spec->scales_num, spec->ratios_num);
    int32_t scales[5];
    float ratios[5];
    memcpy(scales, spec->anchor_scales, 4ull * (uint64_t)spec->scales_num);
    memcpy(ratios, spec->anchor_ratios, 4ull * (uint64_t)spec->ratios_num);
    const global_addr_t addrs[3] = {input_specs[0].addr, input_specs[1].addr, input_specs[2].addr};
    int32_t count = 0;
    nodechip_proposal_layer(addrs, spec->feat_stride, spec->min_size, spec->pre_nms_topN,
                            spec->post_nms_topN, spec->nms_thresh, spec->score_thresh,
                            spec->base_size, spec->scales_num, spec->ratios_num, scales, ratios,
                            input_specs[1].shape[0], input_specs[1].shape[2],
                            input_specs[1].shape[3], &count, spec->output_score,
                            output_specs[0].addr, spec->output_score ? output_specs[1].addr : 0,
                            spec->reserved);
    memcpy((uint8_t *)spec_ptr + PROPOSAL_LAYER_COUNT_OFFSET, &count, sizeof(count));
}

int32_t qk_api_proposal_layer(const void *payload, uint32_t size) {
    static const char *fn = "qk_api_proposal_layer";
    qk_api_proposal_t api;
    ::qk::api_read_sized_record(&api, sizeof(api), payload, size, kHeaderPath,
                                QK_API_PROPOSAL_SIZE_CHECK_LINE, fn,
                                "size == sizeof(qk_api_proposal_t)");
    check_counts(kHeaderPath, fn, QK_API_PROPOSAL_SIZE_CHECK_LINE, api.scales_num,
                 api.ratios_num);
    // The record holds the scales as FP32 and the layer takes whole values:
    // truncated towards zero, refused when not finite or outside INT32.
    int32_t scales[5];
    for (int i = 0; i < api.scales_num; i++) {
        const float v = api.anchor_scales[i];
        if (!(isfinite(v) && v >= -2147483648.0f && v < 2147483648.0f))
            ::qk::fatal_assert(kHeaderPath, fn, QK_API_PROPOSAL_SIZE_CHECK_LINE,
                               "anchor scale is a finite INT32 value", "anchor_scales[%d]=%g", i,
                               (double)v);
        scales[i] = (int32_t)v;
    }
    float ratios[5];
    memcpy(ratios, api.anchor_ratios, 4ull * (uint64_t)api.ratios_num);
    tpu_initialize();
    const global_addr_t addrs[3] = {api.input_addrs[0], api.input_addrs[1], api.input_addrs[2]};
    int32_t count = 0;
    nodechip_proposal_layer(addrs, api.feat_stride, api.min_size, api.pre_nms_topN,
                            api.post_nms_topN, api.nms_thresh, api.score_thresh, api.base_size,
                            api.scales_num, api.ratios_num, scales, ratios, api.batch_num,
                            api.map_height, api.map_width, &count, api.output_score,
                            api.output_addr, api.score_output_addr, api.reserved);
    tpu_poll();
    // The proposal count for the host, before the completion is counted.
    nodechip_write_share_reg(SHARE_REG_MESSAGE_COUNT, (uint32_t)count, qk::node_index());
    return 0;
}
