// Int8 softmax with a table of exponentials: index = largest value of the
// type - x (modulo 256), y = table[index], p = y / (sum(y) * output scale),
// rounded to the 8-bit output type. Roads: a fill when c is 1, a chunked
// road that keeps the indices in the output tensor between its two passes,
// and a lane-folded road with the softmax axis in the n dimension of a lane.
#include <string.h>

#include <algorithm>

#include "float_trunc_util.h"
#include "global_layer_util.h"
#include "local_pool_util.h"
#include "nodechip_dma.h"
#include "nodechip_softmax_tflite_fix8b.h"
#include "qk_kit.h"
#include "tpu_bdc_eltwise.h"
#include "tpu_bdc_int.h"
#include "tpu_bdc_rqdq.h"
#include "tpu_bdc_sfu.h"
#include "tpu_cast.h"
#include "tpu_gdma.h"
#include "tpu_kernel.h"
#include "tpu_node.h"

static constexpr const char *QK_SRC_PATH =
    "firmware_core/src/global_layer/nodechip_softmax_tflite_fix8b";

namespace {

using namespace qk_local;

constexpr int kEntries = 256;
constexpr uint32_t kTableBytes = 1024;  // align(256, 16) * 4

int eu() { return tpu_eu_num(DT_FP32); }
uint32_t lane_bytes() { return (uint32_t)tpu_local_mem_size_per_npu(); }
uint64_t fp32_bytes(int n) { return (uint64_t)align_up(n, eu()) * 4u; }

// The table into every lane at dst.
void broadcast_table(local_addr_t dst, global_addr_t table) {
    const dim4 s = {1, tpu_npu_num(), 1, kEntries};
    tpu_gdma_channel_bcast_S2L(dst, table, &s, nullptr, nullptr, DT_FP32);
}

// The steps shared by both roads over a tile of shape s whose 8-bit values
// lie at x (strides xs) and FP32 values at y (strides ys).
struct tile {
    local_addr_t x, y;
    dim4 s, xs, ys;
};

// x = index of x (read as DT_UINT8 by the lookup), y = table[index].
void to_index(const tile &t, data_type_t in_dtype) {
    scalar_t top;
    top.u32 = 0;
    top.s32 = in_dtype == DT_INT8 ? 127 : 255;
    tpu_bdc_int_C_sub(t.x, t.x, top, &t.s, &t.xs, &t.xs, DT_INT8, in_dtype, DT_INT32, 0,
                      RM_HALF_AWAY_FROM_ZERO, false);
}

void lookup(const tile &t, local_addr_t table) {
    tpu_bdc_table_lookup(t.y, t.x, table, &t.s, kEntries, DT_FP32, DT_UINT8);
}

// r = 1 / (r * output_scale) over shape rs.
void reciprocal(local_addr_t r, const dim4 &rs, float output_scale) {
    tpu_bdc_fp_mul_C(r, r, fp32_const(output_scale, DT_FP32), &rs, nullptr, nullptr, DT_FP32);
    tpu_bdc_fp32_C_div(r, r, 1.0f, &rs, nullptr, nullptr);
}

// x = 8-bit form of y * r (r broadcast with strides rb).
void to_output(const tile &t, local_addr_t r, const dim4 &rb, int zero_point,
               data_type_t out_dtype) {
    tpu_bdc_fp_mul(t.y, t.y, r, &t.s, &t.ys, &t.ys, &rb, DT_FP32);
    if (out_dtype == DT_INT8) {
        tpu_bdc_cast(t.y, t.y, &t.s, &t.ys, &t.ys, DT_INT32, DT_FP32, RM_HALF_AWAY_FROM_ZERO);
        tpu_bdc_int_add_C(t.x, t.y, int32_const(zero_point, DT_INT32), &t.s, &t.xs, &t.ys,
                          DT_INT8, DT_INT32, DT_INT32, 0, RM_HALF_AWAY_FROM_ZERO, true);
        return;
    }
    tpu_bdc_fp_add_C(t.y, t.y, fp32_const(0.5f, DT_FP32), &t.s, &t.ys, &t.ys, DT_FP32);
    tpu_bdc_cast(t.x, t.y, &t.s, &t.xs, &t.ys, DT_UINT8, DT_FP32, RM_TOWARDS_ZERO);
}

// ---- chunked road -----------------------------------------------------------------

uint64_t chunk_row_bytes(int c, int slice) {
    const int nsl = ceil_div(c, slice);
    return (uint64_t)qk::align_up_u64((uint64_t)align_up(slice, 64), 64) +
           (uint64_t)fp32_bytes(slice) * 2 + (uint64_t)fp32_bytes(nsl);
}

// The longest chunk whose row fits a lane with the table, and the rows per
// call; rows stays 0 when even one element does not fit.
void get_slice_local_1x1(int c, int *slice, int *rows) {
    const uint64_t room = lane_bytes() - kTableBytes;
    int sl = (int)std::min<uint64_t>((uint64_t)c, room / 8u);
    *rows = 0;
    for (; sl >= 1; sl--) {
        const uint64_t per_row = chunk_row_bytes(c, sl);
        if (per_row <= room) {
            *rows = (int)(room / per_row) * tpu_npu_num();
            break;
        }
    }
    *slice = sl;
    QK_REQ_ASSERT_AT(*rows > 0, "get_slice_local_1x1", 233, "0");
}

void nodechip_softmax_tflite_fix8b_1x1(global_addr_t input, global_addr_t output,
                                       global_addr_t table, int first_row, int row_count,
                                       int slice, float output_scale, int c, int hw,
                                       int inner_index, int output_zero_point,
                                       data_type_t input_dtype, data_type_t output_dtype) {
    const int m = row_count, nsl = ceil_div(c, slice), cpn = lane_rows(m);
    const local_addr_t X = 0;
    const local_addr_t R = qk::align_up_u64((uint64_t)X + (uint64_t)align_up(slice, 64) * cpn, 64);
    const local_addr_t P = qk::align_up_u64((uint64_t)R + (uint64_t)fp32_bytes(slice) * cpn, 64);
    const local_addr_t Y = qk::align_up_u64((uint64_t)P + (uint64_t)fp32_bytes(nsl) * cpn, 64);
    const local_addr_t T = qk::align_up_u64((uint64_t)Y + (uint64_t)fp32_bytes(slice) * cpn, 64);
    QK_REQ_ASSERT_AT((uint64_t)T + kTableBytes <= lane_bytes(),
                     "nodechip_softmax_tflite_fix8b_1x1", 46,
                     "table_lo + table_size <= tpu_local_mem_size_per_npu()");
    broadcast_table(T, table);

    const dim4 gstride = {0, c * hw, hw, 1};
    const dim4 rs = {1, m, 1, 1};
    const dim4 rb = {0, eu(), 0, 0};
    auto elem = [&](int j) {
        return ((uint64_t)first_row * c + (uint64_t)j * slice) * hw + inner_index;
    };
    auto chunk = [&](int j) {
        tile t;
        t.x = X;
        t.y = Y;
        t.s = {1, m, std::min(slice, c - j * slice), 1};
        t.xs = aligned_stride(t.s, DT_INT8);
        t.ys = aligned_stride(t.s, DT_FP32);
        return t;
    };
    // Pass 1: indices, table values and their sums.
    for (int j = 0; j < nsl; j++) {
        const tile t = chunk(j);
        tpu_gdma_cpy_S2L(X, input + elem(j), &t.s, nullptr, &gstride, input_dtype);
        to_index(t, input_dtype);
        if (nsl > 1) tpu_gdma_cpy_L2S(output + elem(j), X, &t.s, &gstride, nullptr, DT_UINT8);
        lookup(t, T);
        pool_avg(R, Y, {1, m, 1, t.s.h}, 1, t.s.h, 1.0f, DT_FP32);
        if (nsl > 1) {
            const dim4 st = {1, eu(), 1, 1};
            tpu_gdma_cpy_L2L(P + 4u * (uint32_t)j, R, &rs, &st, &st, DT_FP32);
        }
    }
    if (nsl > 1) pool_avg(R, P, {1, m, 1, nsl}, 1, nsl, 1.0f, DT_FP32);
    reciprocal(R, rs, output_scale);
    // Pass 2: the probabilities in the output type.
    for (int j = 0; j < nsl; j++) {
        const tile t = chunk(j);
        if (nsl > 1) {
            tpu_gdma_cpy_S2L(X, output + elem(j), &t.s, nullptr, &gstride, DT_UINT8);
            lookup(t, T);
        }
        to_output(t, R, rb, output_zero_point, output_dtype);
        tpu_gdma_cpy_L2S(output + elem(j), X, &t.s, &gstride, nullptr, output_dtype);
    }
}

// ---- lane-folded road -------------------------------------------------------------

// One move through global memory of the lane-folded road.
struct road_move {
    global_addr_t at = 0;
    uint64_t len = 0;
    uint32_t size = 0;
    bool is_dst = false;
};

// The first move of the lane-folded road that the DMA engine would refuse,
// and the pass (one row group, one h section) that issues it; pass -1 when
// every move stays in memory. Per pass the road loads f input parts, then,
// after its tensor-engine steps, stores f output parts, each of shape
// (per_part, c, hs) with strides (c * hw, hw, 1). Offsets grow with the
// pass, so the scan stops at the first refusal.
int64_t first_refused_move(global_addr_t input, global_addr_t output, int n, int c, int hw,
                           int f, int h, int hsecs, data_type_t input_dtype,
                           data_type_t output_dtype, road_move *refused) {
    const int in_size = tpu_data_type_size(input_dtype);
    const int out_size = tpu_data_type_size(output_dtype);
    const int lanes = tpu_npu_num(), rows = f * n;
    int64_t pass = 0;
    for (int r0 = 0; r0 < rows; r0 += lanes) {
        const int cnt = std::min(rows - r0, lanes), per_part = cnt / f;
        int hoff = 0;
        for (int sidx = 0; sidx < hsecs; sidx++, pass++) {
            const int hs = h / hsecs + (sidx < h % hsecs ? 1 : 0);
            const uint64_t elems = (uint64_t)(per_part - 1) * (uint64_t)c * (uint64_t)hw +
                                   (uint64_t)(c - 1) * (uint64_t)hw + (uint64_t)hs;
            const uint64_t base = (uint64_t)hoff * f + (uint64_t)(r0 / f) * c * hw;
            for (const bool store : {false, true})
                for (int k = 0; k < f; k++) {
                    road_move m;
                    m.at = (store ? output : input) + base + (uint64_t)k * hs;
                    m.size = (uint32_t)(store ? out_size : in_size);
                    m.len = elems * m.size;
                    m.is_dst = store;
                    if (qk::gdma_move_refused(m.at, m.len, m.size, m.is_dst)) {
                        *refused = m;
                        return pass;
                    }
                }
            hoff += hs;
        }
    }
    return -1;
}

void nodechip_softmax_tflite_fix8b_global(global_addr_t input, global_addr_t output,
                                          global_addr_t table, int n, int c, int hw,
                                          float output_scale, int output_zero_point,
                                          data_type_t input_dtype, data_type_t output_dtype) {
    QK_REQ_ASSERT_AT(input_dtype == DT_INT8 || input_dtype == DT_UINT8,
                     "nodechip_softmax_tflite_fix8b_global", 477,
                     "input_dtype == DT_INT8 || input_dtype == DT_UINT8");
    QK_REQ_ASSERT_AT(output_dtype == DT_INT8 || output_dtype == DT_UINT8,
                     "nodechip_softmax_tflite_fix8b_global", 478,
                     "output_dtype == DT_INT8 || output_dtype == DT_UINT8");
    const int lanes = tpu_npu_num();
    int f = 1, h = hw;
    if (n < lanes)
        for (int k = lanes / n; k >= 2; k--)
            if (hw % k == 0 && hw / k > 15) {
                f = k;
                h = hw / k;
                break;
            }
    const int rows = f * n;
    const uint32_t cap = lane_bytes();
    auto need = [&](int H) {
        return (uint64_t)c * (uint64_t)align_up(H, 64) +
               (uint64_t)fp32_bytes(H) * ((uint64_t)c + 1);
    };
    QK_REQ_ASSERT_AT(need(1) + kTableBytes <= cap, "nodechip_softmax_tflite_fix8b_global", 527,
                     "min_size_needed + table_size <= local_capacity");
    int hsecs = 1, hslice = h;
    if (need(h) + kTableBytes > cap) {
        hsecs = (int)(need(h) / (cap - kTableBytes));
        hslice = hsecs > 0 ? ceil_div(h, hsecs) : h;
        while (hsecs > 0 && need(hslice) + kTableBytes > cap) {
            hsecs++;
            hslice = ceil_div(h, hsecs);
        }
    }
    QK_REQ_ASSERT_AT(hsecs > 0 && hsecs <= h, "nodechip_softmax_tflite_fix8b_global", 546,
                     "hsecs > 0 && hsecs <= h");
    const local_addr_t X = 0;
    const local_addr_t Z = qk::align_up_u64((uint64_t)c * align_up(hslice, 64), 64);
    const local_addr_t Y = qk::align_up_u64((uint64_t)Z + fp32_bytes(hslice), 64);
    const local_addr_t T = qk::align_up_u64((uint64_t)Y + (uint64_t)c * fp32_bytes(hslice), 64);
    QK_REQ_ASSERT_AT((uint64_t)T + kTableBytes <= cap, "nodechip_softmax_tflite_fix8b_global",
                     557, "end_lo <= tpu_local_mem_size_per_npu()");
    // A move past the end of global memory after the first pass is refused
    // once that pass has run (its tensor-engine steps are those of every
    // pass but their extents, so a refusal of theirs still comes first),
    // instead of after every pass before it: a record of billions of rows
    // would otherwise run (or, with the model off, be recorded) for minutes
    // before its refusal. Only where the node has a global memory to check
    // against and the element types are whole bytes (the 4-bit types are
    // refused by the commands themselves).
    road_move refused;
    int64_t refused_pass = -1;
    if (qk::global_mem_size() != 0 && tpu_data_type_bits(input_dtype) >= 8 &&
        tpu_data_type_bits(output_dtype) >= 8)
        refused_pass = first_refused_move(input, output, n, c, hw, f, h, hsecs, input_dtype,
                                          output_dtype, &refused);
    broadcast_table(T, table);

    const dim4 gstride = {c * hw, hw, 1, 1};
    int64_t pass = 0;
    for (int r0 = 0; r0 < rows; r0 += lanes) {
        const int cnt = std::min(rows - r0, lanes), per_part = cnt / f;
        int hoff = 0;
        for (int sidx = 0; sidx < hsecs; sidx++, pass++) {
            if (pass == 1 && refused_pass >= 0) {
                // Both engines through the first pass (a wait that issues
                // nothing and records nothing), then the refusal. A move of
                // the first pass itself was refused as it ran; with the
                // model off it is refused here, once that pass is recorded.
                qk::poll_engines_done(qk::bdc_cmd_node());
                qk::poll_engines_done(qk::gdma_cmd_node());
                qk::gdma_check_move(refused.at, refused.len, refused.size, refused.is_dst);
            }
            const int hs = h / hsecs + (sidx < h % hsecs ? 1 : 0);
            const int a64 = align_up(hs, 64), a16 = align_up(hs, eu());
            tile t;
            t.x = X;
            t.y = Y;
            t.s = {c, cnt, hs, 1};
            t.xs = {a64, a64, 1, 1};
            t.ys = {a16, a16, 1, 1};
            const dim4 part = {c, per_part, hs, 1};
            const dim4 gpart = {per_part, c, hs, 1};
            const uint64_t base = (uint64_t)hoff * f + (uint64_t)(r0 / f) * c * hw;
            auto lane_at = [&](int k) { return (local_addr_t)((uint32_t)(k * n) * cap + X); };
            for (int k = 0; k < f; k++)
                tpu_gdma_cpy_nc_trans_S2L(lane_at(k), input + base + (uint64_t)k * hs, &part,
                                          &t.xs, &gstride, input_dtype);
            to_index(t, input_dtype);
            lookup(t, T);
            pool_avg(Z, Y, {1, cnt, c, a16}, c, 1, 1.0f, DT_FP32);
            reciprocal(Z, {1, cnt, hs, 1}, output_scale);
            to_output(t, Z, {0, a16, 1, 1}, output_zero_point, output_dtype);
            for (int k = 0; k < f; k++)
                tpu_gdma_cpy_nc_trans_L2S(output + base + (uint64_t)k * hs, lane_at(k), &gpart,
                                          &gstride, &t.xs, output_dtype);
            hoff += hs;
        }
    }
}

// The 8-bit value of probability 1: 1 / output_scale rounded as the general
// arithmetic rounds it, then saturated.
uint32_t one_value(float output_scale, int zero_point, data_type_t out_dtype) {
    const float v = 1.0f / output_scale;
    if (out_dtype == DT_INT8) {
        const int64_t r = v != v ? 0 : fp32_to_s32((int)RM_HALF_AWAY_FROM_ZERO, v);
        const int64_t q = std::clamp<int64_t>(r + zero_point, -128, 127);
        return (uint32_t)(uint8_t)(int8_t)q;
    }
    const int64_t r = qk::trunc_to_s32(v + 0.5f);
    return (uint32_t)std::clamp<int64_t>(r, 0, 255);
}

}  // namespace

