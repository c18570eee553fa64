// Bilinear sampling at coordinates: per slice of channels and points, the
// four corner indices of every point as 16-bit (w, h) pairs spread over the
// lanes, one gather with exception per feature-map tile (out-of-tile pairs
// marked so they read 0) OR-ed into the samples, then the blend with the
// fractional parts. No parallel sections: every command runs in issue order.
#include <stdint.h>

#include <algorithm>

#include "api_route.h"
#include "global_layer_util.h"
#include "nodechip_bilinear_interpolate.h"
#include "qk_fatal.h"
#include "tpu_bdc_cmp.h"
#include "tpu_bdc_eltwise.h"
#include "tpu_bdc_int.h"
#include "tpu_bdc_seq.h"
#include "tpu_bdc_rqdq.h"
#include "tpu_bdc_sg.h"
#include "tpu_chip.h"
#include "tpu_gdma.h"
#include "tpu_kernel.h"
#include "tpu_utils.h"

static constexpr const char *QK_SRC_PATH =
    "firmware_core/src/global_layer/nodechip_bilinear_interpolate";

namespace {

constexpr const char *kPlanFunc = "nodechip_bilinear_interpolate_c_bcast_v1";
constexpr int B = 0x4000;  // one bank per lane
// Indices are signed 16-bit and the clamps reach the extent + 1.
constexpr int kMaxExtent16 = 32766;

// Lane-0 offsets of the working areas.
constexpr local_addr_t kH0 = 0;             // h0, then the samples and the blend
constexpr local_addr_t kW0 = 3 * B / 2;     // w0
constexpr local_addr_t kH = 3 * B;          // row coordinates, then h1
constexpr local_addr_t kW = 9 * B / 2;      // column coordinates, then w1
constexpr local_addr_t kRec = 6 * B;        // records, gathers, then fh and the result
constexpr local_addr_t kFw = 15 * B / 2;    // fw
constexpr local_addr_t kFloorH = 9 * B;     // floor(h), then fh in the type
constexpr local_addr_t kFloorW = 21 * B / 2;// floor(w), then fw in the type
constexpr local_addr_t kTile = 12 * B;      // feature-map tile, then fh in every lane
constexpr local_addr_t kFwLanes = 27 * B / 2;  // fw in every lane
constexpr local_addr_t kMask = 14 * B;      // index masks, then the compact pairs
constexpr local_addr_t kPairs = 14 * B;
constexpr local_addr_t kRel = 15 * B;       // pairs relative to the tile
constexpr local_addr_t kRelMask = 15 * B + B / 2;

scalar_t f32(float v) {
    scalar_t s{};
    s.f32 = v;
    return s;
}
scalar_t i16(int v) {
    scalar_t s{};
    s.s16 = (int16_t)v;
    return s;
}
scalar_t u16(int v) {
    scalar_t s{};
    s.u16 = (uint16_t)v;
    return s;
}

// index |= (index cmp limit) ? 0xffff : 0, on one lane of INT16 values.
template <typename Cmp>
void mark(Cmp cmp, local_addr_t index, int limit, const dim4 &shape) {
    cmp(kMask, index, i16(limit), u16(0xffff), &shape, nullptr, nullptr, DT_UINT16, DT_INT16);
    tpu_bdc_or(index, index, kMask, &shape, nullptr, nullptr, nullptr, DT_INT16);
}

// floor(coord) clamped to [-2, extent + 1], as INT16 (rounded down).
void floor_index(local_addr_t dst, local_addr_t coord, int extent, const dim4 &line) {
    tpu_bdc_fp_floor(coord, coord, &line, nullptr, nullptr, DT_FP32);
    tpu_bdc_max_C(coord, coord, f32(-2.0f), &line, nullptr, nullptr, DT_FP32);
    tpu_bdc_min_C(coord, coord, f32((float)extent + 1.0f), &line, nullptr, nullptr, DT_FP32);
    tpu_bdc_cast(dst, coord, &line, nullptr, nullptr, DT_INT16, DT_FP32, RM_DOWN);
}

// The four corner indices of pcnt points, one lane each.
void corner_indices(int H, int W, int border, const dim4 &line) {
    if (border == 0) {
        // A coordinate at or below -1 moves one further down, so both of its
        // corners fall outside.
        for (local_addr_t coord : {kH, kW}) {
            tpu_bdc_less_equal_C(kMask, coord, f32(-1.0f), f32(-1.0f), &line, nullptr, nullptr,
                                 DT_FP32, DT_FP32);
            tpu_bdc_fp_add(coord, coord, kMask, &line, nullptr, nullptr, nullptr, DT_FP32);
        }
    }
    floor_index(kH0, kH, H, line);
    floor_index(kW0, kW, W, line);
    if (border == 0) {
        tpu_bdc_int_add_C(kH, kH0, i16(1), &line, nullptr, nullptr, DT_INT16, DT_INT16, DT_INT16,
                          0, RM_HALF_AWAY_FROM_ZERO, true);
        tpu_bdc_int_add_C(kW, kW0, i16(1), &line, nullptr, nullptr, DT_INT16, DT_INT16, DT_INT16,
                          0, RM_HALF_AWAY_FROM_ZERO, true);
        const local_addr_t idx[4] = {kH0, kW0, kH, kW};
        const int lim[4] = {H, W, H, W};
        for (int i = 0; i < 4; i++) {
            mark(tpu_bdc_less_equal_C, idx[i], -1, line);
            mark(tpu_bdc_greater_equal_C, idx[i], lim[i], line);
        }
        return;
    }
    mark(tpu_bdc_less_C, kH0, 0, line);
    mark(tpu_bdc_greater_equal_C, kH0, H, line);
    mark(tpu_bdc_less_C, kW0, 0, line);
    mark(tpu_bdc_greater_equal_C, kW0, W, line);
    // Unsigned saturating + 1 keeps a marked 0xffff; the signed minimum keeps
    // it too (it is -1) and repeats the last row or column.
    tpu_bdc_int_add_C(kH, kH0, u16(1), &line, nullptr, nullptr, DT_UINT16, DT_UINT16, DT_UINT16, 0,
                      RM_HALF_AWAY_FROM_ZERO, true);
    tpu_bdc_int_add_C(kW, kW0, u16(1), &line, nullptr, nullptr, DT_UINT16, DT_UINT16, DT_UINT16, 0,
                      RM_HALF_AWAY_FROM_ZERO, true);
    tpu_bdc_min_C(kH, kH, i16(H - 1), &line, nullptr, nullptr, DT_INT16);
    tpu_bdc_min_C(kW, kW, i16(W - 1), &line, nullptr, nullptr, DT_INT16);
}

// The compact (1, 4 x pcnt, 1, 1) pair tensor seen lane by lane: pair j is
// word j / 64 of lane j mod 64, so the lanes hold rows of ceil(4 x pcnt / 64)
// words. Operations over the rows touch a few words past the last pair in
// some lanes, all inside the layer's own area, and never read by the gather.
struct pair_rows {
    dim4 shape;
    explicit pair_rows(int pcnt)
        : shape{1, std::min(64, 4 * pcnt), 1, (4 * pcnt + 63) / 64} {}
};

// Per point the pairs (w0, h0), (w1, h0), (w0, h1), (w1, h1) as 16-byte
// records in lane 0, then one 32-bit pair per channel, compact, at kPairs.
void index_pairs(int pcnt) {
    const dim4 two = {1, 1, 2, pcnt};
    const dim4 src = {0, 0, 0, 1};
    const dim4 w_dst = {0, 0, 4, 8}, h_dst = {0, 0, 2, 8};
    tpu_bdc_cpy(kRec + 0, kW0, &two, &w_dst, &src, DT_INT16);
    tpu_bdc_cpy(kRec + 4, kW, &two, &w_dst, &src, DT_INT16);
    tpu_bdc_cpy(kRec + 2, kH0, &two, &h_dst, &src, DT_INT16);
    tpu_bdc_cpy(kRec + 10, kH, &two, &h_dst, &src, DT_INT16);
    const dim4 pairs = {1, 4 * pcnt, 1, 1};
    tpu_bdc_wc_trans(kH0, kRec, &pairs, DT_INT32);
    // Aligned, each pair starts a 64-byte row; compact, the rows close up.
    const pair_rows rows(pcnt);
    const int m = rows.shape.w;
    const dim4 aligned = {0, 16 * m, 16 * m, 16}, compact = {0, m, m, 1};
    tpu_bdc_cpy(kPairs, kH0, &rows.shape, &compact, &aligned, DT_INT32);
}

// The pairs relative to the tile at (h', w') of hcnt x wcnt: a half at or
// beyond the tile's extent (unsigned, so negatives and markers too) becomes
// 0xffff.
void relative_pairs(int pcnt, int hs, int ws, int hcnt, int wcnt) {
    const pair_rows rows(pcnt);
    const int m = rows.shape.w;
    const dim4 words = {0, m, m, 1};
    tpu_bdc_cpy(kRel, kPairs, &rows.shape, &words, &words, DT_INT32);
    const dim4 half = {0, 2 * m, 2 * m, 2}, mask = {0, m, m, 1};
    const int start[2] = {ws, hs}, extent[2] = {wcnt, hcnt};
    for (int k = 0; k < 2; k++) {
        const local_addr_t at = kRel + 2 * k;
        tpu_bdc_int_sub_C(at, at, i16(start[k]), &rows.shape, &half, &half, DT_INT16, DT_INT16,
                          DT_INT16, 0, RM_HALF_AWAY_FROM_ZERO, true);
        tpu_bdc_greater_equal_C(kRelMask, at, u16(extent[k]), u16(0xffff), &rows.shape, &mask,
                                &half, DT_UINT16, DT_UINT16);
        tpu_bdc_or(at, at, kRelMask, &rows.shape, &half, &half, &mask, DT_UINT16);
    }
}

// fh and fw of the point slice in the type, broadcast to cnt lanes.
void fractions(global_addr_t coord_h, global_addr_t coord_w, int p0, int cnt, int pcnt,
               data_type_t dtype) {
    const dim4 line = {1, 1, 1, pcnt};
    const local_addr_t coord[2] = {kRec, kFw}, fl[2] = {kFloorH, kFloorW};
    const local_addr_t lanes[2] = {kTile, kFwLanes};
    const global_addr_t src[2] = {coord_h, coord_w};
    const dim4 bcast = {1, cnt, 1, pcnt};
    for (int k = 0; k < 2; k++) {
        tpu_gdma_cpy_S2L(coord[k], src[k] + 4ull * (uint64_t)p0, &line, nullptr, nullptr, DT_FP32);
        tpu_bdc_fp_floor(fl[k], coord[k], &line, nullptr, nullptr, DT_FP32);
        tpu_bdc_fp_sub(coord[k], coord[k], fl[k], &line, nullptr, nullptr, nullptr, DT_FP32);
        local_addr_t f = coord[k];
        if (dtype != DT_FP32) {
            tpu_bdc_cast(fl[k], coord[k], &line, nullptr, nullptr, dtype, DT_FP32,
                         RM_HALF_AWAY_FROM_ZERO);
            f = fl[k];
        }
        tpu_bdc_npu_bcast(lanes[k], f, &bcast, dtype);
    }
}

// The blend of the corners s00, s01, s10, s11 (every fourth sample from
// 0, 1, 2, 3) into kRec, in the order the hardware layer fixes.
void blend(int cnt, int pcnt, data_type_t dtype) {
    const int es = tpu_data_type_size(dtype), eu = tpu_eu_num(dtype);
    const int cs = (4 * pcnt + eu - 1) / eu * eu;
    const dim4 shape = {1, cnt, 1, pcnt};
    const dim4 S = {cs, cs, 4 * pcnt, 4};
    auto at = [&](int k) { return (local_addr_t)(kH0 + k * es); };
    tpu_bdc_fp_sub(at(1), at(1), at(0), &shape, &S, &S, &S, dtype);           // d0
    tpu_bdc_fp_sub(at(3), at(3), at(2), &shape, &S, &S, &S, dtype);           // d1
    tpu_bdc_fp_mul(at(1), at(1), kFwLanes, &shape, &S, &S, nullptr, dtype);   // d0 x fw
    tpu_bdc_fp_mul(at(3), at(3), kFwLanes, &shape, &S, &S, nullptr, dtype);   // d1 x fw
    tpu_bdc_fp_add(at(0), at(0), at(1), &shape, &S, &S, &S, dtype);           // top
    tpu_bdc_fp_add(at(2), at(2), at(3), &shape, &S, &S, &S, dtype);           // bottom
    tpu_bdc_fp_sub(at(2), at(2), at(0), &shape, &S, &S, &S, dtype);           // d
    tpu_bdc_fp_mul(at(2), at(2), kTile, &shape, &S, &S, nullptr, dtype);      // d x fh
    tpu_bdc_fp_add(kRec, at(0), at(2), &shape, nullptr, &S, &S, dtype);       // result
}

struct plan_t {
    global_addr_t input, coord_h, coord_w, output;
    int C, H, W, P, border, hslice, wslice;
    data_type_t dtype;
};

void run_slice(const plan_t &q, int c0, int cnt, int p0, int pcnt) {
    const dim4 line = {1, 1, 1, pcnt};
    const int es = tpu_data_type_size(q.dtype);
    tpu_gdma_cpy_S2L(kH, q.coord_h + 4ull * (uint64_t)p0, &line, nullptr, nullptr, DT_FP32);
    tpu_gdma_cpy_S2L(kW, q.coord_w + 4ull * (uint64_t)p0, &line, nullptr, nullptr, DT_FP32);
    corner_indices(q.H, q.W, q.border, line);
    index_pairs(pcnt);
    const dim4 samples = {1, cnt, 1, 4 * pcnt};
    scalar_t zero{};
    tpu_bdc_set_C(kH0, zero, &samples, nullptr, q.dtype);
    const int64_t plane = (int64_t)q.H * q.W;
    for (int hs = 0; hs < q.H; hs += q.hslice) {
        const int hcnt = std::min(q.hslice, q.H - hs);
        for (int ws = 0; ws < q.W; ws += q.wslice) {
            const int wcnt = std::min(q.wslice, q.W - ws);
            relative_pairs(pcnt, hs, ws, hcnt, wcnt);
            const dim4 tile = {1, cnt, hcnt, wcnt};
            const dim4 src_stride = {0, (int)plane, q.W, 1};
            const uint64_t first = (uint64_t)(c0 * plane + (int64_t)hs * q.W + ws);
            tpu_gdma_cpy_S2L(kTile, q.input + first * es, &tile, nullptr, &src_stride, q.dtype);
            tpu_bdc_hw_gather_exception(kRec, kTile, kRel, zero, &samples, hcnt, wcnt, q.dtype, 1);
            tpu_bdc_or(kH0, kH0, kRec, &samples, nullptr, nullptr, nullptr, q.dtype);
        }
    }
    fractions(q.coord_h, q.coord_w, p0, cnt, pcnt, q.dtype);
    blend(cnt, pcnt, q.dtype);
    const dim4 out = {1, cnt, 1, pcnt};
    const dim4 dst_stride = {0, q.P, pcnt, 1};
    tpu_gdma_cpy_L2S(q.output + (uint64_t)((int64_t)c0 * q.P + p0) * es, kRec, &out, &dst_stride,
                     nullptr, q.dtype);
}

}  // namespace

