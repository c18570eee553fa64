// Masked fill: the broadcast is sorted into a row view (H rows of W elements,
// one mask row for all of them); the rows are spread over the lanes, the
// mask row broadcast into every lane, and the selection is bitwise:
// (value AND mask) OR (input AND NOT mask), the mask widened to all ones or
// all zeros per element.
#include <string.h>

#include <algorithm>

#include "api_route.h"
#include "global_layer_util.h"
#include "loop_3stage.h"
#include "nodechip_masked_fill.h"
#include "qk_fatal.h"
#include "qk_kit.h"
#include "tpu_bdc_cmp.h"
#include "tpu_bdc_eltwise.h"
#include "tpu_chip.h"
#include "tpu_gdma.h"
#include "tpu_kernel.h"
#include "tpu_utils.h"

static constexpr const char *QK_SRC_PATH = "firmware_core/src/global_layer/nodechip_masked_fill";

namespace {

constexpr const char *kBcastFunc = "_nodechip_masked_fill__bcast_type";
constexpr int64_t kBank = 0x4000;
constexpr int kLanes = 64;
constexpr int kTypeLen = 4;
// Elements of one width slice: two banks of FP32.
constexpr int64_t kSliceWidth = 2 * kBank / kTypeLen;
constexpr int64_t kInoutSize = 7 * kBank;
constexpr int64_t kMaskSize = 2 * kBank;

// Road A: mask, input and output areas.
constexpr local_addr_t kMaskA = 0, kInA = 2 * kBank, kOutA = 9 * kBank;
// Road B: the first copy of each, and the distance to the second.
constexpr local_addr_t kMaskB = 0, kInB = 2 * kBank, kOutB = 9 * kBank;
constexpr int32_t kMaskBOffset = kBank, kInoutBOffset = 7 * kBank / 2;

constexpr const char *kRoadAExpr =
    "ceiling_func(hslice, tpu_npu_num()) * (((_w) + ((__typeof__(_w))(tpu_eu_num(dtype)) - 1)) "
    "& ~((__typeof__(_w))(tpu_eu_num(dtype)) - 1)) * type_len < inout_size";
constexpr const char *kRoadBExpr =
    "ceiling_func(hslice, tpu_npu_num()) * (((w) + ((__typeof__(w))(tpu_eu_num(dtype)) - 1)) & "
    "~((__typeof__(w))(tpu_eu_num(dtype)) - 1)) * type_len < inout_size";
constexpr const char *kRoadBWidthExpr =
    "(((w) + ((__typeof__(w))(tpu_eu_num(dtype)) - 1)) & ~((__typeof__(w))(tpu_eu_num(dtype)) - "
    "1)) * type_len < mask_size / 2";

using qk::align_up;
using qk::ceil_div;

// Bytes of a row of w elements in a lane.
int64_t row_bytes(int64_t w, data_type_t dtype) {
    return align_up(w, tpu_eu_num(dtype)) * tpu_data_type_size(dtype);
}

scalar_t bits(uint32_t v) {
    scalar_t s;
    s.u32 = v;
    return s;
}

bool is_shape_broadcastable(const int *mask_shape, int mask_dims, const int *input_shape,
                            int input_dims) {
    if (mask_dims > input_dims) return false;
    for (int i = 0; i < mask_dims; i++) {
        const int m = mask_shape[mask_dims - 1 - i], x = input_shape[input_dims - 1 - i];
        if (m != 1 && m != x) return false;
    }
    return true;
}

// Rows of width w that fit size bytes of a lane, and the bytes left over.
struct kslice_t {
    int64_t rows, rest;
};
kslice_t get_kslice(int64_t size, int64_t w, data_type_t dtype) {
    const int64_t rb = row_bytes(w, dtype);
    return {size / rb, size % rb};
}

// The selection on rows of shape (1, rows, 1, w) at input and output, each
// lane's mask row at mask (widened in place).
void _masked_fill__bcast_type_10_core(local_addr_t input, local_addr_t mask, local_addr_t output,
                                      int64_t rows, int64_t w, float value) {
    const dim4 all = {1, (int)rows, 1, (int)w};
    const dim4 lanes = {1, (int)std::min<int64_t>(rows, kLanes), 1, (int)w};
    const dim4 per_lane = {0, 0, 0, 1};
    scalar_t v;
    v.f32 = value;
    tpu_bdc_set_C(output, v, &all, nullptr, DT_FP32);
    const select_operand_t m = {0, mask}, zero = {1, 0u}, ones = {1, 0xffffffffu};
    tpu_bdc_equal_select(mask, &m, &zero, &zero, &ones, &lanes, DT_FP32, DT_UINT32);
    tpu_bdc_and(output, output, mask, &all, nullptr, nullptr, &per_lane, DT_UINT32);
    tpu_bdc_equal_C(mask, mask, bits(0), bits(0xffffffffu), &lanes, nullptr, nullptr, DT_UINT32,
                    DT_UINT32);
    tpu_bdc_and(input, input, mask, &all, nullptr, nullptr, &per_lane, DT_UINT32);
    tpu_bdc_or(output, output, input, &all, nullptr, nullptr, nullptr, DT_UINT32);
}

// One call of the row view.
struct row_view {
    global_addr_t input, mask, output;
    int64_t W, H;
    int pattern;
    float value;
};

// Global strides of rows of wcnt elements: dense rows of W (patterns 1 and
// 3) or transposed, element k of row r at r + k * H (pattern 2).
dim4 row_stride(const row_view &v) {
    if (v.pattern == 2) return {1, 1, (int)v.H, 1};
    return {(int)v.W, (int)v.W, 1, 1};
}

// Element offset of column s0 of row r0 in the input and output.
uint64_t row_offset(const row_view &v, int64_t r0, int64_t s0) {
    return v.pattern == 2 ? (uint64_t)(r0 + s0 * v.H) : (uint64_t)(r0 * v.W + s0);
}

// Road A: all rows in one pass per width slice.
void road_a(const row_view &v, int64_t slice_width, int64_t slices, int64_t L) {
    const data_type_t dt = DT_FP32;
    QK_ASSERT_AT(L * row_bytes(slice_width, dt) < kInoutSize, kBcastFunc, __LINE__, kRoadAExpr,
                 "none.");
    const dim4 gstride = row_stride(v);
    for (int64_t s = 0; s < slices; s++) {
        const int64_t s0 = s * slice_width;
        const int64_t wcnt = std::min(slice_width, v.W - s0);
        const dim4 rows = {1, (int)v.H, (int)wcnt, 1};
        if (v.pattern == 1) {
            tpu_gdma_cpy_S2L(kMaskA, v.mask + 4 * (uint64_t)s0, &rows, nullptr, &gstride, dt);
        } else {
            const dim4 bc = {1, (int)std::min<int64_t>(v.H, kLanes), 1, (int)wcnt};
            tpu_gdma_channel_bcast_S2L(kMaskA, v.mask + 4 * (uint64_t)s0, &bc, nullptr, nullptr,
                                       dt);
        }
        const uint64_t at = 4 * row_offset(v, 0, s0);
        tpu_gdma_cpy_S2L(kInA, v.input + at, &rows, nullptr, &gstride, dt);
        _masked_fill__bcast_type_10_core(kInA, kMaskA, kOutA, v.H, wcnt, v.value);
        tpu_gdma_cpy_L2S(v.output + at, kOutA, &rows, &gstride, nullptr, dt);
    }
}

// Road B: row slices of K rows in the three-stage pipeline.
void road_b_load(void *ctx, const local_addr_t *addrs, const int32_t *index,
                 const swpl_loop_t *loop, void *) {
    const row_view &v = *(const row_view *)ctx;
    const int64_t r0 = index[0], rows = std::min<int64_t>(loop->slice[0], v.H - r0);
    const dim4 bc = {1, (int)std::min<int64_t>(rows, kLanes), 1, (int)v.W};
    tpu_gdma_channel_bcast_S2L(addrs[0], v.mask, &bc, nullptr, nullptr, DT_FP32);
    const dim4 shape = {1, (int)rows, (int)v.W, 1};
    const dim4 gstride = row_stride(v);
    tpu_gdma_cpy_S2L(addrs[1], v.input + 4 * row_offset(v, r0, 0), &shape, nullptr, &gstride,
                     DT_FP32);
}

void road_b_compute(const local_addr_t *addrs, const int32_t *index, const swpl_loop_t *loop,
                    void *param, int64_t) {
    const row_view &v = *(const row_view *)param;
    const int64_t rows = std::min<int64_t>(loop->slice[0], v.H - index[0]);
    _masked_fill__bcast_type_10_core(addrs[1], addrs[0], addrs[2], rows, v.W, v.value);
}

void road_b_store(void *ctx, const local_addr_t *addrs, const int32_t *index,
                  const swpl_loop_t *loop, void *) {
    const row_view &v = *(const row_view *)ctx;
    const int64_t r0 = index[0], rows = std::min<int64_t>(loop->slice[0], v.H - r0);
    const dim4 shape = {1, (int)rows, (int)v.W, 1};
    const dim4 gstride = row_stride(v);
    tpu_gdma_cpy_L2S(v.output + 4 * row_offset(v, r0, 0), addrs[2], &shape, &gstride, nullptr,
                     DT_FP32);
}

void road_b(row_view &v, int64_t L) {
    const data_type_t dt = DT_FP32;
    QK_ASSERT_AT(row_bytes(v.W, dt) < kMaskSize / 2, kBcastFunc, __LINE__, kRoadBWidthExpr,
                 "none.");
    const int64_t cap = (kInoutSize / 2) / row_bytes(v.W, dt);
    const int64_t n = (L - 1) / cap + 1;
    const int64_t q = (L - 1) / n + 1;
    QK_ASSERT_AT(q * row_bytes(v.W, dt) < kInoutSize, kBcastFunc, __LINE__, kRoadBExpr, "none.");
    local_addr_t addrs[3] = {kMaskB, kInB, kOutB};
    int32_t offsets[3] = {kMaskBOffset, kInoutBOffset, kInoutBOffset};
    const swpl_buffers_t buffers = {addrs, offsets, 3};
    swpl_loop_t loop = {};
    loop.rank = 1;
    loop.slice[0] = (int32_t)(kLanes * q);
    loop.shape[0] = (int32_t)v.H;
    software_pipeline_3stage(road_b_load, road_b_compute, road_b_store, &v, &buffers, &loop, &v,
                             0);
}

void _nodechip_masked_fill__bcast_type(float value, global_addr_t input, global_addr_t mask,
                                       global_addr_t output, const int *input_shape,
                                       const int *mask_shape, int input_dims, int mask_dims,
                                       data_type_t dtype, int pattern) {
    // Row view: from the last dimension, one inside the mask's reach whose
    // mask extent equals the input's widens the rows, any other adds rows.
    int64_t w_ = 1, h_ = 1;
    for (int i = 0; i < input_dims; i++) {
        const int64_t x = input_shape[input_dims - 1 - i];
        if (i < mask_dims && mask_shape[mask_dims - 1 - i] == x) {
            QK_ASSERT_AT(w_ * x <= 0x7fffffff, kBcastFunc, __LINE__,
                         "w_ * input_shape[input_dims-1-i] <= 0x7fffffff", "none.");
            w_ *= x;
        } else {
            QK_ASSERT_AT(h_ * x <= 0x7fffffff, kBcastFunc, __LINE__,
                         "h_ * input_shape[input_dims-1-i] <= 0x7fffffff", "none.");
            h_ *= x;
        }
    }
    row_view v = {input, mask, output, w_, h_, pattern, value};
    const bool split = row_bytes(w_, dtype) >= 2 * kBank;
    const int64_t slice_width = split ? kSliceWidth : w_;
    const int64_t slices = split ? ceil_div(align_up(w_, tpu_eu_num(dtype)), kSliceWidth) : 1;
    const int64_t kslice = get_kslice(kInoutSize, slice_width, dtype).rows;
    QK_ASSERT_AT(kslice > 0, kBcastFunc, __LINE__, "kslice > 0", "none.");
    const int64_t L = ceil_div(h_, kLanes);
    if (L <= kslice) {
        // Rows of patterns 1 and 2 are read from their start: their width is
        // never split. With the switch off each slice is read at its place.
        if (pattern != 3)
            QK_REQ_ASSERT_AT(!split, kBcastFunc, __LINE__, "w_split != 1");
        road_a(v, slice_width, slices, L);
        return;
    }
    road_b(v, L);
}

}  // namespace