void nodechip_softmax_tflite_fix8b(global_addr_t input, global_addr_t output, global_addr_t table,
                                   int n, int c, int h, float output_scale, int w,
                                   int output_zero_point, data_type_t input_dtype,
                                   data_type_t output_dtype) {
    QK_REQ_ASSERT_AT(input_dtype == DT_INT8 || input_dtype == DT_UINT8,
                     "nodechip_softmax_tflite_fix8b", 669,
                     "input_dtype == DT_INT8 || input_dtype == DT_UINT8");
    QK_REQ_ASSERT_AT(output_dtype == DT_INT8 || output_dtype == DT_UINT8,
                     "nodechip_softmax_tflite_fix8b", 670,
                     "output_dtype == DT_INT8 || output_dtype == DT_UINT8");
    const int64_t hw64 = (int64_t)h * w;
    if (n <= 0 || c <= 0 || hw64 <= 0) return;
    const int hw = qk::gl::checked_extent(hw64, QK_SRC_PATH, "nodechip_softmax_tflite_fix8b",
                                          __LINE__, "h * w <= (2147483647)");
    if (c == 1) {
        const int shape[3] = {n, 1, hw};
        nodechip_memset(output, one_value(output_scale, output_zero_point, output_dtype), shape,
                        3, output_dtype);
        return;
    }
    // Both roads stride channels by c * hw elements in a DMA field.
    qk::gl::checked_extent((int64_t)c * hw, QK_SRC_PATH, "nodechip_softmax_tflite_fix8b",
                           __LINE__, "c * hw <= (2147483647)");
    const int lanes = tpu_npu_num();
    const uint64_t lane_need = 64ull * c + 64ull * ((uint64_t)c + 1) + kTableBytes;
    if (hw > 1 && lane_need <= lane_bytes()) {
        nodechip_softmax_tflite_fix8b_global(input, output, table, n, c, hw, output_scale,
                                             output_zero_point, input_dtype, output_dtype);
        return;
    }
    int slice = 0, rows = 0;
    get_slice_local_1x1(c, &slice, &rows);
    if (rows <= 0) return;
    // The calls below read the input and write the output whole, one row
    // group and position at a time: both are checked before the first
    // command (a vast record would otherwise run, or be recorded, call by
    // call up to the first move past the end).
    const int64_t count = qk::gl::mul_sat(qk::gl::mul_sat(n, c), hw);
    qk::gl::check_operand(input, count, 1, false);
    qk::gl::check_operand(output, count, 1, true);
    const int group = hw == 1 ? std::min(rows, lanes) : rows;
    for (int i = 0; i < hw; i++)
        for (int r = 0; r < n; r += group)
            nodechip_softmax_tflite_fix8b_1x1(input, output, table, r, std::min(group, n - r),
                                              slice, output_scale, c, hw, i, output_zero_point,
                                              input_dtype, output_dtype);
}