void nodechip_bilinear_interpolate(global_addr_t input, global_addr_t coord_h,
                                   global_addr_t coord_w, global_addr_t output, int C, int H,
                                   int W, int P, int mode, int border, data_type_t dtype) {
    QK_ASSERT_AT(mode != 0, "nodechip_bilinear_interpolate", __LINE__, "false", "not implement");
    const int cslice = std::min(C, 64);
    const int pslice = std::min(P, 6 * B / 16);
    const int eu = tpu_eu_num(dtype), es = tpu_data_type_size(dtype);
    // A type with no layout (the switch off) issues nothing.
    if (eu <= 0 || es <= 0) return;
    const int hwslice_prod = (2 * B / eu * eu) / es;
    const float ratio =
        std::min(1.0f, (float)hwslice_prod / (float)((int64_t)H * (int64_t)W));
    // Held at the int range: an empty plane leaves a ratio of 1 for any
    // extent of the other axis.
    auto slice_of = [ratio](int extent) {
        return (int)std::min<double>((double)((float)extent * ratio), 2147483647.0);
    };
    const int hslice = slice_of(H), wslice = slice_of(W);
    QK_REQ_ASSERT_AT(cslice > 0 && pslice > 0, kPlanFunc, __LINE__, "cslice > 0 && pslice > 0");
    QK_REQ_ASSERT_AT(hwslice_prod > 0, kPlanFunc, __LINE__, "hwslice_prod > 0");
    if (cslice <= 0 || pslice <= 0) return;
    QK_REQ_ASSERT_AT(H <= kMaxExtent16 && W <= kMaxExtent16, kPlanFunc, __LINE__,
                     "H <= 32766 && W <= 32766");
    qk::gl::check_always(hslice > 0 && wslice > 0, QK_SRC_PATH, kPlanFunc, __LINE__,
                         "hslice > 0 && wslice > 0");
    // Vast extents would issue (or, with the model off, record) slices
    // without end before a move ran past global memory: every operand is
    // checked whole first, in the order the slices first move them.
    qk::gl::check_operand(coord_h, P, 4, false);
    qk::gl::check_operand(coord_w, P, 4, false);
    qk::gl::check_operand(input, qk::mul_sat((int64_t)C * H, W), es, false);
    qk::gl::check_operand(output, (int64_t)C * P, es, true);
    const plan_t q = {input, coord_h, coord_w, output, C, H, W, P, border, hslice, wslice, dtype};
    for (int c0 = 0; c0 < C; c0 += 64) {
        const int cnt = std::min(64, C - c0);
        for (int p0 = 0; p0 < P; p0 += pslice)
            run_slice(q, c0, cnt, p0, std::min(pslice, P - p0));
    }
}

int32_t qk_api_bilinear_interpolate(const void *payload, uint32_t size) {
    qk_api_bilinear_interpolate_t api;
    qk::api_read_sized_record(&api, sizeof(api), payload, size,
                              "firmware_core/include/nodechip_bilinear_interpolate",
                              QK_API_BILINEAR_INTERPOLATE_SIZE_LINE, "qk_api_bilinear_interpolate",
                              "size == sizeof(qk_api_bilinear_interpolate_t)");
    const data_type_t dtype = tpu_type_convert((qk_data_type_t)api.dtype);
    tpu_initialize();
    nodechip_bilinear_interpolate(api.input_global_addr, api.coord_h_global_addr,
                                  api.coord_w_global_addr, api.output_global_addr, api.input_c,
                                  api.input_h, api.input_w, api.point_num, api.mode, api.border,
                                  dtype);
    tpu_poll();
    return 0;
}
