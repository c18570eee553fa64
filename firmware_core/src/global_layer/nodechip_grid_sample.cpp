// Nearest grid sampling. The tensor engine turns the grid into one flat
// source index per output position (y x input_w + x, or -1 - input_w for a
// point outside the input plane), the DMA engine stores the indices at the
// start of L2 SRAM, and one row gather per batch copies the indexed
// elements of all channels to the output, filling 0 where the index lies
// beyond the input plane.
//
// The indices are built in steps of up to 32767 consecutive positions of the
// flattened (n, output_h, output_w) order, in a three-stage pipeline: step s
// stores the indices of step s - 2, computes step s - 1 and loads the grid
// pairs of step s. Local memory per lane: the coordinate tiles at 0 and 4
// banks, the integer scratch at 8 and 12 banks (by step parity).
#include "nodechip_grid_sample.h"

#include <stdint.h>

#include <algorithm>

#include "api_route.h"
#include "global_layer_util.h"
#include "qk_fatal.h"
#include "tpu_bdc_cmp.h"
#include "tpu_bdc_eltwise.h"
#include "tpu_bdc_int.h"
#include "tpu_bdc_sfu.h"
#include "tpu_chip.h"
#include "tpu_gdma.h"
#include "tpu_kernel.h"
#include "tpu_utils.h"

static constexpr const char *QK_SRC_PATH = "firmware_core/src/global_layer/nodechip_grid_sample";

namespace {

using qk::gl::scalar_f32;
using qk::gl::scalar_s32;

constexpr int kMaxSide = 32767;

// Bytes of one scratch plane of a lane: up to 512 positions of 4 bytes.
constexpr local_addr_t kPlane = 2048;

// One step: its first position and its position count.
struct grid_step {
    int64_t first;
    int count;
};

// What compute_index needs of the layer.
struct grid_geometry {
    int input_h, input_w;
    int align_corners, padding_mode;
};

// Positions per lane of a step of count positions.
int per_lane(int count) { return (count + 63) / 64; }

// The padded pixel coordinate of one axis of extent S, in place at a (FP32,
// shape v); t is a scratch plane of the same shape.
void pad_coordinate(local_addr_t a, local_addr_t t, const dim4 &v, int S, const grid_geometry &g) {
    const float s = (float)S;
    // Pixel coordinate.
    tpu_bdc_fp_add_C(a, a, scalar_f32(1.0f), &v, nullptr, nullptr, DT_FP32);
    if (g.align_corners) {
        tpu_bdc_fp_mul_C(a, a, scalar_f32((s - 1.0f) * 0.5f), &v, nullptr, nullptr, DT_FP32);
    } else {
        tpu_bdc_fp_mul_C(a, a, scalar_f32(s * 0.5f), &v, nullptr, nullptr, DT_FP32);
        tpu_bdc_fp_sub_C(a, a, scalar_f32(0.5f), &v, nullptr, nullptr, DT_FP32);
    }
    float lo = 0.0f, hi = s - 1.0f;
    if (g.padding_mode == 0) {
        // Kept finite; the range test after rounding decides.
        lo = -2.0f;
        hi = s + 1.0f;
    } else if (g.padding_mode == 2) {
        // Reflection about the border (pixel edges, or corner centres).
        const float span = g.align_corners ? s - 1.0f : s;
        if (g.align_corners && S == 1) {
            tpu_bdc_set_C(a, scalar_f32(0.0f), &v, nullptr, DT_FP32);
        } else {
            if (!g.align_corners)
                tpu_bdc_fp_add_C(a, a, scalar_f32(0.5f), &v, nullptr, nullptr, DT_FP32);
            tpu_bdc_abs(a, a, &v, nullptr, nullptr, DT_FP32);
            tpu_bdc_fp_div_C(t, a, scalar_f32(2.0f * span), &v, nullptr, nullptr, DT_FP32);
            tpu_bdc_fp_floor(t, t, &v, nullptr, nullptr, DT_FP32);
            tpu_bdc_fp_mul_C(t, t, scalar_f32(2.0f * span), &v, nullptr, nullptr, DT_FP32);
            tpu_bdc_fp_sub(a, a, t, &v, nullptr, nullptr, nullptr, DT_FP32);
            tpu_bdc_fp_sub_C(a, a, scalar_f32(span), &v, nullptr, nullptr, DT_FP32);
            tpu_bdc_abs(a, a, &v, nullptr, nullptr, DT_FP32);
            const float top = g.align_corners ? s - 1.0f : s - 0.5f;
            tpu_bdc_fp_C_sub(a, a, scalar_f32(top), &v, nullptr, nullptr, DT_FP32);
        }
    }
    tpu_bdc_max_C(a, a, scalar_f32(lo), &v, nullptr, nullptr, DT_FP32);
    tpu_bdc_min_C(a, a, scalar_f32(hi), &v, nullptr, nullptr, DT_FP32);
    // Rounded half away from zero, then INT32.
    tpu_bdc_fp_round(a, a, &v, nullptr, nullptr, DT_FP32, RM_HALF_AWAY_FROM_ZERO);
    tpu_bdc_cast(a, a, &v, nullptr, nullptr, DT_INT32, DT_FP32, RM_HALF_AWAY_FROM_ZERO);
}

// The indices of one step: the grid pairs of tile (x at even, y at odd
// elements) become count indices in the scratch at work, plane 0.
void compute_index(local_addr_t tile, local_addr_t work, int count, const grid_geometry &g) {
    const int cpc = per_lane(count);
    const int lanes = (count + cpc - 1) / cpc;
    const dim4 v = {1, lanes, 1, cpc};
    const dim4 pairs = {2 * cpc, 2 * cpc, 2 * cpc, 2};
    const local_addr_t idx = work, x = work + kPlane, y = work + 2 * kPlane;
    const local_addr_t kx = work + 3 * kPlane, ky = work + 4 * kPlane, t = work + 5 * kPlane;
    tpu_bdc_cpy(x, tile, &v, nullptr, &pairs, DT_FP32);
    tpu_bdc_cpy(y, tile + 4, &v, nullptr, &pairs, DT_FP32);
    pad_coordinate(x, t, v, g.input_w, g);
    pad_coordinate(y, t, v, g.input_h, g);
    // Clamped copies; a coordinate is in the plane where both agree.
    tpu_bdc_max_C(kx, x, scalar_s32(0), &v, nullptr, nullptr, DT_INT32);
    tpu_bdc_min_C(kx, kx, scalar_s32(g.input_w - 1), &v, nullptr, nullptr, DT_INT32);
    tpu_bdc_max_C(ky, y, scalar_s32(0), &v, nullptr, nullptr, DT_INT32);
    tpu_bdc_min_C(ky, ky, scalar_s32(g.input_h - 1), &v, nullptr, nullptr, DT_INT32);
    tpu_bdc_equal(kx, kx, x, scalar_s32(1), &v, nullptr, nullptr, nullptr, DT_INT32, DT_INT32);
    tpu_bdc_equal(ky, ky, y, scalar_s32(1), &v, nullptr, nullptr, nullptr, DT_INT32, DT_INT32);
    tpu_bdc_and(kx, kx, ky, &v, nullptr, nullptr, nullptr, DT_INT32);
    // Both coordinates of a point outside the plane become -1.
    const select_operand_t flag = {0, kx}, one = {1, 1u}, minus = {1, 0xffffffffu};
    const select_operand_t sx = {0, x}, sy = {0, y};
    tpu_bdc_equal_select(x, &flag, &one, &sx, &minus, &v, DT_INT32, DT_INT32);
    tpu_bdc_equal_select(y, &flag, &one, &sy, &minus, &v, DT_INT32, DT_INT32);
    tpu_bdc_int_mul_C(y, y, scalar_s32(g.input_w), &v, nullptr, nullptr, DT_INT32, DT_INT32,
                      DT_INT32, 0, RM_HALF_AWAY_FROM_ZERO, false);
    tpu_bdc_int_add(idx, y, x, &v, nullptr, nullptr, nullptr, DT_INT32, DT_INT32, DT_INT32, 0,
                    RM_HALF_AWAY_FROM_ZERO, false);
}

// [a, a + len) and [b, b + blen) share a byte.
bool overlaps(uint64_t a, uint64_t len, uint64_t b, uint64_t blen) {
    return len > 0 && blen > 0 && a < b + blen && b < a + len;
}

}  // namespace