void nodechip_masked_fill(global_addr_t input_global_addr, global_addr_t mask_global_addr,
                          global_addr_t output_global_addr, const int *input_shape,
                          const int *mask_shape, int input_dims, float value, int mask_dims,
                          data_type_t dtype) {
    static constexpr const char *F = "nodechip_masked_fill";
    QK_ASSERT_AT(dtype == DT_FP32, F, __LINE__, "dtype == DT_FP32", "none.");
    QK_ASSERT_AT(0 < input_dims && input_dims <= 4, F, __LINE__,
                 "0 < input_dims && input_dims <= 4", "none.");
    QK_ASSERT_AT(0 < mask_dims && mask_dims <= 4, F, __LINE__, "0 < mask_dims && mask_dims <= 4",
                 "none.");
    for (int i = 0; i < input_dims; i++)
        QK_ASSERT_AT(input_shape[i] > 0, F, __LINE__, "input_shape[i] > 0", "none.");
    for (int i = 0; i < mask_dims; i++)
        QK_ASSERT_AT(mask_shape[i] > 0, F, __LINE__, "mask_shape[i] > 0", "none.");
    QK_ASSERT_AT(is_shape_broadcastable(mask_shape, mask_dims, input_shape, input_dims), F,
                 __LINE__, "is_shape_broadcastable(mask_shape, mask_dims, input_shape, input_dims)",
                 "none.");

    // Broadcast flags, aligned from the last dimension: set where the mask
    // does not reach or has 1 against a larger extent.
    bool flag[4] = {};
    for (int i = 0; i < input_dims; i++) {
        const int j = i - (input_dims - mask_dims);
        flag[i] = j < 0 || (mask_shape[j] == 1 && input_shape[i] != 1);
    }
    int changes = 0;
    for (int i = 1; i < input_dims; i++) changes += flag[i] != flag[i - 1];
    const bool last = flag[input_dims - 1];
    if (changes == 0 || changes == 1) {
        const int pattern = changes == 0 ? (last ? 3 : 1) : (last ? 2 : 3);
        _nodechip_masked_fill__bcast_type(value, input_global_addr, mask_global_addr,
                                          output_global_addr, input_shape, mask_shape, input_dims,
                                          mask_dims, dtype, pattern);
        return;
    }
    QK_ASSERT_AT(changes == 2 && !flag[0] && !last, F, __LINE__, "false", "not implement");
    // Broadcast in the middle: each index of the leading matched dimensions
    // is a pattern-3 call on the rest (the mask reaches dimension 0 here, so
    // both shapes have the same count).
    int lead = 0;
    while (!flag[lead]) lead++;
    int in_shape[4], m_shape[4];
    memcpy(in_shape, input_shape, sizeof(int) * (size_t)input_dims);
    memcpy(m_shape, mask_shape, sizeof(int) * (size_t)mask_dims);
    int64_t outer = 1;
    for (int i = 0; i < lead; i++) {
        outer *= in_shape[i];
        in_shape[i] = m_shape[i] = 1;
    }
    const uint64_t in_step = 4 * (uint64_t)qk::gl::extent_product(in_shape, 0, input_dims);
    const uint64_t mask_step = 4 * (uint64_t)qk::gl::extent_product(m_shape, 0, mask_dims);
    for (int64_t o = 0; o < outer; o++) {
        _nodechip_masked_fill__bcast_type(value, input_global_addr + o * in_step,
                                          mask_global_addr + o * mask_step,
                                          output_global_addr + o * in_step, in_shape, m_shape,
                                          input_dims, mask_dims, dtype, 3);
    }
}