void api_softmax_tflite_fix8b_global(const tensor_spec_t *input_spec,
                                     const tensor_spec_t *output_spec,
                                     const softmax_tflite_fix8b_param_t *param) {
    const qk::gl::tensor_view in = qk::gl::read_tensor_spec(
        &input_spec[0], QK_SRC_PATH, "api_softmax_tflite_fix8b_global", __LINE__);
    const data_type_t out_dtype = tpu_type_convert((qk_data_type_t)output_spec->dtype);
    softmax_tflite_fix8b_param_t p;
    memcpy(&p, param, sizeof(p));
    dim4 s;
    qk::gl::fold_shape_5(in.shape, in.dims, &s, QK_SRC_PATH, "api_softmax_tflite_fix8b_global",
                         __LINE__, "w <= (2147483647)");
    nodechip_softmax_tflite_fix8b(in.addr, output_spec->addr, input_spec[1].addr, s.n, s.c, s.h,
                                  p.output_scale, s.w, p.output_zero_point, in.dtype, out_dtype);
}

void qk::api_softmax_tflite_fix8b_request(const void *record) {
    qk_api_softmax_tflite_fix8b_t api;
    memcpy(&api, record, sizeof(api));
    nodechip_softmax_tflite_fix8b(
        api.input_global_addr, api.output_global_addr, api.table_global_addr, api.n, api.c,
        api.h, api.output_scale, api.w, api.output_zero_point,
        tpu_type_convert((qk_data_type_t)api.input_dtype),
        tpu_type_convert((qk_data_type_t)api.output_dtype));
}