void nodechip_grid_sample(global_addr_t input, global_addr_t grid, global_addr_t output,
                          int input_n, int input_c, int input_h, int input_w, int output_h,
                          int output_w, int align_corners, int interp_mode, int padding_mode,
                          data_type_t dtype) {
    QK_REQ_ASSERT(input_n > 0);
    QK_REQ_ASSERT(input_c > 0);
    QK_REQ_ASSERT_AT(0 < input_h && input_h <= kMaxSide, __func__, __LINE__,
                     "0 < input_h && input_h <= (32767)");
    QK_REQ_ASSERT_AT(0 < input_w && input_w <= kMaxSide, __func__, __LINE__,
                     "0 < input_w && input_w <= (32767)");
    QK_REQ_ASSERT(output_h > 0);
    QK_REQ_ASSERT(output_w > 0);
    QK_REQ_ASSERT_AT(interp_mode == GridSampleBilinear || interp_mode == GridSampleNearest,
                     __func__, __LINE__,
                     "interp_mode == GridSampleBilinear || interp_mode == GridSampleNearest");
    QK_ASSERT_AT(interp_mode != GridSampleBilinear, __func__, __LINE__, "false",
                 "not implement");
    if (interp_mode != GridSampleNearest) return;
    // The padding code is checked before anything is issued.
    QK_REQ_ASSERT_AT(padding_mode >= 0 && padding_mode <= 2, "compute_index", __LINE__, "0");
    if (padding_mode < 0 || padding_mode > 2) return;
    // With the switch off, shapes outside the checked ranges issue nothing.
    if (input_n <= 0 || input_c <= 0 || input_h <= 0 || input_h > kMaxSide || input_w <= 0 ||
        input_w > kMaxSide || output_h <= 0 || output_w <= 0)
        return;

    // The index table must fit L2 SRAM, and no operand may lie in it.
    using qk::gl::mul_sat;
    const int64_t total = mul_sat(mul_sat(input_n, output_h), output_w);
    const uint64_t table = (uint64_t)mul_sat(4, total);
    const uint64_t l2 = tpu_l2_sram_get_start_addr();
    QK_ASSERT_AT(table <= (uint64_t)tpu_l2_sram_size(), __func__, __LINE__,
                 "4 * input_n * output_h * output_w <= tpu_l2_sram_size()",
                 "index table of %llu bytes", (unsigned long long)table);
    const uint64_t es = (uint64_t)tpu_data_type_size(dtype);
    const uint64_t nc = (uint64_t)input_n * (uint64_t)input_c;
    const uint64_t in_bytes = nc * (uint64_t)input_h * (uint64_t)input_w * es;
    const uint64_t out_bytes = nc * (uint64_t)output_h * (uint64_t)output_w * es;
    const bool apart = !overlaps(input, in_bytes, l2, table) &&
                       !overlaps(grid, 8 * (uint64_t)total, l2, table) &&
                       !overlaps(output, out_bytes, l2, table);
    QK_ASSERT_AT(apart, __func__, __LINE__, "no operand overlaps the index table",
                 "the index table takes 0x%llx to 0x%llx", (unsigned long long)l2,
                 (unsigned long long)(l2 + table));

    const grid_geometry g = {input_h, input_w, align_corners, padding_mode};
    const int bank = tpu_local_mem_size_per_npu() / tpu_bank_num();
    const int P = (int)std::min<int64_t>(
        std::min<int64_t>(total, 64 * (4 * (int64_t)bank / 8)), tpu_gdma_shape_limit(3) / 2);
    const int64_t steps = (total + P - 1) / P;
    const local_addr_t tiles[2] = {0, (local_addr_t)(4 * bank)};
    const local_addr_t work[2] = {(local_addr_t)(8 * bank), (local_addr_t)(12 * bank)};
    auto step_of = [&](int64_t s) -> grid_step {
        return {s * P, (int)std::min<int64_t>(P, total - s * P)};
    };
    for (int64_t s = 0; s < steps + 2; s++) {
        tpu_parallel_start();
        if (s >= 2) {
            const grid_step st = step_of(s - 2);
            tpu_gdma_matrix_L2S(l2 + 4 * (uint64_t)st.first, work[s & 1], 1, (uint32_t)st.count,
                                (uint32_t)per_lane(st.count), (uint32_t)st.count, DT_INT32);
        }
        if (s >= 1 && s - 1 < steps) {
            const grid_step st = step_of(s - 1);
            compute_index(tiles[(s - 1) & 1], work[(s - 1) & 1], st.count, g);
        }
        if (s < steps) {
            const grid_step st = step_of(s);
            tpu_gdma_matrix_S2L(tiles[s & 1], grid + 8 * (uint64_t)st.first, 1,
                                (uint32_t)(2 * st.count), (uint32_t)(2 * per_lane(st.count)),
                                (uint32_t)(2 * st.count), DT_FP32);
        }
        tpu_parallel_end();
    }

    // One gather per batch over all channels; one index row serves them all.
    const int out_hw = qk::gl::checked_extent((int64_t)output_h * output_w, QK_SRC_PATH, __func__,
                                              __LINE__, "output_h * output_w <= (2147483647)");
    const int in_hw = input_h * input_w;
    // Each gather moves one batch (n 1): its n strides are never read.
    const dim4 shape = {1, input_c, out_hw, 1};
    const dim4 out_stride = {0, out_hw, 1, 1};
    const dim4 in_stride = {0, in_hw, 1, 1};
    const dim4 index_stride = {0, 0, 1, 1};
    for (int b = 0; b < input_n; b++) {
        tpu_gdma_h_gather_S2S(output + (uint64_t)b * (uint64_t)input_c * (uint64_t)out_hw * es,
                              input + (uint64_t)b * (uint64_t)input_c * (uint64_t)in_hw * es,
                              l2 + 4 * (uint64_t)b * out_hw, false, scalar_s32(0), &shape, in_hw,
                              &out_stride, &in_stride, &index_stride, dtype);
    }
}

int32_t qk_api_grid_sample(const void *payload, uint32_t size) {
    qk_api_grid_sample_t a;
    qk::api_read_sized_record(&a, sizeof(a), payload, size,
                              "firmware_core/include/nodechip_grid_sample",
                              QK_API_GRID_SAMPLE_SIZE_LINE, "qk_api_grid_sample",
                              "size == sizeof(qk_api_grid_sample_t)");
    const data_type_t dtype = tpu_type_convert((qk_data_type_t)a.dtype);
    tpu_initialize();
    nodechip_grid_sample(a.input_global_addr, a.grid_global_addr, a.output_global_addr, a.input_n,
                         a.input_c, a.input_h, a.input_w, a.output_h, a.output_w,
                         a.align_corners, a.interp_mode, a.padding_mode, dtype);
    tpu_poll();
    return 0;
}