void api_masked_fill_global(const tensor_spec_t *input_spec, const tensor_spec_t *output_spec,
                            const masked_fill_global_spec_t *param) {
    static constexpr const char *F = "api_masked_fill_global";
    const qk::gl::tensor_view in = qk::gl::read_tensor_spec(&input_spec[0], QK_SRC_PATH, F,
                                                            __LINE__);
    // Only the input's type is read; the mask is taken as FP32 like it.
    tensor_spec_t mask_spec = input_spec[1];
    mask_spec.dtype = input_spec[0].dtype;
    const qk::gl::tensor_view mask = qk::gl::read_tensor_spec(&mask_spec, QK_SRC_PATH, F,
                                                              __LINE__);
    masked_fill_global_spec_t p;
    memcpy(&p, param, sizeof(p));
    nodechip_masked_fill(in.addr, mask.addr, output_spec[0].addr, in.shape, mask.shape, in.dims,
                         p.value, mask.dims, in.dtype);
}

int32_t qk_api_masked_fill(const void *payload, uint32_t size) {
    // With the switch off a short record reads zeros, never past the payload.
    qk_api_masked_fill_t api;
    qk::api_read_sized_record(&api, sizeof(api), payload, size,
                              "firmware_core/include/nodechip_masked_fill",
                              QK_API_MASKED_FILL_SIZE_LINE, "qk_api_masked_fill",
                              "sizeof(qk_api_masked_fill_t) == size");
    // Each shape is copied for its count, at most the record's eight entries.
    int input_shape[8] = {}, mask_shape[8] = {};
    memcpy(input_shape, api.input_shape,
           sizeof(int) * (size_t)std::clamp<int32_t>(api.input_dims, 0, 8));
    memcpy(mask_shape, api.mask_shape,
           sizeof(int) * (size_t)std::clamp<int32_t>(api.mask_dims, 0, 8));
    tpu_initialize();
    nodechip_masked_fill(api.input_global_addr, api.mask_global_addr, api.output_global_addr,
                         input_shape, mask_shape, api.input_dims, api.value, api.mask_dims,
                         tpu_type_convert((qk_data_type_t)api.dtype));
    tpu_poll();
    return 0;
}
